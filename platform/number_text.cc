#include "platform/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "quorstock/failure.h"

namespace quorstock {
namespace {

// An exponent this large is outside double's range for any mantissa a text
// can realistically carry; saturating there keeps absurd exponent texts from
// overflowing the accumulator.
constexpr long long kExponentLimit = 1'000'000'000'000LL;

// A double's exact decimal expansion never has more than 767 significant
// digits (the largest subnormal has that many), so this precision writes it
// without rounding it.
constexpr int kExactPrecision = 766;

void RequireFinite(double x) {
  if (std::isnan(x)) throw Failure::InvalidArgument("the number is not finite (NaN)");
  if (std::isinf(x)) {
    throw Failure::InvalidArgument(x > 0 ? "the number is not finite (infinity)"
                                         : "the number is not finite (-infinity)");
  }
}

// Adds one unit in the last place of a digit string; returns true when the
// carry ran out of digits ("999" -> "000"), leaving the caller to prepend it.
bool IncrementDigits(std::string& digits) {
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return false;
    }
    *it = '0';
  }
  return true;
}

// Takes the first kSignificantDigits digits and the exponent of a
// std::to_chars scientific text ("d.ddd...e+XX") into `form` and returns the
// digit that follows them ('0' when the text has no more).
char ReadScientific(std::string_view text, DecimalForm& form) {
  const size_t e_pos = text.find('e');
  form.digits.clear();
  char next = '0';
  for (char c : text.substr(0, e_pos)) {
    if (c == '.') continue;
    if (form.digits.size() < static_cast<size_t>(kSignificantDigits)) {
      form.digits += c;
    } else {
      next = c;
      break;
    }
  }
  form.digits.resize(kSignificantDigits, '0');
  std::string_view exponent_text = text.substr(e_pos + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), form.exponent);
  return next;
}

// |x| rounded half away from zero to a whole number of 10^-decimals units,
// as a digit string without leading zeros ("0" for zero).
std::string RoundedUnits(const DecimalForm& d, int decimals) {
  const long long shift = static_cast<long long>(d.exponent) - (kSignificantDigits - 1) + decimals;
  std::string units;
  if (shift >= 0) {
    units = d.digits + std::string(static_cast<size_t>(shift), '0');
  } else {
    const long long keep = kSignificantDigits + shift;
    if (keep < 0) return "0";
    units = d.digits.substr(0, static_cast<size_t>(keep));
    if (d.digits[static_cast<size_t>(keep)] >= '5' && IncrementDigits(units)) {
      units.insert(units.begin(), '1');
    }
  }
  const size_t first = units.find_first_not_of('0');
  return first == std::string::npos ? "0" : units.substr(first);
}

std::string GroupThousands(std::string_view digits) {
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

// A number taken apart by one of the readers: value ==
// sign * int_digits.frac_digits * 10^exponent.
struct NumberParts {
  bool negative = false;
  std::string int_digits;
  std::string frac_digits;
  long long exponent = 0;
};

long long AccumulateExponent(long long exponent, char digit) {
  return exponent >= kExponentLimit ? exponent : exponent * 10 + (digit - '0');
}

// Reads the number at the start of `s` into `parts`: an optional sign,
// digits (with "," between digits when `thousands`), an optional "." with
// digits and an exponent, which counts only when digits follow its "E" and
// sign. Returns where reading stopped; both readers build on it and differ
// only in what they make of the rest.
size_t ReadNumberParts(std::string_view s, bool thousands, NumberParts& parts) {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) parts.negative = s[i++] == '-';
  while (i < n) {
    if (IsAsciiDigit(s[i])) {
      parts.int_digits += s[i++];
    } else if (thousands && s[i] == ',' && !parts.int_digits.empty() && i + 1 < n &&
               IsAsciiDigit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && IsAsciiDigit(s[i])) parts.frac_digits += s[i++];
  }
  if (parts.int_digits.empty() && parts.frac_digits.empty()) return i;

  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    bool negative_exponent = false;
    if (j < n && (s[j] == '+' || s[j] == '-')) negative_exponent = s[j++] == '-';
    // An "E" without digits is not part of the number: "1e" reads as 1.
    if (j < n && IsAsciiDigit(s[j])) {
      while (j < n && IsAsciiDigit(s[j])) {
        parts.exponent = AccumulateExponent(parts.exponent, s[j++]);
      }
      if (negative_exponent) parts.exponent = -parts.exponent;
      i = j;
    }
  }
  return i;
}

// Converts through from_chars on a normalised text, which is exact and
// ignores the locale. Sets *overflow instead of saturating so that each
// caller can decide between DBL_MAX and a failure.
double PartsToDouble(const NumberParts& parts, bool* overflow) {
  *overflow = false;
  const double zero = parts.negative ? -0.0 : 0.0;
  std::string digits = parts.int_digits + parts.frac_digits;
  long long point_exponent = parts.exponent - static_cast<long long>(parts.frac_digits.size());
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return zero;
  digits.erase(0, first);
  const size_t last = digits.find_last_not_of('0');
  point_exponent += static_cast<long long>(digits.size() - 1 - last);
  digits.resize(last + 1);

  const long long magnitude = static_cast<long long>(digits.size()) - 1 + point_exponent;
  if (magnitude > std::numeric_limits<double>::max_exponent10 + 1) {
    *overflow = true;
    return zero;
  }
  if (magnitude < std::numeric_limits<double>::min_exponent10 - 30) return zero;

  std::string clean = parts.negative ? "-" : "";
  clean += digits;
  clean += 'e';
  clean += std::to_string(point_exponent);
  double value = 0;
  const auto result = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    if (magnitude > 0) *overflow = true;
    return zero;
  }
  return value;
}

