// The concurrency run: 1 to 16 host processes, each on its own connection,
// post ModifyCurrentQuantity and ModifyInVouchSumOut in host transactions
// of ten rows through Kit::RunTransaction, against the floor: the same
// statements and transactions through the engine's raw client, run again
// on a conflict as the library runs them. Two workloads: rows spread over
// the whole account, and ten hot rows that every host posts to. After each
// round the touched rows must hold exactly what the committed transactions
// moved; after each workload the account check must find nothing.

#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/account.h"
#include "bench/mariadb_floor.h"
#include "bench/mariadb_util.h"
#include "bench/odbc_floor.h"
#include "bench/processes.h"
#include "bench/recording.h"
#include "bench/run.h"
#include "bench/scenario.h"
#include "bench/sqlite_floor.h"
#include "quorstock/failure.h"
#include "schema/schema.h"
#include "stock/account_check.h"

namespace quorstock::bench {
namespace {

constexpr int kRowsPerTransaction = 10;
constexpr int kHotRows = 10;
// Both sides give a transaction this many runs before they count it failed;
// enough that a failure means the rows were never free, not bad luck.
constexpr int kAttempts = 20;

struct Posting {
  bool stock = true;  // ModifyCurrentQuantity; else ModifyInVouchSumOut
  std::string wh, inv, f1, f2;
  int32_t id = 0;
  double quantity = 0, num = 0;
  size_t key = 0;  // index into the workload's keys
};
using HostTransaction = std::vector<Posting>;

// The postings of every host, and the rows they touch: stock rows (by their
// number in the shape) first, then inbound rows (by id).
struct Workload {
  std::string name;
  std::vector<std::vector<HostTransaction>> hosts;
  std::vector<int64_t> stock_keys;
  std::vector<int32_t> inbound_keys;
};

// A list of pairs: a transaction and, next, the same postings taken back,
// so that a host that stops between pairs leaves at most one transaction's
// amounts outstanding, and no row runs dry however long the run.
Workload MakeWorkload(const std::string& name, const AccountShape& shape, int hosts, int pairs,
                      uint64_t seed) {
  Workload w;
  w.name = name;
  const bool hot = name == "hot";
  const std::vector<SharedRow> hot_rows =
      hot ? SharedRows(shape, kHotRows) : std::vector<SharedRow>{};
  std::map<int64_t, size_t> stock_key;
  std::map<int32_t, size_t> inbound_key;
  std::vector<std::vector<std::pair<bool, int64_t>>> raw;  // kind and stock row, per posting
  std::mt19937_64 random(seed);
  for (int h = 0; h < hosts; ++h) {
    auto& list = w.hosts.emplace_back();
    for (int p = 0; p < pairs; ++p) {
      std::vector<int64_t> rows;
      if (hot) {
        // Every hot row once, in key order, as a voucher sorted by item.
        for (const SharedRow& r : hot_rows) rows.push_back(r.index);
      } else {
        while (static_cast<int>(rows.size()) < kRowsPerTransaction) {
          const auto row = static_cast<int64_t>(random() % static_cast<uint64_t>(shape.rows()));
          if (std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(row);
        }
        std::sort(rows.begin(), rows.end());
      }
      HostTransaction post;
      for (int64_t row : rows) {
        Posting g;
        g.stock = random() % 2 == 0;
        const StockRow s = shape.Stock(row);
        const double rate = shape.Item(s.item).exch_rate.value_or(0);
        g.quantity = Quarter(1 + static_cast<double>(random() % 40) / 4.0);
        g.num = rate > 0 ? Quarter(g.quantity / rate) : 0;
        if (g.stock) {
          g.wh = s.wh;
          g.inv = s.inv;
          g.f1 = s.f1;
          g.f2 = s.f2;
          g.key = stock_key.emplace(row, stock_key.size()).first->second;
        } else {
          g.id = shape.InboundOf(row);
          g.key = inbound_key.emplace(g.id, inbound_key.size()).first->second;
        }
        post.push_back(std::move(g));
      }
      HostTransaction take_back = post;
      for (Posting& g : take_back) {
        g.quantity = -g.quantity;
        g.num = -g.num;
      }
      list.push_back(std::move(post));
      list.push_back(std::move(take_back));
    }
  }
  w.stock_keys.resize(stock_key.size());
  for (const auto& [row, k] : stock_key) w.stock_keys[k] = row;
  w.inbound_keys.resize(inbound_key.size());
  for (const auto& [id, k] : inbound_key) w.inbound_keys[k] = id;
  // Inbound keys follow the stock keys.
  for (auto& list : w.hosts) {
    for (HostTransaction& t : list) {
      for (Posting& g : t) {
        if (!g.stock) g.key += w.stock_keys.size();
      }
    }
  }
  return w;
}

bool Post(clsStock& stock, const Posting& g) {
  return g.stock ? stock.ModifyCurrentQuantity(g.wh, g.inv, g.f1, g.f2, g.quantity, g.num)
                 : stock.ModifyInVouchSumOut(g.id, g.quantity, g.num);
}

// The figures the floor computes from its locked read: the on-hand update
// writes the quantity and count back as absolute values.
struct Derived {
  size_t update = 0, select = 0;  // statement numbers in the host's flat recording
  double quantity = 0, num = 0;
};

struct TransactionSteps {
  size_t first = 0, end = 0;
  std::vector<Derived> derived;
};

// What the floor of one host replays: every statement of its transactions
// as a call of its own, so that the floor can compute figures between them.
struct HostPlan {
  Recording flat;
  std::vector<TransactionSteps> transactions;
};

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

std::string Trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b);
}

// Records every host's transactions through the library, one after the
// other; the lists take back what they post, so the account ends as it was.
std::vector<HostPlan> RecordPlans(const std::string& target, Dialect dialect, const Workload& w) {
  LibrarySide side(target);
  std::vector<HostPlan> plans;
  RecordedCall current;
  side.kit->connection().SetTrace(
      [&](const TraceEvent& e) { current.push_back(Recorded(e, dialect)); });
  for (const auto& list : w.hosts) {
    HostPlan& plan = plans.emplace_back();
    for (const HostTransaction& t : list) {
      current.clear();
      const bool committed = side.kit->RunTransaction(
          [&] {
            // A run after a conflict starts afresh from its begin.
            if (!current.empty()) current.erase(current.begin(), current.end() - 1);
            for (const Posting& g : t) {
              if (!Post(side.stock, g)) return false;
            }
            return true;
          },
          kAttempts);
      if (!committed || side.log->count != 0) {
        side.kit->connection().SetTrace(nullptr);
        throw std::runtime_error("recording " + w.name +
                                 ": a posting answered false: " + side.log->last);
      }
      TransactionSteps steps;
      steps.first = plan.flat.calls.size();
      size_t stock_posting = 0;
      std::vector<const Posting*> stock_postings;
      for (const Posting& g : t) {
        if (g.stock) stock_postings.push_back(&g);
      }
      size_t last_select = 0;
      bool have_select = false;
      for (RecordedStatement& s : current) {
        const size_t number = plan.flat.calls.size();
        const std::string text = Trimmed(s.sql);
        if (!s.control && StartsWith(text, "Select  cWhCode, cInvCode, iQuantity, iNum,")) {
          last_select = number;
          have_select = true;
        } else if (!s.control && StartsWith(text, "Update CurrentStock Set iQuantity=")) {
          if (!have_select || stock_posting >= stock_postings.size() || s.params.size() < 2) {
            throw std::runtime_error("an on-hand update without its locked read: " + s.sql);
          }
          const Posting& g = *stock_postings[stock_posting++];
          steps.derived.push_back({number, last_select, g.quantity, g.num});
        }
        plan.flat.calls.push_back({std::move(s)});
      }
      steps.end = plan.flat.calls.size();
      plan.transactions.push_back(std::move(steps));
    }
  }
  side.kit->connection().SetTrace(nullptr);
  return plans;
}

// ---- One round ----

struct HostTally {
  uint64_t committed = 0;  // transactions
  uint64_t refused = 0;    // a posting answered false without a conflict
  uint64_t failed = 0;     // every run met a conflict
  uint64_t conflicts = 0;  // runs that met one
  uint64_t retries = 0;    // runs after the first
  uint64_t messages = 0;
  uint64_t cursor = 0;  // where the host's list stands at the end
  double seconds = 0;
  double cpu_seconds = 0;  // the host's processor time from the start on
};

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The pause before a rerun, as the library's own: random, growing with each
// failed run, at most 200 ms.
void PauseBeforeRerun(std::minstd_rand& jitter, int failed_runs) {
  const int longest = std::min(5 << std::min(failed_runs, 6), 200);
  std::this_thread::sleep_for(
      std::chrono::milliseconds(1 + static_cast<int>(jitter() % static_cast<unsigned>(longest))));
}

// Whether the floor's failure is a conflict that a rerun may cure: a busy
// SQLite file, a serialization failure, deadlock or lock timeout. A
// cluster's abort that arrives among a query's rows leaves libmariadb's
// fetch failing without any error code (seen only on the cluster, under
// conflicts).
bool IsConflict(const std::string& what) {
  if (what.rfind("fetch ", 0) == 0 && what.find(": [00000]  (0)") != std::string::npos) {
    return true;
  }
  for (const char* sign :
       {"database is locked", "[40001]", "[40P01]", "[55P03]", "(1213)", "(1205)"}) {
    if (what.find(sign) != std::string::npos) return true;
  }
  return false;
}

struct Engine {
  std::string name;  // sqlite, pg, mariadb, galera
  Dialect dialect = Dialect::kSqlite;
  std::vector<std::string> targets;  // the library's, one per node
  std::vector<std::string> floor_targets;
  std::function<std::unique_ptr<Floor>(const std::string&)> open_floor;
};

// What a host does in a round, on either side: its transactions in turn
// from `cursor`, until `seconds` have passed. A transaction that did not
// commit is tried again next, so that every pair stays whole.
template <class RunOne>
Report HostLoop(const std::vector<HostTransaction>& list, uint64_t cursor, double seconds,
                size_t keys, const std::function<void()>& start_signal, RunOne run_one,
                const std::function<uint64_t()>& messages) {
  HostTally tally;
  std::vector<double> moved(keys, 0.0);
  std::vector<float> latency_ms;
  std::string error;
  try {
    start_signal();
    const double cpu_start = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      const size_t index = cursor % list.size();
      const auto t0 = std::chrono::steady_clock::now();
      int runs = 0;
      const int outcome = run_one(index, &runs);  // 1 committed, 0 refused, -1 failed
      const auto t1 = std::chrono::steady_clock::now();
      tally.retries += static_cast<uint64_t>(std::max(runs - 1, 0));
      if (outcome == 1) {
        ++tally.committed;
        tally.conflicts += static_cast<uint64_t>(runs - 1);
        latency_ms.push_back(
            static_cast<float>(std::chrono::duration<double, std::milli>(t1 - t0).count()));
        for (const Posting& g : list[index]) moved[g.key] += g.quantity;
        ++cursor;
      } else if (outcome == 0) {
        ++tally.refused;
        tally.conflicts += static_cast<uint64_t>(runs - 1);
      } else {
        ++tally.failed;
        tally.conflicts += static_cast<uint64_t>(runs);
      }
    }
    tally.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tally.cpu_seconds = ProcessCpuSeconds() - cpu_start;
  } catch (const Failure& f) {
    error = f.description();
  } catch (const std::exception& e) {
    error = e.what();
  }
  tally.cursor = cursor;
  tally.messages = messages();
  Report report;
  report.Put(tally);
  report.PutVector(moved);
  report.PutVector(latency_ms);
  report.PutText(error);
  return report;
}

