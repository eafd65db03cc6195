#ifndef QUORSTOCK_BENCH_ODBC_FLOOR_H_
#define QUORSTOCK_BENCH_ODBC_FLOOR_H_

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/floor.h"
#include "bench/odbc_util.h"

namespace quorstock::bench {

// The server floor: the recorded statements through the same ODBC driver
// as the library, each prepared once (SQLPrepare), its values bound with
// the same C and SQL types (SQLBindParameter), run (SQLExecute) and every
// row fetched. Transactions as a driver user writes them: autocommit off
// and SQLEndTran, the isolation level of each transaction set where it
// differs from the one in force; savepoints sent as statements.
class OdbcFloor : public Floor {
 public:
  // Connects with the settings the library's engine gives every session of
  // the driver (the protocol option of psqlodbc, the lock timeout).
  OdbcFloor(const std::string& connection_string, std::chrono::milliseconds lock_timeout);

  int Load(const Recording& recording) override;
  uint64_t Run(int plan, size_t call) override;
  std::string RunChecked(int plan, size_t call) override;

 private:
  struct Prepared {
    OdbcHandle stmt;
    int columns = -1;  // known after the first execution
    std::vector<SQLSMALLINT> types;
  };
  enum class Kind {
    kStatement,
    kBegin,
    kBeginSerializable,
    kCommit,
    kRollback,
    kDirect,
    kRollbackTo
  };
  struct Step {
    Kind kind = Kind::kStatement;
    Prepared* prepared = nullptr;
    const RecordedStatement* recorded = nullptr;
    std::vector<SQLLEN> lengths;
    std::string release;  // after a rollback to a savepoint
  };
  using Plan = std::vector<std::vector<Step>>;

  uint64_t Execute(Step& step, int64_t* rows);
  void Direct(const std::string& sql);
  void SetIsolation(SQLULEN isolation);
  void Begin(SQLULEN isolation);
  void End(SQLSMALLINT completion);

  OdbcConnection connection_;
  OdbcHandle direct_;
  std::unordered_map<std::string, std::unique_ptr<Prepared>> prepared_;
  std::vector<Plan> plans_;
  bool in_transaction_ = false;
  SQLULEN isolation_ = SQL_TXN_READ_COMMITTED;
};

// The connection string the library's ODBC engine ends up using for
// `connection_string`: psqlodbc is asked to leave error recovery (its own
// savepoint around every statement) to the caller.
std::string AsLibraryConnects(const std::string& connection_string, const std::string& driver);

}  // namespace quorstock::bench

#endif  // QUORSTOCK_BENCH_ODBC_FLOOR_H_
