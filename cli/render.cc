#include "cli/render.h"

#include <iostream>
#include <string_view>

namespace quorstock::cli {

Json& RecordingBox::Record(const std::string& text, Buttons buttons, Icon icon,
                           const std::string& title) {
  Json message = Json::object();
  message["text"] = text;
  message["buttons"] = ButtonsName(buttons);
  message["icon"] = IconName(icon);
  message["title"] = title;
  messages_.push_back(std::move(message));
  return messages_.back();
}

Answer RecordingBox::Show(const std::string& text, Buttons buttons, Icon icon,
                          const std::string& title) {
  Record(text, buttons, icon, title);
  return press_ ? *press_ : FirstButton(buttons);
}

Answer RecordingBox::ShowFailure(const std::string& text, Buttons buttons, Icon icon,
                                 const std::string& title, const Failure& cause) {
  Json& message = Record(text, buttons, icon, title);
  if (with_failures_) {
    message["number"] = cause.number();
    message["description"] = cause.Text(language_);
  }
  showed_failure_ = true;
  if (no_answer_.is_null() && IsNoAnswer(cause.number())) {
    no_answer_ = FailureJson(cause.number(), cause.Text(language_));
  }
  return press_ ? *press_ : FirstButton(buttons);
}

Json RecordingBox::Take() {
  Json taken = std::move(messages_);
  messages_ = Json::array();
  showed_failure_ = false;
  no_answer_ = Json();
  return taken;
}

Json FailureJson(int number, const std::string& description) {
  Json error = Json::object();
  error["number"] = number;
  error["description"] = description;
  return error;
}

int FailureExit(int number, const std::string& description, const std::string& what, int code) {
  std::cout << Dump(Json{{"error", FailureJson(number, description)}}) << std::endl;
  std::cerr << "quorstock: " << (what.empty() ? "" : what + ": ") << description << "\n";
  return code;
}

CallAnswer AnswerCall(_clsStock& stock, const OperationSpec& op, std::vector<Argument>& args,
                      RecordingBox& box) {
  CallAnswer answer;
  answer.line["operation"] = op.name;
  try {
    Value result = op.invoke(stock, args);
    if (!box.NoAnswer().is_null()) {
      // What it answered is no answer from the account: the error is.
      answer.line["error"] = box.NoAnswer();
      answer.passed_on = true;
      answer.showed_failure = true;
      answer.line["messages"] = box.Take();
      return answer;
    }
    answer.line["result"] = ToJson(result);
    Json written = Json::object();
    for (size_t i = 0; i < op.params.size(); ++i) {
      if (op.params[i].written) written[op.params[i].name] = ToJson(args[i].value);
    }
    answer.line["written"] = std::move(written);
    answer.refused = IsPosting(op) && result.kind() == Value::Kind::kBoolean && !result.AsBool();
  } catch (const Failure& f) {
    answer.line["error"] = FailureJson(f.number(), f.Text(box.language()));
    answer.passed_on = true;
  }
  answer.showed_failure = box.ShowedFailure();
  answer.line["messages"] = box.Take();
  return answer;
}

bool IsNoAnswer(int number) { return number == kLockConflict || number == kDatabaseError; }

bool IsPosting(const OperationSpec& op) {
  static constexpr std::string_view kPosting[] = {
      "ModifyCurrentQuantity", "ModifyInVouchSumOut", "BatchModifySumOut",
      "ModifyMainBatch",       "DeleteMainBatch",     "SetOutComplete",
  };
  for (std::string_view name : kPosting) {
    if (op.name == name) return true;
  }
  return false;
}

}  // namespace quorstock::cli
