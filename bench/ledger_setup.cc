/*
 * Builds the databases the ledger benchmarks run on and drives the runs over them. For postings, a
 * cached SQLite file or a freshly filled PostgreSQL database is copied into plain, ledger and
 * reference copies. Each copy is opened as a LibrarySide, and on PostgreSQL also a second time
 * through a round-trip proxy; PostingRun then replays one call list on each copy, timing it and
 * counting statements and round trips. For the balance as of a time, an account gets interleaved
 * generated movements of one plain stock row and of others, and BalanceAsOf is checked against a
 * floor running the bare SUM statement. MovementInsert writes each batch of generated movements as
 * one INSERT ... SELECT over a number series, in either engine's dialect, and every setup class
 * closes its connections before removing its files or databases.
 */
#include "bench/ledger_setup.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "bench/odbc_floor.h"
#include "bench/odbc_util.h"
#include "bench/sqlite_floor.h"
#include "quorstock/failure.h"
#include "quorstock/ledger.h"
#include "quorstock/ledger_queries.h"
#include "schema/schema.h"

namespace quorstock::bench {

std::string PostingName(Posting posting) {
  switch (posting) {
    case Posting::kModifyCurrentQuantity:
      return "ModifyCurrentQuantity";
    case Posting::kModifyInVouchSumOut:
      return "ModifyInVouchSumOut";
    case Posting::kBatchModifySumOut:
      return "BatchModifySumOut";
  }
  return "?";
}

const char* VariantName(Variant variant) {
  switch (variant) {
    case Variant::kPlain:
      return "plain";
    case Variant::kLedger:
      return "ledger";
    case Variant::kReference:
      return "reference";
  }
  return "?";
}

namespace {

constexpr const char* kUser = "bench";
// The generated movements begin here, long before the openings (written
// when the ledger was enabled, now), which no balance asked for below
// takes in.
constexpr time_t kGeneratedFrom = 1577836800;  // 2020-01-01T00:00:00Z
// Stock rows are picked for the generated movements with this stride,
// prime and so coprime to every account size.
constexpr int64_t kRowStride = 7919;

// Opens its own kit, posts under the bench user with an empty reference, enables the ledger and
// closes the kit at scope end, so callers can copy or reopen the target afterwards.
void EnableOn(const std::string& target) {
  auto kit = Kit::Open(target);
  kit->SetPostingContext({"", kUser});
  EnableLedger(*kit);
}

// "YYYY-MM-DDTHH:MM:SS" of `seconds` after kGeneratedFrom.
std::string GeneratedTime(int64_t seconds) {
  // gmtime_r reads the time as UTC, so the text does not depend on the machine's zone; the 32-byte
  // buffer holds the 19 characters and the terminator.
  const time_t t = kGeneratedFrom + static_cast<time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return text;
}

std::string Quoted(const std::string& text) {
  std::string out = "'";
  // Doubles each single quote, so a'b becomes 'a''b' and the text can be spliced into SQL as a
  // literal.
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Generated movements: `count` of them, movement i at second
// `spacing` * i + `offset` after kGeneratedFrom, its figures whole quarters
// (so that every engine's sum is exact). With `item_row` they all belong to
// that stock row; without, each to a stock row picked by stride, leaving
// out `excluded` (when given). With `tag`, movement i has the reference
// tag + i.
struct Generated {
  // With count 0 nothing is meant to be generated; spacing and offset place movement i at
  // spacing*i+offset seconds.
  int64_t count = 0;
  int64_t spacing = 1, offset = 0;
  const StockRow* item_row = nullptr;
  const StockRow* excluded = nullptr;
  // Needed only when item_row is null, as the modulus of the stride pick.
  int64_t stock_rows = 0;
  std::string tag;
};

std::string MovementInsert(bool sqlite, const Generated& g) {
  const std::string i = "n.i";
  std::string time;
  if (sqlite) {
    // SQLite adds "+N seconds" to the base text, and %f prints seconds with three decimals, so
    // stored times read like ...T00:00:02.000Z; LoadFloor matches that form.
    time = "strftime('%Y-%m-%dT%H:%M:%fZ', " + Quoted(GeneratedTime(0)) + ", '+' || (" +
           std::to_string(g.spacing) + " * " + i + " + " + std::to_string(g.offset) +
           ") || ' seconds')";
  } else {
    // PostgreSQL gets a timestamp literal plus N one-second intervals instead.
    time = "timestamp " + Quoted(GeneratedTime(0)) + " + (" + std::to_string(g.spacing) + " * " +
           i + " + " + std::to_string(g.offset) + ") * interval '1 second'";
  }
  std::string codes;
  if (g.item_row != nullptr) {
    codes = Quoted(g.item_row->wh) + ", " + Quoted(g.item_row->inv) + ", NULL, NULL";
  } else {
    // Without a fixed row the codes, free attributes included, come from the joined CurrentStock
    // row.
    codes = "s.cWhCode, s.cInvCode, s.cFree1, s.cFree2";
  }
  const std::string reference = g.tag.empty() ? "NULL" : Quoted(g.tag) + " || " + i;
  std::string sql;
  if (sqlite) {
    sql = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(g.count - 1) + ") ";
  }
  // Each figure is a multiple of a quarter: for i = 3 the quantity is ((3*37)%400+1)*0.25 = 28,
  // and it always lies between 0.25 and 100, so a row's quantity is never zero.
  sql +=
      "INSERT INTO StockMovement (dMoveTime, cKind, cWhCode, cInvCode, cFree1, cFree2, "
      "iQuantity, iNum, fOutQuantity, fOutNum, fInQuantity, fInNum, cReference, cUser) SELECT " +
      time + ", 'onhand', " + codes + ", ((" + i + " * 37) % 400 + 1) * 0.25, (" + i +
      " % 7) * 0.25, (" + i + " % 3) * 0.5, (" + i + " % 5) * 0.25, (" + i + " % 11) * 0.25, (" +
      i + " % 2) * 0.25, " + reference + ", " + Quoted(kUser) + " FROM ";
  // SQLite numbers the rows with the recursive CTE above, PostgreSQL with generate_series; both
  // yield i from 0 to count-1.
  sql += sqlite ? "n" : "generate_series(0, " + std::to_string(g.count - 1) + ") AS n(i)";
  if (g.item_row == nullptr) {
    // With 10 stock rows, i = 1 gives AutoID 1 + 7919 % 10 = 10; because the stride is coprime to
    // the row count, count equal to the row count picks each AutoID once.
    sql += " JOIN CurrentStock s ON s.AutoID = 1 + (" + i + " * " + std::to_string(kRowStride) +
           ") % " + std::to_string(g.stock_rows);
    if (g.excluded != nullptr) {
      // Movements that land on the excluded row are dropped, not moved elsewhere, so fewer than
      // count rows can be inserted.
      sql += " WHERE NOT (s.cWhCode = " + Quoted(g.excluded->wh) +
             " AND s.cInvCode = " + Quoted(g.excluded->inv) + ")";
    }
  }
  return sql;
}

void SqliteRun(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    // The statement is cut to 200 characters, since generated inserts can be long.
    throw std::runtime_error(message + " in: " + sql.substr(0, 200));
  }
}

// Runs `statements` on the SQLite file `path` in one transaction.
void SqliteRunAll(const std::string& path, const std::vector<std::string>& statements) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    // sqlite3_open_v2 can hand back a handle even on failure, which must still be closed; a null
    // handle means it could not allocate one.
    sqlite3_close_v2(db);
    throw std::runtime_error("cannot open " + path + ": " + message);
  }
  try {
    SqliteRun(db, "BEGIN");
    for (const auto& sql : statements) SqliteRun(db, sql);
    SqliteRun(db, "COMMIT");
  } catch (...) {
    sqlite3_close_v2(db);
    throw;
  }
  sqlite3_close_v2(db);
}

