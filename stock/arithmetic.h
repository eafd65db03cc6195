#ifndef QUORSTOCK_STOCK_ARITHMETIC_H_
#define QUORSTOCK_STOCK_ARITHMETIC_H_

// Value helpers and decimal-exact addition. Pure; thread-safe.

#include <string>

#include "quorstock/value.h"

namespace quorstock {

// The empty text for NULL (and Empty), otherwise the value's text (a number
// as its number text).
std::string NullToText(const Value& value);
// NULL for the empty text, otherwise the text.
Value EmptyToNull(const std::string& text);

// The leading number of a value's text, TextToNumber(NullToText(v)),
// without writing the text of a number.
double LeadingNumber(const Value& v);

// max(DecimalPlaces(a), DecimalPlaces(b)).
int MaxDecimalPlacesOf(const std::string& a, const std::string& b);

// a op b computed on operands scaled by 10^n, n the larger decimal-place
// count of their padded number texts, then scaled back: 0.1 + 0.2 gives the
// double nearest 0.3. `op` "+" adds, "-" subtracts, anything else returns a.
// Operands are read as the leading number of their text (Empty and "" read
// as 0). Throws Failure(94) for a NULL operand.
double ExactAddSubOrThrow(const Value& a, const Value& b, const std::string& op);

}  // namespace quorstock

#endif  // QUORSTOCK_STOCK_ARITHMETIC_H_
