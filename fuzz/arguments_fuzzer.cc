// The command's reading of call arguments. Whatever a word is, it is
// either taken or refused with a usage error naming the parameter; a taken
// double is finite and is the number the platform's strict reader sees in
// the word; a taken integer is a decimal integer within the parameter's
// range, and every such integer is taken; booleans are their five
// spellings; texts stay as given. Words run to 100,000 characters.
//
// Input: one byte (the parameter type in its low three bits; with the high
// four bits 1000, the word repeated to 100,000 characters), then the word.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "cli/arguments.h"
#include "fuzz/fuzz_check.h"
#include "platform/number_text.h"
#include "platform/text.h"
#include "quorstock/dispatch.h"

namespace quorstock::fuzz {
namespace {

constexpr size_t kLongWord = 100'000;

// The decimal integer a word spells ("[+-]digits"), as sign and digits
// without leading zeros; false when it spells none.
bool DecimalInteger(std::string_view word, bool* negative, std::string* digits) {
  *negative = false;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    *negative = word[0] == '-';
    word.remove_prefix(1);
  }
  if (word.empty()) return false;
  for (char c : word) {
    if (!IsAsciiDigit(c)) return false;
  }
  const size_t first = word.find_first_not_of('0');
  *digits = first == std::string_view::npos ? "0" : std::string(word.substr(first));
  if (*digits == "0") *negative = false;
  return true;
}

// Whether a decimal integer lies in [lo, hi], by its digits.
bool InRange(bool negative, const std::string& digits, int64_t lo, int64_t hi) {
  if (digits.size() > 18) return false;
  const int64_t magnitude = std::stoll(digits);
  const int64_t value = negative ? -magnitude : magnitude;
  return value >= lo && value <= hi;
}

void Check(const std::string& word, ParamType type) {
  ParamSpec p;
  p.name = "qty";
  p.type = type;
  const std::string label = std::string(ParamTypeName(type)) + " \"" + word.substr(0, 200) + "\"";
  bool taken = false;
  Value value;
  try {
    value = cli::ParseArgument(word, p);
    taken = true;
  } catch (const cli::UsageError& e) {
    QS_REQUIRE(e.message.starts_with("argument qty must be " + std::string(ParamTypeName(type))),
               label + ": " + e.message.substr(0, 200));
  }
  switch (type) {
    case ParamType::kText:
      QS_REQUIRE(taken && value == Value(word), label);
      break;
    case ParamType::kDouble:
      if (!cli::IsDecimalNumber(word)) {
        QS_REQUIRE(!taken, label);
      } else if (taken) {
        const double d = value.AsDouble();
        QS_REQUIRE(std::isfinite(d), label);
        QS_REQUIRE(ParseNumber(word) == d, label);
      }
      break;
    case ParamType::kBoolean: {
      const bool spelt = word == "true" || word == "false" || word == "-1" || word == "0" ||
                         word == "1";
      QS_REQUIRE(taken == spelt, label);
      if (taken) QS_REQUIRE(value.AsBool() == (word == "true" || word == "-1" || word == "1"), label);
      break;
    }
    case ParamType::kInt16:
    case ParamType::kInt32: {
      const bool narrow = type == ParamType::kInt16;
      const int64_t lo = narrow ? std::numeric_limits<int16_t>::min()
                                : std::numeric_limits<int32_t>::min();
      const int64_t hi = narrow ? std::numeric_limits<int16_t>::max()
                                : std::numeric_limits<int32_t>::max();
      bool negative = false;
      std::string digits;
      const bool integer = DecimalInteger(word, &negative, &digits);
      QS_REQUIRE(taken == (integer && InRange(negative, digits, lo, hi)), label);
      if (taken) {
        const int64_t got = narrow ? value.AsInt16() : value.AsInt32();
        QS_REQUIRE(std::to_string(got) == (negative ? "-" : "") + digits,
                   label + " -> " + std::to_string(got));
      }
      break;
    }
    case ParamType::kObject:
      QS_REQUIRE(!taken, label);
      break;
  }
}

}  // namespace
}  // namespace quorstock::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorstock;
  using namespace quorstock::fuzz;
  if (size == 0) return 0;
  constexpr ParamType kTypes[] = {ParamType::kText,  ParamType::kDouble, ParamType::kBoolean,
                                  ParamType::kInt16, ParamType::kInt32,  ParamType::kObject};
  const ParamType type = kTypes[(data[0] & 0x07) % 6];
  std::string word(reinterpret_cast<const char*>(data + 1), size - 1);
  // A long word costs a hundred short ones, so one input in sixteen is one.
  if ((data[0] & 0xF0) == 0x80 && !word.empty()) {
    std::string long_word;
    while (long_word.size() < kLongWord) long_word += word;
    long_word.resize(kLongWord);
    word = std::move(long_word);
  }
  Check(word, type);
  return 0;
}
