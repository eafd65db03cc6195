/*
 * Runs each wanted operation of each account under Callgrind, once through the library and once
 * through the floor, with no timing. Each side's calls run between zeroed statistics and a dump
 * labelled with side, engine, size label, operation and call count, so every side and operation
 * gets its own profile. Outside valgrind the requests are empty macros and only the calls run.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/callgrind_requests.h"
#include "bench/run.h"

namespace quorstock::bench {

int RunCallgrind(const Options& o) {
  Accounts accounts(o, false);
  // With no call count given, each operation runs 200 calls, or fewer when its call list is
  // shorter.
  const int64_t calls = o.calls > 0 ? o.calls : 200;
  int status = 0;
  for (auto& entry : accounts.entries) {
    for (Op op : kAllOps) {
      if (!Wanted(o, op)) continue;
      Scenario s(*entry.lazy, op, o.workload);
      const std::string name = OpName(op, o.workload.voucher_rows);
      std::string error;
      // A scenario that is not ready is reported and sets status 1, but the remaining operations
      // still run.
      if (!s.Ready(&error)) {
        std::fprintf(stderr, "%s/%s: %s\n", SizeLabel(entry.rows).c_str(), name.c_str(),
                     error.c_str());
        status = 1;
        continue;
      }
      // A voucher is hundreds of calls; a pass of the list is enough.
      const int64_t n = op == Op::kVoucher || op == Op::kVoucherInTransaction
                            ? static_cast<int64_t>(s.calls().size())
                            : std::min<int64_t>(calls, static_cast<int64_t>(s.calls().size()));
      for (const char* side : {"library", "floor"}) {
        const bool library = std::strcmp(side, "library") == 0;
        const std::string tag = std::string(side) + "|" + entry.engine + "|" +
                                SizeLabel(entry.rows) + "|" + name + "|" + std::to_string(n);
        // Both sides start at the head of the list, after a whole pass.
        CALLGRIND_ZERO_STATS;
        CALLGRIND_START_INSTRUMENTATION;
        for (int64_t i = 0; i < n; ++i) {
          if (library) {
            benchmark::DoNotOptimize(s.RunLibrary());
          } else {
            benchmark::DoNotOptimize(s.RunFloor());
          }
        }
        CALLGRIND_STOP_INSTRUMENTATION;
        // Fields are joined by '|' so that each dump can be split back into its parts.
        CALLGRIND_DUMP_STATS_AT(tag.c_str());
      }
      std::fprintf(stderr, "measured %s/%s/%s (%lld calls)\n", entry.engine.c_str(),
                   SizeLabel(entry.rows).c_str(), name.c_str(), static_cast<long long>(n));
    }
    // Closed only after all of this account's operations are measured, because each scenario
    // reuses it.
    entry.lazy->Close();
  }
  return status;
}

}  // namespace quorstock::bench
