#include "quorstock/kit.h"

#include <algorithm>
#include <random>
#include <thread>

#include "dataaccess/dialect.h"
#include "dataaccess/engine.h"
#include "dataaccess/odbc/odbc_engine.h"
#include "dataaccess/sqlite/sqlite_engine.h"
#include "platform/text.h"
#include "quorstock/failure.h"

namespace quorstock {

// ---- Recordset ----

Recordset::Recordset(std::shared_ptr<Connection> connection,
                     std::shared_ptr<const StatementShape> shape, std::vector<Value> cells)
    : connection_(std::move(connection)), shape_(std::move(shape)), cells_(std::move(cells)) {}

Recordset::~Recordset() = default;

const std::vector<std::string>& Recordset::Columns() const { return shape_->columns; }

int Recordset::FieldCount() const { return static_cast<int>(Columns().size()); }

int64_t Recordset::RowCount() const {
  const size_t columns = Columns().size();
  return columns == 0 ? 0 : static_cast<int64_t>(cells_.size() / columns);
}

void Recordset::CheckOpen() const {
  if (!open_) throw Failure(kObjectClosed, "Operation is not allowed when the object is closed.");
}

int32_t Recordset::RecordCount() const {
  CheckOpen();
  return static_cast<int32_t>(RowCount());
}

bool Recordset::Bof() const {
  CheckOpen();
  return RowCount() == 0 || position_ < 0;
}

bool Recordset::Eof() const {
  CheckOpen();
  return RowCount() == 0 || position_ >= RowCount();
}

void Recordset::MoveNext() {
  if (Eof()) throw Failure::NoCurrentRecord();
  ++position_;
}

const std::string& Recordset::FieldName(int index) const {
  CheckOpen();
  if (index < 0 || index >= FieldCount()) {
    throw Failure(kItemNotFound,
                  "Item cannot be found in the collection corresponding to the "
                  "requested name or ordinal.");
  }
  return Columns()[index];
}

int Recordset::ColumnIndex(std::string_view name) const {
  const std::vector<std::string>& columns = Columns();
  for (size_t i = 0; i < columns.size(); ++i) {
    if (EqualsIgnoreCase(columns[i], name)) return static_cast<int>(i);
  }
  // The field is named: a column missing from an account's table must say
  // which one.
  throw Failure(kItemNotFound,
                "Item cannot be found in the collection corresponding to the requested name or "
                "ordinal: field '" +
                    std::string(name) + "'.");
}

const Value& Recordset::Fields(int index) const {
  FieldName(index);
  if (Bof() || Eof()) throw Failure::NoCurrentRecord();
  return cells_[static_cast<size_t>(position_) * Columns().size() + static_cast<size_t>(index)];
}

const Value& Recordset::Fields(std::string_view name) const {
  CheckOpen();
  return Fields(ColumnIndex(name));
}

void Recordset::AddNew() {
  CheckOpen();
  // Only appending needs the table, so the selection is looked at here
  // rather than on every query.
  if (table_.empty()) table_ = SingleTableOf(shape_->sql);
  if (table_.empty() || Columns().empty()) {
    throw Failure(kNotUpdatable,
                  "Current Recordset does not support updating. The selection "
                  "does not name a single table.");
  }
  position_ = RowCount();
  cells_.resize(cells_.size() + Columns().size(), Value::Null());
  assigned_.assign(Columns().size(), false);
  adding_ = true;
}

void Recordset::SetField(std::string_view name, Value value) {
  CheckOpen();
  int index = ColumnIndex(name);
  if (Bof() || Eof()) throw Failure::NoCurrentRecord();
  if (!adding_) {
    throw Failure(kNotUpdatable, "Only a record appended with AddNew can be set.");
  }
  cells_[static_cast<size_t>(position_) * Columns().size() + static_cast<size_t>(index)] =
      std::move(value);
  assigned_[index] = true;
}

void Recordset::Update() {
  CheckOpen();
  if (!adding_) return;
  const std::vector<std::string>& columns = Columns();
  Statement insert;
  insert << "INSERT INTO " << table_ << " (";
  bool first = true;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (!assigned_[i]) continue;  // unset fields take the table's default
    if (!IsAsciiIdentifier(columns[i])) {
      throw Failure(kNotUpdatable, "Field '" + columns[i] + "' cannot be written.");
    }
    insert << (first ? "" : ",") << columns[i];
    first = false;
  }
  if (first) {
    insert << ") DEFAULT VALUES";
  } else {
    insert << ") VALUES (";
    first = true;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (!assigned_[i]) continue;
      insert << (first ? "" : ",");
      insert.Bind(cells_[static_cast<size_t>(position_) * columns.size() + i]);
      first = false;
    }
    insert << ")";
  }
  connection_->Execute(insert);
  adding_ = false;
}

