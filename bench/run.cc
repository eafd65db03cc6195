/*
 * Parses the benchmark's own --qs_ options out of argv and leaves every other argument for Google
 * Benchmark. It checks the values, fills in the --qs_quick defaults and resolves each server
 * target from its environment variable as the auto/on/off switch allows. The resulting Options
 * drive everything else here. Accounts turns them into one lazily opened account per engine and
 * size, Wanted and WantedName filter operations by --qs_ops, and the accounts and statements modes
 * run on them. Any bad input ends the process through Usage with status 2 rather than returning an
 * error.
 */
#include "bench/run.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/account.h"

namespace quorstock::bench {
namespace {

// Splits on commas and drops empty items, so "1000,,5," gives {"1000", "5"} and an empty value
// gives an empty list, which the checks after parsing then reject where a list must not be empty.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> items;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// Prints the problem and the option summary to stderr, then exits with status 2; since it never
// returns, callers such as the number lambda need no value after calling it.
[[noreturn]] void Usage(const std::string& problem) {
  std::fprintf(stderr,
               "stock_bench: %s\n"
               "options: --qs_mode=bench|callgrind|memory|accounts|statements|galera|concurrency|\n"
               "    ledger|ledger_callgrind|ledger_memory|ledger_history|patroni\n"
               "  --qs_quick --qs_sizes=1000,1000000 --qs_accounts=DIR --qs_work=DIR\n"
               "  --qs_ops=A,B --qs_reads=N --qs_pairs=N --qs_voucher_rows=N --qs_calls=N\n"
               "  --qs_out=FILE --qs_sqlite=on|off --qs_pg=auto|on|off\n"
               "  --qs_pgnative=auto|on|off --qs_mariadb=auto|on|off --qs_pg_rows=N "
               "--qs_galera_processes=N\n"
               "  --qs_galera_seconds=S --qs_galera_rounds=N --qs_galera_rows=N\n"
               "  --qs_conc_engine=sqlite|pg|mariadb|galera --qs_conc_hosts=1,2,4\n"
               "  --qs_conc_seconds=S --qs_conc_rounds=N --qs_conc_rows=N --qs_conc_pairs=N\n"
               "  --qs_patroni_hosts=1,4,16 --qs_patroni_seconds=S --qs_patroni_rounds=N\n"
               "  --qs_patroni_events=on|off\n"
               "  --qs_asof_movements=N --qs_history=10000,1000000 --qs_history_db=FILE,\n"
               "  and any --benchmark_... option\n",
               problem.c_str());
  std::exit(2);
}

// "off" ignores the variable; "auto" takes it when set and non-empty, or else yields the empty
// text (no MariaDB account); "on" with the variable unset or empty exits. ParseOptions has already
// rejected any other switch value.
std::string MariaDbServer(const Options& o) {
  if (o.mariadb == "off") return {};
  const char* server = std::getenv("QUORSTOCK_TEST_MARIADB");
  if (server == nullptr || *server == '\0') {
    if (o.mariadb == "on") Usage("--qs_mariadb=on needs QUORSTOCK_TEST_MARIADB");
    return {};
  }
  return server;
}

// Renders a bound parameter as SQL-like text for the statements listing only. %.17g gives enough
// digits for a double to read back unchanged, so 0.1 prints as 0.10000000000000001.
std::string ParamText(const Param& p) {
  switch (p.kind) {
    case Param::kNull:
      return "NULL";
    case Param::kInt:
      return std::to_string(p.i);
    case Param::kDouble: {
      char text[32];
      std::snprintf(text, sizeof text, "%.17g", p.d);
      return text;
    }
    case Param::kText:
      return "'" + p.text + "'";
  }
  // Reached only for a kind none of the cases covers.
  return "?";
}

}  // namespace

// An empty variable counts as unset, so --qs_pg=on with QUORSTOCK_TEST_PG set to "" exits rather
// than yielding an empty target.
std::string PgServer(const Options& o) {
  if (o.pg == "off") return {};
  const char* server = std::getenv("QUORSTOCK_TEST_PG");
  if (server == nullptr || *server == '\0') {
    if (o.pg == "on") Usage("--qs_pg=on needs QUORSTOCK_TEST_PG");
    return {};
  }
  return server;
}

std::string PgNativeServer(const Options& o) {
  if (o.pgnative == "off") return {};
  const char* server = std::getenv("QUORSTOCK_TEST_PG_URL");
  if (server == nullptr || *server == '\0') {
    if (o.pgnative == "on") Usage("--qs_pgnative=on needs QUORSTOCK_TEST_PG_URL");
    return {};
  }
  return server;
}

// The environment's account folder is read before the loop, so a --qs_accounts on the command line
// overrides it.
Options ParseOptions(int* argc, char** argv) {
  Options o;
  if (const char* dir = std::getenv("QUORSTOCK_BENCH_ACCOUNTS")) o.accounts = dir;
  // argv[0] stays in place; each argument that is not a --qs_ option moves down in order, so "prog
  // --qs_quick --benchmark_filter=x" leaves "prog --benchmark_filter=x" with argc 2.
  int kept = 1;
  // Each flag records that a value was given by hand, so the --qs_quick defaults applied after the
  // loop leave it alone whatever the order of the options.
  bool sizes_given = false, reads_given = false, pairs_given = false, rows_given = false;
  bool seconds_given = false, rounds_given = false, asof_given = false, history_given = false;
  // Given by hand, the concurrency settings stand as given even with
  // --qs_quick.
  bool conc_given = false;
  bool patroni_given = false;
  for (int i = 1; i < *argc; ++i) {
    const std::string a = argv[i];
    // A prefix test: rfind starting at position 0 can only match there.
    if (a.rfind("--qs_", 0) != 0) {
      argv[kept++] = argv[i];
      continue;
    }
    const size_t eq = a.find('=');
    // The key lies between "--qs_" and '=': "--qs_reads=64" gives key "reads" and value "64";
    // "--qs_quick" has no '=' and gets an empty value.
    const std::string key = a.substr(5, eq == std::string::npos ? std::string::npos : eq - 5);
    const std::string value = eq == std::string::npos ? "" : a.substr(eq + 1);
    // The whole value must parse as a base-10 integer and must not be negative: "", "12x" and "-3"
    // exit. Zero passes here; the checks after the loop reject it where at least 1 is needed.
    auto number = [&] {
      char* end = nullptr;
      const long long n = std::strtoll(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 0) Usage("--qs_" + key + " needs a number");
      return static_cast<int64_t>(n);
    };
    if (key == "mode") {
      o.mode = value;
    } else if (key == "quick") {
      o.quick = true;
    } else if (key == "sizes") {
      o.sizes.clear();
      for (const auto& s : SplitList(value)) o.sizes.push_back(std::atoll(s.c_str()));
      sizes_given = true;
    } else if (key == "accounts") {
      o.accounts = value;
    } else if (key == "work") {
      o.work = value;
    } else if (key == "ops") {
      o.ops = SplitList(value);
    } else if (key == "reads") {
      o.workload.reads = static_cast<int>(number());
      reads_given = true;
    } else if (key == "pairs") {
      o.workload.write_pairs = static_cast<int>(number());
      pairs_given = true;
    } else if (key == "voucher_rows") {
      o.workload.voucher_rows = static_cast<int>(number());
      rows_given = true;
    } else if (key == "calls") {
      o.calls = number();
    } else if (key == "pg") {
      o.pg = value;
    } else if (key == "pgnative") {
      o.pgnative = value;
    } else if (key == "pg_rows") {
      o.pg_rows = number();
    } else if (key == "sqlite") {
      if (value != "on" && value != "off") Usage("--qs_sqlite is on or off");
      o.sqlite = value == "on";
    } else if (key == "mariadb") {
      o.mariadb = value;
    } else if (key == "galera_processes") {
      o.galera_processes = static_cast<int>(number());
    } else if (key == "galera_seconds") {
      // Fractions are allowed ("0.5"); the !(x > 0) form also rejects NaN, which fails every
      // comparison, along with zero and negatives.
      char* end = nullptr;
      o.galera_seconds = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !(o.galera_seconds > 0)) {
        Usage("--qs_galera_seconds needs a positive number");
      }
      seconds_given = true;
    } else if (key == "galera_rounds") {
      o.galera_rounds = static_cast<int>(number());
      rounds_given = true;
    } else if (key == "galera_rows") {
      o.galera_rows = static_cast<int>(number());
    } else if (key == "conc_engine") {
      o.conc_engine = value;
    } else if (key == "conc_hosts") {
      o.conc_hosts.clear();
      for (const auto& n : SplitList(value)) o.conc_hosts.push_back(std::atoi(n.c_str()));
      conc_given = true;
    } else if (key == "conc_seconds") {
      char* end = nullptr;
      o.conc_seconds = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !(o.conc_seconds > 0)) {
        Usage("--qs_conc_seconds needs a positive number");
      }
      conc_given = true;
    } else if (key == "conc_rounds") {
      o.conc_rounds = static_cast<int>(number());
      conc_given = true;
    } else if (key == "conc_rows") {
      o.conc_rows = number();
      conc_given = true;
    } else if (key == "conc_pairs") {
      o.conc_pairs = static_cast<int>(number());
      conc_given = true;
    } else if (key == "patroni_hosts") {
      o.patroni_hosts.clear();
      for (const auto& n : SplitList(value)) o.patroni_hosts.push_back(std::atoi(n.c_str()));
      patroni_given = true;
    } else if (key == "patroni_seconds") {
      char* end = nullptr;
      o.patroni_seconds = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !(o.patroni_seconds > 0)) {
        Usage("--qs_patroni_seconds needs a positive number");
      }
      patroni_given = true;
    } else if (key == "patroni_rounds") {
      o.patroni_rounds = static_cast<int>(number());
      patroni_given = true;
    } else if (key == "patroni_events") {
      if (value != "on" && value != "off") Usage("--qs_patroni_events is on or off");
      o.patroni_events = value == "on";
    } else if (key == "out") {
      o.out = value;
    } else if (key == "asof_movements") {
      o.asof_movements = number();
      asof_given = true;
    } else if (key == "history") {
      o.history_sizes.clear();
      for (const auto& n : SplitList(value)) o.history_sizes.push_back(std::atoll(n.c_str()));
      history_given = true;
    } else if (key == "history_db") {
      o.history_db = value;
    } else {
      // An unknown --qs_ key exits instead of passing on, so a misspelt option never reaches
      // Google Benchmark.
      Usage("unknown option " + a);
    }
  }
  *argc = kept;
  // The mode is checked only after the loop, so when --qs_mode appears more than once the last one
  // is the one checked and used.
  if (o.mode != "bench" && o.mode != "callgrind" && o.mode != "memory" && o.mode != "accounts" &&
      o.mode != "statements" && o.mode != "galera" && o.mode != "concurrency" &&
      o.mode != "ledger" && o.mode != "ledger_callgrind" && o.mode != "ledger_memory" &&
      o.mode != "ledger_history" && o.mode != "patroni") {
    Usage("unknown mode " + o.mode);
  }
  // Catches "--qs_sizes=" or "--qs_sizes=,". --qs_quick cannot help here, since sizes_given is
  // already set.
  if (o.sizes.empty()) Usage("--qs_sizes needs at least one size");
  if (o.pg != "auto" && o.pg != "on" && o.pg != "off") Usage("--qs_pg is auto, on or off");
  if (o.pgnative != "auto" && o.pgnative != "on" && o.pgnative != "off") {
    Usage("--qs_pgnative is auto, on or off");
  }
  if (o.mariadb != "auto" && o.mariadb != "on" && o.mariadb != "off") {
    Usage("--qs_mariadb is auto, on or off");
  }
  // This check runs before the quick defaults; those set only seconds and rounds, to values that
  // pass.
  if (o.galera_processes < 1 || o.galera_rounds < 1 || o.galera_rows < 1) {
    Usage("--qs_galera_processes, --qs_galera_rounds and --qs_galera_rows need at least 1");
  }
  // --qs_quick shrinks only what was not given by hand. Most settings count one by one, but the
  // concurrency and Patroni settings count as groups.
  if (o.quick) {
    if (!sizes_given) o.sizes = {1000};
    if (!reads_given) o.workload.reads = 64;
    if (!pairs_given) o.workload.write_pairs = 16;
    if (!rows_given) o.workload.voucher_rows = 10;
    if (!seconds_given) o.galera_seconds = 1;
    if (!rounds_given) o.galera_rounds = 1;
    if (!asof_given) o.asof_movements = 10000;
    if (!history_given) o.history_sizes = {1000, 10000};
    // Any single Patroni option given by hand keeps all three Patroni settings as they stand.
    if (!patroni_given) {
      o.patroni_hosts = {1, 4};
      o.patroni_seconds = 1;
      o.patroni_rounds = 1;
    }
    if (!conc_given) {
      o.conc_hosts = {1, 4, 16};
      o.conc_seconds = 1;
      o.conc_rounds = 1;
      o.conc_rows = 1000;
      o.conc_pairs = 5;
    }
  }
  if (o.conc_engine != "sqlite" && o.conc_engine != "pg" && o.conc_engine != "mariadb" &&
      o.conc_engine != "galera") {
    Usage("--qs_conc_engine is sqlite, pg, mariadb or galera");
  }
  // These checks come after the quick defaults, so the defaults are checked too. The empty test
  // comes first and short-circuits, so min_element is never dereferenced on an empty list.
  if (o.patroni_hosts.empty() || o.patroni_rounds < 1 ||
      *std::min_element(o.patroni_hosts.begin(), o.patroni_hosts.end()) < 1) {
    Usage("--qs_patroni_hosts and --qs_patroni_rounds need at least 1");
  }
  if (o.conc_hosts.empty() || *std::min_element(o.conc_hosts.begin(), o.conc_hosts.end()) < 1 ||
      o.conc_rounds < 1 || o.conc_pairs < 1 || o.conc_rows < 1000) {
    Usage(
        "--qs_conc_hosts, --qs_conc_rounds and --qs_conc_pairs need at least 1, "
        "--qs_conc_rows at least 1000");
  }
  if (o.asof_movements < 1 || o.history_sizes.empty() ||
      *std::min_element(o.history_sizes.begin(), o.history_sizes.end()) < 1) {
    Usage("--qs_asof_movements and every --qs_history size need at least 1");
  }
  // The ledger_history mode reads its ledger from this file, so without it there is nothing to
  // stream.
  if (o.mode == "ledger_history" && o.history_db.empty())
    Usage("ledger_history needs --qs_history_db");
  if (o.workload.reads < 1 || o.workload.write_pairs < 1 || o.workload.voucher_rows < 1) {
    Usage("--qs_reads, --qs_pairs and --qs_voucher_rows need at least 1");
  }
  // With neither the environment nor --qs_accounts, the folder is "bench-accounts". The work
  // folder gets the process id, for example "bench-accounts/work-4242", so that processes running
  // side by side do not share copies.
  if (o.accounts.empty()) o.accounts = "bench-accounts";
  if (o.work.empty()) o.work = o.accounts + "/work-" + std::to_string(getpid());
  return o;
}

