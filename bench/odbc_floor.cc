/*
 * Replays recorded statement lists against a server through ODBC. The constructor connects with
 * the adjusted connection string and a lock timeout. Load turns a recording into a plan of steps,
 * preparing each distinct non-control SQL text once in prepared_, where steps with the same text
 * share it. Run and RunChecked walk one call's steps through Execute, which sends control kinds to
 * Begin, End or Direct and otherwise binds, executes and fetches every row. in_transaction_ and
 * isolation_ are shared by these helpers so that the isolation level is only set when it differs
 * from the one in force.
 */
#include "bench/odbc_floor.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "dataaccess/odbc/odbc_engine.h"
#include "platform/text.h"

namespace quorstock::bench {
namespace {

// Opens a separate connection only to read the driver's name; it disconnects when probe goes out
// of scope, so the constructor connects twice.
std::string DriverOf(const std::string& connection_string) {
  OdbcConnection probe(connection_string);
  return probe.DriverName();
}

}  // namespace

// The string is returned unchanged when the driver name lacks "psqlodbc" in any case, or when
// "protocol" appears anywhere in the string, key or value, so a caller's own setting wins;
// "Driver=X;Server=h" with driver "psqlodbc.so" gets the Protocol pair appended.
std::string AsLibraryConnects(const std::string& connection_string, const std::string& driver) {
  if (AsciiLowerCase(driver).find("psqlodbc") == std::string::npos ||
      AsciiLowerCase(connection_string).find("protocol") != std::string::npos) {
    return connection_string;
  }
  return WithKey(connection_string, "Protocol", "7.4-0");
}

// DriverOf runs inside the initializer, so the probe connection is opened and closed before
// connection_ exists.
OdbcFloor::OdbcFloor(const std::string& connection_string, std::chrono::milliseconds lock_timeout)
    : connection_(AsLibraryConnects(connection_string, DriverOf(connection_string))) {
  // The count is sent as a bare integer, which PostgreSQL reads as milliseconds: a 5 s timeout
  // becomes "SET lock_timeout = 5000".
  connection_.Run("SET lock_timeout = " + std::to_string(lock_timeout.count()));
  // One statement handle serves every directly run statement; Direct closes its cursor after each.
  direct_ = OdbcHandle(SQL_HANDLE_STMT, connection_.dbc());
}

// Returns the new plan's index for Run and RunChecked; each Step keeps a pointer into recording,
// so the recording must outlive the plan's use.
int OdbcFloor::Load(const Recording& recording) {
  Plan plan;
  for (const RecordedCall& call : recording.calls) {
    auto& steps = plan.emplace_back();
    for (const RecordedStatement& s : call) {
      Step step;
      step.recorded = &s;
      // Sized here so that Execute can bind pointers to these indicator slots, which must stay
      // valid until SQLExecute runs.
      step.lengths.resize(s.params.size());
      if (!s.control) {
        // Keyed by exact SQL text; operator[] inserts a null pointer the first time a text is
        // seen, which the next check fills, so repeated texts share one handle and its column
        // cache.
        auto& p = prepared_[s.sql];
        if (!p) {
          p = std::make_unique<Prepared>();
          p->stmt = OdbcHandle(SQL_HANDLE_STMT, connection_.dbc());
          // SQLPrepare takes a non-const buffer, hence the copy.
          std::string text = s.sql;
          OdbcCheck(SQLPrepare(p->stmt.get(), reinterpret_cast<SQLCHAR*>(text.data()),
                               static_cast<SQLINTEGER>(text.size())),
                    SQL_HANDLE_STMT, p->stmt.get(), "prepare " + s.sql);
        }
        // The step keeps the default kind, kStatement.
        step.prepared = p.get();
      } else if (s.sql.rfind("BEGIN", 0) == 0) {
        // A driver user begins by turning autocommit off, at the isolation
        // level the engine's statement names.
        step.kind = s.sql.find("SERIALIZABLE") != std::string::npos ? Kind::kBeginSerializable
                                                                    : Kind::kBegin;
      } else if (s.sql.rfind("COMMIT", 0) == 0) {
        // Any statement starting with COMMIT, whatever follows.
        step.kind = Kind::kCommit;
      } else if (s.sql == "ROLLBACK") {
        // Only the bare statement; "ROLLBACK TO SAVEPOINT ..." falls to the next branch.
        step.kind = Kind::kRollback;
      } else if (s.sql.rfind("ROLLBACK TO SAVEPOINT ", 0) == 0) {
        step.kind = Kind::kRollbackTo;
        // 22 is the length of "ROLLBACK TO SAVEPOINT ", so the name is what remains: "ROLLBACK TO
        // SAVEPOINT s1" gives "RELEASE SAVEPOINT s1".
        step.release = "RELEASE SAVEPOINT " + s.sql.substr(22);
      } else {
        // Any other control statement, such as SAVEPOINT, is sent as text.
        step.kind = Kind::kDirect;
      }
      steps.push_back(std::move(step));
    }
  }
  plans_.push_back(std::move(plan));
  return static_cast<int>(plans_.size()) - 1;
}

void OdbcFloor::Direct(const std::string& sql) {
  SQLHSTMT h = direct_.get();
  OdbcCheck(SQLExecDirect(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.data())),
                          static_cast<SQLINTEGER>(sql.size())),
            SQL_HANDLE_STMT, h, sql);
  // Closes any cursor so the shared handle can take the next statement; results are never read.
  SQLFreeStmt(h, SQL_CLOSE);
}

