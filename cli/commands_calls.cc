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
#include "dataaccess/code_width.h"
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
  bool error = false;    // answered {"error":...}: exit 3
  bool failed = false;   // stops an atomic batch
  bool failure = false;  // counts for --strict
};

// The reference --reference R gives input line `number` of a batch: R/n,
// so that every line is a posting of its own and the same input run again
// posts nothing twice.
std::string NumberedReference(const std::string& reference, int64_t number) {
  return reference + "/" + std::to_string(number);
}

bool ReferenceFits(const std::string& reference) {
  return CharacterCount(reference) <= static_cast<size_t>(FindCodeColumn("cReference")->width);
}

LineAnswer AnswerLine(const std::string& text, int64_t number, clsStock& stock, RecordingBox& box,
                      const std::shared_ptr<Kit>& kit, bool atomic,
                      const std::string& batch_reference) {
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
    const std::string numbered =
        batch_reference.empty() ? "" : NumberedReference(batch_reference, number);
    if (!numbered.empty()) context.reference = numbered;
    const OperationSpec* op = ReadBatchLine(text, &given, &context);  // its own reference wins
    if (!numbered.empty() && context.reference == numbered && !ReferenceFits(numbered)) {
      throw UsageError("the reference " + numbered + " of line " + std::to_string(number) +
                           " is longer than the " +
                           std::to_string(FindCodeColumn("cReference")->width) +
                           " characters a reference holds; give a shorter --reference",
                       kValueTooLong);
    }
    std::vector<Argument> args = CallArguments(*op, given);
    BindWithKit(*op, args, kit);
    kit->SetPostingContext(std::move(context));
    CallAnswer call = AnswerCall(stock, *op, args, box);
    answer.error = call.passed_on;
    answer.failed = call.passed_on || call.showed_failure || (atomic && call.refused);
    answer.failure = call.passed_on || call.showed_failure || call.refused;
    answer.line = std::move(call.line);
  } catch (const UsageError& e) {
    answer.line["error"] = FailureJson(e.number, e.message);
    answer.line["line"] = number;
    answer.error = answer.failed = answer.failure = true;
  }
  return answer;
}

// What an atomic batch writes: its answers, each marked "rolled_back":true
// when the transaction was rolled back, and then one line that says how it
// ended:
//   {"atomic":true,"committed":true,"committed_lines":N}
//   {"atomic":true,"committed":false,"rolled_back_lines":N,"stopped_at_line":L}
//   {"atomic":true,"committed":false,"rolled_back_lines":N,"error":{...}}
//   {"atomic":true,"committed":null,"lines":N,"error":{...}}
// the last for a commit that failed and was not undone (a lost connection):
// whether it took effect is unknown, and the answers carry no mark.
struct AtomicEnd {
  std::optional<bool> committed;  // nothing: unknown
  std::optional<int64_t> stopped_at_line;
  std::optional<Failure> failure;
  std::optional<int> runs;  // --retries: how many runs there were
};

void WriteAtomic(std::vector<Json>& answers, const AtomicEnd& end) {
  const bool rolled_back = end.committed.has_value() && !*end.committed;
  const auto count = static_cast<int64_t>(answers.size());
  for (Json& answer : answers) {
    if (rolled_back) answer["rolled_back"] = true;
    std::cout << Dump(answer) << "\n";
  }
  Json summary = Json::object();
  summary["atomic"] = true;
  summary["committed"] = end.committed ? Json(*end.committed) : Json(nullptr);
  summary[!end.committed ? "lines" : *end.committed ? "committed_lines" : "rolled_back_lines"] =
      count;
  if (end.stopped_at_line) summary["stopped_at_line"] = *end.stopped_at_line;
  if (end.runs) summary["runs"] = *end.runs;
  if (end.failure) {
    summary["error"] = FailureJson(end.failure->number(), end.failure->description());
  }
  std::cout << Dump(summary) << std::endl;
}

// The end of an atomic batch whose begin or commit failed with `f`. Nothing
// stands when `undone` (nothing ran, or the database kept the refused
// transaction and it was rolled back) or after a lock conflict; a commit
// that failed otherwise may or may not have taken effect.
AtomicEnd FailedEnd(const Failure& f, bool undone) {
  AtomicEnd end;
  if (undone || f.number() == kLockConflict) end.committed = false;
  end.failure = f;
  return end;
}

// A rollback that fails leaves the transaction to the connection, which
// undoes it when the command ends and closes it.
void RollBack(Connection& connection) {
  try {
    connection.RollbackTrans();
  } catch (const Failure&) {
  }
}