Report LibraryHost(const std::string& target, const std::vector<HostTransaction>& list,
                   uint64_t cursor, double seconds, size_t keys,
                   const std::function<void()>& start_signal) {
  std::unique_ptr<LibrarySide> side;
  try {
    side = std::make_unique<LibrarySide>(target);
  } catch (...) {
    // Connect failures show in the report of a host that never started.
  }
  if (!side) {
    Report report;
    report.Put(HostTally{});
    report.PutVector(std::vector<double>(keys, 0.0));
    report.PutVector(std::vector<float>{});
    report.PutText("cannot open " + DisplayTarget(target));
    return report;
  }
  // Warmed before the start as the floor is (statements prepared, options
  // read): a transaction run and rolled back. With few transactions per host
  // in a round, first uses inside it would weigh on the library alone.
  try {
    side->kit->connection().BeginTrans();
    for (const Posting& g : list[cursor % list.size()]) Post(side->stock, g);
  } catch (const Failure&) {
    // A conflict with another host warming up leaves its statements ready.
  }
  try {
    side->kit->connection().RollbackTrans();
  } catch (const Failure&) {
    // Already ended by the database.
  }
  const uint64_t warm_messages = side->log->count;
  return HostLoop(
      list, cursor, seconds, keys, start_signal,
      [&](size_t index, int* runs) {
        try {
          const bool committed = side->kit->RunTransaction(
              [&] {
                ++*runs;
                for (const Posting& g : list[index]) {
                  if (!Post(side->stock, g)) return false;
                }
                return true;
              },
              kAttempts);
          return committed ? 1 : 0;
        } catch (const Failure& f) {
          if (f.number() != kLockConflict) throw;
          return -1;
        }
      },
      [&] { return side->log->count - warm_messages; });
}