void CopyFresh(const std::string& from, const std::string& to) {
  // Stale -wal and -shm files from an earlier copy must not be paired with the new file, and
  // copy_file throws if the target still exists.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(to + suffix);
  std::filesystem::copy_file(from, to);
}

void RemoveSqlite(const std::string& path) {
  std::error_code ignored;
  // Errors are swallowed through the error_code because this runs from destructors, where a throw
  // would terminate.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ignored);
}

// The first stock row without free attributes: the row the balance is
// asked of, which the row alone names.
StockRow PlainRow(const AccountShape& shape) {
  // Throws if no row has both free attributes empty, since BalanceAsOf is asked by warehouse and
  // item alone.
  for (int64_t i = 0; i < shape.rows(); ++i) {
    StockRow r = shape.Stock(i);
    if (r.f1.empty() && r.f2.empty()) return r;
  }
  throw std::runtime_error("the account has no stock row without free attributes");
}

// Databases of one run on a PostgreSQL server, dropped on destruction.
class PgDatabases {
 public:
  // The server string is made to end in ';' so "Database=" can be appended directly; the tag mixes
  // pid and a random number so that concurrent runs on one server get different database names.
  explicit PgDatabases(const std::string& server)
      : server_(server.back() == ';' ? server : server + ";"),
        tag_("qs_ledger_" + std::to_string(getpid()) + "_" +
             std::to_string(std::random_device{}() % 100000)) {}
  ~PgDatabases() {
    try {
      auto admin = Kit::Open(Target("postgres"));
      // Drops only what Create recorded; FORCE ends connections still open to a database.
      for (const std::string& db : made_) {
        admin->Execute(Statement("DROP DATABASE IF EXISTS ") << db << " WITH (FORCE)");
      }
    } catch (const Failure&) {
      // A throwaway cluster goes with everything in it; elsewhere the tag
      // names what is left for removal by hand.
    }
  }
  PgDatabases(const PgDatabases&) = delete;
  PgDatabases& operator=(const PgDatabases&) = delete;

