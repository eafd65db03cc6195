#ifndef QUORSTOCK_BENCH_ACCOUNT_H_
#define QUORSTOCK_BENCH_ACCOUNT_H_

// The benchmark accounts: a shape that says, as a pure function of the row
// number, what every row of an account of a given size holds, and writers
// that put such an account into a SQLite file (cached between runs), a
// PostgreSQL database or a MariaDB one. Because the shape is a function and
// not a table, the workloads can pick keys and amounts that exist without
// reading anything.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorstock::bench {

struct ItemRow {
  std::string code;
  std::string name;
  bool batch = false;
  std::optional<double> exch_rate;
  std::optional<double> top, low, safe;
};

struct StockRow {
  int64_t item = 0;
  std::string wh, inv;
  std::string f1, f2;  // empty: the column is NULL
  double quantity = 0;
  std::optional<double> num, out_quantity, out_num, in_quantity, in_num;
};

struct WarnRow {
  std::string wh, inv;
  double top = 0, low = 0, safe = 0;
};

struct InboundRow {
  int32_t id = 0;
  int64_t stock_row = 0;  // the stock row (warehouse, item, attributes) it was received into
  std::string inv;
  double quantity = 0;
  std::optional<double> num, issued_quantity, issued_num;
  // What may still be drawn: received less issued.
  double Remaining() const { return quantity - issued_quantity.value_or(0); }
};

// An account of `rows` stock rows and as many inbound rows, each with its
// batch register row. Four stock rows per item, each in another of twenty
// warehouses; a fifth of the items batch-managed, some with a second unit,
// some with free attributes, half with limits. Inbound row ids run from 1 to
// rows; inbound row `id` was received into stock row StockRowOf(id), a
// bijection that scatters neighbouring ids over the whole table.
class AccountShape {
 public:
  static constexpr int kWarehouses = 20;
  static constexpr int kRowsPerItem = 4;

  explicit AccountShape(int64_t rows);

  int64_t rows() const { return rows_; }
  int64_t items() const { return rows_ / kRowsPerItem; }

  ItemRow Item(int64_t k) const;
  StockRow Stock(int64_t i) const;
  // Warehouse limits exist for every other stock row.
  bool HasWarn(int64_t i) const;
  WarnRow Warn(int64_t i) const;
  InboundRow Inbound(int32_t id) const;

  int64_t StockRowOf(int32_t id) const;
  int32_t InboundOf(int64_t stock_row) const;

 private:
  int64_t rows_;
  int64_t stride_inverse_;
};

// Rows that several hosts post to at once: stock rows without free
// attributes (so that a plain query finds them) and the inbound rows
// received into them, the first `count` of the account. Throws
// std::runtime_error when the account has fewer.
struct SharedRow {
  int64_t index = 0;  // the stock row's number
  StockRow stock;
  InboundRow inbound;
  double rate = 0;  // the item's second-unit rate, 0 without one
};
std::vector<SharedRow> SharedRows(const AccountShape& shape, int count);

// Deterministic 64-bit mixing (splitmix64) of a key and a field number;
// every pseudo-random choice of the accounts and workloads goes through it.
uint64_t Mix(uint64_t key, uint64_t field);
// Every figure of the accounts and workloads is a whole number of
// quarters: sums and differences of such figures are exact in binary
// floating point, so a draw taken back leaves a row exactly as it was.
// With arbitrary decimals a row would drift by an ulp per cycle, and a
// guard comparing a remainder with zero could change its branch, and with
// it the statements a call runs, between the recording and the replay.
double Quarter(double x);
// An amount in [low, high) in whole quarters.
double Amount(uint64_t key, uint64_t field, double low, double high);

// The SQLite account of `rows` rows under `dir`, generated once and reused:
// the file is named by size and generator version, and regenerated when the
// library's schema changed since it was made. Returns its path. A progress
// line goes to standard error when that is a terminal. Throws
// std::runtime_error.
std::string EnsureSqliteAccount(const std::string& dir, int64_t rows);

// Fills a PostgreSQL database whose account tables the library just created
// (empty, with their option rows) with the account of `rows` rows, through
// the ODBC connection string `connection`, in one transaction; then
// analyses the tables, as a server's autovacuum would have.
void FillOdbcAccount(const std::string& connection, int64_t rows);

// The same through the native engine's client library (libpq, as the
// engine loads it), with the "postgresql://" target `target`.
void FillPostgreSqlAccount(const std::string& target, int64_t rows);

// The same for a MariaDB database, through the "mariadb://" target
// `target`, with the server's own client library; then analyses the tables.
void FillMariaDbAccount(const std::string& target, int64_t rows);

// The same for a PostgreSQL database through the library's native engine
// on the "postgresql://" target `target` (a multi-host one too), in one
// host transaction; then analyses the tables. Throws Failure.
void FillPgAccountThroughKit(const std::string& target, int64_t rows);

}  // namespace quorstock::bench

#endif  // QUORSTOCK_BENCH_ACCOUNT_H_
