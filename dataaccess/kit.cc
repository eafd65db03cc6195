#include "quorstock/kit.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "dataaccess/capabilities.h"
#include "dataaccess/dialect.h"
#include "dataaccess/engine.h"
#include "dataaccess/mariadb/mariadb_engine.h"
#include "dataaccess/mariadb/mariadb_target.h"
#include "dataaccess/odbc/odbc_engine.h"
#include "dataaccess/postgresql/postgresql_engine.h"
#include "dataaccess/postgresql/postgresql_target.h"
#include "dataaccess/sqlite/sqlite_engine.h"
#include "platform/text.h"
#include "quorstock/failure.h"

namespace quorstock {

// ---- Recordset ----

struct Recordset::Rep final : Recordset {
  Rep(std::shared_ptr<Connection> owner, std::shared_ptr<const StatementShape> selection,
      std::vector<Value> rows)
      : connection(std::move(owner)), shape(std::move(selection)), cells(std::move(rows)) {}
  ~Rep() override { SpareCells::Give(cells); }

  // Every query makes one: the blocks of the thread's finished record sets
  // are used again.
  static void* operator new(size_t size);
  static void operator delete(void* block, size_t size);

  const std::vector<std::string>& Columns() const { return shape->columns; }
  int64_t RowCount() const;
  void CheckOpen() const;
  int ColumnIndex(std::string_view name) const;

  std::shared_ptr<Connection> connection;
  // The selection's text and column names, shared with the statement cache.
  std::shared_ptr<const StatementShape> shape;
  std::vector<Value> cells;    // row after row
  std::string table;           // the selection's one table, found when a record is appended
  std::vector<bool> assigned;  // fields set on the pending new record
  int64_t position = 0;
  bool adding = false;
  bool open = true;
};

namespace {

// The blocks of record sets a thread has destroyed, a few kept for its next
// ones.
constexpr int kKeptBlocks = 8;
struct SpareBlocks {
  ~SpareBlocks();
  void* blocks[kKeptBlocks] = {};
  int count = 0;
};
thread_local SpareBlocks spare_blocks;
// Trivially destructible, so it can still be read once `spare_blocks` is gone.
thread_local bool spare_blocks_ended = false;

SpareBlocks::~SpareBlocks() {
  spare_blocks_ended = true;
  for (int i = 0; i < count; ++i) ::operator delete(blocks[i]);
}

}  // namespace

void* Recordset::Rep::operator new(size_t size) {
  if (!spare_blocks_ended && spare_blocks.count > 0)
    return spare_blocks.blocks[--spare_blocks.count];
  return ::operator new(size);
}

void Recordset::Rep::operator delete(void* block, size_t /*size*/) {
  if (!spare_blocks_ended && spare_blocks.count < kKeptBlocks) {
    spare_blocks.blocks[spare_blocks.count++] = block;
    return;
  }
  ::operator delete(block);
}

namespace {

// Every record set is the representation the connection made.
Recordset::Rep& Self(Recordset* recordset) { return static_cast<Recordset::Rep&>(*recordset); }
const Recordset::Rep& Self(const Recordset* recordset) {
  return static_cast<const Recordset::Rep&>(*recordset);
}

}  // namespace

Recordset::~Recordset() = default;

int Recordset::FieldCount() const { return static_cast<int>(Self(this).Columns().size()); }

int64_t Recordset::Rep::RowCount() const {
  const size_t columns = Columns().size();
  return columns == 0 ? 0 : static_cast<int64_t>(cells.size() / columns);
}

void Recordset::Rep::CheckOpen() const {
  if (!open) throw Failure(kObjectClosed, MessageId::kObjectClosed);
}

bool Recordset::IsOpen() const { return Self(this).open; }

int32_t Recordset::RecordCount() const {
  const Rep& r = Self(this);
  r.CheckOpen();
  return static_cast<int32_t>(r.RowCount());
}

bool Recordset::Bof() const {
  const Rep& r = Self(this);
  r.CheckOpen();
  return r.RowCount() == 0 || r.position < 0;
}

bool Recordset::Eof() const {
  const Rep& r = Self(this);
  r.CheckOpen();
  return r.RowCount() == 0 || r.position >= r.RowCount();
}

void Recordset::MoveNext() {
  if (Eof()) throw Failure::NoCurrentRecord();
  ++Self(this).position;
}

namespace {

// Kept out of line: the field lookups are on every posting's path.
[[noreturn]] __attribute__((noinline, cold)) void ThrowNoFieldAt(int index) {
  throw Failure(kItemNotFound, MessageId::kNoFieldAt, std::to_string(index));
}

}  // namespace

const std::string& Recordset::FieldName(int index) const {
  const Rep& r = Self(this);
  r.CheckOpen();
  const std::vector<std::string>& columns = r.Columns();
  if (index < 0 || static_cast<size_t>(index) >= columns.size()) ThrowNoFieldAt(index);
  return columns[static_cast<size_t>(index)];
}

int Recordset::Rep::ColumnIndex(std::string_view name) const {
  const std::vector<std::string>& columns = Columns();
  const size_t length = name.size();
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string& column = columns[i];
    // Names are mostly asked for as the statement spells them.
    if (column.size() == length &&
        (std::memcmp(column.data(), name.data(), length) == 0 || EqualsIgnoreCase(column, name))) {
      return static_cast<int>(i);
    }
  }
  // The field is named: a column missing from an account's table must say
  // which one.
  throw Failure(kItemNotFound, MessageId::kNoSuchField, std::string(name));
}

