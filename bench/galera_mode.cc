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
#include "quorstock/failure.h"
#include "schema/schema.h"

namespace quorstock::bench {
namespace {

constexpr int64_t kAccountRows = 1000;

// What one process reports at the end of a round.
struct Tally {
  uint64_t calls = 0;
  uint64_t accepted = 0;   // answered true
  uint64_t refused = 0;    // answered false
  uint64_t conflicts = 0;  // attempts rolled back
  uint64_t retries = 0;    // attempts begun again after a rollback
  uint64_t messages = 0;
  double seconds = 0;  // from the start signal to its last posting's end
  char error[240] = {0};
  char message[240] = {0};
};

// Per shared row, the amounts of the true postings: stock, then issued.
using Moved = std::vector<double>;

void CopyText(char (&to)[240], const std::string& text) {
  std::snprintf(to, sizeof to, "%s", text.c_str());
}

// One process of a round: connects to `target`, says it is ready, waits
// for the start, then posts until `seconds` have passed. Each posting takes
// a random shared row and either moves an amount onto it or takes back what
// this process moved there before, so that no row runs dry.
Report Poster(const std::string& target, const std::vector<SharedRow>& rows, double seconds,
              uint64_t seed, const std::function<void()>& start_signal) {
  Tally tally;
  Moved moved(rows.size() * 2, 0.0);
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
    std::vector<double> outstanding(rows.size() * 2, 0.0);
    std::mt19937_64 random(seed);
    start_signal();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      const size_t r = random() % rows.size();
      const bool stock = random() % 2 == 0;
      const size_t slot = r * 2 + (stock ? 0 : 1);
      const double quantity =
          outstanding[slot] != 0 ? -outstanding[slot] : Quarter(1 + (random() % 40) / 4.0);
      const double num = rows[r].rate > 0 ? Quarter(quantity / rows[r].rate) : 0;
      begins = rollbacks = 0;
      after_rollback = false;
      const bool ok = stock ? side.stock.ModifyCurrentQuantity(rows[r].stock.wh, rows[r].stock.inv,
                                                               "", "", quantity, num)
                            : side.stock.ModifyInVouchSumOut(rows[r].inbound.id, quantity, num);
      ++tally.calls;
      tally.conflicts += static_cast<uint64_t>(rollbacks);
      tally.retries += static_cast<uint64_t>(begins);
      if (ok) {
        ++tally.accepted;
        moved[slot] += quantity;
        outstanding[slot] = outstanding[slot] != 0 ? 0 : quantity;
      } else {
        ++tally.refused;
        if (tally.message[0] == '\0') {
          CopyText(tally.message,
                   std::string(stock ? "ModifyCurrentQuantity" : "ModifyInVouchSumOut") + ": " +
                       side.log->last);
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
  report.PutVector(moved);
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
  Moved moved(rows.size() * 2, 0.0);
  for (Report report : reports) {
    Tally t;
    Moved m;
    if (!report.Get(&t) || !report.GetVector(&m) || m.size() != moved.size()) {
      t = Tally{};
      m.assign(moved.size(), 0.0);
      std::snprintf(t.error, sizeof t.error, "a posting process ended without a report");
    }
    round.total.calls += t.calls;
    round.total.accepted += t.accepted;
    round.total.refused += t.refused;
    round.total.conflicts += t.conflicts;
    round.total.retries += t.retries;
    round.total.messages += t.messages;
    round.seconds = std::max(round.seconds, t.seconds);
    if (t.error[0] != '\0' && round.error.empty()) round.error = t.error;
    if (t.message[0] != '\0' && round.message.empty()) round.message = t.message;
    for (size_t k = 0; k < m.size(); ++k) moved[k] += m[k];
  }
  round.per_second =
      round.seconds > 0 ? static_cast<double>(round.total.accepted) / round.seconds : 0;
  // Nothing lost: every node holds what the true postings moved, no more.
  for (const std::string& target : targets) {
    const Moved after = ReadRows(target, rows);
    for (size_t k = 0; k < after.size(); ++k) {
      if (std::fabs(after[k] - (before[k] + moved[k])) > 1e-6) {
        ++round.lost;
        std::fprintf(stderr, "  %s of shared row %zu: %g before, %g posted, %g after\n",
                     k % 2 == 0 ? "stock" : "issued", k / 2, before[k], moved[k], after[k]);
      }
    }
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