  // A new database, empty or a copy of `copy_of` (which nobody may be
  // connected to).
  std::string Create(const std::string& suffix, const std::string& copy_of = "") {
    const std::string db = tag_ + "_" + suffix;
    // Creating or templating a database needs a connection to another database, hence the admin
    // connection to postgres.
    auto admin = Kit::Open(Target("postgres"));
    Statement st("CREATE DATABASE ");
    st << db;
    if (!copy_of.empty()) st << " TEMPLATE " << copy_of;
    admin->Execute(st);
    // Recorded only after CREATE succeeded, so the destructor never tries to drop a database it
    // did not make.
    made_.push_back(db);
    return db;
  }
  // A database made by the library and filled with the account of `rows`.
  std::string CreateAccountDb(const std::string& suffix, int64_t rows) {
    const std::string db = Create(suffix);
    {
      auto kit = Kit::Open(Target(db));
      CreateAccount(kit->connection(), false);
    }
    FillOdbcAccount(Odbc(db), rows);
    return db;
  }
  std::string Odbc(const std::string& db) const { return server_ + "Database=" + db; }
  std::string Target(const std::string& db) const { return "odbc:" + Odbc(db); }
  // The same through a relay listening on 127.0.0.1:`port`.
  std::string TargetThrough(int port, const std::string& db) const {
    // The server's host and port keys are set to the relay's, and the database key is appended as
    // in Odbc.
    return "odbc:" +
           WithKey(WithKey(server_, "Server", "127.0.0.1"), "Port", std::to_string(port)) +
           "Database=" + db;
  }
  const std::string& server() const { return server_; }

 private:
  std::string server_, tag_;
  std::vector<std::string> made_;
};

class SqlitePostingAccounts : public PostingAccounts {
 public:
  SqlitePostingAccounts(const std::string& cached, const std::string& work, int64_t rows)
      : PostingAccounts("sqlite", rows) {
    std::filesystem::create_directories(work);
    for (Variant v : kVariants) {
      const std::string path = work + "/" + SizeLabel(rows) + "-" + VariantName(v) + ".db";
      paths_.push_back(path);
      CopyFresh(cached, path);
      // The plain copy stays as cached; the ledger and reference copies each get the ledger
      // enabled, with EnableOn closing its kit before the side opens.
      if (v != Variant::kPlain) EnableOn("sqlite:" + path);
      sides_[static_cast<int>(v)] = std::make_unique<LibrarySide>("sqlite:" + path);
    }
  }
  ~SqlitePostingAccounts() override {
    // sides_ belongs to the base class and would otherwise outlive this body, so the connections
    // are closed before the files are removed.
    for (auto& side : sides_) side.reset();
    for (const auto& path : paths_) RemoveSqlite(path);
  }