Report FloorHost(const Engine& engine, const std::string& target, HostPlan plan,
                 const std::vector<HostTransaction>& list, uint64_t cursor, double seconds,
                 size_t keys, const std::function<void()>& start_signal) {
  std::unique_ptr<Floor> floor;
  int steps = -1, rollback = -1;
  Recording rollback_recording;
  RecordedStatement rollback_statement;
  rollback_statement.sql = "ROLLBACK";
  rollback_statement.control = true;
  rollback_recording.calls.push_back({rollback_statement});
  std::string setup_error;
  try {
    floor = engine.open_floor(target);
    floor->KeepFirstRow(true);
    steps = floor->Load(plan.flat);
    rollback = floor->Load(rollback_recording);
  } catch (const std::exception& e) {
    setup_error = e.what();
  }
  if (!floor || steps < 0) {
    Report report;
    report.Put(HostTally{});
    report.PutVector(std::vector<double>(keys, 0.0));
    report.PutVector(std::vector<float>{});
    report.PutText(setup_error);
    return report;
  }
  // Warmed as the library is: a transaction's statements run once (without
  // its commit) and rolled back, so that a driver that prepares on first
  // execution has done so before the start.
  try {
    const TransactionSteps& t = plan.transactions[cursor % plan.transactions.size()];
    for (size_t s = t.first; s < t.end && !(s + 1 == t.end && plan.flat.calls[s][0].control); ++s) {
      floor->Run(steps, s);
    }
  } catch (const std::runtime_error&) {
    // A conflict with another host warming up.
  }
  try {
    floor->Run(rollback, 0);
  } catch (const std::runtime_error&) {
    // Already ended by the database.
  }
  std::minstd_rand jitter(static_cast<unsigned>(getpid()));
  return HostLoop(
      list, cursor, seconds, keys, start_signal,
      [&](size_t index, int* runs) {
        TransactionSteps& t = plan.transactions[index];
        for (int attempt = 1;; ++attempt) {
          if (attempt > 1) PauseBeforeRerun(jitter, attempt - 1);
          ++*runs;
          try {
            size_t next = 0;
            double quantity = 0, num = 0;
            for (size_t s = t.first; s < t.end; ++s) {
              if (next < t.derived.size() && t.derived[next].update == s) {
                const Derived& d = t.derived[next++];
                std::vector<Param>& params = plan.flat.calls[s][0].params;
                params[0].kind = params[1].kind = Param::kDouble;
                params[0].d = quantity + d.quantity;
                params[1].d = num + d.num;
              }
              floor->Run(steps, s);
              if (next < t.derived.size() && t.derived[next].select == s) {
                const std::vector<double>& row = floor->first_row();
                if (row.size() < 4) throw std::runtime_error("the locked read found no row");
                quantity = std::isnan(row[2]) ? 0 : row[2];
                num = std::isnan(row[3]) ? 0 : row[3];
              }
            }
            return 1;
          } catch (const std::runtime_error& e) {
            if (!IsConflict(e.what())) throw;
            try {
              floor->Run(rollback, 0);
            } catch (const std::runtime_error&) {
              // The database ended the transaction on its own.
            }
            if (attempt >= kAttempts) return -1;
          }
        }
      },
      [] { return uint64_t{0}; });
}

