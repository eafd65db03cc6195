/*
 * Builds the accounts a scenario runs against: SQLite copies of a cached file, or fresh databases
 * on a PostgreSQL server (over ODBC or the native engine) or on a MariaDB server. Each account has
 * a library side and a floor side. The server accounts also get a second pair of sides whose
 * connections go through a RoundTripProxy each, so their round trips can be counted and delayed.
 * Scenario::Ready runs SetUp once. SetUp opens the account lazily, records what the library sends,
 * checks that the floor's replay matches, and measures round trips and delayed timings. After
 * that, RunLibrary and RunFloor cycle through the calls, and Drift re-records to find calls whose
 * statements have changed.
 */
#include "bench/scenario.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "bench/libpq_floor.h"
#include "bench/mariadb_floor.h"
#include "bench/mariadb_util.h"
#include "bench/odbc_floor.h"
#include "bench/odbc_util.h"
#include "bench/sqlite_floor.h"
#include "quorstock/failure.h"
#include "quorstock/ledger.h"
#include "schema/schema.h"

namespace quorstock::bench {
namespace {

std::string Describe(const std::exception& e) { return e.what(); }

}  // namespace

// Picks the largest unit that divides evenly: 2000000 gives "2M", 2500000 gives "2500k", 1500
// gives "1500", and 0 gives "0M".
std::string SizeLabel(int64_t rows) {
  if (rows % 1000000 == 0) return std::to_string(rows / 1000000) + "M";
  if (rows % 1000 == 0) return std::to_string(rows / 1000) + "k";
  return std::to_string(rows);
}

// The message log is attached before Init, so an Init failure can report the text it left in
// log->last.
LibrarySide::LibrarySide(const std::string& target)
    : kit(Kit::Open(target)), log(std::make_shared<MessageLog>()) {
  stock.SetMessageBox(log);
  if (!stock.Init(kit)) throw std::runtime_error("Init failed: " + log->last);
  // The kit asks once whether the account keeps a movement ledger; asked
  // here, the question stays out of the recorded and measured calls.
  LedgerEnabled(*kit);
}

// ---- SQLite ----

SqliteAccount::SqliteAccount(const std::string& cached, const std::string& work_dir, int64_t rows)
    : Account(rows) {
  namespace fs = std::filesystem;
  // Both files are named after the size in the work folder, for example "work/1k-library.db" and
  // "work/1k-floor.db", and both start as byte copies of the same cached account.
  fs::create_directories(work_dir);
  const std::string stem = (fs::path(work_dir) / SizeLabel(rows)).string();
  library_path_ = stem + "-library.db";
  floor_path_ = stem + "-floor.db";
  for (const std::string& path : {library_path_, floor_path_}) {
    // A file left from an earlier run is removed first, together with its -wal and -shm siblings,
    // because copy_file with default options fails when the target exists.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
    fs::copy_file(cached, path);
  }
  library_ = std::make_unique<LibrarySide>("sqlite:" + library_path_);
  floor_ = std::make_unique<SqliteFloor>(floor_path_, ConnectionOptions{}.busy_timeout);
}

// Both sides are closed before their files are removed, so no open connection holds the database
// or its WAL. The error_code overload keeps a failed removal from throwing out of the destructor.
SqliteAccount::~SqliteAccount() {
  library_.reset();
  floor_.reset();
  std::error_code ignored;  // a leftover copy in the work folder harms nothing
  for (const std::string& path : {library_path_, floor_path_}) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ignored);
  }
}

// ---- PostgreSQL ----

void ServerAccount::CloseSides() {
  // The direct and counted sides are closed before the relays, so each relayed connection ends
  // while its relay is still there.
  library_.reset();
  floor_.reset();
  counted_library_.reset();
  counted_floor_.reset();
  library_proxy_.reset();
  floor_proxy_.reset();
}

namespace {

// A database name of this run: the process and a random number, so that
// runs side by side on one server do not meet.
std::string RunTag() {
  // Adds a random number below 100000 to the process id, since two machines can share a server and
  // have the same process id.
  return "qs_bench_" + std::to_string(getpid()) + "_" +
         std::to_string(std::random_device{}() % 100000);
}

}  // namespace