 private:
  std::vector<std::string> paths_;
};

class PgPostingAccounts : public PostingAccounts {
 public:
  PgPostingAccounts(const std::string& server, int64_t rows)
      : PostingAccounts("pg", rows), dbs_(server) {
    std::string db[3];
    // Filled once and then cloned: each TEMPLATE copy needs its source free of connections, so no
    // side is opened until all three exist.
    db[0] = dbs_.CreateAccountDb("plain", rows);
    db[1] = dbs_.Create("ledger", db[0]);
    EnableOn(dbs_.Target(db[1]));
    // Copied from the ledger copy, so the reference copy has the ledger enabled too.
    db[2] = dbs_.Create("reference", db[1]);
    const std::string host = KeyValue(dbs_.server(), "Server");
    const std::string port = KeyValue(dbs_.server(), "Port");
    for (int k = 0; k < 3; ++k) {
      sides_[k] = std::make_unique<LibrarySide>(dbs_.Target(db[k]));
      // Without a Port key the relay forwards to 5432, PostgreSQL's default port.
      proxies_[k] = std::make_unique<RoundTripProxy>(host, port.empty() ? 5432 : std::stoi(port));
      counted_[k] = std::make_unique<LibrarySide>(dbs_.TargetThrough(proxies_[k]->port(), db[k]));
    }
  }
  ~PgPostingAccounts() override {
    for (int k = 0; k < 3; ++k) {
      // Connections close before their relays, and all of them before dbs_ drops the databases.
      sides_[k].reset();
      counted_[k].reset();
      proxies_[k].reset();
    }
  }
  LibrarySide* counted(Variant v) override { return counted_[static_cast<int>(v)].get(); }
  uint64_t round_trips(Variant v) const override {
    return proxies_[static_cast<int>(v)]->round_trips();
  }
  void SetRoundTripDelay(std::chrono::microseconds delay) override {
    for (auto& proxy : proxies_) proxy->set_delay(delay);
  }

 private:
  // Declared first among this class's members, so it is destroyed after the relays and counted
  // sides.
  PgDatabases dbs_;  // dropped last
  std::unique_ptr<RoundTripProxy> proxies_[3];
  std::unique_ptr<LibrarySide> counted_[3];
};

class SqliteAsOf : public AsOfAccount {
 public:
  SqliteAsOf(const std::string& cached, const std::string& work, int64_t rows, int64_t movements)
      : AsOfAccount("sqlite", rows, movements), path_(work + "/asof.db") {
    std::filesystem::create_directories(work);
    CopyFresh(cached, path_);
    EnableOn("sqlite:" + path_);
    // The row's own movements fall on even seconds (offset 0) and the others on odd seconds
    // (offset 1), interleaving the two series.
    Generated item{movements, 2, 0, &row_, nullptr, 0, ""};
    Generated others{movements, 2, 1, nullptr, &row_, rows, ""};
    // Both inserts run in one transaction on a raw SQLite connection, not through the library.
    SqliteRunAll(path_, {MovementInsert(true, item), MovementInsert(true, others)});
    // The kit and floor open only after the movements are written, so they see the finished file.
    kit_ = Kit::Open("sqlite:" + path_);
    floor_ = std::make_unique<SqliteFloor>(path_, ConnectionOptions{}.busy_timeout);
    LoadFloor();
  }
  ~SqliteAsOf() override {
    kit_.reset();
    // Both connections close before the file and its journal files are deleted.
    floor_.reset();
    RemoveSqlite(path_);
  }

 private:
  std::string path_;
};