// ---- The check: what the rows hold against what was moved ----

double Number(const Value& v) {
  if (v.IsNull() || v.IsEmpty()) return 0;
  return v.ToDouble();
}

// Sums over groups of the workload's rows: stock rows by warehouse, inbound
// rows in chunks; with each group, the keys it sums.
struct Group {
  std::string sql;
  std::vector<size_t> keys;
};

std::vector<Group> Groups(const Workload& w, const AccountShape& shape) {
  std::vector<Group> groups;
  std::map<std::string, Group> by_warehouse;
  for (size_t k = 0; k < w.stock_keys.size(); ++k) {
    const StockRow s = shape.Stock(w.stock_keys[k]);
    Group& g = by_warehouse[s.wh];
    g.sql += (g.keys.empty() ? "" : ",") + ("'" + s.inv + "'");
    g.keys.push_back(k);
  }
  for (auto& [wh, g] : by_warehouse) {
    g.sql = "SELECT SUM(iQuantity) FROM CurrentStock WHERE cWhCode='" + wh + "' AND cInvCode IN (" +
            g.sql + ")";
    groups.push_back(std::move(g));
  }
  constexpr size_t kChunk = 400;
  for (size_t k = 0; k < w.inbound_keys.size(); k += kChunk) {
    Group g;
    std::string ids;
    for (size_t j = k; j < std::min(k + kChunk, w.inbound_keys.size()); ++j) {
      ids += (ids.empty() ? "" : ",") + std::to_string(w.inbound_keys[j]);
      g.keys.push_back(w.stock_keys.size() + j);
    }
    g.sql = "SELECT SUM(iSOutQuantity) FROM RdRecords WHERE AutoID IN (" + ids + ")";
    groups.push_back(std::move(g));
  }
  return groups;
}

