#ifndef QUORSTOCK_BENCH_ALLOC_COUNT_H_
#define QUORSTOCK_BENCH_ALLOC_COUNT_H_

// The benchmark binary replaces the global operator new and delete with
// versions that count: every allocation of the library's C++ code (and of
// the benchmark's) goes through them. SQLite's own allocations go through
// malloc and are not counted: they are the database's work, the same on
// both sides of a comparison.

#include <cstdint>

namespace quorstock::bench {

// Allocations made through operator new on this thread since it started.
uint64_t AllocationCount();

}  // namespace quorstock::bench

#endif  // QUORSTOCK_BENCH_ALLOC_COUNT_H_
