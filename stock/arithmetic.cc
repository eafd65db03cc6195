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

double LeadingNumber(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kDouble:
      return LeadingNumberOfNumberText(v.AsDouble());
    case Value::Kind::kInt16:
      return v.AsInt16();
    case Value::Kind::kInt32:
      return v.AsInt32();
    default:
      return TextToNumber(NullToText(v));
  }
}

int MaxDecimalPlacesOf(const std::string& a, const std::string& b) {
  int c = DecimalPlaces(a);
  int d = DecimalPlaces(b);
  return d < c ? c : d;
}

namespace {

// One operand as the addition reads it: the leading number of its text, and
// that number's padded number text, whose digits set the scale.
struct Operand {
  double value;
  std::string padded;
};

Operand ReadOperand(const Value& v) {
  std::string text = v.ToText();
  const double value = TextToNumber(text);
  // A double's text is its own number text already (15 digits read back
  // and written again give the same digits), so it is not written twice.
  if (v.kind() == Value::Kind::kDouble) return {value, PadNumberText(std::move(text))};
  return {value, PaddedNumberText(value)};
}

}  // namespace

double ExactAddSubOrThrow(const Value& a, const Value& b, const std::string& op) {
  if (a.IsNull() || b.IsNull()) throw Failure::InvalidUseOfNull();
  const Operand x = ReadOperand(a);
  const Operand y = ReadOperand(b);
  const int n = MaxDecimalPlacesOf(x.padded, y.padded);
  const double p = std::pow(10.0, n);
  // The operands are scaled by plain multiplication, as the operation has
  // always done. The products may carry binary error (1.005 * 1000 is
  // 1004.9999999999999), so the result is exact only to the 15 significant
  // digits through which every caller reads it.
  const double xs = x.value * p;
  const double ys = y.value * p;
  double r = xs;
  if (op == "+") r = xs + ys;
  if (op == "-") r = xs - ys;
  return r / p;
}

}  // namespace quorstock
