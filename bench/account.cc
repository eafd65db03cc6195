/*
 * Generates a fixed benchmark stock account and loads it into a database. AccountShape derives
 * every item, stock, warehouse-limit, inbound and batch row from its row number through Mix, so
 * nothing is stored or read back. WriteRows walks those rows in table order and hands each one, as
 * a list of Cell values, to a Sink. Each database has its own Sink that prepares the five INSERT
 * statements once and binds cells row by row: SQLite, ODBC, libpq, MariaDB and the library's Kit.
 * The Fill functions wrap one sink in a single transaction and analyse afterwards, while
 * EnsureSqliteAccount also caches the finished file and checks it against a fingerprint of the
 * schema.
 */
#include "bench/account.h"

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/mariadb_util.h"
#include "bench/odbc_util.h"
#include "dataaccess/dialect.h"
#include "dataaccess/postgresql/client_library.h"
#include "dataaccess/postgresql/postgresql_target.h"
#include "dataaccess/postgresql/session.h"
#include "quorstock/kit.h"
#include "schema/schema.h"

namespace quorstock::bench {
namespace {

// Bumped whenever the shape of the generated accounts changes, so that
// cached files of an older shape are not reused.
constexpr int kGeneratorVersion = 2;

// The generators index these arrays with a hash modulo 5, 3 and 5, so those divisors must change
// with the array lengths.
constexpr const char* kColours[] = {"red", "blue", "green", "black", "white"};
constexpr const char* kSizes[] = {"S", "M", "L"};
constexpr double kRates[] = {2, 4, 6, 12, 24};

// Zero-pads to seven digits: k = 42 gives "I0000042".
std::string ItemCode(int64_t k) {
  char code[24];
  std::snprintf(code, sizeof code, "I%07lld", static_cast<long long>(k));
  return code;
}

// Modular inverse of a mod m (a and m coprime).
int64_t Inverse(int64_t a, int64_t m) {
  // Extended Euclid keeping only the coefficient of a. For a = 39, m = 40, (r, new_r) goes (40,
  // 39), (39, 1), (1, 0) while t ends at -1, so the result is 39; indeed 39 * 39 = 1521 = 38 * 40
  // + 1.
  int64_t t = 0, new_t = 1, r = m, new_r = a % m;
  while (new_r != 0) {
    const int64_t q = r / new_r;
    t = std::exchange(new_t, t - q * new_t);
    r = std::exchange(new_r, r - q * new_r);
  }
  return t < 0 ? t + m : t;
}

// Primes to scatter inbound rows over the stock rows; the first one that
// shares no factor with the account size is used.
constexpr int64_t kStrides[] = {7919, 7907, 7901};

// Coprimality makes (id - 1) * stride mod rows a permutation of 0..rows-1. The throw happens only
// when rows is a multiple of all three primes; for rows = 40 the first, 7919, is taken.
int64_t StrideFor(int64_t rows) {
  for (int64_t s : kStrides) {
    if (std::gcd(s, rows) == 1) return s;
  }
  throw std::runtime_error("no stride for an account of " + std::to_string(rows) + " rows");
}

// ---- Writing rows: one cell type and one sink per database ----

struct Cell {
  // A tagged value: the sinks read only the member that kind selects.
  enum Kind { kNull, kInt, kDouble, kText } kind = kNull;
  int64_t i = 0;
  double d = 0;
  // Non-owning, so the text must outlive the Insert call. In WriteRows it does: each row struct
  // lives until its Insert returns, and the attribute strings are static literals.
  std::string_view s;
};
Cell Null() { return {}; }
Cell Int(int64_t i) { return {Cell::kInt, i, 0, {}}; }
Cell Real(double d) { return {Cell::kDouble, 0, d, {}}; }
// Absent optional figures become SQL NULL, as empty free attributes do in TextOrNull.
Cell Real(const std::optional<double>& d) { return d ? Real(*d) : Null(); }
Cell Text(std::string_view s) { return {Cell::kText, 0, 0, s}; }
Cell TextOrNull(std::string_view s) { return s.empty() ? Null() : Text(s); }

// Indexes kInsertSql and every sink's statement array, so the enumerators must stay in step with
// the SQL entries; kTables is their count.
enum Table { kInventory, kStock, kWarn, kInbound, kBatch, kTables };

// Each Insert call in WriteRows passes exactly as many cells as its statement has markers (7, 10,
// 5, 6 and 6). KitSink depends on this to pair cells with text fragments.
constexpr const char* kInsertSql[kTables] = {
    "INSERT INTO Inventory (cInvCode, cInvName, bInvBatch, iInvExchRate, iTopSum, iLowSum, "
    "iSafeNum) VALUES (?,?,?,?,?,?,?)",
    "INSERT INTO CurrentStock (cWhCode, cInvCode, cFree1, cFree2, iQuantity, iNum, "
    "fOutQuantity, fOutNum, fInQuantity, fInNum) VALUES (?,?,?,?,?,?,?,?,?,?)",
    "INSERT INTO ST_WareHouseWarnInfoView (cWhCode, cInvCode, iTopSum, iLowSum, iSafeNum) "
    "VALUES (?,?,?,?,?)",
    "INSERT INTO RdRecords (AutoID, cInvCode, iQuantity, iNum, iSOutQuantity, iSoutNum) "
    "VALUES (?,?,?,?,?,?)",
    "INSERT INTO MainBatch (RdID, cWhCode, cInvCode, cFree1, cFree2, bIsNull) "
    "VALUES (?,?,?,?,?,?)",
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Cells arrive in marker order. Each implementation prepares one statement per table and reuses
  // it for every row.
  virtual void Insert(Table table, std::initializer_list<Cell> cells) = 0;
};

// The account's rows in the order the tables reference each other;
// `progress` gets the fraction done now and then.
template <class Progress>
void WriteRows(const AccountShape& shape, Sink& sink, Progress&& progress) {
  // step runs once per item and once per stock, inbound and batch row, with warn rows riding along
  // with their stock row, hence items + 3 * rows. The mask fires progress every 16384 steps, so a
  // 40-row account (130 steps) never reports from here.
  const int64_t total = shape.items() + 3 * shape.rows();
  int64_t done = 0;
  auto step = [&] {
    if ((++done & 0x3fff) == 0) progress(static_cast<double>(done) / static_cast<double>(total));
  };
  for (int64_t k = 0; k < shape.items(); ++k, step()) {
    const ItemRow it = shape.Item(k);
    sink.Insert(kInventory, {Text(it.code), Text(it.name), Int(it.batch ? 1 : 0),
                             Real(it.exch_rate), Real(it.top), Real(it.low), Real(it.safe)});
  }
  for (int64_t i = 0; i < shape.rows(); ++i, step()) {
    const StockRow r = shape.Stock(i);
    sink.Insert(kStock, {Text(r.wh), Text(r.inv), TextOrNull(r.f1), TextOrNull(r.f2),
                         Real(r.quantity), Real(r.num), Real(r.out_quantity), Real(r.out_num),
                         Real(r.in_quantity), Real(r.in_num)});
    if (shape.HasWarn(i)) {
      const WarnRow w = shape.Warn(i);
      sink.Insert(kWarn, {Text(w.wh), Text(w.inv), Real(w.top), Real(w.low), Real(w.safe)});
    }
  }
  // Inbound ids start at 1, matching the ids the shape hands out.
  for (int32_t id = 1; id <= shape.rows(); ++id, step()) {
    const InboundRow r = shape.Inbound(id);
    sink.Insert(kInbound, {Int(id), Text(r.inv), Real(r.quantity), Real(r.num),
                           Real(r.issued_quantity), Real(r.issued_num)});
  }
  for (int32_t id = 1; id <= shape.rows(); ++id, step()) {
    // The batch row copies warehouse, item and attributes from the stock row that inbound id was
    // received into, so it agrees with Inbound(id).stock_row.
    const StockRow s = shape.Stock(shape.StockRowOf(id));
    sink.Insert(kBatch,
                {Int(id), Text(s.wh), Text(s.inv), TextOrNull(s.f1), TextOrNull(s.f2), Int(0)});
  }
}

// ---- SQLite ----

void SqliteCheck(sqlite3* db, int rc, const std::string& what) {
  // sqlite3_step reports success as SQLITE_DONE or SQLITE_ROW rather than SQLITE_OK, so all three
  // pass.
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  throw std::runtime_error(what + ": " + sqlite3_errmsg(db));
}

void SqliteExec(sqlite3* db, const std::string& sql) {
  SqliteCheck(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), sql);
}

struct SqliteDb {
  explicit SqliteDb(const std::string& path) {
    // Without SQLITE_OPEN_CREATE the file must already exist; EnsureSqliteAccount has the library
    // create it first.
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
      // SQLite can return a handle carrying the message even when opening fails. It is closed here
      // because the destructor does not run when a constructor throws.
      std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close(db);
      throw std::runtime_error("cannot open " + path + ": " + message);
    }
  }
  ~SqliteDb() { sqlite3_close_v2(db); }
  sqlite3* db = nullptr;
};