class PgAsOf : public AsOfAccount {
 public:
  PgAsOf(const std::string& server, int64_t rows, int64_t movements)
      : AsOfAccount("pg", rows, movements), dbs_(server) {
    const std::string db = dbs_.CreateAccountDb("asof", rows);
    EnableOn(dbs_.Target(db));
    {
      OdbcConnection c(dbs_.Odbc(db));
      Generated item{movements, 2, 0, &row_, nullptr, 0, ""};
      Generated others{movements, 2, 1, nullptr, &row_, rows, ""};
      c.Run(MovementInsert(false, item));
      c.Run(MovementInsert(false, others));
      // Refreshes the planner's statistics after the bulk inserts, so the timed sums run against
      // current numbers for the table.
      c.Run("ANALYZE StockMovement");
    }
    // The ODBC connection is closed by the end of the block above before the kit and floor
    // connect.
    kit_ = Kit::Open(dbs_.Target(db));
    floor_ = std::make_unique<OdbcFloor>(dbs_.Odbc(db), ConnectionOptions{}.busy_timeout);
    LoadFloor();
  }
  ~PgAsOf() override {
    kit_.reset();
    floor_.reset();
  }

 private:
  PgDatabases dbs_;  // dropped last
};

}  // namespace

std::unique_ptr<PostingAccounts> MakeSqlitePostingAccounts(const std::string& cached,
                                                           const std::string& work, int64_t rows) {
  return std::make_unique<SqlitePostingAccounts>(cached, work, rows);
}

std::unique_ptr<PostingAccounts> MakePgPostingAccounts(const std::string& server, int64_t rows) {
  return std::make_unique<PgPostingAccounts>(server, rows);
}

// ---- Postings ----

PostingRun::PostingRun(PostingAccounts& accounts, Posting posting, const WorkloadSize& size)
    : accounts_(accounts), posting_(posting) {
  const AccountShape& shape = accounts.shape();
  switch (posting) {
    case Posting::kModifyCurrentQuantity:
      // MakeCalls builds the list from the account shape and the workload size.
      calls_ = MakeCalls(Op::kModifyCurrentQuantity, shape, size);
      break;
    case Posting::kModifyInVouchSumOut:
      calls_ = MakeCalls(Op::kModifyInVouchSumOut, shape, size);
      break;
    case Posting::kBatchModifySumOut:
      // The voucher's quarter of the rows, which no other posting here
      // draws on.
      calls_ = DrawCalls(shape, 2, size.write_pairs);
      break;
  }
}

bool PostingRun::Post(LibrarySide& side, Variant v, const Call& c) {
  // Each posting on the reference side gets a new reference from NextReference, so none is skipped
  // as a repeat.
  if (v == Variant::kReference) side.kit->SetPostingContext({accounts_.NextReference(), kUser});
  switch (posting_) {
    case Posting::kModifyCurrentQuantity:
      return side.stock.ModifyCurrentQuantity(c.wh, c.inv, c.f1, c.f2, c.quantity, c.num);
    case Posting::kModifyInVouchSumOut:
      return side.stock.ModifyInVouchSumOut(c.id, c.quantity, c.num);
    case Posting::kBatchModifySumOut:
      return side.stock.BatchModifySumOut(c.id, c.quantity, c.num);
  }
  return false;
}

void PostingRun::Next(Variant v) {
  const int k = static_cast<int>(v);
  LibrarySide& side = accounts_.side(v);
  // Each side moves through the same list on its own cursor; a false answer is raised with the
  // last text of that side's message log.
  if (!Post(side, v, calls_[cursor_[k]])) {
    throw std::runtime_error(PostingName(posting_) + " answered false on the " + VariantName(v) +
                             " side: " + side.log->last);
  }
  // Wraps to the start, so the list is replayed in a cycle for as long as the benchmark calls.
  if (++cursor_[k] == calls_.size()) cursor_[k] = 0;
}

std::string PostingRun::Shown() const {
  for (Variant v : kVariants) {
    const int k = static_cast<int>(v);
    const MessageLog& log = *accounts_.side(v).log;
    // messages_ holds each log's count at the end of SetUp, so any later growth means a message
    // was shown.
    if (log.count != messages_[k]) return log.last;
  }
  return {};
}

