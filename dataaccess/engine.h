#ifndef QUORSTOCK_DATAACCESS_ENGINE_H_
#define QUORSTOCK_DATAACCESS_ENGINE_H_

// What the kit needs from a database engine. Each engine lives in its own
// folder and maps its refusals onto Failure: lock, busy and deadlock
// conflicts to 3197, foreign-key refusals to 3201, duplicate keys to 3022,
// anything else to 3146 with the engine's own message.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dataaccess/capabilities.h"
#include "dataaccess/dialect.h"
#include "dataaccess/statement_cache.h"
#include "quorstock/failure.h"
#include "quorstock/value.h"

namespace quorstock {

// The rows of one query: the cells row after row, and the statement's
// shape (its text and column names), shared with the engine's cache.
struct ResultSet {
  std::shared_ptr<const StatementShape> shape;
  std::vector<Value> cells;
  size_t RowCount() const {
    const size_t columns = shape ? shape->columns.size() : 0;
    return columns == 0 ? 0 : cells.size() / columns;
  }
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
  // The engine's name (Connection::EngineName), for messages and logs:
  // nothing decides by it.
  virtual std::string name() const = 0;
  // What the layers above the kit may ask of this engine (see
  // dataaccess/capabilities.h): by default its dialect and nothing special.
  virtual EngineCapabilities capabilities() const { return {.dialect = dialect()}; }

  // `sql` is the statement as the library built it, in SQL Server's
  // dialect; the engine rewrites it into its own once, when it first
  // prepares the text.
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
  // How long a statement waits for another connection's lock before it
  // fails with 3197, from the next statement on (and after a reconnection).
  // Only asked between transactions.
  virtual void SetLockTimeout(std::chrono::milliseconds timeout) = 0;
  // True where a write transaction locks the whole database, so that a read
  // inside it needs no lock of its own.
  virtual bool WriteLockCoversReads() const { return false; }
  // False where RollbackToSavepoint may undo a write here but not on the
  // database's replicas, so that they keep what this server dropped (a
  // Galera node without binary logging). There a step that has written and
  // then fails cannot be undone alone; the kit ends the whole transaction
  // through AbandonTransaction instead.
  virtual bool CanUndoWriteToSavepoint() const { return true; }
  // Rolls the open transaction back on the server but keeps it open on this
  // side, as one the server ended: every later statement, savepoint and
  // COMMIT of it fails with 3197 and `reason` until Rollback. Returns false,
  // doing nothing, where there is no transaction or the server has ended it
  // already (its own failure stands). Only asked of an engine that cannot
  // undo a write to a savepoint; any other has no use for it and refuses.
  virtual bool AbandonTransaction(const std::string& reason) {
    throw Failure(kDatabaseError,
                  "the " + name() + " engine does not abandon transactions (" + reason + ")");
  }
  // The statement `control` runs (or stands for, where the driver ends
  // transactions through its own calls), as the trace shows it.
  virtual std::string ControlSql(Control control, const std::string& savepoint) const = 0;
};

}  // namespace quorstock

#endif  // QUORSTOCK_DATAACCESS_ENGINE_H_
