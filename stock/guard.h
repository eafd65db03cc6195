#ifndef QUORSTOCK_STOCK_GUARD_H_
#define QUORSTOCK_STOCK_GUARD_H_

#include <exception>
#include <new>

#include "quorstock/cls_stock.h"
#include "quorstock/failure.h"

namespace quorstock {

// The failure convention of every public operation. Failures of the
// standard library (allocation, a bad conversion deep in a dependency) are
// shown like platform failures: a host must never see an exception escape an
// operation that promises a neutral result.
template <class Result, class Body>
Result clsStock::Guarded(Body&& body, Shown (*message)(const Failure&)) {
  Result result{};
  try {
    body(result);
  } catch (const Failure& failure) {
    ShowFailure(failure, message);
  } catch (const std::bad_alloc&) {
    ShowFailure(Failure(kOutOfMemory, "Out of memory"), message);
  } catch (const std::exception& e) {
    ShowFailure(Failure(kInternalError, std::string("Internal error: ") + e.what()), message);
  }
  return result;
}

}  // namespace quorstock

#endif  // QUORSTOCK_STOCK_GUARD_H_
