// The entry points for kits, stock objects and calls by name.

#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "host/c_api_state.h"
#include "quorstock/dispatch.h"
#include "quorstock/ledger.h"
#include "quorstock/ledger_queries.h"
#include "quorstock/message_box.h"
#include "quorstock/quorstock.h"
#include "schema/schema.h"

namespace quorstock::abi {
namespace {

// The C header's codes are the message box's own: the boundary passes them
// through as numbers.
static_assert(QUORSTOCK_BUTTONS_OK == static_cast<int>(Buttons::kOK) &&
              QUORSTOCK_BUTTONS_OK_CANCEL == static_cast<int>(Buttons::kOKCancel) &&
              QUORSTOCK_BUTTONS_ABORT_RETRY_IGNORE == static_cast<int>(Buttons::kAbortRetryIgnore) &&
              QUORSTOCK_BUTTONS_YES_NO_CANCEL == static_cast<int>(Buttons::kYesNoCancel) &&
              QUORSTOCK_BUTTONS_YES_NO == static_cast<int>(Buttons::kYesNo) &&
              QUORSTOCK_BUTTONS_RETRY_CANCEL == static_cast<int>(Buttons::kRetryCancel));
// Like the buttons, a mismatch between the C header's icon codes and Icon stops the build. It does
// not show the wrong icon at run time.
static_assert(QUORSTOCK_ICON_NONE == static_cast<int>(Icon::kNone) &&
              QUORSTOCK_ICON_CRITICAL == static_cast<int>(Icon::kCritical) &&
              QUORSTOCK_ICON_QUESTION == static_cast<int>(Icon::kQuestion) &&
              QUORSTOCK_ICON_EXCLAMATION == static_cast<int>(Icon::kExclamation) &&
              QUORSTOCK_ICON_INFORMATION == static_cast<int>(Icon::kInformation));
// The host's box answers with a number, and that number is cast straight to Answer. So each
// QUORSTOCK_ANSWER_* must equal its enumerator.
static_assert(QUORSTOCK_ANSWER_OK == static_cast<int>(Answer::kOK) &&
              QUORSTOCK_ANSWER_CANCEL == static_cast<int>(Answer::kCancel) &&
              QUORSTOCK_ANSWER_ABORT == static_cast<int>(Answer::kAbort) &&
              QUORSTOCK_ANSWER_RETRY == static_cast<int>(Answer::kRetry) &&
              QUORSTOCK_ANSWER_IGNORE == static_cast<int>(Answer::kIgnore) &&
              QUORSTOCK_ANSWER_YES == static_cast<int>(Answer::kYes) &&
              QUORSTOCK_ANSWER_NO == static_cast<int>(Answer::kNo));

// Builds a location such as "argument dblQuantity of BatchAllowOut" for messages. index must be
// below op.params.size(), which CallOperation checks before it converts any value.
std::string Where(const OperationSpec& op, size_t index) {
  return "argument " + op.params[index].name + " of " + op.name;
}

// Reads one tagged value as the host wrote it. Whether it fits its parameter
// is left to BindArguments, the binding every way in shares.
Argument ToArgument(const quorstock_value& in, const OperationSpec& op, size_t index) {
  // QUORSTOCK_EMPTY leaves a default Argument. An omitted value therefore stays apart from an
  // explicit QUORSTOCK_NULL, which sets Value::Null().
  Argument a;
  switch (in.kind) {
    case QUORSTOCK_EMPTY:
      break;
    case QUORSTOCK_NULL:
      a.value = Value::Null();
      break;
    case QUORSTOCK_BOOLEAN:
      // Any nonzero integer reads as true. This accepts the -1 that FromValue sends for true.
      a.value = Value(in.integer != 0);
      break;
    case QUORSTOCK_INT16:
      if (in.integer < std::numeric_limits<int16_t>::min() ||
          in.integer > std::numeric_limits<int16_t>::max()) {
        // The host carries an Int16 in its wider integer field, so the range is checked here. For
        // example, 40000 is refused with kOverflow instead of wrapping to -25536.
        Refuse(QUORSTOCK_TYPE_MISMATCH, "Overflow (" + Where(op, index) + ": Int16 out of range)",
               kOverflow);
      }
      a.value = Value(static_cast<int16_t>(in.integer));
      break;
    case QUORSTOCK_INT32:
      a.value = Value(in.integer);
      break;
    case QUORSTOCK_DOUBLE:
      a.value = Value(in.number);
      break;
    case QUORSTOCK_TEXT:
      // A NULL text pointer becomes the empty string, not a null value.
      a.value = Value(std::string(in.text ? in.text : ""));
      break;
    case QUORSTOCK_OBJECT:
      // An object argument carries the kit that the host's handle resolves to, in a.object. It
      // does not go in a.value.
      a.object = KitFor(in.object)->kit;
      break;
    default:
      // Any kind outside the cases above is refused, and the message names the kind's number.
      Refuse(QUORSTOCK_BAD_ARGUMENT,
             Where(op, index) + ": unknown value kind " + std::to_string(in.kind));
  }
  return a;
}

// Converts a value for the host. Text is copied into texts and out.text points at that copy. A
// deque's push_back never moves existing elements, so pointers handed out earlier in the same call
// stay valid while the deque lives.
quorstock_value FromValue(const Value& v, std::deque<std::string>& texts) {
  quorstock_value out{};
  switch (v.kind()) {
    case Value::Kind::kEmpty:
      out.kind = QUORSTOCK_EMPTY;
      break;
    case Value::Kind::kNull:
      out.kind = QUORSTOCK_NULL;
      break;
    case Value::Kind::kBoolean:
      out.kind = QUORSTOCK_BOOLEAN;
      // True goes out as -1 and false as 0.
      out.integer = v.AsBool() ? -1 : 0;
      break;
    case Value::Kind::kInt16:
      out.kind = QUORSTOCK_INT16;
      out.integer = v.AsInt16();
      break;
    case Value::Kind::kInt32:
      out.kind = QUORSTOCK_INT32;
      out.integer = v.AsInt32();
      break;
    case Value::Kind::kDouble:
      out.kind = QUORSTOCK_DOUBLE;
      out.number = v.AsDouble();
      break;
    case Value::Kind::kText:
      out.kind = QUORSTOCK_TEXT;
      texts.push_back(v.AsText());
      out.text = texts.back().c_str();
      break;
  }
  return out;
}

// Handles one call by name or by id. It checks the operation and the array, converts and binds
// every given value, and invokes the operation. Only then does it write back the written
// parameters and the result. Each check ends in Refuse before any of the host's memory is written.
void CallOperation(std::shared_ptr<ErrorSlot>& slot, quorstock_stock* handle,
                   const OperationSpec* op, const std::string& asked, quorstock_value* args,
                   int32_t count, quorstock_value* result) {
  // entry reaches the stock object. It also takes ownership of the texts handed back by this call.
  auto entry = StartCall(handle, slot);
  if (op == nullptr) {
    Refuse(QUORSTOCK_UNKNOWN_OPERATION, "Object doesn't support this property or method: " + asked,
           kUnknownName);
  }
  // A count of zero with a NULL array is accepted, because no element is read.
  if (count < 0 || (count > 0 && args == nullptr)) {
    Refuse(QUORSTOCK_BAD_ARGUMENT, "the argument array is NULL or its count negative");
  }
  // count is known to be non-negative here, so this cast cannot wrap.
  const auto given = static_cast<size_t>(count);
  // Values beyond the last parameter are never read, only counted: a host
  // that miscounts may not own that far, and a count near 2^31 must not
  // become as many arguments.
  if (given > op->params.size()) {
    const Failure f = WrongArgumentCount(*op, given);
    Refuse(QUORSTOCK_WRONG_ARGUMENT_COUNT, f.description(), f.number());
  }
  std::vector<Argument> bound;
  // Only the given values are converted. When fewer than op->params.size() are given,
  // BindArguments decides about the missing ones.
  for (size_t i = 0; i < given; ++i) bound.push_back(ToArgument(args[i], *op, i));
  // Bound before the call, so that a bad argument is told from a failure the
  // operation passes on (both may carry 13).
  try {
    BindArguments(*op, bound);
  } catch (const Failure& f) {
    // A binding failure numbered kWrongArgCount maps to the count status. Every other binding
    // failure maps to a type mismatch.
    Refuse(f.number() == kWrongArgCount ? QUORSTOCK_WRONG_ARGUMENT_COUNT : QUORSTOCK_TYPE_MISMATCH,
           f.description(), f.number());
  }

  Value answer;
  try {
    // bound is passed by reference, so an invoker can store values in its written arguments. They
    // are read from bound below.
    answer = op->invoke(*entry->stock, bound);
  } catch (const Failure& f) {
    // Passed on in the object's language, as it would have been shown.
    Refuse(QUORSTOCK_FAILED, f.Text(entry->stock->language()), f.number());
  }

  // Nothing reaches the host's array before everything is ready.
  std::deque<std::string> texts;
  std::vector<std::pair<size_t, quorstock_value>> written;
  for (size_t i = 0; i < given; ++i) {
    // Only parameters marked written are copied. An input-only slot in the host's array is never
    // overwritten.
    if (op->params[i].written) written.emplace_back(i, FromValue(bound[i].value, texts));
  }
  // The result is converted into the same deque, so its text lives exactly as long as the written
  // arguments' texts.
  quorstock_value out = FromValue(answer, texts);
  // The swap moves this call's strings into the entry and the previous call's strings into the
  // local deque. The local deque is destroyed on return, so text pointers from the earlier call
  // become invalid once this call succeeds.
  entry->texts.swap(texts);
  for (const auto& [i, v] : written) args[i] = v;
  // result may be NULL when the host does not want the answer.
  if (result != nullptr) *result = out;
  // This runs only after the host's arguments and result are written. Whatever it decides comes
  // after those writes.
  RefuseIfShown(*entry);
}

// Installs, retargets or removes the host's trace callback on the kit's connection. The
// connection's hook captures a shared TraceTarget. Changing the callback only retargets it, so the
// connection is hooked once per entry until the hook is removed.
void SetTrace(KitEntry& entry, quorstock_trace_fn trace, void* user_data) {
  Connection& connection = entry.kit->connection();
  if (trace != nullptr) {
    if (entry.trace) {
      // Already hooked: the host's function is swapped in without touching the connection.
      entry.trace->Set(trace, user_data);
      return;
    }
    auto target = std::make_shared<TraceTarget>();
    target->Set(trace, user_data);
    // The lambda keeps its own shared_ptr. The target outlives entry.trace while the connection
    // still holds the hook.
    connection.SetTrace([target](const TraceEvent& event) { target->Call(event); });
    entry.trace = std::move(target);
    return;
  }
  if (!entry.trace) return;
  // Cleared first, so a hook that has to stay installed calls nothing.
  entry.trace->Set(nullptr, nullptr);
  // Inside a trace the hook is running: it stays, calling nobody. Otherwise
  // it goes, and statements no longer pay for it.
  if (TraceTarget::Tracing()) return;
  connection.SetTrace(nullptr);
  entry.trace.reset();
}

// A callback that abandoned its transaction: thrown through RunTransaction,
// which rolls back and passes on at once whatever is no Failure.
struct Abandoned {};

// RunTransaction on the host's callback. True when an attempt committed.
bool RunTransaction(KitEntry& entry, quorstock_transaction_fn body, void* user_data,
                    int32_t attempts) {
  if (body == nullptr) Refuse(QUORSTOCK_BAD_ARGUMENT, "the transaction callback is NULL");
  if (attempts < 1) {
    Refuse(QUORSTOCK_BAD_ARGUMENT, "attempts must be at least 1, not " + std::to_string(attempts));
  }
  try {
    return entry.kit->RunTransaction(
        [&] {
          // The answer has three outcomes. ABANDON throws and ends the run with no further
          // attempt. ROLLBACK returns false. Any other answer returns true.
          const int32_t answer = body(user_data);
          if (answer == QUORSTOCK_TRANSACTION_ABANDON) throw Abandoned{};
          return answer != QUORSTOCK_TRANSACTION_ROLLBACK;
        },
        attempts);
  } catch (const Abandoned&) {
    // An abandoned run counts as not committed. quorstock_kit_run_transaction reports that as
    // QUORSTOCK_ROLLED_BACK.
    return false;
  }
}

const ShownRecorder::Shown& ShownAt(const StockEntry& entry, int32_t index) {
  // Holds the messages shown by the stock object's recorder. Index 0 is the first of them.
  const auto& shown = entry.recorder->shown;
  // Valid indexes run from 0 to shown.size() - 1. With two messages recorded, index 2 is refused.
  if (index < 0 || static_cast<size_t>(index) >= shown.size()) {
    Refuse(QUORSTOCK_BAD_ARGUMENT, "no message at index " + std::to_string(index) +
                                       ": the last call showed " + std::to_string(shown.size()));
  }
  return shown[static_cast<size_t>(index)];
}

Language LanguageArgument(const char* name) {
  if (name == nullptr) Refuse(QUORSTOCK_BAD_ARGUMENT, "the language is NULL");
  Language language;
  // The empty text is not special-cased here; it goes to ParseLanguage like any other name.
  // quorstock_stock_set_language intercepts it before calling in.
  if (!ParseLanguage(name, &language)) {
    Refuse(QUORSTOCK_BAD_ARGUMENT,
           std::string("unknown language '") + name + "' (en, classic or the empty text)");
  }
  return language;
}

// Thrown from a history callback that asked to stop: no failure, the reading
// just ends.
struct HistoryStopped {};

}  // namespace
}  // namespace quorstock::abi

