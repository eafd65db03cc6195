#ifndef QUORSTOCK_STATEMENT_H_
#define QUORSTOCK_STATEMENT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorstock/value.h"

namespace quorstock {

// A statement as the library builds it: fixed SQL fragments joined in order,
// with every value bound as a parameter ("?" in the text): codes as text,
// numbers as the double their 15-digit number text denotes, identifiers as
// integers. No value ever changes the text, so one prepared statement serves
// every call of its shape. The text is in SQL Server's dialect; the kit
// rewrites it per engine.
class Statement {
 public:
  // Room for the library's longest statements and values up front, taken
  // from what the thread's earlier statements gave back, so that building
  // one costs no allocation at all once a thread has built a few.
  Statement() { Reserve(); }
  explicit Statement(std::string_view fragment) {
    Reserve();
    sql_.append(fragment);
  }
  ~Statement();
  Statement(const Statement&) = default;
  Statement(Statement&&) noexcept = default;
  Statement& operator=(const Statement&) = default;
  Statement& operator=(Statement&&) noexcept = default;

  // Appends a fixed fragment of SQL text.
  Statement& operator<<(std::string_view fragment) {
    sql_.append(fragment);
    return *this;
  }
  // Appends "?" and binds `code` as text.
  Statement& Code(std::string_view code);
  // Appends "?" and binds `value` as it is (NULL included).
  Statement& Bind(Value value);
  // Appends "?" and binds the double that the number text of `x` denotes
  // (x rounded to 15 significant digits). Throws Failure(5) for NaN or
  // infinity and Failure(6) when the rounding leaves the double range.
  Statement& Number(double x);
  // Appends "?" and binds a 32-bit integer.
  Statement& Integer(int32_t i);
  // Marks the read that an atomic step's decision rests on: appended right
  // after the table name of a single-table selection, it asks the engine to
  // lock the rows read until the step, or the host's transaction around it,
  // ends. Written as SQL Server's table hint " WITH (UPDLOCK, HOLDLOCK)";
  // the kit turns it into "FOR UPDATE" on PostgreSQL and drops it on SQLite,
  // whose atomic steps hold the database's write lock throughout.
  Statement& UpdateLock();

  const std::string& sql() const { return sql_; }
  const std::vector<Value>& params() const { return params_; }

 private:
  void Reserve();

  std::string sql_;
  std::vector<Value> params_;
};

}  // namespace quorstock

#endif  // QUORSTOCK_STATEMENT_H_
