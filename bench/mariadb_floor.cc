#include "bench/mariadb_floor.h"

#include <cstring>
#include <stdexcept>

#include "dataaccess/mariadb/mariadb_engine.h"

namespace quorstock::bench {

MariaDbFloor::MariaDbFloor(const std::string& target, std::chrono::milliseconds lock_timeout)
    : connection_(target, lock_timeout) {}

MariaDbFloor::~MariaDbFloor() {
  for (auto& [sql, p] : prepared_) mysql_stmt_close(p->stmt);
}

void MariaDbFloor::PrepareOnce(Prepared& p, const std::string& sql) {
  p.stmt = mysql_stmt_init(connection_.get());
  if (p.stmt == nullptr) MariaDbFail(connection_.get(), "mysql_stmt_init");
  if (mysql_stmt_prepare(p.stmt, sql.data(), sql.size()) != 0) {
    MariaDbStmtFail(p.stmt, "prepare " + sql);
  }
  p.params.resize(mysql_stmt_param_count(p.stmt));
  p.param_lengths.resize(p.params.size());
  p.columns = mysql_stmt_field_count(p.stmt);
  if (p.columns == 0) return;
  // What a client of a known statement does once: each column bound to a
  // buffer of its type, read in place by every fetch.
  MYSQL_RES* meta = mysql_stmt_result_metadata(p.stmt);
  if (meta == nullptr) MariaDbStmtFail(p.stmt, "metadata " + sql);
  p.reads.resize(p.columns);
  p.results.assign(p.columns, MYSQL_BIND{});
  p.ints.assign(p.columns, 0);
  p.doubles.assign(p.columns, 0);
  p.texts.assign(p.columns, std::string());
  p.lengths.assign(p.columns, 0);
  p.nulls.assign(p.columns, 0);
  p.errors.assign(p.columns, 0);
  for (unsigned c = 0; c < p.columns; ++c) {
    const MYSQL_FIELD* field = mysql_fetch_field_direct(meta, c);
    MYSQL_BIND& b = p.results[c];
    b.is_null = &p.nulls[c];
    b.length = &p.lengths[c];
    b.error = &p.errors[c];
    switch (MariaDbFetchKind(field->type)) {
      case MariaDbFetch::kInteger:
        p.reads[c] = Read::kInteger;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &p.ints[c];
        b.is_unsigned = (field->flags & UNSIGNED_FLAG) != 0;
        break;
      case MariaDbFetch::kDouble:
        p.reads[c] = Read::kDouble;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &p.doubles[c];
        break;
      case MariaDbFetch::kText:
        p.reads[c] = Read::kText;
        p.texts[c].resize(kTextBuffer);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = p.texts[c].data();
        b.buffer_length = kTextBuffer;
        break;
    }
  }
  mysql_free_result(meta);
  if (mysql_stmt_bind_result(p.stmt, p.results.data()) != 0) {
    MariaDbStmtFail(p.stmt, "bind result " + sql);
  }
}

int MariaDbFloor::Load(const Recording& recording) {
  Plan plan;
  for (const RecordedCall& call : recording.calls) {
    auto& steps = plan.emplace_back();
    for (const RecordedStatement& s : call) {
      Step step;
      step.recorded = &s;
      if (!s.control) {
        auto& p = prepared_[s.sql];
        if (!p) {
          p = std::make_unique<Prepared>();
          PrepareOnce(*p, s.sql);
        }
        if (p->params.size() != s.params.size()) {
          throw std::runtime_error("the statement has " + std::to_string(p->params.size()) +
                                   " parameter markers, the recording " +
                                   std::to_string(s.params.size()) + " values: " + s.sql);
        }
        step.prepared = p.get();
      }
      steps.push_back(step);
    }
  }
  plans_.push_back(std::move(plan));
  return static_cast<int>(plans_.size()) - 1;
}

uint64_t MariaDbFloor::Execute(const Step& step, int64_t* rows) {
  const RecordedStatement& s = *step.recorded;
  MYSQL* mysql = connection_.get();
  if (step.prepared == nullptr) {
    if (mysql_real_query(mysql, s.sql.data(), s.sql.size()) != 0) MariaDbFail(mysql, s.sql);
    return 0;
  }
  Prepared& p = *step.prepared;
  MYSQL_STMT* stmt = p.stmt;
  if (!s.params.empty()) {
    for (size_t i = 0; i < s.params.size(); ++i) {
      const Param& v = s.params[i];
      MYSQL_BIND& b = p.params[i];
      b = MYSQL_BIND{};
      switch (v.kind) {
        case Param::kNull:
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        case Param::kInt:
          b.buffer_type = MYSQL_TYPE_LONG;
          b.buffer = const_cast<int32_t*>(&v.i);
          break;
        case Param::kDouble:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = const_cast<double*>(&v.d);
          break;
        case Param::kText:
          p.param_lengths[i] = static_cast<unsigned long>(v.text.size());
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = const_cast<char*>(v.text.data());
          b.buffer_length = p.param_lengths[i];
          b.length = &p.param_lengths[i];
          break;
      }
    }
    if (mysql_stmt_bind_param(stmt, p.params.data()) != 0) MariaDbStmtFail(stmt, "bind " + s.sql);
  }
  if (mysql_stmt_execute(stmt) != 0) MariaDbStmtFail(stmt, s.sql);
  if (p.columns == 0) {
    if (rows != nullptr) *rows = static_cast<int64_t>(mysql_stmt_affected_rows(stmt));
    return 0;
  }
  uint64_t figure = 0;
  int64_t n = 0;
  int rc;
  StartRows(p.columns);
  while ((rc = mysql_stmt_fetch(stmt)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
    ++n;
    for (unsigned c = 0; c < p.columns; ++c) {
      if (p.nulls[c]) continue;
      switch (p.reads[c]) {
        case Read::kInteger:
          figure += static_cast<uint64_t>(p.ints[c]);
          KeepColumn(n, c, static_cast<double>(p.ints[c]));
          break;
        case Read::kDouble: {
          uint64_t bits;
          std::memcpy(&bits, &p.doubles[c], sizeof bits);
          figure += bits;
          KeepColumn(n, c, p.doubles[c]);
          break;
        }
        case Read::kText: {
          const unsigned long length = p.lengths[c];
          if (length <= kTextBuffer) {
            figure += length + (length > 0 ? static_cast<unsigned char>(p.texts[c][0]) : 0);
            break;
          }
          // Longer than the buffer: the whole value on its own, as the
          // library's engine reads it.
          std::string whole(length, '\0');
          MYSQL_BIND b{};
          unsigned long got = 0;
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = whole.data();
          b.buffer_length = length;
          b.length = &got;
          if (mysql_stmt_fetch_column(stmt, &b, c, 0) != 0) MariaDbStmtFail(stmt, "fetch column");
          figure += got + static_cast<unsigned char>(whole[0]);
          break;
        }
      }
    }
  }
  if (rc != MYSQL_NO_DATA) {
    // An error the server sends among the rows (a cluster aborting the
    // transaction) lands on the connection, not on the statement.
    mysql_stmt_free_result(stmt);
    if (mysql_stmt_errno(stmt) != 0) MariaDbStmtFail(stmt, "fetch " + s.sql);
    MariaDbFail(mysql, "fetch " + s.sql);
  }
  mysql_stmt_free_result(stmt);
  if (rows != nullptr) *rows = n;
  return figure;
}

uint64_t MariaDbFloor::Run(int plan, size_t call) {
  uint64_t figure = 0;
  for (const Step& step : plans_[plan][call]) figure += Execute(step, nullptr);
  return figure;
}

std::string MariaDbFloor::RunChecked(int plan, size_t call) {
  for (const Step& step : plans_[plan][call]) {
    int64_t rows = 0;
    Execute(step, &rows);
    if (std::string differs = RowsDiffer(*step.recorded, rows); !differs.empty()) return differs;
  }
  return {};
}

}  // namespace quorstock::bench
