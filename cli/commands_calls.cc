// ops, call and batch: the operation table and calls through it.

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/json_writer.h"
#include "cli/render.h"
#include "quorstock/cls_stock.h"
#include "quorstock/dispatch.h"
#include "quorstock/failure.h"

namespace quorstock::cli {
namespace {

// The kit parameter takes no argument: it is the command's own connection.
void BindWithKit(const OperationSpec& op, std::vector<Argument>& args,
                 const std::shared_ptr<Kit>& kit) {
  for (size_t i = 0; i < args.size() && i < op.params.size(); ++i) {
    if (op.params[i].type == ParamType::kObject) args[i].object = kit;
  }
  try {
    BindArguments(op, args);
  } catch (const Failure& f) {
    throw UsageError(f.description(), f.number());
  }
}

// One line of batch input: {"op":NAME,"args":[...]}, args optional, and
// the posting context's "reference" and "user" for this line, each
// optional (the command's own where absent).
const OperationSpec* ReadBatchLine(const std::string& text, std::vector<GivenArgument>* given,
                                   PostingContext* context) {
  const Json line = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  constexpr char kForm[] = R"(a line must be a JSON object {"op":NAME,"args":[...]})";
  if (line.is_discarded() || !line.is_object()) throw UsageError(kForm);
  const auto op_name = line.find("op");
  if (op_name == line.end() || !op_name->is_string()) throw UsageError(kForm);
  const OperationSpec* op = FindOperation(op_name->get<std::string>());
  if (op == nullptr) {
    throw UsageError("unknown operation '" + op_name->get<std::string>() + "'" +
                         OperationSuggestion(op_name->get<std::string>()),
                     kUnknownName);
  }
  for (auto [field, into] :
       {std::pair{"reference", &context->reference}, std::pair{"user", &context->user}}) {
    const auto found = line.find(field);
    if (found == line.end()) continue;
    if (!found->is_string()) {
      throw UsageError(std::string("\"") + field + "\" must be a text", kTypeMismatch);
    }
    *into = found->get<std::string>();
  }
  const auto args = line.find("args");
  if (args == line.end()) return op;
  if (!args->is_array()) throw UsageError(kForm);
  for (const Json& a : *args) {
    if (a.is_string()) {
      given->push_back(GivenArgument::Word(a.get<std::string>()));
    } else if (a.is_boolean()) {
      given->push_back(GivenArgument::Typed(Value(a.get<bool>())));
    } else if (a.is_number_integer() && a.get<int64_t>() >= INT32_MIN &&
               a.get<int64_t>() <= INT32_MAX) {
      given->push_back(GivenArgument::Typed(Value(static_cast<int32_t>(a.get<int64_t>()))));
    } else if (a.is_number()) {
      given->push_back(GivenArgument::Typed(Value(a.get<double>())));
    } else {
      throw UsageError("argument " + std::to_string(given->size() + 1) + " of " + op->name +
                           " must be a text, a number or a boolean",
                       kTypeMismatch);
    }
  }
  return op;
}

bool Blank(const std::string& text) {
  return text.find_first_not_of(" \t\r") == std::string::npos;
}

}  // namespace

int OpsCommand(const Options& o) {
  if (o.rest.size() > 1) throw UsageError{"ops takes no arguments"};
  Json ops = Json::array();
  for (const auto& op : Operations()) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%08x", static_cast<unsigned>(op.dispid));
    Json entry = Json::object();
    entry["dispid"] = id;
    entry["name"] = op.name;
    Json params = Json::array();
    for (const auto& p : op.params) {
      Json param = Json::object();
      param["name"] = p.name;
      param["type"] = ParamTypeName(p.type);
      param["written"] = p.written;
      param["optional"] = p.optional;
      param["default"] = p.optional ? ToJson(p.default_value) : Json(nullptr);
      params.push_back(std::move(param));
    }
    entry["params"] = std::move(params);
    entry["result"] = ParamTypeName(op.result);
    ops.push_back(std::move(entry));
  }
  std::cout << Dump(ops) << std::endl;
  return kExitOk;
}

int CallCommand(const Options& o) {
  bool strict = o.strict;
  size_t at = 1;
  if (at < o.rest.size() && o.rest[at] == "--strict") {
    strict = true;
    ++at;
  }
  if (at >= o.rest.size()) throw UsageError{"call needs an operation name"};
  const OperationSpec* op = FindOperation(o.rest[at]);
  if (op == nullptr) {
    throw UsageError{"unknown operation '" + o.rest[at] + "'" + OperationSuggestion(o.rest[at])};
  }
  if (o.rest.size() == at + 2 && o.rest[at + 1] == "--help") {
    std::cout << OperationHelp(*op);
    return kExitOk;
  }
  std::vector<GivenArgument> given;
  bool options_end = false;
  for (size_t i = at + 1; i < o.rest.size(); ++i) {
    // After "--" every word is an argument, one that looks like an option too.
    if (!options_end && o.rest[i] == "--") {
      options_end = true;
      continue;
    }
    given.push_back(GivenArgument::Word(o.rest[i]));
  }
  std::vector<Argument> args = CallArguments(*op, given);
  auto kit = OpenKit(o);
  BindWithKit(*op, args, kit);
  auto box = std::make_shared<RecordingBox>(o.press, /*with_failures=*/true, kit->language());
  clsStock stock;
  stock.SetMessageBox(box);
  if (op->name != "Init") stock.Init(kit);
  const CallAnswer answer = AnswerCall(stock, *op, args, *box);
  std::cout << Dump(answer.line) << std::endl;
  if (answer.passed_on) return kExitFailed;
  // A posting that answered false posted nothing: as --atomic and batch
  // --strict count it, so does call --strict.
  return strict && (answer.showed_failure || answer.refused) ? kExitShowedFailure : kExitOk;
}