// The ODBC target is made to end with ';' so that "Database=..." and other keys can be appended
// directly.
PgAccount::PgAccount(const std::string& server, int64_t rows)
    : ServerAccount(rows), server_(server.back() == ';' ? server : server + ";") {
  const std::string tag = RunTag();
  library_db_ = tag + "_library";
  floor_db_ = tag + "_floor";
  try {
    auto admin = Kit::Open("odbc:" + server_ + "Database=postgres");
    admin->Execute(Statement("CREATE DATABASE ") << library_db_);
    {
      // The braces close this connection before the fill and before the TEMPLATE copy; PostgreSQL
      // refuses to copy a database that other sessions are still connected to.
      auto kit = Kit::Open("odbc:" + server_ + "Database=" + library_db_);
      CreateAccount(kit->connection(), false);
    }
    FillOdbcAccount(server_ + "Database=" + library_db_, rows);
    // A byte copy of the library's database, statistics included.
    admin->Execute(Statement("CREATE DATABASE ") << floor_db_ << " TEMPLATE " << library_db_);

    library_ = std::make_unique<LibrarySide>("odbc:" + server_ + "Database=" + library_db_);
    floor_ = std::make_unique<OdbcFloor>(server_ + "Database=" + floor_db_,
                                         ConnectionOptions{}.busy_timeout);
    const std::string host = KeyValue(server_, "Server");
    const std::string port = KeyValue(server_, "Port");
    // Two separate relays go to the same server, so the library's round trips and the floor's are
    // counted apart. Without a Port key the server's default 5432 is used.
    library_proxy_ = std::make_unique<RoundTripProxy>(host, port.empty() ? 5432 : std::stoi(port));
    floor_proxy_ = std::make_unique<RoundTripProxy>(host, port.empty() ? 5432 : std::stoi(port));
    auto through = [&](const RoundTripProxy& proxy, const std::string& db) {
      return WithKey(WithKey(server_, "Server", "127.0.0.1"), "Port",
                     std::to_string(proxy.port())) +
             "Database=" + db;
    };
    counted_library_ =
        std::make_unique<LibrarySide>("odbc:" + through(*library_proxy_, library_db_));
    counted_floor_ = std::make_unique<OdbcFloor>(through(*floor_proxy_, floor_db_),
                                                 ConnectionOptions{}.busy_timeout);
  } catch (...) {
    // A constructor that throws runs no destructor, so Drop is called here. It closes whatever
    // sides already exist and drops whichever databases were made, before the exception goes on.
    Drop();
    throw;
  }
}

PgAccount::~PgAccount() { Drop(); }

// The run's own sides close first. IF EXISTS lets the drop succeed after a constructor that failed
// partway, and WITH (FORCE) ends any other session still connected.
void PgAccount::Drop() {
  CloseSides();
  try {
    auto admin = Kit::Open("odbc:" + server_ + "Database=postgres");
    for (const std::string& db : {library_db_, floor_db_}) {
      admin->Execute(Statement("DROP DATABASE IF EXISTS ") << db << " WITH (FORCE)");
    }
  } catch (const Failure&) {
    // A throwaway cluster is removed with everything in it; a database left
    // behind on any other server is named by its tag for removal by hand.
  }
}

// ---- PostgreSQL through the native engine ----

std::string PgUrlWith(const std::string& target, const std::string& host_port,
                      const std::string& database) {
  const size_t scheme = target.find("://");
  if (scheme == std::string::npos) throw std::runtime_error("not a postgresql:// target");
  const size_t authority = scheme + 3;
  size_t path = target.find_first_of("/?", authority);
  if (path == std::string::npos) path = target.size();
  const size_t query = target.find('?', path);
  std::string hosts = target.substr(authority, path - authority);
  if (!host_port.empty()) {
    // rfind keeps everything up to the last '@' as the user part, so only the hosts after it are
    // replaced.
    const size_t at = hosts.rfind('@');
    hosts = (at == std::string::npos ? "" : hosts.substr(0, at + 1)) + host_port;
  }
  return target.substr(0, authority) + hosts + "/" + database +
         (query == std::string::npos ? "" : target.substr(query));
}

