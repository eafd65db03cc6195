// The Patroni run: host processes post ModifyCurrentQuantity and
// ModifyInVouchSumOut through the library to one account on a Patroni
// cluster of three PostgreSQL nodes with synchronous replication, through
// its multi-host target (libpq finds the leader), and to the same account
// on a single plain PostgreSQL server, both through the native engine, in
// rounds that take turns: 1, 4 and 16 hosts, postings spread over many rows
// and crowded onto a few. Every posting carries a reference of its own
// into the movement ledger, and a host posts a failed one again with the
// same reference until it answers, so each applies once. After every round
// every node must hold what the true postings moved, and the ledger one
// movement per true posting and nothing else.
//
// Then two rounds with an event under 4 hosts: the leader's every process
// SIGKILLed (a failover once its key expires), and a planned switchover.
// The hosts go on through the new leader without being restarted; the
// round reports the longest time in which no host's posting answered true,
// the postings cut with an unknown outcome and posted again, and whether
// every node, the old leader back as a replica too, holds each true
// posting once.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/account.h"
#include "bench/processes.h"
#include "bench/run.h"
#include "bench/scenario.h"
#include "bench/shared_postings.h"
#include "quorstock/failure.h"
#include "quorstock/ledger.h"
#include "quorstock/message_box.h"
#include "schema/schema.h"

namespace quorstock::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kAccountRows = 2000;
constexpr int kSpreadRows = 400;
constexpr int kHotRows = 4;
constexpr int kEventHosts = 4;
// The hosts post this long before the event, and each goes on this long
// after its first true posting past it.
constexpr double kBeforeEvent = 2;
constexpr double kAfterEvent = 2;
// A posting that has not answered by then is given up (and the round
// fails): a host waits this long for a leader.
constexpr double kGiveUp = 120;

double Now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// Keeps what the library shows: a failure (the cause it was shown for)
// means the posting did not answer, a plain message a refusal.
class FailureLog : public MessageBox {
 public:
  Answer Show(const std::string& text, Buttons buttons, Icon, const std::string&) override {
    ++count;
    last = text;
    return FirstButton(buttons);
  }
  Answer ShowFailure(const std::string& text, Buttons buttons, Icon, const std::string&,
                     const Failure& cause) override {
    ++count;
    failed = true;
    last = text + " (" + std::to_string(cause.number()) + ": " + cause.description() + ")";
    if (cause.description().find("is unknown") != std::string::npos) unknown = true;
    return FirstButton(buttons);
  }
  void Clear() { failed = unknown = false; }

  uint64_t count = 0;
  std::string last;
  bool failed = false;
  bool unknown = false;  // the failure left the posting's outcome unknown
};