// The name of an operation depends on voucher_rows, so --qs_ops has to name the form that the
// current --qs_voucher_rows yields.
bool Wanted(const Options& o, Op op) { return WantedName(o, OpName(op, o.workload.voucher_rows)); }

// An empty --qs_ops selects every name; otherwise the match is exact and case-sensitive.
bool WantedName(const Options& o, const std::string& name) {
  return o.ops.empty() || std::find(o.ops.begin(), o.ops.end(), name) != o.ops.end();
}

// Nothing is opened here. Each entry holds a factory that LazyAccount calls when the account is
// first needed. The [=] captures copy the local strings and sizes, so a factory does not depend on
// `o` outliving it. All server accounts use pg_rows, whatever --qs_sizes says.
Accounts::Accounts(const Options& o, bool with_servers) {
  // With --qs_sqlite=off the loop runs over an empty list, which leaves only the server accounts.
  for (int64_t rows : o.sqlite ? o.sizes : std::vector<int64_t>{}) {
    const std::string accounts = o.accounts, work = o.work;
    entries.push_back({"sqlite", rows, std::make_unique<LazyAccount>([=] {
                         const std::string cached = EnsureSqliteAccount(accounts, rows);
                         return std::unique_ptr<Account>(
                             std::make_unique<SqliteAccount>(cached, work, rows));
                       })});
  }
  const int64_t rows = o.pg_rows;
  // With with_servers false, the environment is never read, so an "on" switch whose variable is
  // missing does not exit here.
  if (const std::string server = with_servers ? PgServer(o) : std::string(); !server.empty()) {
    entries.push_back({"pg", rows, std::make_unique<LazyAccount>([=] {
                         return std::unique_ptr<Account>(std::make_unique<PgAccount>(server, rows));
                       })});
  }
  if (const std::string server = with_servers ? PgNativeServer(o) : std::string();
      !server.empty()) {
    entries.push_back({"pgnative", rows, std::make_unique<LazyAccount>([=] {
                         return std::unique_ptr<Account>(
                             std::make_unique<PgNativeAccount>(server, rows));
                       })});
  }
  if (const std::string server = with_servers ? MariaDbServer(o) : std::string(); !server.empty()) {
    entries.push_back({"mariadb", rows, std::make_unique<LazyAccount>([=] {
                         return std::unique_ptr<Account>(
                             std::make_unique<MariaDbAccount>(server, rows));
                       })});
  }
}

