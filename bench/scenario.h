#ifndef QUORSTOCK_BENCH_SCENARIO_H_
#define QUORSTOCK_BENCH_SCENARIO_H_

// An account open twice, once for the library and once for its floor, and
// the scenarios run on it: one operation's call list, recorded through the
// library and replayed by the floor.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/account.h"
#include "bench/floor.h"
#include "bench/recording.h"
#include "bench/round_trip_proxy.h"
#include "bench/workload.h"
#include "dataaccess/dialect.h"
#include "quorstock/cls_stock.h"
#include "quorstock/kit.h"

namespace quorstock::bench {

// A clsStock on its own kit, with a message box that keeps what it shows.
struct LibrarySide {
  explicit LibrarySide(const std::string& target);
  std::shared_ptr<Kit> kit;
  std::shared_ptr<MessageLog> log;
  clsStock stock;
};

class Account {
 public:
  virtual ~Account() = default;
  // "sqlite", "pg" (over ODBC), "pgnative" or "mariadb"
  virtual std::string engine() const = 0;
  virtual Dialect dialect() const = 0;
  const AccountShape& shape() const { return shape_; }
  LibrarySide& library() { return *library_; }
  Floor& floor() { return *floor_; }
  // On a server, a second library object and a second floor whose
  // connections pass a round-trip proxy; their counts so far.
  virtual LibrarySide* counted_library() { return nullptr; }
  virtual Floor* counted_floor() { return nullptr; }
  virtual uint64_t library_round_trips() const { return 0; }
  virtual uint64_t floor_round_trips() const { return 0; }
  // Holds back every round trip through the proxies that long (see
  // RoundTripProxy::set_delay).
  virtual void SetRoundTripDelay(std::chrono::microseconds /*delay*/) {}

 protected:
  explicit Account(int64_t rows) : shape_(rows) {}
  AccountShape shape_;
  std::unique_ptr<LibrarySide> library_;
  std::unique_ptr<Floor> floor_;
};

// Two byte copies of the cached account file in `work_dir`, made before
// anything ran on either; removed again on destruction.
class SqliteAccount : public Account {
 public:
  SqliteAccount(const std::string& cached, const std::string& work_dir, int64_t rows);
  ~SqliteAccount() override;
  std::string engine() const override { return "sqlite"; }
  Dialect dialect() const override { return Dialect::kSqlite; }
  const std::string& library_path() const { return library_path_; }

 private:
  std::string library_path_, floor_path_;
};

// An account on a database server: besides the library and its floor on
// direct connections, a second library object and a second floor whose
// connections pass a round-trip proxy each.
class ServerAccount : public Account {
 public:
  LibrarySide* counted_library() override { return counted_library_.get(); }
  Floor* counted_floor() override { return counted_floor_.get(); }
  uint64_t library_round_trips() const override { return library_proxy_->round_trips(); }
  uint64_t floor_round_trips() const override { return floor_proxy_->round_trips(); }
  void SetRoundTripDelay(std::chrono::microseconds delay) override {
    library_proxy_->set_delay(delay);
    floor_proxy_->set_delay(delay);
  }

 protected:
  explicit ServerAccount(int64_t rows) : Account(rows) {}
  // Closes every connection, then the proxies.
  void CloseSides();
  std::unique_ptr<RoundTripProxy> library_proxy_, floor_proxy_;
  std::unique_ptr<LibrarySide> counted_library_;
  std::unique_ptr<Floor> counted_floor_;
};

// Two databases on the server that `server` (an ODBC connection string
// without a database) reaches: the library's, made by the library and
// filled, and the floor's, a copy of it (CREATE DATABASE ... TEMPLATE).
// Both are dropped on destruction.
class PgAccount : public ServerAccount {
 public:
  PgAccount(const std::string& server, int64_t rows);
  ~PgAccount() override;
  std::string engine() const override { return "pg"; }
  Dialect dialect() const override { return Dialect::kPostgreSql; }

 private:
  void Drop();
  std::string server_, library_db_, floor_db_;
};

// The same through the native engine: two databases on the server that
// `server` (a "postgresql://" target without a database) reaches, the
// library's made by the library and filled, the floor's a copy of it; the
// floor replays through libpq (LibpqFloor). Both are dropped on
// destruction.
class PgNativeAccount : public ServerAccount {
 public:
  PgNativeAccount(const std::string& server, int64_t rows);
  ~PgNativeAccount() override;
  std::string engine() const override { return "pgnative"; }
  Dialect dialect() const override { return Dialect::kPostgreSql; }

