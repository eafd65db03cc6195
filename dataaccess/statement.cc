#include "quorstock/statement.h"

#include "platform/number_text.h"

namespace quorstock {

Statement& Statement::Code(std::string_view code) { return Bind(Value(std::string(code))); }

Statement& Statement::Bind(Value value) {
  sql_.push_back('?');
  params_.push_back(std::move(value));
  return *this;
}

Statement& Statement::Number(double x) {
  sql_.append(NumberText(x));
  return *this;
}

Statement& Statement::Integer(int32_t i) {
  sql_.append(std::to_string(i));
  return *this;
}

}  // namespace quorstock
