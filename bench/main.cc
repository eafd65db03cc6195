// The operation benchmarks: each operation of clsStock against its floor,
// the same statements in the same transactions through the engine's raw C
// API, measured in the same process with their runs interleaved.
//
//   stock_bench [--qs_...] [--benchmark_...]
//
// Modes (--qs_mode=): bench (default; Google Benchmark, then the table),
// callgrind (fixed call counts between callgrind client requests, for
// bench/callgrind.py), memory (a million calls with distinct ids and
// amounts, resident memory sampled), accounts (generate the cached
// accounts only), statements (print what the floor replays).
// scripts/bench.sh runs them all; docs/performance.md explains the figures.

#include <benchmark/benchmark.h>
#include <unistd.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "bench/account.h"
#include "bench/alloc_count.h"
#include "bench/scenario.h"
#include "bench/table_reporter.h"
#include "bench/workload.h"
#include "quorstock/failure.h"

namespace quorstock::bench {
namespace {

struct Options {
  std::string mode = "bench";
  std::vector<int64_t> sizes = {1000, 1000000};
  std::string accounts;
  std::string work;
  WorkloadSize workload;
  std::vector<std::string> ops;  // empty: all
  std::string pg = "auto";       // auto: when QUORSTOCK_TEST_PG is set
  int64_t pg_rows = 1000;
  int64_t calls = 0;  // callgrind: calls per operation; memory: calls in all
  std::string out;    // JSON written by the callgrind and memory modes
  bool quick = false;
};

std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> items;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

[[noreturn]] void Usage(const std::string& problem) {
  std::fprintf(stderr,
               "stock_bench: %s\n"
               "options: --qs_mode=bench|callgrind|memory|accounts|statements --qs_quick\n"
               "  --qs_sizes=1000,1000000 --qs_accounts=DIR --qs_work=DIR --qs_ops=A,B\n"
               "  --qs_reads=N --qs_pairs=N --qs_voucher_rows=N --qs_calls=N --qs_out=FILE\n"
               "  --qs_pg=auto|on|off --qs_pg_rows=N, and any --benchmark_... option\n",
               problem.c_str());
  std::exit(2);
}

// Takes the --qs_ options out of argv; the rest is Google Benchmark's.
Options ParseOptions(int* argc, char** argv) {
  Options o;
  if (const char* dir = std::getenv("QUORSTOCK_BENCH_ACCOUNTS")) o.accounts = dir;
  int kept = 1;
  bool sizes_given = false, reads_given = false, pairs_given = false, rows_given = false;
  for (int i = 1; i < *argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--qs_", 0) != 0) {
      argv[kept++] = argv[i];
      continue;
    }
    const size_t eq = a.find('=');
    const std::string key = a.substr(5, eq == std::string::npos ? std::string::npos : eq - 5);
    const std::string value = eq == std::string::npos ? "" : a.substr(eq + 1);
    auto number = [&] {
      char* end = nullptr;
      const long long n = std::strtoll(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 0) Usage("--qs_" + key + " needs a number");
      return static_cast<int64_t>(n);
    };
    if (key == "mode") {
      o.mode = value;
    } else if (key == "quick") {
      o.quick = true;
    } else if (key == "sizes") {
      o.sizes.clear();
      for (const auto& s : SplitList(value)) o.sizes.push_back(std::atoll(s.c_str()));
      sizes_given = true;
    } else if (key == "accounts") {
      o.accounts = value;
    } else if (key == "work") {
      o.work = value;
    } else if (key == "ops") {
      o.ops = SplitList(value);
    } else if (key == "reads") {
      o.workload.reads = static_cast<int>(number());
      reads_given = true;
    } else if (key == "pairs") {
      o.workload.write_pairs = static_cast<int>(number());
      pairs_given = true;
    } else if (key == "voucher_rows") {
      o.workload.voucher_rows = static_cast<int>(number());
      rows_given = true;
    } else if (key == "calls") {
      o.calls = number();
    } else if (key == "pg") {
      o.pg = value;
    } else if (key == "pg_rows") {
      o.pg_rows = number();
    } else if (key == "out") {
      o.out = value;
    } else {
      Usage("unknown option " + a);
    }
  }
  *argc = kept;
  if (o.quick) {
    if (!sizes_given) o.sizes = {1000};
    if (!reads_given) o.workload.reads = 64;
    if (!pairs_given) o.workload.write_pairs = 16;
    if (!rows_given) o.workload.voucher_rows = 10;
  }
  if (o.accounts.empty()) o.accounts = "bench-accounts";
  if (o.work.empty()) o.work = o.accounts + "/work-" + std::to_string(getpid());
  return o;
}

bool Wanted(const Options& o, Op op) {
  if (o.ops.empty()) return true;
  for (const auto& name : o.ops) {
    if (name == OpName(op, o.workload.voucher_rows)) return true;
  }
  return false;
}

std::string PgServer(const Options& o) {
  if (o.pg == "off") return {};
  const char* server = std::getenv("QUORSTOCK_TEST_PG");
  if (server == nullptr || *server == '\0') {
    if (o.pg == "on") Usage("--qs_pg=on needs QUORSTOCK_TEST_PG");
    return {};
  }
  return server;
}

// The accounts of a run, each opened when first needed.
struct Accounts {
  struct Entry {
    std::string engine;
    int64_t rows;
    std::unique_ptr<LazyAccount> lazy;
  };
  std::vector<Entry> entries;

