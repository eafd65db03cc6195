#include "dataaccess/sqlite/sqlite_engine.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "dataaccess/code_width.h"
#include "dataaccess/dialect.h"
#include "dataaccess/sqlite/str_function.h"
#include "dataaccess/statement_cache.h"
#include "quorstock/failure.h"

namespace quorstock {
namespace {

struct DbCloser {
  // sqlite3_close_v2 defers the close until every statement is finalised;
  // a destructor has nobody to report a failure to, so its result is dropped.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

Failure SqliteFailure(sqlite3* db, int rc) {
  const int primary = rc & 0xff;
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    return Failure(kLockConflict, message);
  }
  if (rc == SQLITE_CONSTRAINT_FOREIGNKEY) return Failure(kMissingRelatedRecord, message);
  if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) {
    return Failure(kDuplicateKey, message);
  }
  // "CHECK constraint failed: CurrentStock_cWhCode_check": the schema names
  // its width checks so that the refusal can say which column.
  constexpr std::string_view kCheckFailed = "CHECK constraint failed: ";
  if (rc == SQLITE_CONSTRAINT_CHECK && message.starts_with(kCheckFailed)) {
    const CodeColumn* column =
        CodeColumnOfCheck(std::string_view(message).substr(kCheckFailed.size()));
    if (column != nullptr) return CodeTooLong(column->name);
  }
  return Failure(kDatabaseError, message);
}

// Resets a statement whose execution is left by an exception (a value that
// cannot be bound, a row that cannot be stored), so that it holds no read
// open and is ready for its next execution.
struct ResetOnThrow {
  sqlite3_stmt* stmt;
  ~ResetOnThrow() {
    if (stmt != nullptr) sqlite3_reset(stmt);
  }
};

// One prepared statement and what every execution of it shares.
struct Prepared {
  StmtPtr stmt;
  std::shared_ptr<StatementShape> shape;
};

class SqliteEngine : public Engine {
 public:
  explicit SqliteEngine(DbPtr db) : db_(std::move(db)) {}
  // Statements first: a database closes only once they are finalised.
  ~SqliteEngine() override { cache_.Clear(); }

  Dialect dialect() const override { return Dialect::kSqlite; }
  std::string name() const override { return "sqlite"; }

  ResultSet Query(const std::string& sql, const std::vector<Value>& params) override {
    Prepared& p = Prepare(sql, /*rewrite=*/true);
    sqlite3_stmt* stmt = p.stmt.get();
    ResetOnThrow reset{stmt};
    BindAll(stmt, params);
    const int columns = sqlite3_column_count(stmt);
    // A selection of "*" takes the columns the table has at each execution.
    if (static_cast<size_t>(columns) != p.shape->columns.size()) ReadColumnNames(p);
    ResultSet result;
    result.shape = p.shape;
    result.cells = SpareCells::Take();
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      for (int i = 0; i < columns; ++i) result.cells.push_back(ReadColumn(stmt, i));
    }
    reset.stmt = nullptr;
    Finish(stmt, rc);
    return result;
  }

  int64_t Execute(const std::string& sql, const std::vector<Value>& params) override {
    sqlite3_stmt* stmt = Prepare(sql, /*rewrite=*/true).stmt.get();
    ResetOnThrow reset{stmt};
    BindAll(stmt, params);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    reset.stmt = nullptr;
    Finish(stmt, rc);
    return sqlite3_changes64(db_.get());
  }

  // A host's transaction takes the write lock at its start: a deferred one
  // would read a snapshot, then fail at its first write once another
  // connection has written, with nothing left to do but roll everything back.
  // Waiting at the start (within the busy timeout) is what two clerks saving
  // at once expect.
  void Begin() override { RunControl(begin_, Control::kBegin, {}); }
  void BeginWrite() override { RunControl(begin_, Control::kBeginWrite, {}); }
  void Commit() override { RunControl(commit_, Control::kCommit, {}); }
  void Rollback() override {
    // A failed statement may already have ended the transaction.
    if (!sqlite3_get_autocommit(db_.get())) RunControl(rollback_, Control::kRollback, {});
  }
  void Savepoint(const std::string& name) override {
    RunControl(SavepointStatements(name)[0], Control::kSavepoint, name);
  }
  void ReleaseSavepoint(const std::string& name) override {
    RunControl(SavepointStatements(name)[1], Control::kRelease, name);
  }
  void RollbackToSavepoint(const std::string& name) override {
    RunControl(SavepointStatements(name)[2], Control::kRollbackTo, name);
    RunControl(SavepointStatements(name)[1], Control::kRelease, name);
  }
  bool InTransaction() const override { return !sqlite3_get_autocommit(db_.get()); }
  void SetLockTimeout(std::chrono::milliseconds timeout) override {
    sqlite3_busy_timeout(db_.get(), static_cast<int>(timeout.count()));
  }
  bool WriteLockCoversReads() const override { return true; }
  std::string ControlSql(Control control, const std::string& savepoint) const override {
    switch (control) {
      case Control::kBegin:
      case Control::kBeginWrite:
        return "BEGIN IMMEDIATE";
      case Control::kCommit:
        return "COMMIT";
      case Control::kRollback:
        return "ROLLBACK";
      case Control::kSavepoint:
        return "SAVEPOINT " + savepoint;
      case Control::kRelease:
        return "RELEASE SAVEPOINT " + savepoint;
      case Control::kRollbackTo:
        return "ROLLBACK TO SAVEPOINT " + savepoint;
    }
    return {};
  }

