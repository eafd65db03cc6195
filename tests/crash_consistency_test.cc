// Hosts killed at random moments, hundreds of times, while they post stock
// changes and batch draws on one account (and, on PostgreSQL, the server
// killed and restarted under them): every posting a call confirmed is in
// the account, every other one wholly or not at all, and the account keeps
// every rule the check knows.
//
// The hosts are tests/crash_poster.cc processes, one per slot, each keeping
// a ledger of what it was about to post and what the call answered
// (tests/crash_ledger.h). Figures go to standard output.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorstock/failure.h"
#include "schema/schema.h"
#include "stock/account_check.h"
#include "tests/crash_ledger.h"
#include "tests/test_support.h"

namespace quorstock::testing {
namespace {

using namespace quorstock::crash;  // NOLINT: the test's own vocabulary
using Clock = std::chrono::steady_clock;

// The bounds of one round: whichever comes first ends it.
struct Round {
  const char* name;
  std::chrono::seconds length;
  int max_kills;
  // Server restarts, at these fractions of the round (PostgreSQL only).
  std::vector<double> restarts;
  // Whether a call that returned false must have posted nothing. Not so
  // across a server restart: a commit whose answer the dropped connection
  // lost may stand.
  bool strict;
};

struct Tally {
  int kills = 0;
  int unexpected_exits = 0;
  int server_restarts = 0;
  int checks = 0;  // checks of the account while the hosts post
};

// Runs the posting hosts against `target` with their ledgers in `dir`.
class Hosts {
 public:
  Hosts(std::string target, std::string dir) : target_(std::move(target)), dir_(std::move(dir)) {
    // The helper is built beside the test (QUORSTOCK_CRASH_POSTER names
    // another).
    const char* poster = std::getenv("QUORSTOCK_CRASH_POSTER");
    poster_ = poster != nullptr
                  ? std::string(poster)
                  : (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "crash_poster")
                        .string();
  }
  // Hosts still running after a failure are not left behind.
  ~Hosts() {
    for (Host& h : hosts_) {
      if (h.pid > 0 && kill(h.pid, SIGKILL) == 0) waitpid(h.pid, nullptr, 0);
    }
  }

  // Kills a host at a random moment, again and again, starting it anew each
  // time, for the round's length or kills; restarts the server when asked.
  // Most kills fall while a host posts (once its ledger has grown), some
  // while it is still opening the account and deciding its undecided
  // postings. Every 300 ms `check` looks at the account meanwhile.
  Tally Run(const Round& round, const std::string& restart_command,
            const std::function<void()>& check) {
    Tally tally;
    hosts_.assign(kSlots, Host{});
    for (int s = 0; s < kSlots; ++s) Start(s, round.strict, hosts_[s]);
    const auto start = Clock::now();
    size_t next_restart = 0;
    auto next_check = start;
    while (Clock::now() - start < round.length && tally.kills < round.max_kills) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (Clock::now() >= next_check) {
        check();
        ++tally.checks;
        next_check = Clock::now() + std::chrono::milliseconds(300);
      }
      const double done = std::chrono::duration<double>(Clock::now() - start).count() /
                          static_cast<double>(round.length.count());
      if (next_restart < round.restarts.size() && done >= round.restarts[next_restart]) {
        ++next_restart;
        EXPECT_EQ(std::system(restart_command.c_str()), 0) << restart_command;
        ++tally.server_restarts;
      }
      for (int s = 0; s < kSlots; ++s) {
        Host& h = hosts_[s];
        int status = 0;
        if (waitpid(h.pid, &status, WNOHANG) == h.pid) {
          // A host never ends by itself; it is counted and started again.
          ADD_FAILURE() << "host " << s << " ended by itself, status " << status;
          ++tally.unexpected_exits;
          Start(s, round.strict, h);
          continue;
        }
        const auto now = Clock::now();
        if (!h.kill_at && LedgerSize(s) > h.ledger_size + 24) {
          h.kill_at = now + std::chrono::milliseconds(rng_() % 80);
        }
        if (h.kill_at && now >= *h.kill_at) {
          Kill(h, tally);
          Start(s, round.strict, h);
        }
      }
    }
    for (Host& h : hosts_) Kill(h, tally);
    return tally;
  }

 private:
  struct Host {
    pid_t pid = -1;
    off_t ledger_size = 0;
    std::optional<Clock::time_point> kill_at;
  };

  off_t LedgerSize(int slot) const {
    struct stat st {};
    return stat(LedgerPath(dir_, slot).c_str(), &st) == 0 ? st.st_size : 0;
  }

