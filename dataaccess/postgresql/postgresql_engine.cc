#include "dataaccess/postgresql/postgresql_engine.h"

#include <libpq-fe.h>

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "dataaccess/code_width.h"
#include "dataaccess/dialect.h"
#include "dataaccess/lost_connection.h"
#include "dataaccess/postgresql/client_library.h"
#include "dataaccess/postgresql/postgresql_target.h"
#include "dataaccess/postgresql/session.h"
#include "dataaccess/statement_cache.h"
#include "platform/text.h"
#include "quorstock/failure.h"

namespace quorstock {
namespace {

// The server's built-in type numbers (fixed in its catalogue for good).
constexpr Oid kBoolType = 16;
constexpr Oid kInt8Type = 20;
constexpr Oid kInt2Type = 21;
constexpr Oid kInt4Type = 23;
constexpr Oid kOidType = 26;
constexpr Oid kFloat4Type = 700;
constexpr Oid kFloat8Type = 701;
constexpr Oid kNumericType = 1700;
// A text parameter takes its type from where it stands, so that a code
// compared with a citext column compares as citext (and a time bound
// becomes a timestamp).
constexpr Oid kInferredType = 0;
// A NULL fits a parameter of any type.
constexpr Oid kAnyType = std::numeric_limits<Oid>::max();

struct ResultClear {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClear>;

// What the server (or libpq) said about a failure.
struct ServerError {
  std::string sqlstate;
  std::string message;
  std::string constraint;
  bool fatal = false;  // the server ends the session after it
};

// A statement prepared on the server under a name of its own. The
// parameter types are declared when it is prepared (a double as float8, so
// that "5-?" is no integer subtraction); a call whose values do not fit
// them prepares it again under a new name.
struct Prepared {
  Prepared() = default;
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() {
    if (!on_server || retired == nullptr) return;
    try {
      retired->push_back(std::move(name));
    } catch (...) {
      // Out of memory: the statement stays on the server until the
      // session ends, which is all it costs.
    }
  }

  std::string name;
  std::string text;  // in the server's dialect, markers numbered
  std::shared_ptr<StatementShape> shape;
  std::vector<Oid> types;
  bool on_server = false;
  // Where a statement evicted from the cache leaves its name, to be
  // deallocated on the server.
  std::vector<std::string>* retired = nullptr;
};

// What one round trip brought back.
struct Outcome {
  // The statement's, when one was sent and ran; else the last control's
  // (COMMIT's, whose tag tells whether the server committed).
  Result result;
  bool prepared = false;
  bool failed = false;
  ServerError error;  // the first failure
  bool lost = false;  // the connection is gone
};

Oid TypeOf(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kEmpty:
    case Value::Kind::kNull:
      return kAnyType;
    case Value::Kind::kBoolean:
    case Value::Kind::kInt16:
    case Value::Kind::kInt32:
      return kInt4Type;
    case Value::Kind::kDouble:
      return kFloat8Type;
    case Value::Kind::kText:
      break;
  }
  return kInferredType;
}

std::string Trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

ServerError ErrorOf(const PGresult* result, PGconn* connection) {
  ServerError e;
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* constraint = PQresultErrorField(result, PG_DIAG_CONSTRAINT_NAME);
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  e.sqlstate = state != nullptr ? state : "";
  e.message = primary != nullptr ? Trimmed(primary) : Trimmed(PQresultErrorMessage(result));
  if (e.message.empty()) e.message = Trimmed(PQerrorMessage(connection));
  if (constraint != nullptr) e.constraint = constraint;
  e.fatal = severity != nullptr &&
            (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0);
  return e;
}

// The code column a CHECK constraint's name stands for, from the server's
// field or, failing that, its message ("... violates check constraint
// \"currentstock_cwhcode_check\"").
const CodeColumn* CheckedCodeColumn(const ServerError& e) {
  if (!e.constraint.empty()) return CodeColumnOfCheck(e.constraint);
  constexpr std::string_view kMarker = "check constraint \"";
  const size_t at = AsciiLowerCase(e.message).find(kMarker);
  if (at == std::string::npos) return nullptr;
  const size_t start = at + kMarker.size();
  const size_t end = e.message.find('"', start);
  if (end == std::string::npos) return nullptr;
  return CodeColumnOfCheck(std::string_view(e.message).substr(start, end - start));
}

// Session and schema statements run once, unprepared, and stay out of the
// cache.
bool IsSchemaStatement(const std::string& sql) {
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

// libpq's message for every host it tried, one line each, as one line.
std::string OneLine(const char* message) {
  std::string text = Trimmed(message);
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
    size_t end = at + 1;
    while (end < text.size() && (text[end] == '\t' || text[end] == ' ')) ++end;
    text.replace(at, end - at, "; ");
  }
  return text;
}

// Notices (an extension that exists already, a table dropped that was not
// there) are no business of the host's console.
void IgnoreNotice(void* /*arg*/, const PGresult* /*notice*/) {}

// PostgreSQL's lock_timeout in milliseconds; its 0 would wait for ever, so
// no wait at all is the shortest it has, 1.
std::string LockTimeoutSetting(std::chrono::milliseconds timeout) {
  return std::to_string(std::max<long long>(1, timeout.count()));
}

class PostgreSqlEngine : public Engine {
 public:
  PostgreSqlEngine(const std::string& target, std::chrono::milliseconds lock_timeout)
      : target_(ParsePostgreSqlTarget(target)),
        display_(MaskPostgreSqlTarget(target)),
        lock_timeout_(lock_timeout) {
    Connect();
  }