bool IsBlank(char c) { return c == ' '; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

template <typename Int>
Int RoundHalfEven(double x) {
  constexpr double kLowest = std::numeric_limits<Int>::min();
  constexpr double kHighest = std::numeric_limits<Int>::max();
  // Written so that NaN fails the test as well; the margin of one keeps the
  // halves just outside the range, which may still round back into it.
  if (!(x > kLowest - 1.0 && x < kHighest + 1.0)) throw Failure::Overflow();
  // The rounding mode of the floating-point environment belongs to the host,
  // so the halves are settled here rather than by nearbyint.
  double rounded = std::floor(x);
  const double fraction = x - rounded;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(rounded, 2.0) != 0.0)) rounded += 1.0;
  if (rounded < kLowest || rounded > kHighest) throw Failure::Overflow();
  return static_cast<Int>(rounded);
}

}  // namespace

DecimalForm ToDecimalForm(double x) {
  RequireFinite(x);
  DecimalForm form;
  form.negative = std::signbit(x);
  const double magnitude = std::fabs(x);
  // The shortest text that reads back as x lies within half an ulp of it,
  // which for a normal double (53 bits) is less than half a unit of the 15th
  // digit; when that text has 15 digits or fewer it is therefore the
  // correctly rounded form itself. Most quantities are such, and the
  // shortest text is the cheap one to write. Subnormals carry fewer bits.
  char buffer[32];
  auto written =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  const std::string_view shortest(buffer, written.ptr - buffer);
  const size_t e_pos = shortest.find('e');
  const size_t shortest_digits = e_pos - (shortest.find('.') < e_pos ? 1 : 0);
  if (shortest_digits <= static_cast<size_t>(kSignificantDigits) &&
      (magnitude == 0 || std::isnormal(magnitude))) {
    ReadScientific(shortest, form);
    return form;
  }
  // std::to_chars rounds correctly (and ignores the locale), so its 16 digits
  // lie within half a unit of the 16th digit of the exact value. A 16th digit
  // other than 5 therefore settles the 15-digit rounding, carries included;
  // a 5 may stand for anything from 45 to 55 units of the 17th digit, and
  // only the exact expansion tells a tie or a value above half from one below.
  written = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific,
                          kSignificantDigits);
  char next = ReadScientific(std::string_view(buffer, written.ptr - buffer), form);
  if (next == '5') {
    char exact[kExactPrecision + 16];
    written = std::to_chars(exact, exact + sizeof exact, magnitude, std::chars_format::scientific,
                            kExactPrecision);
    next = ReadScientific(std::string_view(exact, written.ptr - exact), form);
  }
  if (next >= '5' && IncrementDigits(form.digits)) {
    form.digits.insert(form.digits.begin(), '1');
    form.digits.pop_back();
    ++form.exponent;
  }
  return form;
}

double FifteenDigitValue(double x) {
  // Whole numbers below 10^15 are their own 15-digit form, and so is every
  // normal double whose shortest text has 15 digits or fewer (see
  // ToDecimalForm); most quantities take one of these ways.
  if (x == std::trunc(x) && std::fabs(x) < 1e15) return x;
  if (std::isnormal(x)) {
    char buffer[32];
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
    const std::string_view shortest(buffer, written.ptr - buffer);
    const size_t e_pos = shortest.find('e');
    size_t digits = e_pos;
    for (char c : shortest.substr(0, e_pos)) digits -= (c == '.' || c == '-') ? 1 : 0;
    if (digits <= static_cast<size_t>(kSignificantDigits)) return x;
  }
  const DecimalForm d = ToDecimalForm(x);
  std::string text = d.negative ? "-" : "";
  text += d.digits;
  text += 'e';
  text += std::to_string(d.exponent - (kSignificantDigits - 1));
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    if (d.exponent > 0) throw Failure::Overflow();
    return d.negative ? -0.0 : 0.0;
  }
  return value;
}

std::string NumberText(double x) {
  const DecimalForm d = ToDecimalForm(x);
  const size_t last = d.digits.find_last_not_of('0');
  if (last == std::string::npos) return "0";
  const std::string digits = d.digits.substr(0, last + 1);

  std::string text = d.negative ? "-" : "";
  if (d.exponent >= kSignificantDigits || d.exponent < -kSignificantDigits) {
    text += digits[0];
    if (digits.size() > 1) text += '.' + digits.substr(1);
    text += d.exponent < 0 ? "E-" : "E+";
    text += std::to_string(std::abs(d.exponent));
  } else if (d.exponent >= 0) {
    const size_t int_length = static_cast<size_t>(d.exponent) + 1;
    if (digits.size() <= int_length) {
      text += digits + std::string(int_length - digits.size(), '0');
    } else {
      text += digits.substr(0, int_length) + '.' + digits.substr(int_length);
    }
  } else {
    text += "0." + std::string(static_cast<size_t>(-d.exponent - 1), '0') + digits;
  }
  return text;
}

