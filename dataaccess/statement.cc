#include "quorstock/statement.h"

#include "platform/number_text.h"

namespace quorstock {

Statement& Statement::Code(std::string_view code) { return Bind(Value(std::string(code))); }

Statement& Statement::Bind(Value value) {
  sql_.push_back('?');
  params_.push_back(std::move(value));
  return *this;
}

// A negative number right after a "-" would make "--", which starts a
// comment that swallows the rest of the statement; the parentheses keep
// "x-(-2)" one subtraction in every dialect.
void Statement::AppendNumberText(const std::string& text) {
  const bool comment_ahead =
      !text.empty() && text.front() == '-' && !sql_.empty() && sql_.back() == '-';
  if (comment_ahead) sql_.push_back('(');
  sql_.append(text);
  if (comment_ahead) sql_.push_back(')');
}

Statement& Statement::Number(double x) {
  AppendNumberText(NumberText(x));
  return *this;
}

Statement& Statement::Integer(int32_t i) {
  AppendNumberText(std::to_string(i));
  return *this;
}

Statement& Statement::UpdateLock() {
  sql_.append(" WITH (UPDLOCK, HOLDLOCK)");
  return *this;
}

}  // namespace quorstock
