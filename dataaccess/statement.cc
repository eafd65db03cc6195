#include "quorstock/statement.h"

#include "platform/number_text.h"
#include "platform/spares.h"

namespace quorstock {
namespace {

using SpareTexts = Spares<std::string, 320>;
using SpareValues = Spares<std::vector<Value>, 6>;

}  // namespace

void Statement::Reserve() {
  sql_ = SpareTexts::Take();
  params_ = SpareValues::Take();
}

Statement::~Statement() {
  SpareTexts::Give(sql_);
  SpareValues::Give(params_);
}

Statement& Statement::Code(std::string_view code) { return Bind(Value(std::string(code))); }

Statement& Statement::Bind(Value value) {
  sql_.push_back('?');
  params_.push_back(std::move(value));
  return *this;
}

// Numbers are bound like codes, so that no value changes the text of a
// statement and one prepared statement serves every call of its shape. The
// value bound is the one the statement's number text would have denoted.
// A marker can never join a "-" before it into a comment, as a negative
// number written into the text could.
Statement& Statement::Number(double x) { return Bind(Value(FifteenDigitValue(x))); }

Statement& Statement::Integer(int32_t i) { return Bind(Value(i)); }

Statement& Statement::UpdateLock() {
  sql_.append(" WITH (UPDLOCK, HOLDLOCK)");
  return *this;
}

}  // namespace quorstock