std::string PaddedNumberText(double x) { return PadNumberText(NumberText(x)); }

std::string PadNumberText(std::string text) {
  // In place: gcc 12 at -O3 misreads "literal" + substr as an overlapping copy.
  if (text.starts_with("-0.")) {
    text.erase(1, 1);
    return text;
  }
  if (text.starts_with("0.")) {
    text[0] = ' ';
    return text;
  }
  if (text.starts_with('-')) return text;
  return " " + text;
}

double TextToNumber(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n') compact += c;
  }
  NumberParts parts;
  ReadNumberParts(compact, false, parts);
  if (parts.int_digits.empty() && parts.frac_digits.empty()) return 0.0;

  bool overflow = false;
  const double value = PartsToDouble(parts, &overflow);
  if (overflow) {
    return parts.negative ? -std::numeric_limits<double>::max()
                          : std::numeric_limits<double>::max();
  }
  return value;
}

double ParseNumber(std::string_view text) {
  const std::string_view s = TrimBlanks(text);
  NumberParts parts;
  // Whatever the number leaves over (an "E" without digits included) makes
  // the text no number.
  if (ReadNumberParts(s, true, parts) != s.size() ||
      (parts.int_digits.empty() && parts.frac_digits.empty())) {
    throw Failure::TypeMismatch();
  }

  bool overflow = false;
  const double value = PartsToDouble(parts, &overflow);
  if (overflow) throw Failure::Overflow();
  return value;
}

int16_t RoundToInt16(double x) { return RoundHalfEven<int16_t>(x); }

int32_t RoundToInt32(double x) { return RoundHalfEven<int32_t>(x); }

int DecimalPlaces(std::string_view s) {
  // The length comes from the trimmed text but the characters from the
  // untrimmed one; the old counter did exactly that, and stored quantities
  // were rounded with its results, so its quirks are kept.
  const size_t length = TrimBlanks(s).size();
  int count = 1;
  for (size_t i = length; i >= 1; --i) {
    const char c = s[i - 1];
    if (c == '0') continue;
    if (c == '.') return count;
    ++count;
  }
  return 0;
}

std::string FormatMask(int n) {
  if (n == 0) return "##,##0";
  return "##,##0." + std::string(n > 0 ? static_cast<size_t>(n) : 0, '0');
}

namespace {

int MaskDecimals(std::string_view mask) {
  const size_t point = mask.find('.');
  int decimals = 0;
  if (point != std::string_view::npos) {
    for (char c : mask.substr(point + 1)) {
      if (c == '0') ++decimals;
    }
  }
  return decimals;
}

}  // namespace

std::string FormatWithMask(double x, std::string_view mask) {
  const size_t point = mask.find('.');
  const std::string_view int_mask = mask.substr(0, point);
  const bool grouped = int_mask.find(',') != std::string_view::npos;
  const int decimals = MaskDecimals(mask);

  const DecimalForm d = ToDecimalForm(x);
  std::string units = RoundedUnits(d, decimals);
  const bool is_zero = units == "0";
  const size_t frac_length = static_cast<size_t>(decimals);
  if (units.size() <= frac_length) units.insert(0, frac_length + 1 - units.size(), '0');
  const std::string_view all(units);
  const std::string_view int_digits = all.substr(0, all.size() - frac_length);

  std::string text = d.negative && !is_zero ? "-" : "";
  text += grouped ? GroupThousands(int_digits) : std::string(int_digits);
  if (decimals > 0) {
    text += '.';
    text += all.substr(all.size() - frac_length);
  }
  return text;
}

// The number FormatWithMask writes, read back, without writing it: the
// rounded units over 10^decimals, taken by the same exact reader. Zero comes
// back without a sign, as the text carries none.
double RoundToMask(double x, std::string_view mask) {
  const int decimals = MaskDecimals(mask);
  const DecimalForm d = ToDecimalForm(x);
  NumberParts parts;
  parts.int_digits = RoundedUnits(d, decimals);
  if (parts.int_digits == "0") return 0.0;
  parts.negative = d.negative;
  parts.exponent = -decimals;
  bool overflow = false;
  const double value = PartsToDouble(parts, &overflow);
  if (overflow) throw Failure::Overflow();
  return value;
}

double LeadingNumberOfNumberText(double x) {
  // Every finite double below the top of the range reads back from its
  // number text as its 15-digit value; at the top that text lies beyond
  // the range and the leading-number reader saturates.
  try {
    return FifteenDigitValue(x);
  } catch (const Failure& failure) {
    if (failure.number() != kOverflow) throw;
    return TextToNumber(NumberText(x));
  }
}

}  // namespace quorstock