namespace {

// The answer of one input line, and what it means for the batch.
struct LineAnswer {
  Json line;
  bool failed = false;   // stops an atomic batch
  bool failure = false;  // counts for --strict
};

LineAnswer AnswerLine(const std::string& text, int64_t number, clsStock& stock, RecordingBox& box,
                      const std::shared_ptr<Kit>& kit, bool atomic) {
  LineAnswer answer;
  // A line's context is its own: the command's comes back after it.
  struct ContextRestorer {
    Kit& kit;
    PostingContext context;
    ~ContextRestorer() { kit.SetPostingContext(std::move(context)); }
  } restore{*kit, kit->posting_context()};
  try {
    std::vector<GivenArgument> given;
    PostingContext context = restore.context;
    const OperationSpec* op = ReadBatchLine(text, &given, &context);
    std::vector<Argument> args = CallArguments(*op, given);
    BindWithKit(*op, args, kit);
    kit->SetPostingContext(std::move(context));
    CallAnswer call = AnswerCall(stock, *op, args, box);
    answer.failed = call.passed_on || call.showed_failure || (atomic && call.refused);
    answer.failure = call.passed_on || call.showed_failure || call.refused;
    answer.line = std::move(call.line);
  } catch (const UsageError& e) {
    answer.line["error"] = FailureJson(e.number, e.message);
    answer.line["line"] = number;
    answer.failed = answer.failure = true;
  }
  return answer;
}

// batch --atomic --retries N: the voucher run again, whole, when a lock
// conflict refuses it. Every line is read before the first run, since each
// run needs all of them, and only the last run's answers are written.
int RetriedBatch(const std::shared_ptr<Kit>& kit, clsStock& stock, RecordingBox& box, int retries) {
  std::vector<std::pair<int64_t, std::string>> lines;
  std::string text;
  for (int64_t number = 1; std::getline(std::cin, text); ++number) {
    if (!Blank(text)) lines.emplace_back(number, std::move(text));
  }
  // Init's messages go with the first answer of every run.
  const RecordingBox::Held before_lines = box.Hold();
  std::vector<Json> answers;
  bool stopped = false;
  try {
    kit->RunTransaction(
        [&] {
          answers.clear();
          stopped = false;
          box.Restore(before_lines);
          for (const auto& [number, line] : lines) {
            LineAnswer answer = AnswerLine(line, number, stock, box, kit, /*atomic=*/true);
            answers.push_back(std::move(answer.line));
            if (answer.failed) {
              stopped = true;
              return false;
            }
          }
          return true;
        },
        retries + 1);
  } catch (const Failure& f) {
    // A run that stopped at a line (one that met the conflict, when the
    // conflict outlasted the retries) answers as without retries. Otherwise
    // no line failed and the begin or the commit did: that alone is told.
    if (!stopped) {
      std::cout << Dump(Json{{"error", FailureJson(f.number(), f.description())}}) << std::endl;
      return kExitFailed;
    }
  }
  for (const Json& answer : answers) std::cout << Dump(answer) << "\n";
  std::cout << std::flush;
  return stopped ? kExitShowedFailure : kExitOk;
}

}  // namespace

int BatchCommand(const Options& o) {
  bool atomic = false;
  bool strict = o.strict;
  std::optional<int> retries;
  for (size_t i = 1; i < o.rest.size(); ++i) {
    if (o.rest[i] == "--atomic") {
      atomic = true;
    } else if (o.rest[i] == "--strict") {
      strict = true;
    } else if (o.rest[i] == "--retries") {
      const std::optional<int64_t> n =
          i + 1 < o.rest.size() ? ParseInteger(o.rest[i + 1], 0, 1000) : std::nullopt;
      if (!n) throw UsageError{"--retries needs a number of reruns from 0 to 1000"};
      retries = static_cast<int>(*n);
      ++i;
    } else {
      throw UsageError{"batch takes only --atomic, --retries N and --strict, got '" + o.rest[i] +
                       "'"};
    }
  }
  if (retries && !atomic) throw UsageError{"--retries reruns an atomic batch: give --atomic too"};
  auto kit = OpenKit(o);
  auto box = std::make_shared<RecordingBox>(o.press, /*with_failures=*/true, kit->language());
  clsStock stock;
  stock.SetMessageBox(box);
  stock.Init(kit);  // its messages go with the first answer
  if (retries) return RetriedBatch(kit, stock, *box, *retries);
  if (atomic) kit->connection().BeginTrans();
  bool any_failure = false;
  std::string text;
  for (int64_t line = 1; std::getline(std::cin, text); ++line) {
    if (Blank(text)) continue;
    LineAnswer answer = AnswerLine(text, line, stock, *box, kit, atomic);
    any_failure = any_failure || answer.failure;
    std::cout << Dump(answer.line) << std::endl;
    if (atomic && answer.failed) {
      kit->connection().RollbackTrans();
      return kExitShowedFailure;
    }
  }
  if (atomic) {
    try {
      kit->connection().CommitTrans();
    } catch (const Failure& f) {
      std::cout << Dump(Json{{"error", FailureJson(f.number(), f.description())}}) << std::endl;
      return kExitFailed;
    }
  }
  return strict && any_failure ? kExitShowedFailure : kExitOk;
}

}  // namespace quorstock::cli
