#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/run.h"
#include "bench/scenario.h"
#include "bench/table_reporter.h"
#include "bench/timing.h"
#include "quorstock/failure.h"

namespace quorstock::bench {
namespace {

// One block per side: the same calls, library then floor or floor then
// library, in turn.
struct Blocks {
  std::vector<double> wall[2], cpu[2];  // [0] library, [1] floor; seconds per block
  uint64_t allocations[2] = {0, 0};
};

// Each iteration runs a block of calls through the library and the same
// calls through the floor, back to back, the side that goes first taking
// turns; both keep their place in the call list in step. Whatever the
// machine does meanwhile (another process, a burst of disk latency) falls
// on both sides of a block alike, so the median of the blocks' ratios is
// what the library adds. Google Benchmark's own time is that of a pair of
// blocks; the table's figures are the counters.
void PairBenchmark(benchmark::State& state, Scenario* s) {
  std::string error;
  if (!s->Ready(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  MessageLog& log = *s->account().library().log;
  const uint64_t messages = log.count;
  const size_t block = s->block_calls();
  Blocks b;
  bool library_first = true;
  for (auto _ : state) {
    try {
      for (int turn = 0; turn < 2; ++turn) {
        const int side = (turn == 0) == library_first ? 0 : 1;
        const uint64_t allocations = AllocationCount();
        const double cpu = ThreadCpuSeconds();
        const auto wall = std::chrono::steady_clock::now();
        for (size_t i = 0; i < block; ++i) {
          if (side == 0) {
            benchmark::DoNotOptimize(s->RunLibrary());
          } else {
            benchmark::DoNotOptimize(s->RunFloor());
          }
        }
        const double wall_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
        const double cpu_seconds = ThreadCpuSeconds() - cpu;
        // Counted before the figures are kept: a vector that grows to keep
        // them is the benchmark's allocation, not the side's.
        b.allocations[side] += AllocationCount() - allocations;
        b.wall[side].push_back(wall_seconds);
        b.cpu[side].push_back(cpu_seconds);
      }
    } catch (const Failure& f) {
      error = f.description();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    library_first = !library_first;
  }
  if (log.count != messages) {
    error = "the library showed a message: " + log.last;
    state.SkipWithError(error.c_str());
    return;
  }
  const size_t n = b.wall[0].size();
  std::vector<double> ratios(n), cpu_ratios(n);
  for (size_t i = 0; i < n; ++i) {
    ratios[i] = b.wall[0][i] / b.wall[1][i];
    cpu_ratios[i] = b.cpu[1][i] > 0 ? b.cpu[0][i] / b.cpu[1][i] : 1;
  }
  const double calls = static_cast<double>(n * block);
  const double per_call = 1e6 / static_cast<double>(block);
  state.counters["library_us"] = Median(b.wall[0]) * per_call;
  state.counters["floor_us"] = Median(b.wall[1]) * per_call;
  state.counters["ratio"] = Median(ratios);
  state.counters["cpu_ratio"] = Median(cpu_ratios);
  state.counters["allocs"] = calls > 0 ? static_cast<double>(b.allocations[0]) / calls : 0;
  state.counters["floor_allocs"] = calls > 0 ? static_cast<double>(b.allocations[1]) / calls : 0;
  state.counters["stmts"] = s->recording().statements_per_call;
  state.counters["controls"] = s->recording().controls_per_call;
  state.counters["lib_calls"] = s->library_calls_per_call();
  state.counters["block"] = static_cast<double>(block);
  if (s->library_round_trips() >= 0) {
    state.counters["round_trips"] = s->library_round_trips();
    state.counters["floor_round_trips"] = s->floor_round_trips();
    state.counters["delayed_us"] = s->library_delayed_us();
    state.counters["floor_delayed_us"] = s->floor_delayed_us();
  }
}

bool HasFlag(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return true;
  }
  return false;
}

}  // namespace

bool InitializeBenchmark(const Options& o, int argc, char** argv) {
  // Repetitions of every scenario interleaved with those of the others;
  // the table shows the medians of their figures.
  std::vector<std::string> defaults;
  if (!HasFlag(argc, argv, "--benchmark_enable_random_interleaving")) {
    defaults.push_back("--benchmark_enable_random_interleaving=true");
  }
  if (!HasFlag(argc, argv, "--benchmark_repetitions")) {
    defaults.push_back(o.quick ? "--benchmark_repetitions=2" : "--benchmark_repetitions=7");
  }
  if (!HasFlag(argc, argv, "--benchmark_min_time")) {
    defaults.push_back(o.quick ? "--benchmark_min_time=0.01" : "--benchmark_min_time=0.1");
  }
  if (!HasFlag(argc, argv, "--benchmark_display_aggregates_only")) {
    defaults.push_back("--benchmark_display_aggregates_only=true");
  }
  std::vector<char*> args(argv, argv + argc);
  for (auto& d : defaults) args.push_back(d.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

bool MinTimeGiven(int argc, char** argv) { return HasFlag(argc, argv, "--benchmark_min_time"); }

int RunBench(const Options& o, int argc, char** argv) {
  if (!InitializeBenchmark(o, argc, argv)) return 2;
  // A commit waits for the disk, whose latency comes in bursts on a busy
  // machine: operations that commit on their own get longer repetitions
  // (more blocks), unless a minimum time is given.
  const bool min_time_given = MinTimeGiven(argc, argv);

  Accounts accounts(o, true);
  std::vector<std::unique_ptr<Scenario>> scenarios;
  for (auto& entry : accounts.entries) {
    for (Op op : kAllOps) {
      if (!Wanted(o, op)) continue;
      auto& s = scenarios.emplace_back(std::make_unique<Scenario>(*entry.lazy, op, o.workload));
      const std::string name = entry.engine + "/" + SizeLabel(entry.rows) + "/" +
                               OpName(op, o.workload.voucher_rows) + "/library-floor";
      auto* b = benchmark::RegisterBenchmark(name.c_str(), PairBenchmark, s.get());
      b->UseRealTime()->Unit(benchmark::kMicrosecond);
      const bool commits = Writes(op) && op != Op::kVoucherInTransaction;
      if (commits && !min_time_given && !o.quick) b->MinTime(0.5);
    }
  }
  // Colours only on a terminal, as Google Benchmark's own default does.
  std::vector<std::string> operations;
  for (Op op : kAllOps) operations.push_back(OpName(op, o.workload.voucher_rows));
  TableReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                               : benchmark::ConsoleReporter::OO_Tabular,
                         operations);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  int status = reporter.failed() ? 1 : 0;
  for (auto& s : scenarios) {
    if (!s->set_up()) continue;
    const size_t drifted = s->Drift();
    if (drifted != 0) {
      std::fprintf(stderr, "%s/%s: %zu of %zu calls no longer run the recorded statements\n",
                   s->account().engine().c_str(), OpName(s->op(), o.workload.voucher_rows).c_str(),
                   drifted, s->calls().size());
      status = 1;
    }
  }
  return status;
}

}  // namespace quorstock::bench
