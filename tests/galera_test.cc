// Postings through the three nodes of a Galera cluster at once, each host a
// process with its own kit on its own node: a write on one node does not
// wait for a lock taken on another, the conflict surfaces at the write or at
// COMMIT as a deadlock, and only the step run again whole keeps the figures
// exact. Then a node killed under the postings: what answered true must be
// on the nodes that survive, and the hosts on the dead node go on through
// the others; and a host whose COMMIT was cut on a node that was then
// killed posts again through another, its references applying each posting
// once. Then steps that fail after their first write, which a node without
// binary logging cannot undo alone. Every test ends with the account
// checked, and compared row for row, on every node.
//
// QUORSTOCK_TEST_GALERA names the nodes (see scripts/mariadb_cluster.sh);
// without it the tests are skipped, unless QUORSTOCK_REQUIRE_GALERA is set.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/round_trip_proxy.h"
#include "quorstock/cls_stock.h"
#include "quorstock/failure.h"
#include "quorstock/kit.h"
#include "quorstock/ledger.h"
#include "schema/schema.h"
#include "stock/account_check.h"
#include "tests/test_support.h"

namespace quorstock::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kNotLocked[] = "数据不能加锁,修改现存量失败";
constexpr char kNoNegativeBatchOut[] = "批次管理存货，不能负出库！";

