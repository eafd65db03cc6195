#ifndef QUORSTOCK_BENCH_CALLGRIND_REQUESTS_H_
#define QUORSTOCK_BENCH_CALLGRIND_REQUESTS_H_

// Callgrind's client requests, which do nothing outside valgrind; without
// valgrind's header they are left out altogether.

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

#endif  // QUORSTOCK_BENCH_CALLGRIND_REQUESTS_H_
