// Number texts and mask rounding. For every finite double: the 15-digit
// form is the exact binary value rounded half away from zero; its number
// text reads back as a finite double, its 15-digit value (the top of the
// range excepted, which overflows), and writes the same text again; mask
// rounding agrees with the text FormatWithMask writes, stays within half a
// unit and is idempotent; halves-to-even integer rounding accepts exactly
// its range. A non-finite double is refused with failure 5 (6 for the
// integer roundings). Any text reads without throwing as a leading number,
// and the strict reader throws nothing but 13 or 6.
//
// Input: "b", eight bytes of a double (any bits) and a mask; or a text
// "NUMBER|MASK" (the mask may be left out).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/number_text.h"
#include "platform/text.h"
#include "quorstock/failure.h"

namespace quorstock::fuzz {
namespace {

std::string Show(double x) {
  char buffer[80];
  std::snprintf(buffer, sizeof buffer, "x = %.17g (%a)", x, x);
  return buffer;
}

// The 15-digit form worked out from glibc's exact decimal expansion of x
// (a double has at most 767 significant digits), rounded half away from
// zero.
DecimalForm ExactForm(double x) {
  static char buffer[900];
  std::snprintf(buffer, sizeof buffer, "%.780e", std::fabs(x));
  std::string digits;
  const char* p = buffer;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits += *p;
  }
  DecimalForm form;
  form.negative = std::signbit(x);
  form.exponent = std::atoi(p + 1);
  form.digits = digits.substr(0, kSignificantDigits);
  if (x == 0) return form;
  if (digits[kSignificantDigits] >= '5') {
    size_t i = form.digits.size();
    while (i > 0 && form.digits[i - 1] == '9') form.digits[--i] = '0';
    if (i == 0) {
      form.digits.insert(form.digits.begin(), '1');
      form.digits.pop_back();
      ++form.exponent;
    } else {
      ++form.digits[i - 1];
    }
  }
  return form;
}

// Plain "-?D+(.D*[1-9])?" without needless leading zeros, or
// "-?[1-9](.D*[1-9])?E[+-]D+"; at most 15 significant digits; never "-0".
bool IsNumberText(std::string_view t) {
  if (t.starts_with('-')) t.remove_prefix(1);
  const size_t e = t.find('E');
  std::string_view mantissa = t.substr(0, e);
  const size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  if (whole.empty() || (whole.size() > 1 && whole[0] == '0')) return false;
  for (char c : whole) {
    if (!IsAsciiDigit(c)) return false;
  }
  if (point != std::string_view::npos) {
    const std::string_view fraction = mantissa.substr(point + 1);
    if (fraction.empty() || fraction.back() == '0') return false;
    for (char c : fraction) {
      if (!IsAsciiDigit(c)) return false;
    }
  }
  size_t significant = 0;
  bool leading = true;
  for (char c : mantissa) {
    if (c == '.' || (leading && c == '0')) continue;
    leading = false;
    ++significant;
  }
  if (significant > static_cast<size_t>(kSignificantDigits)) return false;
  if (e == std::string_view::npos) return true;
  if (whole.size() != 1 || whole[0] == '0') return false;
  std::string_view exponent = t.substr(e + 1);
  if (exponent.size() < 2 || (exponent[0] != '+' && exponent[0] != '-')) return false;
  exponent.remove_prefix(1);
  if (exponent[0] == '0') return false;
  for (char c : exponent) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

int MaskDecimals(std::string_view mask) {
  const size_t point = mask.find('.');
  if (point == std::string_view::npos) return 0;
  int decimals = 0;
  for (char c : mask.substr(point + 1)) decimals += c == '0' ? 1 : 0;
  return decimals;
}

// "-?" then the whole digits (grouped by threes with "," when the mask's
// whole part has a ","), then "." and exactly the mask's decimals.
bool IsFormatted(std::string_view text, std::string_view mask) {
  const int decimals = MaskDecimals(mask);
  const bool grouped = mask.substr(0, mask.find('.')).find(',') != std::string_view::npos;
  if (text.starts_with('-')) text.remove_prefix(1);
  const size_t point = text.find('.');
  if ((point != std::string_view::npos) != (decimals > 0)) return false;
  std::string_view whole = text.substr(0, point);
  std::string digits;
  for (size_t i = 0; i < whole.size(); ++i) {
    const size_t from_end = whole.size() - i;
    if (grouped && from_end % 4 == 0) {
      if (whole[i] != ',') return false;
      continue;
    }
    if (!IsAsciiDigit(whole[i])) return false;
    digits += whole[i];
  }
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
  if (grouped && whole.size() % 4 == 0) return false;  // a leading ","
  if (decimals > 0) {
    const std::string_view fraction = text.substr(point + 1);
    if (fraction.size() != static_cast<size_t>(decimals)) return false;
    for (char c : fraction) {
      if (!IsAsciiDigit(c)) return false;
    }
  }
  return true;
}

void CheckNonFinite(double x) {
  QS_REQUIRE(FailureOf([&] { ToDecimalForm(x); }) == kInvalidArgument, Show(x));
  QS_REQUIRE(FailureOf([&] { NumberText(x); }) == kInvalidArgument, Show(x));
  QS_REQUIRE(FailureOf([&] { PaddedNumberText(x); }) == kInvalidArgument, Show(x));
  QS_REQUIRE(FailureOf([&] { FifteenDigitValue(x); }) == kInvalidArgument, Show(x));
  QS_REQUIRE(FailureOf([&] { LeadingNumberOfNumberText(x); }) == kInvalidArgument, Show(x));
  QS_REQUIRE(FailureOf([&] { FormatWithMask(x, "##,##0.00"); }) == kInvalidArgument, Show(x));
  QS_REQUIRE(FailureOf([&] { RoundToMask(x, "##,##0.00"); }) == kInvalidArgument, Show(x));
  QS_REQUIRE(FailureOf([&] { RoundToInt16(x); }) == kOverflow, Show(x));
  QS_REQUIRE(FailureOf([&] { RoundToInt32(x); }) == kOverflow, Show(x));
}

void CheckDecimalForm(double x) {
  const DecimalForm form = ToDecimalForm(x);
  const DecimalForm exact = ExactForm(x);
  QS_REQUIRE(form.digits == exact.digits && form.exponent == exact.exponent &&
                 form.negative == exact.negative,
             Show(x) + ": " + form.digits + "E" + std::to_string(form.exponent) + ", exactly " +
                 exact.digits + "E" + std::to_string(exact.exponent));
}

void CheckNumberText(double x) {
  const std::string text = NumberText(x);
  QS_REQUIRE(IsNumberText(text), Show(x) + " -> " + text);
  double fifteen = 0;
  const int fifteen_failure = FailureOf([&] { fifteen = FifteenDigitValue(x); });
  double parsed = 0;
  const int parse_failure = FailureOf([&] { parsed = ParseNumber(text); });
  QS_REQUIRE(fifteen_failure == parse_failure && (parse_failure == 0 || parse_failure == kOverflow),
             Show(x) + " -> " + text + ": failures " + std::to_string(fifteen_failure) + ", " +
                 std::to_string(parse_failure));
  if (parse_failure == 0) {
    QS_REQUIRE(std::isfinite(parsed) && parsed == fifteen,
               Show(x) + " -> " + text + " reads " + Show(parsed) + ", 15 digits " + Show(fifteen));
    // A 15-digit value is its own form, in the normal range.
    if (fifteen == 0 || std::isnormal(fifteen)) {
      QS_REQUIRE(NumberText(fifteen) == text, Show(x) + " -> " + text + ", again " +
                                                  NumberText(fifteen));
    }
  }
  const double leading = TextToNumber(text);
  QS_REQUIRE(std::isfinite(leading) && leading == LeadingNumberOfNumberText(x),
             Show(x) + " -> " + text);
  const std::string padded = PaddedNumberText(x);
  QS_REQUIRE(padded == PadNumberText(text), Show(x) + " -> " + padded);
  QS_REQUIRE(TextToNumber(padded) == leading, Show(x) + " -> " + padded);
  double parsed_padded = 0;
  QS_REQUIRE(FailureOf([&] { parsed_padded = ParseNumber(padded); }) == parse_failure &&
                 parsed_padded == parsed,
             Show(x) + " -> " + padded);
  QS_REQUIRE(DecimalPlaces(padded) >= 0, padded);
}

void CheckMask(double x, std::string_view mask) {
  const std::string label = Show(x) + ", mask \"" + std::string(mask) + "\"";
  const std::string text = FormatWithMask(x, mask);
  QS_REQUIRE(IsFormatted(text, mask), label + " -> " + text);
  double read = 0;
  const int read_failure = FailureOf([&] { read = ParseNumber(text); });
  double rounded = 0;
  const int round_failure = FailureOf([&] { rounded = RoundToMask(x, mask); });
  QS_REQUIRE(read_failure == round_failure && (round_failure == 0 || round_failure == kOverflow),
             label + " -> " + text + ": failures " + std::to_string(read_failure) + ", " +
                 std::to_string(round_failure));
  if (round_failure != 0) return;
  QS_REQUIRE(std::isfinite(rounded) && read == rounded &&
                 std::signbit(read) == std::signbit(rounded),
             label + " -> " + text + ", rounds to " + Show(rounded));
  QS_REQUIRE(text.starts_with('-') == std::signbit(rounded), label + " -> " + text);
  const int decimals = MaskDecimals(mask);
  if (decimals <= 300) {
    const double unit = std::pow(10.0, -decimals);
    const double bound = 0.5 * unit * (1 + 1e-9) +
                         1e-14 * std::max(std::fabs(x), std::fabs(rounded));
    QS_REQUIRE(std::fabs(rounded - x) <= bound, label + " rounds to " + Show(rounded));
  }
  if (rounded == 0 || std::isnormal(rounded)) {
    QS_REQUIRE(RoundToMask(rounded, mask) == rounded, label + " rounds to " + Show(rounded) +
                                                          ", then " +
                                                          Show(RoundToMask(rounded, mask)));
    QS_REQUIRE(FormatWithMask(rounded, mask) == text,
               label + " -> " + text + ", then " + FormatWithMask(rounded, mask));
  }
}

// Accepted exactly on [lowest - 0.5, highest + 0.5): both ends are even
// ties that round towards the range, the upper one away from it.
template <typename Int, typename Round>
void CheckIntegerRounding(double x, Round round) {
  constexpr double kLowest = std::numeric_limits<Int>::min();
  constexpr double kHighest = std::numeric_limits<Int>::max();
  Int value = 0;
  const int failure = FailureOf([&] { value = round(x); });
  const bool in_range = x >= kLowest - 0.5 && x < kHighest + 0.5;
  QS_REQUIRE(failure == (in_range ? 0 : kOverflow), Show(x) + ": failure " +
                                                        std::to_string(failure));
  if (failure != 0) return;
  const double distance = std::fabs(static_cast<double>(value) - x);
  QS_REQUIRE(distance < 0.5 || (distance == 0.5 && value % 2 == 0),
             Show(x) + " -> " + std::to_string(value));
}

void CheckDouble(double x, std::string_view mask, bool has_mask) {
  if (!std::isfinite(x)) {
    CheckNonFinite(x);
    return;
  }
  CheckDecimalForm(x);
  CheckNumberText(x);
  for (int n : {0, 2, 5}) CheckMask(x, FormatMask(n));
  if (has_mask) CheckMask(x, mask);
  CheckIntegerRounding<int16_t>(x, RoundToInt16);
  CheckIntegerRounding<int32_t>(x, RoundToInt32);
}

void CheckText(std::string_view text) {
  const std::string label = "text \"" + std::string(text) + "\"";
  double leading = 0;
  QS_REQUIRE(FailureOf([&] { leading = TextToNumber(text); }) == 0 && std::isfinite(leading),
             label);
  double strict = 0;
  const int failure = FailureOf([&] { strict = ParseNumber(text); });
  QS_REQUIRE(failure == 0 || failure == kTypeMismatch || failure == kOverflow,
             label + ": failure " + std::to_string(failure));
  if (failure == 0) {
    QS_REQUIRE(std::isfinite(strict), label);
    // Without thousands separators both readers see the same number.
    if (text.find(',') == std::string_view::npos) {
      QS_REQUIRE(strict == leading && std::signbit(strict) == std::signbit(leading),
                 label + ": strict " + Show(strict) + ", leading " + Show(leading));
    }
  }
  QS_REQUIRE(DecimalPlaces(text) >= 0, label);
}

}  // namespace
}  // namespace quorstock::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorstock;
  using namespace quorstock::fuzz;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size >= 9 && input[0] == 'b') {
    double x = 0;
    std::memcpy(&x, data + 1, sizeof x);
    CheckDouble(x, input.substr(9), size > 9);
    return 0;
  }
  const size_t bar = input.find('|');
  const std::string_view number = input.substr(0, bar);
  const std::string_view mask = bar == std::string_view::npos ? "" : input.substr(bar + 1);
  CheckText(number);
  CheckDouble(TextToNumber(number), mask, bar != std::string_view::npos);
  return 0;
}