std::vector<std::string> Words(const char* text) {
  std::vector<std::string> words;
  std::istringstream in(text != nullptr ? text : "");
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The cluster the environment names: per node its target without a
// database ("mariadb://USER:PASSWORD@HOST:PORT/"), the file holding its
// server's process id and the command that starts it again.
struct Cluster {
  std::vector<std::string> nodes = Words(std::getenv("QUORSTOCK_TEST_GALERA"));
  std::vector<std::string> pidfiles = Words(std::getenv("QUORSTOCK_TEST_GALERA_PIDFILES"));
  std::vector<std::string> restarts = Words(std::getenv("QUORSTOCK_TEST_GALERA_RESTARTS"));
};

// "HOST:PORT" of a node target.
std::string HostOf(const std::string& node) {
  const size_t at = node.rfind('@');
  const size_t slash = node.find('/', at);
  return node.substr(at + 1, slash - at - 1);
}

// Long enough that on two busy cores no posting gives up on the conflicts
// of its neighbours: the figures, not the clock, are under test.
ConnectionOptions Patient() {
  ConnectionOptions options;
  options.atomic_retry_for = std::chrono::minutes(2);
  return options;
}

// Every row of a query, each as its columns' texts joined.
std::vector<std::string> Rows(Kit& kit, const std::string& sql) {
  std::vector<std::string> rows;
  auto rs = kit.OpenRecordset(Statement(sql));
  for (; !rs->Eof(); rs->MoveNext()) {
    std::string row;
    for (int i = 0; i < rs->FieldCount(); ++i) {
      const Value& v = rs->Fields(i);
      row += (i > 0 ? "|" : "") + (v.IsNull() ? std::string("NULL") : v.ToText());
    }
    rows.push_back(row);
  }
  return rows;
}

double Number(Kit& kit, const std::string& sql) {
  return kit.OpenRecordset(Statement(sql))->Fields(0).ToDouble();
}

// What one host process saw, sent back to the parent through a pipe.
struct HostReport {
  int host = -1;
  int postings = 0;
  int trues = 0;
  int refusals = 0;  // false with nothing shown but the refusal the call may give
  int unknown = 0;   // false after a COMMIT whose outcome is unknown
  int failures = 0;  // false for any other reason
  int trues_after_failure = 0;
  int retried = 0;  // attempts that were rolled back and run again
  int other_messages = 0;
  bool broke_down = false;
  char served_by[32] = {};  // the node that answered last
  char error[200] = {};     // the first message beyond a refusal, or why it broke down
};

// One host: its own kit and service object on `target`. The statement trace
// tells the attempts apart: each begins a transaction, and one that was
// rolled back before the next began was run again.
class Host {
 public:
  explicit Host(const std::string& target) : kit_(Kit::Open(target, Patient())) {
    stock_.SetMessageBox(box_);
    if (!stock_.Init(kit_)) throw std::runtime_error("Init failed");
    kit_->connection().SetTrace([this](const TraceEvent& e) {
      if (!e.control) return;
      if (e.sql == "START TRANSACTION") {
        if (attempt_open_) ++retried_;
        attempt_open_ = true;
      } else if (e.sql == "COMMIT") {
        attempt_open_ = false;
      }
    });
  }

  clsStock& stock() { return stock_; }
  Kit& kit() { return *kit_; }

  // Runs one posting and counts what it answered and showed.
  bool Post(HostReport& report, const std::function<bool()>& call,
            const char* refusal_text = nullptr) {
    attempt_open_ = false;
    retried_ = 0;
    box_->messages.clear();
    const bool posted = call();
    report.retried += retried_;
    ++report.postings;
    bool unknown = false, other = false;
    for (const auto& m : box_->messages) {
      if (m.description.find("is unknown") != std::string::npos) unknown = true;
      if (refusal_text == nullptr || m.text != refusal_text) {
        other = true;
        if (report.other_messages++ == 0) {
          std::snprintf(report.error, sizeof report.error, "%s (%d: %s)", m.text.c_str(), m.number,
                        m.description.c_str());
        }
      }
    }
    if (posted) {
      ++report.trues;
      if (report.failures + report.unknown > 0) ++report.trues_after_failure;
    } else if (unknown) {
      ++report.unknown;
    } else if (other) {
      ++report.failures;
    } else {
      ++report.refusals;
    }
    return posted;
  }

  void NoteServer(HostReport& report) {
    try {
      const std::string name =
          kit_->OpenRecordset(Statement("SELECT @@wsrep_node_name"))->Fields(0).ToText();
      std::snprintf(report.served_by, sizeof report.served_by, "%s", name.c_str());
    } catch (const Failure&) {
      // Left empty: the test says what it expected.
    }
  }

 private:
  std::shared_ptr<Kit> kit_;
  std::shared_ptr<RecordingMessageBox> box_ = std::make_shared<RecordingMessageBox>();
  clsStock stock_;
  bool attempt_open_ = false;
  int retried_ = 0;
};

struct Totals {
  int postings = 0, trues = 0, refusals = 0, unknown = 0, failures = 0, retried = 0,
      other_messages = 0;
};

Totals Sum(const std::vector<HostReport>& reports) {
  Totals t;
  for (const HostReport& r : reports) {
    t.postings += r.postings;
    t.trues += r.trues;
    t.refusals += r.refusals;
    t.unknown += r.unknown;
    t.failures += r.failures;
    t.retried += r.retried;
    t.other_messages += r.other_messages;
  }
  return t;
}

class GaleraTest : public ::testing::Test {
 protected:
  static constexpr int kHosts = 6;

  void SetUp() override {
    if (cluster_.nodes.empty()) {
      if (std::getenv("QUORSTOCK_REQUIRE_GALERA") != nullptr) {
        FAIL() << "QUORSTOCK_REQUIRE_GALERA is set but QUORSTOCK_TEST_GALERA is not";
      }
      GTEST_SKIP() << "QUORSTOCK_TEST_GALERA is not set: no Galera cluster to test on "
                      "(scripts/mariadb_cluster.sh, galera_cluster_start)";
    }
    ASSERT_EQ(cluster_.nodes.size(), 3u) << "QUORSTOCK_TEST_GALERA names three node targets";
    for (std::string& node : cluster_.nodes) {
      if (node.back() != '/') node += '/';
    }
    static std::atomic<int> counter{0};
    std::random_device rd;
    database_ = "qs_galera_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
                std::to_string(rd() % 100000);
    Kit::Open(cluster_.nodes[0])->Execute(Statement("CREATE DATABASE ") << database_);
    CreateAccount(Kit::Open(NodeTarget(0))->connection(), /*demo=*/true);
    // The schema reaches the other nodes in the cluster's order but is
    // applied there a moment later; a read that waits for the node to catch
    // up (the kit's sessions do) makes sure a host can open the database.
    for (const std::string& node : cluster_.nodes) {
      Kit::Open(node)->OpenRecordset(Statement("SELECT COUNT(*) FROM ")
                                     << database_ << ".AccInformation");
    }
    started_ = Clock::now();
  }

  void TearDown() override {
    if (database_.empty()) return;
    if (!HasFatalFailure()) ExpectSoundAndAlikeOnEveryNode();
    try {
      Kit::Open(cluster_.nodes[0])->Execute(Statement("DROP DATABASE IF EXISTS ") << database_);
    } catch (const Failure&) {
      // The cluster is thrown away after the run; a leftover database is
      // harmless.
    }
  }

  std::string NodeTarget(int node) const { return cluster_.nodes[node] + database_; }

  // All three nodes, `first` first and then the others in order.
  std::string FailoverTarget(int first) const {
    const std::string& node = cluster_.nodes[first];
    std::string target = node.substr(0, node.rfind('@') + 1);
    for (int k = 0; k < 3; ++k) {
      target += (k > 0 ? "," : "") + HostOf(cluster_.nodes[(first + k) % 3]);
    }
    return target + "/" + database_;
  }

  // Host h works on node h % 3 alone, or on all three with that one first.
  std::function<std::string(int)> OnNodes() const {
    return [this](int h) { return NodeTarget(h % 3); };
  }
  std::function<std::string(int)> OnFailoverLists() const {
    return [this](int h) { return FailoverTarget(h % 3); };
  }

  // Forks `hosts` processes that start at once, each running `body` on its
  // own Host on target_of(host); runs `meanwhile` in this process while they
  // do. The reports come back in host order.
  std::vector<HostReport> RunHosts(int hosts, const std::function<std::string(int)>& target_of,
                                   const std::function<void(Host&, HostReport&)>& body,
                                   const std::function<void()>& meanwhile = {}) {
    int reports[2];
    if (pipe(reports) != 0) {
      ADD_FAILURE() << "no pipe: " << std::strerror(errno);
      return {};
    }
    StartingGate gate;
    for (int h = 0; h < hosts; ++h) {
      const pid_t pid = gate.Fork([&, h] {
        close(reports[0]);
        HostReport report;
        report.host = h;
        try {
          Host host(target_of(h));
          body(host, report);
          host.NoteServer(report);
        } catch (const std::exception& e) {
          report.broke_down = true;
          std::snprintf(report.error, sizeof report.error, "%s", e.what());
        }
        // One write of less than PIPE_BUF bytes: the reports do not mix.
        if (write(reports[1], &report, sizeof report) != sizeof report) _exit(12);
      });
      if (pid < 0) ADD_FAILURE() << "cannot fork: " << std::strerror(errno);
    }
    close(reports[1]);
    gate.Start();
    if (meanwhile) meanwhile();
    std::vector<HostReport> seen(hosts);
    HostReport report;
    int count = 0;
    while (read(reports[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report)) {
      if (report.host >= 0 && report.host < hosts) seen[report.host] = report;
      ++count;
    }
    close(reports[0]);
    for (int status : gate.Wait()) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "host status " << status;
    }
    EXPECT_EQ(count, hosts) << "hosts that reported";
    for (const HostReport& r : seen) {
      EXPECT_FALSE(r.broke_down) << "host " << r.host << " broke down: " << r.error;
      if (r.error[0] != '\0') {
        std::printf("[ galera   ] host %d first showed: %s\n", r.host, r.error);
      }
    }
    return seen;
  }

  void PrintSummary(const std::string& what, const Totals& t) {
    const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    std::printf("[ galera   ] %s: %d postings, %d true, %d conflicts retried, %.1f s\n",
                what.c_str(), t.postings, t.trues, t.retried, seconds);
    std::fflush(stdout);
  }

  // The account check finds nothing on any node, and every node holds the
  // same stock figures and movements, row for row.
  void ExpectSoundAndAlikeOnEveryNode() {
    const char* const tables[] = {
        "SELECT cWhCode, cInvCode, cFree1, cFree2, iQuantity, iNum, fOutQuantity, fOutNum, "
        "fInQuantity, fInNum FROM CurrentStock ORDER BY cWhCode, cInvCode, cFree1, cFree2",
        "SELECT AutoID, cInvCode, iQuantity, iNum, iSOutQuantity, iSoutNum FROM RdRecords "
        "ORDER BY AutoID",
        "SELECT RdID, cWhCode, cInvCode, cFree1, cFree2, bIsNull FROM MainBatch ORDER BY RdID",
        "SELECT * FROM StockMovement ORDER BY AutoID"};
    std::vector<std::vector<std::string>> first;
    for (int node = 0; node < 3; ++node) {
      SCOPED_TRACE("node " + std::to_string(node + 1));
      try {
        auto kit = Kit::Open(NodeTarget(node));
        for (const AccountFinding& finding : CheckAccount(kit)) {
          ADD_FAILURE() << "account check: " << finding.check << " in " << finding.table;
        }
        // The movement ledger is there only where a test turned it on.
        const bool ledger = Number(*kit,
                                   "SELECT COUNT(*) FROM information_schema.TABLES WHERE "
                                   "TABLE_SCHEMA=DATABASE() AND TABLE_NAME='StockMovement'") > 0;
        for (size_t t = 0; t < std::size(tables) - (ledger ? 0 : 1); ++t) {
          std::vector<std::string> rows = Rows(*kit, tables[t]);
          if (node == 0) {
            first.push_back(std::move(rows));
          } else {
            EXPECT_EQ(rows, first[t]) << "differs from node 1: " << tables[t];
          }
        }
      } catch (const Failure& failure) {
        ADD_FAILURE() << failure.description();
      }
    }
  }

  Cluster cluster_;
  std::string database_;
  Clock::time_point started_;
};

TEST_F(GaleraTest, PostingsToOneRowThroughEveryNodeAllCount) {
  constexpr int kPostingsEach = 30;
  struct Case {
    const char* name;
    const char* wh;
    const char* inv;
    double before;  // the row's on-hand quantity before; none when negative
  };
  const Case cases[] = {{"an existing row", "01", "A01", 120.0},
                        {"a new row, made by the first posting", "02", "D01", -1}};
  Totals all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<HostReport> reports =
        RunHosts(kHosts, OnNodes(), [&](Host& host, HostReport& report) {
          for (int i = 0; i < kPostingsEach; ++i) {
            host.Post(report, [&] {
              return host.stock().ModifyCurrentQuantity(c.wh, c.inv, "", "", 1, 0);
            });
          }
        });
    const Totals t = Sum(reports);
    EXPECT_EQ(t.postings, kHosts * kPostingsEach);
    EXPECT_EQ(t.trues, t.postings) << "the kit runs a conflicted step again until it goes";
    EXPECT_EQ(t.other_messages, 0);
    for (int node = 0; node < 3; ++node) {
      auto kit = Kit::Open(NodeTarget(node));
      const std::string where = std::string(" FROM CurrentStock WHERE cWhCode='") + c.wh +
                                "' AND cInvCode='" + c.inv + "'";
      EXPECT_EQ(Number(*kit, "SELECT COUNT(*)" + where), 1) << "node " << node + 1;
      EXPECT_EQ(Number(*kit, "SELECT iQuantity" + where), std::max(c.before, 0.0) + t.trues)
          << "node " << node + 1;
    }
    all.postings += t.postings;
    all.trues += t.trues;
    all.retried += t.retried;
  }
  PrintSummary("postings to one row", all);
}

