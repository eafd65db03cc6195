#ifndef QUORSTOCK_BENCH_TIMING_H_
#define QUORSTOCK_BENCH_TIMING_H_

// What the paired measurements share: the calling thread's processor time
// and the median of a run's figures.

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quorstock::bench {

inline double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  if (v.size() % 2 == 1) return *mid;
  return (*mid + *std::max_element(v.begin(), mid)) / 2;
}

}  // namespace quorstock::bench

#endif  // QUORSTOCK_BENCH_TIMING_H_