std::vector<double> ReadGroups(Kit& kit, const std::vector<Group>& groups) {
  std::vector<double> sums;
  for (const Group& g : groups)
    sums.push_back(Number(kit.OpenRecordset(Statement(g.sql))->Fields(0)));
  return sums;
}

// ---- The run ----

struct RoundResult {
  std::string workload, side;
  int hosts = 0, round = 0;
  HostTally total;
  double seconds = 0, per_second = 0, p50_ms = 0, p99_ms = 0;
  // The hosts' own processor time (user and system, from the start on) per
  // committed posting: where the hosts, not the database, use up the
  // cores, this is what the throughput pays for.
  double host_cpu_us = 0;
  int lost = 0;
  std::string error;
};

double Percentile(std::vector<float> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

RoundResult RunRound(const Engine& engine, const Workload& w, const std::vector<HostPlan>& plans,
                     const std::vector<Group>& groups, Kit& checker, std::vector<uint64_t>& cursors,
                     const std::string& side, int hosts, double seconds) {
  RoundResult r;
  r.workload = w.name;
  r.side = side;
  r.hosts = hosts;
  const std::vector<double> before = ReadGroups(checker, groups);
  const size_t keys = w.stock_keys.size() + w.inbound_keys.size();
  const std::vector<Report> reports =
      RunTogether(hosts, [&](int i, const std::function<void()>& start) {
        const auto h = static_cast<size_t>(i);
        const size_t node = h % engine.targets.size();
        if (side == "library") {
          return LibraryHost(engine.targets[node], w.hosts[h], cursors[h], seconds, keys, start);
        }
        return FloorHost(engine, engine.floor_targets[node], plans[h], w.hosts[h], cursors[h],
                         seconds, keys, start);
      });
  std::vector<double> moved(keys, 0.0);
  std::vector<float> latencies;
  for (size_t h = 0; h < reports.size(); ++h) {
    Report report = reports[h];
    HostTally t;
    std::vector<double> m;
    std::vector<float> l;
    std::string error;
    if (!report.Get(&t) || !report.GetVector(&m) || !report.GetVector(&l) ||
        !report.GetText(&error) || m.size() != keys) {
      if (r.error.empty()) r.error = "host " + std::to_string(h) + " ended without a report";
      continue;
    }
    if (!error.empty() && r.error.empty()) r.error = error;
    cursors[h] = t.cursor;
    r.total.committed += t.committed;
    r.total.refused += t.refused;
    r.total.failed += t.failed;
    r.total.conflicts += t.conflicts;
    r.total.retries += t.retries;
    r.total.messages += t.messages;
    r.total.cpu_seconds += t.cpu_seconds;
    r.seconds = std::max(r.seconds, t.seconds);
    for (size_t k = 0; k < keys; ++k) moved[k] += m[k];
    latencies.insert(latencies.end(), l.begin(), l.end());
  }
  r.per_second =
      r.seconds > 0 ? static_cast<double>(r.total.committed * kRowsPerTransaction) / r.seconds : 0;
  if (r.total.committed > 0) {
    r.host_cpu_us =
        r.total.cpu_seconds * 1e6 / static_cast<double>(r.total.committed * kRowsPerTransaction);
  }
  r.p50_ms = Percentile(latencies, 0.50);
  r.p99_ms = Percentile(latencies, 0.99);
  const std::vector<double> after = ReadGroups(checker, groups);
  for (size_t g = 0; g < groups.size(); ++g) {
    double expected = before[g];
    for (size_t k : groups[g].keys) expected += moved[k];
    if (std::fabs(after[g] - expected) > 1e-6) {
      ++r.lost;
      std::fprintf(stderr, "  %s: %.2f before, %.2f expected, %.2f after\n", groups[g].sql.c_str(),
                   before[g], expected, after[g]);
    }
  }
  return r;
}

// The engine's account: made afresh in the database (a copy of the cached
// file on SQLite); `drop` removes it.
Engine OpenEngine(const Options& o, int64_t rows, std::function<void()>* drop) {
  Engine e;
  e.name = o.conc_engine;
  const auto timeout = ConnectionOptions{}.busy_timeout;
  const std::string db = "qs_conc_" + std::to_string(getpid());
  if (e.name == "sqlite") {
    namespace fs = std::filesystem;
    const std::string cached = EnsureSqliteAccount(o.accounts, rows);
    fs::create_directories(o.work);
    const std::string path = o.work + "/conc-" + std::to_string(rows) + ".db";
    fs::copy_file(cached, path, fs::copy_options::overwrite_existing);
    *drop = [path] {
      std::error_code ignored;
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix, ignored);
    };
    sqlite3* raw = nullptr;
    if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK ||
        sqlite3_exec(raw, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_close(raw);
      throw std::runtime_error("cannot turn on WAL for " + path);
    }
    sqlite3_close(raw);
    e.targets = e.floor_targets = {path};
    e.open_floor = [timeout](const std::string& t) {
      return std::unique_ptr<Floor>(std::make_unique<SqliteFloor>(t, timeout));
    };
  } else if (e.name == "pg") {
    const char* env = std::getenv("QUORSTOCK_TEST_PG");
    if (env == nullptr || *env == '\0') throw std::runtime_error("QUORSTOCK_TEST_PG is not set");
    const std::string server = std::string(env).back() == ';' ? env : std::string(env) + ";";
    e.dialect = Dialect::kPostgreSql;
    Kit::Open("odbc:" + server + "Database=postgres")->Execute(Statement("CREATE DATABASE ") << db);
    *drop = [server, db] {
      try {
        Kit::Open("odbc:" + server + "Database=postgres")
            ->Execute(Statement("DROP DATABASE IF EXISTS ") << db);
      } catch (const Failure&) {
        // A throwaway cluster goes with everything on it.
      }
    };
    {
      auto kit = Kit::Open("odbc:" + server + "Database=" + db);
      CreateAccount(kit->connection(), false);
    }
    FillOdbcAccount(server + "Database=" + db, rows);
    e.floor_targets = {server + "Database=" + db};
    e.targets = {"odbc:" + e.floor_targets[0]};
    e.open_floor = [timeout](const std::string& t) {
      return std::unique_ptr<Floor>(std::make_unique<OdbcFloor>(t, timeout));
    };
  } else {
    const bool galera = e.name == "galera";
    const char* env = std::getenv(galera ? "QUORSTOCK_TEST_GALERA" : "QUORSTOCK_TEST_MARIADB");
    if (env == nullptr || *env == '\0') {
      throw std::runtime_error(galera ? "QUORSTOCK_TEST_GALERA is not set"
                                      : "QUORSTOCK_TEST_MARIADB is not set");
    }
    std::vector<std::string> servers;
    std::istringstream words(env);
    for (std::string word; words >> word;) servers.push_back(word);
    if (!galera) servers.resize(1);
    e.dialect = Dialect::kMariaDb;
    const std::string admin = MariaDbTargetWith(servers[0], "", "");
    Kit::Open(admin)->Execute(Statement("CREATE DATABASE ") << db);
    *drop = [admin, db] {
      try {
        Kit::Open(admin)->Execute(Statement("DROP DATABASE IF EXISTS ") << db);
      } catch (const Failure&) {
        // A throwaway server goes with everything on it.
      }
    };
    // On a cluster, made through the first node, which replicates it.
    for (const std::string& s : servers) e.targets.push_back(MariaDbTargetWith(s, "", db));
    {
      auto kit = Kit::Open(e.targets[0]);
      CreateAccount(kit->connection(), false);
    }
    FillMariaDbAccount(e.targets[0], rows);
    e.floor_targets = e.targets;
    e.open_floor = [timeout](const std::string& t) {
      return std::unique_ptr<Floor>(std::make_unique<MariaDbFloor>(t, timeout));
    };
  }
  return e;
}

}  // namespace

