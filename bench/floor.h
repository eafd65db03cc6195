#ifndef QUORSTOCK_BENCH_FLOOR_H_
#define QUORSTOCK_BENCH_FLOOR_H_

// The floor an operation is measured against: the statements a call of the
// library ran, in the same transactions, replayed through the engine's raw
// C API with every statement prepared once, every parameter bound and
// every row and column read, as any client of the database has to. No
// library code runs in a replay.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bench/recording.h"

namespace quorstock::bench {

// The empty text when a replayed statement touched as many rows as the
// library's did, else what differs.
inline std::string RowsDiffer(const RecordedStatement& recorded, int64_t replayed_rows) {
  if (recorded.control || replayed_rows == recorded.rows) return {};
  return "the library's statement gave " + std::to_string(recorded.rows) + " rows, the replay " +
         std::to_string(replayed_rows) + ": " + recorded.sql;
}

class Floor {
 public:
  virtual ~Floor() = default;
  // Prepares every statement of `recording`, which must outlive the floor,
  // and returns the plan's number. Throws std::runtime_error.
  virtual int Load(const Recording& recording) = 0;
  // Runs the statements of call `call` of plan `plan`; returns a figure of
  // what was read. Throws std::runtime_error when the database refuses.
  virtual uint64_t Run(int plan, size_t call) = 0;
  // Runs call `call` and compares the rows each statement returned or
  // changed with the recording: the empty text when they agree, else the
  // first difference.
  virtual std::string RunChecked(int plan, size_t call) = 0;

  // The first row of the last query, each column as a number (NaN where it
  // is NULL or text), kept once asked for: a replay among other writers
  // computes the figures it writes back from the figures it read, as any
  // client of a locked read does. Off, the single-host replays pay nothing.
  void KeepFirstRow(bool on) { keep_first_row_ = on; }
  const std::vector<double>& first_row() const { return first_row_; }

 protected:
  void StartRows(size_t columns) {
    if (keep_first_row_) first_row_.assign(columns, std::numeric_limits<double>::quiet_NaN());
  }
  void KeepColumn(int64_t row, size_t column, double value) {
    if (keep_first_row_ && row == 1) first_row_[column] = value;
  }

 private:
  bool keep_first_row_ = false;
  std::vector<double> first_row_;
};

}  // namespace quorstock::bench

#endif  // QUORSTOCK_BENCH_FLOOR_H_
