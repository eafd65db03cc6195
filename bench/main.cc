// The operation benchmarks: each operation of clsStock against its floor,
// the same statements in the same transactions through the engine's raw C
// API, measured in the same process with their runs interleaved.
//
//   stock_bench [--qs_...] [--benchmark_...]
//
// Modes (--qs_mode=): bench (default; Google Benchmark, then the table),
// callgrind (fixed call counts between callgrind client requests, each
// side's counts dumped under a tag; bench/callgrind.py reads them), memory (a million calls with
// distinct ids and amounts, resident memory sampled), accounts (generate the cached accounts only),
// statements (print what the floor replays), galera (postings per second through one node of a
// Galera cluster and through three, with the conflicts retried), concurrency (1 to 16 host
// processes posting in transactions, on one engine, against the floor), ledger (postings with the
// movement ledger against the same without it, the balance as of a time against a plain sum),
// ledger_callgrind (the same under callgrind), ledger_memory (the history's peak memory over
// ledgers of several sizes, each streamed by a ledger_history process), patroni (postings per
// second through a Patroni cluster's leader against a single server, 1 to 16 hosts, then the gap
// a failover and a switchover leave under posting hosts). scripts/bench.sh runs them
// all; docs/performance.md explains the figures.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include "bench/run.h"
#include "quorstock/failure.h"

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
    } else if (o.mode == "galera") {
      status = RunGalera(o);
    } else if (o.mode == "concurrency") {
      status = RunConcurrency(o);
    } else if (o.mode == "ledger") {
      status = RunLedger(o, argc, argv);
    } else if (o.mode == "ledger_callgrind") {
      status = RunLedgerCallgrind(o);
    } else if (o.mode == "ledger_memory") {
      status = RunLedgerMemory(o);
    } else if (o.mode == "patroni") {
      status = RunPatroni(o);
    } else if (o.mode == "ledger_history") {
      status = RunLedgerHistory(o);
    } else {
      status = RunStatements(o);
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