  ~PostgreSqlEngine() override {
    // Closing the connection rolls back an open transaction on the server,
    // and takes its prepared statements with it.
    cache_.Clear();
    retired_.clear();
  }

  Dialect dialect() const override { return Dialect::kPostgreSql; }
  std::string name() const override { return "postgresql"; }

  ResultSet Query(const std::string& sql, const std::vector<Value>& params) override {
    Prepared* p = nullptr;
    Result r = Run(sql, params, &p);
    ResultSet out;
    const int columns = PQnfields(r.get());
    if (p == nullptr) {
      out.shape = ShapeOf(sql, r.get());
    } else {
      if (!SameColumns(*p->shape, r.get())) p->shape = ShapeOf(sql, r.get());
      out.shape = p->shape;
    }
    if (columns == 0) return out;
    const int rows = PQntuples(r.get());
    out.cells = SpareCells::Take();
    out.cells.reserve(static_cast<size_t>(rows) * static_cast<size_t>(columns));
    types_.resize(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) types_[static_cast<size_t>(c)] = PQftype(r.get(), c);
    for (int row = 0; row < rows; ++row) {
      for (int c = 0; c < columns; ++c) out.cells.push_back(Cell(r.get(), row, c));
    }
    return out;
  }

  int64_t Execute(const std::string& sql, const std::vector<Value>& params) override {
    Result r = Run(sql, params, nullptr);
    const char* rows = PQcmdTuples(r.get());
    int64_t count = 0;
    if (rows != nullptr) std::from_chars(rows, rows + std::strlen(rows), count);
    return count;
  }

  // Transactions run at the server's READ COMMITTED: the read a step
  // decides on locks its rows (FOR UPDATE) and a competing insert meets the
  // unique key, as on the other servers.
  //
  // BEGIN and SAVEPOINT wait for the statement that follows them, RELEASE
  // for whatever comes next, and they travel in its round trip, each a
  // message of its own ahead of it: the server skips everything after a
  // message that failed up to the round trip's end, so no statement runs
  // after a control that failed.
  void Begin() override { StartTransaction(); }
  void BeginWrite() override { StartTransaction(); }

