/*
 * Turns one pass of library calls into replayable data. Record installs a trace callback on the
 * connection and points it at a fresh per-call list before each Invoke. Each traced statement is
 * converted by Recorded, which binds values through ToParam. Any message shown aborts the pass,
 * and the trace is cleared on both the normal and the throwing path.
 */
#include "bench/recording.h"

#include <stdexcept>

namespace quorstock::bench {
namespace {

// Empty and null both bind as null, booleans become the integers 1 and 0, and 16-bit values widen
// into the 32-bit field.
Param ToParam(const Value& v) {
  Param p;
  switch (v.kind()) {
    case Value::Kind::kEmpty:
    case Value::Kind::kNull:
      p.kind = Param::kNull;
      break;
    case Value::Kind::kBoolean:
      p.kind = Param::kInt;
      p.i = v.AsBool() ? 1 : 0;
      break;
    case Value::Kind::kInt16:
      p.kind = Param::kInt;
      p.i = v.AsInt16();
      break;
    case Value::Kind::kInt32:
      p.kind = Param::kInt;
      p.i = v.AsInt32();
      break;
    case Value::Kind::kDouble:
      p.kind = Param::kDouble;
      p.d = v.AsDouble();
      break;
    case Value::Kind::kText:
      p.kind = Param::kText;
      p.text = v.AsText();
      break;
  }
  return p;
}

}  // namespace

RecordedStatement Recorded(const TraceEvent& e, Dialect dialect) {
  RecordedStatement s;
  s.control = e.control;
  s.sql = e.control ? e.sql : RewriteSql(e.sql, dialect);
  s.rows = e.rows;
  for (const Value& v : e.params) s.params.push_back(ToParam(v));
  return s;
}

Recording Record(Op op, clsStock& stock, Connection& connection, MessageLog& log,
                 const std::vector<Call>& calls, Dialect dialect) {
  Recording recording;
  RecordedCall* current = nullptr;
  uint64_t statements = 0, controls = 0;
  connection.SetTrace([&](const TraceEvent& e) {
    current->push_back(Recorded(e, dialect));
    ++statements;
    if (e.control) ++controls;
  });
  const uint64_t messages = log.count;
  try {
    for (const Call& call : calls) {
      // Moving `current` to a new entry before each call is what splits the single trace stream
      // into one statement list per call.
      current = &recording.calls.emplace_back();
      Invoke(op, stock, connection, call);
      if (log.count != messages) {
        // Comparing against the count taken before the loop catches a message from any call, not
        // only the last.
        throw std::runtime_error("the library showed a message while recording: " + log.last);
      }
    }
  } catch (...) {
    connection.SetTrace(nullptr);
    throw;
  }
  connection.SetTrace(nullptr);
  // At least one, so an empty call list gives averages of zero instead of dividing by zero; 10
  // calls that ran 35 statements give 3.5.
  const auto n = static_cast<double>(std::max<size_t>(calls.size(), 1));
  recording.statements_per_call = static_cast<double>(statements) / n;
  recording.controls_per_call = static_cast<double>(controls) / n;
  return recording;
}

}  // namespace quorstock::bench
