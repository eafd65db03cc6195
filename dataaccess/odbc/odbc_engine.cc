#include "dataaccess/odbc/odbc_engine.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

#include "dataaccess/code_width.h"
#include "dataaccess/statement_cache.h"
#include "platform/text.h"
#include "quorstock/failure.h"

namespace quorstock {
namespace {

bool Succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// Between the controls and the statement in a cache key: no statement text
// holds it.
constexpr const char kControlsEnd[] = "\x01";

using Diagnostic = OdbcDiagnostic;

// Reads the first diagnostic record only: some drivers under unixODBC
// misbehave when asked for a second one, and the first names the cause.
Diagnostic ReadDiagnostic(SQLSMALLINT handle_type, SQLHANDLE handle) {
  Diagnostic d;
  SQLCHAR state[6] = {0};
  SQLCHAR text[1024] = {0};
  SQLSMALLINT length = 0;
  SQLINTEGER native = 0;
  SQLRETURN rc = SQLGetDiagRec(handle_type, handle, 1, state, &native, text,
                               static_cast<SQLSMALLINT>(sizeof text), &length);
  if (Succeeded(rc)) {
    d.native = static_cast<int32_t>(native);
    d.sqlstate = reinterpret_cast<char*>(state);
    d.message = reinterpret_cast<char*>(text);
  } else {
    d.message = "the driver reported a failure without a diagnostic";
  }
  return d;
}

// SQL Server reports every constraint conflict as native error 547 under the
// generic state 23000: a foreign key, a CHECK constraint and others alike.
// Only its message tells them apart: "... conflicted with the FOREIGN KEY
// constraint ..." (also "FOREIGN KEY SAME TABLE"), "... with the REFERENCE
// constraint ..." when a referenced row is deleted or changed, "... with the
// CHECK constraint ...". A CHECK refusal is no missing related record.
bool IsSqlServerForeignKeyConflict(const Diagnostic& d) {
  return d.native == 547 && (d.message.find("FOREIGN KEY") != std::string::npos ||
                             d.message.find("REFERENCE constraint") != std::string::npos);
}

// The conditions every caller relies on are mapped by SQLSTATE where drivers
// agree and by native error where they do not (SQL Server reports a lock
// timeout and a foreign-key refusal under generic states).
int FailureNumberFor(const Diagnostic& d) {
  static const char* kConflictStates[] = {"40001", "40P01", "55P03", "HYT00", "HYT01"};
  for (const char* s : kConflictStates) {
    if (d.sqlstate == s) return kLockConflict;
  }
  if (d.native == 1205 || d.native == 1222) return kLockConflict;
  // PostgreSQL's unique_violation; SQL Server's duplicate key in a unique
  // index (2601) or constraint (2627).
  if (d.sqlstate == "23505" || d.native == 2601 || d.native == 2627) return kDuplicateKey;
  // A sum beyond the range of numbers: PostgreSQL's numeric_value_out_of_range,
  // SQL Server's arithmetic overflow.
  if (d.sqlstate == "22003" || d.native == 8115) return kOverflow;
  if (d.sqlstate == "23503" || IsSqlServerForeignKeyConflict(d)) return kMissingRelatedRecord;
  return kDatabaseError;
}

// The width checks of the PostgreSQL schema carry the server's own names
// ("currentstock_cwhcode_check"), which name the column.
const CodeColumn* CheckedCodeColumn(const Diagnostic& d) {
  constexpr std::string_view kMarker = "check constraint \"";
  const size_t at = AsciiLowerCase(d.message).find(kMarker);
  if (at == std::string::npos) return nullptr;
  const size_t start = at + kMarker.size();
  const size_t end = d.message.find('"', start);
  if (end == std::string::npos) return nullptr;
  return CodeColumnOfCheck(std::string_view(d.message).substr(start, end - start));
}

Failure FailureFor(const Diagnostic& d, const std::string& context) {
  // PostgreSQL's check_violation of a width check; string data right
  // truncation (SQLSTATE 22001), which SQL Server names the column in from
  // its 2019 release on.
  if (d.sqlstate == "23514") {
    if (const CodeColumn* column = CheckedCodeColumn(d)) return CodeTooLong(column->name);
  }
  if (d.sqlstate == "22001") {
    const CodeColumn* column = CodeColumnNamedIn(d.message);
    return column != nullptr ? CodeTooLong(column->name) : ValueTooLong();
  }
  std::string text = d.message;
  if (!d.sqlstate.empty()) text = "[" + d.sqlstate + "] " + text;
  if (!context.empty()) text = context + ": " + text;
  return Failure(FailureNumberFor(d), text);
}

Failure OdbcFailure(SQLSMALLINT handle_type, SQLHANDLE handle, const std::string& context) {
  return FailureFor(ReadDiagnostic(handle_type, handle), context);
}

class Handle {
 public:
  Handle(SQLSMALLINT type, SQLHANDLE parent) : type_(type) {
    if (!Succeeded(SQLAllocHandle(type, parent, &handle_))) {
      throw Failure(kDatabaseError, "cannot allocate an ODBC handle");
    }
  }
  // Freeing cannot be reported from a destructor; the driver manager
  // reclaims what it can.
  ~Handle() { SQLFreeHandle(type_, handle_); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  SQLHANDLE get() const { return handle_; }

 private:
  SQLSMALLINT type_;
  SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

// One prepared statement with the buffers its parameters are bound to (the
// buffers must outlive SQLExecute) and the shape of its results.
struct Prepared {
  explicit Prepared(SQLHDBC dbc) : stmt(SQL_HANDLE_STMT, dbc) {}
  Handle stmt;
  std::shared_ptr<StatementShape> shape;
  int controls = 0;  // transaction controls ahead of the statement in its text
  std::vector<SQLSMALLINT> types;
  std::vector<std::string> texts;
  std::vector<double> doubles;
  std::vector<SQLINTEGER> ints;
  std::vector<SQLLEN> indicators;
};

class OdbcEngine : public Engine {
 public:
  OdbcEngine(const std::string& connection_string, std::chrono::milliseconds lock_timeout)
      : env_(SQL_HANDLE_ENV, SQL_NULL_HANDLE), dbc_(nullptr) {
    SQLSetEnvAttr(env_.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    dbc_ = std::make_unique<Handle>(SQL_HANDLE_DBC, env_.get());
    // psqlODBC is given the settings we need of it (see
    // WithPsqlOdbcSettings) where the target does not choose them. The
    // driver is recognised from the connection string or the DSN's entry
    // before connecting, so that one connect serves; only a driver that
    // could not be told in advance costs a second.
    const std::string for_psqlodbc = WithPsqlOdbcSettings(connection_string);
    const bool amends = for_psqlodbc != connection_string;
    const bool psqlodbc_ahead = amends && NamesPostgresDriver(connection_string);
    Connect(psqlodbc_ahead ? for_psqlodbc : connection_string);
    if (amends && !psqlodbc_ahead &&
        AsciiLowerCase(DriverName()).find("psqlodbc") != std::string::npos) {
      SQLDisconnect(dbc_->get());
      connected_ = false;
      Connect(for_psqlodbc);
    }
    try {
      Configure(lock_timeout);
    } catch (...) {
      // The destructor will not run for an object that failed to construct.
      SQLDisconnect(dbc_->get());
      throw;
    }
  }

  // Whether the connection string names PostgreSQL's driver, directly
  // ("Driver={PostgreSQL Unicode}") or through a data source whose driver
  // the driver manager describes so.
  bool NamesPostgresDriver(const std::string& connection_string) {
    auto value_of = [&](std::string_view key) -> std::string {
      const std::string lower = AsciiLowerCase(connection_string);
      size_t at = 0;
      while ((at = lower.find(key, at)) != std::string::npos) {
        const bool starts_pair = at == 0 || lower[at - 1] == ';' || lower[at - 1] == ' ';
        size_t eq = at + key.size();
        while (eq < lower.size() && lower[eq] == ' ') ++eq;
        if (starts_pair && eq < lower.size() && lower[eq] == '=') {
          const size_t end = lower.find(';', eq);
          std::string value = lower.substr(eq + 1, end == std::string::npos ? end : end - eq - 1);
          std::erase(value, '{');
          std::erase(value, '}');
          return value;
        }
        at = eq;
      }
      return {};
    };
    auto is_postgres = [](const std::string& driver) {
      return driver.find("postgres") != std::string::npos ||
             driver.find("psqlodbc") != std::string::npos;
    };
    if (const std::string driver = value_of("driver"); !driver.empty()) return is_postgres(driver);
    const std::string dsn = value_of("dsn");
    if (dsn.empty()) return false;
    SQLCHAR name[SQL_MAX_DSN_LENGTH + 1];
    SQLCHAR description[256];
    SQLSMALLINT name_length = 0, description_length = 0;
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    while (Succeeded(SQLDataSources(env_.get(), direction, name, sizeof name, &name_length,
                                    description, sizeof description, &description_length))) {
      direction = SQL_FETCH_NEXT;
      if (AsciiLowerCase(reinterpret_cast<char*>(name)) == dsn) {
        return is_postgres(AsciiLowerCase(reinterpret_cast<char*>(description)));
      }
    }
    return false;
  }

  void Connect(const std::string& connection_string) {
    SQLCHAR out[1024];
    SQLSMALLINT out_length = 0;
    std::string in = connection_string;
    SQLRETURN rc = SQLDriverConnect(dbc_->get(), nullptr, reinterpret_cast<SQLCHAR*>(in.data()),
                                    static_cast<SQLSMALLINT>(in.size()), out, sizeof out,
                                    &out_length, SQL_DRIVER_NOPROMPT);
    // The completed connection string holds the password; do not keep it.
    std::fill(in.begin(), in.end(), '\0');
    std::fill(std::begin(out), std::end(out), 0);
    if (!Succeeded(rc)) {
      Failure f = OdbcFailure(SQL_HANDLE_DBC, dbc_->get(), "");
      throw Failure(kDatabaseError, "cannot open database '" +
                                        MaskConnectionSecrets(connection_string) +
                                        "': " + f.description());
    }
    connected_ = true;
  }

  std::string DriverName() {
    SQLCHAR name[256] = {0};
    SQLSMALLINT length = 0;
    SQLGetInfo(dbc_->get(), SQL_DRIVER_NAME, name, sizeof name, &length);
    return reinterpret_cast<char*>(name);
  }

  void Configure(std::chrono::milliseconds lock_timeout) {
    SQLCHAR dbms[256] = {0};
    SQLSMALLINT length = 0;
    SQLGetInfo(dbc_->get(), SQL_DBMS_NAME, dbms, sizeof dbms, &length);
    dbms_ = reinterpret_cast<char*>(dbms);
    const std::string lower = AsciiLowerCase(dbms_);
    if (lower.find("postgres") != std::string::npos) {
      dialect_ = Dialect::kPostgreSql;
      Run("SET lock_timeout = " + std::to_string(std::max<long long>(1, lock_timeout.count())));
    } else if (lower.find("sql server") != std::string::npos) {
      dialect_ = Dialect::kSqlServer;
      Run("SET LOCK_TIMEOUT " + std::to_string(lock_timeout.count()));
    } else if (lower.find("mariadb") != std::string::npos ||
               lower.find("mysql") != std::string::npos) {
      // The MariaDB ODBC driver can lose the error of a transaction the
      // server rolled back (a deadlock, a cluster conflict) and then commit
      // the statements that followed on their own.
      throw Failure(kDatabaseError,
                    "database '" + dbms_ +
                        "' is not used over ODBC: its driver can lose the error of a transaction "
                        "the server rolled back and commit half of a posting. Use the native "
                        "target mariadb://USER:PASSWORD@HOST:PORT/DATABASE instead.");
    } else {
      throw Failure(kDatabaseError, "unsupported database '" + dbms_ +
                                        "': the ODBC engine serves SQL Server and PostgreSQL");
    }
  }

  ~OdbcEngine() override {
    cache_.Clear();
    if (connected_) {
      if (in_transaction_) SQLEndTran(SQL_HANDLE_DBC, dbc_->get(), SQL_ROLLBACK);
      SQLDisconnect(dbc_->get());
    }
  }

  Dialect dialect() const override { return dialect_; }
  std::string name() const override {
    return dialect_ == Dialect::kPostgreSql ? "odbc-postgresql" : "odbc-sqlserver";
  }

  ResultSet Query(const std::string& sql, const std::vector<Value>& params) override {
    Prepared& p = RunPrepared(sql, params);
    SQLHSTMT stmt = p.stmt.get();
    SQLSMALLINT columns = 0;
    SQLNumResultCols(stmt, &columns);
    // Described once per prepared statement; a selection of "*" is
    // described again when the table's columns changed.
    if (!p.shape || p.shape->columns.size() != static_cast<size_t>(columns)) Describe(p, columns);
    ResultSet result;
    result.shape = p.shape;
    SQLRETURN rc;
    while ((rc = SQLFetch(stmt)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
      for (SQLSMALLINT i = 0; i < columns; ++i) {
        result.cells.push_back(ReadColumn(stmt, i + 1, p.types[static_cast<size_t>(i)]));
      }
    }
    if (rc != SQL_NO_DATA) {
      Failure f = OdbcFailure(SQL_HANDLE_STMT, stmt, "");
      if (in_transaction_) aborted_ = true;
      SQLFreeStmt(stmt, SQL_CLOSE);
      throw f;
    }
    SQLFreeStmt(stmt, SQL_CLOSE);
    return result;
  }

  int64_t Execute(const std::string& sql, const std::vector<Value>& params) override {
    Prepared& p = RunPrepared(sql, params);
    SQLLEN rows = 0;
    SQLRowCount(p.stmt.get(), &rows);
    SQLFreeStmt(p.stmt.get(), SQL_CLOSE);
    return rows;
  }

  // Transactions run at the connection's own isolation (read committed on
  // both servers). An atomic step needs no stricter level: the read it
  // decides on locks its rows (FOR UPDATE, UPDLOCK with HOLDLOCK) and a
  // competing insert meets the unique key, exactly as inside a host's
  // transaction. Changing the level would cost the server a round trip to
  // set it and one to set it back on every step.
  void Begin() override { StartTransaction(); }
  void BeginWrite() override { StartTransaction(); }
  // On PostgreSQL the savepoint controls wait for the next round trip: they
  // go ahead of the next statement in its text ("SAVEPOINT s; SELECT ..."),
  // or ahead of the next control that runs at once ("RELEASE SAVEPOINT s;
  // COMMIT"). The server runs a text of several statements up to the first
  // that fails and skips the rest, so a statement never runs when a control
  // before it failed. The transaction itself is the driver's (autocommit
  // off, which it alone may end: in autocommit it commits a transaction it
  // believes not to be the application's): its BEGIN goes ahead of the
  // first statement in the same message when the driver puts the values
  // into the text itself, and in a round trip of its own otherwise; so the
  // first statement of a transaction goes that way too.
  // PostgreSQL answers COMMIT of a transaction that an earlier statement
  // aborted with success and a silent rollback; report it as the failure it
  // is rather than let a caller believe its writes were kept.
  void Commit() override {
    if (dialect_ == Dialect::kSqlServer) {
      EndTransaction(SQL_COMMIT);
      return;
    }
    if (aborted_) {
      pending_.clear();
      EndTransaction(SQL_ROLLBACK);
      throw Failure(kDatabaseError,
                    "the transaction was rolled back: a statement inside it had failed");
    }
    if (!begin_pending_ && !pending_.empty()) {
      // A text that fails leaves nothing to keep: a failed COMMIT has ended
      // the transaction, and one that a control before it kept from running
      // is rolled back.
      try {
        Run(TakePending() + "COMMIT");
      } catch (const Failure&) {
        try {
          EndTransaction(SQL_ROLLBACK);
        } catch (const Failure&) {
          // The connection is gone, and the transaction with it.
        }
        throw;
      }
    }
    // After a COMMIT of ours, or with nothing sent since the transaction
    // began, the driver holds no transaction and ends it without a word to
    // the server.
    EndTransaction(SQL_COMMIT);
  }
  void Rollback() override {
    if (!in_transaction_) return;
    if (dialect_ == Dialect::kSqlServer) {
      EndTransaction(SQL_ROLLBACK);
      return;
    }
    // Controls still waiting are undone by the ROLLBACK as well.
    pending_.clear();
    EndTransaction(SQL_ROLLBACK);
  }
  void Savepoint(const std::string& name) override {
    if (dialect_ == Dialect::kSqlServer) {
      Run("SAVE TRANSACTION " + name);
    } else {
      Defer("SAVEPOINT " + name);
    }
  }
  void ReleaseSavepoint(const std::string& name) override {
    if (dialect_ == Dialect::kPostgreSql) Defer("RELEASE SAVEPOINT " + name);
  }
  void RollbackToSavepoint(const std::string& name) override {
    if (dialect_ == Dialect::kSqlServer) {
      Run("ROLLBACK TRANSACTION " + name);
      return;
    }
    if (!in_transaction_) throw Failure(kDatabaseError, "no transaction is active");
    const std::string savepoint = "SAVEPOINT " + name;
    if (pending_.size() >= savepoint.size() &&
        pending_.compare(pending_.size() - savepoint.size(), savepoint.size(), savepoint) == 0 &&
        (pending_.size() == savepoint.size() ||
         pending_.compare(pending_.size() - savepoint.size() - 2, 2, "; ") == 0)) {
      // The savepoint was never sent: nothing ran since, nothing to undo.
      pending_.resize(pending_.size() == savepoint.size() ? 0
                                                          : pending_.size() - savepoint.size() - 2);
      return;
    }
    Run(TakePending() + "ROLLBACK TO SAVEPOINT " + name + "; RELEASE SAVEPOINT " + name);
    aborted_ = false;
  }
  bool InTransaction() const override { return in_transaction_; }
  void SetLockTimeout(std::chrono::milliseconds timeout) override {
    if (dialect_ == Dialect::kSqlServer) {
      Run("SET LOCK_TIMEOUT " + std::to_string(timeout.count()));
    } else {
      // 0 would wait for ever on PostgreSQL.
      Run("SET lock_timeout = " + std::to_string(std::max<long long>(1, timeout.count())));
    }
  }
  std::string ControlSql(Control control, const std::string& savepoint) const override {
    const bool sql_server = dialect_ == Dialect::kSqlServer;
    switch (control) {
      case Control::kBegin:
        return "BEGIN TRANSACTION";
      case Control::kBeginWrite:
        return "BEGIN TRANSACTION";
      case Control::kCommit:
        return "COMMIT";
      case Control::kRollback:
        return "ROLLBACK";
      case Control::kSavepoint:
        return (sql_server ? "SAVE TRANSACTION " : "SAVEPOINT ") + savepoint;
      case Control::kRelease:
        return sql_server ? std::string() : "RELEASE SAVEPOINT " + savepoint;
      case Control::kRollbackTo:
        return (sql_server ? "ROLLBACK TRANSACTION " : "ROLLBACK TO SAVEPOINT ") + savepoint;
    }
    return {};
  }

 private:
  // Session and transaction-control statements go straight to the server:
  // preparing them first fails once PostgreSQL has marked the transaction
  // aborted, which is exactly when ROLLBACK TO SAVEPOINT is needed.
  void Run(const std::string& sql) {
    Handle stmt(SQL_HANDLE_STMT, dbc_->get());
    std::string text = sql;
    SQLRETURN rc = SQLExecDirect(stmt.get(), reinterpret_cast<SQLCHAR*>(text.data()),
                                 static_cast<SQLINTEGER>(text.size()));
    if (!Succeeded(rc) && rc != SQL_NO_DATA) {
      // A failed control inside a transaction (a savepoint on a connection
      // the server dropped) leaves it in doubt like any failed statement.
      // psqlODBC, having lost its transaction with the connection, answers a
      // later commit with success.
      if (in_transaction_) aborted_ = true;
      throw OdbcFailure(SQL_HANDLE_STMT, stmt.get(), "");
    }
  }

  void StartTransaction() {
    if (in_transaction_) throw Failure(kDatabaseError, "a transaction is already open");
    SQLRETURN rc = SQLSetConnectAttr(dbc_->get(), SQL_ATTR_AUTOCOMMIT,
                                     reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
    if (!Succeeded(rc)) throw OdbcFailure(SQL_HANDLE_DBC, dbc_->get(), "begin");
    in_transaction_ = true;
    begin_pending_ = dialect_ == Dialect::kPostgreSql;
  }

  // psqlODBC's own connection attribute: whether statements prepared from
  // now on are prepared on the server.
  void SetServerSidePrepare(bool on) {
    constexpr SQLINTEGER kPsqlServerSidePrepare = 65540;
    SQLSetConnectAttr(dbc_->get(), kPsqlServerSidePrepare,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(on ? 1 : 0)), 0);
  }

  void Defer(const std::string& sql) {
    if (!in_transaction_) throw Failure(kDatabaseError, "no transaction is active");
    if (!pending_.empty()) pending_ += "; ";
    pending_ += sql;
  }

  // The controls still waiting, as the head of a text ("...; ").
  std::string TakePending() {
    std::string text = std::move(pending_);
    pending_.clear();
    if (!text.empty()) text += "; ";
    return text;
  }

  void EndTransaction(SQLSMALLINT completion) {
    SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc_->get(), completion);
    Failure failure(0, "");
    const bool failed = !Succeeded(rc);
    if (failed) failure = OdbcFailure(SQL_HANDLE_DBC, dbc_->get(), "");
    in_transaction_ = false;
    aborted_ = false;
    begin_pending_ = false;
    pending_.clear();
    SQLSetConnectAttr(dbc_->get(), SQL_ATTR_AUTOCOMMIT,
                      reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    if (failed) throw failure;
  }

  void Describe(Prepared& p, SQLSMALLINT columns) {
    auto shape = std::make_shared<StatementShape>();
    shape->sql = p.shape ? p.shape->sql : std::string();
    p.types.assign(static_cast<size_t>(columns), 0);
    for (SQLSMALLINT i = 0; i < columns; ++i) {
      SQLCHAR name[256] = {0};
      SQLSMALLINT name_length = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      SQLDescribeCol(p.stmt.get(), static_cast<SQLUSMALLINT>(i + 1), name, sizeof name,
                     &name_length, &type, &size, &digits, &nullable);
      shape->columns.emplace_back(reinterpret_cast<char*>(name));
      p.types[static_cast<size_t>(i)] = type;
    }
    p.shape = std::move(shape);
  }

  // Statements are cached by their text as built, and rewritten into the
  // server's dialect once, when first prepared.
  Prepared& RunPrepared(const std::string& sql, const std::vector<Value>& params) {
    // Controls still waiting go ahead of the statement, in its text; the
    // pair is prepared and cached as one, on a statement of the driver that
    // puts the values into the text itself and sends the whole in one
    // message, after the driver's own BEGIN where the transaction has yet
    // to begin. They count as sent once the text is: a statement refused
    // before (in preparing or binding) leaves them waiting.
    const std::string& controls = pending_;
    const bool carries = begin_pending_ || !controls.empty();
    std::string keyed;
    if (carries) keyed = controls + kControlsEnd + sql;
    const std::string& key = carries ? keyed : sql;
    std::unique_ptr<Prepared>* cached = cache_.Find(key);
    if (cached == nullptr) {
      auto prepared = std::make_unique<Prepared>(dbc_->get());
      std::string text = RewriteSql(sql, dialect_);
      if (dialect_ == Dialect::kPostgreSql) {
        std::vector<bool> is_double(params.size());
        for (size_t i = 0; i < params.size(); ++i) {
          is_double[i] = params[i].kind() == Value::Kind::kDouble;
        }
        text = CastDoubleMarkers(text, is_double);
      }
      if (!controls.empty()) {
        prepared->controls =
            static_cast<int>(std::count(controls.begin(), controls.end(), ';')) + 1;
        text = controls + "; " + text;
      }
      // psqlODBC takes its way of preparing from the connection when a
      // statement is prepared.
      if (carries) SetServerSidePrepare(false);
      SQLRETURN rc = SQLPrepare(prepared->stmt.get(), reinterpret_cast<SQLCHAR*>(text.data()),
                                static_cast<SQLINTEGER>(text.size()));
      if (carries) SetServerSidePrepare(true);
      if (!Succeeded(rc)) {
        if (in_transaction_) aborted_ = true;
        throw OdbcFailure(SQL_HANDLE_STMT, prepared->stmt.get(), "");
      }
      prepared->shape = std::make_shared<StatementShape>();
      prepared->shape->sql = sql;
      cached = &cache_.Insert(key, std::move(prepared));
    }
    Prepared& p = **cached;
    SQLFreeStmt(p.stmt.get(), SQL_CLOSE);
    SQLFreeStmt(p.stmt.get(), SQL_RESET_PARAMS);
    p.texts.assign(params.size(), std::string());
    p.doubles.assign(params.size(), 0.0);
    p.ints.assign(params.size(), 0);
    p.indicators.assign(params.size(), 0);
    for (size_t i = 0; i < params.size(); ++i) Bind(p, i, params[i]);
    pending_.clear();
    begin_pending_ = false;
    SQLRETURN rc = SQLExecute(p.stmt.get());
    // The controls' answers come first: the statement's is the last.
    for (int i = 0; i < p.controls && Succeeded(rc); ++i) rc = SQLMoreResults(p.stmt.get());
    if (rc == SQL_NO_DATA && p.controls == 0) return p;  // a searched update that matched no row
    if (!Succeeded(rc)) {
      Failure f = rc == SQL_NO_DATA ? Failure(kDatabaseError, "the statement gave no answer")
                                    : OdbcFailure(SQL_HANDLE_STMT, p.stmt.get(), "");
      if (in_transaction_) aborted_ = true;
      SQLFreeStmt(p.stmt.get(), SQL_CLOSE);
      // A prepared statement may be unusable after its objects changed.
      cache_.Erase(key);
      throw f;
    }
    return p;
  }

  void Bind(Prepared& p, size_t i, const Value& value) {
    const auto index = static_cast<SQLUSMALLINT>(i + 1);
    SQLRETURN rc;
    switch (value.kind()) {
      case Value::Kind::kEmpty:
      case Value::Kind::kNull:
        p.indicators[i] = SQL_NULL_DATA;
        rc = SQLBindParameter(p.stmt.get(), index, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0,
                              nullptr, 0, &p.indicators[i]);
        break;
      case Value::Kind::kBoolean:
      case Value::Kind::kInt16:
      case Value::Kind::kInt32:
        p.ints[i] =
            value.kind() == Value::Kind::kBoolean ? (value.AsBool() ? 1 : 0) : value.ToInt32();
        rc = SQLBindParameter(p.stmt.get(), index, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                              &p.ints[i], 0, nullptr);
        break;
      case Value::Kind::kDouble:
        p.doubles[i] = value.AsDouble();
        rc = SQLBindParameter(p.stmt.get(), index, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0,
                              &p.doubles[i], 0, nullptr);
        break;
      case Value::Kind::kText:
      default:
        // The driver reads a character parameter up to its first NUL
        // whatever length it is given (psqlODBC does), so "A01\0X" would
        // name item A01. Refused: PostgreSQL stores no NUL in a text anyway.
        if (value.AsText().find('\0') != std::string::npos) {
          throw Failure::InvalidArgument(
              "a text holding a NUL character cannot be passed to the database");
        }
        p.texts[i] = value.AsText();
        p.indicators[i] = static_cast<SQLLEN>(p.texts[i].size());
        rc = SQLBindParameter(p.stmt.get(), index, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                              std::max<SQLULEN>(1, p.texts[i].size()), 0, p.texts[i].data(),
                              static_cast<SQLLEN>(p.texts[i].size()), &p.indicators[i]);
        break;
    }
    if (!Succeeded(rc)) throw OdbcFailure(SQL_HANDLE_STMT, p.stmt.get(), "bind");
  }

  static Value ReadColumn(SQLHSTMT stmt, SQLSMALLINT column, SQLSMALLINT type) {
    SQLLEN indicator = 0;
    switch (OdbcFetchType(type)) {
      case SQL_C_SLONG: {
        SQLINTEGER v = 0;
        SQLRETURN rc =
            SQLGetData(stmt, static_cast<SQLUSMALLINT>(column), SQL_C_SLONG, &v, 0, &indicator);
        if (!Succeeded(rc)) throw OdbcFailure(SQL_HANDLE_STMT, stmt, "read");
        if (indicator == SQL_NULL_DATA) return Value::Null();
        return Value(static_cast<int32_t>(v));
      }
      case SQL_C_DOUBLE: {
        double v = 0;
        SQLRETURN rc =
            SQLGetData(stmt, static_cast<SQLUSMALLINT>(column), SQL_C_DOUBLE, &v, 0, &indicator);
        if (!Succeeded(rc)) throw OdbcFailure(SQL_HANDLE_STMT, stmt, "read");
        if (indicator == SQL_NULL_DATA) return Value::Null();
        if (type == SQL_BIGINT && v >= std::numeric_limits<int32_t>::min() &&
            v <= std::numeric_limits<int32_t>::max()) {
          return Value(static_cast<int32_t>(v));
        }
        return Value(v);
      }
      default: {
        std::string text;
        char buf[1024];
        for (;;) {
          SQLRETURN rc = SQLGetData(stmt, static_cast<SQLUSMALLINT>(column), SQL_C_CHAR, buf,
                                    sizeof buf, &indicator);
          if (rc == SQL_NO_DATA) break;
          if (!Succeeded(rc)) throw OdbcFailure(SQL_HANDLE_STMT, stmt, "read");
          if (indicator == SQL_NULL_DATA) return Value::Null();
          // SQL_SUCCESS_WITH_INFO means the buffer was filled and more follows.
          if (rc == SQL_SUCCESS_WITH_INFO &&
              (indicator == SQL_NO_TOTAL || indicator >= static_cast<SQLLEN>(sizeof buf))) {
            text.append(buf, sizeof buf - 1);
            continue;
          }
          text.append(buf, static_cast<size_t>(indicator));
          break;
        }
        return Value(text);
      }
    }
  }

  Handle env_;
  std::unique_ptr<Handle> dbc_;
  bool connected_ = false;
  bool in_transaction_ = false;
  bool aborted_ = false;  // a statement failed inside the open transaction
  // PostgreSQL's transaction controls that wait for the next round trip,
  // as the head of a text ("BEGIN; SAVEPOINT s").
  std::string pending_;
  // The transaction began on our side, and the driver has yet to send its
  // BEGIN (with the first statement).
  bool begin_pending_ = false;
  std::string dbms_;
  Dialect dialect_ = Dialect::kSqlServer;
  StatementCache<std::unique_ptr<Prepared>> cache_;
};

// Where the value of the pair whose "=" is at `eq` ends: at the ";" that
// follows it, or the end of `s`. Braced values may hold ';' and escape '}'
// as '}}'.
size_t ValueEnd(const std::string& s, size_t eq) {
  size_t value_end = eq + 1;
  if (value_end < s.size() && s[value_end] == '{') {
    ++value_end;
    while (value_end < s.size()) {
      if (s[value_end] == '}') {
        if (value_end + 1 < s.size() && s[value_end + 1] == '}') {
          value_end += 2;
          continue;
        }
        ++value_end;
        break;
      }
      ++value_end;
    }
  }
  return std::min(s.find(';', value_end), s.size());
}

// A pair's key as the driver reads it: without the blanks around it, and
// lower-cased.
std::string KeyOf(const std::string& key) {
  std::string trimmed = key;
  trimmed.erase(0, trimmed.find_first_not_of(" \t"));
  trimmed.erase(trimmed.find_last_not_of(" \t") + 1);
  return AsciiLowerCase(trimmed);
}

// Whether `connection_string` sets any of `keys` (lower-case).
bool SetsKey(const std::string& connection_string, std::initializer_list<std::string_view> keys) {
  const std::string& s = connection_string;
  for (size_t i = 0; i < s.size();) {
    const size_t eq = s.find('=', i);
    if (eq == std::string::npos) return false;
    // A part without "=" (an empty one, say) ends at its ";".
    std::string key = s.substr(i, eq - i);
    key = KeyOf(key.substr(key.rfind(';') + 1));
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return true;
    i = ValueEnd(s, eq) + 1;
  }
  return false;
}

}  // namespace

std::string WithPsqlOdbcSettings(const std::string& connection_string) {
  // Each with its name and the short name psqlODBC also reads. Protocol
  // 7.4-0: by default the driver wraps every statement in a savepoint of
  // its own and releases it afterwards, which silently releases any
  // savepoint the statement created; atomic steps manage their own, so
  // error recovery is left to us. CommLog and Debug off: where a data
  // source turns them on, the driver writes the password and every
  // statement into files in its log folder.
  struct Setting {
    std::string_view name, short_name, pair;
  };
  static constexpr Setting kSettings[] = {
      {"protocol", "a1", "Protocol=7.4-0;"},
      {"commlog", "b3", "CommLog=0;"},
      {"debug", "b2", "Debug=0;"},
  };
  std::string amended = connection_string;
  for (const Setting& setting : kSettings) {
    if (SetsKey(connection_string, {setting.name, setting.short_name})) continue;
    if (!amended.empty() && amended.back() != ';') amended += ';';
    amended += setting.pair;
  }
  return amended;
}

std::string MaskConnectionSecrets(const std::string& connection_string) {
  std::string out;
  size_t i = 0;
  const std::string& s = connection_string;
  while (i < s.size()) {
    size_t eq = s.find('=', i);
    if (eq == std::string::npos) {
      out += s.substr(i);
      break;
    }
    std::string key = s.substr(i, eq - i);
    const size_t value_end = ValueEnd(s, eq);
    const std::string lower = KeyOf(key);
    out += key + "=";
    if (lower == "pwd" || lower == "password") {
      out += "***";
    } else {
      out += s.substr(eq + 1, value_end - eq - 1);
    }
    if (value_end < s.size()) out += ";";
    i = value_end + 1;
  }
  return out;
}

std::unique_ptr<Engine> OpenOdbcEngine(const std::string& connection_string,
                                       std::chrono::milliseconds lock_timeout) {
  return std::make_unique<OdbcEngine>(connection_string, lock_timeout);
}

Failure OdbcDiagnosticFailure(const OdbcDiagnostic& diagnostic) {
  return FailureFor(diagnostic, "");
}

int OdbcFetchType(int sql_type) {
  switch (sql_type) {
    case SQL_INTEGER:
    case SQL_SMALLINT:
    case SQL_TINYINT:
    case SQL_BIT:
      return SQL_C_SLONG;
    case SQL_BIGINT:
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_NUMERIC:
    case SQL_DECIMAL:
      return SQL_C_DOUBLE;
    default:
      return SQL_C_CHAR;
  }
}

}  // namespace quorstock
