#ifndef QUORSTOCK_STATEMENT_H_
#define QUORSTOCK_STATEMENT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorstock/value.h"

namespace quorstock {

// A statement as the library builds it: fixed SQL fragments joined in order,
// with codes bound as parameters ("?" in the text) and numbers written as
// number text. No value ever changes the shape of the text: codes never enter
// it, and a number is rendered by NumberText, which refuses non-finite values.
// The text is in SQL Server's dialect; the kit rewrites it per engine.
class Statement {
 public:
  Statement() = default;
  explicit Statement(std::string_view fragment) : sql_(fragment) {}

  // Appends a fixed fragment of SQL text.
  Statement& operator<<(std::string_view fragment) {
    sql_.append(fragment);
    return *this;
  }
  // Appends "?" and binds `code` as text.
  Statement& Code(std::string_view code);
  // Appends "?" and binds `value` as it is (NULL included).
  Statement& Bind(Value value);
  // Appends the number text of `x`; throws Failure(5) for NaN or infinity.
  // A negative number that follows a "-" is written in parentheses, so the
  // two signs never meet as "--" (a comment).
  Statement& Number(double x);
  // Appends a 32-bit integer in plain decimal, parenthesised like Number.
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
  void AppendNumberText(const std::string& text);

  std::string sql_;
  std::vector<Value> params_;
};

}  // namespace quorstock

#endif  // QUORSTOCK_STATEMENT_H_