void PostingRun::SetUp() {
  for (Variant v : kVariants) {
    const int k = static_cast<int>(v);
    LibrarySide& side = accounts_.side(v);
    // The ledger sides carry the user; the reference side sets its own
    // context per posting.
    if (v == Variant::kLedger) side.kit->SetPostingContext({"", kUser});
    uint64_t statements = 0;
    // The counter lives on this stack frame, which is why the trace is cleared on both the throw
    // path and the normal path.
    side.kit->connection().SetTrace([&](const TraceEvent&) { ++statements; });
    const auto start = std::chrono::steady_clock::now();
    try {
      // A whole pass advances the cursor by calls_.size(), bringing it back to where it started.
      for (size_t i = 0; i < calls_.size(); ++i) Next(v);
    } catch (...) {
      side.kit->connection().SetTrace(nullptr);
      throw;
    }
    side.kit->connection().SetTrace(nullptr);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    statements_[k] = static_cast<double>(statements) / static_cast<double>(calls_.size());
    if (v == Variant::kPlain) {
      // Calls that take about half a millisecond on the plain side: 2000 calls in 0.4 s is 0.0002
      // s each, so 0.0005/0.0002 = 2.5 rounds down to 2; the clamp keeps it between 1 and the
      // list's length.
      block_calls_ = std::clamp<size_t>(
          static_cast<size_t>(0.0005 / (seconds / static_cast<double>(calls_.size()))), 1,
          calls_.size());
    }
    // Snapshot for Shown.
    messages_[k] = side.log->count;
  }
  // Round trips are counted with every answer held back a little, as in
  // the operation benchmarks: a client that writes its next request
  // without waiting is then seen to do so however the machine schedules it.
  if (accounts_.counted(Variant::kPlain) == nullptr) return;
  accounts_.SetRoundTripDelay(kCountingHold);
  // Lifts the hold when SetUp leaves, by a throw as well as normally.
  struct Unhold {
    PostingAccounts& accounts;
    ~Unhold() { accounts.SetRoundTripDelay(std::chrono::microseconds(0)); }
  } unhold{accounts_};
  for (Variant v : kVariants) {
    LibrarySide& counted = *accounts_.counted(v);
    if (v == Variant::kLedger) counted.kit->SetPostingContext({"", kUser});
    const uint64_t messages = counted.log->count;
    uint64_t before = 0;
    for (int pass = 0; pass < 2; ++pass) {
      // Taken afresh at each pass, so after the loop it marks the start of the second pass and
      // only that pass is counted; the first warms the counted connection.
      before = accounts_.round_trips(v);
      for (const Call& call : calls_) {
        if (!Post(counted, v, call)) {
          throw std::runtime_error(PostingName(posting_) + " answered false on the counted " +
                                   VariantName(v) + " side: " + counted.log->last);
        }
      }
    }
    // Any message on a counted side during these passes fails the set-up.
    if (counted.log->count != messages) {
      throw std::runtime_error("the library showed a message: " + counted.log->last);
    }
    round_trips_[static_cast<int>(v)] =
        static_cast<double>(accounts_.round_trips(v) - before) / static_cast<double>(calls_.size());
  }
}

// ---- The balance as of a time ----

AsOfAccount::AsOfAccount(std::string engine, int64_t rows, int64_t movements)
    : engine_(std::move(engine)), shape_(rows), movements_(movements), row_(PlainRow(shape_)) {}

namespace {

// After the last of the row's movements (every second one from the start).
std::string AsOfSeconds(int64_t movements) { return GeneratedTime(2 * movements); }

}  // namespace

void AsOfAccount::LoadFloor() {
  const bool sqlite = engine_ == "sqlite";
  RecordedStatement s;
  s.sql =
      "SELECT SUM(iQuantity), SUM(iNum), SUM(fOutQuantity), SUM(fOutNum), SUM(fInQuantity), "
      "SUM(fInNum) FROM StockMovement WHERE cInvCode=? AND cWhCode=? AND dMoveTime<=";
  // PostgreSQL receives the bound time as text and compares a timestamp, so it is cast.
  s.sql += sqlite ? "?" : "CAST(? AS timestamp)";
  std::string time = AsOfSeconds(movements_);
  if (sqlite) {
    // SQLite compares the text as stored, so the bound value takes the exact form MovementInsert
    // wrote, with three decimals and the Z.
    time += ".000Z";
  } else {
    // Replaces the 'T' at position 10 of the text with the space PostgreSQL expects between date
    // and time.
    time[10] = ' ';
  }
  // Parameters are bound in the order of the placeholders: item code, warehouse code, then time.
  for (const std::string* text : {&row_.inv, &row_.wh, &time}) {
    Param p;
    p.kind = Param::kText;
    p.text = *text;
    s.params.push_back(p);
  }
  s.rows = 1;
  recording_.calls.push_back({s});
  recording_.statements_per_call = 1;
  // plan_ is the handle for RunFloor and Check.
  plan_ = floor_->Load(recording_);
}