// Set in a page every process shares, by the process that runs the event.
struct EventClock {
  std::atomic<double> started{0};
  std::atomic<double> done{0};  // when its command returned; 0 before
};

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// Runs a command of the cluster's control program; its output (what it
// said on standard error too), trimmed.
// Throws std::runtime_error when it fails.
std::string Control(const std::string& command) {
  const char* ctl = std::getenv("QUORSTOCK_TEST_PATRONI_CTL");
  if (ctl == nullptr || *ctl == '\0') throw std::runtime_error("QUORSTOCK_TEST_PATRONI_CTL unset");
  std::fflush(nullptr);
  FILE* pipe = popen((ShellQuote(ctl) + " " + command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  const int status = pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  if (status != 0) throw std::runtime_error("the cluster's " + command + " failed: " + out);
  return out;
}

// What a host does in a round: post to `rows` through `target` until
// `seconds` passed or, with an event, until it went on for a while past it.
struct HostPlan {
  std::string target;
  const std::vector<SharedRow>* rows = nullptr;
  double seconds = 0;
  uint64_t seed = 0;
  std::string prefix;  // of the round's references
  const EventClock* event = nullptr;
};

// Each posting under a reference of its own, posted again with it after a
// failure until it answers true or is refused. Reports its Tally and Moved,
// then the times of its true postings and their "reference|kind" lines.
Report Host(const HostPlan& plan, int index, const std::function<void()>& start_signal) {
  Tally tally;
  PostingPicker picker(*plan.rows, plan.seed);
  std::vector<double> true_times;
  std::string references;
  try {
    LibrarySide side(plan.target);
    auto box = std::make_shared<FailureLog>();
    side.stock.SetMessageBox(box);
    const std::string prefix = plan.prefix + "h" + std::to_string(index) + "p";
    start_signal();
    const double start = Now();
    double first_after_event = 0;
    for (uint64_t i = 0;; ++i) {
      const double now = Now();
      if (plan.event == nullptr) {
        if (now >= start + plan.seconds) break;
      } else if (first_after_event > 0 && now >= first_after_event + kAfterEvent) {
        break;
      } else if (now >= start + kGiveUp) {
        CopyText(tally.error, "the hosts did not go on after the event");
        break;
      }
      const Posting p = picker.Next();
      const std::string reference = prefix + std::to_string(i);
      side.kit->SetPostingContext({reference, "bench"});
      bool unknown = false, failed = false;
      const double give_up = Now() + kGiveUp;
      for (bool first = true;; first = false) {
        if (!first) ++tally.reruns;
        box->Clear();
        bool ok = false;
        try {
          ok = Post(side, (*plan.rows)[p.row], p);
        } catch (const Failure& f) {
          box->failed = true;
          box->last = f.description();
        }
        ++tally.calls;
        unknown = unknown || box->unknown;
        failed = failed || box->failed;
        if (ok) {
          ++tally.accepted;
          picker.Applied(p);
          const double at = Now();
          true_times.push_back(at);
          references += reference + (p.stock ? "|onhand\n" : "|issued\n");
          if (plan.event != nullptr && first_after_event == 0) {
            const double done = plan.event->done.load();
            if (done > 0 && at > done) first_after_event = at;
          }
          break;
        }
        if (!box->failed) {
          ++tally.refused;
          if (tally.message[0] == '\0') {
            CopyText(tally.message, std::string(PostingName(p)) + ": " + box->last);
          }
          break;
        }
        if (tally.message[0] == '\0') {
          CopyText(tally.message, std::string(PostingName(p)) + ": " + box->last);
        }
        if (Now() > give_up) {
          ++tally.given_up;
          break;
        }
        // No leader yet: ask again soon, not in a tight loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (unknown) ++tally.unknown;
      if (failed) ++tally.cut;
      if (tally.given_up > 0) {
        CopyText(tally.error, "a posting never answered: " + box->last);
        break;
      }
    }
    tally.seconds = Now() - start;
    tally.messages = box->count;
  } catch (const Failure& f) {
    CopyText(tally.error, f.description());
  } catch (const std::exception& e) {
    CopyText(tally.error, e.what());
  }
  Report report;
  report.Put(tally);
  report.PutVector(picker.moved());
  report.PutVector(true_times);
  report.PutText(references);
  return report;
}

// The process that runs the event once the hosts posted a while. Reports
// the leader before and after, and what went wrong.
Report EventRunner(const std::string& command, EventClock* clock,
                   const std::function<void()>& start_signal) {
  std::string error, before, after;
  try {
    before = Control("leader");
    start_signal();
    std::this_thread::sleep_for(std::chrono::duration<double>(kBeforeEvent));
    clock->started = Now();
    Control(command);
    clock->done = Now();
    // The hosts wait for a new leader whatever the command waited for.
    for (int i = 0; i < 600 && after.empty(); ++i) {
      try {
        after = Control("leader");
        if (after == before) after.clear();
      } catch (const std::exception&) {
        // No leader yet.
      }
      if (after.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (clock->done == 0) clock->done = Now();
  Report report;
  report.PutText(before);
  report.PutText(after);
  report.PutText(error);
  return report;
}

// ---- reading what the nodes hold ----

std::vector<std::string> Words(const char* text) {
  std::vector<std::string> words;
  std::istringstream in(text != nullptr ? text : "");
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string Scalar(Kit& kit, const std::string& sql) {
  auto rs = kit.OpenRecordset(Statement(sql));
  return rs->Eof() ? std::string() : rs->Fields(0).ToText();
}

// Every shared row's stock quantity and issued quantity on `target`.
Moved ReadRows(const std::string& target, const std::vector<SharedRow>& rows) {
  auto kit = Kit::Open(target);
  std::map<std::string, double> stock;
  for (auto rs = kit->OpenRecordset(
           Statement("SELECT cWhCode, cInvCode, iQuantity FROM CurrentStock "
                     "WHERE COALESCE(cFree1, '') = '' AND COALESCE(cFree2, '') = ''"));
       !rs->Eof(); rs->MoveNext()) {
    stock[rs->Fields(0).ToText() + "\t" + rs->Fields(1).ToText()] = rs->Fields(2).ToDouble();
  }
  std::map<int64_t, double> issued;
  for (auto rs = kit->OpenRecordset(
           Statement("SELECT AutoID, COALESCE(iSOutQuantity, 0) FROM RdRecords"));
       !rs->Eof(); rs->MoveNext()) {
    issued[static_cast<int64_t>(rs->Fields(0).ToDouble())] = rs->Fields(1).ToDouble();
  }
  Moved values;
  for (const SharedRow& r : rows) {
    values.push_back(stock.at(r.stock.wh + "\t" + r.stock.inv));
    values.push_back(issued.at(r.inbound.id));
  }
  return values;
}

// The ledger's "reference|kind" lines of the references starting with
// `prefix`, sorted.
std::vector<std::string> Movements(const std::string& target, const std::string& prefix) {
  auto kit = Kit::Open(target);
  std::vector<std::string> lines;
  for (auto rs = kit->OpenRecordset(Statement("SELECT cReference, cKind FROM StockMovement "
                                              "WHERE bOpening = 0 AND cReference LIKE ")
                                        .Code(prefix + "%"));
       !rs->Eof(); rs->MoveNext()) {
    lines.push_back(rs->Fields(0).ToText() + "|" + rs->Fields(1).ToText());
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// How many lines one sorted list has that the other lacks.
int Difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  for (size_t i = 0; i < out.size() && i < 3; ++i) {
    std::fprintf(stderr, "  movement off: %s\n", out[i].c_str());
  }
  return static_cast<int>(out.size());
}

// One account on a PostgreSQL server or cluster, and the targets that reach
// it: the one hosts post through and, per node, one that reads that node.
struct Side {
  std::string name;  // "patroni" or "single"
  std::string target;
  std::vector<std::string> nodes;
  bool replicated = false;
};

void WaitForReplay(const std::string& node, const std::string& lsn) {
  const double give_up = Now() + 60;
  std::string last;
  while (Now() < give_up) {
    try {
      auto kit = Kit::Open(node);
      if (Scalar(*kit,
                 "SELECT CASE WHEN NOT pg_is_in_recovery() OR pg_wal_lsn_diff("
                 "pg_last_wal_replay_lsn(), '" +
                     lsn + "') >= 0 THEN 1 ELSE 0 END") == "1") {
        return;
      }
      last = "behind " + lsn;
    } catch (const Failure& f) {
      last = f.description();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("a node did not replay the leader's WAL: " + last);
}

// Once every node replayed what the leader wrote so far: on a replica, a
// read then sees every commit the hosts saw answered.
void WaitForNodes(const Side& side) {
  if (!side.replicated) return;
  const std::string lsn =
      Scalar(*Kit::Open(side.target), "SELECT CAST(pg_current_wal_lsn() AS text)");
  for (const std::string& node : side.nodes) WaitForReplay(node, lsn);
}

// ---- rounds ----

struct Round {
  std::string side, workload, event;
  int hosts = 0;
  int round = 0;
  RoundTotal sum;
  double per_second = 0;
  int lost = 0;           // shared-row figures on any node off what was posted
  int movements_off = 0;  // ledger lines on any node off the true postings
  int replicas_checked = 0;
  // An event's round: the leader before and after, the longest time
  // without a true posting, the time from the event's start to the end of
  // that gap (postings going again), and the hosts that posted true after
  // the event.
  std::string leader_before, leader_after;
  double gap = 0, recovered = 0;
  int hosts_after = 0;
};

Round RunRound(const Side& side, const std::string& workload, const std::vector<SharedRow>& rows,
               int hosts, double seconds, int number, const std::string& prefix,
               const std::string& event) {
  Round round;
  round.side = side.name;
  round.workload = workload;
  round.event = event;
  round.hosts = hosts;
  round.round = number;
  round.sum.moved.assign(rows.size() * 2, 0.0);
  const Moved before = ReadRows(side.target, rows);

  EventClock* clock = nullptr;
  if (!event.empty()) {
    void* page = mmap(nullptr, sizeof(EventClock), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) throw std::runtime_error("mmap");
    clock = new (page) EventClock;
  }
  HostPlan plan;
  plan.target = side.target;
  plan.rows = &rows;
  plan.seconds = seconds;
  plan.prefix = prefix;
  plan.event = clock;
  const std::vector<Report> reports =
      RunTogether(hosts + (clock != nullptr ? 1 : 0), [&](int i, const std::function<void()>& go) {
        if (i == hosts) return EventRunner(event, clock, go);
        HostPlan mine = plan;
        mine.seed = static_cast<uint64_t>(number) * 1000 + static_cast<uint64_t>(i);
        return Host(mine, i, go);
      });

  std::vector<double> times;
  std::vector<std::string> expected;
  for (int i = 0; i < hosts; ++i) {
    Report report = AddReport(reports[static_cast<size_t>(i)], &round.sum);
    std::vector<double> t;
    std::string references;
    report.GetVector(&t);
    report.GetText(&references);
    if (clock != nullptr &&
        std::any_of(t.begin(), t.end(), [&](double x) { return x > clock->done.load(); })) {
      ++round.hosts_after;
    }
    times.insert(times.end(), t.begin(), t.end());
    std::istringstream lines(references);
    for (std::string line; std::getline(lines, line);) expected.push_back(line);
  }
  std::sort(expected.begin(), expected.end());
  std::sort(times.begin(), times.end());
  double gap_end = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    if (times[i] - times[i - 1] > round.gap) {
      round.gap = times[i] - times[i - 1];
      gap_end = times[i];
    }
  }
  round.per_second =
      round.sum.seconds > 0 ? static_cast<double>(round.sum.total.accepted) / round.sum.seconds : 0;
  if (clock != nullptr) {
    Report report = reports.back();
    std::string error;
    if (!report.GetText(&round.leader_before) || !report.GetText(&round.leader_after) ||
        !report.GetText(&error)) {
      error = "the event's process ended without a report";
    }
    if (!error.empty() && round.sum.error.empty()) round.sum.error = error;
    round.recovered = gap_end > 0 ? gap_end - clock->started.load() : 0;
    munmap(clock, sizeof(EventClock));
    // The node that went down comes back as a replica before the check.
    Control("wait-healthy");
  }

  WaitForNodes(side);
  for (size_t n = 0; n < side.nodes.size(); ++n) {
    const std::string where = side.name + " node " + std::to_string(n + 1);
    round.lost += CountLost(before, round.sum.moved, ReadRows(side.nodes[n], rows), where);
    round.movements_off += Difference(Movements(side.nodes[n], prefix), expected);
    if (side.replicated) {
      auto kit = Kit::Open(side.nodes[n]);
      if (Scalar(*kit, "SELECT CASE WHEN pg_is_in_recovery() THEN 1 ELSE 0 END") == "1") {
        ++round.replicas_checked;
      }
    }
  }
  return round;
}

void PrintRound(const Round& r) {
  std::fprintf(
      stderr,
      "%-8s %-7s %-10s %2d hosts, round %d: %6llu true, %3llu false in %5.2f s: "
      "%7.1f/s; %llu cut (%llu unknown outcome), %llu reruns, %d figures lost, %d movements "
      "off, %d replicas checked",
      r.side.c_str(), r.workload.c_str(), r.event.empty() ? "-" : r.event.c_str(), r.hosts, r.round,
      static_cast<unsigned long long>(r.sum.total.accepted),
      static_cast<unsigned long long>(r.sum.total.refused), r.sum.seconds, r.per_second,
      static_cast<unsigned long long>(r.sum.total.cut),
      static_cast<unsigned long long>(r.sum.total.unknown),
      static_cast<unsigned long long>(r.sum.total.reruns), r.lost, r.movements_off,
      r.replicas_checked);
  if (!r.event.empty()) {
    std::fprintf(stderr,
                 "; leader %s -> %s, gap %.2f s, postings going again %.2f s after the "
                 "event began",
                 r.leader_before.c_str(), r.leader_after.c_str(), r.gap, r.recovered);
  }
  if (!r.sum.error.empty()) std::fprintf(stderr, "; error: %s", r.sum.error.c_str());
  std::fprintf(stderr, "\n");
}

// The account, made by the library, filled through the target, with the
// ledger enabled so that references apply once.
void MakeAccount(const std::string& target) {
  {
    auto kit = Kit::Open(target);
    CreateAccount(kit->connection(), false);
  }
  FillPgAccountThroughKit(target, kAccountRows);
  auto kit = Kit::Open(target);
  kit->SetPostingContext({"", "bench"});
  EnableLedger(*kit);
}

std::string WithDatabase(const std::string& url, const std::string& db) {
  const size_t at = url.rfind('@');
  const size_t slash = url.find('/', at == std::string::npos ? 0 : at);
  const size_t query = url.find('?', slash);
  return url.substr(0, slash + 1) + db + (query == std::string::npos ? "" : url.substr(query));
}

void WriteJson(const Options& o, const std::vector<Round>& rounds) {
  // When, and on which revision when the caller says (scripts/bench.sh
  // does): a page rewritten in part still says what each part measured.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", &tm);
  const char* revision = std::getenv("QUORSTOCK_BENCH_REVISION");
  std::ofstream out(o.out);
  out << "{\"date\": " << JsonText(date)
      << ", \"revision\": " << JsonText(revision != nullptr ? revision : "")
      << ", \"account_rows\": " << kAccountRows << ", \"spread_rows\": " << kSpreadRows
      << ", \"hot_rows\": " << kHotRows << ", \"seconds\": " << o.patroni_seconds
      << ", \"rounds_each\": " << o.patroni_rounds << ", \"nodes\": 3"
      << ", \"event_hosts\": " << kEventHosts << ", \"before_event_s\": " << kBeforeEvent
      << ", \"after_event_s\": " << kAfterEvent << ", \"rounds\": [";
  for (size_t i = 0; i < rounds.size(); ++i) {
    const Round& r = rounds[i];
    const Tally& t = r.sum.total;
    out << (i ? ",\n  " : "\n  ") << "{\"side\": " << JsonText(r.side)
        << ", \"workload\": " << JsonText(r.workload) << ", \"event\": " << JsonText(r.event)
        << ", \"hosts\": " << r.hosts << ", \"round\": " << r.round << ", \"calls\": " << t.calls
        << ", \"accepted\": " << t.accepted << ", \"refused\": " << t.refused
        << ", \"cut\": " << t.cut << ", \"reruns\": " << t.reruns << ", \"unknown\": " << t.unknown
        << ", \"given_up\": " << t.given_up << ", \"seconds\": " << r.sum.seconds
        << ", \"per_second\": " << r.per_second << ", \"lost\": " << r.lost
        << ", \"movements_off\": " << r.movements_off
        << ", \"replicas_checked\": " << r.replicas_checked << ", \"gap_s\": " << r.gap;
    if (!r.event.empty()) {
      out << ", \"recovered_s\": " << r.recovered << ", \"hosts_after\": " << r.hosts_after
          << ", \"leader_before\": " << JsonText(r.leader_before)
          << ", \"leader_after\": " << JsonText(r.leader_after);
    }
    out << ", \"error\": " << JsonText(r.sum.error) << ", \"message\": " << JsonText(r.sum.message)
        << "}";
  }
  out << "\n]}\n";
}

}  // namespace

int RunPatroni(const Options& o) {
  const char* cluster = std::getenv("QUORSTOCK_TEST_PATRONI");
  const char* single = std::getenv("QUORSTOCK_TEST_PG_URL");
  if (cluster == nullptr || *cluster == '\0' || single == nullptr || *single == '\0') {
    std::fprintf(stderr,
                 "stock_bench: --qs_mode=patroni needs QUORSTOCK_TEST_PATRONI (a Patroni "
                 "cluster, scripts/patroni_cluster.sh) and QUORSTOCK_TEST_PG_URL (a single "
                 "server, scripts/pg_cluster.sh)\n");
    return 2;
  }
  const std::vector<std::string> addresses = Words(std::getenv("QUORSTOCK_TEST_PATRONI_NODES"));
  if (addresses.size() != 3) {
    std::fprintf(stderr, "stock_bench: QUORSTOCK_TEST_PATRONI_NODES names three nodes\n");
    return 2;
  }
  const std::string db = "qs_patroni_" + std::to_string(getpid());
  const std::string cluster_url = cluster;
  const std::string credentials = cluster_url.substr(0, cluster_url.rfind('@') + 1);

  Side patroni{"patroni", WithDatabase(cluster_url, db), {}, true};
  for (const std::string& a : addresses) patroni.nodes.push_back(credentials + a + "/" + db);
  Side plain{"single", WithDatabase(single, db), {}, false};
  plain.nodes = {plain.target};

  auto drop = [&] {
    for (const std::string& admin :
         {WithDatabase(cluster_url, "quorstock"), WithDatabase(single, "postgres")}) {
      try {
        Kit::Open(admin)->Execute(Statement("DROP DATABASE IF EXISTS ") << db << " WITH (FORCE)");
      } catch (const Failure&) {
        // A throwaway server goes with everything on it.
      }
    }
  };

  const AccountShape shape(kAccountRows);
  const std::vector<SharedRow> spread = SharedRows(shape, kSpreadRows);
  const std::vector<SharedRow> hot(spread.begin(), spread.begin() + kHotRows);
  int status = 0;
  std::vector<Round> rounds;
  int number = 0;
  auto keep = [&](Round round) {
    PrintRound(round);
    const bool failed = !round.sum.error.empty() || round.lost != 0 || round.movements_off != 0 ||
                        round.sum.total.given_up != 0 ||
                        (!round.event.empty() && round.hosts_after != round.hosts);
    if (failed) status = 1;
    rounds.push_back(std::move(round));
  };
  try {
    Control("wait-healthy");
    Kit::Open(WithDatabase(cluster_url, "quorstock"))->Execute(Statement("CREATE DATABASE ") << db);
    Kit::Open(WithDatabase(single, "postgres"))->Execute(Statement("CREATE DATABASE ") << db);
    // libpq tries the next host only when one cannot be reached, not when
    // it refuses the database: every node has the database before the
    // multi-host target is used.
    WaitForNodes(Side{"", WithDatabase(cluster_url, "quorstock"),
                      [&] {
                        std::vector<std::string> admin;
                        for (const std::string& a : addresses) {
                          admin.push_back(credentials + a + "/quorstock");
                        }
                        return admin;
                      }(),
                      true});
    for (const Side* side : {&patroni, &plain}) MakeAccount(side->target);

    struct Workload {
      const char* name;
      const std::vector<SharedRow>* rows;
    };
    const Workload workloads[] = {{"spread", &spread}, {"hot", &hot}};
    int turn = 0;
    for (int r = 1; r <= o.patroni_rounds; ++r) {
      for (const Workload& w : workloads) {
        for (int hosts : o.patroni_hosts) {
          // Both sides back to back, the one that goes first taking turns,
          // so that a drift of the machine's load falls on both alike.
          const Side* order[2] = {&patroni, &plain};
          if (turn++ % 2 == 1) std::swap(order[0], order[1]);
          for (const Side* side : order) {
            const std::string prefix = "r" + std::to_string(++number);
            keep(RunRound(*side, w.name, *w.rows, hosts, o.patroni_seconds, r, prefix, ""));
          }
        }
      }
    }
    if (o.patroni_events) {
      for (const char* event : {"kill-leader", "switchover"}) {
        const std::string prefix = "r" + std::to_string(++number);
        keep(RunRound(patroni, "spread", spread, kEventHosts, 0, 1, prefix, event));
      }
    }
  } catch (...) {
    drop();
    throw;
  }
  drop();
  if (!o.out.empty()) WriteJson(o, rounds);
  return status;
}

}  // namespace quorstock::bench
