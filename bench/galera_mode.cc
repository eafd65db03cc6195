// The cluster run: a few processes post ModifyCurrentQuantity and
// ModifyInVouchSumOut to a small set of shared rows of one account on a
// Galera cluster, all through one node, then spread over every node, in
// rounds that take turns. Each process counts its postings that answered
// true and the conflicts the library retried (an atomic step rolled back
// and begun again, as its statement trace shows); after each round every
// node must hold exactly the amounts the true postings moved.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/account.h"
#include "bench/mariadb_util.h"
#include "bench/processes.h"
#include "bench/run.h"
#include "bench/scenario.h"
#include "bench/shared_postings.h"
#include "quorstock/failure.h"
#include "schema/schema.h"

namespace quorstock::bench {
namespace {

constexpr int64_t kAccountRows = 1000;

// One process of a round: connects to `target`, says it is ready, waits
// for the start, then posts until `seconds` have passed. Each posting takes
// a random shared row and either moves an amount onto it or takes back what
// this process moved there before, so that no row runs dry.
Report Poster(const std::string& target, const std::vector<SharedRow>& rows, double seconds,
              uint64_t seed, const std::function<void()>& start_signal) {
  Tally tally;
  PostingPicker picker(rows, seed);
  try {
    LibrarySide side(target);
    int begins = 0, rollbacks = 0;
    bool after_rollback = false;
    side.kit->connection().SetTrace([&](const TraceEvent& e) {
      if (!e.control) return;
      if (e.sql == "ROLLBACK") {
        ++rollbacks;
        after_rollback = true;
      } else if (e.sql == "START TRANSACTION") {
        if (after_rollback) ++begins;
        after_rollback = false;
      }
    });
    start_signal();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      const Posting p = picker.Next();
      begins = rollbacks = 0;
      after_rollback = false;
      const bool ok = Post(side, rows[p.row], p);
      ++tally.calls;
      tally.conflicts += static_cast<uint64_t>(rollbacks);
      tally.retries += static_cast<uint64_t>(begins);
      if (ok) {
        ++tally.accepted;
        picker.Applied(p);
      } else {
        ++tally.refused;
        if (tally.message[0] == '\0') {
          CopyText(tally.message, std::string(PostingName(p)) + ": " + side.log->last);
        }
      }
    }
    tally.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tally.messages = side.log->count;
  } catch (const Failure& f) {
    CopyText(tally.error, f.description());
  } catch (const std::exception& e) {
    CopyText(tally.error, e.what());
  }
  Report report;
  report.Put(tally);
  report.PutVector(picker.moved());
  return report;
}

// Every shared row's stock quantity and issued quantity as `node` sees it.
Moved ReadRows(const std::string& target, const std::vector<SharedRow>& rows) {
  MariaDbConnection c(target, ConnectionOptions{}.busy_timeout);
  Moved values;
  for (const SharedRow& r : rows) {
    values.push_back(std::stod(c.Scalar("SELECT iQuantity FROM CurrentStock WHERE cWhCode='" +
                                        r.stock.wh + "' AND cInvCode='" + r.stock.inv +
                                        "' AND IFNULL(cFree1,'')='' AND IFNULL(cFree2,'')=''")));
    const std::string issued =
        c.Scalar("SELECT IFNULL(iSOutQuantity,0) FROM RdRecords WHERE AutoID=" +
                 std::to_string(r.inbound.id));
    values.push_back(std::stod(issued));
  }
  return values;
}

struct Round {
  std::string config;
  int nodes = 0;
  Tally total;
  double seconds = 0;
  double per_second = 0;
  std::string error, message;
  int lost = 0;  // shared-row figures on any node that differ from what was posted
};

Round RunRound(const std::vector<std::string>& targets, int nodes, const Options& o,
               const std::vector<SharedRow>& rows, uint64_t seed) {
  Round round;
  round.nodes = nodes;
  round.config = nodes == 1 ? "1 node" : std::to_string(nodes) + " nodes";
  Moved before = ReadRows(targets[0], rows);
  const std::vector<Report> reports =
      RunTogether(o.galera_processes, [&](int i, const std::function<void()>& start) {
        return Poster(targets[static_cast<size_t>(i % nodes)], rows, o.galera_seconds,
                      seed * 1000 + static_cast<uint64_t>(i), start);
      });
  RoundTotal sum;
  sum.moved.assign(rows.size() * 2, 0.0);
  for (const Report& report : reports) AddReport(report, &sum);
  round.total = sum.total;
  round.seconds = sum.seconds;
  round.error = sum.error;
  round.message = sum.message;
  round.per_second =
      round.seconds > 0 ? static_cast<double>(round.total.accepted) / round.seconds : 0;
  // Nothing lost: every node holds what the true postings moved, no more.
  for (const std::string& target : targets) {
    round.lost += CountLost(before, sum.moved, ReadRows(target, rows), round.config);
  }
  return round;
}

}  // namespace