class SqliteSink : public Sink {
 public:
  explicit SqliteSink(sqlite3* db) : db_(db) {
    for (int t = 0; t < kTables; ++t) {
      // Each of the five statements is prepared once here and reused for every row; a failure
      // throws with the SQL text.
      SqliteCheck(db_, sqlite3_prepare_v2(db_, kInsertSql[t], -1, &stmts_[t], nullptr),
                  kInsertSql[t]);
    }
  }
  ~SqliteSink() override {
    for (sqlite3_stmt* s : stmts_) sqlite3_finalize(s);
  }
  void Insert(Table table, std::initializer_list<Cell> cells) override {
    sqlite3_stmt* stmt = stmts_[table];
    int index = 1;
    for (const Cell& c : cells) {
      switch (c.kind) {
        case Cell::kNull:
          sqlite3_bind_null(stmt, index);
          break;
        case Cell::kInt:
          sqlite3_bind_int64(stmt, index, c.i);
          break;
        case Cell::kDouble:
          sqlite3_bind_double(stmt, index, c.d);
          break;
        case Cell::kText:
          // SQLITE_TRANSIENT makes SQLite copy the text at bind time, so the borrowed view may end
          // after this call.
          sqlite3_bind_text(stmt, index, c.s.data(), static_cast<int>(c.s.size()),
                            SQLITE_TRANSIENT);
          break;
      }
      ++index;
    }
    // Every call rebinds each marker, so no value carries from one row into the next. reset
    // readies the statement for the following step.
    SqliteCheck(db_, sqlite3_step(stmt), kInsertSql[table]);
    sqlite3_reset(stmt);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmts_[kTables] = {};
};

// FNV-1a of the schema's DDL, so that a cached account made before the
// library's schema changed is recognised as stale.
std::string SchemaFingerprint(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  // Ordering by type and name makes the hash independent of the order in which the library created
  // its objects.
  SqliteCheck(db,
              sqlite3_prepare_v2(db,
                                 "SELECT type || name || IFNULL(sql,'') FROM sqlite_master "
                                 "ORDER BY type, name",
                                 -1, &stmt, nullptr),
              "schema");
  uint64_t h = 1469598103934665603ULL;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    for (int i = 0, n = sqlite3_column_bytes(stmt, 0); i < n; ++i) {
      // Every byte of every row feeds one running hash, so changing any name or DDL text changes
      // the result.
      h = (h ^ text[i]) * 1099511628211ULL;
    }
  }
  sqlite3_finalize(stmt);
  char hex[20];
  // 16 hex digits plus the terminator fit in 20 bytes.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

std::vector<std::pair<std::string, std::string>> DataIndexes(sqlite3* db) {
  std::vector<std::pair<std::string, std::string>> indexes;
  sqlite3_stmt* stmt = nullptr;
  // Indexes with NULL sql are the ones SQLite builds for UNIQUE and PRIMARY KEY constraints, and
  // they cannot be dropped and remade. Only explicit indexes are listed, and those on
  // AccInformation are left in place.
  SqliteCheck(db,
              sqlite3_prepare_v2(db,
                                 "SELECT name, sql FROM sqlite_master WHERE type='index' AND "
                                 "sql IS NOT NULL AND tbl_name <> 'AccInformation'",
                                 -1, &stmt, nullptr),
              "indexes");
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    indexes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                         reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
  }
  sqlite3_finalize(stmt);
  return indexes;
}