const Value& Recordset::Fields(int index) const {
  FieldName(index);
  const Rep& r = Self(this);
  const size_t columns = r.Columns().size();
  // Bof or Eof: no current record.
  if (r.position < 0 || static_cast<size_t>(r.position) >= r.cells.size() / columns) {
    throw Failure::NoCurrentRecord();
  }
  return r.cells[static_cast<size_t>(r.position) * columns + static_cast<size_t>(index)];
}

const Value& Recordset::Fields(std::string_view name) const {
  Self(this).CheckOpen();
  return Fields(Self(this).ColumnIndex(name));
}

void Recordset::AddNew() {
  Rep& r = Self(this);
  r.CheckOpen();
  // Only appending needs the table, so the selection is looked at here
  // rather than on every query.
  if (r.table.empty()) r.table = SingleTableOf(r.shape->sql);
  if (r.table.empty() || r.Columns().empty()) {
    throw Failure(kNotUpdatable, MessageId::kNotSingleTable);
  }
  r.position = r.RowCount();
  r.cells.resize(r.cells.size() + r.Columns().size(), Value::Null());
  r.assigned.assign(r.Columns().size(), false);
  r.adding = true;
}

void Recordset::SetField(std::string_view name, Value value) {
  Rep& r = Self(this);
  r.CheckOpen();
  int index = r.ColumnIndex(name);
  if (Bof() || Eof()) throw Failure::NoCurrentRecord();
  if (!r.adding) {
    throw Failure(kNotUpdatable, MessageId::kNotAppended);
  }
  r.cells[static_cast<size_t>(r.position) * r.Columns().size() + static_cast<size_t>(index)] =
      std::move(value);
  r.assigned[index] = true;
}

void Recordset::Update() {
  Rep& r = Self(this);
  r.CheckOpen();
  if (!r.adding) return;
  const std::vector<std::string>& columns = r.Columns();
  Statement insert;
  insert << "INSERT INTO " << r.table << " (";
  bool first = true;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (!r.assigned[i]) continue;  // unset fields take the table's default
    if (!IsAsciiIdentifier(columns[i])) {
      throw Failure(kNotUpdatable, MessageId::kFieldNotWritable, columns[i]);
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
      if (!r.assigned[i]) continue;
      insert << (first ? "" : ",");
      insert.Bind(r.cells[static_cast<size_t>(r.position) * columns.size() + i]);
      first = false;
    }
    insert << ")";
  }
  r.connection->Execute(insert);
  r.adding = false;
}

void Recordset::Close() {
  Rep& r = Self(this);
  r.open = false;
  r.cells.clear();
}

