#include "bench/libpq_floor.h"

#include <charconv>
#include <cstring>
#include <stdexcept>

#include "dataaccess/dialect.h"
#include "dataaccess/postgresql/client_library.h"
#include "dataaccess/postgresql/postgresql_target.h"

namespace quorstock::bench {
namespace {

// The server's built-in type numbers.
constexpr Oid kBoolType = 16;
constexpr Oid kInt8Type = 20;
constexpr Oid kInt2Type = 21;
constexpr Oid kInt4Type = 23;
constexpr Oid kOidType = 26;
constexpr Oid kFloat4Type = 700;
constexpr Oid kFloat8Type = 701;
constexpr Oid kNumericType = 1700;
constexpr Oid kInferredType = 0;

struct ResultClear {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClear>;

Oid TypeOf(const Param& p) {
  switch (p.kind) {
    case Param::kInt:
      return kInt4Type;
    case Param::kDouble:
      return kFloat8Type;
    case Param::kNull:
    case Param::kText:
      break;
  }
  return kInferredType;
}

std::string Trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

[[noreturn]] void Fail(const PGresult* r, PGconn* c, const std::string& what) {
  std::string message = r != nullptr ? Trimmed(PQresultErrorMessage(r)) : "";
  if (message.empty()) message = Trimmed(PQerrorMessage(c));
  throw std::runtime_error(what + ": " + message);
}

PostgreSqlConnection Open(const std::string& target, std::chrono::milliseconds lock_timeout) {
  std::string missing;
  if (!PostgreSqlClientLibrary(&missing)) throw std::runtime_error(missing);
  return OpenPostgreSqlSession(ParsePostgreSqlTarget(target), MaskPostgreSqlTarget(target),
                               lock_timeout);
}

}  // namespace

LibpqFloor::LibpqFloor(const std::string& target, std::chrono::milliseconds lock_timeout)
    : connection_(Open(target, lock_timeout)) {}

int LibpqFloor::Load(const Recording& recording) {
  // Each statement's parameter types as the engine declares them: a NULL
  // takes the type its place has in the statement's other calls, else the
  // server's inference. Values of other types than those declared get a
  // statement of their own, as the engine prepares again then.
  std::unordered_map<std::string, std::vector<Oid>> declared;
  for (const RecordedCall& call : recording.calls) {
    for (const RecordedStatement& s : call) {
      if (s.control) continue;
      auto [it, fresh] = declared.try_emplace(s.sql, s.params.size(), kInferredType);
      for (size_t i = 0; i < s.params.size() && i < it->second.size(); ++i) {
        if (it->second[i] == kInferredType) it->second[i] = TypeOf(s.params[i]);
      }
    }
  }
  Plan plan;
  std::vector<Oid> types;
  for (const RecordedCall& call : recording.calls) {
    auto& steps = plan.emplace_back();
    for (const RecordedStatement& s : call) {
      Step step;
      step.recorded = &s;
      if (s.control) {
        if (s.sql.rfind("ROLLBACK TO SAVEPOINT ", 0) == 0) {
          // The engine releases the savepoint it rolled back to.
          step.release = "RELEASE SAVEPOINT " + s.sql.substr(22);
        }
        steps.push_back(std::move(step));
        continue;
      }
      const std::vector<Oid>& places = declared[s.sql];
      types.assign(s.params.size(), kInferredType);
      std::string key;
      for (size_t i = 0; i < s.params.size(); ++i) {
        types[i] = s.params[i].kind == Param::kNull ? places[i] : TypeOf(s.params[i]);
        key += std::to_string(types[i]) + ",";
      }
      key += "\n" + s.sql;
      auto& p = prepared_[key];
      if (!p) {
        p = std::make_unique<Prepared>();
        p->name = "floor" + std::to_string(prepared_.size());
        size_t markers = 0;
        const std::string text = NumberMarkers(s.sql, &markers);
        if (markers != s.params.size()) {
          throw std::runtime_error("the statement has " + std::to_string(markers) +
                                   " parameter markers, the recording " +
                                   std::to_string(s.params.size()) + " values: " + s.sql);
        }
        p->params = static_cast<int>(markers);
        Result r(
            PQprepare(connection_.get(), p->name.c_str(), text.c_str(), p->params, types.data()));
        if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
          Fail(r.get(), connection_.get(), "prepare " + s.sql);
        }
      }
      step.prepared = p.get();
      steps.push_back(std::move(step));
    }
  }
  plans_.push_back(std::move(plan));
  return static_cast<int>(plans_.size()) - 1;
}

void LibpqFloor::Control(const std::string& sql) {
  Result r(PQexec(connection_.get(), sql.c_str()));
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) Fail(r.get(), connection_.get(), sql);
}

