#ifndef QUORSTOCK_DATAACCESS_ENGINE_H_
#define QUORSTOCK_DATAACCESS_ENGINE_H_

// What the kit needs from a database engine. Each engine lives in its own
// folder and maps its refusals onto Failure: lock, busy and deadlock
// conflicts to 3197, foreign-key refusals to 3201, anything else to 3146
// with the engine's own message. Statements reach an engine already
// rewritten into its dialect.

#include <cstdint>
#include <string>
#include <vector>

#include "dataaccess/dialect.h"
#include "quorstock/value.h"

namespace quorstock {

struct ResultSet {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

// The transaction controls of an engine, named for the statement trace.
enum class Control : int {
  kBegin,
  kBeginWrite,
  kCommit,
  kRollback,
  kSavepoint,
  kRelease,
  kRollbackTo
};

class Engine {
 public:
  virtual ~Engine() = default;

  virtual Dialect dialect() const = 0;
  virtual std::string name() const = 0;

  virtual ResultSet Query(const std::string& sql, const std::vector<Value>& params) = 0;
  // Returns the number of rows changed.
  virtual int64_t Execute(const std::string& sql, const std::vector<Value>& params) = 0;

  // Transactions. BeginWrite starts a transaction that holds the write lock
  // from the start where the engine can, so that a read-then-write inside it
  // cannot be overtaken by another connection.
  virtual void Begin() = 0;
  virtual void BeginWrite() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  virtual void Savepoint(const std::string& name) = 0;
  virtual void ReleaseSavepoint(const std::string& name) = 0;
  virtual void RollbackToSavepoint(const std::string& name) = 0;
  virtual bool InTransaction() const = 0;
  // True where a write transaction locks the whole database, so that a read
  // inside it needs no lock of its own.
  virtual bool WriteLockCoversReads() const { return false; }
  // The statement `control` runs (or stands for, where the driver ends
  // transactions through its own calls), as the trace shows it.
  virtual std::string ControlSql(Control control, const std::string& savepoint) const = 0;
};

}  // namespace quorstock

#endif  // QUORSTOCK_DATAACCESS_ENGINE_H_