// ---- Connection ----

namespace {

// How a target names its engine. Schemes are matched without regard to case.
enum class TargetScheme { kSqlite, kOdbc, kMariaDb, kPostgreSql };

struct ParsedTarget {
  TargetScheme scheme;
  // What follows the scheme; "mariadb://" and "postgresql://" targets keep
  // it.
  std::string rest;
};

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// The word before a leading ':' when the target starts like a scheme (a
// letter, then letters, digits, '+', '-' or '.'); empty otherwise.
std::string_view SchemeWord(std::string_view target) {
  if (target.empty() || !std::isalpha(static_cast<unsigned char>(target[0]))) return {};
  for (size_t i = 1; i < target.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(target[i]);
    if (c == ':') return target.substr(0, i);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

bool IsExistingFile(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::path(path), ignored);
}

// Whether a text holds a password as a connection string would
// ("...;Pwd=...", "Password=..."): such a text is never a file name to
// create, nor one to print.
bool HoldsConnectionSecret(const std::string& text) {
  return text.find('=') != std::string::npos && MaskConnectionSecrets(text) != text;
}

constexpr char kKnownForms[] =
    "the known forms are a file path or sqlite:PATH, odbc:CONNECTION-STRING, "
    "postgresql://USER:PASSWORD@HOST[:PORT][,HOST[:PORT]...]/DATABASE and "
    "mariadb://USER:PASSWORD@HOST[:PORT][,HOST[:PORT]...]/DATABASE";

// Reads the scheme of a target. A target that starts like a scheme but
// names none we know, or that reads like a connection string, is refused
// before anything is opened or created, and the refusal holds nothing of the
// target but its scheme word: a mistyped "odbc:" must not become a file
// named after a password.
ParsedTarget ParseTarget(const std::string& target) {
  if (StartsWithIgnoreCase(target, "odbc:")) return {TargetScheme::kOdbc, target.substr(5)};
  if (IsMariaDbTarget(target)) {
    return {TargetScheme::kMariaDb,
            std::string(kMariaDbScheme) + target.substr(kMariaDbScheme.size())};
  }
  if (IsPostgreSqlTarget(target)) return {TargetScheme::kPostgreSql, target};
  std::string path = target;
  if (StartsWithIgnoreCase(target, "sqlite:")) {
    path = target.substr(7);
  } else if (const std::string_view word = SchemeWord(target);
             !word.empty() && !IsExistingFile(target)) {
    throw Failure(kDatabaseError, "unknown target scheme '" + std::string(word) + ":' (" +
                                      kKnownForms + "); nothing was opened or created");
  }
  if (path.empty()) throw Failure(kDatabaseError, "no database target given");
  if (HoldsConnectionSecret(path) && !IsExistingFile(path)) {
    throw Failure(kDatabaseError, "the target reads like a connection string, not a file (" +
                                      std::string(kKnownForms) +
                                      "); nothing was opened or created");
  }
  return {TargetScheme::kSqlite, path};
}

}  // namespace

std::string DisplayTarget(const std::string& target) {
  if (StartsWithIgnoreCase(target, "odbc:")) {
    return target.substr(0, 5) + MaskConnectionSecrets(target.substr(5));
  }
  if (IsMariaDbTarget(target)) return MaskMariaDbTarget(target);
  if (IsPostgreSqlTarget(target)) return MaskPostgreSqlTarget(target);
  // Whatever else a target is, a password in it is not shown: neither in a
  // URL's user part nor as a connection string's value.
  const std::string_view word = SchemeWord(target);
  std::string rest = target.substr(word.empty() ? 0 : word.size() + 1);
  if (!word.empty() && rest.rfind("//", 0) == 0) {
    const size_t authority_end = std::min(rest.find('/', 2), rest.size());
    const size_t at = rest.rfind('@', authority_end);
    const size_t colon = rest.find(':', 2);
    if (at != std::string::npos && at > 2 && colon < at) {
      rest = rest.substr(0, colon + 1) + "***" + rest.substr(at);
    }
  }
  if (rest.find('=') != std::string::npos) rest = MaskConnectionSecrets(rest);
  return (word.empty() ? std::string() : std::string(word) + ":") + rest;
}

struct Connection::Rep {
  Rep(std::unique_ptr<Engine> opened, ConnectionOptions tuning)
      : engine(std::move(opened)), options(tuning) {}