void Recordset::Close() {
  open_ = false;
  cells_.clear();
}

// ---- Connection ----

std::string DisplayTarget(const std::string& target) {
  if (target.rfind("odbc:", 0) == 0) return "odbc:" + MaskConnectionSecrets(target.substr(5));
  return target;
}

Connection::Connection(std::unique_ptr<Engine> engine, ConnectionOptions options)
    : engine_(std::move(engine)), options_(options) {}

Connection::~Connection() = default;

std::shared_ptr<Connection> Connection::Open(const std::string& target, ConnectionOptions options) {
  if (target.rfind("odbc:", 0) == 0) {
    return std::shared_ptr<Connection>(
        new Connection(OpenOdbcEngine(target.substr(5), options.busy_timeout), options));
  }
  std::string path = target;
  if (path.rfind("sqlite:", 0) == 0) path = path.substr(7);
  if (path.empty()) throw Failure(kDatabaseError, "no database target given");
  return std::shared_ptr<Connection>(new Connection(
      OpenSqliteEngine(path, options.busy_timeout, options.create_if_missing, options.read_only),
      options));
}

std::string Connection::EngineName() const { return engine_->name(); }

void Connection::Trace(const Statement& statement, std::chrono::steady_clock::time_point start,
                       int64_t rows) {
  TraceEvent event;
  event.sql = statement.sql();
  event.params = statement.params();
  event.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  event.rows = rows;
  trace_(event);
}

