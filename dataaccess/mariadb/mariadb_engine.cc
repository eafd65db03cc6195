#include "dataaccess/mariadb/mariadb_engine.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "dataaccess/code_width.h"
#include "dataaccess/lost_connection.h"
#include "dataaccess/mariadb/client_library.h"
#include "dataaccess/mariadb/mariadb_target.h"
#include "dataaccess/statement_cache.h"
#include "platform/text.h"
#include "quorstock/failure.h"

namespace quorstock {
namespace {

// Galera reports a transaction it aborted in certification, and a brute-force
// abort by a replicated write, as a deadlock; so does InnoDB for a real one.
// Either way the server has rolled back the whole transaction.
constexpr const char kTransactionEnded[] =
    "The database rolled the transaction back (a deadlock, or a conflict with a write on "
    "another cluster node); nothing of it was kept. Run it again.";
constexpr const char kEndedUnnoticed[] =
    "The database no longer holds the transaction: a conflict with a write on another cluster "
    "node ended it without an error, or a statement ended it (a schema statement, COMMIT), and "
    "a statement ran on its own. What of it was kept is unknown. Check before running it again.";

bool IsConnectionLost(unsigned error) {
  return error == CR_SERVER_GONE_ERROR || error == CR_SERVER_LOST ||
         error == 4031 /* ER_CLIENT_INTERACTION_TIMEOUT */ || error == ER_CONNECTION_KILLED ||
         error == ER_SERVER_SHUTDOWN;
}

struct MysqlClose {
  // mysql_close reports nothing; a connection that cannot be closed cleanly
  // is dropped by the server once the socket goes.
  void operator()(MYSQL* mysql) const { mysql_close(mysql); }
};
struct StmtClose {
  void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
};

// One prepared statement with the buffers its parameters and result columns
// are bound to (they must stay where they are while the statement runs).
struct Prepared {
  std::unique_ptr<MYSQL_STMT, StmtClose> stmt;
  std::shared_ptr<StatementShape> shape;
  std::vector<enum_field_types> types;
  std::vector<bool> is_unsigned;

  std::vector<MYSQL_BIND> params;
  std::vector<std::string> texts;
  std::vector<double> doubles;
  std::vector<long long> ints;
  std::vector<unsigned long> lengths;

  std::vector<MYSQL_BIND> results;
  std::vector<long long> result_ints;
  std::vector<double> result_doubles;
  std::vector<std::string> result_texts;
  std::vector<unsigned long> result_lengths;
  std::vector<my_bool> result_nulls;
  std::vector<my_bool> result_errors;
};

using Fetch = MariaDbFetch;

constexpr unsigned long kTextBuffer = 256;

// InnoDB waits whole seconds, one at the least.
long long LockWaitSeconds(std::chrono::milliseconds timeout) {
  return std::max<long long>(1, (timeout.count() + 999) / 1000);
}

class MariaDbEngine : public Engine {
 public:
  MariaDbEngine(const std::string& target, std::chrono::milliseconds lock_timeout)
      : target_(ParseMariaDbTarget(target)),
        display_(MaskMariaDbTarget(target)),
        lock_wait_seconds_(LockWaitSeconds(lock_timeout)) {
    Connect();
  }

  ~MariaDbEngine() override {
    cache_.Clear();
    // Closing the connection rolls back an open transaction on the server.
  }

  Dialect dialect() const override { return Dialect::kMariaDb; }
  std::string name() const override { return "mariadb"; }
  EngineCapabilities capabilities() const override {
    return {.dialect = Dialect::kMariaDb, .ddl_commits = true, .reads_key_before_write = true};
  }