  void Start(int slot, bool strict, Host& h) {
    h.ledger_size = LedgerSize(slot);
    h.kill_at.reset();
    if (rng_() % 10 == 0) h.kill_at = Clock::now() + std::chrono::milliseconds(rng_() % 60);
    h.pid = Spawn(slot, strict);
  }

  pid_t Spawn(int slot, bool strict) {
    const std::string seed = std::to_string(rng_());
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      // A host never outlives the test.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(125);
      // The target travels in the environment: a connection string holds a
      // password that the process list would show.
      setenv("QUORSTOCK_DB", target_.c_str(), 1);
      // Notices of the server going away and the like stay in a log.
      const std::string log = dir_ + "/host-" + std::to_string(slot) + ".log";
      const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
      if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
      execl(poster_.c_str(), poster_.c_str(), dir_.c_str(), std::to_string(slot).c_str(),
            seed.c_str(), strict ? "1" : "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid < 0) throw std::runtime_error("fork failed");
    return pid;
  }

  void Kill(Host& h, Tally& tally) {
    kill(h.pid, SIGKILL);
    int status = 0;
    waitpid(h.pid, &status, 0);
    h.pid = -1;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      ++tally.kills;
    } else {
      ADD_FAILURE() << "host ended with status " << status << " before it was killed";
      ++tally.unexpected_exits;
    }
  }