TEST_F(GaleraTest, DrawsForTheLastUnitsThroughEveryNodeNeverIssueMore) {
  constexpr int kUnits = 24;
  constexpr int kDrawsEach = 8;  // twice what the row holds
  {
    auto kit = Kit::Open(NodeTarget(0));
    kit->Execute(Statement(
        "INSERT INTO RdRecords (AutoID, cInvCode, iQuantity, iNum, iSOutQuantity, iSoutNum) "
        "VALUES (601, 'B01', 24, 24, 0, 0)"));
    kit->Execute(Statement(
        "INSERT INTO MainBatch (RdID, cWhCode, cInvCode, bIsNull) VALUES (601, '01', 'B01', 0)"));
  }
  const std::vector<HostReport> reports =
      RunHosts(kHosts, OnNodes(), [&](Host& host, HostReport& report) {
        for (int i = 0; i < kDrawsEach; ++i) {
          host.Post(
              report, [&] { return host.stock().BatchModifySumOut(601, 1, 1); },
              kNoNegativeBatchOut);
        }
      });
  const Totals t = Sum(reports);
  EXPECT_EQ(t.postings, kHosts * kDrawsEach);
  EXPECT_EQ(t.trues, kUnits);
  EXPECT_EQ(t.refusals, t.postings - kUnits);
  EXPECT_EQ(t.other_messages, 0);
  for (int node = 0; node < 3; ++node) {
    SCOPED_TRACE("node " + std::to_string(node + 1));
    auto kit = Kit::Open(NodeTarget(node));
    EXPECT_EQ(Number(*kit, "SELECT iSOutQuantity FROM RdRecords WHERE AutoID=601"), kUnits);
    EXPECT_EQ(Number(*kit, "SELECT iSoutNum FROM RdRecords WHERE AutoID=601"), kUnits);
    EXPECT_EQ(Number(*kit, "SELECT bIsNull FROM MainBatch WHERE RdID=601"), 1);
    clsStock stock;
    stock.SetMessageBox(std::make_shared<RecordingMessageBox>());
    ASSERT_TRUE(stock.Init(kit));
    EXPECT_EQ(stock.GetAllowOutQuantity(601), 0);
    EXPECT_TRUE(stock.IsOutComplete(601));
  }
  PrintSummary("draws for the last units", t);
}

TEST_F(GaleraTest, VouchersInHostTransactionsThroughEveryNodeAreWhole) {
  constexpr int kVouchersEach = 15;
  constexpr int kAttempts = 100;
  const std::vector<HostReport> reports =
      RunHosts(kHosts, OnNodes(), [&](Host& host, HostReport& report) {
        for (int i = 0; i < kVouchersEach; ++i) {
          host.Post(
              report,
              [&] {
                try {
                  return host.kit().RunTransaction(
                      [&] {
                        // Both postings or neither: a conflict in either is the
                        // voucher's.
                        const bool one =
                            host.stock().ModifyCurrentQuantity("01", "A01", "", "", 1, 0);
                        const bool two =
                            host.stock().ModifyCurrentQuantity("02", "A01", "", "", 1, 0);
                        return one && two;
                      },
                      kAttempts);
                } catch (const Failure& failure) {
                  ADD_FAILURE() << failure.description();
                  return false;
                }
              },
              kNotLocked);
        }
      });
  const Totals t = Sum(reports);
  EXPECT_EQ(t.postings, kHosts * kVouchersEach);
  EXPECT_EQ(t.trues, t.postings);
  for (int node = 0; node < 3; ++node) {
    SCOPED_TRACE("node " + std::to_string(node + 1));
    auto kit = Kit::Open(NodeTarget(node));
    EXPECT_EQ(Number(*kit,
                     "SELECT iQuantity FROM CurrentStock WHERE cWhCode='01' AND "
                     "cInvCode='A01'"),
              120.0 + t.trues);
    EXPECT_EQ(Number(*kit,
                     "SELECT iQuantity FROM CurrentStock WHERE cWhCode='02' AND "
                     "cInvCode='A01'"),
              80.5 + t.trues);
  }
  PrintSummary("vouchers of two postings in host transactions", t);
}

