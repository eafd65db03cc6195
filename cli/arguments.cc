/*
 * Turns command words into typed Values for operation parameters. ParseArgument checks one word
 * against its parameter's type. It uses ParseInteger for the two integer widths, and
 * IsDecimalNumber followed by from_chars for doubles. CallArguments walks an operation's
 * parameters in order and leaves each object parameter as an empty Argument. Given words are
 * converted and already-typed values pass through. The walk stops at the first optional parameter
 * that has no argument, and any arguments left over are appended unconverted.
 */
#include "cli/arguments.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "quorstock/failure.h"

namespace quorstock::cli {

std::optional<int64_t> ParseInteger(const std::string& text, int64_t lo, int64_t hi) {
  int64_t i = 0;
  // One sign at most: from_chars reads a "-" of its own, so "+-5" would be -5.
  const bool plus = text.size() > 1 && text[0] == '+' && IsAsciiDigit(text[1]);
  const char* begin = text.data() + (plus ? 1 : 0);
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), i);
  // Trailing characters fail, so "12x" is rejected, as is a value outside [lo, hi], such as 40000
  // for a 16-bit parameter.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || i < lo || i > hi) {
    return std::nullopt;
  }
  return i;
}

// Checked in one pass: a backtracking matcher recurses once per character
// and overflows the stack on a long argument.
bool IsDecimalNumber(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  // Accepts "5", "-.5", "5." and "1e+3"; rejects ".", "1e" and "1e+" because the exponent needs a
  // digit.
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < n && IsAsciiDigit(text[i])) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && IsAsciiDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (i == n || !IsAsciiDigit(text[i])) return false;
    while (i < n && IsAsciiDigit(text[i])) ++i;
  }
  return i == n;
}

Value ParseArgument(const std::string& text, const ParamSpec& p) {
  auto fail = [&]() -> UsageError {
    return UsageError("argument " + p.name + " must be " + ParamTypeName(p.type) + ", got '" +
                          text + "'",
                      kTypeMismatch);
  };
  switch (p.type) {
    case ParamType::kText:
      return Value(text);
    case ParamType::kDouble: {
      if (!IsDecimalNumber(text)) throw fail();
      // from_chars for double does not take a leading '+', so it is skipped; text cannot be empty
      // here because IsDecimalNumber rejects it. A number that does not fit a double, such as
      // "1e999", fails in from_chars.
      const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
      double d = 0;
      auto [end, ec] = std::from_chars(begin, text.data() + text.size(), d);
      if (ec != std::errc() || end != text.data() + text.size()) throw fail();
      return Value(d);
    }
    case ParamType::kBoolean:
      // "-1" is accepted as true as well as "1"; any other spelling fails.
      if (text == "true" || text == "-1" || text == "1") return Value(true);
      if (text == "false" || text == "0") return Value(false);
      throw fail();
    case ParamType::kInt16:
    case ParamType::kInt32: {
      const bool narrow = p.type == ParamType::kInt16;
      const auto i =
          ParseInteger(text, narrow ? INT16_MIN : INT32_MIN, narrow ? INT16_MAX : INT32_MAX);
      if (!i) throw fail();
      // The range was checked against the parameter's own width, so the cast keeps the value.
      return narrow ? Value(static_cast<int16_t>(*i)) : Value(static_cast<int32_t>(*i));
    }
    // No word can stand for an object, so this case ends in the type error below.
    case ParamType::kObject:
      break;
  }
  throw fail();
}

std::vector<Argument> CallArguments(const OperationSpec& op,
                                    const std::vector<GivenArgument>& given) {
  std::vector<Argument> args;
  size_t next = 0;
  for (const auto& p : op.params) {
    // An object parameter takes no given argument; its empty Argument holds the place for the kit.
    if (p.type == ParamType::kObject) {
      args.push_back(Argument{});
    } else if (next < given.size()) {
      const GivenArgument& g = given[next++];
      // Only words are parsed; typed values from batch are passed on unchecked.
      args.push_back(Argument{g.word ? ParseArgument(g.value.AsText(), p) : g.value, nullptr});
    } else if (p.optional) {
      // Later parameters get no entry, object parameters included.
      break;  // the rest are optional too and take their defaults
    } else {
      throw UsageError("missing argument " + p.name + " for " + op.name, kWrongArgCount);
    }
  }
  // Leftover arguments are added unconverted, so the count stays visible to the binder.
  for (; next < given.size(); ++next) {
    args.push_back(Argument{given[next].value, nullptr});
  }
  return args;
}

}  // namespace quorstock::cli
