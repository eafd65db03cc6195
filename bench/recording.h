#ifndef QUORSTOCK_BENCH_RECORDING_H_
#define QUORSTOCK_BENCH_RECORDING_H_

// What each call ran: the library's statement trace, recorded call by call
// in one pass at set-up and turned into plain data (statement text in the
// engine's dialect, bound values, rows) that the floors replay without any
// library code.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/workload.h"
#include "dataaccess/dialect.h"
#include "quorstock/cls_stock.h"
#include "quorstock/kit.h"
#include "quorstock/message_box.h"

namespace quorstock::bench {

struct Param {
  enum Kind { kNull, kInt, kDouble, kText } kind = kNull;
  int32_t i = 0;  // every integer the library binds is 32-bit
  double d = 0;
  std::string text;
};

struct RecordedStatement {
  std::string sql;  // in the engine's dialect
  bool control = false;
  std::vector<Param> params;
  int64_t rows = 0;  // returned by a query, changed by any other statement
};

using RecordedCall = std::vector<RecordedStatement>;

struct Recording {
  std::vector<RecordedCall> calls;
  double statements_per_call = 0;  // transaction controls included
  double controls_per_call = 0;
};

// A message box that answers the first button and keeps every text, so
// that a benchmark can tell that its calls ran without a complaint.
class MessageLog : public MessageBox {
 public:
  Answer Show(const std::string& text, Buttons buttons, Icon, const std::string&) override {
    ++count;
    last = text;
    return FirstButton(buttons);
  }
  uint64_t count = 0;
  std::string last;
};

// One traced statement as the floors replay it: in the engine's dialect
// (controls are traced in it already), with its values and rows.
RecordedStatement Recorded(const TraceEvent& e, Dialect dialect);

// Runs every call of `calls` once through `stock` on `connection`, with the
// connection's trace on, and keeps what each call ran. The trace is off
// again when it returns. Throws std::runtime_error when a call showed a
// message: a workload that the library complains about measures nothing.
Recording Record(Op op, clsStock& stock, Connection& connection, MessageLog& log,
                 const std::vector<Call>& calls, Dialect dialect);

}  // namespace quorstock::bench

#endif  // QUORSTOCK_BENCH_RECORDING_H_
