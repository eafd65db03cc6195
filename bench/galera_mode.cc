// The cluster run: a few processes post ModifyCurrentQuantity and
// ModifyInVouchSumOut to a small set of shared rows of one account on a
// Galera cluster, all through one node, then spread over every node, in
// rounds that take turns. Each process counts its postings that answered
// true and the conflicts the library retried (an atomic step rolled back
// and begun again, as its statement trace shows); after each round every
// node must hold exactly the amounts the true postings moved.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/account.h"
#include "bench/mariadb_util.h"
#include "bench/run.h"
#include "bench/scenario.h"
#include "quorstock/failure.h"
#include "schema/schema.h"

namespace quorstock::bench {
namespace {

constexpr int64_t kAccountRows = 1000;

// The shared rows: stock rows without free attributes (so that a plain
// query finds them) and the inbound rows received into them.
struct SharedRow {
  StockRow stock;
  InboundRow inbound;
  double rate = 0;  // the item's second-unit rate, 0 without one
};

std::vector<SharedRow> SharedRows(const AccountShape& shape, int count) {
  std::vector<SharedRow> rows;
  for (int64_t i = 0; i < shape.rows() && static_cast<int>(rows.size()) < count; ++i) {
    const StockRow s = shape.Stock(i);
    if (!s.f1.empty() || !s.f2.empty()) continue;
    rows.push_back(
        {s, shape.Inbound(shape.InboundOf(i)), shape.Item(s.item).exch_rate.value_or(0)});
  }
  if (static_cast<int>(rows.size()) < count) throw std::runtime_error("too few shared rows");
  return rows;
}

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

void WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

bool ReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void CopyText(char (&to)[240], const std::string& text) {
  std::snprintf(to, sizeof to, "%s", text.c_str());
}

// One process of a round: connects to `target`, says it is ready, waits
// for the start, then posts until `seconds` have passed. Each posting takes
// a random shared row and either moves an amount onto it or takes back what
// this process moved there before, so that no row runs dry.
void Poster(const std::string& target, const std::vector<SharedRow>& rows, double seconds,
            uint64_t seed, int ready_fd, int go_fd, int out_fd) {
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
    const char ready = 1;
    WriteAll(ready_fd, &ready, 1);
    char go = 0;
    if (!ReadAll(go_fd, &go, 1)) throw std::runtime_error("no start signal");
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
  WriteAll(out_fd, &tally, sizeof tally);
  WriteAll(out_fd, moved.data(), moved.size() * sizeof(double));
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
  struct Child {
    pid_t pid = -1;
    int ready = -1, go = -1, out = -1;
  };
  std::vector<Child> children;
  for (int i = 0; i < o.galera_processes; ++i) {
    int ready[2], go[2], out[2];
    if (pipe(ready) != 0 || pipe(go) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      close(ready[0]);
      close(go[1]);
      close(out[0]);
      Poster(targets[static_cast<size_t>(i % nodes)], rows, o.galera_seconds,
             seed * 1000 + static_cast<uint64_t>(i), ready[1], go[0], out[1]);
      _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    close(out[1]);
    children.push_back({pid, ready[0], go[1], out[0]});
  }
  // Everyone connected first, so that the round times postings only.
  for (Child& c : children) {
    char ready = 0;
    ReadAll(c.ready, &ready, 1);
  }
  for (Child& c : children) {
    const char go = 1;
    WriteAll(c.go, &go, 1);
  }
  Moved moved(rows.size() * 2, 0.0);
  for (Child& c : children) {
    Tally t;
    Moved m(rows.size() * 2, 0.0);
    if (!ReadAll(c.out, &t, sizeof t) || !ReadAll(c.out, m.data(), m.size() * sizeof(double))) {
      std::snprintf(t.error, sizeof t.error, "a posting process ended without a report");
    }
    int status = 0;
    waitpid(c.pid, &status, 0);
    for (int fd : {c.ready, c.go, c.out}) close(fd);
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

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (static_cast<unsigned char>(ch) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", ch);
      out += escaped;
    } else {
      out += ch;
    }
  }
  return out + "\"";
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