uint64_t LibpqFloor::Execute(const Step& step, int64_t* rows) {
  const RecordedStatement& s = *step.recorded;
  if (step.prepared == nullptr) {
    Control(s.sql);
    if (!step.release.empty()) Control(step.release);
    return 0;
  }
  // The values' text forms, as the engine writes them: numbers as the
  // shortest text that reads back as the same number, texts as they are.
  const std::vector<Param>& params = s.params;
  values_.assign(params.size(), nullptr);
  numbers_.resize(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& v = params[i];
    std::array<char, 32>& buffer = numbers_[i];
    char* end = buffer.data();
    switch (v.kind) {
      case Param::kNull:
        continue;
      case Param::kInt:
        end = std::to_chars(buffer.data(), buffer.data() + buffer.size() - 1, v.i).ptr;
        break;
      case Param::kDouble:
        end = std::to_chars(buffer.data(), buffer.data() + buffer.size() - 1, v.d).ptr;
        break;
      case Param::kText:
        values_[i] = v.text.c_str();
        continue;
    }
    *end = '\0';
    values_[i] = buffer.data();
  }
  PGconn* c = connection_.get();
  Result r(PQexecPrepared(c, step.prepared->name.c_str(), step.prepared->params, values_.data(),
                          nullptr, nullptr, 0));
  const ExecStatusType status = PQresultStatus(r.get());
  if (status == PGRES_COMMAND_OK) {
    if (rows != nullptr) {
      const char* changed = PQcmdTuples(r.get());
      int64_t n = 0;
      std::from_chars(changed, changed + std::strlen(changed), n);
      *rows = n;
    }
    return 0;
  }
  if (status != PGRES_TUPLES_OK) Fail(r.get(), c, s.sql);
  const PGresult* result = r.get();
  const int columns = PQnfields(result);
  const int n = PQntuples(result);
  types_.resize(static_cast<size_t>(columns));
  for (int col = 0; col < columns; ++col) types_[static_cast<size_t>(col)] = PQftype(result, col);
  uint64_t figure = 0;
  StartRows(static_cast<size_t>(columns));
  for (int row = 0; row < n; ++row) {
    for (int col = 0; col < columns; ++col) {
      if (PQgetisnull(result, row, col)) continue;
      const char* text = PQgetvalue(result, row, col);
      const int length = PQgetlength(result, row, col);
      const char* end = text + length;
      switch (types_[static_cast<size_t>(col)]) {
        case kInt2Type:
        case kInt4Type:
        case kInt8Type:
        case kOidType: {
          int64_t v = 0;
          std::from_chars(text, end, v);
          figure += static_cast<uint64_t>(v);
          KeepColumn(row + 1, static_cast<size_t>(col), static_cast<double>(v));
          break;
        }
        case kFloat4Type:
        case kFloat8Type:
        case kNumericType: {
          double v = 0;
          std::from_chars(text, end, v);
          uint64_t bits;
          std::memcpy(&bits, &v, sizeof bits);
          figure += bits;
          KeepColumn(row + 1, static_cast<size_t>(col), v);
          break;
        }
        case kBoolType:
          figure += *text == 't' ? 1 : 0;
          break;
        default:
          figure += static_cast<uint64_t>(length) + static_cast<unsigned char>(*text);
          break;
      }
    }
  }
  if (rows != nullptr) *rows = n;
  return figure;
}

uint64_t LibpqFloor::Run(int plan, size_t call) {
  uint64_t figure = 0;
  for (const Step& step : plans_[plan][call]) figure += Execute(step, nullptr);
  return figure;
}

std::string LibpqFloor::RunChecked(int plan, size_t call) {
  for (const Step& step : plans_[plan][call]) {
    int64_t rows = 0;
    Execute(step, &rows);
    if (std::string differs = RowsDiffer(*step.recorded, rows); !differs.empty()) return differs;
  }
  return {};
}

}  // namespace quorstock::bench
