#include "dataaccess/sqlite/str_function.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/number_text.h"

namespace quorstock {
namespace {

constexpr int kDefaultLength = 10;
constexpr int kDefaultDecimals = 0;
constexpr int kMaxLength = 8000;
constexpr int kMaxDecimals = 16;

// |x| as the digits of its decimal form, split at the decimal point. Rounding
// works on these digits rather than on the double, so 2.345 (stored as
// 2.34499999...) rounds the way a user reading "2.345" expects, and exactly
// as the service's own mask rounding does.
struct DecimalDigits {
  std::string whole;
  std::string fraction;
};

DecimalDigits SplitAtPoint(const DecimalForm& form) {
  const std::string& digits = form.digits;
  const int exponent = form.exponent;
  const int whole_count = exponent + 1;
  const int digit_count = static_cast<int>(digits.size());
  DecimalDigits result;
  if (whole_count <= 0) {
    result.fraction = std::string(-whole_count, '0') + digits;
  } else if (whole_count >= digit_count) {
    result.whole = digits + std::string(whole_count - digit_count, '0');
  } else {
    result.whole = digits.substr(0, whole_count);
    result.fraction = digits.substr(whole_count);
  }
  return result;
}

// The value with exactly `decimals` places, rounded half away from zero.
// A result that rounds to zero is written without a sign ("0.00", not
// "-0.00"): the text feeds comparisons and displays where a negative zero
// would only look like a different quantity.
std::string RoundedText(const DecimalDigits& value, bool negative, size_t decimals) {
  std::string kept = value.whole + value.fraction.substr(0, decimals);
  kept.append(decimals - std::min(decimals, value.fraction.size()), '0');
  if (decimals < value.fraction.size() && value.fraction[decimals] >= '5') {
    size_t i = kept.size();
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0) {
      kept.insert(kept.begin(), '1');
    } else {
      ++kept[i - 1];
    }
  }
  std::string whole = kept.substr(0, kept.size() - decimals);
  const std::string fraction = kept.substr(kept.size() - decimals);
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
  if (whole.empty()) whole.push_back('0');  // not = "0": a false -Wrestrict in gcc 12 -O3

  std::string text;
  if (negative && kept.find_first_not_of('0') != std::string::npos) text += '-';
  text += whole;
  if (decimals > 0) {
    text += '.';
    text += fraction;
  }
  return text;
}

void StrFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  for (int i = 0; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) {
      sqlite3_result_null(context);
      return;
    }
  }
  const double x = sqlite3_value_double(argv[0]);
  // Clamped in 64 bits first so a huge argument cannot wrap into the valid
  // range on its way to int.
  const int64_t length = argc > 1 ? sqlite3_value_int64(argv[1]) : kDefaultLength;
  const int64_t decimals = argc > 2 ? sqlite3_value_int64(argv[2]) : kDefaultDecimals;
  const std::optional<std::string> text =
      SqlServerStr(x, static_cast<int>(std::clamp<int64_t>(length, 0, kMaxLength + 1)),
                   static_cast<int>(std::clamp<int64_t>(decimals, -1, kMaxDecimals + 1)));
  if (!text) {
    sqlite3_result_null(context);
    return;
  }
  sqlite3_result_text(context, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
}

}  // namespace

std::optional<std::string> SqlServerStr(double x, int length, int decimals) {
  if (length < 1 || length > kMaxLength) return std::nullopt;
  // SQL Server's float has no NaN or infinity, so there is no text to imitate;
  // NULL keeps such a value from posing as a number in a result.
  if (!std::isfinite(x)) return std::nullopt;
  decimals = std::clamp(decimals, 0, kMaxDecimals);

  const DecimalForm form = ToDecimalForm(x);
  const DecimalDigits digits = SplitAtPoint(form);
  const bool negative = form.negative;
  // Fewer places can carry into the whole part (99.96 -> 100.0), so each
  // width is tried on its own rounding of the original digits, never on an
  // already rounded text.
  const size_t width = static_cast<size_t>(length);
  for (int places = decimals; places >= 0; --places) {
    const std::string text = RoundedText(digits, negative, static_cast<size_t>(places));
    if (text.size() <= width) return std::string(width - text.size(), ' ') + text;
  }
  return std::string(length, '*');
}

int RegisterStrFunction(sqlite3* db) {
  for (int argument_count = 1; argument_count <= 3; ++argument_count) {
    const int rc =
        sqlite3_create_function_v2(db, "STR", argument_count, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                   nullptr, StrFunction, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

}  // namespace quorstock
