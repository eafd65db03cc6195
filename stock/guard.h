#ifndef QUORSTOCK_STOCK_GUARD_H_
#define QUORSTOCK_STOCK_GUARD_H_

#include <exception>
#include <new>
#include <optional>
#include <string>

#include "quorstock/cls_stock.h"
#include "quorstock/failure.h"
#include "quorstock/message_box.h"
#include "quorstock/messages.h"

namespace quorstock {

// The failure convention, in one place: Guarded runs `body` with the result
// variable; on a failure shows the message that `message` chooses for it
// (the description, OK, no icon by default) in the object's message box and
// returns the result as the body left it. Every text comes from the
// catalogue, in the object's language: an entry of its own, or the
// failure's text when `text` names none.
struct Shown {
  std::optional<MessageId> text;
  Buttons buttons = Buttons::kOK;
  Icon icon = Icon::kNone;
};
Shown DescriptionOnly(const Failure& failure);
// A message for the user alone (a refusal that is no failure).
void Show(clsStock& stock, const Shown& message);
// The message `message` chooses for a failure; the box also receives the
// failure itself.
void ShowFailure(clsStock& stock, const Failure& failure,
                 Shown (*message)(const Failure&) = &DescriptionOnly);

// The failure convention of every public operation. Failures of the
// standard library (allocation, a bad conversion deep in a dependency) are
// shown like platform failures: a host must never see an exception escape an
// operation that promises a neutral result.
template <class Result, class Body>
Result Guarded(clsStock& stock, Body&& body, Shown (*message)(const Failure&) = &DescriptionOnly) {
  Result result{};
  try {
    body(result);
  } catch (const Failure& failure) {
    ShowFailure(stock, failure, message);
  } catch (const std::bad_alloc&) {
    ShowFailure(stock, Failure(kOutOfMemory, "Out of memory"), message);
  } catch (const std::exception& e) {
    ShowFailure(stock, Failure(kInternalError, std::string("Internal error: ") + e.what()),
                message);
  }
  return result;
}

}  // namespace quorstock

#endif  // QUORSTOCK_STOCK_GUARD_H_