 private:
  void Drop();
  std::string server_, library_db_, floor_db_;
};

// `target` (a "postgresql://" URI) with its database replaced by
// `database` and, unless `host_port` is empty, its hosts by that one.
std::string PgUrlWith(const std::string& target, const std::string& host_port,
                      const std::string& database);

// Two databases on the MariaDB server that `server` (a "mariadb://" target
// without a database) reaches, each made by the library and filled alike
// with the same rows (the server has no database templates): the library's
// and the floor's. Both are dropped on destruction.
class MariaDbAccount : public ServerAccount {
 public:
  MariaDbAccount(const std::string& server, int64_t rows);
  ~MariaDbAccount() override;
  std::string engine() const override { return "mariadb"; }
  Dialect dialect() const override { return Dialect::kMariaDb; }

 private:
  void Drop();
  std::string server_, library_db_, floor_db_;
};

// Opens an account when first asked, once; keeps the failure otherwise.
class LazyAccount {
 public:
  explicit LazyAccount(std::function<std::unique_ptr<Account>()> open) : open_(std::move(open)) {}
  Account* Get(std::string* error);
  void Close() { account_.reset(); }

 private:
  std::function<std::unique_ptr<Account>()> open_;
  std::unique_ptr<Account> account_;
  std::string error_;
  bool tried_ = false;
};

class Scenario {
 public:
  Scenario(LazyAccount& account, Op op, WorkloadSize size) : lazy_(account), op_(op), size_(size) {}

  // Sets up on first use: the call list; its recording through the
  // library (a whole pass, which leaves the account as it was and the
  // library's caches warm); the floor's plan and a first pass of it that
  // must see the rows the library saw; on a server, two more passes each
  // through the counted library and floor, the second one counted. False
  // with `error` set when any of it fails.
  bool Ready(std::string* error);

  // The next call of the list through the library, and through the floor;
  // each side keeps its own place in the list.
  double RunLibrary();
  uint64_t RunFloor();

  // Runs one more pass through the library, from where it stands, with
  // the trace on, and returns the number of calls whose statements differ
  // from the recorded ones: calls that drifted away from what the floor
  // replays would be compared with something else.
  size_t Drift();
  bool set_up() const { return tried_ && error_.empty(); }

  Op op() const { return op_; }
  Account& account() { return *account_; }
  const Recording& recording() const { return *recording_; }
  const std::vector<Call>& calls() const { return calls_; }
  size_t library_cursor() const { return library_cursor_; }
  size_t floor_cursor() const { return floor_cursor_; }
  double library_calls_per_call() const { return library_calls_; }
  // Calls per block of a paired measurement: about half a millisecond of
  // the library's work, at least one call.
  size_t block_calls() const { return block_calls_; }
  // Round trips per call on a server; negative elsewhere.
  double library_round_trips() const { return library_round_trips_; }
  double floor_round_trips() const { return floor_round_trips_; }
  // Wall time per call on a server, in microseconds, with every round trip
  // held back by kRoundTripDelay; negative elsewhere.
  double library_delayed_us() const { return library_delayed_us_; }
  double floor_delayed_us() const { return floor_delayed_us_; }

 private:
  void SetUp();

  LazyAccount& lazy_;
  Op op_;
  WorkloadSize size_;
  Account* account_ = nullptr;
  bool tried_ = false;
  std::string error_;
  std::vector<Call> calls_;
  std::unique_ptr<Recording> recording_;
  int plan_ = -1;
  size_t library_cursor_ = 0, floor_cursor_ = 0;
  double library_calls_ = 1;
  size_t block_calls_ = 1;
  double library_round_trips_ = -1, floor_round_trips_ = -1;
  double library_delayed_us_ = -1, floor_delayed_us_ = -1;
};

// The delay per round trip of the delayed passes: a database server on the
// same network rather than on the same machine.
constexpr std::chrono::microseconds kRoundTripDelay{500};
// The hold while round trips are counted (see Scenario::SetUp).
constexpr std::chrono::microseconds kCountingHold{200};

// "1k", "1M", or the number.
std::string SizeLabel(int64_t rows);

}  // namespace quorstock::bench

#endif  // QUORSTOCK_BENCH_SCENARIO_H_