  ResultSet Query(const std::string& sql, const std::vector<Value>& params) override {
    Prepared& p = Run(sql, params);
    MYSQL_STMT* stmt = p.stmt.get();
    const unsigned columns = mysql_stmt_field_count(stmt);
    // A statement without rows may be anything a host wrote.
    if (columns == 0) CheckStillInTransaction(/*any_statement=*/true);
    if (!p.shape || p.shape->columns.size() != columns || p.results.size() != columns) {
      Describe(p);
    }
    ResultSet result;
    result.shape = p.shape;
    if (columns == 0) return result;
    if (mysql_stmt_bind_result(stmt, p.results.data()) != 0) FailStatement(stmt);
    int rc;
    while ((rc = mysql_stmt_fetch(stmt)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
      for (unsigned i = 0; i < columns; ++i) result.cells.push_back(ReadColumn(p, i));
    }
    if (rc != MYSQL_NO_DATA) FailFetch(stmt);
    mysql_stmt_free_result(stmt);
    CheckStillInTransaction(/*any_statement=*/false);
    return result;
  }

  int64_t Execute(const std::string& sql, const std::vector<Value>& params) override {
    if (params.empty() && IsSchemaStatement(sql)) {
      const int64_t rows = RunText(RewriteSql(sql, dialect()));
      CheckStillInTransaction(/*any_statement=*/true);
      return rows;
    }
    Prepared& p = Run(sql, params);
    const my_ulonglong rows = mysql_stmt_affected_rows(p.stmt.get());
    if (mysql_stmt_field_count(p.stmt.get()) > 0) mysql_stmt_free_result(p.stmt.get());
    CheckStillInTransaction(/*any_statement=*/true);
    return rows == static_cast<my_ulonglong>(-1) ? 0 : static_cast<int64_t>(rows);
  }

  // Transactions run at READ COMMITTED, set for the session: the read a
  // step decides on locks its rows (FOR UPDATE) and a competing insert meets
  // the unique key, as on the other servers. On a Galera cluster a lock
  // taken on one node does not hold off a writer on another; the conflict
  // surfaces as a deadlock at the write or at COMMIT instead, and the step
  // is retried whole. Which is why a step writes every row its decision
  // rests on.
  void Begin() override { StartTransaction(); }
  void BeginWrite() override { StartTransaction(); }

  void Commit() override {
    if (!in_transaction_) throw Failure(kDatabaseError, "cannot commit - no transaction is active");
    if (ended_by_server_) {
      const int number = ended_number_;
      const std::string text = ended_text_;
      Tidy();
      throw Failure(number, text);
    }
    if (mysql_real_query(mysql_.get(), "COMMIT", 6) != 0) {
      const unsigned error = mysql_errno(mysql_.get());
      const std::string sqlstate = mysql_sqlstate(mysql_.get());
      const std::string text = ErrorText(mysql_error(mysql_.get()), sqlstate.c_str());
      in_transaction_ = false;
      ClearEnded();
      if (IsConnectionLost(error)) {
        broken_ = true;
        throw Failure(kDatabaseError, std::string(kCommitOutcomeUnknown) + " (" + text + ")");
      }
      // A refused COMMIT (a certification failure above all) has ended the
      // transaction on the server; a ROLLBACK makes sure of it.
      mysql_real_query(mysql_.get(), "ROLLBACK", 8);
      throw Failure(MariaDbFailureNumber(error, sqlstate), text);
    }
    in_transaction_ = false;
  }

  void Rollback() override {
    if (!in_transaction_) return;
    Tidy();
  }

  void Savepoint(const std::string& name) override { Control("SAVEPOINT " + name); }
  void ReleaseSavepoint(const std::string& name) override { Control("RELEASE SAVEPOINT " + name); }
  void RollbackToSavepoint(const std::string& name) override {
    Control("ROLLBACK TO SAVEPOINT " + name);
  }
  bool InTransaction() const override { return in_transaction_; }
  // A reconnection configures the session with the new wait as well.
  void SetLockTimeout(std::chrono::milliseconds timeout) override {
    lock_wait_seconds_ = LockWaitSeconds(timeout);
    RunText("SET SESSION innodb_lock_wait_timeout = " + std::to_string(lock_wait_seconds_));
  }
  bool CanUndoWriteToSavepoint() const override { return undoes_writes_to_savepoint_; }

  bool AbandonTransaction(const std::string& reason) override {
    if (!in_transaction_ || ended_by_server_) return false;
    // A connection lost on the way ends the transaction on the server too.
    if (!broken_ && mysql_real_query(mysql_.get(), "ROLLBACK", 8) != 0 &&
        IsConnectionLost(mysql_errno(mysql_.get()))) {
      broken_ = true;
    }
    MarkEnded(kLockConflict, reason);
    return true;
  }

  std::string ControlSql(Control control, const std::string& savepoint) const override {
    switch (control) {
      case Control::kBegin:
      case Control::kBeginWrite:
        return "START TRANSACTION";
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

 private:
  static std::string ErrorText(const char* message, const char* sqlstate) {
    std::string text = message != nullptr ? message : "";
    if (sqlstate != nullptr && *sqlstate != '\0') text = "[" + std::string(sqlstate) + "] " + text;
    return text;
  }

  // Tries the hosts in order; the first that answers serves. Every failure
  // is kept for the message, so that an unreachable cluster says why per
  // host.
  void Connect() {
    std::string reasons;
    std::vector<MariaDbHost> hosts = target_.hosts;
    if (!target_.socket.empty()) hosts = {MariaDbHost{"localhost", 0}};
    for (const MariaDbHost& host : hosts) {
      std::unique_ptr<MYSQL, MysqlClose> mysql(mysql_init(nullptr));
      if (!mysql) throw Failure(kOutOfMemory, "Out of memory");
      SetOptions(mysql.get());
      const char* socket = target_.socket.empty() ? nullptr : target_.socket.c_str();
      if (mysql_real_connect(mysql.get(), host.host.c_str(), target_.user.c_str(),
                             target_.password.c_str(),
                             target_.database.empty() ? nullptr : target_.database.c_str(),
                             host.port, socket, CLIENT_FOUND_ROWS) != nullptr) {
        mysql_ = std::move(mysql);
        // The session is set up on the new connection: a reconnection still
        // marked broken would start another for each setting, without end.
        broken_ = false;
        try {
          Configure();
        } catch (const Failure& failure) {
          mysql_.reset();
          broken_ = true;
          reasons += (reasons.empty() ? "" : "; ") + host.host + ": " + failure.description();
          continue;
        }
        return;
      }
      reasons +=
          (reasons.empty() ? "" : "; ") +
          (socket != nullptr ? target_.socket : host.host + ":" + std::to_string(host.port)) +
          ": " + mysql_error(mysql.get());
    }
    throw Failure(kDatabaseError, "cannot open database '" + display_ + "': " + reasons);
  }

  void SetOptions(MYSQL* mysql) {
    mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    const unsigned timeout = target_.connect_timeout_seconds;
    mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // A host has no business reading the client's files.
    const unsigned no = 0;
    mysql_optionsv(mysql, MYSQL_OPT_LOCAL_INFILE, &no);
    if (!target_.ssl_ca.empty()) mysql_optionsv(mysql, MYSQL_OPT_SSL_CA, target_.ssl_ca.c_str());
    if (!target_.ssl_capath.empty()) {
      mysql_optionsv(mysql, MYSQL_OPT_SSL_CAPATH, target_.ssl_capath.c_str());
    }
    if (!target_.ssl_cert.empty()) {
      mysql_optionsv(mysql, MYSQL_OPT_SSL_CERT, target_.ssl_cert.c_str());
    }
    if (!target_.ssl_key.empty()) mysql_optionsv(mysql, MYSQL_OPT_SSL_KEY, target_.ssl_key.c_str());
    const my_bool yes = 1;
    switch (target_.ssl_mode) {
      case MariaDbSslMode::kDefault:
      case MariaDbSslMode::kDisabled:
        break;
      case MariaDbSslMode::kRequired:
        mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &yes);
        break;
      case MariaDbSslMode::kVerifyCa:
      case MariaDbSslMode::kVerifyIdentity:
        // The client library checks the certificate chain and the host name
        // together; VERIFY_CA is therefore held to the stricter rule.
        mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &yes);
        mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
        break;
    }
  }

  // The session the service expects: READ COMMITTED, the lock wait, strict
  // writes (an over-long code or an out-of-range number is refused, never
  // cut), and on a Galera node reads that wait for what the cluster has
  // committed.
  //
  // A Galera node that keeps no binary log builds what it sends to the
  // other nodes from an emulated one, and ROLLBACK TO SAVEPOINT there was
  // seen to drop a write on this node only: the others kept it for good.
  // With binary logging on (and log_slave_updates, as the cluster is
  // recommended to run) it did not; the node is asked once, in the query
  // that finds out whether it is a Galera node at all.
  void Configure() {
    RunText("SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED");
    RunText("SET SESSION innodb_lock_wait_timeout = " + std::to_string(lock_wait_seconds_) +
            ", sql_mode = 'STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION'");
    undoes_writes_to_savepoint_ = true;
    constexpr std::string_view kNode = "SELECT @@wsrep_on, @@log_bin AND @@log_slave_updates";
    if (mysql_real_query(mysql_.get(), kNode.data(), kNode.size()) == 0) {
      MYSQL_RES* res = mysql_store_result(mysql_.get());
      bool galera = false, binary_log = false;
      if (res != nullptr) {
        MYSQL_ROW row = mysql_fetch_row(res);
        const auto on = [&](int i) {
          return row != nullptr && row[i] != nullptr && std::strcmp(row[i], "1") == 0;
        };
        galera = on(0);
        binary_log = on(1);
        mysql_free_result(res);
      }
      if (galera) {
        undoes_writes_to_savepoint_ = binary_log;
        RunText("SET SESSION wsrep_sync_wait = 1");
      }
    }
    // A server without Galera (MySQL) has no such variable: nothing to set.
  }

  // A connection lost outside a transaction is replaced by the next call,
  // along the host list; the call that met the loss has failed already.
  void EnsureConnected() {
    if (!broken_) return;
    if (in_transaction_) throw Failure(kDatabaseError, kConnectionLostInTransaction);
    cache_.Clear();
    mysql_.reset();
    Connect();
  }

  static bool IsSchemaStatement(const std::string& sql) {
    size_t i = 0;
    while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\n' || sql[i] == '\t')) ++i;
    const std::string_view rest = std::string_view(sql).substr(i);
    for (std::string_view word : {"CREATE", "DROP", "ALTER", "SET"}) {
      if (rest.size() > word.size() && EqualsIgnoreCase(rest.substr(0, word.size()), word) &&
          !IsAsciiAlnum(rest[word.size()])) {
        return true;
      }
    }
    return false;
  }

  // Statements without values that the prepared-statement protocol does not
  // take (stored functions) or that run once (session settings, schema).
  int64_t RunText(const std::string& sql) {
    EnsureConnected();
    CheckTransactionAlive();
    if (mysql_real_query(mysql_.get(), sql.data(), sql.size()) != 0) FailConnection();
    MYSQL_RES* res = mysql_store_result(mysql_.get());
    if (res != nullptr) mysql_free_result(res);
    return static_cast<int64_t>(mysql_affected_rows(mysql_.get()));
  }

  void Control(const std::string& sql) {
    if (!in_transaction_) throw Failure(kDatabaseError, "no transaction is active");
    EnsureConnected();
    CheckTransactionAlive();
    if (mysql_real_query(mysql_.get(), sql.data(), sql.size()) != 0) {
      // A savepoint of the transaction's own that the server no longer
      // knows: it holds no transaction any more. Every statement before
      // answered from within it, so nothing of it was kept.
      if (mysql_errno(mysql_.get()) == ER_SP_DOES_NOT_EXIST) {
        MarkEnded(kLockConflict,
                  std::string(kTransactionEnded) + " (" +
                      ErrorText(mysql_error(mysql_.get()), mysql_sqlstate(mysql_.get())) + ")");
        throw Failure(ended_number_, ended_text_);
      }
      FailConnection();
    }
    CheckStillInTransaction(/*any_statement=*/false);
  }

  // A cluster node may abort a transaction for a conflicting write without
  // the client ever hearing of it (the abort meets a statement whose answer
  // is already sent), and the session then runs on without one: each
  // statement on its own. The status in the server's every answer tells,
  // and from then on the transaction is ended as after a deadlock. Found
  // after a read or a savepoint, which cannot end a transaction nor write,
  // nothing of it was kept; after any other statement, which may have
  // written on its own or been a COMMIT, what was kept is unknown.
  void CheckStillInTransaction(bool any_statement) {
    if (!in_transaction_ || ended_by_server_) return;
    unsigned status = 0;
    if (mariadb_get_infov(mysql_.get(), MARIADB_CONNECTION_SERVER_STATUS, &status) != 0 ||
        (status & SERVER_STATUS_IN_TRANS) != 0) {
      return;
    }
    if (any_statement) {
      MarkEnded(kDatabaseError, kEndedUnnoticed);
    } else {
      MarkEnded(kLockConflict, std::string(kTransactionEnded) +
                                   " (the server no longer holds it, without an error)");
    }
    throw Failure(ended_number_, ended_text_);
  }

  void MarkEnded(int number, std::string text) {
    ended_by_server_ = true;
    ended_number_ = number;
    ended_text_ = std::move(text);
  }

  void StartTransaction() {
    if (in_transaction_) throw Failure(kDatabaseError, "a transaction is already open");
    RunText("START TRANSACTION");
    in_transaction_ = true;
  }

  // Ends the transaction on our side whatever the server says: after a
  // deadlock or a lost connection the server holds none any more.
  void Tidy() {
    if (!broken_ && mysql_real_query(mysql_.get(), "ROLLBACK", 8) != 0 &&
        IsConnectionLost(mysql_errno(mysql_.get()))) {
      broken_ = true;
    }
    in_transaction_ = false;
    ClearEnded();
  }

  void ClearEnded() {
    ended_by_server_ = false;
    ended_number_ = 0;
    ended_text_.clear();
  }

  // Once the server has ended the transaction, every later statement of it
  // fails alike until the caller rolls back: run alone, it would commit on
  // its own (autocommit resumes on the server), leaving half of the work.
  void CheckTransactionAlive() const {
    if (in_transaction_ && ended_by_server_) throw Failure(ended_number_, ended_text_);
  }

  [[noreturn]] void Fail(unsigned error, const char* sqlstate, const char* message) {
    // An over-long code is refused alike on every engine, naming the column.
    if (error == ER_DATA_TOO_LONG || (sqlstate != nullptr && std::strcmp(sqlstate, "22001") == 0)) {
      const CodeColumn* column = CodeColumnNamedIn(message != nullptr ? message : "");
      throw column != nullptr ? CodeTooLong(column->name) : ValueTooLong();
    }
    const std::string text = ErrorText(message, sqlstate);
    const int number = MariaDbFailureNumber(error, sqlstate != nullptr ? sqlstate : "");
    if (IsConnectionLost(error)) broken_ = true;
    if (in_transaction_ && MariaDbErrorEndsTransaction(error)) {
      MarkEnded(IsConnectionLost(error) ? kDatabaseError : number,
                (IsConnectionLost(error) ? std::string(kConnectionLostInTransaction)
                                         : std::string(kTransactionEnded)) +
                    " (" + text + ")");
      throw Failure(ended_number_, ended_text_);
    }
    throw Failure(number, text);
  }
  [[noreturn]] void FailConnection() {
    Fail(mysql_errno(mysql_.get()), mysql_sqlstate(mysql_.get()), mysql_error(mysql_.get()));
  }
  // An error that arrives while the rows are read (a lock wait that runs
  // out during the fetch) is left on the connection, not on the statement.
  [[noreturn]] void FailStatement(MYSQL_STMT* stmt) {
    if (mysql_stmt_errno(stmt) == 0 && mysql_errno(mysql_.get()) != 0) FailConnection();
    Fail(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
  }
  // A fetch that fails on an error the server sent amid the rows (a Galera
  // abort of the transaction, a lost connection) leaves it on the
  // connection, not on the statement; and freeing the result clears both.
  // Read first, then freed: else the deadlock would pass for an unnamed
  // error that leaves the transaction open on our side only, and the rest
  // of the step would run in autocommit.
  [[noreturn]] void FailFetch(MYSQL_STMT* stmt) {
    const bool on_statement = mysql_stmt_errno(stmt) != 0;
    const unsigned error = on_statement ? mysql_stmt_errno(stmt) : mysql_errno(mysql_.get());
    const std::string sqlstate =
        on_statement ? mysql_stmt_sqlstate(stmt) : mysql_sqlstate(mysql_.get());
    const std::string message = on_statement ? mysql_stmt_error(stmt) : mysql_error(mysql_.get());
    mysql_stmt_free_result(stmt);
    // Rows that stop without an error on either side: what the server did
    // with the statement and its transaction cannot be known, so the
    // connection is given up as a lost one is.
    if (error == 0) {
      Fail(CR_SERVER_LOST, "HY000",
           "the server stopped sending the rows of the statement without saying why");
    }
    Fail(error, sqlstate.c_str(), message.c_str());
  }

  // Statements are cached by their text as built and rewritten into the
  // server's dialect once, when first prepared.
  Prepared& Run(const std::string& sql, const std::vector<Value>& params) {
    EnsureConnected();
    CheckTransactionAlive();
    std::unique_ptr<Prepared>* cached = cache_.Find(sql);
    if (cached == nullptr) {
      auto prepared = std::make_unique<Prepared>();
      prepared->stmt.reset(mysql_stmt_init(mysql_.get()));
      if (!prepared->stmt) FailConnection();
      const std::string text = RewriteSql(sql, dialect());
      if (mysql_stmt_prepare(prepared->stmt.get(), text.data(), text.size()) != 0) {
        FailStatement(prepared->stmt.get());
      }
      const unsigned long count = mysql_stmt_param_count(prepared->stmt.get());
      if (count != params.size()) {
        throw Failure(kDatabaseError, "the statement has " + std::to_string(count) +
                                          " parameter markers but " +
                                          std::to_string(params.size()) + " values");
      }
      prepared->shape = std::make_shared<StatementShape>();
      prepared->shape->sql = sql;
      cached = &cache_.Insert(sql, std::move(prepared));
    }
    Prepared& p = **cached;
    MYSQL_STMT* stmt = p.stmt.get();
    if (!params.empty()) {
      p.params.assign(params.size(), MYSQL_BIND{});
      p.texts.resize(params.size());
      p.doubles.assign(params.size(), 0.0);
      p.ints.assign(params.size(), 0);
      p.lengths.assign(params.size(), 0);
      for (size_t i = 0; i < params.size(); ++i) Bind(p, i, params[i]);
      if (mysql_stmt_bind_param(stmt, p.params.data()) != 0) FailStatement(stmt);
    }
    if (mysql_stmt_execute(stmt) != 0) {
      const unsigned error = mysql_stmt_errno(stmt);
      // A statement the server can no longer run as prepared (its table
      // was recreated) is prepared afresh by the next call.
      if (error == ER_NEED_REPREPARE || error == ER_UNKNOWN_STMT_HANDLER) {
        const std::string state = mysql_stmt_sqlstate(stmt);
        const std::string message = mysql_stmt_error(stmt);
        cache_.Erase(sql);
        Fail(error, state.c_str(), message.c_str());
      }
      FailStatement(stmt);
    }
    return p;
  }

  static void Bind(Prepared& p, size_t i, const Value& value) {
    MYSQL_BIND& b = p.params[i];
    switch (value.kind()) {
      case Value::Kind::kEmpty:
      case Value::Kind::kNull:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Value::Kind::kBoolean:
      case Value::Kind::kInt16:
      case Value::Kind::kInt32:
        p.ints[i] =
            value.kind() == Value::Kind::kBoolean ? (value.AsBool() ? 1 : 0) : value.ToInt32();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &p.ints[i];
        break;
      case Value::Kind::kDouble:
        p.doubles[i] = value.AsDouble();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &p.doubles[i];
        break;
      case Value::Kind::kText:
      default:
        p.texts[i] = value.AsText();
        p.lengths[i] = static_cast<unsigned long>(p.texts[i].size());
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = p.texts[i].data();
        b.buffer_length = p.lengths[i];
        b.length = &p.lengths[i];
        break;
    }
  }

  void Describe(Prepared& p) {
    MYSQL_STMT* stmt = p.stmt.get();
    auto shape = std::make_shared<StatementShape>();
    shape->sql = p.shape ? p.shape->sql : std::string();
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    const unsigned columns = meta != nullptr ? mysql_num_fields(meta) : 0;
    p.types.assign(columns, MYSQL_TYPE_NULL);
    p.is_unsigned.assign(columns, false);
    for (unsigned i = 0; i < columns; ++i) {
      const MYSQL_FIELD* field = mysql_fetch_field_direct(meta, i);
      shape->columns.emplace_back(field->name, field->name_length);
      p.types[i] = field->type;
      p.is_unsigned[i] = (field->flags & UNSIGNED_FLAG) != 0;
    }
    if (meta != nullptr) mysql_free_result(meta);
    p.results.assign(columns, MYSQL_BIND{});
    p.result_ints.assign(columns, 0);
    p.result_doubles.assign(columns, 0.0);
    p.result_texts.assign(columns, std::string());
    p.result_lengths.assign(columns, 0);
    p.result_nulls.assign(columns, 0);
    p.result_errors.assign(columns, 0);
    for (unsigned i = 0; i < columns; ++i) {
      MYSQL_BIND& b = p.results[i];
      b.is_null = &p.result_nulls[i];
      b.length = &p.result_lengths[i];
      b.error = &p.result_errors[i];
      switch (MariaDbFetchKind(p.types[i])) {
        case Fetch::kInteger:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &p.result_ints[i];
          b.is_unsigned = p.is_unsigned[i];
          break;
        case Fetch::kDouble:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &p.result_doubles[i];
          break;
        case Fetch::kText:
          p.result_texts[i].resize(kTextBuffer);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = p.result_texts[i].data();
          b.buffer_length = kTextBuffer;
          break;
      }
    }
    p.shape = std::move(shape);
  }

  // Integers up to 32 bits arrive as such, wider ones (COUNT, BIGINT) as an
  // integer when they fit and a double otherwise, as from the other engines.
  Value ReadColumn(Prepared& p, unsigned i) {
    if (p.result_nulls[i]) return Value::Null();
    switch (MariaDbFetchKind(p.types[i])) {
      case Fetch::kInteger: {
        const long long v = p.result_ints[i];
        if (p.is_unsigned[i] &&
            static_cast<unsigned long long>(v) >
                static_cast<unsigned long long>(std::numeric_limits<int32_t>::max())) {
          return Value(static_cast<double>(static_cast<unsigned long long>(v)));
        }
        if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
          return Value(static_cast<int32_t>(v));
        }
        return Value(static_cast<double>(v));
      }
      case Fetch::kDouble:
        return Value(p.result_doubles[i]);
      case Fetch::kText: {
        const unsigned long length = p.result_lengths[i];
        if (length <= kTextBuffer) return Value(std::string(p.result_texts[i].data(), length));
        // Longer than the buffer: the whole value is fetched on its own.
        std::string text(length, '\0');
        MYSQL_BIND b{};
        unsigned long got = 0;
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = text.data();
        b.buffer_length = length;
        b.length = &got;
        if (mysql_stmt_fetch_column(p.stmt.get(), &b, i, 0) != 0) FailStatement(p.stmt.get());
        return Value(std::move(text));
      }
    }
    return Value::Null();
  }

  MariaDbTarget target_;
  std::string display_;
  long long lock_wait_seconds_;
  std::unique_ptr<MYSQL, MysqlClose> mysql_;
  bool in_transaction_ = false;
  // The connection failed under us; the next call outside a transaction
  // connects again.
  bool broken_ = false;
  // The server ended the open transaction (deadlock, certification, lost
  // connection): what every later statement of it answers.
  bool ended_by_server_ = false;
  int ended_number_ = 0;
  std::string ended_text_;
  // False on a Galera node without binary logging; read at connect.
  bool undoes_writes_to_savepoint_ = true;
  StatementCache<std::unique_ptr<Prepared>> cache_;
};

}  // namespace

int MariaDbFailureNumber(unsigned error, const std::string& sqlstate) {
  switch (error) {
    case ER_LOCK_DEADLOCK:
    case ER_LOCK_WAIT_TIMEOUT:
    case ER_LOCK_ABORTED:
      return kLockConflict;
    case ER_DUP_ENTRY:
    case 1586 /* ER_DUP_ENTRY_WITH_KEY_NAME */:
      return kDuplicateKey;
    case ER_NO_REFERENCED_ROW_2:
    case ER_ROW_IS_REFERENCED_2:
    case ER_NO_REFERENCED_ROW:
    case ER_ROW_IS_REFERENCED:
      return kMissingRelatedRecord;
    case 1690 /* ER_DATA_OUT_OF_RANGE */:
    case ER_WARN_DATA_OUT_OF_RANGE:
      return kOverflow;
    default:
      break;
  }
  if (sqlstate == "40001") return kLockConflict;
  if (sqlstate == "22003") return kOverflow;
  return kDatabaseError;
}

MariaDbFetch MariaDbFetchKind(int field_type) {
  switch (static_cast<enum_field_types>(field_type)) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
    case MYSQL_TYPE_BIT:
      return MariaDbFetch::kInteger;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return MariaDbFetch::kDouble;
    default:
      return MariaDbFetch::kText;
  }
}

bool MariaDbErrorEndsTransaction(unsigned error) {
  return error == ER_LOCK_DEADLOCK || IsConnectionLost(error);
}

std::unique_ptr<Engine> OpenMariaDbEngine(const std::string& target,
                                          std::chrono::milliseconds lock_timeout) {
  // mysql_init sets the client library up on first use, which is not safe
  // from two threads at once; kits may be opened on several.
  std::string missing;
  if (!MariaDbClientLibrary(&missing)) throw Failure(kDatabaseError, missing);
  static const bool library_ready = mysql_library_init(0, nullptr, nullptr) == 0;
  if (!library_ready) throw Failure(kDatabaseError, "the MariaDB client library cannot start");
  return std::make_unique<MariaDbEngine>(target, lock_timeout);
}

}  // namespace quorstock
