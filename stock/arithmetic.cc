#include "stock/arithmetic.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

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
    case Value::Kind::kText:
      return TextToNumber(v.AsText());
    default:
      return 0;  // NULL and Empty read as "", a boolean as "True" or "False"
  }
}

int MaxDecimalPlacesOf(const std::string& a, const std::string& b) {
  int c = DecimalPlaces(a);
  int d = DecimalPlaces(b);
  return d < c ? c : d;
}

namespace {

// One operand as the addition reads it: the leading number of its text, and
// that number's padded number text, whose digits set the scale. Both on the
// stack: no text of the operand is kept.
struct Operand {
  double value;
  char padded[kNumberTextCapacity];
  size_t size;
  std::string_view Padded() const { return std::string_view(padded, size); }
};

// The value's text (Value::ToText) for every kind but NULL, written into
// `buffer` where it is not held by the value.
std::string_view TextOf(const Value& v, char* buffer) {
  switch (v.kind()) {
    case Value::Kind::kText:
      return v.AsText();
    case Value::Kind::kDouble:
      return std::string_view(buffer, WriteNumberText(v.AsDouble(), buffer));
    case Value::Kind::kInt16:
    case Value::Kind::kInt32: {
      const int32_t i = v.kind() == Value::Kind::kInt16 ? v.AsInt16() : v.AsInt32();
      return std::string_view(buffer, std::to_chars(buffer, buffer + 16, i).ptr - buffer);
    }
    case Value::Kind::kBoolean:
      return v.AsBool() ? "True" : "False";
    case Value::Kind::kEmpty:
      return "";
    case Value::Kind::kNull:
      break;
  }
  throw Failure::InvalidUseOfNull();
}

void ReadOperand(const Value& v, Operand& operand) {
  char buffer[kNumberTextCapacity];
  const std::string_view text = TextOf(v, buffer);
  operand.value = TextToNumber(text);
  // A double's text is its own number text already (15 digits read back
  // and written again give the same digits), so it is not written twice.
  operand.size = v.kind() == Value::Kind::kDouble
                     ? WritePaddedForm(text, operand.padded)
                     : WritePaddedNumberText(operand.value, operand.padded);
}

}  // namespace

double ExactAddSubOrThrow(const Value& a, const Value& b, const std::string& op) {
  if (a.IsNull() || b.IsNull()) throw Failure::InvalidUseOfNull();
  Operand x;
  Operand y;
  ReadOperand(a, x);
  ReadOperand(b, y);
  const int c = DecimalPlaces(x.Padded());
  const int d = DecimalPlaces(y.Padded());
  const int n = d < c ? c : d;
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
