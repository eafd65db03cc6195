// The movement ledger's cost. Postings with the ledger (without a
// reference, and with a fresh reference per posting) against the same
// postings on a copy of the same account without it; the balance as of a
// time against the plain indexed sum a client of the database would run;
// and the history's peak memory over ledgers of growing size.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/callgrind_requests.h"
#include "bench/ledger_setup.h"
#include "bench/run.h"
#include "bench/timing.h"
#include "quorstock/failure.h"
#include "quorstock/ledger_queries.h"

namespace quorstock::bench {
namespace {

// The accounts of a ledger run: the posting copies of each SQLite size and
// of the PostgreSQL account, and an as-of account per engine (made from
// the smallest SQLite account, and from the PostgreSQL account's size).
struct LedgerFixtures {
  std::vector<std::unique_ptr<PostingAccounts>> postings;
  std::vector<int64_t> posting_rows;
  std::vector<std::unique_ptr<AsOfAccount>> asof;
};

LedgerFixtures MakeFixtures(const Options& o) {
  LedgerFixtures f;
  bool postings = false;
  for (Posting posting : kPostings) postings = postings || WantedName(o, PostingName(posting));
  const bool asof = WantedName(o, "BalanceAsOf");
  if (o.sqlite) {
    for (int64_t rows : postings ? o.sizes : std::vector<int64_t>{}) {
      std::fprintf(stderr, "ledger: the %s SQLite account in three copies\n",
                   SizeLabel(rows).c_str());
      f.postings.push_back(
          MakeSqlitePostingAccounts(EnsureSqliteAccount(o.accounts, rows), o.work, rows));
      f.posting_rows.push_back(rows);
    }
    if (asof) {
      const int64_t rows = o.sizes.front();
      std::fprintf(stderr, "ledger: %" PRId64 " movements of one row on the %s SQLite account\n",
                   o.asof_movements, SizeLabel(rows).c_str());
      f.asof.push_back(
          MakeSqliteAsOf(EnsureSqliteAccount(o.accounts, rows), o.work, rows, o.asof_movements));
    }
  }
  if (const std::string server = PgServer(o); !server.empty()) {
    if (postings) {
      std::fprintf(stderr, "ledger: the %s PostgreSQL account in three copies\n",
                   SizeLabel(o.pg_rows).c_str());
      f.postings.push_back(MakePgPostingAccounts(server, o.pg_rows));
      f.posting_rows.push_back(o.pg_rows);
    }
    if (asof) {
      std::fprintf(stderr, "ledger: %" PRId64 " movements of one row on PostgreSQL\n",
                   o.asof_movements);
      f.asof.push_back(MakePgAsOf(server, o.pg_rows, o.asof_movements));
    }
  }
  return f;
}

// What one benchmark compares: each side makes the next call of its own
// list; side 0 is the one the others are divided by.
struct Sides {
  std::vector<std::string> names;
  std::vector<std::function<void()>> run;
  std::vector<double> statements;
  std::vector<double> round_trips;  // empty off a server
  size_t block = 1;
  std::string error;                   // the set-up's failure
  std::string failure;                 // a run's failure
  std::function<std::string()> shown;  // a message shown since the set-up, else empty
};

// Each iteration runs a block of calls through every side in turn, the
// side that goes first rotating, so that whatever else the machine does
// falls on all of them alike; a side's ratio is the median over the
// blocks of its block's time over side 0's block of the same iteration.
void SidesBenchmark(benchmark::State& state, Sides* s) {
  if (!s->error.empty()) {
    state.SkipWithError(s->error.c_str());
    return;
  }
  const size_t n = s->run.size();
  std::vector<std::vector<double>> wall(n), cpu(n);
  std::vector<uint64_t> allocations(n, 0);
  size_t first = 0;
  std::string error;
  for (auto _ : state) {
    try {
      for (size_t turn = 0; turn < n; ++turn) {
        const size_t side = (first + turn) % n;
        const uint64_t allocated = AllocationCount();
        const double cpu_start = ThreadCpuSeconds();
        const auto wall_start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < s->block; ++i) s->run[side]();
        const double wall_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        const double cpu_seconds = ThreadCpuSeconds() - cpu_start;
        allocations[side] += AllocationCount() - allocated;
        wall[side].push_back(wall_seconds);
        cpu[side].push_back(cpu_seconds);
      }
    } catch (const Failure& f) {
      error = f.description();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) {
      s->failure = error;
      state.SkipWithError(error.c_str());
      return;
    }
    first = (first + 1) % n;
  }
  if (const std::string shown = s->shown ? s->shown() : ""; !shown.empty()) {
    error = "the library showed a message: " + shown;
    s->failure = error;
    state.SkipWithError(error.c_str());
    return;
  }
  const size_t blocks = wall[0].size();
  const double per_call = 1e6 / static_cast<double>(s->block);
  const double calls = static_cast<double>(blocks * s->block);
  for (size_t k = 0; k < n; ++k) {
    const std::string& name = s->names[k];
    state.counters[name + "_us"] = Median(wall[k]) * per_call;
    state.counters[name + "_allocs"] = calls > 0 ? static_cast<double>(allocations[k]) / calls : 0;
    state.counters[name + "_stmts"] = s->statements[k];
    if (!s->round_trips.empty()) state.counters[name + "_round_trips"] = s->round_trips[k];
    if (k == 0) continue;
    std::vector<double> ratios(blocks), cpu_ratios(blocks);
    for (size_t i = 0; i < blocks; ++i) {
      ratios[i] = wall[k][i] / wall[0][i];
      cpu_ratios[i] = cpu[0][i] > 0 ? cpu[k][i] / cpu[0][i] : 1;
    }
    state.counters[name + "_ratio"] = Median(ratios);
    state.counters[name + "_cpu_ratio"] = Median(cpu_ratios);
  }
  state.counters["block"] = static_cast<double>(s->block);
}

std::string Describe(const std::function<void()>& set_up) {
  try {
    set_up();
  } catch (const Failure& f) {
    return f.description();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// The movements a label names: "100k" for 100000.
std::string CountLabel(int64_t n) { return SizeLabel(n); }

int64_t StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atoll(line.c_str() + prefix.size());
  }
  return -1;
}

std::string SelfPath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw std::runtime_error("cannot find the benchmark's own executable");
  return std::string(path, static_cast<size_t>(n));
}

}  // namespace