PgNativeAccount::PgNativeAccount(const std::string& server, int64_t rows)
    : ServerAccount(rows), server_(server) {
  const std::string tag = RunTag();
  library_db_ = tag + "_native_library";
  floor_db_ = tag + "_native_floor";
  try {
    auto admin = Kit::Open(PgUrlWith(server_, "", "postgres"));
    admin->Execute(Statement("CREATE DATABASE ") << library_db_);
    {
      auto kit = Kit::Open(PgUrlWith(server_, "", library_db_));
      CreateAccount(kit->connection(), false);
    }
    FillPostgreSqlAccount(PgUrlWith(server_, "", library_db_), rows);
    // A byte copy of the library's database, statistics included.
    admin->Execute(Statement("CREATE DATABASE ") << floor_db_ << " TEMPLATE " << library_db_);

    const auto timeout = ConnectionOptions{}.busy_timeout;
    library_ = std::make_unique<LibrarySide>(PgUrlWith(server_, "", library_db_));
    floor_ = std::make_unique<LibpqFloor>(PgUrlWith(server_, "", floor_db_), timeout);
    // The first host of the target, which the relays forward to.
    const std::string url = PgUrlWith(server_, "", "");
    const size_t authority = url.find("://") + 3;
    std::string host = url.substr(authority, url.find('/', authority) - authority);
    // Drops the user part, keeps only the first comma-separated host, and splits off a port only
    // when the colon is not inside IPv6 brackets. "u@[::1]:6432,h2" gives host "::1" and port
    // 6432; "u@[::1]" keeps port 5432.
    if (const size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    host = host.substr(0, host.find(','));
    int port = 5432;
    if (const size_t colon = host.rfind(':');
        colon != std::string::npos && host.find(']', colon) == std::string::npos) {
      port = std::stoi(host.substr(colon + 1));
      host = host.substr(0, colon);
    }
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    library_proxy_ = std::make_unique<RoundTripProxy>(host, port);
    floor_proxy_ = std::make_unique<RoundTripProxy>(host, port);
    auto through = [&](const RoundTripProxy& proxy, const std::string& db) {
      // The relay address replaces the whole host list, so the counted sides always reach the
      // first host only.
      return PgUrlWith(server_, "127.0.0.1:" + std::to_string(proxy.port()), db);
    };
    counted_library_ = std::make_unique<LibrarySide>(through(*library_proxy_, library_db_));
    counted_floor_ = std::make_unique<LibpqFloor>(through(*floor_proxy_, floor_db_), timeout);
  } catch (...) {
    Drop();
    throw;
  }
}

PgNativeAccount::~PgNativeAccount() { Drop(); }

void PgNativeAccount::Drop() {
  CloseSides();
  try {
    auto admin = Kit::Open(PgUrlWith(server_, "", "postgres"));
    for (const std::string& db : {library_db_, floor_db_}) {
      admin->Execute(Statement("DROP DATABASE IF EXISTS ") << db << " WITH (FORCE)");
    }
  } catch (const Failure&) {
    // As over ODBC: a database left behind is named by its tag.
  }
}

// ---- MariaDB ----

MariaDbAccount::MariaDbAccount(const std::string& server, int64_t rows)
    : ServerAccount(rows), server_(server) {
  const std::string tag = RunTag();
  library_db_ = tag + "_library";
  floor_db_ = tag + "_floor";
  // Unlike PostgreSQL, MariaDB gets no template copy: each database is created, given the schema
  // and filled on its own.
  try {
    auto admin = Kit::Open(MariaDbTargetWith(server_, "", ""));
    for (const std::string& db : {library_db_, floor_db_}) {
      admin->Execute(Statement("CREATE DATABASE ") << db);
      {
        auto kit = Kit::Open(MariaDbTargetWith(server_, "", db));
        CreateAccount(kit->connection(), false);
      }
      FillMariaDbAccount(MariaDbTargetWith(server_, "", db), rows);
    }
    const auto timeout = ConnectionOptions{}.busy_timeout;
    library_ = std::make_unique<LibrarySide>(MariaDbTargetWith(server_, "", library_db_));
    floor_ = std::make_unique<MariaDbFloor>(MariaDbTargetWith(server_, "", floor_db_), timeout);
    const auto [host, port] = MariaDbFirstHost(server_);
    library_proxy_ = std::make_unique<RoundTripProxy>(host, port);
    floor_proxy_ = std::make_unique<RoundTripProxy>(host, port);
    auto through = [&](const RoundTripProxy& proxy, const std::string& db) {
      return MariaDbTargetWith(server_, "127.0.0.1:" + std::to_string(proxy.port()), db);
    };
    counted_library_ = std::make_unique<LibrarySide>(through(*library_proxy_, library_db_));
    counted_floor_ = std::make_unique<MariaDbFloor>(through(*floor_proxy_, floor_db_), timeout);
  } catch (...) {
    Drop();
    throw;
  }
}

MariaDbAccount::~MariaDbAccount() { Drop(); }

// CloseSides first, then drop both databases on an admin connection with no database selected. A
// Failure is swallowed, so Drop does not throw out of the destructor.
void MariaDbAccount::Drop() {
  CloseSides();
  try {
    auto admin = Kit::Open(MariaDbTargetWith(server_, "", ""));
    for (const std::string& db : {library_db_, floor_db_}) {
      admin->Execute(Statement("DROP DATABASE IF EXISTS ") << db);
    }
  } catch (const Failure&) {
    // As for PostgreSQL: a database left behind is named by its tag.
  }
}

// ---- Scenarios ----

Account* LazyAccount::Get(std::string* error) {
  // The factory runs at most once. A failure is remembered, and every later call returns null with
  // the same message without trying again.
  if (!tried_) {
    tried_ = true;
    try {
      account_ = open_();
    } catch (const Failure& f) {
      error_ = "cannot open the account: " + f.description();
    } catch (const std::exception& e) {
      error_ = "cannot open the account: " + Describe(e);
    }
  }
  if (!account_) *error = error_;
  return account_.get();
}

// SetUp runs at most once and its error stays. On failure the recording is dropped, so recording()
// may be used only after Ready has returned true, as RunStatements does.
bool Scenario::Ready(std::string* error) {
  if (!tried_) {
    tried_ = true;
    try {
      SetUp();
    } catch (const Failure& f) {
      error_ = f.description();
    } catch (const std::exception& e) {
      error_ = Describe(e);
    }
    if (!error_.empty()) recording_.reset();
  }
  if (!error_.empty()) *error = error_;
  return error_.empty();
}

void Scenario::SetUp() {
  std::string error;
  account_ = lazy_.Get(&error);
  if (account_ == nullptr) throw std::runtime_error(error);
  calls_ = MakeCalls(op_, account_->shape(), size_);
  library_calls_ = LibraryCalls(op_, calls_.front());
  LibrarySide& library = account_->library();
  // Recording is timed so the library's cost per call can size the measured blocks.
  const auto start = std::chrono::steady_clock::now();
  recording_ = std::make_unique<Recording>(Record(op_, library.stock, library.kit->connection(),
                                                  *library.log, calls_, account_->dialect()));
  // block_calls_ aims at about 0.5 ms of library work per block. At 20 µs per call that is 25
  // calls, clamped between 1 and the number of calls; a list of 8 calls or fewer goes whole into
  // each block.
  const double per_call =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(calls_.size());
  // A short list (a voucher and its reversal) goes whole into each block,
  // so that every block holds the same mix of calls.
  block_calls_ = calls_.size() <= 8
                     ? calls_.size()
                     : std::clamp<size_t>(static_cast<size_t>(0.0005 / per_call), 1, calls_.size());

  // Every call is replayed with a check against what the library did, and the first difference
  // ends the set-up. This way a floor that does something else is never timed.
  plan_ = account_->floor().Load(*recording_);
  for (size_t i = 0; i < calls_.size(); ++i) {
    const std::string difference = account_->floor().RunChecked(plan_, i);
    if (!difference.empty()) {
      throw std::runtime_error("the floor's replay of call " + std::to_string(i) +
                               " differs from the library's run: " + difference);
    }
  }

  // Round trips are counted with every answer held back a little: a client
  // that writes its next request without waiting (libmariadb's pipelined
  // controls) is then seen to do so however the machine schedules it;
  // without the hold, an answer that happened to arrive between the two
  // writes would count as a round trip of its own.
  account_->SetRoundTripDelay(kCountingHold);
  // The destructor resets the delay to zero whenever SetUp leaves, whether it returns or throws.
  struct Unhold {
    Account* account;
    ~Unhold() { account->SetRoundTripDelay(std::chrono::microseconds(0)); }
  } unhold{account_};
  // Only an account that has a relayed library side gets its round trips counted.
  if (LibrarySide* counted = account_->counted_library()) {
    // A message the library shows while being counted means a call failed, which would make the
    // count meaningless.
    const uint64_t messages = counted->log->count;
    uint64_t before = 0;
    // `before` is reset at the start of each pass, so only the second pass is counted, and round
    // trips made only in the first pass stay out. For example, 300 round trips over 100 calls give
    // 3.0 per call.
    for (int pass = 0; pass < 2; ++pass) {
      before = account_->library_round_trips();
      for (const Call& call : calls_) {
        Invoke(op_, counted->stock, counted->kit->connection(), call);
      }
    }
    if (counted->log->count != messages) {
      throw std::runtime_error("the library showed a message: " + counted->log->last);
    }
    library_round_trips_ = static_cast<double>(account_->library_round_trips() - before) /
                           static_cast<double>(calls_.size());
  }
  if (Floor* counted = account_->counted_floor()) {
    // The relayed floor is a separate connection, so it loads the recording into a plan of its
    // own.
    const int plan = counted->Load(*recording_);
    uint64_t before = 0;
    for (int pass = 0; pass < 2; ++pass) {
      before = account_->floor_round_trips();
      for (size_t i = 0; i < calls_.size(); ++i) counted->Run(plan, i);
    }
    floor_round_trips_ = static_cast<double>(account_->floor_round_trips() - before) /
                         static_cast<double>(calls_.size());
  }
  // One more pass of each counted side with every round trip held back:
  // what the round trips cost in wall time once the server is not on the
  // same machine. A whole pass, so that both sides leave the account as
  // they found it.
  LibrarySide* counted = account_->counted_library();
  Floor* counted_floor = account_->counted_floor();
  // The delayed timing needs both relayed sides; each gets one whole pass, and each result is
  // microseconds per call.
  if (counted != nullptr && counted_floor != nullptr) {
    const int plan = counted_floor->Load(*recording_);
    const double calls = static_cast<double>(calls_.size());
    account_->SetRoundTripDelay(kRoundTripDelay);
    try {
      auto began = std::chrono::steady_clock::now();
      for (const Call& call : calls_) Invoke(op_, counted->stock, counted->kit->connection(), call);
      library_delayed_us_ =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began)
              .count() /
          calls;
      began = std::chrono::steady_clock::now();
      for (size_t i = 0; i < calls_.size(); ++i) counted_floor->Run(plan, i);
      floor_delayed_us_ =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began)
              .count() /
          calls;
    } catch (...) {
      account_->SetRoundTripDelay(std::chrono::microseconds(0));
      throw;
    }
    account_->SetRoundTripDelay(std::chrono::microseconds(0));
  }
}

