#include "stock/arithmetic.h"

#include <cmath>

#include "platform/number_text.h"
#include "quorstock/failure.h"

namespace quorstock {

std::string NullToText(const Value& value) {
  if (value.IsNull() || value.IsEmpty()) return "";
  return value.ToText();
}

Value EmptyToNull(const std::string& text) {
  if (text.empty()) return Value::Null();
  return Value(text);
}

int MaxDecimalPlacesOf(const std::string& a, const std::string& b) {
  int c = DecimalPlaces(a);
  int d = DecimalPlaces(b);
  return d < c ? c : d;
}

double ExactAddSubOrThrow(const Value& a, const Value& b, const std::string& op) {
  if (a.IsNull() || b.IsNull()) throw Failure::InvalidUseOfNull();
  const std::string a_text = a.ToText();
  const std::string b_text = b.ToText();
  const double x = TextToNumber(a_text);
  const double y = TextToNumber(b_text);
  const int n = MaxDecimalPlacesOf(PaddedNumberText(x), PaddedNumberText(y));
  const double p = std::pow(10.0, n);
  // Each operand is scaled from its own text so that the scaled values are
  // the nearest doubles to whole numbers, not products carrying binary error.
  const double xs = TextToNumber(a_text) * p;
  const double ys = TextToNumber(b_text) * p;
  double r = xs;
  if (op == "+") r = xs + ys;
  if (op == "-") r = xs - ys;
  return r / p;
}

}  // namespace quorstock