// A transaction the server has ended (a deadlock victim, or a transaction a
// replicated write from another node aborted) is gone whole: the step that
// met it must not pass for undone alone, no later statement of it may run
// (it would commit on its own), and its COMMIT fails.
TEST_F(GaleraTest, ATransactionTheServerEndedIsNeverUndoneAsAStepAlone) {
  const std::string x = "cWhCode='01' AND cInvCode='A01'";  // 120
  const std::string y = "cWhCode='02' AND cInvCode='A01'";  // 80.5
  const std::string z = "cWhCode='01' AND cInvCode='C01'";  // 250.75
  struct Case {
    const char* name;
    bool deadlock;   // else a write committed through another node
    double x_after;  // what the row the victim posted to first holds at the end
  };
  Totals t;
  for (const Case& c : {Case{"a deadlock on one node", true, 120.0},
                        Case{"a conflicting write committed on another node", false, 125.0}}) {
    SCOPED_TRACE(c.name);
    auto victim_kit = Kit::Open(NodeTarget(0));
    auto box = std::make_shared<RecordingMessageBox>();
    clsStock victim;
    victim.SetMessageBox(box);
    ASSERT_TRUE(victim.Init(victim_kit));
    const auto post = [&](const char* wh, const char* inv) {
      const bool posted = victim.ModifyCurrentQuantity(wh, inv, "", "", 1, 0);
      ++t.postings;
      t.trues += posted ? 1 : 0;
      return posted;
    };
    auto observer = Kit::Open(NodeTarget(0));
    const double x_before = Number(*observer, "SELECT iQuantity FROM CurrentStock WHERE " + x);

    victim_kit->connection().BeginTrans();
    ASSERT_TRUE(post("01", "A01"));
    std::thread blocked;
    int blocked_failure = -1;
    // Joined however the case ends; the victim's kit, made before, still
    // holds what the thread waits for until then.
    struct Joiner {
      std::thread& thread;
      ~Joiner() {
        if (thread.joinable()) thread.join();
      }
    } joiner{blocked};
    if (c.deadlock) {
      // The other transaction holds y and waits for x; it has written more,
      // so the server picks the victim's, the lighter, to roll back when the
      // victim asks for y. It runs on a thread of its own, as a kit's
      // transaction belongs to the thread that began it.
      std::atomic<long long> other_id{0};
      blocked = std::thread([&] {
        try {
          auto other = Kit::Open(NodeTarget(0));
          other->connection().BeginTrans();
          for (int i = 0; i < 20; ++i) {
            other->Execute(Statement("INSERT INTO Inventory (cInvCode) VALUES ('H" +
                                     std::to_string(i) + "')"));
          }
          other->Execute(Statement("UPDATE CurrentStock SET iNum=7 WHERE " + y));
          other_id = static_cast<long long>(Number(*other, "SELECT CONNECTION_ID()"));
          blocked_failure = FailureNumber(
              [&] { other->Execute(Statement("UPDATE CurrentStock SET iNum=7 WHERE " + x)); });
          other->connection().RollbackTrans();
        } catch (const Failure& failure) {
          blocked_failure = failure.number();
          other_id = -1;
        }
      });
      const auto waiting = [&] {
        return other_id > 0 &&
               Number(*observer,
                      "SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state='LOCK "
                      "WAIT' AND trx_mysql_thread_id=" +
                          std::to_string(other_id.load())) > 0;
      };
      const auto give_up = Clock::now() + std::chrono::seconds(60);
      while (other_id >= 0 && !waiting() && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(waiting()) << "the other transaction never came to wait for the victim";
      // The victim's posting to y closes the cycle.
      EXPECT_FALSE(post("02", "A01"));
    } else {
      // A posting to x committed through node 2; applying it on node 1
      // aborts the victim's transaction, which holds x. The observer's read
      // waits until node 1 has applied it.
      clsStock writer;
      writer.SetMessageBox(std::make_shared<RecordingMessageBox>());
      ASSERT_TRUE(writer.Init(Kit::Open(NodeTarget(1), Patient())));
      ASSERT_TRUE(writer.ModifyCurrentQuantity("01", "A01", "", "", 5, 0));
      EXPECT_EQ(Number(*observer, "SELECT iQuantity FROM CurrentStock WHERE " + x), x_before + 5);
      EXPECT_FALSE(post("02", "A01"));
    }
    ASSERT_FALSE(box->messages.empty());
    EXPECT_EQ(box->messages.back().text, kNotLocked);
    EXPECT_EQ(box->messages.back().number, kLockConflict);

    // Nothing further of the transaction runs: a posting to a row nobody
    // holds would otherwise commit on its own.
    EXPECT_FALSE(post("01", "C01"));
    EXPECT_EQ(box->messages.back().number, kLockConflict);
    EXPECT_EQ(FailureNumber([&] {
                victim_kit->Execute(Statement("UPDATE CurrentStock SET iQuantity=0 WHERE " + z));
              }),
              kLockConflict);
    EXPECT_EQ(FailureNumber([&] { victim_kit->connection().CommitTrans(); }), kLockConflict);
    EXPECT_EQ(victim_kit->connection().TransactionLevel(), 0);
    EXPECT_FALSE(victim_kit->connection().InTransaction());

    if (blocked.joinable()) {
      blocked.join();
      EXPECT_EQ(blocked_failure, 0) << "the other transaction goes on once the victim is gone";
    }
    for (int node = 0; node < 3; ++node) {
      auto kit = Kit::Open(NodeTarget(node));
      EXPECT_EQ(Number(*kit, "SELECT iQuantity FROM CurrentStock WHERE " + x), c.x_after);
      EXPECT_EQ(Number(*kit, "SELECT iQuantity FROM CurrentStock WHERE " + y), 80.5);
      EXPECT_EQ(Number(*kit, "SELECT iQuantity FROM CurrentStock WHERE " + z), 250.75);
      EXPECT_EQ(Number(*kit, "SELECT COUNT(*) FROM Inventory WHERE cInvCode LIKE 'H%'"), 0);
    }
    // The connection serves the next transaction.
    EXPECT_TRUE(post("01", "C01"));
    victim_kit->Execute(Statement("UPDATE CurrentStock SET iQuantity=250.75 WHERE " + z));
  }
  PrintSummary("transactions the server ended", t);
}

// A transaction that a replicated write aborted while it sat idle is
// reported to the next command sent, which is a waiting control (the
// SAVEPOINT of a step). The server has rolled the transaction back and
// runs whatever comes in the same round trip in autocommit: a write sent
// along with the control would commit on its own. Neither a step that
// writes first nor one that reads first may leave a write behind.
TEST_F(GaleraTest, AControlThatMeetsAnAbortLetsNoStatementAfterItRun) {
  const std::string x = "cWhCode='01' AND cInvCode='A01'";  // the row the victim holds
  const std::string z = "cWhCode='01' AND cInvCode='C01'";  // 250.75, held by nobody
  auto observer = Kit::Open(NodeTarget(0));
  for (const bool read_first : {false, true}) {
    SCOPED_TRACE(read_first ? "the step reads first" : "the step writes first");
    auto victim = Kit::Open(NodeTarget(0));
    Connection& c = victim->connection();
    c.BeginTrans();
    victim->Execute(Statement("UPDATE CurrentStock SET iNum=iNum WHERE " + x));
    const double x_before = Number(*observer, "SELECT iQuantity FROM CurrentStock WHERE " + x);
    // A write to x committed through node 2 aborts the victim's transaction
    // on node 1; the observer's read waits until node 1 has applied it.
    auto writer = Kit::Open(NodeTarget(1), Patient());
    writer->Execute(Statement("UPDATE CurrentStock SET iQuantity=iQuantity+1 WHERE " + x));
    EXPECT_EQ(Number(*observer, "SELECT iQuantity FROM CurrentStock WHERE " + x), x_before + 1);

    const int step_failure = FailureNumber([&] {
      c.RunAtomic([&] {
        if (read_first) victim->OpenRecordset(Statement("SELECT iQuantity FROM CurrentStock"));
        victim->Execute(Statement("UPDATE CurrentStock SET iQuantity=0 WHERE " + z));
      });
    });
    EXPECT_EQ(step_failure, kLockConflict);
    EXPECT_EQ(FailureNumber([&] { c.CommitTrans(); }), kLockConflict);
    EXPECT_FALSE(c.InTransaction());
    for (int node = 0; node < 3; ++node) {
      auto kit = Kit::Open(NodeTarget(node));
      EXPECT_EQ(Number(*kit, "SELECT iQuantity FROM CurrentStock WHERE " + z), 250.75)
          << "node " << node + 1;
    }
  }
}

// Kills a node's server and starts it again (with a full state transfer)
// when asked, or at the latest when it goes, so that the cluster is whole
// again for whatever runs next.
class NodeKiller {
 public:
  NodeKiller(const Cluster& cluster, int node) : cluster_(cluster), node_(node) {}
  ~NodeKiller() {
    if (killed_) Restart();
  }

  // SIGKILL to the node's server process.
  bool Kill() {
    std::ifstream in(cluster_.pidfiles[node_]);
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) {
      ADD_FAILURE() << "no process id in " << cluster_.pidfiles[node_];
      return false;
    }
    if (kill(pid, SIGKILL) != 0) {
      ADD_FAILURE() << "cannot kill " << pid << ": " << std::strerror(errno);
      return false;
    }
    killed_ = true;
    return true;
  }

  // Starts the node again and waits until the cluster has all three nodes
  // and this one is synced.
  void Restart() {
    killed_ = false;
    const std::string command = ShellQuote(cluster_.restarts[node_]) + " >/dev/null";
    if (std::system(command.c_str()) != 0) {
      ADD_FAILURE() << "the node's start command failed: " << cluster_.restarts[node_];
      return;
    }
    const auto give_up = Clock::now() + std::chrono::minutes(3);
    std::string state;
    while (Clock::now() < give_up) {
      try {
        auto kit = Kit::Open(cluster_.nodes[node_]);
        const std::vector<std::string> rows = Rows(
            *kit,
            "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME IN "
            "('WSREP_CLUSTER_SIZE', 'WSREP_LOCAL_STATE_COMMENT') ORDER BY VARIABLE_NAME");
        state = rows.size() == 2 ? rows[0] + ", " + rows[1] : "?";
        if (state == "3, Synced") return;
      } catch (const Failure& failure) {
        state = failure.description();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "the node did not rejoin the cluster: " << state;
  }

 private:
  const Cluster& cluster_;
  int node_;
  bool killed_ = false;
};

TEST_F(GaleraTest, ANodeKilledUnderThePostingsLosesNoneThatAnsweredTrue) {
  if (cluster_.pidfiles.size() != 3 || cluster_.restarts.size() != 3) {
    GTEST_SKIP() << "QUORSTOCK_TEST_GALERA_PIDFILES and QUORSTOCK_TEST_GALERA_RESTARTS do not "
                    "name the three nodes' servers";
  }
  constexpr int kKilled = 1;                // node 2; node 1 watches
  constexpr int kBeforeKill = 10 * kHosts;  // postings kept before the kill
  constexpr int kAfterKill = 20;            // postings each host makes once told of it
  constexpr int kMostEach = 2000;           // in case the kill never comes
  const std::string killed_name = Kit::Open(cluster_.nodes[kKilled])
                                      ->OpenRecordset(Statement("SELECT @@wsrep_node_name"))
                                      ->Fields(0)
                                      .ToText();
  int told[2];
  ASSERT_EQ(pipe(told), 0);
  NodeKiller killer(cluster_, kKilled);
  const auto told_of_kill = [&] {
    pollfd p{told[0], POLLIN, 0};
    return poll(&p, 1, 0) > 0;  // the parent closed its end
  };
  const std::vector<HostReport> reports = RunHosts(
      kHosts, OnFailoverLists(),
      [&](Host& host, HostReport& report) {
        close(told[1]);
        int after = 0;
        for (int i = 0; i < kMostEach && after < kAfterKill; ++i) {
          if (after > 0 || told_of_kill()) ++after;
          host.Post(report,
                    [&] { return host.stock().ModifyCurrentQuantity("01", "A01", "", "", 1, 0); });
        }
      },
      [&] {
        close(told[0]);
        auto watcher = Kit::Open(NodeTarget(0));
        const auto give_up = Clock::now() + std::chrono::minutes(2);
        while (Number(*watcher,
                      "SELECT iQuantity FROM CurrentStock WHERE cWhCode='01' AND "
                      "cInvCode='A01'") < 120 + kBeforeKill &&
               Clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        killer.Kill();
        close(told[1]);
      });
  const Totals t = Sum(reports);
  // Whatever answered true is on both survivors; of what answered false
  // only a commit whose outcome was unknown may be there too.
  for (int node : {0, 2}) {
    SCOPED_TRACE("node " + std::to_string(node + 1));
    auto kit = Kit::Open(NodeTarget(node));
    const double posted =
        Number(*kit, "SELECT iQuantity FROM CurrentStock WHERE cWhCode='01' AND cInvCode='A01'") -
        120;
    EXPECT_GE(posted, t.trues);
    EXPECT_LE(posted, t.trues + t.unknown);
    std::printf("[ galera   ] node %d holds %.0f postings\n", node + 1, posted);
  }
  for (const HostReport& r : reports) {
    SCOPED_TRACE("host " + std::to_string(r.host));
    EXPECT_NE(std::string(r.served_by), killed_name);
    if (r.host % 3 == kKilled) {
      EXPECT_GE(r.failures + r.unknown, 1) << "a host on the killed node met the kill";
      EXPECT_GE(r.trues_after_failure, 1) << "and went on through another node";
    } else {
      EXPECT_EQ(r.failures + r.unknown, 0) << r.error;
    }
  }
  std::printf("[ galera   ] killed %s: %d answered false (%d with the outcome unknown)\n",
              killed_name.c_str(), t.failures + t.unknown, t.unknown);
  killer.Restart();
  PrintSummary("postings with a node killed", t);
}

// A host whose connection to node 1 was cut during COMMIT, before the
// server took it or after, cannot tell whether its postings were kept; then
// node 1 is killed, and the host posts again with the same references
// through node 2. On the nodes that survive each posting is applied once,
// whichever way the COMMIT went. One kill serves every case: each cut has
// settled (the server answered, or never got the COMMIT) before it.
TEST_F(GaleraTest, ARetryThroughAnotherNodeAfterACutCommitAndTheNodeKilledAppliesOnce) {
  if (cluster_.pidfiles.size() != 3 || cluster_.restarts.size() != 3) {
    GTEST_SKIP() << "QUORSTOCK_TEST_GALERA_PIDFILES and QUORSTOCK_TEST_GALERA_RESTARTS do not "
                    "name the three nodes' servers";
  }
  constexpr int kCut = 0;    // node 1: the first attempts, then killed
  constexpr int kRetry = 1;  // node 2: the retries; node 3 only replicates
  EnableLedger(*Kit::Open(NodeTarget(kCut)));
  // Node 1 reached through a relay that can cut.
  const std::string& cut_node = cluster_.nodes[kCut];
  const std::string cut_host = HostOf(cut_node);
  const size_t colon = cut_host.rfind(':');
  bench::RoundTripProxy proxy(cut_host.substr(0, colon), std::stoi(cut_host.substr(colon + 1)));
  const std::string relayed = cut_node.substr(0, cut_node.rfind('@') + 1) +
                              "127.0.0.1:" + std::to_string(proxy.port()) + "/" + database_;

  struct Case {
    const char* label;
    bool host_transaction;  // else each posting commits in its own step
    bool server_took_it;
  };
  const Case cases[] = {
      {"host's transaction, committed", true, true},
      {"host's transaction, not committed", true, false},
      {"postings' own steps, committed", false, true},
      {"postings' own steps, not committed", false, false},
  };
  // One reference per case, carried by both its postings (an on-hand one
  // and an issued one: the kinds keep a reference apart). In their own
  // steps the draw follows only an on-hand posting that answered true, so
  // a cut leaves the on-hand posting alone in doubt.
  const auto reference = [](size_t i) { return "GCUT" + std::to_string(i + 1); };
  const auto voucher = [](const Case& c, clsStock& stock) {
    return stock.ModifyCurrentQuantity("01", "A01", "", "", -1, 0) &&
           (c.host_transaction ? stock.ModifyInVouchSumOut(501, 1, 0)
                               : stock.BatchModifySumOut(501, 1, 0));
  };
  const auto movements_of = [](Kit& kit, const std::string& ref) {
    return Number(kit, "SELECT COUNT(*) FROM StockMovement WHERE cReference='" + ref + "'");
  };

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    auto kit = Kit::Open(relayed);
    kit->SetPostingContext({reference(i), "ann"});
    clsStock stock;
    stock.SetMessageBox(std::make_shared<RecordingMessageBox>());
    ASSERT_TRUE(stock.Init(kit));
    if (c.host_transaction) {
      kit->connection().BeginTrans();
      EXPECT_TRUE(voucher(c, stock));
      proxy.CutAt("COMMIT", c.server_took_it);
      EXPECT_NE(FailureNumber([&] { kit->connection().CommitTrans(); }), 0);
    } else {
      proxy.CutAt("COMMIT", c.server_took_it);
      EXPECT_FALSE(voucher(c, stock)) << "the cut posting cannot know that it was kept";
    }
    ASSERT_TRUE(proxy.cut_done());
  }

  NodeKiller killer(cluster_, kCut);  // starts node 1 again however the test ends
  ASSERT_TRUE(killer.Kill());
  const auto killed = Clock::now();

  auto kit = Kit::Open(NodeTarget(kRetry), Patient());
  auto box = std::make_shared<RecordingMessageBox>();
  clsStock stock;
  stock.SetMessageBox(box);
  ASSERT_TRUE(stock.Init(kit));
  std::vector<std::string> expected;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const std::string ref = reference(i);
    // What the first attempt left shows which way its COMMIT went.
    EXPECT_EQ(movements_of(*kit, ref), c.server_took_it ? (c.host_transaction ? 2 : 1) : 0);
    kit->SetPostingContext({ref, "ann"});
    const bool posted = c.host_transaction ? kit->RunTransaction([&] { return voucher(c, stock); })
                                           : voucher(c, stock);
    EXPECT_TRUE(posted);
    for (const auto& m : box->messages) ADD_FAILURE() << "the retry showed: " << m.text;
    box->messages.clear();
    expected.push_back(ref + "|issued|01|B01|501|1|0");
    expected.push_back(ref + "|onhand|01|A01|NULL|-1|0");
  }
  const double retried_in = std::chrono::duration<double>(Clock::now() - killed).count();

  // Each reference once, each balance changed once per case, on both
  // survivors; then on node 1 too once it has caught up.
  const auto expect_applied_once = [&](int node) {
    SCOPED_TRACE("node " + std::to_string(node + 1));
    auto on_node = Kit::Open(NodeTarget(node));
    EXPECT_EQ(Rows(*on_node,
                   "SELECT cReference, cKind, cWhCode, cInvCode, RdID, iQuantity, iNum FROM "
                   "StockMovement WHERE bOpening=0 ORDER BY cReference, cKind"),
              expected);
    const double n = static_cast<double>(std::size(cases));
    EXPECT_EQ(Number(*on_node,
                     "SELECT iQuantity FROM CurrentStock WHERE cWhCode='01' AND cInvCode='A01'"),
              120 - n);
    EXPECT_EQ(Number(*on_node, "SELECT iSOutQuantity FROM RdRecords WHERE AutoID=501"), 4 + n);
    EXPECT_EQ(Number(*on_node, "SELECT iSoutNum FROM RdRecords WHERE AutoID=501"), 1);
  };
  for (int node : {kRetry, 2}) expect_applied_once(node);
  killer.Restart();
  expect_applied_once(kCut);
  std::printf("[ galera   ] retries through node %d done %.1f s after the kill, %.1f s in all\n",
              kRetry + 1, retried_in,
              std::chrono::duration<double>(Clock::now() - started_).count());
}

// Whether the cluster's nodes undo a write to a savepoint on every node: only
// with binary logging. Without it the library never asks them to.
bool NodesUndoWritesToSavepoints(Kit& kit) {
  return Number(kit, "SELECT @@log_bin AND @@log_slave_updates") == 1;
}

// The controls a kit ran, as its trace shows them.
std::shared_ptr<std::vector<std::string>> TraceControls(Kit& kit) {
  auto controls = std::make_shared<std::vector<std::string>>();
  kit.connection().SetTrace([controls](const TraceEvent& e) {
    if (e.control) controls->push_back(e.sql);
  });
  return controls;
}

bool Ran(const std::vector<std::string>& controls, const std::string& prefix) {
  return std::any_of(controls.begin(), controls.end(),
                     [&](const std::string& sql) { return sql.rfind(prefix, 0) == 0; });
}

// A step of the host's transaction on node 1 fails, after a read the
// transaction prepared before it, and the host goes on and commits. Undone
// to its savepoint, a write of the step was seen dropped on node 1 and kept
// for good on the others of a cluster without binary logging; there a step
// that has written ends the whole transaction instead (3197), and nothing
// of it reaches any node. A step that wrote nothing is undone alone on
// every cluster, and the transaction goes on.
TEST_F(GaleraTest, AStepThatFailsAfterItsFirstWriteLeavesEveryNodeAlike) {
  const std::string x = "cWhCode='01' AND cInvCode='A01'";  // 120, what the steps write
  const std::string y = "cWhCode='02' AND cInvCode='A01'";  // 80.5, what the steps are refused
  const std::string z = "cWhCode='01' AND cInvCode='C01'";  // 250.75, held for a lock wait
  auto holder = Kit::Open(NodeTarget(0));
  const bool undoes = NodesUndoWritesToSavepoints(*holder);
  ConnectionOptions brief;
  brief.busy_timeout = std::chrono::seconds(1);  // the server's shortest lock wait
  const auto write_x = [&](Kit& kit) {
    kit.Execute(Statement("UPDATE CurrentStock SET iQuantity=iQuantity+").Number(100)
                << " WHERE " << x);
  };
  const auto refused = [&](Kit& kit) {  // no such item: the foreign key refuses
    kit.Execute(Statement("UPDATE CurrentStock SET cInvCode=").Code("NONE") << " WHERE " << y);
  };
  struct Case {
    const char* name;
    bool writes;  // whether the step has written when it fails
    int own;      // the step's own failure
    std::function<void(Kit&)> step;
  };
  const Case cases[] = {
      {"a refusal after the step's first write", true, kMissingRelatedRecord,
       [&](Kit& kit) {
         write_x(kit);
         refused(kit);
       }},
      {"a lock wait after the step's first write", true, kLockConflict,
       [&](Kit& kit) {
         write_x(kit);
         kit.Execute(Statement("UPDATE CurrentStock SET iNum=1 WHERE " + z));
       }},
      {"an inner step's write, then the outer step's refusal", true, kMissingRelatedRecord,
       [&](Kit& kit) {
         kit.connection().RunAtomic([&] { write_x(kit); });
         refused(kit);
       }},
      {"a refusal in a step that only read", false, kMissingRelatedRecord,
       [&](Kit& kit) {
         kit.OpenRecordset(Statement("SELECT iQuantity FROM CurrentStock").UpdateLock()
                           << " WHERE " << x);
         refused(kit);
       }},
      {"a duplicate key as the step's first write", false, kDuplicateKey,
       [&](Kit& kit) {
         kit.Execute(
             (Statement("INSERT INTO CurrentStock (cWhCode, cInvCode) VALUES (").Code("01") << ", ")
                 .Code("A01")
             << ")");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kit = Kit::Open(NodeTarget(0), brief);
    const auto controls = TraceControls(*kit);
    Connection& connection = kit->connection();
    const bool ends = c.writes && !undoes;
    holder->connection().BeginTrans();
    holder->Execute(Statement("UPDATE CurrentStock SET iNum=iNum WHERE " + z));
    connection.BeginTrans();
    kit->OpenRecordset(
        (Statement("SELECT cValue FROM AccInformation WHERE cSysId=").Code("ST") << " AND cName=")
            .Code("sCanUseQuantity"));
    EXPECT_EQ(FailureNumber([&] { connection.RunAtomic([&] { c.step(*kit); }); }),
              ends ? kLockConflict : c.own);
    holder->connection().RollbackTrans();
    EXPECT_EQ(Ran(*controls, "ROLLBACK TO SAVEPOINT"), !ends);
    // The host goes on with a step of its own, and commits.
    EXPECT_EQ(FailureNumber([&] {
                connection.RunAtomic(
                    [&] { kit->Execute(Statement("UPDATE CurrentStock SET iNum=7 WHERE " + z)); });
              }),
              ends ? kLockConflict : 0);
    EXPECT_EQ(FailureNumber([&] { connection.CommitTrans(); }), ends ? kLockConflict : 0);
    EXPECT_EQ(connection.TransactionLevel(), 0);
    for (int node = 0; node < 3; ++node) {
      auto on_node = Kit::Open(NodeTarget(node));
      EXPECT_EQ(Rows(*on_node, "SELECT iQuantity FROM CurrentStock WHERE " + x),
                std::vector<std::string>{"120"})
          << "node " << node + 1;
      EXPECT_EQ(Rows(*on_node, "SELECT iNum FROM CurrentStock WHERE " + z),
                std::vector<std::string>{ends ? "NULL" : "7"})
          << "node " << node + 1;
    }
    // A savepoint that failed (in a transaction already ended) is not
    // counted as a level: the next transaction's step takes the first name.
    controls->clear();
    connection.BeginTrans();
    connection.RunAtomic([&] { kit->OpenRecordset(Statement("SELECT 1")); });
    connection.RollbackTrans();
    EXPECT_TRUE(Ran(*controls, "SAVEPOINT quorstock_step1")) << ::testing::PrintToString(*controls);
    kit->Execute(Statement("UPDATE CurrentStock SET iNum=NULL WHERE " + z));
  }
}

// Where the kit owns the transaction, an inner step that wrote and failed
// ends it too, however the outer step goes on (as a posting goes on when
// its used-up flag cannot be written), and the kit runs the whole step again.
TEST_F(GaleraTest, AnInnerStepThatFailsAfterItsFirstWriteInTheKitsStepIsRunAgainWhole) {
  const std::string x = "cWhCode='01' AND cInvCode='A01'";  // 120
  const std::string z = "cWhCode='01' AND cInvCode='C01'";  // 250.75
  auto kit = Kit::Open(NodeTarget(0), Patient());
  const bool undoes = NodesUndoWritesToSavepoints(*kit);
  int runs = 0;
  std::vector<int> shown;
  kit->connection().RunAtomic([&] {
    ++runs;
    shown.clear();
    kit->OpenRecordset(Statement("SELECT iQuantity FROM CurrentStock").UpdateLock()
                       << " WHERE " << x);
    try {
      kit->connection().RunAtomic([&] {
        kit->Execute(Statement("UPDATE CurrentStock SET iQuantity=iQuantity+100 WHERE " + x));
        if (runs == 1) throw Failure(kDatabaseError, "refused once");
      });
    } catch (const Failure& failure) {
      shown.push_back(failure.number());
    }
    kit->Execute(Statement("UPDATE CurrentStock SET iNum=").Integer(runs) << " WHERE " << z);
  });
  EXPECT_EQ(runs, undoes ? 1 : 2);
  EXPECT_EQ(shown, undoes ? std::vector<int>{kDatabaseError} : std::vector<int>{});
  for (int node = 0; node < 3; ++node) {
    auto on_node = Kit::Open(NodeTarget(node));
    EXPECT_EQ(Rows(*on_node, "SELECT iQuantity, iNum FROM CurrentStock WHERE " + x + " OR " + z +
                                 " ORDER BY cInvCode"),
              (std::vector<std::string>{undoes ? "120|NULL" : "220|NULL",
                                        undoes ? "250.75|1" : "250.75|2"}))
        << "node " << node + 1;
  }
}

// A posting in the host's transaction meets a lock wait after its first
// write: another host's posting with the same reference, not yet
// committed, holds the movement's key. Committed by hand after the posting
// answered false, the transaction keeps nothing of it on any node; run
// through the host's rerun helper, the posting counts once on every node.
TEST_F(GaleraTest, APostingThatMeetsALockWaitAfterItsFirstWriteIsKeptWholeOrNowhere) {
  const std::string x = "cWhCode='01' AND cInvCode='A01'";  // 120
  EnableLedger(*Kit::Open(NodeTarget(0)));
  const bool undoes = NodesUndoWritesToSavepoints(*Kit::Open(NodeTarget(0)));
  ConnectionOptions brief;
  brief.busy_timeout = std::chrono::seconds(1);
  auto other_kit = Kit::Open(NodeTarget(0));
  other_kit->SetPostingContext({"GWAIT", "bob"});
  clsStock other;
  other.SetMessageBox(std::make_shared<RecordingMessageBox>());
  ASSERT_TRUE(other.Init(other_kit));
  const auto hold_the_reference = [&] {
    other_kit->connection().BeginTrans();
    ASSERT_TRUE(other.ModifyCurrentQuantity("02", "A01", "", "", 1, 0));
  };
  auto kit = Kit::Open(NodeTarget(0), brief);
  kit->SetPostingContext({"GWAIT", "ann"});
  auto box = std::make_shared<RecordingMessageBox>();
  clsStock stock;
  stock.SetMessageBox(box);
  ASSERT_TRUE(stock.Init(kit));
  const auto post = [&] { return stock.ModifyCurrentQuantity("01", "A01", "", "", 1, 0); };
  const auto on_every_node = [&](const std::string& sql, const std::vector<std::string>& rows) {
    for (int node = 0; node < 3; ++node) {
      EXPECT_EQ(Rows(*Kit::Open(NodeTarget(node)), sql), rows) << "node " << node + 1;
    }
  };

  {
    SCOPED_TRACE("committed by hand");
    hold_the_reference();
    kit->connection().BeginTrans();
    EXPECT_FALSE(post());
    ASSERT_FALSE(box->messages.empty());
    EXPECT_EQ(box->messages.back().number, kLockConflict);
    EXPECT_EQ(FailureNumber([&] { kit->connection().CommitTrans(); }), undoes ? 0 : kLockConflict);
    other_kit->connection().RollbackTrans();
    on_every_node("SELECT iQuantity FROM CurrentStock WHERE " + x, {"120"});
    on_every_node("SELECT COUNT(*) FROM StockMovement WHERE cReference='GWAIT'", {"0"});
  }
  {
    SCOPED_TRACE("run again by the host's rerun helper");
    box->messages.clear();
    hold_the_reference();
    int attempts = 0;
    EXPECT_TRUE(kit->RunTransaction([&] {
      // The other host gives up once the first attempt has failed.
      if (++attempts == 2) other_kit->connection().RollbackTrans();
      return post();
    }));
    EXPECT_EQ(attempts, 2);
    on_every_node("SELECT iQuantity FROM CurrentStock WHERE " + x, {"121"});
    on_every_node("SELECT cUser FROM StockMovement WHERE cReference='GWAIT'", {"ann"});
  }
}

}  // namespace
}  // namespace quorstock::testing
