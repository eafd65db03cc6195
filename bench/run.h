#ifndef QUORSTOCK_BENCH_RUN_H_
#define QUORSTOCK_BENCH_RUN_H_

// One run of the benchmark binary: its own options (--qs_...), the
// accounts it opens and its modes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/scenario.h"
#include "bench/workload.h"

namespace quorstock::bench {

struct Options {
  std::string mode = "bench";
  std::vector<int64_t> sizes = {1000, 1000000};
  std::string accounts;
  std::string work;
  WorkloadSize workload;
  std::vector<std::string> ops;  // empty: all
  bool sqlite = true;            // off: the server accounts only
  std::string pg = "auto";       // auto: when QUORSTOCK_TEST_PG is set
  // The native engine: auto when QUORSTOCK_TEST_PG_URL is set.
  std::string pgnative = "auto";
  int64_t pg_rows = 1000;        // the server accounts' size
  std::string mariadb = "auto";  // auto: when QUORSTOCK_TEST_MARIADB is set
  // The Galera run: processes, seconds per round, rounds, shared rows.
  int galera_processes = 4;
  double galera_seconds = 5;
  int galera_rounds = 3;
  int galera_rows = 4;
  // The concurrency run: one engine (sqlite, pg, mariadb, galera), the host
  // counts, seconds per round, rounds, the account's rows and the spread
  // workload's transaction pairs per host.
  std::string conc_engine = "sqlite";
  std::vector<int> conc_hosts = {1, 2, 4, 8, 16};
  double conc_seconds = 2;
  int conc_rounds = 3;
  int64_t conc_rows = 1000000;
  int conc_pairs = 20;
  // The Patroni run: the host counts, seconds per round, rounds, and
  // whether the failover and switchover rounds follow.
  std::vector<int> patroni_hosts = {1, 4, 16};
  double patroni_seconds = 2;
  int patroni_rounds = 3;
  bool patroni_events = true;
  int64_t calls = 0;  // callgrind: calls per operation; memory: calls in all
  std::string out;    // JSON written by the memory mode
  // The movement ledger's runs: movements of the one item the balance as
  // of a time sums, the ledger sizes the history streams (each in a process
  // of its own), and the ledger file such a process reads.
  int64_t asof_movements = 100000;
  std::vector<int64_t> history_sizes = {10000, 100000, 1000000};
  std::string history_db;
  bool quick = false;
};

// Takes the --qs_ options out of argv; the rest is Google Benchmark's.
// Exits with status 2 and the usage on a bad option.
Options ParseOptions(int* argc, char** argv);

// The PostgreSQL server of the run (QUORSTOCK_TEST_PG as --qs_pg allows),
// or the empty text.
std::string PgServer(const Options& o);

// The same for the native engine (QUORSTOCK_TEST_PG_URL as --qs_pgnative
// allows).
std::string PgNativeServer(const Options& o);

// Whether --qs_ops asks for `op` (all when it is not given).
bool Wanted(const Options& o, Op op);
// The same for a name of the ledger's runs ("BatchModifySumOut", "BalanceAsOf").
bool WantedName(const Options& o, const std::string& name);

// The accounts of a run: the SQLite account of each size and, when a
// server is at hand, the PostgreSQL accounts (over ODBC and through the
// native engine) and the MariaDB one; each opened when first needed and
// closed on destruction.
struct Accounts {
  struct Entry {
    std::string engine;
    int64_t rows;
    std::unique_ptr<LazyAccount> lazy;
  };
  std::vector<Entry> entries;

  Accounts(const Options& o, bool with_servers);
  ~Accounts();
};

// The modes; each returns the process's exit status.
// bench: Google Benchmark over every pair, then the table; 1 when a
// benchmark failed or a scenario drifted.
int RunBench(const Options& o, int argc, char** argv);
// callgrind: each side of each scenario between callgrind client requests.
int RunCallgrind(const Options& o);
// memory: a million calls with distinct ids and amounts, resident memory
// sampled.
int RunMemory(const Options& o);
// accounts: generate (or find) the cached accounts and print their paths.
int RunAccounts(const Options& o);
// statements: what the floor replays for the first call of each scenario.
int RunStatements(const Options& o);
// galera: postings per second through one node of a Galera cluster and
// through all of them, with the conflicts met; writes --qs_out.
int RunGalera(const Options& o);
// concurrency: host processes posting in transactions against the floor,
// on --qs_conc_engine; writes --qs_out.
int RunConcurrency(const Options& o);
// patroni: postings per second through a Patroni cluster's leader against
// a single server, then a failover and a switchover under posting hosts;
// writes --qs_out.
int RunPatroni(const Options& o);
// ledger: postings with the movement ledger against the same postings
// without it, and the balance as of a time against a plain indexed sum;
// Google Benchmark, then a table.
int RunLedger(const Options& o, int argc, char** argv);
// ledger_callgrind: the same sides between callgrind client requests.
int RunLedgerCallgrind(const Options& o);
// ledger_memory: the peak resident memory of streaming the history of
// ledgers of each --qs_history size, each in a process of its own (the
// ledger_history mode on --qs_history_db); writes --qs_out.
int RunLedgerMemory(const Options& o);
int RunLedgerHistory(const Options& o);

// Google Benchmark's set-up with the suite's defaults (interleaved
// repetitions, medians shown) for what the command line leaves open;
// false when it holds an option neither knows.
bool InitializeBenchmark(const Options& o, int argc, char** argv);
bool MinTimeGiven(int argc, char** argv);

}  // namespace quorstock::bench

#endif  // QUORSTOCK_BENCH_RUN_H_