  void Commit() override {
    if (!in_transaction_) throw Failure(kDatabaseError, "cannot commit - no transaction is active");
    if (lost_in_transaction_) {
      EndLocally();
      throw Failure(kDatabaseError, kConnectionLostInTransaction);
    }
    if (!begun_) {
      // Nothing of the transaction reached the server.
      EndLocally();
      return;
    }
    pending_.push_back("COMMIT");
    std::vector<std::string> controls = TakePending();
    Outcome o = RoundTrip(controls, nullptr, false, nullptr);
    EndLocally();
    if (o.lost) {
      throw Failure(kDatabaseError,
                    std::string(kCommitOutcomeUnknown) + " (" + Text(o.error) + ")");
    }
    if (o.failed) {
      // A control ahead of the COMMIT failed and the COMMIT never ran: the
      // transaction is still open on the server, failed, and is rolled
      // back. A COMMIT that failed itself has ended it.
      if (PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) RollbackOnServer();
      throw FailureOf(o.error);
    }
    // The server answers COMMIT of a transaction that a statement had
    // failed in with a rollback, and no error.
    if (o.result && std::strcmp(PQcmdStatus(o.result.get()), "ROLLBACK") == 0) {
      throw Failure(kDatabaseError,
                    "the transaction was rolled back: a statement inside it had failed");
    }
  }

  void Rollback() override {
    if (!in_transaction_) return;
    const bool on_server = begun_ && !lost_in_transaction_ && conn_;
    EndLocally();
    if (on_server) RollbackOnServer();
  }

  void Savepoint(const std::string& name) override {
    RequireTransaction();
    pending_.push_back("SAVEPOINT " + name);
  }

  void ReleaseSavepoint(const std::string& name) override {
    RequireTransaction();
    if (DropUnsentSavepoint(name)) return;
    pending_.push_back("RELEASE SAVEPOINT " + name);
  }

  void RollbackToSavepoint(const std::string& name) override {
    RequireTransaction();
    // A savepoint never sent has nothing after it to undo.
    if (DropUnsentSavepoint(name)) return;
    EnsureConnected();
    pending_.push_back("ROLLBACK TO SAVEPOINT " + name);
    pending_.push_back("RELEASE SAVEPOINT " + name);
    std::vector<std::string> controls = TakePending();
    Outcome o = RoundTrip(controls, nullptr, false, nullptr);
    if (o.failed) throw FailureAfter(o);
  }

  bool InTransaction() const override { return in_transaction_; }
  // A reconnection sets the session's lock_timeout from lock_timeout_.
  void SetLockTimeout(std::chrono::milliseconds timeout) override {
    lock_timeout_ = timeout;
    EnsureConnected();
    if (const std::string refused = ApplyLockTimeout(conn_.get()); !refused.empty()) {
      throw Failure(kDatabaseError, refused);
    }
  }