using quorstock::abi::Boundary;
using quorstock::abi::Refuse;
using Slot = std::shared_ptr<quorstock::abi::ErrorSlot>;

extern "C" {

quorstock_status quorstock_kit_open(const char* target, quorstock_kit** kit) {
  // Cleared before Boundary runs, so the host finds NULL after any failure, including a NULL
  // target.
  if (kit != nullptr) *kit = nullptr;
  return Boundary([&](Slot&) {
    // The out-pointer is checked before Kit::Open. No kit is opened without a place to return it.
    auto& out = quorstock::abi::Out(kit, "the kit out-pointer");
    if (target == nullptr) Refuse(QUORSTOCK_BAD_ARGUMENT, "the target is NULL");
    out = quorstock::abi::AddKit(quorstock::Kit::Open(target));
  });
}

quorstock_status quorstock_kit_release(quorstock_kit* kit) {
  return Boundary([&](Slot&) {
    // Releasing NULL succeeds and does nothing.
    if (kit == nullptr) return;
    auto entry = quorstock::abi::KitFor(kit);
    // Nobody could end a transaction left open once the handle is gone, and
    // stock objects still on the kit would go on posting into it.
    quorstock::Connection& connection = entry->kit->connection();
    // At most one RollbackTrans is made, whatever the level. A failure from it is ignored so that
    // the handle is still removed.
    if (connection.TransactionLevel() > 0) {
      try {
        connection.RollbackTrans();
      } catch (const quorstock::Failure&) {
        // A connection that failed undoes it when it closes; another
        // thread's transaction (against the kit's rule) is that thread's.
      }
    }
    if (!quorstock::abi::RemoveKit(kit)) Refuse(QUORSTOCK_BAD_HANDLE, "not a live kit handle");
  });
}

const char* quorstock_kit_error(const quorstock_kit* kit) {
  // Nothing is thrown into C. A handle that is not found, or a lookup that throws, reads as a dead
  // handle.
  try {
    auto entry = quorstock::abi::FindKit(kit);
    return entry ? entry->Text() : "not a live kit handle";
  } catch (...) {
    return "not a live kit handle";
  }
}

quorstock_status quorstock_kit_set_language(quorstock_kit* kit, const char* language) {
  return Boundary([&](Slot&) {
    auto entry = quorstock::abi::KitFor(kit);
    entry->kit->SetLanguage(quorstock::abi::LanguageArgument(language));
  });
}

quorstock_status quorstock_kit_set_context(quorstock_kit* kit, const char* reference,
                                           const char* user) {
  return Boundary([&](Slot&) {
    auto entry = quorstock::abi::KitFor(kit);
    entry->kit->SetPostingContext(
        quorstock::PostingContext{reference ? reference : "", user ? user : ""});
  });
}

quorstock_status quorstock_kit_set_busy_timeout(quorstock_kit* kit, int32_t milliseconds) {
  return Boundary([&](Slot&) {
    auto entry = quorstock::abi::KitFor(kit);
    // Zero is accepted; only negative values are refused.
    if (milliseconds < 0) {
      Refuse(QUORSTOCK_BAD_ARGUMENT,
             "the busy timeout is milliseconds from 0, not " + std::to_string(milliseconds));
    }
    entry->kit->SetBusyTimeout(std::chrono::milliseconds(milliseconds));
  });
}

quorstock_status quorstock_kit_begin(quorstock_kit* kit) {
  // Begin, commit and rollback each forward straight to the kit's connection. The level is read
  // from the same connection.
  return Boundary([&](Slot&) { quorstock::abi::KitFor(kit)->kit->connection().BeginTrans(); });
}

quorstock_status quorstock_kit_commit(quorstock_kit* kit) {
  return Boundary([&](Slot&) { quorstock::abi::KitFor(kit)->kit->connection().CommitTrans(); });
}

quorstock_status quorstock_kit_rollback(quorstock_kit* kit) {
  return Boundary([&](Slot&) { quorstock::abi::KitFor(kit)->kit->connection().RollbackTrans(); });
}

quorstock_status quorstock_kit_transaction_level(const quorstock_kit* kit, int32_t* level) {
  return Boundary([&](Slot&) {
    auto entry = quorstock::abi::KitFor(kit);
    quorstock::abi::Out(level, "the level out-pointer") =
        entry->kit->connection().TransactionLevel();
  });
}

quorstock_status quorstock_kit_run_transaction(quorstock_kit* kit, quorstock_transaction_fn body,
                                               void* user_data, int32_t attempts) {
  // committed is set only if RunTransaction returns. Any refusal leaves it false, but the status
  // is then not QUORSTOCK_OK.
  bool committed = false;
  const quorstock_status status = Boundary([&](Slot&) {
    // The entry is held for the whole run: the callback may release the
    // handle, the transaction still ends.
    auto entry = quorstock::abi::KitFor(kit);
    committed = quorstock::abi::RunTransaction(*entry, body, user_data, attempts);
  });
  // A run that ended without error but without a commit is reported as QUORSTOCK_ROLLED_BACK. That
  // covers an abandon, or no attempt that committed.
  return status == QUORSTOCK_OK && !committed ? QUORSTOCK_ROLLED_BACK : status;
}

quorstock_status quorstock_kit_set_trace(quorstock_kit* kit, quorstock_trace_fn trace,
                                         void* user_data) {
  return Boundary(
      [&](Slot&) { quorstock::abi::SetTrace(*quorstock::abi::KitFor(kit), trace, user_data); });
}

quorstock_status quorstock_ledger_as_of(quorstock_kit* kit, const char* time, const char* warehouse,
                                        const char* item, const char* free1, const char* free2,
                                        double out[6]) {
  return Boundary([&](Slot&) {
    auto entry = quorstock::abi::KitFor(kit);
    if (time == nullptr || warehouse == nullptr || item == nullptr) {
      Refuse(QUORSTOCK_BAD_ARGUMENT, "the time, warehouse or item is NULL");
    }
    if (out == nullptr) Refuse(QUORSTOCK_BAD_ARGUMENT, "the out array is NULL");
    // free1 and free2 may be NULL, which means the empty text. time, warehouse and item are
    // refused when NULL.
    const quorstock::Balance b = quorstock::BalanceAsOf(*entry->kit, time, warehouse, item,
                                                        free1 ? free1 : "", free2 ? free2 : "");
    // out receives six figures in this fixed order: quantity, num, out_quantity, out_num,
    // in_quantity, in_num.
    const double figures[6] = {b.quantity, b.num,         b.out_quantity,
                               b.out_num,  b.in_quantity, b.in_num};
    // Filled only after BalanceAsOf returns, so a failed query leaves out as the host passed it.
    for (int i = 0; i < 6; ++i) out[i] = figures[i];
  });
}

quorstock_status quorstock_ledger_history(quorstock_kit* kit, const char* warehouse,
                                          const char* item, const int32_t* row,
                                          const char* reference, const char* since,
                                          const char* until, int64_t after,
                                          quorstock_movement_fn each, void* user_data) {
  return Boundary([&](Slot&) {
    auto entry = quorstock::abi::KitFor(kit);
    if (each == nullptr) Refuse(QUORSTOCK_BAD_ARGUMENT, "the movement callback is NULL");
    // Each NULL argument leaves its criterion unset. after counts only when positive, so 0 or a
    // negative sets no after bound.
    quorstock::HistoryFilter filter;
    if (warehouse) filter.warehouse = warehouse;
    if (item) filter.item = item;
    if (row) filter.row = *row;
    if (reference) filter.reference = reference;
    if (since) filter.since = since;
    if (until) filter.until = until;
    if (after > 0) filter.after = after;
    // Absent optional texts reach the host as NULL, not as the empty string.
    auto text = [](const std::optional<std::string>& t) { return t ? t->c_str() : nullptr; };
    try {
      quorstock::LedgerHistory(*entry->kit, filter, [&](const quorstock::Movement& m) {
        // The text pointers point into m's strings. The host should treat them as valid only
        // during this callback and copy what it keeps.
        quorstock_movement c{};
        c.id = m.id;
        c.time = m.time.c_str();
        c.kind = m.kind.c_str();
        c.warehouse = text(m.warehouse);
        c.item = text(m.item);
        c.free1 = text(m.free1);
        c.free2 = text(m.free2);
        c.row = m.row.value_or(0);
        // A null row or figure is sent as 0 with its null flag set to 1, so the host can tell null
        // from a real zero.
        c.row_null = m.row ? 0 : 1;
        const std::optional<double>* figures[6] = {&m.quantity, &m.num,         &m.out_quantity,
                                                   &m.out_num,  &m.in_quantity, &m.in_num};
        for (int i = 0; i < 6; ++i) {
          c.figures[i] = figures[i]->value_or(0);
          c.figure_null[i] = figures[i]->has_value() ? 0 : 1;
        }
        c.reference = text(m.reference);
        c.user = text(m.user);
        c.opening = m.opening ? 1 : 0;
        // A nonzero answer stops the reading. The exception is caught just below, so stopping ends
        // the reading without a failure.
        if (each(user_data, &c) != 0) throw quorstock::abi::HistoryStopped{};
      });
    } catch (const quorstock::abi::HistoryStopped&) {
    }
  });
}

quorstock_status quorstock_account_init(const char* target, int32_t demo, int32_t ledger) {
  // Opens the target with create_if_missing, creates the account on that connection and lets the
  // kit go. No handle is returned. Any nonzero demo or ledger counts as true.
  return Boundary([&](Slot&) {
    if (target == nullptr) Refuse(QUORSTOCK_BAD_ARGUMENT, "the target is NULL");
    quorstock::ConnectionOptions options;
    options.create_if_missing = true;
    auto kit = quorstock::Kit::Open(target, options);
    quorstock::CreateAccount(kit->connection(), demo != 0, ledger != 0);
  });
}

quorstock_status quorstock_ledger_enable(quorstock_kit* kit) {
  return Boundary([&](Slot&) { quorstock::EnableLedger(*quorstock::abi::KitFor(kit)->kit); });
}

quorstock_status quorstock_stock_create(quorstock_stock** stock) {
  // Cleared before Boundary runs, so a failed create leaves NULL in *stock.
  if (stock != nullptr) *stock = nullptr;
  return Boundary([&](Slot&) {
    // Checked before the object exists: the right side of an assignment is
    // evaluated first.
    auto& out = quorstock::abi::Out(stock, "the stock out-pointer");
    out = quorstock::abi::AddStock();
  });
}

quorstock_status quorstock_stock_release(quorstock_stock* stock) {
  return Boundary([&](Slot&) {
    if (stock != nullptr && !quorstock::abi::RemoveStock(stock)) {
      Refuse(QUORSTOCK_BAD_HANDLE, "not a live stock object handle");
    }
  });
}

quorstock_status quorstock_global_stock(quorstock_stock** stock) {
  if (stock != nullptr) *stock = nullptr;
  return Boundary([&](Slot&) {
    auto& out = quorstock::abi::Out(stock, "the stock out-pointer");
    out = quorstock::abi::GlobalStock();
  });
}

quorstock_status quorstock_stock_init(quorstock_stock* stock, quorstock_kit* kit, int32_t* result) {
  return Boundary([&](Slot& slot) {
    auto entry = quorstock::abi::StartCall(stock, slot);
    auto kit_entry = quorstock::abi::KitFor(kit);
    const bool opened = entry->stock->Init(kit_entry->kit);
    // result uses -1 for true and 0 for false, the same encoding as Boolean values. A NULL result
    // is skipped.
    if (result != nullptr) *result = opened ? -1 : 0;
    quorstock::abi::RefuseIfShown(*entry);
  });
}

quorstock_status quorstock_stock_set_strict(quorstock_stock* stock, int32_t on) {
  // Any nonzero on turns strict mode on.
  return Boundary(
      [&](Slot& slot) { quorstock::abi::StockFor(stock, slot)->strict = on != 0; });
}

quorstock_status quorstock_stock_set_message_box(quorstock_stock* stock,
                                                 quorstock_message_box_fn box, void* user_data) {
  return Boundary([&](Slot& slot) {
    auto entry = quorstock::abi::StockFor(stock, slot);
    // A NULL box puts back the default message box instead of leaving none.
    entry->recorder->SetBox(box ? std::make_shared<quorstock::abi::HostMessageBox>(box, user_data)
                                : quorstock::DefaultMessageBox());
  });
}

quorstock_status quorstock_stock_set_language(quorstock_stock* stock, const char* language) {
  return Boundary([&](Slot& slot) {
    auto entry = quorstock::abi::StockFor(stock, slot);
    // The empty name drops the object's own setting instead of choosing
    // classic, so that it follows its kit again.
    if (language != nullptr && *language == '\0') {
      entry->stock->SetLanguage(std::nullopt);
    } else {
      entry->stock->SetLanguage(quorstock::abi::LanguageArgument(language));
    }
  });
}

const char* quorstock_stock_error(const quorstock_stock* stock) {
  try {
    auto entry = quorstock::abi::FindStock(stock);
    return entry ? entry->Text() : "not a live stock object handle";
  } catch (...) {
    return "not a live stock object handle";
  }
}

int32_t quorstock_stock_error_number(const quorstock_stock* stock) {
  try {
    auto entry = quorstock::abi::FindStock(stock);
    // 0 is returned when the handle is not live or the lookup throws.
    return entry ? entry->Number() : 0;
  } catch (...) {
    return 0;
  }
}

quorstock_status quorstock_call(quorstock_stock* stock, const char* name, quorstock_value* args,
                                int32_t count, quorstock_value* result) {
  return Boundary([&](Slot& slot) {
    if (name == nullptr) {
      // StartCall runs before the refusal, as it does in CallOperation. A NULL name therefore goes
      // through the same call start as any other call.
      quorstock::abi::StartCall(stock, slot);
      Refuse(QUORSTOCK_BAD_ARGUMENT, "the operation name is NULL");
    }
    // FindOperation may return NULL. CallOperation then refuses with QUORSTOCK_UNKNOWN_OPERATION
    // and puts the asked name in the message.
    quorstock::abi::CallOperation(slot, stock, quorstock::FindOperation(std::string_view(name)),
                                  name, args, count, result);
  });
}

quorstock_status quorstock_stock_shown_count(const quorstock_stock* stock, int32_t* count) {
  return Boundary([&](Slot& slot) {
    auto entry = quorstock::abi::StockFor(stock, slot);
    quorstock::abi::Out(count, "the count out-pointer") =
        static_cast<int32_t>(entry->recorder->shown.size());
  });
}

quorstock_status quorstock_stock_shown_at(const quorstock_stock* stock, int32_t index,
                                          quorstock_shown* shown) {
  return Boundary([&](Slot& slot) {
    auto entry = quorstock::abi::StockFor(stock, slot);
    auto& out = quorstock::abi::Out(shown, "the message out-pointer");
    const auto& message = quorstock::abi::ShownAt(*entry, index);
    // The text pointers refer to the strings of the recorded message. They are not copies.
    out.text = message.text.c_str();
    out.buttons = message.buttons;
    out.icon = message.icon;
    out.title = message.title.c_str();
    out.number = message.number;
    out.description = message.description.c_str();
  });
}

quorstock_status quorstock_call_id(quorstock_stock* stock, int32_t dispid, quorstock_value* args,
                                   int32_t count, quorstock_value* result) {
  return Boundary([&](Slot& slot) {
    char id[16];
    // 16 bytes hold "0x", eight hex digits and the terminator. The unsigned cast prints a negative
    // id by its bits, for example -1 as 0xffffffff.
    std::snprintf(id, sizeof id, "0x%08x", static_cast<unsigned>(dispid));
    quorstock::abi::CallOperation(slot, stock, quorstock::FindOperation(dispid),
                                  std::string("dispatch id ") + id, args, count, result);
  });
}

}  // extern "C"