void OdbcFloor::SetIsolation(SQLULEN isolation) {
  OdbcCheck(SQLSetConnectAttr(connection_.dbc(), SQL_ATTR_TXN_ISOLATION,
                              reinterpret_cast<SQLPOINTER>(isolation), 0),
            SQL_HANDLE_DBC, connection_.dbc(), "isolation");
  // Recorded only after the driver accepted the level, so isolation_ matches the connection.
  isolation_ = isolation;
}

void OdbcFloor::Begin(SQLULEN isolation) {
  // The level is changed while autocommit is still on, before the transaction opens.
  if (isolation_ != isolation) SetIsolation(isolation);
  connection_.SetAutocommit(false);
  in_transaction_ = true;
}

void OdbcFloor::End(SQLSMALLINT completion) {
  OdbcCheck(SQLEndTran(SQL_HANDLE_DBC, connection_.dbc(), completion), SQL_HANDLE_DBC,
            connection_.dbc(), "end of transaction");
  // Back to autocommit, so statements after the transaction each commit on their own.
  connection_.SetAutocommit(true);
  in_transaction_ = false;
}

uint64_t OdbcFloor::Execute(Step& step, int64_t* rows) {
  switch (step.kind) {
    case Kind::kBegin:
      Begin(SQL_TXN_READ_COMMITTED);
      return 0;
    case Kind::kBeginSerializable:
      Begin(SQL_TXN_SERIALIZABLE);
      return 0;
    case Kind::kCommit:
      End(SQL_COMMIT);
      return 0;
    case Kind::kRollback:
      End(SQL_ROLLBACK);
      return 0;
    case Kind::kDirect:
      Direct(step.recorded->sql);
      return 0;
    case Kind::kRollbackTo:
      Direct(step.recorded->sql);
      Direct(step.release);
      return 0;
    case Kind::kStatement:
      break;
  }
  // A statement outside a transaction runs at the server's default level,
  // as the library's do.
  if (!in_transaction_ && isolation_ != SQL_TXN_READ_COMMITTED) {
    SetIsolation(SQL_TXN_READ_COMMITTED);
  }
  Prepared& p = *step.prepared;
  SQLHSTMT h = p.stmt.get();
  const std::vector<Param>& params = step.recorded->params;
  // Parameters are rebound on every execution because the handle is shared by every step with the
  // same text while their values differ.
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& v = params[i];
    const auto index = static_cast<SQLUSMALLINT>(i + 1);
    SQLRETURN rc = SQL_SUCCESS;
    switch (v.kind) {
      case Param::kNull:
        // NULL is bound as a one-character varchar with no buffer, carried only by the
        // SQL_NULL_DATA indicator.
        step.lengths[i] = SQL_NULL_DATA;
        rc = SQLBindParameter(h, index, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0,
                              &step.lengths[i]);
        break;
      case Param::kInt:
        rc = SQLBindParameter(h, index, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                              const_cast<int32_t*>(&v.i), 0, nullptr);
        break;
      case Param::kDouble:
        rc = SQLBindParameter(h, index, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0,
                              const_cast<double*>(&v.d), 0, nullptr);
        break;
      case Param::kText:
        // The length comes from size(), so no terminator is needed; the column size is at least 1,
        // so "" binds with size 1 and length 0.
        step.lengths[i] = static_cast<SQLLEN>(v.text.size());
        rc = SQLBindParameter(h, index, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                              std::max<SQLULEN>(1, v.text.size()), 0,
                              const_cast<char*>(v.text.data()), step.lengths[i], &step.lengths[i]);
        break;
    }
    OdbcCheck(rc, SQL_HANDLE_STMT, h, "bind");
  }
  OdbcCheck(SQLExecute(h), SQL_HANDLE_STMT, h, step.recorded->sql);
  // Column count and types are described once, after the first execution, and cached in the
  // Prepared shared by steps with the same text.
  if (p.columns < 0) {
    SQLSMALLINT columns = 0;
    SQLNumResultCols(h, &columns);
    p.columns = columns;
    for (SQLSMALLINT c = 1; c <= columns; ++c) {
      SQLCHAR name[256];
      SQLSMALLINT name_length = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      SQLDescribeCol(h, static_cast<SQLUSMALLINT>(c), name, sizeof name, &name_length, &type, &size,
                     &digits, &nullable);
      p.types.push_back(type);
    }
  }
  // figure sums each integer, each double's bit pattern, and for text each piece's indicator plus
  // its first byte; Run adds these across steps.
  uint64_t figure = 0;
  // No result columns: rows receives the driver's count of affected rows instead of fetched ones.
  if (p.columns == 0) {
    if (rows != nullptr) {
      SQLLEN changed = 0;
      SQLRowCount(h, &changed);
      *rows = changed;
    }
    return figure;
  }
  int64_t n = 0;
  SQLRETURN rc;
  StartRows(static_cast<size_t>(p.columns));
  while ((rc = SQLFetch(h)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
    ++n;
    // KeepColumn gets the 1-based row number and the 0-based column index.
    for (int c = 0; c < p.columns; ++c) {
      const auto column = static_cast<SQLUSMALLINT>(c + 1);
      SQLLEN indicator = 0;
      switch (OdbcFetchType(p.types[c])) {
        case SQL_C_SLONG: {
          SQLINTEGER v = 0;
          SQLGetData(h, column, SQL_C_SLONG, &v, 0, &indicator);
          figure += static_cast<uint64_t>(v);
          // The value is added to figure even when NULL; only non-NULL values are kept.
          if (indicator != SQL_NULL_DATA) KeepColumn(n, static_cast<size_t>(c), v);
          break;
        }
        case SQL_C_DOUBLE: {
          double v = 0;
          SQLGetData(h, column, SQL_C_DOUBLE, &v, 0, &indicator);
          uint64_t bits;
          std::memcpy(&bits, &v, sizeof bits);
          figure += bits;
          if (indicator != SQL_NULL_DATA) KeepColumn(n, static_cast<size_t>(c), v);
          break;
        }
        default: {
          char text[1024];
          // Long text comes in 1024-byte pieces: SQL_SUCCESS_WITH_INFO means the value was cut and
          // another call returns more, while success, failure or NULL ends the loop.
          for (;;) {
            const SQLRETURN got = SQLGetData(h, column, SQL_C_CHAR, text, sizeof text, &indicator);
            if (!OdbcOk(got) || indicator == SQL_NULL_DATA) break;
            figure += static_cast<uint64_t>(indicator) + static_cast<unsigned char>(text[0]);
            if (got != SQL_SUCCESS_WITH_INFO) break;
          }
        }
      }
    }
  }
  // SQL_NO_DATA is the normal end of rows; any other return throws with the statement's text.
  if (rc != SQL_NO_DATA) OdbcCheck(rc, SQL_HANDLE_STMT, h, "fetch " + step.recorded->sql);
  // Closes the cursor so the prepared handle can execute again.
  SQLFreeStmt(h, SQL_CLOSE);
  if (rows != nullptr) *rows = n;
  return figure;
}

uint64_t OdbcFloor::Run(int plan, size_t call) {
  uint64_t figure = 0;
  // Row counts are not requested, so no step is checked.
  for (Step& step : plans_[plan][call]) figure += Execute(step, nullptr);
  return figure;
}

std::string OdbcFloor::RunChecked(int plan, size_t call) {
  for (Step& step : plans_[plan][call]) {
    int64_t rows = 0;
    Execute(step, &rows);
    // Stops at the first step whose row count RowsDiffer reports and returns that text; an empty
    // string means every step matched.
    if (std::string differs = RowsDiffer(*step.recorded, rows); !differs.empty()) return differs;
  }
  return {};
}

}  // namespace quorstock::bench