  std::string ControlSql(Control control, const std::string& savepoint) const override {
    switch (control) {
      case Control::kBegin:
      case Control::kBeginWrite:
        return "BEGIN";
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
  std::string Scrub(std::string text) const {
    return ScrubSecrets(std::move(text), target_.secrets);
  }

  std::string Text(const ServerError& e) const {
    return Scrub(e.sqlstate.empty() ? e.message : "[" + e.sqlstate + "] " + e.message);
  }

  Failure FailureOf(const ServerError& e) const {
    // A code over its column's width is refused alike on every engine,
    // naming the column: the schema's width checks carry the server's own
    // constraint names.
    if (e.sqlstate == "23514") {
      if (const CodeColumn* column = CheckedCodeColumn(e)) return CodeTooLong(column->name);
    }
    if (e.sqlstate == "22001") {
      const CodeColumn* column = CodeColumnNamedIn(e.message);
      return column != nullptr ? CodeTooLong(column->name) : ValueTooLong();
    }
    return Failure(PostgreSqlFailureNumber(e.sqlstate), Text(e));
  }

  // The failure of a round trip that was no COMMIT.
  Failure FailureAfter(const Outcome& o) const {
    if (!o.lost) return FailureOf(o.error);
    if (in_transaction_) {
      return Failure(kDatabaseError,
                     std::string(kConnectionLostInTransaction) + " (" + Text(o.error) + ")");
    }
    return Failure(kDatabaseError, "The connection to the database was lost (" + Text(o.error) +
                                       "); whether the statement took effect is unknown. The "
                                       "next call connects again.");
  }

  void Connect() { conn_ = OpenPostgreSqlSession(target_, display_, lock_timeout_); }

  // The session's lock_timeout from lock_timeout_; the server's refusal, or
  // empty.
  std::string ApplyLockTimeout(PGconn* connection) {
    const std::string milliseconds = LockTimeoutSetting(lock_timeout_);
    const char* setting[] = {milliseconds.c_str()};
    Result r(PQexecParams(connection, "SELECT set_config('lock_timeout', $1, false)", 1, nullptr,
                          setting, nullptr, nullptr, 0));
    if (PQresultStatus(r.get()) == PGRES_TUPLES_OK) return {};
    return Text(ErrorOf(r.get(), connection));
  }

  // A call outside a transaction connects again after the connection went;
  // inside one, nothing is run until the host has rolled it back.
  void EnsureConnected() {
    ThrowIfLost();
    if (conn_) {
      if (!retired_.empty() && !in_transaction_) DeallocateRetired();
      return;
    }
    cache_.Clear();
    retired_.clear();
    Connect();
  }

  void ThrowIfLost() const {
    if (lost_in_transaction_) throw Failure(kDatabaseError, kConnectionLostInTransaction);
  }

  void RequireTransaction() const {
    if (!in_transaction_) throw Failure(kDatabaseError, "no transaction is active");
  }

  // Statements the cache let go: their names are freed on the server, on
  // a connection outside any transaction (a failure there would otherwise
  // end one).
  void DeallocateRetired() {
    std::vector<std::string> names = std::move(retired_);
    retired_.clear();
    for (const std::string& name : names) {
      const std::string sql = "DEALLOCATE " + name;
      Result r(PQexecParams(conn_.get(), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0));
      if (PQstatus(conn_.get()) == CONNECTION_BAD) {
        conn_.reset();
        return;
      }
    }
  }

  void StartTransaction() {
    if (in_transaction_) throw Failure(kDatabaseError, "a transaction is already open");
    in_transaction_ = true;
    begun_ = false;
    pending_.assign(1, "BEGIN");
  }

  void EndLocally() {
    in_transaction_ = false;
    begun_ = false;
    lost_in_transaction_ = false;
    pending_.clear();
  }

  void RollbackOnServer() {
    Result r(PQexecParams(conn_.get(), "ROLLBACK", 0, nullptr, nullptr, nullptr, nullptr, 0));
    if (PQstatus(conn_.get()) == CONNECTION_BAD) conn_.reset();
  }

  bool DropUnsentSavepoint(const std::string& name) {
    if (pending_.empty()) return false;
    const std::string& last = pending_.back();
    constexpr std::string_view kSavepoint = "SAVEPOINT ";
    if (last.size() != kSavepoint.size() + name.size() ||
        last.compare(0, kSavepoint.size(), kSavepoint) != 0 ||
        last.compare(kSavepoint.size(), name.size(), name) != 0) {
      return false;
    }
    pending_.pop_back();
    return true;
  }

  // The controls waiting, to go in the next round trip; they count as sent
  // from then on, whatever comes back.
  std::vector<std::string> TakePending() {
    if (in_transaction_ && !pending_.empty()) begun_ = true;
    std::vector<std::string> controls = std::move(pending_);
    pending_.clear();
    return controls;
  }

  // Runs a statement with its values; the server's result, or throws.
  // `prepared` receives the cache entry the result's shape belongs to
  // (none for an unprepared schema statement).
  Result Run(const std::string& sql, const std::vector<Value>& params, Prepared** prepared) {
    EnsureConnected();
    if (params.empty() && IsSchemaStatement(sql)) {
      const std::string text = RewriteSql(sql, Dialect::kPostgreSql);
      std::vector<std::string> controls = TakePending();
      Outcome o = RoundTrip(controls, nullptr, false, &text);
      if (o.failed) throw FailureAfter(o);
      return std::move(o.result);
    }
    Prepared& p = Entry(sql, params);
    const bool prepare = !p.on_server || !TypesFit(p, params);
    if (prepare) Redeclare(p, params);
    Bind(params);
    std::vector<std::string> controls = TakePending();
    Outcome o = RoundTrip(controls, &p, prepare, nullptr);
    if (o.prepared) p.on_server = true;
    if (o.failed) {
      // A statement the server can no longer run as prepared (its table
      // changed under a selection of "*") is prepared afresh next time.
      if (!o.lost && (o.error.sqlstate == "0A000" || o.error.sqlstate == "26000")) {
        cache_.Erase(sql);
      }
      throw FailureAfter(o);
    }
    if (prepared != nullptr) *prepared = &p;
    return std::move(o.result);
  }

  // The cache entry of `sql`, made on first use. Statements are cached by
  // their text as built and rewritten into the server's dialect once.
  Prepared& Entry(const std::string& sql, const std::vector<Value>& params) {
    std::unique_ptr<Prepared>* cached = cache_.Find(sql);
    if (cached == nullptr) {
      auto fresh = std::make_unique<Prepared>();
      size_t markers = 0;
      fresh->text = NumberMarkers(RewriteSql(sql, Dialect::kPostgreSql), &markers);
      if (markers != params.size()) ThrowMarkerCount(markers, params.size());
      fresh->shape = std::make_shared<StatementShape>();
      fresh->shape->sql = sql;
      fresh->types.assign(markers, kAnyType);
      fresh->retired = &retired_;
      cached = &cache_.Insert(sql, std::move(fresh));
    } else if ((*cached)->types.size() != params.size()) {
      ThrowMarkerCount((*cached)->types.size(), params.size());
    }
    return **cached;
  }

  [[noreturn]] static void ThrowMarkerCount(size_t markers, size_t values) {
    throw Failure(kDatabaseError, "the statement has " + std::to_string(markers) +
                                      " parameter markers but " + std::to_string(values) +
                                      " values");
  }

  static bool TypesFit(const Prepared& p, const std::vector<Value>& params) {
    for (size_t i = 0; i < params.size(); ++i) {
      const Oid type = TypeOf(params[i]);
      if (type != kAnyType && type != p.types[i]) return false;
    }
    return true;
  }

  // Gives the statement a new name and the types of these values (a NULL
  // keeps the type its place had, or leaves it to the server).
  void Redeclare(Prepared& p, const std::vector<Value>& params) {
    if (p.on_server) retired_.push_back(p.name);
    p.on_server = false;
    p.name = "qs" + std::to_string(++statements_);
    for (size_t i = 0; i < params.size(); ++i) {
      const Oid type = TypeOf(params[i]);
      if (type != kAnyType) {
        p.types[i] = type;
      } else if (p.types[i] == kAnyType) {
        p.types[i] = kInferredType;
      }
    }
  }

  // The values as the server's text forms, pointed to from `values_`.
  // Numbers go as the shortest text that reads back as the same double;
  // texts as they are.
  void Bind(const std::vector<Value>& params) {
    values_.assign(params.size(), nullptr);
    numbers_.resize(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      const Value& v = params[i];
      std::array<char, 32>& buffer = numbers_[i];
      char* end = buffer.data();
      switch (v.kind()) {
        case Value::Kind::kEmpty:
        case Value::Kind::kNull:
          continue;
        case Value::Kind::kBoolean:
          end = std::to_chars(buffer.data(), buffer.data() + buffer.size() - 1, v.AsBool() ? 1 : 0)
                    .ptr;
          break;
        case Value::Kind::kInt16:
        case Value::Kind::kInt32:
          end = std::to_chars(buffer.data(), buffer.data() + buffer.size() - 1, v.ToInt32()).ptr;
          break;
        case Value::Kind::kDouble:
          end = std::to_chars(buffer.data(), buffer.data() + buffer.size() - 1, v.AsDouble()).ptr;
          break;
        case Value::Kind::kText:
          // A text goes up to its first NUL, so "A01" NUL "X" would name
          // item A01. Refused: the server stores no NUL in a text anyway.
          if (v.AsText().find('\0') != std::string::npos) {
            throw Failure::InvalidArgument(
                "a text holding a NUL character cannot be passed to the database");
          }
          values_[i] = v.AsText().c_str();
          continue;
      }
      *end = '\0';
      values_[i] = buffer.data();
    }
  }

  // One round trip: the controls, each a message of its own, then the
  // statement (prepared first where it must be) or an unprepared text,
  // then the sync that ends the round trip. The server skips every message
  // after one that failed, up to the sync.
  Outcome RoundTrip(const std::vector<std::string>& controls, Prepared* statement, bool prepare,
                    const std::string* unprepared) {
    PGconn* c = conn_.get();
    Outcome o;
    constexpr size_t kNoItem = std::numeric_limits<size_t>::max();
    size_t items = 0;
    size_t prepare_item = kNoItem;
    size_t statement_item = kNoItem;
    bool sent = PQenterPipelineMode(c) == 1;
    for (const std::string& control : controls) {
      sent = sent &&
             PQsendQueryParams(c, control.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
      ++items;
    }
    if (statement != nullptr) {
      const int count = static_cast<int>(statement->types.size());
      if (prepare) {
        sent = sent && PQsendPrepare(c, statement->name.c_str(), statement->text.c_str(), count,
                                     statement->types.data()) == 1;
        prepare_item = items++;
      }
      sent = sent && PQsendQueryPrepared(c, statement->name.c_str(), count, values_.data(), nullptr,
                                         nullptr, 0) == 1;
      statement_item = items++;
    } else if (unprepared != nullptr) {
      sent = sent && PQsendQueryParams(c, unprepared->c_str(), 0, nullptr, nullptr, nullptr,
                                       nullptr, 0) == 1;
      statement_item = items++;
    }
    sent = sent && PQpipelineSync(c) == 1;
    if (sent) {
      for (size_t item = 0; item < items && PQstatus(c) != CONNECTION_BAD; ++item) {
        while (PGresult* raw = PQgetResult(c)) {
          Result r(raw);
          switch (PQresultStatus(raw)) {
            case PGRES_COMMAND_OK:
            case PGRES_TUPLES_OK:
              if (item == prepare_item) o.prepared = true;
              if (item == statement_item || (statement_item == kNoItem && item + 1 == items)) {
                o.result = std::move(r);
              }
              break;
            case PGRES_PIPELINE_ABORTED:
              break;
            default:
              if (!o.failed) {
                o.failed = true;
                o.error = ErrorOf(raw, c);
              }
              break;
          }
        }
      }
      // The sync's answer closes the round trip.
      while (PQstatus(c) != CONNECTION_BAD) {
        Result r(PQgetResult(c));
        if (!r || PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) break;
      }
    }
    const bool usable = sent && PQstatus(c) != CONNECTION_BAD && PQexitPipelineMode(c) == 1 &&
                        !(o.failed && o.error.fatal);
    if (!usable) {
      if (!o.failed) {
        o.failed = true;
        o.error.message = OneLine(PQerrorMessage(c));
      }
      o.lost = true;
      // The statements prepared on it went with it; the cache is emptied
      // when the next call connects again.
      conn_.reset();
      if (in_transaction_) lost_in_transaction_ = true;
    }
    if (!o.failed && statement_item != kNoItem && !o.result) {
      o.failed = true;
      o.error.message = "the server gave no answer to the statement";
    }
    return o;
  }

  static bool SameColumns(const StatementShape& shape, const PGresult* r) {
    const int columns = PQnfields(r);
    if (shape.columns.size() != static_cast<size_t>(columns)) return false;
    for (int c = 0; c < columns; ++c) {
      if (shape.columns[static_cast<size_t>(c)] != PQfname(r, c)) return false;
    }
    return true;
  }

  static std::shared_ptr<StatementShape> ShapeOf(const std::string& sql, const PGresult* r) {
    auto shape = std::make_shared<StatementShape>();
    shape->sql = sql;
    const int columns = PQnfields(r);
    for (int c = 0; c < columns; ++c) shape->columns.emplace_back(PQfname(r, c));
    return shape;
  }

  // Integers up to 32 bits arrive as such, wider ones (COUNT, bigint) as an
  // integer when they fit and a double otherwise, as from the other
  // engines; numbers with decimals as the double their text denotes
  // (the server writes a double's shortest exact text).
  Value Cell(const PGresult* r, int row, int column) const {
    if (PQgetisnull(r, row, column)) return Value::Null();
    const char* text = PQgetvalue(r, row, column);
    const char* end = text + PQgetlength(r, row, column);
    switch (types_[static_cast<size_t>(column)]) {
      case kInt2Type:
      case kInt4Type:
      case kInt8Type:
      case kOidType: {
        int64_t v = 0;
        if (std::from_chars(text, end, v).ec == std::errc() &&
            v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
          return Value(static_cast<int32_t>(v));
        }
        return Value(ReadDouble(text, end));
      }
      case kFloat4Type:
      case kFloat8Type:
      case kNumericType:
        return Value(ReadDouble(text, end));
      case kBoolType:
        return Value(static_cast<int32_t>(*text == 't' ? 1 : 0));
      default:
        return Value(std::string(text, end));
    }
  }

  static double ReadDouble(const char* text, const char* end) {
    double v = 0;
    // "Infinity", "-Infinity" and "NaN" read as such too.
    if (std::from_chars(text, end, v).ec != std::errc()) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    return v;
  }

  PostgreSqlTarget target_;
  std::string display_;
  std::chrono::milliseconds lock_timeout_;
  PostgreSqlConnection conn_;
  bool in_transaction_ = false;
  bool begun_ = false;  // the transaction's BEGIN has gone to the server
  // The connection went while the transaction was open: every later
  // statement of it fails alike until the host rolls back.
  bool lost_in_transaction_ = false;
  // The controls waiting for the next round trip.
  std::vector<std::string> pending_;
  uint64_t statements_ = 0;  // names given
  std::vector<std::string> retired_;
  StatementCache<std::unique_ptr<Prepared>> cache_;
  // Per call, kept for their room.
  std::vector<const char*> values_;
  std::vector<std::array<char, 32>> numbers_;
  std::vector<Oid> types_;
};

}  // namespace

PostgreSqlConnection OpenPostgreSqlSession(const PostgreSqlTarget& target,
                                           const std::string& display,
                                           std::chrono::milliseconds lock_timeout) {
  const char* keys[] = {"dbname", "fallback_application_name", "client_encoding", nullptr};
  const char* values[] = {target.uri.c_str(), "quorstock", "UTF8", nullptr};
  PostgreSqlConnection connection(PQconnectdbParams(keys, values, /*expand_dbname=*/1));
  if (!connection) throw Failure(kOutOfMemory, "Out of memory");
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    throw Failure(kDatabaseError,
                  "cannot open database '" + display + "': " +
                      ScrubSecrets(OneLine(PQerrorMessage(connection.get())), target.secrets));
  }
  PQsetNoticeReceiver(connection.get(), IgnoreNotice, nullptr);
  const std::string milliseconds = LockTimeoutSetting(lock_timeout);
  const char* setting[] = {milliseconds.c_str()};
  Result r(PQexecParams(connection.get(), "SELECT set_config('lock_timeout', $1, false)", 1,
                        nullptr, setting, nullptr, nullptr, 0));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    const ServerError e = ErrorOf(r.get(), connection.get());
    throw Failure(
        kDatabaseError,
        "cannot open database '" + display + "': " +
            ScrubSecrets(e.sqlstate.empty() ? e.message : "[" + e.sqlstate + "] " + e.message,
                         target.secrets));
  }
  return connection;
}

int PostgreSqlFailureNumber(std::string_view sqlstate) {
  // A serialization failure, a deadlock, a lock not granted within
  // lock_timeout.
  if (sqlstate == "40001" || sqlstate == "40P01" || sqlstate == "55P03") return kLockConflict;
  if (sqlstate == "23505") return kDuplicateKey;
  if (sqlstate == "23503") return kMissingRelatedRecord;
  if (sqlstate == "22003") return kOverflow;
  return kDatabaseError;
}

std::unique_ptr<Engine> OpenPostgreSqlEngine(const std::string& target,
                                             std::chrono::milliseconds lock_timeout) {
  std::string missing;
  if (!PostgreSqlClientLibrary(&missing)) throw Failure(kDatabaseError, missing);
  return std::make_unique<PostgreSqlEngine>(target, lock_timeout);
}

}  // namespace quorstock
