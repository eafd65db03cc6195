// Hosts posting through a Patroni cluster of three PostgreSQL nodes, each
// with its own kit on the cluster's multi-host target, while the leader is
// killed, and again while the leadership is switched over as planned. A
// posting cut by the leader's death (its COMMIT unanswered, its connection
// lost, or no leader yet to connect to) is posted again by its host with
// the same reference until it answers, so each counts exactly once. Then
// every node, the old leader back as a replica too, must hold every posting
// that answered true, once, with the same stock tables, and the account
// check finds nothing.
//
// QUORSTOCK_TEST_PATRONI names the cluster (see scripts/patroni_cluster.sh);
// without it the tests are skipped, unless QUORSTOCK_REQUIRE_PATRONI is set.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

constexpr char kNoNegativeBatchOut[] = "批次管理存货，不能负出库！";

std::vector<std::string> Words(const char* text) {
  std::vector<std::string> words;
  std::istringstream in(text != nullptr ? text : "");
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Runs a command of the cluster's control program; its output, trimmed, or
// nothing with `ok` false when it failed.
std::string Control(const std::string& command, bool* ok = nullptr) {
  const char* ctl = std::getenv("QUORSTOCK_TEST_PATRONI_CTL");
  std::string out;
  FILE* pipe = popen((ShellQuote(ctl != nullptr ? ctl : "false") + " " + command).c_str(), "r");
  if (pipe == nullptr) {
    if (ok != nullptr) *ok = false;
    return out;
  }
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  const int status = pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  if (ok != nullptr) *ok = status == 0;
  return out;
}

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

// The kinds of posting a host makes, in turn.
enum Kind { kExistingRow, kNewRow, kLastUnits, kVoucher, kKinds };

// What one host saw. Every posting ends answered: true, or refused for good
// (a draw the batch no longer covers); one that failed any other way is
// posted again with its reference.
struct HostReport {
  int postings = 0;
  int trues[kKinds] = {};
  int refusals = 0;
  int reruns = 0;    // postings posted again after a failure
  int unknown = 0;   // failures whose outcome the library called unknown
  int given_up = 0;  // postings that never answered
  int trues_after_event = 0;
  std::vector<std::string> true_references;  // "REF|kind" per movement
  std::vector<Clock::time_point> true_times;
  std::string first_failure;
  std::string last_failure;
};

class PatroniTest : public ::testing::Test {
 protected:
  static constexpr int kHosts = 4;

  void SetUp() override {
    const char* uri = std::getenv("QUORSTOCK_TEST_PATRONI");
    if (uri == nullptr || *uri == '\0') {
      if (std::getenv("QUORSTOCK_REQUIRE_PATRONI") != nullptr) {
        FAIL() << "QUORSTOCK_REQUIRE_PATRONI is set but QUORSTOCK_TEST_PATRONI is not";
      }
      GTEST_SKIP() << "QUORSTOCK_TEST_PATRONI is not set: no Patroni cluster to test on "
                      "(scripts/patroni_cluster.sh, patroni_cluster_start)";
    }
    nodes_ = Words(std::getenv("QUORSTOCK_TEST_PATRONI_NODES"));
    ASSERT_EQ(nodes_.size(), 3u) << "QUORSTOCK_TEST_PATRONI_NODES names three nodes";
    // A test that failed before the cluster was whole again leaves it whole
    // for the next.
    bool ok = false;
    Control("wait-healthy", &ok);
    ASSERT_TRUE(ok) << "the cluster is not healthy";
    const std::string full = uri;
    const size_t at = full.rfind('@');
    const size_t slash = full.find('/', at);
    const size_t query = full.find('?', slash);
    credentials_ = full.substr(0, at + 1);
    query_ = query == std::string::npos ? "" : full.substr(query);
    std::random_device rd;
    static int counter = 0;
    database_ = "qs_patroni_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
                std::to_string(rd() % 100000);
    cluster_ = full.substr(0, slash + 1) + database_ + query_;
    Kit::Open(full)->Execute(Statement("CREATE DATABASE ") << database_);
    // libpq tries the next host only when one cannot be reached, not when
    // it refuses the database: a replica that has not yet replayed the
    // CREATE DATABASE would end the kit's connect at the first host.
    {
      const std::string leader = Control("leader");
      const int n = std::atoi(leader.c_str());
      ASSERT_TRUE(n >= 1 && n <= 3) << leader;
      const std::string lsn = Rows(*Kit::Open(credentials_ + nodes_[n - 1] + "/quorstock"),
                                   "SELECT CAST(pg_current_wal_lsn() AS text)")
                                  .at(0);
      for (int k = 1; k <= 3; ++k) WaitForReplay(credentials_ + nodes_[k - 1] + "/quorstock", lsn);
    }
    CreateAccount(Kit::Open(cluster_)->connection(), /*demo=*/true, /*ledger=*/true);
    // The last units of a batch, which the hosts draw on together.
    auto kit = Kit::Open(cluster_);
    kit->Execute(Statement(
        "INSERT INTO RdRecords (AutoID, cInvCode, iQuantity, iNum, iSOutQuantity, iSoutNum) "
        "VALUES (601, 'B01', 24, 24, 0, 0)"));
    kit->Execute(Statement(
        "INSERT INTO MainBatch (RdID, cWhCode, cInvCode, bIsNull) VALUES (601, '01', 'B01', 0)"));
    before_ = {Number(*kit,
                      "SELECT iQuantity FROM CurrentStock WHERE cWhCode='01' AND "
                      "cInvCode='A01'"),
               Number(*kit,
                      "SELECT iQuantity FROM CurrentStock WHERE cWhCode='02' AND "
                      "cInvCode='A01'"),
               Number(*kit, "SELECT iSOutQuantity FROM RdRecords WHERE AutoID=503")};
  }

  void TearDown() override {
    if (database_.empty()) return;
    Control("wait-healthy");
    try {
      Kit::Open(credentials_ + HostList() + "/quorstock" + query_)
          ->Execute(Statement("DROP DATABASE IF EXISTS ") << database_ << " WITH (FORCE)");
    } catch (const Failure&) {
      // The cluster is thrown away after the run; a leftover database is
      // harmless.
    }
  }

  std::string HostList() const {
    std::string hosts;
    for (const std::string& node : nodes_) hosts += (hosts.empty() ? "" : ",") + node;
    return hosts;
  }

  // Node n (1 to 3) alone, whatever its role: a replica answers reads.
  std::string NodeTarget(int n) const { return credentials_ + nodes_[n - 1] + "/" + database_; }

  // One posting of `kind`, under `reference`, by the host's service object.
  static bool PostOnce(Kind kind, Kit& kit, clsStock& stock) {
    switch (kind) {
      case kExistingRow:
        return stock.ModifyCurrentQuantity("01", "A01", "", "", 1, 0);
      case kNewRow:
        return stock.ModifyCurrentQuantity("02", "D01", "", "", 1, 0);
      case kLastUnits:
        return stock.BatchModifySumOut(601, 1, 1);
      case kVoucher:
        // An on-hand posting and an issued one: the kinds keep one
        // reference apart.
        return kit.RunTransaction([&] {
          return stock.ModifyCurrentQuantity("02", "A01", "", "", 1, 0) &&
                 stock.ModifyInVouchSumOut(503, 1, 0);
        });
      default:
        return false;
    }
  }

  // Runs the hosts, each on its own kit on the cluster's target, posting
  // until `stop`; `event` runs meanwhile once kBefore postings answered
  // true, and the hosts go on until each has kAfter trues after it.
  std::vector<HostReport> RunHosts(const std::function<void()>& event) {
    constexpr int kBefore = 40;
    constexpr int kAfter = 12;
    std::vector<HostReport> reports(kHosts);
    std::atomic<int> trues{0};
    std::atomic<bool> event_done{false};
    std::atomic<bool> stop{false};
    // Read while the hosts run, so apart from the reports.
    std::vector<std::atomic<int>> after_event(kHosts);
    std::vector<std::thread> hosts;
    for (int h = 0; h < kHosts; ++h) {
      hosts.emplace_back([&, h] {
        HostReport& report = reports[h];
        auto kit = Kit::Open(cluster_);
        auto box = std::make_shared<RecordingMessageBox>();
        clsStock stock;
        stock.SetMessageBox(box);
        if (!stock.Init(kit)) {
          report.first_failure = "Init failed";
          return;
        }
        for (int i = 0; !stop && i < 5000; ++i) {
          const Kind kind = static_cast<Kind>(i % kKinds);
          const std::string reference = "H" + std::to_string(h) + "P" + std::to_string(i);
          kit->SetPostingContext({reference, "host" + std::to_string(h)});
          ++report.postings;
          const auto give_up = Clock::now() + std::chrono::minutes(2);
          for (bool first = true;; first = false) {
            if (!first) ++report.reruns;
            box->messages.clear();
            bool posted = false;
            std::string failure;
            try {
              posted = PostOnce(kind, *kit, stock);
            } catch (const Failure& f) {
              failure = f.description();
            }
            for (const auto& m : box->messages) {
              if (m.text != kNoNegativeBatchOut && failure.empty()) {
                failure = m.text + " (" + std::to_string(m.number) + ": " + m.description + ")";
              }
              if (m.description.find("is unknown") != std::string::npos) ++report.unknown;
            }
            if (posted) {
              ++report.trues[kind];
              report.true_times.push_back(Clock::now());
              if (event_done) ++after_event[h];
              if (kind == kVoucher) {
                report.true_references.push_back(reference + "|issued");
                report.true_references.push_back(reference + "|onhand");
              } else {
                report.true_references.push_back(reference +
                                                 (kind == kLastUnits ? "|issued" : "|onhand"));
              }
              ++trues;
              break;
            }
            // A draw the batch no longer covers answers false with its
            // refusal, or with nothing shown once the batch is used up.
            if (failure.empty()) {
              ++report.refusals;
              break;
            }
            if (report.first_failure.empty()) report.first_failure = failure;
            report.last_failure = failure;
            if (Clock::now() > give_up) {
              ++report.given_up;
              break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }
      });
    }
    const auto give_up = Clock::now() + std::chrono::minutes(3);
    while (trues < kBefore && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    event();
    event_done = true;
    const auto enough = [&] {
      return std::all_of(after_event.begin(), after_event.end(),
                         [&](const std::atomic<int>& n) { return n >= kAfter; });
    };
    while (!enough() && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop = true;
    for (std::thread& t : hosts) t.join();
    for (int h = 0; h < kHosts; ++h) reports[h].trues_after_event = after_event[h];
    return reports;
  }

  // Waits until node n has replayed what the leader had written when asked.
  void WaitForReplay(const std::string& target, const std::string& lsn) {
    const auto give_up = Clock::now() + std::chrono::minutes(1);
    std::string last;
    while (Clock::now() < give_up) {
      try {
        auto kit = Kit::Open(target);
        if (Number(*kit,
                   "SELECT CASE WHEN NOT pg_is_in_recovery() OR pg_wal_lsn_diff("
                   "pg_last_wal_replay_lsn(), '" +
                       lsn + "') >= 0 THEN 1 ELSE 0 END") == 1) {
          return;
        }
        last = "behind " + lsn;
      } catch (const Failure& f) {
        last = f.description();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "a node did not replay the leader's WAL: " << last;
  }

  // Everything that answered true is on every node once, and nothing else
  // is; the figures are those the postings make; the nodes hold the same
  // stock tables and the account check finds nothing.
  void ExpectEveryNodeHoldsWhatAnsweredTrue(const std::vector<HostReport>& reports,
                                            const std::string& what) {
    bool ok = false;
    const std::string leader_text = Control("wait-healthy", &ok);
    ASSERT_TRUE(ok) << "the cluster did not become healthy again";
    const int leader = std::atoi(leader_text.c_str());
    ASSERT_TRUE(leader >= 1 && leader <= 3) << leader_text;
    const std::string lsn =
        Rows(*Kit::Open(NodeTarget(leader)), "SELECT CAST(pg_current_wal_lsn() AS text)").at(0);
    int trues[kKinds] = {};
    int postings = 0, reruns = 0, unknown = 0;
    std::vector<std::string> expected;
    std::vector<Clock::time_point> times;
    for (size_t h = 0; h < reports.size(); ++h) {
      const HostReport& r = reports[h];
      SCOPED_TRACE("host " + std::to_string(h));
      EXPECT_EQ(r.given_up, 0) << "a posting never answered; first failure: " << r.first_failure;
      EXPECT_GT(r.trues_after_event, 0) << "the host went on through the new leader";
      for (int k = 0; k < kKinds; ++k) trues[k] += r.trues[k];
      postings += r.postings;
      reruns += r.reruns;
      unknown += r.unknown;
      expected.insert(expected.end(), r.true_references.begin(), r.true_references.end());
      times.insert(times.end(), r.true_times.begin(), r.true_times.end());
      if (!r.first_failure.empty()) {
        std::printf("[ patroni  ] host %zu first failure: %s\n  last: %s\n", h,
                    r.first_failure.c_str(), r.last_failure.c_str());
      }
    }
    std::sort(expected.begin(), expected.end());
    std::sort(times.begin(), times.end());
    double gap = 0;
    for (size_t i = 1; i < times.size(); ++i) {
      gap = std::max(gap, std::chrono::duration<double>(times[i] - times[i - 1]).count());
    }
    std::printf(
        "[ patroni  ] %s: %d postings, %d true (%d, %d, %d, %d by kind), %d reruns (%d after an "
        "unknown outcome), longest time without a posting answering true %.2f s\n",
        what.c_str(), postings, trues[0] + trues[1] + trues[2] + trues[3], trues[0], trues[1],
        trues[2], trues[3], reruns, unknown, gap);
    std::fflush(stdout);
    EXPECT_LT(gap, 60) << "the hosts went on within a minute";

    const char* const tables[] = {
        "SELECT cWhCode, cInvCode, cFree1, cFree2, iQuantity, iNum, fOutQuantity, fOutNum, "
        "fInQuantity, fInNum FROM CurrentStock ORDER BY cWhCode, cInvCode, cFree1, cFree2",
        "SELECT AutoID, cInvCode, iQuantity, iNum, iSOutQuantity, iSoutNum FROM RdRecords "
        "ORDER BY AutoID",
        "SELECT RdID, cWhCode, cInvCode, cFree1, cFree2, bIsNull FROM MainBatch ORDER BY RdID",
        "SELECT * FROM StockMovement ORDER BY AutoID"};
    std::vector<std::vector<std::string>> first;
    for (int n = 1; n <= 3; ++n) {
      SCOPED_TRACE("node " + std::to_string(n) + (n == leader ? " (leader)" : " (replica)"));
      WaitForReplay(NodeTarget(n), lsn);
      try {
        auto kit = Kit::Open(NodeTarget(n));
        EXPECT_EQ(Number(*kit, "SELECT CASE WHEN pg_is_in_recovery() THEN 1 ELSE 0 END"),
                  n == leader ? 0 : 1);
        std::vector<std::string> movements =
            Rows(*kit, "SELECT cReference, cKind FROM StockMovement WHERE bOpening=0");
        std::sort(movements.begin(), movements.end());
        EXPECT_EQ(movements, expected)
            << "the movements are the postings that answered true, each once";
        EXPECT_EQ(Number(*kit,
                         "SELECT iQuantity FROM CurrentStock WHERE cWhCode='01' AND "
                         "cInvCode='A01'"),
                  before_[0] + trues[kExistingRow]);
        EXPECT_EQ(Number(*kit,
                         "SELECT COUNT(*) FROM CurrentStock WHERE cWhCode='02' AND "
                         "cInvCode='D01'"),
                  trues[kNewRow] > 0 ? 1 : 0);
        EXPECT_EQ(Number(*kit,
                         "SELECT COALESCE(SUM(iQuantity), 0) FROM CurrentStock WHERE "
                         "cWhCode='02' AND cInvCode='D01'"),
                  trues[kNewRow]);
        EXPECT_EQ(Number(*kit, "SELECT iSOutQuantity FROM RdRecords WHERE AutoID=601"),
                  trues[kLastUnits]);
        EXPECT_EQ(Number(*kit,
                         "SELECT iQuantity FROM CurrentStock WHERE cWhCode='02' AND "
                         "cInvCode='A01'"),
                  before_[1] + trues[kVoucher]);
        EXPECT_EQ(Number(*kit, "SELECT iSOutQuantity FROM RdRecords WHERE AutoID=503"),
                  before_[2] + trues[kVoucher]);
        for (const AccountFinding& finding : CheckAccount(kit)) {
          if (!finding.notice) {
            ADD_FAILURE() << "account check: " << finding.check << " in " << finding.table;
          }
        }
        for (size_t t = 0; t < std::size(tables); ++t) {
          std::vector<std::string> rows = Rows(*kit, tables[t]);
          if (first.size() <= t) {
            first.push_back(std::move(rows));
          } else {
            EXPECT_EQ(rows, first[t]) << "differs from the node read first: " << tables[t];
          }
        }
      } catch (const Failure& failure) {
        ADD_FAILURE() << failure.description();
      }
    }
    EXPECT_LE(trues[kLastUnits], 24) << "never more drawn than the batch held";
  }

  std::vector<std::string> nodes_;
  std::string credentials_;  // "postgresql://USER:PASSWORD@"
  std::string query_;        // "?target_session_attrs=read-write"
  std::string database_;
  std::string cluster_;  // every node, the test's database
  std::array<double, 3> before_ = {};
};

// The leader's every process is SIGKILLed under the postings, as a crashed
// machine: the synchronous standby takes over once the leader key expires,
// the hosts' kits find it on their next call, and the old leader comes back
// as a replica of it (through pg_rewind where it had gone further).
TEST_F(PatroniTest, TheLeaderKilledUnderThePostingsLosesNoneAndRejoinsAlike) {
  int killed = 0;
  const std::vector<HostReport> reports = RunHosts([&] {
    bool ok = false;
    killed = std::atoi(Control("kill-leader", &ok).c_str());
    EXPECT_TRUE(ok) << "the leader could not be killed";
  });
  ASSERT_TRUE(killed >= 1 && killed <= 3);
  ExpectEveryNodeHoldsWhatAnsweredTrue(reports,
                                       "leader node " + std::to_string(killed) + " killed");
  EXPECT_NE(std::atoi(Control("leader").c_str()), killed) << "the killed node leads again";
}

// A planned switchover: the leader stops and the synchronous standby takes
// over. A posting the stop cut is run again by the helpers that rerun it
// (the host's transaction helper, the host's retry with its reference), and
// none fails for good.
TEST_F(PatroniTest, APlannedSwitchoverUnderThePostingsLosesNoneAndFailsNone) {
  const int before = std::atoi(Control("leader").c_str());
  const std::vector<HostReport> reports = RunHosts([&] {
    bool ok = false;
    Control("switchover", &ok);
    EXPECT_TRUE(ok) << "the switchover was refused";
  });
  ExpectEveryNodeHoldsWhatAnsweredTrue(reports, "switchover from node " + std::to_string(before));
  EXPECT_NE(std::atoi(Control("leader").c_str()), before);
}

}  // namespace
}  // namespace quorstock::testing