  std::string target_;
  std::string dir_;
  std::string poster_;
  std::vector<Host> hosts_;
  std::mt19937_64 rng_{std::random_device{}()};
};

// What the ledgers say about one stock key or inbound row.
struct Expectation {
  int64_t confirmed = 0;           // units that surely stand
  std::vector<int64_t> undecided;  // postings that may stand
};

struct Counts {
  int lives = 0, started = 0, confirmed = 0, refused = 0, failed = 0, in_flight = 0;
  int found_applied = 0, found_not_applied = 0, left_to_totals = 0, true_with_message = 0;
  int false_but_applied = 0;
  std::set<std::string> messages;  // of failures, and shown by calls that returned true
};

// Checks the account against every ledger; prints the figures.
void Verify(const std::string& target, const std::string& dir, bool strict, bool sqlite,
            const char* title, const Tally& tally) {
  auto kit = Kit::Open(target);
  // The slots' own postings that are still undecided (the last one of each
  // host killed at the end) are decided like at a host's start.
  for (int s = 0; s < kSlots; ++s) ResolveOwn(*kit, s, LedgerPath(dir, s), strict);

  Counts fig;
  // Every key and row, posted to or not.
  std::map<std::string, Expectation> expected;
  for (const StockKey& k : SharedKeys()) expected[KeyName(k)];
  for (const int32_t row : SharedRows()) expected["row " + std::to_string(row)];
  for (int s = 0; s < kSlots; ++s) {
    for (const StockKey& k : OwnKeys(s)) expected[KeyName(k)];
    expected["row " + std::to_string(OwnRow(s))];
  }
  for (int s = 0; s < kSlots; ++s) {
    const Ledger ledger = ReadLedger(LedgerPath(dir, s));
    for (const std::string& fault : ledger.faults) ADD_FAILURE() << "host " << s << ": " << fault;
    fig.lives += ledger.lives;
    for (const Posting& p : ledger.postings) {
      ++fig.started;
      Expectation& e = expected[p.Target()];
      switch (p.outcome) {
        case Outcome::kTrue:
          ++fig.confirmed;
          if (!p.message.empty()) {
            ++fig.true_with_message;
            fig.messages.insert(p.message.substr(0, 100));
          }
          e.confirmed += p.units;
          continue;
        case Outcome::kRefused:
          ++fig.refused;
          continue;
        case Outcome::kFailed:
          ++fig.failed;
          fig.messages.insert(p.message.substr(0, 100));
          if (p.resolved == 1) ++fig.false_but_applied;
          if (strict) continue;
          break;
        case Outcome::kNone:
          ++fig.in_flight;
          break;
      }
      if (p.resolved == 1) {
        ++fig.found_applied;
        e.confirmed += p.units;
      } else if (p.resolved == 0) {
        ++fig.found_not_applied;
      } else {
        ++fig.left_to_totals;
        e.undecided.push_back(p.units);
      }
    }
  }
  if (strict) {
    EXPECT_EQ(fig.false_but_applied, 0) << "a call that returned false posted";
  }

  // One stock row per key, whole and in its ratios, holding what the
  // ledgers confirmed plus some of the undecided postings.
  auto rs = kit->OpenRecordset(Statement(
      "SELECT AutoID, cWhCode, cInvCode, cFree1, cFree2, iQuantity, iNum, fOutQuantity, fOutNum, "
      "fInQuantity, fInNum FROM CurrentStock"));
  std::map<std::string, int> rows_per_key;
  std::map<std::string, int64_t> in_db;
  const char* figures[] = {"iQuantity", "iNum", "fOutQuantity", "fOutNum", "fInQuantity", "fInNum"};
  for (; !rs->Eof(); rs->MoveNext()) {
    auto text = [&](const char* c) {
      return rs->Fields(c).IsNull() ? std::string() : rs->Fields(c).ToText();
    };
    const std::string key =
        KeyName(text("cWhCode"), text("cInvCode"), text("cFree1"), text("cFree2"));
    ++rows_per_key[key];
    const double q = rs->Fields("iQuantity").ToDouble();
    for (int m = 1; m <= 6; ++m) {
      EXPECT_EQ(rs->Fields(figures[m - 1]).ToDouble(), m * q)
          << key << ": " << figures[m - 1] << " of a posting applied in part";
    }
    in_db[key] = static_cast<int64_t>(q * 4);
    EXPECT_EQ(static_cast<double>(in_db[key]), q * 4) << key;
    EXPECT_TRUE(expected.count(key)) << key << ": a row nobody posted to";
  }
  for (const auto& [key, n] : rows_per_key) EXPECT_EQ(n, 1) << key;

  for (const auto& [target_name, e] : expected) {
    int64_t now = 0;
    if (target_name.rfind("row ", 0) == 0) {
      const int32_t row = std::stoi(target_name.substr(4));
      auto r = kit->OpenRecordset(
          Statement("SELECT RdRecords.iQuantity, iSOutQuantity, iSoutNum, bIsNull FROM RdRecords "
                    "JOIN MainBatch ON MainBatch.RdID = RdRecords.AutoID WHERE RdRecords.AutoID=")
              .Integer(row));
      ASSERT_EQ(r->RecordCount(), 1) << target_name;
      const double issued =
          r->Fields("iSOutQuantity").IsNull() ? 0 : r->Fields("iSOutQuantity").ToDouble();
      const double num = r->Fields("iSoutNum").IsNull() ? 0 : r->Fields("iSoutNum").ToDouble();
      EXPECT_EQ(num, 4 * issued) << target_name << ": a draw applied in part";
      EXPECT_GE(issued, 0) << target_name;
      EXPECT_LE(issued, r->Fields("iQuantity").ToDouble()) << target_name << ": overdrawn";
      EXPECT_EQ(r->Fields("bIsNull").ToDouble() != 0, issued == r->Fields("iQuantity").ToDouble())
          << target_name << ": the used-up flag disagrees with the row";
      now = static_cast<int64_t>(issued * 4);
    } else {
      now = (in_db.count(target_name) ? in_db[target_name] : 0) - BaseUnits(target_name);
    }
    EXPECT_TRUE(SubsetSums(e.undecided, now - e.confirmed))
        << target_name << ": " << now << " units posted, " << e.confirmed << " confirmed, "
        << e.undecided.size() << " undecided postings cannot make up the difference";
  }

  if (sqlite) {
    EXPECT_EQ(kit->OpenRecordset(Statement("PRAGMA integrity_check"))->Fields(0).ToText(), "ok");
  }
  const std::vector<AccountFinding> findings = CheckAccount(kit);
  EXPECT_TRUE(findings.empty()) << findings.size() << " findings, the first " << findings[0].check;
  const CommandRun check = RunQuorstock("check", {{"QUORSTOCK_DB", target}});
  EXPECT_EQ(check.code, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "{\"ok\":true}\n");

  std::printf(
      "%s: %d kills (%d hosts ended otherwise), %d server restarts, %d host starts, %d checks "
      "meanwhile; %d postings started: %d returned true (%d showing a message), %d refused, %d "
      "failed (%d of them found applied), %d in flight when killed; of those in doubt %d found "
      "applied, %d found not applied, %d left to the totals\n",
      title, tally.kills, tally.unexpected_exits, tally.server_restarts, fig.lives, tally.checks,
      fig.started, fig.confirmed, fig.true_with_message, fig.refused, fig.failed,
      fig.false_but_applied, fig.in_flight, fig.found_applied, fig.found_not_applied,
      fig.left_to_totals);
  for (const std::string& m : fig.messages) std::printf("  message: %s\n", m.c_str());
  std::fflush(stdout);
  EXPECT_GT(tally.kills, 0);
  EXPECT_GT(fig.confirmed, 0);
}

// Waits until no other session works on the account's database, so that a
// killed host's server session has finished (committed or rolled back).
void WaitForOtherSessions(const std::string& target) {
  auto kit = Kit::Open(target);
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until) {
    auto rs = kit->OpenRecordset(
        Statement("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() "
                  "AND pid <> pg_backend_pid()"));
    if (rs->Fields(0).ToDouble() == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "sessions of killed hosts still open after 30 s";
}

// Checks the account while the hosts post: each rule is one statement, so
// it sees one committed state. A server that is away is passed over.
std::function<void()> CheckMeanwhile(const std::string& target) {
  auto kit = std::make_shared<std::shared_ptr<Kit>>();
  return [target, kit] {
    try {
      if (!*kit) *kit = Kit::Open(target);
      for (const AccountFinding& f : CheckAccount(*kit)) {
        ADD_FAILURE() << "while posting: " << f.check << " in " << f.table;
      }
    } catch (const Failure&) {
      kit->reset();
    }
  };
}

class CrashConsistencyTest : public AccountTest {};

TEST_P(CrashConsistencyTest, KilledHostsLoseNoConfirmedPosting) {
  ArrangeAccount(*kit_);
  const Round round{"kills", std::chrono::seconds(45), 500, {}, true};
  Hosts hosts(target_, dir_.path().string());
  const Tally tally = hosts.Run(round, "", CheckMeanwhile(target_));
  stock_.reset();
  kit_.reset();
  if (IsPostgres(GetParam())) WaitForOtherSessions(target_);
  Verify(target_, dir_.path().string(), round.strict, GetParam() == EngineKind::kSqlite,
         GetParam() == EngineKind::kSqlite ? "SQLite, hosts killed" : "PostgreSQL, hosts killed",
         tally);
}

INSTANTIATE_ENGINE_TESTS(CrashConsistencyTest);

// The command that restarts the test server at once (as after a crash), run
// as the owner of its data; empty when the test server is unknown.
std::string ImmediateRestartCommand() {
  const char* pg = std::getenv("QUORSTOCK_TEST_PG");
  const char* data = std::getenv("QUORSTOCK_TEST_PG_DATA");
  const char* pg_ctl = std::getenv("QUORSTOCK_TEST_PG_CTL");
  if (pg == nullptr || *pg == '\0' || data == nullptr || pg_ctl == nullptr) return "";
  std::string as_owner;
  struct stat st {};
  if (stat(data, &st) != 0) return "";
  if (geteuid() == 0 && st.st_uid != 0) {
    const passwd* owner = getpwuid(st.st_uid);
    if (owner == nullptr) return "";
    as_owner = "runuser -u " + ShellQuote(owner->pw_name) + " -- ";
  }
  // The server's output goes to a log of its own, never to the test's.
  return as_owner + ShellQuote(pg_ctl) + " -D " + ShellQuote(data) + " -m immediate -w -t 60 -l " +
         ShellQuote(std::string(data) + "/restart.log") + " restart >/dev/null </dev/null";
}

// Natively and over ODBC: each engine has its own way of learning that a
// COMMIT was cut off.
class CrashConsistencyServerTest : public ::testing::TestWithParam<EngineKind> {};

TEST_P(CrashConsistencyServerTest, ServerRestartsLoseNoConfirmedPosting) {
  const std::string restart = ImmediateRestartCommand();
  if (restart.empty()) {
    GTEST_SKIP() << "QUORSTOCK_TEST_PG, QUORSTOCK_TEST_PG_DATA and QUORSTOCK_TEST_PG_CTL name "
                    "the test server and how to restart it";
  }
  TempDir dir;
  ScratchDatabase database(GetParam());
  {
    auto kit = Kit::Open(database.target());
    CreateAccount(kit->connection(), false);
    ArrangeAccount(*kit);
  }
  const Round round{"server restarts", std::chrono::seconds(30), 1000, {0.25, 0.6}, false};
  Hosts hosts(database.target(), dir.path().string());
  const Tally tally = hosts.Run(round, restart, CheckMeanwhile(database.target()));
  WaitForOtherSessions(database.target());
  const std::string what = EngineKindName(GetParam()) + ", hosts killed and the server restarted";
  Verify(database.target(), dir.path().string(), round.strict, false, what.c_str(), tally);
}

INSTANTIATE_TEST_SUITE_P(PostgreSQL, CrashConsistencyServerTest,
                         ::testing::Values(EngineKind::kPostgres, EngineKind::kPostgresOdbc),
                         [](const ::testing::TestParamInfo<EngineKind>& param) {
                           return EngineKindName(param.param);
                         });

}  // namespace
}  // namespace quorstock::testing