// Runs the call at the cursor and advances it, wrapping after the last, so with 3 calls the order
// is 0, 1, 2, 0, and so on.
double Scenario::RunLibrary() {
  LibrarySide& library = account_->library();
  const double figure =
      Invoke(op_, library.stock, library.kit->connection(), calls_[library_cursor_]);
  if (++library_cursor_ == calls_.size()) library_cursor_ = 0;
  return figure;
}

// Re-records starting where the library's run stopped, so the account is in the state those calls
// expect. With the cursor at 2 of 5 the order is 2, 3, 4, 0, 1. Each new recording is compared
// with the original recording of the same call by statement count and SQL text only, not by
// parameters. The function returns how many calls differ.
size_t Scenario::Drift() {
  std::vector<Call> rotated(calls_.begin() + static_cast<std::ptrdiff_t>(library_cursor_),
                            calls_.end());
  rotated.insert(rotated.end(), calls_.begin(),
                 calls_.begin() + static_cast<std::ptrdiff_t>(library_cursor_));
  LibrarySide& library = account_->library();
  const Recording again = Record(op_, library.stock, library.kit->connection(), *library.log,
                                 rotated, account_->dialect());
  size_t drifted = 0;
  for (size_t k = 0; k < rotated.size(); ++k) {
    // Maps position k of the rotated list back to its original call: with the cursor at 2 of 5, k
    // = 0 is call 2 and k = 3 is call 0.
    const RecordedCall& before = recording_->calls[(library_cursor_ + k) % calls_.size()];
    const RecordedCall& now = again.calls[k];
    bool same = before.size() == now.size();
    for (size_t i = 0; same && i < now.size(); ++i) same = before[i].sql == now[i].sql;
    if (!same) ++drifted;
  }
  return drifted;
}

// Cycles through the plan the same way RunLibrary cycles through the calls, but with a cursor of
// its own, so the two sides can be at different calls.
uint64_t Scenario::RunFloor() {
  const uint64_t figure = account_->floor().Run(plan_, floor_cursor_);
  if (++floor_cursor_ == calls_.size()) floor_cursor_ = 0;
  return figure;
}

}  // namespace quorstock::bench