double AsOfAccount::RunLibrary() {
  const Balance b = BalanceAsOf(*kit_, AsOfSeconds(movements_) + "Z", row_.wh, row_.inv);
  // Adds the six figures into one number to return.
  return b.quantity + b.num + b.out_quantity + b.out_num + b.in_quantity + b.in_num;
}

uint64_t AsOfAccount::RunFloor() { return floor_->Run(plan_, 0); }

void AsOfAccount::Check() {
  uint64_t statements = 0;
  // The trace counts the statements of a single BalanceAsOf call; it is cleared on throw so the
  // lambda never outlives statements.
  kit_->connection().SetTrace([&](const TraceEvent&) { ++statements; });
  Balance b;
  try {
    b = BalanceAsOf(*kit_, AsOfSeconds(movements_) + "Z", row_.wh, row_.inv);
  } catch (...) {
    kit_->connection().SetTrace(nullptr);
    throw;
  }
  kit_->connection().SetTrace(nullptr);
  statements_ = static_cast<double>(statements);
  // The floor keeps its first row only for this one run, so timed runs skip the copy.
  floor_->KeepFirstRow(true);
  floor_->Run(plan_, 0);
  floor_->KeepFirstRow(false);
  const std::vector<double>& sums = floor_->first_row();
  const double library[] = {b.quantity, b.num, b.out_quantity, b.out_num, b.in_quantity, b.in_num};
  for (size_t i = 0; i < 6; ++i) {
    // Tolerance 1e-6; the quarter figures sum exactly, so any larger gap is a real difference, and
    // a short row fails at its first missing figure.
    if (i >= sums.size() || std::fabs(sums[i] - library[i]) > 1e-6) {
      throw std::runtime_error("the balance as of the time and its floor's sums differ in figure " +
                               std::to_string(i + 1) + ": " + std::to_string(library[i]) +
                               " against " +
                               (i < sums.size() ? std::to_string(sums[i]) : "nothing"));
    }
  }
  // Every generated quantity of the row is at least 0.25, so a zero quantity means the time window
  // caught none of its movements.
  if (library[0] == 0) throw std::runtime_error("the balance as of the time summed nothing");
}

std::unique_ptr<AsOfAccount> MakeSqliteAsOf(const std::string& cached, const std::string& work,
                                            int64_t rows, int64_t movements) {
  return std::make_unique<SqliteAsOf>(cached, work, rows, movements);
}

std::unique_ptr<AsOfAccount> MakePgAsOf(const std::string& server, int64_t rows,
                                        int64_t movements) {
  return std::make_unique<PgAsOf>(server, rows, movements);
}

// ---- The history's ledgers ----

int64_t MakeHistoryLedger(const std::string& cached, const std::string& path, int64_t movements) {
  CopyFresh(cached, path);
  EnableOn("sqlite:" + path);
  // Spacing 1 from offset 0 places movement i at second i, and tag "h" gives references h0, h1 and
  // so on.
  Generated spread{movements, 1, 0, nullptr, nullptr, 0, "h"};
  {
    auto kit = Kit::Open("sqlite:" + path);
    auto rs = kit->OpenRecordset(Statement("SELECT COUNT(*) AS n FROM CurrentStock"));
    // The stride pick needs the row count as its modulus, read before the insert.
    spread.stock_rows = static_cast<int64_t>(rs->Fields("n").ToDouble());
  }
  SqliteRunAll(path, {MovementInsert(true, spread)});
  auto kit = Kit::Open("sqlite:" + path);
  auto rs = kit->OpenRecordset(Statement("SELECT COUNT(*) AS n FROM StockMovement"));
  // Counted after the insert, so the total includes the openings written by EnableOn.
  return static_cast<int64_t>(rs->Fields("n").ToDouble());
}

}  // namespace quorstock::bench