// Closes each lazily opened account in entry order before the entries themselves are destroyed.
Accounts::~Accounts() {
  for (auto& e : entries) e.lazy->Close();
}

// Prints the path of each size's cached SQLite account, producing it first when it is not there
// yet.
int RunAccounts(const Options& o) {
  for (int64_t rows : o.sizes) std::printf("%s\n", EnsureSqliteAccount(o.accounts, rows).c_str());
  return 0;
}

// For every account and every wanted operation, prints a header, then either the reason the
// scenario could not be set up or the statements recorded for its first call.
int RunStatements(const Options& o) {
  Accounts accounts(o, true);
  for (auto& entry : accounts.entries) {
    for (Op op : kAllOps) {
      if (!Wanted(o, op)) continue;
      Scenario s(*entry.lazy, op, o.workload);
      std::string error;
      const std::string name = OpName(op, o.workload.voucher_rows);
      std::printf("== %s %s %s\n", entry.engine.c_str(), SizeLabel(entry.rows).c_str(),
                  name.c_str());
      // Ready opens the account on first use and runs the whole set-up. A failure is printed and
      // the loop moves on to the next operation, so one broken engine does not stop the listing.
      if (!s.Ready(&error)) {
        std::printf("   %s\n", error.c_str());
        continue;
      }
      std::printf("   %.2f statements per call (%.2f transaction controls)\n",
                  s.recording().statements_per_call, s.recording().controls_per_call);
      const RecordedCall& call = s.recording().calls.front();
      // At most 40 statements are shown: a call with 55 prints 40, then "... 15 more".
      for (size_t i = 0; i < call.size() && i < 40; ++i) {
        std::string values;
        // The parameters are joined with ", " and printed after " -- ", so each line reads as SQL
        // followed by a comment.
        for (const Param& p : call[i].params) values += (values.empty() ? "" : ", ") + ParamText(p);
        std::printf("   %s%s%s\n", call[i].sql.c_str(), values.empty() ? "" : "   -- ",
                    values.c_str());
      }
      if (call.size() > 40) std::printf("   ... %zu more\n", call.size() - 40);
    }
  }
  return 0;
}

}  // namespace quorstock::bench