// batch --atomic --retries N: the voucher run again, whole, when a lock
// conflict refuses it. Every line is read before the first run, since each
// run needs all of them, and only the last run's answers are written.
int RetriedBatch(const std::shared_ptr<Kit>& kit, clsStock& stock, RecordingBox& box, int retries,
                 const std::string& batch_reference) {
  std::vector<std::pair<int64_t, std::string>> lines;
  std::string text;
  for (int64_t number = 1; std::getline(std::cin, text); ++number) {
    if (!Blank(text)) lines.emplace_back(number, std::move(text));
  }
  // Init's messages go with the first answer of every run.
  const RecordingBox::Held before_lines = box.Hold();
  std::vector<Json> answers;
  AtomicEnd end;
  int runs = 0;
  try {
    const bool committed = kit->RunTransaction(
        [&] {
          ++runs;
          answers.clear();
          end.stopped_at_line.reset();
          box.Restore(before_lines);
          for (const auto& [number, line] : lines) {
            LineAnswer answer =
                AnswerLine(line, number, stock, box, kit, /*atomic=*/true, batch_reference);
            answers.push_back(std::move(answer.line));
            if (answer.failed) {
              end.stopped_at_line = number;
              return false;
            }
          }
          return true;
        },
        retries + 1);
    end.committed = committed;
  } catch (const Failure& f) {
    // A run that stopped at a line (one that met the conflict, when the
    // conflict outlasted the retries) answers as without retries: rolled
    // back at that line. Otherwise no line failed and the begin or the
    // commit did.
    if (end.stopped_at_line) {
      end.committed = false;
    } else {
      end = FailedEnd(f, /*undone=*/answers.empty());
    }
  }
  end.runs = runs;
  WriteAtomic(answers, end);
  if (end.stopped_at_line) return kExitShowedFailure;
  return end.failure ? kExitFailed : kExitOk;
}

// batch --atomic without reruns: the answers are kept until the end, since
// whether they stand is known only then.
int AtomicBatch(const std::shared_ptr<Kit>& kit, clsStock& stock, RecordingBox& box,
                const std::string& batch_reference) {
  std::vector<Json> answers;
  Connection& connection = kit->connection();
  try {
    connection.BeginTrans();
  } catch (const Failure& f) {
    WriteAtomic(answers, FailedEnd(f, /*undone=*/true));
    return kExitFailed;
  }
  std::string text;
  for (int64_t line = 1; std::getline(std::cin, text); ++line) {
    if (Blank(text)) continue;
    LineAnswer answer = AnswerLine(text, line, stock, box, kit, /*atomic=*/true, batch_reference);
    answers.push_back(std::move(answer.line));
    if (answer.failed) {
      RollBack(connection);
      AtomicEnd end;
      end.committed = false;
      end.stopped_at_line = line;
      WriteAtomic(answers, end);
      return kExitShowedFailure;
    }
  }
  try {
    connection.CommitTrans();
  } catch (const Failure& f) {
    const bool kept = connection.TransactionLevel() > 0;
    if (kept) RollBack(connection);
    WriteAtomic(answers, FailedEnd(f, /*undone=*/kept || answers.empty()));
    return kExitFailed;
  }
  AtomicEnd end;
  end.committed = true;
  WriteAtomic(answers, end);
  return kExitOk;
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
  // Line n posts with the reference R/n: one that cannot hold even line 1's
  // is refused before anything runs.
  if (!o.reference.empty() && !ReferenceFits(NumberedReference(o.reference, 1))) {
    throw UsageError{"--reference R with batch gives line n the reference R/n, at most " +
                     std::to_string(FindCodeColumn("cReference")->width) +
                     " characters; R is too long for it"};
  }
  auto kit = OpenKit(o);
  auto box = std::make_shared<RecordingBox>(o.press, /*with_failures=*/true, kit->language());
  clsStock stock;
  stock.SetMessageBox(box);
  stock.Init(kit);  // its messages go with the first answer
  if (retries) return RetriedBatch(kit, stock, *box, *retries, o.reference);
  if (atomic) return AtomicBatch(kit, stock, *box, o.reference);
  bool any_error = false;
  bool any_failure = false;
  std::string text;
  for (int64_t line = 1; std::getline(std::cin, text); ++line) {
    if (Blank(text)) continue;
    LineAnswer answer = AnswerLine(text, line, stock, *box, kit, /*atomic=*/false, o.reference);
    any_error = any_error || answer.error;
    any_failure = any_failure || answer.failure;
    std::cout << Dump(answer.line) << std::endl;
  }
  if (any_error) return kExitFailed;
  return strict && any_failure ? kExitShowedFailure : kExitOk;
}

}  // namespace quorstock::cli
