/*
 * Replays recorded statements on a SQLite connection of its own. Load prepares each statement text
 * once and keeps a plan per recording, one step list per call. Run executes a call's steps with
 * the recorded values bound and returns a figure folded from every result value. RunChecked
 * instead compares each step's row count with the recording. Prepared statements are shared across
 * plans and live until destruction.
 */
#include "bench/sqlite_floor.h"

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>

#include "dataaccess/sqlite/str_function.h"

namespace quorstock::bench {
namespace {

void Check(sqlite3* db, int rc, const std::string& what) {
  if (rc != SQLITE_OK) throw std::runtime_error(what + ": " + sqlite3_errmsg(db));
}

}  // namespace

SqliteFloor::SqliteFloor(const std::string& path, std::chrono::milliseconds busy_timeout) {
  const int rc =
      sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle holding the message; otherwise the message comes from
    // the result code. The handle is closed either way.
    const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    throw std::runtime_error("cannot open " + path + ": " + message);
  }
  // A constructor that throws runs no destructor, so the open handle is closed here before
  // rethrowing.
  try {
    Check(db_, sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count())), "busy timeout");
    Check(db_, RegisterStrFunction(db_), "STR");
    Check(db_, sqlite3_exec(db_, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr), "pragma");
    Check(db_, sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), "pragma");
  } catch (...) {
    sqlite3_close_v2(db_);
    throw;
  }
}

SqliteFloor::~SqliteFloor() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

sqlite3_stmt* SqliteFloor::Prepared(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  Check(db_, sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr),
        "prepare " + sql);
  // Text with no statement in it, such as only a comment, prepares with SQLITE_OK but yields no
  // statement.
  if (stmt == nullptr) throw std::runtime_error("empty statement: " + sql);
  // Keyed by text, so one prepared statement can serve many steps; that is why each run must reset
  // it.
  statements_.emplace(sql, stmt);
  return stmt;
}

int SqliteFloor::Load(const Recording& recording) {
  Plan plan;
  for (const RecordedCall& call : recording.calls) {
    auto& steps = plan.emplace_back();
    for (const RecordedStatement& s : call) {
      Step step;
      step.stmt = Prepared(s.sql);
      step.recorded = &s;
      step.query = sqlite3_column_count(step.stmt) > 0;
      // Strips the 22 characters of "ROLLBACK TO SAVEPOINT ", so "ROLLBACK TO SAVEPOINT sp1" gains
      // "RELEASE SAVEPOINT sp1".
      if (s.control && s.sql.rfind("ROLLBACK TO SAVEPOINT ", 0) == 0) {
        step.release = Prepared("RELEASE SAVEPOINT " + s.sql.substr(22));
      }
      // A marker count that differs from the recorded values fails at load time rather than during
      // a timed run.
      if (sqlite3_bind_parameter_count(step.stmt) != static_cast<int>(s.params.size())) {
        throw std::runtime_error(
            "recorded " + std::to_string(s.params.size()) + " values for a statement with " +
            std::to_string(sqlite3_bind_parameter_count(step.stmt)) + " markers: " + s.sql);
      }
      steps.push_back(step);
    }
  }
  plans_.push_back(std::move(plan));
  // The index returned is the handle that Run and RunChecked take.
  return static_cast<int>(plans_.size()) - 1;
}

uint64_t SqliteFloor::Execute(const Step& step, int64_t* rows) {
  sqlite3_stmt* stmt = step.stmt;
  const std::vector<Param>& params = step.recorded->params;
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    const int index = static_cast<int>(i) + 1;
    switch (p.kind) {
      case Param::kNull:
        sqlite3_bind_null(stmt, index);
        break;
      case Param::kInt:
        sqlite3_bind_int(stmt, index, p.i);
        break;
      case Param::kDouble:
        sqlite3_bind_double(stmt, index, p.d);
        break;
      case Param::kText:
        // SQLITE_STATIC points at the recording's own text, so the recording must outlive the
        // plan.
        sqlite3_bind_text(stmt, index, p.text.data(), static_cast<int>(p.text.size()),
                          SQLITE_STATIC);
        break;
    }
  }
  // Integers add their value, floats their bit pattern, and text its length plus its first byte;
  // nulls add nothing. The unsigned sum wraps on overflow.
  uint64_t figure = 0;
  int64_t n = 0;
  const int columns = step.query ? sqlite3_column_count(stmt) : 0;
  int rc;
  if (step.query) StartRows(static_cast<size_t>(columns));
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    ++n;
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_NULL:
          break;
        case SQLITE_INTEGER:
          figure += static_cast<uint64_t>(sqlite3_column_int64(stmt, c));
          KeepColumn(n, static_cast<size_t>(c), static_cast<double>(sqlite3_column_int64(stmt, c)));
          break;
        case SQLITE_FLOAT: {
          const double d = sqlite3_column_double(stmt, c);
          uint64_t bits;
          std::memcpy(&bits, &d, sizeof bits);
          figure += bits;
          KeepColumn(n, static_cast<size_t>(c), d);
          break;
        }
        default: {
          const unsigned char* text = sqlite3_column_text(stmt, c);
          const int bytes = sqlite3_column_bytes(stmt, c);
          figure += static_cast<uint64_t>(bytes) + (bytes > 0 ? text[0] : 0);
        }
      }
    }
  }
  // Resets before throwing so the shared statement can run again; the message names the recorded
  // text.
  if (rc != SQLITE_DONE) {
    const std::string message = sqlite3_errmsg(db_);
    sqlite3_reset(stmt);
    throw std::runtime_error(message + " in: " + step.recorded->sql);
  }
  // Queries report rows returned; other statements report the changes of this statement.
  if (rows != nullptr) *rows = step.query ? n : sqlite3_changes64(db_);
  sqlite3_reset(stmt);
  // Runs the release that follows a rollback to a savepoint right away, within the same step.
  if (step.release != nullptr) {
    rc = sqlite3_step(step.release);
    sqlite3_reset(step.release);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  return figure;
}

uint64_t SqliteFloor::Run(int plan, size_t call) {
  uint64_t figure = 0;
  for (const Step& step : plans_[plan][call]) figure += Execute(step, nullptr);
  return figure;
}

std::string SqliteFloor::RunChecked(int plan, size_t call) {
  for (const Step& step : plans_[plan][call]) {
    int64_t rows = 0;
    Execute(step, &rows);
    // Stops at the first step whose row count differs, leaving the call's remaining steps unrun.
    if (std::string differs = RowsDiffer(*step.recorded, rows); !differs.empty()) return differs;
  }
  return {};
}

}  // namespace quorstock::bench