  void Trace(const Statement& statement, std::chrono::steady_clock::time_point start, int64_t rows);
  // RunAtomic inside an open transaction: the step in a savepoint.
  void RunNested(const std::function<void()>& step);
  // Ends the whole transaction after a step that wrote has thrown
  // `thrown`, where the engine cannot undo the step alone, and throws: a
  // failure becomes the conflict (3197) that the host's rerun helper knows.
  [[noreturn]] void AbandonAfterStep(std::exception_ptr thrown);
  // Runs one transaction control of the engine and traces it.
  void RunControl(Control control, const std::string& savepoint = {});
  void RunEngineControl(Control control, const std::string& savepoint);

  // One thread at a time works on the connection: a call, an atomic step
  // or a host transaction from BeginTrans to its end holds the turn, and
  // another thread waits for it (up to options.busy_timeout, then 3197).
  void AcquireTurn();
  void ReleaseTurn();
  // Commits or rolls back the host's transaction.
  void EndTransaction(Control control);
  // Gives back the turn a host transaction held, once it has ended.
  void EndTransactionTurn();
  // Keeps a lock conflict that a statement of the host's transaction met,
  // on the thread that holds the transaction.
  void NoteConflict(const Failure& failure);
  // Whether this thread is inside a call, a step or a transaction of the
  // connection.
  bool HoldsTurn();