int RunLedger(const Options& o, int argc, char** argv) {
  if (!InitializeBenchmark(o, argc, argv)) return 2;
  const bool min_time_given = MinTimeGiven(argc, argv);
  LedgerFixtures fixtures = MakeFixtures(o);

  std::vector<std::unique_ptr<PostingRun>> runs;
  std::vector<std::unique_ptr<Sides>> all;
  for (size_t a = 0; a < fixtures.postings.size(); ++a) {
    PostingAccounts& accounts = *fixtures.postings[a];
    for (Posting posting : kPostings) {
      if (!WantedName(o, PostingName(posting))) continue;
      auto& run = runs.emplace_back(std::make_unique<PostingRun>(accounts, posting, o.workload));
      auto& s = all.emplace_back(std::make_unique<Sides>());
      s->error = Describe([&] { run->SetUp(); });
      for (Variant v : kVariants) {
        s->names.push_back(VariantName(v));
        s->run.push_back([r = run.get(), v] { r->Next(v); });
        s->statements.push_back(run->statements(v));
        if (run->round_trips(v) >= 0) s->round_trips.push_back(run->round_trips(v));
      }
      s->block = run->block_calls();
      s->shown = [r = run.get()] { return r->Shown(); };
      const std::string name = accounts.engine() + "/" + SizeLabel(fixtures.posting_rows[a]) + "/" +
                               PostingName(posting) + "/ledger";
      auto* b = benchmark::RegisterBenchmark(name.c_str(), SidesBenchmark, s.get());
      b->UseRealTime()->Unit(benchmark::kMicrosecond);
      // Each posting commits on its own and waits for the disk.
      if (!min_time_given && !o.quick) b->MinTime(0.5);
    }
  }
  for (auto& asof : fixtures.asof) {
    auto& s = all.emplace_back(std::make_unique<Sides>());
    s->error = Describe([&] { asof->Check(); });
    s->names = {"floor", "library"};
    s->run = {[a = asof.get()] { benchmark::DoNotOptimize(a->RunFloor()); },
              [a = asof.get()] { benchmark::DoNotOptimize(a->RunLibrary()); }};
    s->statements = {1, asof->statements()};
    const std::string name =
        asof->engine() + "/" + CountLabel(asof->movements()) + "/BalanceAsOf/library-floor";
    auto* b = benchmark::RegisterBenchmark(name.c_str(), SidesBenchmark, s.get());
    b->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  int status = 0;
  for (auto& s : all) {
    for (const std::string* problem : {&s->error, &s->failure}) {
      if (problem->empty()) continue;
      std::fprintf(stderr, "ledger: %s\n", problem->c_str());
      status = 1;
    }
  }
  return status;
}

int RunLedgerCallgrind(const Options& o) {
  LedgerFixtures fixtures = MakeFixtures(o);
  const int64_t calls = o.calls > 0 ? o.calls : 200;
  int status = 0;
  auto measure = [](const std::string& tag, int64_t n, const std::function<void()>& call) {
    CALLGRIND_ZERO_STATS;
    CALLGRIND_START_INSTRUMENTATION;
    for (int64_t i = 0; i < n; ++i) call();
    CALLGRIND_STOP_INSTRUMENTATION;
    CALLGRIND_DUMP_STATS_AT(tag.c_str());
  };
  for (size_t a = 0; a < fixtures.postings.size(); ++a) {
    PostingAccounts& accounts = *fixtures.postings[a];
    const std::string size = SizeLabel(fixtures.posting_rows[a]);
    for (Posting posting : kPostings) {
      if (!WantedName(o, PostingName(posting))) continue;
      PostingRun run(accounts, posting, o.workload);
      const std::string error = Describe([&] { run.SetUp(); });
      if (!error.empty()) {
        std::fprintf(stderr, "%s/%s/%s: %s\n", accounts.engine().c_str(), size.c_str(),
                     PostingName(posting).c_str(), error.c_str());
        status = 1;
        continue;
      }
      // Every side from the head of its list, after a whole pass.
      const int64_t n = std::min<int64_t>(calls, static_cast<int64_t>(run.calls()));
      for (Variant v : kVariants) {
        measure(std::string(VariantName(v)) + "|" + accounts.engine() + "|" + size + "|" +
                    PostingName(posting) + "|" + std::to_string(n),
                n, [&] { run.Next(v); });
      }
      if (const std::string shown = run.Shown(); !shown.empty()) {
        std::fprintf(stderr, "%s/%s: the library showed a message: %s\n", accounts.engine().c_str(),
                     PostingName(posting).c_str(), shown.c_str());
        status = 1;
      }
      std::fprintf(stderr, "measured %s/%s/%s (%lld calls)\n", accounts.engine().c_str(),
                   size.c_str(), PostingName(posting).c_str(), static_cast<long long>(n));
    }
  }
  // Each sum reads every movement of the row: a few calls are plenty.
  const int64_t sums = std::min<int64_t>(calls, 5);
  for (auto& asof : fixtures.asof) {
    const std::string error = Describe([&] { asof->Check(); });
    if (!error.empty()) {
      std::fprintf(stderr, "%s/BalanceAsOf: %s\n", asof->engine().c_str(), error.c_str());
      status = 1;
      continue;
    }
    const std::string rest = "|" + asof->engine() + "|" + CountLabel(asof->movements()) +
                             "|BalanceAsOf|" + std::to_string(sums);
    measure("floor" + rest, sums, [&] { benchmark::DoNotOptimize(asof->RunFloor()); });
    measure("library" + rest, sums, [&] { benchmark::DoNotOptimize(asof->RunLibrary()); });
    std::fprintf(stderr, "measured %s/BalanceAsOf (%lld calls)\n", asof->engine().c_str(),
                 static_cast<long long>(sums));
  }
  return status;
}

int RunLedgerHistory(const Options& o) {
  auto kit = Kit::Open("sqlite:" + o.history_db);
  // What the process holds before the first movement: the program, the
  // libraries, the open account.
  const int64_t opened_kb = StatusKb("VmHWM");
  int64_t movements = 0;
  double quantity = 0;
  const auto start = std::chrono::steady_clock::now();
  LedgerHistory(*kit, HistoryFilter{}, [&](const Movement& m) {
    ++movements;
    quantity += m.quantity.value_or(0);
  });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  benchmark::DoNotOptimize(quantity);
  std::printf("%" PRId64 " %" PRId64 " %" PRId64 " %.3f\n", movements, opened_kb, StatusKb("VmHWM"),
              seconds);
  return 0;
}

int RunLedgerMemory(const Options& o) {
  // The account's size does not matter to the history; the movements do.
  const std::string cached = EnsureSqliteAccount(o.accounts, o.sizes.front());
  std::filesystem::create_directories(o.work);
  const std::string self = SelfPath();
  struct Result {
    int64_t generated, movements, opened_kb, peak_kb;
    double seconds;
    uintmax_t bytes;
  };
  std::vector<Result> results;
  for (int64_t generated : o.history_sizes) {
    const std::string path = o.work + "/history-" + std::to_string(generated) + ".db";
    std::fprintf(stderr, "ledger history: %" PRId64 " movements\n", generated);
    const int64_t held = MakeHistoryLedger(cached, path, generated);
    Result r{generated, 0, 0, 0, 0, std::filesystem::file_size(path)};
    // A process of its own, whose peak is the history's alone: nothing of
    // the ledger's making is left in it.
    const std::string command =
        "'" + self + "' --qs_mode=ledger_history '--qs_history_db=" + path + "'";
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr) throw std::runtime_error("cannot run " + command);
    const int read = std::fscanf(child, "%" SCNd64 " %" SCNd64 " %" SCNd64 " %lf", &r.movements,
                                 &r.opened_kb, &r.peak_kb, &r.seconds);
    const int exit_status = pclose(child);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    if (read != 4 || exit_status != 0) {
      throw std::runtime_error("the history process failed: " + command);
    }
    if (r.movements != held) {
      throw std::runtime_error("the history streamed " + std::to_string(r.movements) +
                               " movements of " + std::to_string(held));
    }
    std::printf("history: %" PRId64
                " movements in %.2f s: peak resident %.1f MB (%.1f MB "
                "with the account open, before the first movement)\n",
                r.movements, r.seconds, static_cast<double>(r.peak_kb) / 1024,
                static_cast<double>(r.opened_kb) / 1024);
    results.push_back(r);
  }
  if (!o.out.empty()) {
    std::ofstream out(o.out);
    out << "{\"account_rows\":" << o.sizes.front() << ",\"runs\":[";
    for (size_t i = 0; i < results.size(); ++i) {
      const Result& r = results[i];
      out << (i ? "," : "") << "{\"generated\":" << r.generated << ",\"movements\":" << r.movements
          << ",\"opened_kb\":" << r.opened_kb << ",\"peak_kb\":" << r.peak_kb
          << ",\"seconds\":" << r.seconds << ",\"file_bytes\":" << r.bytes << "}";
    }
    out << "]}\n";
  }
  return 0;
}

}  // namespace quorstock::bench