class Connection::Turn {
 public:
  explicit Turn(Connection& connection) : connection_(connection) { connection_.AcquireTurn(); }
  ~Turn() { connection_.ReleaseTurn(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  Connection& connection_;
};

void Connection::AcquireTurn() {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(turn_mutex_);
  if (turn_owner_ != me) {
    if (!turn_free_.wait_for(lock, options_.busy_timeout, [&] { return turn_depth_ == 0; })) {
      throw Failure(kLockConflict,
                    "The kit is in use by another thread of this process (a call, an atomic "
                    "step or a transaction it began) beyond the busy timeout.");
    }
    turn_owner_ = me;
  }
  ++turn_depth_;
}

void Connection::ReleaseTurn() {
  std::lock_guard<std::mutex> lock(turn_mutex_);
  if (--turn_depth_ == 0) {
    turn_owner_ = std::thread::id();
    turn_free_.notify_all();
  }
}

int64_t Connection::Execute(const Statement& statement, int /*options*/) {
  Turn turn(*this);
  // The clock is read only for the trace: a call must not pay for what
  // nobody looks at.
  if (!trace_) return engine_->Execute(statement.sql(), statement.params());
  const auto start = std::chrono::steady_clock::now();
  const int64_t rows = engine_->Execute(statement.sql(), statement.params());
  Trace(statement, start, rows);
  return rows;
}

std::unique_ptr<Recordset> Connection::OpenRecordset(const Statement& statement) {
  Turn turn(*this);
  const auto start =
      trace_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  ResultSet result = engine_->Query(statement.sql(), statement.params());
  if (trace_) Trace(statement, start, static_cast<int64_t>(result.RowCount()));
  return std::unique_ptr<Recordset>(
      new Recordset(shared_from_this(), std::move(result.shape), std::move(result.cells)));
}

void Connection::RunControl(Control kind, const std::string& savepoint) {
  const auto start =
      trace_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  switch (kind) {
    case Control::kBegin:
      engine_->Begin();
      break;
    case Control::kBeginWrite:
      engine_->BeginWrite();
      break;
    case Control::kCommit:
      engine_->Commit();
      break;
    case Control::kRollback:
      engine_->Rollback();
      break;
    case Control::kSavepoint:
      engine_->Savepoint(savepoint);
      break;
    case Control::kRelease:
      engine_->ReleaseSavepoint(savepoint);
      break;
    case Control::kRollbackTo:
      engine_->RollbackToSavepoint(savepoint);
      break;
  }
  if (!trace_) return;
  TraceEvent event;
  event.sql = engine_->ControlSql(kind, savepoint);
  if (event.sql.empty()) return;
  event.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  event.control = true;
  trace_(event);
}

void Connection::BeginTrans() {
  AcquireTurn();  // held until the transaction ends
  try {
    RunControl(Control::kBegin);
  } catch (...) {
    ReleaseTurn();
    throw;
  }
  transaction_holds_turn_ = true;
}

void Connection::CommitTrans() { EndTransaction(Control::kCommit); }
void Connection::RollbackTrans() { EndTransaction(Control::kRollback); }

void Connection::EndTransaction(Control control) {
  Turn turn(*this);
  try {
    if (engine_->InTransaction()) {
      RunControl(control);
    } else if (control == Control::kCommit) {
      // ODBC drivers answer a commit outside a transaction with success; a
      // host must not believe writes kept that no transaction held.
      throw Failure(kDatabaseError, "cannot commit - no transaction is active");
    }
  } catch (...) {
    EndTransactionTurn();  // a transaction the server ended anyway
    throw;
  }
  EndTransactionTurn();
}

void Connection::EndTransactionTurn() {
  if (transaction_holds_turn_ && !engine_->InTransaction()) {
    transaction_holds_turn_ = false;
    ReleaseTurn();
  }
}

bool Connection::InTransaction() const { return engine_->InTransaction(); }

namespace {

// A duplicate key means another host inserted the row this step found
// missing; once that host's insert is committed the step finds the row and
// updates it. A second duplicate in a row is no such race any more but a
// key the step's own reads cannot see, which retrying will not cure.
constexpr int kDuplicateRetries = 3;

}  // namespace

// Steps nest a few levels deep at most; their names are made once.
const std::string& SavepointName(int depth) {
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> names;
    for (int i = 0; i <= 16; ++i) names.push_back("quorstock_step" + std::to_string(i));
    return names;
  }();
  if (depth < static_cast<int>(kNames.size())) return kNames[static_cast<size_t>(depth)];
  thread_local std::string deeper;
  deeper = "quorstock_step" + std::to_string(depth);
  return deeper;
}

void Connection::RunNested(const std::function<void()>& step) {
  for (int duplicates = 0;; ++duplicates) {
    const std::string& name = SavepointName(++savepoint_depth_);
    RunControl(Control::kSavepoint, name);
    try {
      step();
    } catch (...) {
      --savepoint_depth_;
      try {
        RunControl(Control::kRollbackTo, name);
      } catch (const Failure&) {
        // The server may have ended the whole transaction already (a
        // deadlock victim on SQL Server); the step's own failure is the one
        // worth reporting, and the host's rollback is what remains to do.
      }
      try {
        throw;
      } catch (const Failure& failure) {
        if (failure.number() == kDuplicateKey && duplicates < kDuplicateRetries) continue;
        throw;
      }
    }
    --savepoint_depth_;
    RunControl(Control::kRelease, name);
    return;
  }
}

void Connection::RunAtomic(const std::function<void()>& step) {
  Turn turn(*this);
  if (engine_->InTransaction()) {
    // Inside the host's transaction a lock conflict cannot be waited out
    // here: the host's own locks are part of it. The step is undone and the
    // conflict reported; the host decides about its transaction.
    RunNested(step);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + options_.atomic_retry_for;
  std::minstd_rand jitter(
      static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id()) ^
                            std::chrono::steady_clock::now().time_since_epoch().count()));
  std::chrono::milliseconds pause{2};
  for (int duplicates = 0;;) {
    try {
      RunControl(Control::kBeginWrite);
      try {
        step();
        RunControl(Control::kCommit);
        return;
      } catch (...) {
        try {
          RunControl(Control::kRollback);
        } catch (const Failure&) {
          // Nothing more to undo; the original failure follows.
        }
        throw;
      }
    } catch (const Failure& failure) {
      if (failure.number() == kDuplicateKey && duplicates < kDuplicateRetries) {
        ++duplicates;
        continue;
      }
      if (failure.number() != kLockConflict || std::chrono::steady_clock::now() >= deadline) {
        throw;
      }
    }
    std::this_thread::sleep_for(pause + std::chrono::milliseconds(jitter() % 5));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

void Connection::LockRows(const Statement& statement) {
  if (engine_->WriteLockCoversReads()) return;
  OpenRecordset(statement);
}

// ---- Kit ----

std::shared_ptr<Kit> Kit::Open(const std::string& target, ConnectionOptions options) {
  return std::make_shared<Kit>(Connection::Open(target, options));
}

int64_t Kit::Execute(const Statement& statement, int /*options*/) {
  return connection_->Execute(statement);
}

std::unique_ptr<Recordset> Kit::OpenRecordset(const Statement& source, int kind, int /*options*/) {
  if (kind == kKindTable) {
    if (!IsAsciiIdentifier(source.sql()) || !source.params().empty()) {
      throw Failure(kBadTableName, "The table name '" + source.sql() + "' is not valid.");
    }
    return connection_->OpenRecordset(Statement("SELECT * FROM ") << source.sql());
  }
  return connection_->OpenRecordset(source);
}

}  // namespace quorstock