  // Whether the database holds no schema at all (a file just made).
  bool SchemaIsEmpty() {
    return Query("SELECT count(*) AS n FROM sqlite_master", {}).cells.at(0).ToDouble() == 0;
  }

  // Runs a statement of the engine's own (a pragma, a transaction control)
  // that takes no values, prepared once like any other.
  void Run(const std::string& sql) {
    sqlite3_stmt* stmt = Prepare(sql, /*rewrite=*/false).stmt.get();
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    Finish(stmt, rc);
  }

 private:
  // Transaction controls run around every atomic step: each is kept
  // prepared in a slot of its own, found without hashing its text, outside
  // the cache, where a host's own texts could evict it.
  void RunControl(StmtPtr& slot, Control control, const std::string& savepoint) {
    if (!slot) {
      const std::string sql = ControlSql(control, savepoint);
      sqlite3_stmt* raw = nullptr;
      const int rc =
          sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
      if (rc != SQLITE_OK) {
        sqlite3_finalize(raw);
        throw SqliteFailure(db_.get(), rc);
      }
      slot.reset(raw);
    }
    int rc;
    while ((rc = sqlite3_step(slot.get())) == SQLITE_ROW) {
    }
    Finish(slot.get(), rc);
  }

  // The three statements of a savepoint (SAVEPOINT, RELEASE, ROLLBACK TO),
  // prepared once per name: steps use the same few names over and over.
  std::array<StmtPtr, 3>& SavepointStatements(const std::string& name) { return savepoints_[name]; }

  // A failed prepare is not cached. Texts of the library are rewritten into
  // SQLite's dialect here, once per text; the engine's own are SQLite's
  // already. The two kinds never share a text.
  // A cached statement is reset already: every execution ends in Finish, or
  // in ResetOnThrow when it is cut short.
  Prepared& Prepare(const std::string& sql, bool rewrite) {
    if (Prepared* cached = cache_.Find(sql)) return *cached;
    const std::string text = rewrite ? RewriteSql(sql, Dialect::kSqlite) : sql;
    sqlite3_stmt* raw = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_.get(), text.c_str(), static_cast<int>(text.size()), &raw, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      throw SqliteFailure(db_.get(), rc);
    }
    if (raw == nullptr) throw Failure(kDatabaseError, "empty statement");
    Prepared p{StmtPtr(raw), std::make_shared<StatementShape>()};
    p.shape->sql = sql;
    ReadColumnNames(p);
    return cache_.Insert(sql, std::move(p));
  }

  static void ReadColumnNames(Prepared& p) {
    // Record sets already handed out keep the shape they were read with.
    auto shape = std::make_shared<StatementShape>();
    shape->sql = p.shape->sql;
    const int columns = sqlite3_column_count(p.stmt.get());
    for (int i = 0; i < columns; ++i)
      shape->columns.emplace_back(sqlite3_column_name(p.stmt.get(), i));
    p.shape = std::move(shape);
  }

  void BindAll(sqlite3_stmt* stmt, const std::vector<Value>& params) {
    if (sqlite3_bind_parameter_count(stmt) != static_cast<int>(params.size())) {
      throw Failure(kDatabaseError, "statement expects " +
                                        std::to_string(sqlite3_bind_parameter_count(stmt)) +
                                        " values, got " + std::to_string(params.size()));
    }
    for (size_t i = 0; i < params.size(); ++i) Bind(stmt, static_cast<int>(i) + 1, params[i]);
  }

  void Bind(sqlite3_stmt* stmt, int index, const Value& value) {
    int rc = SQLITE_OK;
    switch (value.kind()) {
      case Value::Kind::kEmpty:
      case Value::Kind::kNull:
        rc = sqlite3_bind_null(stmt, index);
        break;
      case Value::Kind::kBoolean:
        rc = sqlite3_bind_int(stmt, index, value.AsBool() ? 1 : 0);
        break;
      case Value::Kind::kInt16:
        rc = sqlite3_bind_int(stmt, index, value.AsInt16());
        break;
      case Value::Kind::kInt32:
        rc = sqlite3_bind_int(stmt, index, value.AsInt32());
        break;
      case Value::Kind::kDouble:
        rc = sqlite3_bind_double(stmt, index, value.AsDouble());
        break;
      case Value::Kind::kText:
        // The statement's values outlive its execution, and every value is
        // bound anew before the next, so SQLite need not copy the text.
        rc = sqlite3_bind_text(stmt, index, value.AsText().data(),
                               static_cast<int>(value.AsText().size()), SQLITE_STATIC);
        break;
    }
    if (rc != SQLITE_OK) throw SqliteFailure(db_.get(), rc);
  }

  static Value ReadColumn(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_NULL:
        return Value::Null();
      case SQLITE_INTEGER: {
        sqlite3_int64 v = sqlite3_column_int64(stmt, i);
        if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
          return Value(static_cast<int32_t>(v));
        }
        return Value(static_cast<double>(v));
      }
      case SQLITE_FLOAT:
        return Value(sqlite3_column_double(stmt, i));
      default: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        return Value(std::string(text ? text : "", sqlite3_column_bytes(stmt, i)));
      }
    }
  }

  void Finish(sqlite3_stmt* stmt, int rc) {
    if (rc != SQLITE_DONE) {
      Failure failure = SqliteFailure(db_.get(), rc);
      sqlite3_reset(stmt);
      throw failure;
    }
    sqlite3_reset(stmt);
  }

  DbPtr db_;
  StatementCache<Prepared> cache_;
  StmtPtr begin_;
  StmtPtr commit_;
  StmtPtr rollback_;
  std::unordered_map<std::string, std::array<StmtPtr, 3>> savepoints_;
};