  std::unique_ptr<Engine> engine;
  ConnectionOptions options;
  TraceHook trace;
  int savepoint_depth = 0;
  // Statements run that may have written; a step that failed knows by it
  // whether it wrote anything its savepoint would have to undo.
  uint64_t writes = 0;
  std::mutex turn_mutex;
  std::condition_variable turn_free;
  std::thread::id turn_owner;
  int turn_depth = 0;
  int turn_waiters = 0;  // threads waiting for the turn
  std::atomic<bool> transaction_holds_turn{false};
  // The first lock conflict of the host's transaction, also one that a stock
  // operation caught and only showed: the transaction cannot be committed
  // as the host meant it. Cleared by the next BeginTrans.
  std::optional<Failure> conflict;
};

Connection::Connection(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}

Connection::~Connection() = default;

std::shared_ptr<Connection> Connection::Open(const std::string& target, ConnectionOptions options) {
  ParsedTarget parsed = ParseTarget(target);
  switch (parsed.scheme) {
    case TargetScheme::kOdbc:
      return std::make_shared<Connection>(
          std::make_unique<Rep>(OpenOdbcEngine(parsed.rest, options.busy_timeout), options));
    case TargetScheme::kMariaDb:
      return std::make_shared<Connection>(
          std::make_unique<Rep>(OpenMariaDbEngine(parsed.rest, options.busy_timeout), options));
    case TargetScheme::kPostgreSql:
      return std::make_shared<Connection>(
          std::make_unique<Rep>(OpenPostgreSqlEngine(parsed.rest, options.busy_timeout), options));
    case TargetScheme::kSqlite:
      break;
  }
  return std::make_shared<Connection>(
      std::make_unique<Rep>(OpenSqliteEngine(parsed.rest, options.busy_timeout,
                                             options.create_if_missing, options.read_only),
                            options));
}

std::string Connection::EngineName() const { return rep_->engine->name(); }

void Connection::SetTrace(TraceHook hook) { rep_->trace = std::move(hook); }

const ConnectionOptions& Connection::options() const { return rep_->options; }

int Connection::TransactionLevel() const { return rep_->transaction_holds_turn ? 1 : 0; }

void Connection::Rep::Trace(const Statement& statement, std::chrono::steady_clock::time_point start,
                            int64_t rows) {
  TraceEvent event;
  event.sql = statement.sql();
  std::string executed = RewriteSql(event.sql, engine->dialect());
  if (executed != event.sql) event.executed = std::move(executed);
  event.params = statement.params();
  event.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  event.rows = rows;
  trace(event);
}

namespace {

class Turn {
 public:
  explicit Turn(Connection::Rep& rep) : rep_(rep) { rep_.AcquireTurn(); }
  ~Turn() { rep_.ReleaseTurn(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  Connection::Rep& rep_;
};

}  // namespace

void Connection::SetBusyTimeout(std::chrono::milliseconds timeout) {
  if (timeout.count() < 0 || timeout > kMaxBusyTimeout) {
    throw Failure::InvalidArgument("the busy timeout is from 0 to " +
                                   std::to_string(kMaxBusyTimeout.count()) + " milliseconds, not " +
                                   std::to_string(timeout.count()));
  }
  Rep& r = *rep_;
  Turn turn(r);
  if (r.engine->InTransaction()) {
    throw Failure::InvalidArgument("the busy timeout is set between transactions, not inside one");
  }
  r.engine->SetLockTimeout(timeout);
  // A thread waiting for the turn reads the wait under the turn's mutex.
  std::lock_guard<std::mutex> lock(r.turn_mutex);
  r.options.SetBusyTimeout(timeout);
}

void Connection::Rep::AcquireTurn() {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(turn_mutex);
  if (turn_owner != me) {
    // A free turn is taken without reading the clock.
    if (turn_depth != 0) {
      ++turn_waiters;
      const bool free =
          turn_free.wait_for(lock, options.busy_timeout, [&] { return turn_depth == 0; });
      --turn_waiters;
      if (!free) {
        throw Failure(kLockConflict,
                      "The kit is in use by another thread of this process (a call, an atomic "
                      "step or a transaction it began) beyond the busy timeout.");
      }
    }
    turn_owner = me;
  }
  ++turn_depth;
}

void Connection::Rep::ReleaseTurn() {
  std::lock_guard<std::mutex> lock(turn_mutex);
  if (--turn_depth == 0) {
    turn_owner = std::thread::id();
    if (turn_waiters > 0) turn_free.notify_all();
  }
}

bool Connection::Rep::HoldsTurn() {
  std::lock_guard<std::mutex> lock(turn_mutex);
  return turn_depth > 0 && turn_owner == std::this_thread::get_id();
}

void Connection::Rep::NoteConflict(const Failure& failure) {
  // Only the thread of the transaction runs statements while it is open.
  if (failure.number() == kLockConflict && transaction_holds_turn && !conflict) {
    conflict = failure;
  }
}

int64_t Connection::Execute(const Statement& statement, int /*options*/) {
  Rep& r = *rep_;
  Turn turn(r);
  try {
    // The clock is read only for the trace: a call must not pay for what
    // nobody looks at.
    if (!r.trace) {
      const int64_t rows = r.engine->Execute(statement.sql(), statement.params());
      ++r.writes;
      return rows;
    }
    const auto start = std::chrono::steady_clock::now();
    const int64_t rows = r.engine->Execute(statement.sql(), statement.params());
    ++r.writes;
    r.Trace(statement, start, rows);
    return rows;
  } catch (const Failure& failure) {
    r.NoteConflict(failure);
    throw;
  }
}

std::unique_ptr<Recordset> Connection::OpenRecordset(const Statement& statement) {
  Rep& r = *rep_;
  Turn turn(r);
  const auto start =
      r.trace ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  ResultSet result;
  try {
    result = r.engine->Query(statement.sql(), statement.params());
  } catch (const Failure& failure) {
    r.NoteConflict(failure);
    throw;
  }
  // A statement without columns is no query; it may be anything a host
  // wrote.
  if (!result.shape || result.shape->columns.empty()) ++r.writes;
  if (r.trace) r.Trace(statement, start, static_cast<int64_t>(result.RowCount()));
  return std::make_unique<Recordset::Rep>(shared_from_this(), std::move(result.shape),
                                          std::move(result.cells));
}

void Connection::Rep::RunEngineControl(Control kind, const std::string& savepoint) {
  switch (kind) {
    case Control::kBegin:
      engine->Begin();
      break;
    case Control::kBeginWrite:
      engine->BeginWrite();
      break;
    case Control::kCommit:
      engine->Commit();
      break;
    case Control::kRollback:
      engine->Rollback();
      break;
    case Control::kSavepoint:
      engine->Savepoint(savepoint);
      break;
    case Control::kRelease:
      engine->ReleaseSavepoint(savepoint);
      break;
    case Control::kRollbackTo:
      engine->RollbackToSavepoint(savepoint);
      break;
  }
}

void Connection::Rep::RunControl(Control kind, const std::string& savepoint) {
  const auto start =
      trace ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  try {
    RunEngineControl(kind, savepoint);
  } catch (const Failure& failure) {
    NoteConflict(failure);
    throw;
  }
  if (!trace) return;
  TraceEvent event;
  event.sql = engine->ControlSql(kind, savepoint);
  if (event.sql.empty()) return;
  event.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  event.control = true;
  trace(event);
}

void Connection::BeginTrans() {
  Rep& r = *rep_;
  r.AcquireTurn();  // held until the transaction ends
  try {
    r.RunControl(Control::kBegin);
    r.conflict.reset();
  } catch (...) {
    r.ReleaseTurn();
    throw;
  }
  r.transaction_holds_turn = true;
}

void Connection::CommitTrans() { rep_->EndTransaction(Control::kCommit); }
void Connection::RollbackTrans() { rep_->EndTransaction(Control::kRollback); }

void Connection::Rep::EndTransaction(Control control) {
  Turn turn(*this);
  try {
    if (engine->InTransaction()) {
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

void Connection::Rep::EndTransactionTurn() {
  if (transaction_holds_turn && !engine->InTransaction()) {
    transaction_holds_turn = false;
    ReleaseTurn();
  }
}

bool Connection::InTransaction() const { return rep_->engine->InTransaction(); }

namespace {

// A duplicate key means another host inserted the row this step found
// missing; once that host's insert is committed the step finds the row and
// updates it. A second duplicate in a row is no such race any more but a
// key the step's own reads cannot see, which retrying will not cure.
constexpr int kDuplicateRetries = 3;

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

}  // namespace

void Connection::Rep::RunNested(const std::function<void()>& step) {
  for (int duplicates = 0;; ++duplicates) {
    const std::string& name = SavepointName(savepoint_depth + 1);
    const uint64_t writes_before = writes;
    RunControl(Control::kSavepoint, name);
    ++savepoint_depth;
    try {
      step();
    } catch (...) {
      --savepoint_depth;
      if (writes != writes_before && !engine->CanUndoWriteToSavepoint()) {
        AbandonAfterStep(std::current_exception());
      }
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
    --savepoint_depth;
    RunControl(Control::kRelease, name);
    return;
  }
}

void Connection::Rep::AbandonAfterStep(std::exception_ptr thrown) {
  std::string cause;
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    cause = e.what();
  } catch (...) {
    cause = "an exception that is no failure";
  }
  const auto start =
      trace ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  Failure ended(kLockConflict,
                "The step failed after it had written (" + cause +
                    "), and on this database node a write undone alone may still reach the "
                    "other cluster nodes: the whole transaction was rolled back instead, and "
                    "nothing of it was kept. Run it again.");
  // A transaction the server has ended already keeps the failure that
  // says so, which is the step's own.
  if (!engine->AbandonTransaction(ended.description())) std::rethrow_exception(thrown);
  if (trace) {
    TraceEvent event;
    event.sql = engine->ControlSql(Control::kRollback, {});
    event.ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    event.control = true;
    trace(event);
  }
  try {
    std::rethrow_exception(thrown);
  } catch (const Failure&) {
    NoteConflict(ended);
    throw ended;
  } catch (...) {
    // Anything else the step threw goes on to the host as it is; the
    // transaction's later statements and its COMMIT answer the conflict.
    throw;
  }
}

void Connection::RunAtomic(const std::function<void()>& step) {
  Rep& r = *rep_;
  Turn turn(r);
  if (r.engine->InTransaction()) {
    // Inside the host's transaction a lock conflict cannot be waited out
    // here: the host's own locks are part of it. The step is undone and the
    // conflict reported; the host decides about its transaction.
    r.RunNested(step);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + r.options.atomic_retry_for;
  std::minstd_rand jitter(
      static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id()) ^
                            std::chrono::steady_clock::now().time_since_epoch().count()));
  std::chrono::milliseconds pause{2};
  for (int duplicates = 0;;) {
    try {
      r.RunControl(Control::kBeginWrite);
      try {
        step();
        r.RunControl(Control::kCommit);
        return;
      } catch (...) {
        try {
          r.RunControl(Control::kRollback);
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

namespace {

// The pause before the next run of a host's transaction: random, so that
// two hosts that met each other do not meet again at once, and growing with
// each run, but short beside the lock wait that each failed run already
// spent.
void PauseBeforeRerun(int failed_runs) {
  thread_local std::minstd_rand jitter(
      static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id()) ^
                            std::chrono::steady_clock::now().time_since_epoch().count()));
  const int longest = std::min(5 << std::min(failed_runs, 6), 200);  // milliseconds
  std::this_thread::sleep_for(std::chrono::milliseconds(1 + jitter() % longest));
}

}  // namespace

bool Connection::RunTransaction(const std::function<bool()>& body, int attempts) {
  Rep& r = *rep_;
  if (attempts < 1) {
    throw Failure::InvalidArgument("RunTransaction needs at least one attempt, not " +
                                   std::to_string(attempts));
  }
  if (r.HoldsTurn()) {
    // Rolling back the enclosing transaction to run the body again would
    // undo what the host did before it, which the body cannot redo.
    throw Failure(kDatabaseError,
                  "RunTransaction inside an open transaction or step of the kit: transactions "
                  "do not nest, and only the whole enclosing transaction can be run again");
  }
  // Ends an attempt that will not be committed. A rollback that fails and
  // leaves the transaction open is the news the host needs most.
  auto roll_back = [&] {
    try {
      RollbackTrans();
    } catch (const Failure&) {
      if (TransactionLevel() > 0) throw;
    }
  };
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) PauseBeforeRerun(attempt - 1);
    std::optional<Failure> conflict;
    try {
      BeginTrans();
    } catch (const Failure& failure) {
      if (failure.number() != kLockConflict) throw;
      conflict = failure;
    }
    if (!conflict) {
      bool commit = false;
      try {
        commit = body();
      } catch (const Failure& failure) {
        if (failure.number() == kLockConflict) {
          conflict = failure;
        } else if (r.conflict) {
          // A later failure of a transaction that already met a conflict
          // (on PostgreSQL every statement after it fails) is the conflict's.
          conflict = r.conflict;
        } else {
          roll_back();
          throw;
        }
      } catch (...) {
        roll_back();
        throw;
      }
      if (!conflict && r.conflict) conflict = r.conflict;
      if (conflict) {
        roll_back();
      } else if (!commit) {
        roll_back();
        return false;
      } else {
        try {
          CommitTrans();
          return true;
        } catch (const Failure& failure) {
          if (TransactionLevel() > 0) roll_back();
          // Any other failure of a commit leaves its outcome unknown: what
          // may have been committed is never run again.
          if (failure.number() != kLockConflict) throw;
          conflict = failure;
        }
      }
    }
    if (attempt >= attempts) throw *conflict;
  }
}

void Connection::LockRows(const Statement& statement) {
  if (rep_->engine->WriteLockCoversReads()) return;
  OpenRecordset(statement);
}

EngineCapabilities CapabilitiesOf(const Connection& connection) {
  return connection.rep_->engine->capabilities();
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
      throw Failure(kBadTableName, MessageId::kBadTableName, source.sql());
    }
    return connection_->OpenRecordset(Statement("SELECT * FROM ") << source.sql());
  }
  return connection_->OpenRecordset(source);
}

}  // namespace quorstock