  explicit Accounts(const Options& o, bool with_pg) {
    for (int64_t rows : o.sizes) {
      const std::string accounts = o.accounts, work = o.work;
      entries.push_back({"sqlite", rows, std::make_unique<LazyAccount>([=] {
                           const std::string cached = EnsureSqliteAccount(accounts, rows);
                           return std::unique_ptr<Account>(
                               std::make_unique<SqliteAccount>(cached, work, rows));
                         })});
    }
    const std::string server = with_pg ? PgServer(o) : std::string();
    if (!server.empty()) {
      const int64_t rows = o.pg_rows;
      entries.push_back({"pg", rows, std::make_unique<LazyAccount>([=] {
                           return std::unique_ptr<Account>(
                               std::make_unique<PgAccount>(server, rows));
                         })});
    }
  }
  ~Accounts() {
    for (auto& e : entries) e.lazy->Close();
  }
};

// ---- bench ----

void SetCounters(benchmark::State& state, Scenario& s, uint64_t allocations, bool library) {
  state.counters["stmts"] = s.recording().statements_per_call;
  state.counters["controls"] = s.recording().controls_per_call;
  state.counters["lib_calls"] = s.library_calls_per_call();
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  const double trips = library ? s.library_round_trips() : s.floor_round_trips();
  if (trips >= 0) state.counters["round_trips"] = trips;
}

void LibraryBenchmark(benchmark::State& state, Scenario* s) {
  std::string error;
  if (!s->Ready(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  MessageLog& log = *s->account().library().log;
  const uint64_t messages = log.count;
  const uint64_t allocations = AllocationCount();
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(s->RunLibrary());
    } catch (const Failure& f) {
      error = f.description();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  const uint64_t allocated = AllocationCount() - allocations;
  if (error.empty() && log.count != messages) {
    error = "the library showed a message: " + log.last;
    state.SkipWithError(error.c_str());
    return;
  }
  SetCounters(state, *s, allocated, true);
}

void FloorBenchmark(benchmark::State& state, Scenario* s) {
  std::string error;
  if (!s->Ready(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const uint64_t allocations = AllocationCount();
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(s->RunFloor());
    } catch (const std::exception& e) {
      error = e.what();
      state.SkipWithError(error.c_str());
      break;
    }
  }
  SetCounters(state, *s, AllocationCount() - allocations, false);
}

bool HasFlag(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return true;
  }
  return false;
}

int RunBench(const Options& o, int argc, char** argv) {
  // Interleaved repetitions, so that library and floor share whatever the
  // machine does meanwhile; medians of them are what the table shows.
  std::vector<std::string> defaults;
  if (!HasFlag(argc, argv, "--benchmark_enable_random_interleaving")) {
    defaults.push_back("--benchmark_enable_random_interleaving=true");
  }
  if (!HasFlag(argc, argv, "--benchmark_repetitions")) {
    defaults.push_back(o.quick ? "--benchmark_repetitions=2" : "--benchmark_repetitions=5");
  }
  if (!HasFlag(argc, argv, "--benchmark_min_time")) {
    defaults.push_back(o.quick ? "--benchmark_min_time=0.01" : "--benchmark_min_time=0.2");
  }
  if (!HasFlag(argc, argv, "--benchmark_display_aggregates_only")) {
    defaults.push_back("--benchmark_display_aggregates_only=true");
  }
  std::vector<char*> args(argv, argv + argc);
  for (auto& d : defaults) args.push_back(d.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

  Accounts accounts(o, true);
  std::vector<std::unique_ptr<Scenario>> scenarios;
  for (auto& entry : accounts.entries) {
    for (Op op : kAllOps) {
      if (!Wanted(o, op)) continue;
      auto& s = scenarios.emplace_back(std::make_unique<Scenario>(*entry.lazy, op, o.workload));
      const std::string stem = entry.engine + "/" + SizeLabel(entry.rows) + "/" +
                               OpName(op, o.workload.voucher_rows) + "/";
      benchmark::RegisterBenchmark((stem + "library").c_str(), LibraryBenchmark, s.get())
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((stem + "floor").c_str(), FloorBenchmark, s.get())
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.failed() ? 1 : 0;
}

// ---- callgrind ----

int RunCallgrind(const Options& o) {
  Accounts accounts(o, false);
  const int64_t calls = o.calls > 0 ? o.calls : 200;
  std::ofstream out;
  if (!o.out.empty()) out.open(o.out);
  out << "[";
  bool first = true;
  int status = 0;
  for (auto& entry : accounts.entries) {
    for (Op op : kAllOps) {
      if (!Wanted(o, op)) continue;
      Scenario s(*entry.lazy, op, o.workload);
      const std::string name = OpName(op, o.workload.voucher_rows);
      std::string error;
      if (!s.Ready(&error)) {
        std::fprintf(stderr, "%s/%s: %s\n", SizeLabel(entry.rows).c_str(), name.c_str(),
                     error.c_str());
        status = 1;
        continue;
      }
      // A voucher is hundreds of calls; a pass of the list is enough.
      const int64_t n =
          op == Op::kVoucher || op == Op::kVoucherInTransaction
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
        CALLGRIND_DUMP_STATS_AT(tag.c_str());
        out << (first ? "" : ",") << "\n  {\"tag\":\"" << tag << "\",\"stmts\":"
            << s.recording().statements_per_call << "}";
        first = false;
      }
      std::fprintf(stderr, "measured %s/%s/%s (%lld calls)\n", entry.engine.c_str(),
                   SizeLabel(entry.rows).c_str(), name.c_str(), static_cast<long long>(n));
    }
    entry.lazy->Close();
  }
  out << "\n]\n";
  return status;
}

// ---- memory ----

int64_t ResidentKb() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int RunMemory(const Options& o) {
  const int64_t rows = o.sizes.back();
  const int64_t calls = o.calls > 0 ? o.calls : 1000000;
  const AccountShape shape(rows);
  const std::string cached = EnsureSqliteAccount(o.accounts, rows);
  std::filesystem::create_directories(o.work);
  const std::string path = o.work + "/memory.db";
  std::filesystem::copy_file(cached, path, std::filesystem::copy_options::overwrite_existing);
  int64_t baseline = 0, final_kb = 0;
  std::vector<std::pair<int64_t, int64_t>> samples;
  uint64_t messages = 0, allocations = 0;
  double seconds = 0;
  {
    LibrarySide library("sqlite:" + path);
    Connection& connection = library.kit->connection();
    // Distinct ids: the inbound rows and stock rows visited with strides
    // coprime to their number. Distinct amounts: the call number in the
    // whole part and its thousands in the decimals.
    int64_t id_stride = 7927, row_stride = 7933;
    while (std::gcd(id_stride, rows) != 1) id_stride += 2;
    while (std::gcd(row_stride, rows) != 1) row_stride += 2;
    constexpr int64_t kPerTransaction = 1000;
    constexpr int64_t kWarmUp = 1000;
    const auto start = std::chrono::steady_clock::now();
    const uint64_t allocations_before = AllocationCount();
    for (int64_t i = 0; i < calls; ++i) {
      if (i % kPerTransaction == 0) connection.BeginTrans();
      const auto k = static_cast<__int128>(i);
      const auto id = static_cast<int32_t>((k * id_stride) % rows) + 1;
      const double quantity =
          static_cast<double>(i % 1000 + 1) + static_cast<double>((i / 1000) % 1000) / 1000;
      switch (i % 3) {
        case 0:
          benchmark::DoNotOptimize(library.stock.GetAllowOutQuantity(id));
          break;
        case 1:
          benchmark::DoNotOptimize(library.stock.ModifyInVouchSumOut(id, quantity, 0));
          break;
        default: {
          const StockRow r = shape.Stock(static_cast<int64_t>((k * row_stride) % rows));
          benchmark::DoNotOptimize(
              library.stock.ModifyCurrentQuantity(r.wh, r.inv, r.f1, r.f2, quantity, 0));
        }
      }
      if (i % kPerTransaction == kPerTransaction - 1 || i == calls - 1) connection.CommitTrans();
      if (i + 1 == kWarmUp) {
        baseline = ResidentKb();
        samples.emplace_back(i + 1, baseline);
      } else if ((i + 1) % std::max<int64_t>(calls / 10, 1) == 0) {
        samples.emplace_back(i + 1, ResidentKb());
        std::fprintf(stderr, "  %lld calls: resident %lld kB\n", static_cast<long long>(i + 1),
                     static_cast<long long>(samples.back().second));
      }
    }
    allocations = AllocationCount() - allocations_before;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    final_kb = ResidentKb();
    messages = library.log->count;
  }
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  if (baseline == 0) baseline = samples.empty() ? final_kb : samples.front().second;
  const int64_t growth = final_kb - baseline;
  std::printf(
      "memory: %lld calls on the %s account in %.1f s: resident %lld kB after %d calls, %lld kB "
      "at the end, growth %.1f MB (target < 10 MB: %s); %.1f allocations per call; %llu "
      "messages\n",
      static_cast<long long>(calls), SizeLabel(rows).c_str(), seconds,
      static_cast<long long>(baseline), 1000, static_cast<long long>(final_kb),
      static_cast<double>(growth) / 1024, growth < 10 * 1024 ? "PASS" : "MISS",
      static_cast<double>(allocations) / static_cast<double>(calls),
      static_cast<unsigned long long>(messages));
  if (!o.out.empty()) {
    std::ofstream out(o.out);
    out << "{\"calls\":" << calls << ",\"rows\":" << rows << ",\"seconds\":" << seconds
        << ",\"baseline_kb\":" << baseline << ",\"final_kb\":" << final_kb
        << ",\"growth_kb\":" << growth << ",\"allocations_per_call\":"
        << static_cast<double>(allocations) / static_cast<double>(calls)
        << ",\"messages\":" << messages << ",\"samples\":[";
    for (size_t i = 0; i < samples.size(); ++i) {
      out << (i ? "," : "") << "[" << samples[i].first << "," << samples[i].second << "]";
    }
    out << "]}\n";
  }
  return 0;
}

// ---- accounts, statements ----

int RunAccounts(const Options& o) {
  for (int64_t rows : o.sizes) std::printf("%s\n", EnsureSqliteAccount(o.accounts, rows).c_str());
  return 0;
}

std::string ParamText(const Param& p) {
  switch (p.kind) {
    case Param::kNull:
      return "NULL";
    case Param::kInt:
      return std::to_string(p.i);
    case Param::kDouble: {
      char text[32];
      std::snprintf(text, sizeof text, "%.17g", p.d);
      return text;
    }
    case Param::kText:
      return "'" + p.text + "'";
  }
  return "?";
}

int RunStatements(const Options& o) {
  Accounts accounts(o, true);
  for (auto& entry : accounts.entries) {
    for (Op op : kAllOps) {
      if (!Wanted(o, op)) continue;
      Scenario s(*entry.lazy, op, o.workload);
      std::string error;
      const std::string name = OpName(op, o.workload.voucher_rows);
      std::printf("== %s %s %s\n", entry.engine.c_str(), SizeLabel(entry.rows).c_str(),
                  name.c_str());
      if (!s.Ready(&error)) {
        std::printf("   %s\n", error.c_str());
        continue;
      }
      std::printf("   %.2f statements per call (%.2f transaction controls)\n",
                  s.recording().statements_per_call, s.recording().controls_per_call);
      const RecordedCall& call = s.recording().calls.front();
      for (size_t i = 0; i < call.size() && i < 40; ++i) {
        std::string values;
        for (const Param& p : call[i].params) values += (values.empty() ? "" : ", ") + ParamText(p);
        std::printf("   %s%s%s\n", call[i].sql.c_str(), values.empty() ? "" : "   -- ",
                    values.c_str());
      }
      if (call.size() > 40) std::printf("   ... %zu more\n", call.size() - 40);
    }
  }
  return 0;
}

}  // namespace
}  // namespace quorstock::bench

int main(int argc, char** argv) {
  using namespace quorstock::bench;
  const Options o = ParseOptions(&argc, argv);
  int status = 2;
  try {
    if (o.mode == "bench") {
      status = RunBench(o, argc, argv);
    } else if (o.mode == "callgrind") {
      status = RunCallgrind(o);
    } else if (o.mode == "memory") {
      status = RunMemory(o);
    } else if (o.mode == "accounts") {
      status = RunAccounts(o);
    } else if (o.mode == "statements") {
      status = RunStatements(o);
    } else {
      Usage("unknown mode " + o.mode);
    }
  } catch (const quorstock::Failure& f) {
    std::fprintf(stderr, "stock_bench: %s\n", f.description().c_str());
    status = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stock_bench: %s\n", e.what());
    status = 1;
  }
  // Each copy went with its account; the folder goes only if that left it
  // empty, so a folder given by hand keeps whatever else it holds.
  std::error_code ignored;
  std::filesystem::remove(o.work, ignored);
  return status;
}