// SQLite writes whole pages only, and reads a page that a cut file ends
// inside of as if the rest were zeros: rows, or index entries, missing
// without a word. A writer extending the file may be inside a page for a
// moment, so only a cut that stays counts.
bool EndsInsideAPage(const std::string& file, double page_size) {
  if (file.empty() || page_size < 512) return false;
  const auto page = static_cast<std::uintmax_t>(page_size);
  for (int look = 0; look < 3; ++look) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error || size % page == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// What the system says of `path`: 0 when it is there, else its errno. A
// folder on the way that one may not enter hides whether the file is there
// (EACCES), which is not the same as its absence (ENOENT).
int PathRefusal(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// The errno of the system's refusal to open `path` as asked: for a file
// that exists, read (and write) access to it; for one to be made, write
// access to its folder. 0 when the system would allow it.
int AccessRefusal(const std::string& path, bool create, bool read_only) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  const fs::path file(path);
  if (const int refused = PathRefusal(path); refused != 0) {
    if (refused != ENOENT || !create) return refused;
  } else {
    if (fs::is_directory(file, ignored)) return EISDIR;
    return ::access(path.c_str(), read_only ? R_OK : R_OK | W_OK) == 0 ? 0 : errno;
  }
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  if (const int refused = PathRefusal(folder.string()); refused != 0) return refused;
  return ::access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

}  // namespace

std::unique_ptr<Engine> OpenSqliteEngine(const std::string& path,
                                         std::chrono::milliseconds busy_timeout, bool create,
                                         bool read_only) {
  sqlite3* raw = nullptr;
  if (read_only) create = false;
  const int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                    SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) {
    // SQLite says only "unable to open database file"; a mistyped path is
    // the usual cause and deserves to be named as such.
    const bool missing =
        !create && (rc & 0xff) == SQLITE_CANTOPEN && PathRefusal(path) == ENOENT;
    std::string reason = missing ? std::string("no such file")
                                 : std::string(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    // Nor does it say why the system refused the file (a directory, no
    // permission); the system's own reason does.
    int system_error = raw != nullptr && !missing ? sqlite3_system_errno(raw) : 0;
    // SQLite's last system call is not always the one that failed: making a
    // file in a folder one may not write reports the folder's refusal as
    // "no such file". Ask the system about the file, or its folder, directly.
    if ((rc & 0xff) == SQLITE_CANTOPEN && !missing) {
      if (const int refused = AccessRefusal(path, create, read_only); refused != 0) {
        system_error = refused;
      }
    }
    if (system_error != 0) reason += " (" + std::generic_category().message(system_error) + ")";
    throw Failure(kDatabaseError, "cannot open database '" + path + "': " + reason);
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), static_cast<int>(busy_timeout.count()));
  rc = RegisterStrFunction(db.get());
  if (rc != SQLITE_OK) throw SqliteFailure(db.get(), rc);
  const char* file = sqlite3_db_filename(db.get(), "main");
  const std::string file_path = file != nullptr ? file : "";
  auto engine = std::make_unique<SqliteEngine>(std::move(db));
  try {
    engine->Run("PRAGMA foreign_keys=ON");
    // Reading the schema is where a path to something that is not a
    // database fails. The journal mode belongs to the account: opening it
    // must not convert a host's rollback-journal account (nor fail on one it
    // may only read). A database made here starts in WAL, where readers
    // never wait for the writer.
    if (create && engine->SchemaIsEmpty()) {
      engine->Run("PRAGMA journal_mode=WAL");
    } else {
      engine->Run("SELECT count(*) FROM sqlite_master");
    }
    if (EndsInsideAPage(file_path, engine->Query("PRAGMA page_size", {}).cells.at(0).ToDouble())) {
      throw Failure(kDatabaseError,
                    "database disk image is malformed: the file is cut short inside a page");
    }
  } catch (const Failure& f) {
    throw Failure(f.number(), "cannot open database '" + path + "': " + f.description());
  }
  return engine;
}

}  // namespace quorstock
