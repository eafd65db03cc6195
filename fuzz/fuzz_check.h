#ifndef QUORSTOCK_FUZZ_FUZZ_CHECK_H_
#define QUORSTOCK_FUZZ_FUZZ_CHECK_H_

// A broken property ends the run with its reason on standard error, and
// libFuzzer keeps the input as a crash. The reason is built only then.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quorstock/failure.h"

#define QS_REQUIRE(condition, reason)                                                     \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      std::fprintf(stderr, "property broken: %s\n  %s\n", #condition,                     \
                   std::string(reason).c_str());                                          \
      std::abort();                                                                       \
    }                                                                                     \
  } while (false)

namespace quorstock::fuzz {

// The failure number `f` throws, or 0 when it returns. Any other exception
// escapes and ends the run.
template <typename F>
int FailureOf(F&& f) {
  try {
    f();
    return 0;
  } catch (const Failure& failure) {
    return failure.number();
  }
}

}  // namespace quorstock::fuzz

#endif  // QUORSTOCK_FUZZ_FUZZ_CHECK_H_