std::string ReadFile(const std::filesystem::path& path) {
  // Reads the whole file as text. It is used only for the stamp, after its existence has been
  // checked.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

uint64_t Mix(uint64_t key, uint64_t field) {
  // The field enters with its own multiplier, so one key yields independent draws per field, as
  // Item uses fields 2 to 8.
  uint64_t z = key * 0x9e3779b97f4a7c15ULL + field * 0xbf58476d1ce4e5b9ULL + 0x94d049bb133111ebULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// 12.3 * 4 = 49.2 rounds to 49, giving 12.25.
double Quarter(double x) { return std::round(x * 4) / 4; }

double Amount(uint64_t key, uint64_t field, double low, double high) {
  // The number of quarter steps in the range. Amount(k, 7, 50, 300) has 1000 and returns 50 plus 0
  // to 999 quarters, that is 50 to 299.75. When high equals low there are no steps, and low
  // itself, quartered, is returned.
  const auto quarters = static_cast<uint64_t>(std::llround((high - low) * 4));
  if (quarters == 0) return Quarter(low);
  return Quarter(low + static_cast<double>(Mix(key, field) % quarters) / 4);
}

AccountShape::AccountShape(int64_t rows) : rows_(rows) {
  // Requires at least ten items, whole items only, and inbound ids that fit int32_t: rows = 42
  // throws, 40 passes.
  if (rows < kRowsPerItem * 10 || rows % kRowsPerItem != 0 || rows > INT32_MAX) {
    throw std::runtime_error("an account needs a multiple of 4 rows, at least 40");
  }
  // The inverse lets InboundOf undo StockRowOf with one multiplication. For rows = 40 the stride
  // 7919 is 39 mod 40, and its inverse is 39.
  stride_inverse_ = Inverse(StrideFor(rows) % rows, rows);
}

ItemRow AccountShape::Item(int64_t k) const {
  ItemRow it;
  it.code = ItemCode(k);
  it.name = "Item " + std::to_string(k);
  // Thresholds on independent fields: one item in five is batch-managed, three in ten get one of
  // the five rates, and half get limits.
  it.batch = Mix(k, 2) % 5 == 0;
  if (Mix(k, 3) % 10 < 3) it.exch_rate = kRates[Mix(k, 4) % 5];
  if (Mix(k, 5) % 2 == 0) {
    it.top = Amount(k, 6, 3000, 6000);
    it.low = Amount(k, 7, 50, 300);
    it.safe = Amount(k, 8, 300, 800);
  }
  return it;
}

StockRow AccountShape::Stock(int64_t i) const {
  StockRow r;
  // Four consecutive stock rows belong to one item, in slots 0 to 3.
  r.item = i / kRowsPerItem;
  const int64_t slot = i % kRowsPerItem;
  char wh[8];
  // slot * 5 takes four different residues mod 20, so an item's four rows land in four different
  // warehouses. Item 1 gets 08, 13, 18 and 03.
  std::snprintf(wh, sizeof wh, "%02d", static_cast<int>((r.item * 7 + slot * 5) % kWarehouses) + 1);
  r.wh = wh;
  r.inv = ItemCode(r.item);
  const uint64_t h = Mix(r.item, 1);
  if (h % 3 == 0) r.f1 = kColours[(h >> 8) % 5];
  if (h % 7 == 0) r.f2 = kSizes[(h >> 16) % 3];
  // Recomputing the item keeps num consistent with the item's rate without storing anything. num
  // is the quantity in the second unit, quartered.
  const std::optional<double> rate = Item(r.item).exch_rate;
  r.quantity = Amount(i, 10, 10, 5000);
  // quantity 1000 at rate 6 gives 166.67, quartered to 166.75.
  if (rate) r.num = Quarter(r.quantity / *rate);
  // About a third of the rows get outbound and a quarter get inbound movement, each below a tenth
  // of the quantity.
  if (Mix(i, 11) % 3 == 0) {
    r.out_quantity = Amount(i, 12, 0, r.quantity / 10);
    if (rate) r.out_num = Quarter(*r.out_quantity / *rate);
  }
  if (Mix(i, 13) % 4 == 0) {
    r.in_quantity = Amount(i, 14, 0, r.quantity / 10);
    if (rate) r.in_num = Quarter(*r.in_quantity / *rate);
  }
  return r;
}

// WriteRows emits a warn row only where this holds, so Warn is meaningful only for even rows.
bool AccountShape::HasWarn(int64_t i) const { return i % 2 == 0; }

WarnRow AccountShape::Warn(int64_t i) const {
  const StockRow r = Stock(i);
  return WarnRow{r.wh, r.inv, Amount(i, 20, 2000, 6000), Amount(i, 21, 10, 200),
                 Amount(i, 22, 200, 600)};
}

InboundRow AccountShape::Inbound(int32_t id) const {
  InboundRow r;
  r.id = id;
  // This is the same permutation WriteRows uses for batch rows, so an inbound row, its batch row
  // and its stock row agree.
  r.stock_row = StockRowOf(id);
  const int64_t item = r.stock_row / kRowsPerItem;
  r.inv = ItemCode(item);
  const std::optional<double> rate = Item(item).exch_rate;
  r.quantity = Amount(id, 30, 2000, 10000);
  if (rate) r.num = Quarter(r.quantity / *rate);
  // Seven in ten inbound rows are partly issued, by less than half of what was received.
  if (Mix(id, 31) % 10 >= 3) {
    r.issued_quantity = Amount(id, 32, 0, r.quantity / 2);
    if (rate) r.issued_num = Quarter(*r.issued_quantity / *rate);
  }
  return r;
}

int64_t AccountShape::StockRowOf(int32_t id) const {
  // Computes (id - 1) * stride mod rows; for rows = 40, id 2 gives 7919 mod 40 = 39. The product
  // stays far inside int64 because id fits int32 and the stride is under 8000.
  return static_cast<int64_t>((static_cast<int64_t>(id - 1) * StrideFor(rows_)) % rows_);
}

int32_t AccountShape::InboundOf(int64_t stock_row) const {
  // Undoes StockRowOf: row 39 of 40 gives 39 * 39 mod 40 = 1, plus 1, which is id 2.
  // stride_inverse_ is below rows, so the product fits in int64.
  return static_cast<int32_t>((stock_row * stride_inverse_) % rows_) + 1;
}

std::vector<SharedRow> SharedRows(const AccountShape& shape, int count) {
  std::vector<SharedRow> rows;
  // Scans from row 0 and stops once count rows are found, so the result is the first count rows
  // without attributes, in row order.
  for (int64_t i = 0; i < shape.rows() && static_cast<int>(rows.size()) < count; ++i) {
    const StockRow s = shape.Stock(i);
    if (!s.f1.empty() || !s.f2.empty()) continue;
    rows.push_back(
        {i, s, shape.Inbound(shape.InboundOf(i)), shape.Item(s.item).exch_rate.value_or(0)});
  }
  if (static_cast<int>(rows.size()) < count) throw std::runtime_error("too few shared rows");
  return rows;
}

std::string EnsureSqliteAccount(const std::string& dir, int64_t rows) {
  namespace fs = std::filesystem;
  // Built first so that an invalid size throws before anything touches the disk.
  const AccountShape shape(rows);
  fs::create_directories(dir);
  const std::string name =
      "account-" + std::to_string(rows) + "-g" + std::to_string(kGeneratorVersion);
  const fs::path path = fs::path(dir) / (name + ".db");
  const fs::path stamp = fs::path(dir) / (name + ".schema");
  // The process id keeps concurrent runs in one directory apart. For rows = 40000 the cache files
  // are account-40000-g2.db and account-40000-g2.schema.
  const fs::path tmp = fs::path(dir) / (name + ".tmp-" + std::to_string(getpid()) + ".db");

  // The library makes the schema, exactly as for a host's new account; the
  // fingerprint of what it made decides whether a cached file still fits.
  fs::remove(tmp);
  {
    // The Kit is destroyed at the end of this block, before SQLite opens the same file directly.
    ConnectionOptions create;
    create.create_if_missing = true;
    auto kit = Kit::Open("sqlite:" + tmp.string(), create);
    CreateAccount(kit->connection(), false);
  }
  SqliteDb out(tmp.string());
  const std::string fingerprint = SchemaFingerprint(out.db);
  // Reuse needs the data file, its stamp, and a stamp equal to the fingerprint of the schema just
  // built. Otherwise the rename below replaces the old file.
  if (fs::exists(path) && fs::exists(stamp) && ReadFile(stamp) == fingerprint) {
    // The handle is closed before the removals so no connection still holds the temporary file.
    // The -wal and -shm names are SQLite's side files.
    sqlite3_close_v2(std::exchange(out.db, nullptr));
    fs::remove(tmp);
    fs::remove(fs::path(tmp.string() + "-wal"));
    fs::remove(fs::path(tmp.string() + "-shm"));
    return path.string();
  }

  const bool terminal = isatty(STDERR_FILENO) != 0;
  const auto start = std::chrono::steady_clock::now();
  std::fprintf(stderr, "Generating the account of %lld rows in %s\n", static_cast<long long>(rows),
               path.c_str());
  // Starting at -1 makes the first call print, 0% included. After that a line is drawn only when
  // the whole percentage changes, and \r redraws it in place.
  int shown = -1;
  auto progress = [&](double fraction, const char* phase) {
    if (!terminal) return;
    const int percent = static_cast<int>(fraction * 100);
    if (percent == shown) return;
    shown = percent;
    std::fprintf(stderr, "\r  %-8s %3d%%", phase, percent);
    std::fflush(stderr);
  };

  // Nothing of the bulk load needs to survive a crash: a half-made file is
  // thrown away and made again. The indexes are dropped and built once, at
  // the end, from the library's own definitions.
  SqliteExec(out.db, "PRAGMA journal_mode=OFF");
  SqliteExec(out.db, "PRAGMA synchronous=OFF");
  // A negative cache_size is in KiB, so this asks for 256 MiB of page cache.
  SqliteExec(out.db, "PRAGMA cache_size=-262144");
  SqliteExec(out.db, "PRAGMA temp_store=MEMORY");
  // Dropping, filling and rebuilding run in one transaction, so the rows are committed once rather
  // than statement by statement.
  SqliteExec(out.db, "BEGIN");
  // Read before the drops, so each index's own CREATE statement is kept for the rebuild.
  const auto indexes = DataIndexes(out.db);
  for (const auto& index : indexes) SqliteExec(out.db, "DROP INDEX " + index.first);
  {
    // Destroying the sink at the end of the block finalises its statements before the indexes are
    // built and the database is closed.
    SqliteSink sink(out.db);
    WriteRows(shape, sink, [&](double f) { progress(f, "rows"); });
  }
  progress(1, "rows");
  for (size_t i = 0; i < indexes.size(); ++i) {
    progress(static_cast<double>(i) / static_cast<double>(indexes.size()), "indexes");
    SqliteExec(out.db, indexes[i].second);
  }
  progress(1, "indexes");
  SqliteExec(out.db, "COMMIT");
  // WAL mode is recorded in the file itself, so later users of the cached account get it without
  // setting it.
  SqliteExec(out.db, "PRAGMA journal_mode=WAL");
  sqlite3_close_v2(std::exchange(out.db, nullptr));
  if (terminal) std::fprintf(stderr, "\n");

  // Only the finished, closed file is renamed into place, and the stamp is written after it, so a
  // stamp never stands beside a half-written file.
  fs::rename(tmp, path);
  std::ofstream(stamp) << fingerprint;
  std::fprintf(stderr, "  done in %.1f s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return path.string();
}

// ---- ODBC ----

namespace {

class OdbcSink : public Sink {
 public:
  explicit OdbcSink(OdbcConnection& c) : c_(c) {
    for (int t = 0; t < kTables; ++t) {
      // One statement handle per table, prepared once.
      stmts_[t] = OdbcHandle(SQL_HANDLE_STMT, c_.dbc());
      // Copied because SQLPrepare takes a non-const buffer.
      std::string sql = kInsertSql[t];
      OdbcCheck(SQLPrepare(stmts_[t].get(), reinterpret_cast<SQLCHAR*>(sql.data()),
                           static_cast<SQLINTEGER>(sql.size())),
                SQL_HANDLE_STMT, stmts_[t].get(), sql);
    }
  }
  void Insert(Table table, std::initializer_list<Cell> cells) override {
    SQLHSTMT stmt = stmts_[table].get();
    // Drops the previous row's bindings, whose buffers were locals of that earlier call.
    SQLFreeStmt(stmt, SQL_RESET_PARAMS);
    // SQLExecute reads the bound buffers, so they must live until it returns. They are locals of
    // this call, sized up front and never resized after binding.
    std::vector<SQLINTEGER> ints(cells.size());
    std::vector<double> doubles(cells.size());
    std::vector<SQLLEN> lengths(cells.size());
    SQLUSMALLINT index = 1;
    for (const Cell& c : cells) {
      const size_t i = index - 1;
      SQLRETURN rc = SQL_SUCCESS;
      switch (c.kind) {
        case Cell::kNull:
          // A NULL is sent as VARCHAR with the SQL_NULL_DATA indicator, and no data buffer is
          // read.
          lengths[i] = SQL_NULL_DATA;
          rc = SQLBindParameter(stmt, index, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0,
                                nullptr, 0, &lengths[i]);
          break;
        case Cell::kInt:
          // The 32-bit narrowing holds for what WriteRows sends: inbound ids bounded by rows,
          // which the shape caps at INT32_MAX, and 0 or 1 flags.
          ints[i] = static_cast<SQLINTEGER>(c.i);
          rc = SQLBindParameter(stmt, index, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                &ints[i], 0, nullptr);
          break;
        case Cell::kDouble:
          doubles[i] = c.d;
          rc = SQLBindParameter(stmt, index, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0,
                                &doubles[i], 0, nullptr);
          break;
        case Cell::kText:
          lengths[i] = static_cast<SQLLEN>(c.s.size());
          // Text is sent with its explicit length, not a terminator, and an empty string still
          // declares column size 1.
          rc = SQLBindParameter(stmt, index, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                std::max<SQLULEN>(1, c.s.size()), 0, const_cast<char*>(c.s.data()),
                                lengths[i], &lengths[i]);
          break;
      }
      OdbcCheck(rc, SQL_HANDLE_STMT, stmt, "bind");
      ++index;
    }
    OdbcCheck(SQLExecute(stmt), SQL_HANDLE_STMT, stmt, kInsertSql[table]);
  }

 private:
  OdbcConnection& c_;
  OdbcHandle stmts_[kTables];
};

}  // namespace

void FillOdbcAccount(const std::string& connection, int64_t rows) {
  const AccountShape shape(rows);
  OdbcConnection c(connection);
  // With autocommit off, every insert joins one transaction, which SQLEndTran ends below.
  c.SetAutocommit(false);
  {
    OdbcSink sink(c);
    WriteRows(shape, sink, [](double) {});
  }
  OdbcCheck(SQLEndTran(SQL_HANDLE_DBC, c.dbc(), SQL_COMMIT), SQL_HANDLE_DBC, c.dbc(), "commit");
  // ANALYZE runs after the commit with autocommit back on, so the statistics cover the committed
  // rows.
  c.SetAutocommit(true);
  c.Run("ANALYZE");
}

// ---- PostgreSQL through libpq ----

namespace {

class LibpqSink : public Sink {
 public:
  explicit LibpqSink(PGconn* c) : c_(c) {
    for (int t = 0; t < kTables; ++t) {
      size_t markers = 0;
      // The SQL returned here is what gets prepared, and the reported marker count becomes
      // PQprepare's parameter count.
      const std::string sql = NumberMarkers(kInsertSql[t], &markers);
      // Statements are named fill0 to fill4 after their table number and last as long as the
      // session.
      Check(PQprepare(c_, Name(t).c_str(), sql.c_str(), static_cast<int>(markers), nullptr),
            PGRES_COMMAND_OK, sql);
    }
  }
  void Insert(Table table, std::initializer_list<Cell> cells) override {
    std::vector<std::string> texts(cells.size());
    // A null pointer in values is libpq's SQL NULL. Every other value is sent as text for the
    // server to convert.
    std::vector<const char*> values(cells.size(), nullptr);
    size_t i = 0;
    for (const Cell& c : cells) {
      switch (c.kind) {
        case Cell::kNull:
          break;
        case Cell::kInt:
          texts[i] = std::to_string(c.i);
          break;
        case Cell::kDouble: {
          char number[32];
          // %.17g prints enough digits to round-trip any double, so the quarter figures arrive
          // exactly; 1234.25 is sent as "1234.25".
          std::snprintf(number, sizeof number, "%.17g", c.d);
          texts[i] = number;
          break;
        }
        case Cell::kText:
          texts[i] = std::string(c.s);
          break;
      }
      // texts was sized before the loop and is never resized, so these c_str pointers stay valid
      // until PQexecPrepared returns.
      if (c.kind != Cell::kNull) values[i] = texts[i].c_str();
      ++i;
    }
    Check(PQexecPrepared(c_, Name(table).c_str(), static_cast<int>(values.size()), values.data(),
                         nullptr, nullptr, 0),
          PGRES_COMMAND_OK, kInsertSql[table]);
  }
  static void Check(PGresult* r, ExecStatusType wanted, const std::string& what) {
    const bool ok = PQresultStatus(r) == wanted;
    // The message is copied before PQclear frees the result that holds it.
    const std::string message = ok ? "" : PQresultErrorMessage(r);
    PQclear(r);
    if (!ok) throw std::runtime_error(what + ": " + message);
  }

 private:
  static std::string Name(int table) { return "fill" + std::to_string(table); }
  PGconn* c_;
};

}  // namespace

void FillPostgreSqlAccount(const std::string& target, int64_t rows) {
  std::string missing;
  // When the client library is unavailable, the text written into missing becomes the exception
  // message.
  if (!PostgreSqlClientLibrary(&missing)) throw std::runtime_error(missing);
  const AccountShape shape(rows);
  PostgreSqlConnection c =
      OpenPostgreSqlSession(ParsePostgreSqlTarget(target), MaskPostgreSqlTarget(target),
                            ConnectionOptions{}.busy_timeout);
  // BEGIN and COMMIT bracket the whole load, so all rows are committed together.
  LibpqSink::Check(PQexec(c.get(), "BEGIN"), PGRES_COMMAND_OK, "BEGIN");
  {
    LibpqSink sink(c.get());
    WriteRows(shape, sink, [](double) {});
  }
  LibpqSink::Check(PQexec(c.get(), "COMMIT"), PGRES_COMMAND_OK, "COMMIT");
  LibpqSink::Check(PQexec(c.get(), "ANALYZE"), PGRES_COMMAND_OK, "ANALYZE");
}

// ---- MariaDB ----

namespace {

class MariaDbSink : public Sink {
 public:
  explicit MariaDbSink(MariaDbConnection& c) {
    for (int t = 0; t < kTables; ++t) {
      stmts_[t] = mysql_stmt_init(c.get());
      if (stmts_[t] == nullptr) MariaDbFail(c.get(), "mysql_stmt_init");
      // Table names are case-sensitive there: in the schema's spelling.
      const std::string sql = RewriteSql(kInsertSql[t], Dialect::kMariaDb);
      if (mysql_stmt_prepare(stmts_[t], sql.data(), sql.size()) != 0) {
        MariaDbStmtFail(stmts_[t], sql);
      }
    }
  }
  ~MariaDbSink() override {
    for (MYSQL_STMT* s : stmts_) {
      if (s != nullptr) mysql_stmt_close(s);
    }
  }
  void Insert(Table table, std::initializer_list<Cell> cells) override {
    MYSQL_STMT* stmt = stmts_[table];
    // Zero-initialised binds leave every unset field empty. All buffers are locals of this call
    // and outlive the execute.
    std::vector<MYSQL_BIND> binds(cells.size(), MYSQL_BIND{});
    std::vector<long long> ints(cells.size());
    std::vector<double> doubles(cells.size());
    std::vector<unsigned long> lengths(cells.size());
    size_t i = 0;
    for (const Cell& c : cells) {
      MYSQL_BIND& b = binds[i];
      switch (c.kind) {
        case Cell::kNull:
          // MYSQL_TYPE_NULL sends NULL without a buffer.
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        case Cell::kInt:
          ints[i] = c.i;
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          break;
        case Cell::kDouble:
          doubles[i] = c.d;
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles[i];
          break;
        case Cell::kText:
          lengths[i] = static_cast<unsigned long>(c.s.size());
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = const_cast<char*>(c.s.data());
          b.buffer_length = lengths[i];
          b.length = &lengths[i];
          break;
      }
      ++i;
    }
    // The buffers are new on every call, so they are bound again for each row. A failure of either
    // step is reported through the statement's error.
    if (mysql_stmt_bind_param(stmt, binds.data()) != 0 || mysql_stmt_execute(stmt) != 0) {
      MariaDbStmtFail(stmt, kInsertSql[table]);
    }
  }

 private:
  MYSQL_STMT* stmts_[kTables] = {};
};

}  // namespace

void FillMariaDbAccount(const std::string& target, int64_t rows) {
  const AccountShape shape(rows);
  MariaDbConnection c(target, ConnectionOptions{}.busy_timeout);
  c.Run("START TRANSACTION");
  {
    MariaDbSink sink(c);
    WriteRows(shape, sink, [](double) {});
  }
  c.Run("COMMIT");
  for (int t = 0; t < kTables; ++t) {
    const std::string sql = RewriteSql(kInsertSql[t], Dialect::kMariaDb);
    // Takes the word between "INTO " and the next space, so the Inventory statement yields
    // Inventory in the spelling RewriteSql produced. ANALYZE TABLE then runs once per table after
    // the commit.
    const size_t into = sql.find("INTO ") + 5;
    c.Run("ANALYZE TABLE " + sql.substr(into, sql.find(' ', into) - into));
  }
}

// ---- Through the library's kit ----

namespace {

// Binds the cells through the library's own statements: slower than a
// client library's own path, but it reaches a replicated cluster through
// the multi-host target as the hosts do.
class KitSink : public Sink {
 public:
  explicit KitSink(Kit& kit) : kit_(kit) {
    for (int t = 0; t < kTables; ++t) {
      std::string_view sql = kInsertSql[t];
      // Splits at every '?', so n markers give n + 1 fragments: the Warn statement's five markers
      // give six.
      for (size_t at; (at = sql.find('?')) != std::string_view::npos; sql.remove_prefix(at + 1)) {
        fragments_[t].emplace_back(sql.substr(0, at));
      }
      fragments_[t].emplace_back(sql);
    }
  }
  void Insert(Table table, std::initializer_list<Cell> cells) override {
    const std::vector<std::string>& parts = fragments_[table];
    // The statement starts with the text before the first marker. Each cell binds its value and
    // then appends the text up to the next marker, ending with the closing parenthesis.
    Statement statement(parts[0]);
    size_t k = 1;
    for (const Cell& c : cells) {
      switch (c.kind) {
        case Cell::kNull:
          statement.Bind(Value::Null());
          break;
        case Cell::kInt:
          // Integer takes 32 bits, and the values fit for the same reason as in the ODBC sink.
          statement.Integer(static_cast<int32_t>(c.i));
          break;
        case Cell::kDouble:
          statement.Bind(Value(c.d));
          break;
        case Cell::kText:
          statement.Bind(Value(std::string(c.s)));
          break;
      }
      statement << parts[k++];
    }
    kit_.Execute(statement);
  }

 private:
  Kit& kit_;
  std::vector<std::string> fragments_[kTables];
};

}  // namespace

void FillPgAccountThroughKit(const std::string& target, int64_t rows) {
  const AccountShape shape(rows);
  auto kit = Kit::Open(target);
  // All rows go into one host transaction on the kit's connection.
  kit->connection().BeginTrans();
  {
    KitSink sink(*kit);
    WriteRows(shape, sink, [](double) {});
  }
  kit->connection().CommitTrans();
  // ANALYZE follows the commit, so the statistics cover the loaded rows.
  kit->Execute(Statement("ANALYZE"));
}

}  // namespace quorstock::bench