int RunConcurrency(const Options& o) {
  const int64_t rows = o.conc_rows;
  const AccountShape shape(rows);
  std::function<void()> drop = [] {};
  int status = 0;
  std::vector<RoundResult> results;
  std::vector<std::pair<std::string, size_t>> checks;  // workload, findings
  const int most = *std::max_element(o.conc_hosts.begin(), o.conc_hosts.end());
  Engine engine;
  try {
    engine = OpenEngine(o, rows, &drop);
    auto checker = Kit::Open(engine.targets[0]);
    for (const std::string& name : {std::string("spread"), std::string("hot")}) {
      const Workload w =
          MakeWorkload(name, shape, most, name == "hot" ? 3 : o.conc_pairs, name == "hot" ? 7 : 11);
      std::fprintf(stderr, "%s %s: recording %d hosts' transactions\n", engine.name.c_str(),
                   name.c_str(), most);
      const std::vector<HostPlan> plans = RecordPlans(engine.targets[0], engine.dialect, w);
      const std::vector<Group> groups = Groups(w, shape);
      std::vector<uint64_t> cursors(static_cast<size_t>(most), 0);
      for (int hosts : o.conc_hosts) {
        for (int round = 0; round < o.conc_rounds; ++round) {
          // The sides take turns going first, so that a drift of the
          // machine's load falls on both alike.
          for (int k = 0; k < 2; ++k) {
            const std::string side = (k == 0) == (round % 2 == 0) ? "library" : "floor";
            RoundResult r =
                RunRound(engine, w, plans, groups, *checker, cursors, side, hosts, o.conc_seconds);
            r.round = round + 1;
            std::fprintf(stderr,
                         "%s %-6s %2d hosts %-7s round %d: %8.1f postings/s, p50 %6.2f ms, p99 "
                         "%7.2f ms per transaction, %llu conflicts, %llu retries, %llu failed, "
                         "%llu refused, %.0f us host CPU per posting, %d sums off%s%s\n",
                         engine.name.c_str(), name.c_str(), hosts, side.c_str(), r.round,
                         r.per_second, r.p50_ms, r.p99_ms,
                         static_cast<unsigned long long>(r.total.conflicts),
                         static_cast<unsigned long long>(r.total.retries),
                         static_cast<unsigned long long>(r.total.failed),
                         static_cast<unsigned long long>(r.total.refused), r.host_cpu_us, r.lost,
                         r.error.empty() ? "" : "; error: ", r.error.c_str());
            if (!r.error.empty() || r.lost != 0) status = 1;
            results.push_back(std::move(r));
          }
        }
      }
      const size_t findings = CheckAccount(checker).size();
      std::fprintf(stderr, "%s %s: the account check found %zu broken rules\n", engine.name.c_str(),
                   name.c_str(), findings);
      if (findings != 0) status = 1;
      checks.emplace_back(name, findings);
    }
  } catch (...) {
    drop();
    throw;
  }
  drop();

  if (!o.out.empty()) {
    std::ofstream out(o.out);
    out << "{\"engine\": " << JsonText(engine.name) << ", \"account_rows\": " << rows
        << ", \"nodes\": " << engine.targets.size() << ", \"seconds\": " << o.conc_seconds
        << ", \"rounds\": " << o.conc_rounds
        << ", \"rows_per_transaction\": " << kRowsPerTransaction << ", \"hot_rows\": " << kHotRows
        << ", \"attempts\": " << kAttempts << ",\n \"checks\": [";
    for (size_t i = 0; i < checks.size(); ++i) {
      out << (i ? ", " : "") << "{\"workload\": " << JsonText(checks[i].first)
          << ", \"findings\": " << checks[i].second << "}";
    }
    out << "],\n \"results\": [";
    for (size_t i = 0; i < results.size(); ++i) {
      const RoundResult& r = results[i];
      out << (i ? ",\n  " : "\n  ") << "{\"workload\": " << JsonText(r.workload)
          << ", \"side\": " << JsonText(r.side) << ", \"hosts\": " << r.hosts
          << ", \"round\": " << r.round << ", \"transactions\": " << r.total.committed
          << ", \"refused\": " << r.total.refused << ", \"failed\": " << r.total.failed
          << ", \"conflicts\": " << r.total.conflicts << ", \"retries\": " << r.total.retries
          << ", \"messages\": " << r.total.messages << ", \"seconds\": " << r.seconds
          << ", \"per_second\": " << r.per_second << ", \"p50_ms\": " << r.p50_ms
          << ", \"p99_ms\": " << r.p99_ms << ", \"host_cpu_us\": " << r.host_cpu_us
          << ", \"lost\": " << r.lost << ", \"error\": " << JsonText(r.error) << "}";
    }
    out << "\n]}\n";
  }
  return status;
}

}  // namespace quorstock::bench