int RunGalera(const Options& o) {
  const char* list = std::getenv("QUORSTOCK_TEST_GALERA");
  if (list == nullptr || *list == '\0') {
    std::fprintf(stderr, "stock_bench: --qs_mode=galera needs QUORSTOCK_TEST_GALERA\n");
    return 2;
  }
  std::vector<std::string> servers;
  std::istringstream words(list);
  for (std::string w; words >> w;) servers.push_back(w);

  const AccountShape shape(kAccountRows);
  const std::vector<SharedRow> rows = SharedRows(shape, o.galera_rows);
  const std::string db = "qs_galera_" + std::to_string(getpid());
  std::vector<std::string> targets;
  for (const std::string& s : servers) targets.push_back(MariaDbTargetWith(s, "", db));
  auto drop = [&] {
    try {
      Kit::Open(MariaDbTargetWith(servers[0], "", ""))
          ->Execute(Statement("DROP DATABASE IF EXISTS ") << db);
    } catch (const Failure&) {
      // A throwaway cluster goes with everything on it.
    }
  };
  int status = 0;
  std::vector<Round> rounds;
  try {
    // Made on the first node; the cluster replicates the schema and rows.
    Kit::Open(MariaDbTargetWith(servers[0], "", ""))->Execute(Statement("CREATE DATABASE ") << db);
    {
      auto kit = Kit::Open(targets[0]);
      CreateAccount(kit->connection(), false);
    }
    FillMariaDbAccount(targets[0], kAccountRows);
    const int spread = static_cast<int>(servers.size());
    for (int r = 0; r < o.galera_rounds; ++r) {
      // The order within a round takes turns, so that a drift of the
      // machine's load falls on both alike.
      std::vector<int> order = {1};
      if (spread > 1) order.insert(r % 2 == 0 ? order.end() : order.begin(), spread);
      for (int nodes : order) {
        Round round = RunRound(targets, nodes, o, rows, static_cast<uint64_t>(r * 10 + nodes));
        std::fprintf(stderr,
                     "round %d, %-8s %6llu postings true, %4llu false in %.2f s: %8.1f/s, "
                     "%llu conflicts retried (%.2f per 100 postings), %d figures lost%s%s\n",
                     r + 1, round.config.c_str(),
                     static_cast<unsigned long long>(round.total.accepted),
                     static_cast<unsigned long long>(round.total.refused), round.seconds,
                     round.per_second, static_cast<unsigned long long>(round.total.retries),
                     round.total.calls > 0 ? 100.0 * static_cast<double>(round.total.retries) /
                                                 static_cast<double>(round.total.calls)
                                           : 0.0,
                     round.lost, round.error.empty() ? "" : "; error: ", round.error.c_str());
        if (!round.error.empty() || round.lost != 0) status = 1;
        rounds.push_back(std::move(round));
      }
    }
  } catch (...) {
    drop();
    throw;
  }
  drop();

  if (!o.out.empty()) {
    std::ofstream out(o.out);
    out << "{\"processes\": " << o.galera_processes << ", \"seconds\": " << o.galera_seconds
        << ", \"shared_rows\": " << o.galera_rows << ", \"nodes\": " << servers.size()
        << ", \"account_rows\": " << kAccountRows << ", \"rounds\": [";
    for (size_t i = 0; i < rounds.size(); ++i) {
      const Round& r = rounds[i];
      out << (i ? ",\n  " : "\n  ") << "{\"config\": " << JsonText(r.config)
          << ", \"nodes\": " << r.nodes << ", \"calls\": " << r.total.calls
          << ", \"accepted\": " << r.total.accepted << ", \"refused\": " << r.total.refused
          << ", \"conflicts\": " << r.total.conflicts << ", \"retries\": " << r.total.retries
          << ", \"messages\": " << r.total.messages << ", \"seconds\": " << r.seconds
          << ", \"per_second\": " << r.per_second << ", \"lost\": " << r.lost
          << ", \"error\": " << JsonText(r.error) << ", \"message\": " << JsonText(r.message)
          << "}";
    }
    out << "\n]}\n";
  }
  return status;
}

}  // namespace quorstock::bench
