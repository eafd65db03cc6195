#include "platform/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// Whether the floating-point environment rounds to nearest, as the
// shortcuts below that let one division or multiplication do the rounding
// need; the host may have set another mode, and then the exact routes run.
// The way fast_float asks, through a value the compiler cannot fold.
bool RoundsToNearest() {
  static volatile float smallest = std::numeric_limits<float>::min();
  const float f = smallest;
  return f + 1.0f == 1.0f - f;
}

// Powers of ten that a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr uint64_t kUnitsPowersOfTen[] = {1ULL,
                                          10ULL,
                                          100ULL,
                                          1000ULL,
                                          10000ULL,
                                          100000ULL,
                                          1000000ULL,
                                          10000000ULL,
                                          100000000ULL,
                                          1000000000ULL,
                                          10000000000ULL,
                                          100000000000ULL,
                                          1000000000000ULL,
                                          10000000000000ULL,
                                          100000000000000ULL,
                                          1000000000000000ULL,
                                          10000000000000000ULL,
                                          100000000000000000ULL,
                                          1000000000000000000ULL,
                                          10000000000000000000ULL};
// Below 2^53 every whole number is a double.
constexpr uint64_t kExactIntegerLimit = 1ULL << 53;

// Room for 2^53 times 10^19.
__extension__ typedef unsigned __int128 Wide;

// DecimalForm without the heap.
struct Form {
  bool negative = false;
  char digits[kSignificantDigits];
  uint64_t units = 0;  // the digits as a number
  int exponent = 0;
};

// The 15-digit form of a normal magnitude from 10^-5 up to 10^15, where
// every quantity lies, as units (fifteen whole digits) and exponent, without
// writing a text. magnitude * 10^k, scaled to fifteen whole digits, is
// rounded half away from zero. The product in floating point lies within an
// ulp (an eighth) of the exact one whatever the rounding mode, which settles
// the rounding unless its fraction is near a half; then, and near the ends
// of the decade, the exact product mantissa * 10^k / 2^shift is divided in
// 128-bit integers and its remainder decides. Outside the range false, for
// the general route.
bool ScaledUnits(double magnitude, uint64_t& units, int& exponent) {
  if (!(magnitude >= 1e-5 && magnitude < 1e15)) return false;
  uint64_t bits = 0;
  std::memcpy(&bits, &magnitude, sizeof bits);
  const uint64_t mantissa = (bits & ((1ULL << 52) - 1)) | (1ULL << 52);
  // magnitude == mantissa / 2^shift; from 10^-5 to 10^15, shift is 3 to 69.
  const int shift = 1075 - static_cast<int>(bits >> 52);
  // The decimal exponent, first estimated from the binary one (78913 / 2^18
  // is log10(2) to six places; the estimate is the exponent or one below,
  // and k from 0 to 20), then settled by the scaled value.
  int k = 14 - (((52 - shift) * 78913) >> 18);
  double scaled = magnitude * kExactPowersOfTen[k];
  if (scaled >= 1e15) scaled = magnitude * kExactPowersOfTen[--k];
  if (scaled >= 1e14 + 1 && scaled < 1e15 - 2) {
    const auto whole = static_cast<uint64_t>(scaled);
    const double fraction = scaled - static_cast<double>(whole);  // exact
    if (fraction < 0.375 || fraction > 0.625) {
      units = whole + (fraction > 0.5 ? 1 : 0);
      exponent = 14 - k;
      return true;
    }
  }
  for (;;) {
    if (k < 0 || k > 19) return false;
    const Wide exact = static_cast<Wide>(mantissa) * kUnitsPowersOfTen[k];
    const auto whole = static_cast<uint64_t>(exact >> shift);
    if (whole < kUnitsPowersOfTen[14]) {
      ++k;
      continue;
    }
    if (whole >= kUnitsPowersOfTen[15]) {
      --k;
      continue;
    }
    const Wide rest = exact & ((static_cast<Wide>(1) << shift) - 1);
    units = whole + (rest >= static_cast<Wide>(1) << (shift - 1) ? 1 : 0);
    exponent = 14 - k;
    if (units == kUnitsPowersOfTen[15]) {
      units = kUnitsPowersOfTen[14];
      ++exponent;
    }
    return true;
  }
}

bool ScaledDecimalForm(double magnitude, Form& form) {
  uint64_t units = 0;
  if (!ScaledUnits(magnitude, units, form.exponent)) return false;
  form.units = units;
  // Two digits at a step, then the first.
  for (int i = kSignificantDigits - 2; i >= 1; i -= 2) {
    const auto pair = static_cast<unsigned>(units % 100);
    units /= 100;
    form.digits[i] = static_cast<char>('0' + pair / 10);
    form.digits[i + 1] = static_cast<char>('0' + pair % 10);
  }
  form.digits[0] = static_cast<char>('0' + units);
  return true;
}

// The 15-digit value of a magnitude ScaledDecimalForm took: its digits over
// an exact power of ten, one division rounding as from_chars would (under
// round-to-nearest; false otherwise).
bool ScaledDecimalValue(const Form& form, double& value) {
  if (!RoundsToNearest()) return false;
  const int k = 14 - form.exponent;
  if (k < 0 || k > 22) return false;
  value = static_cast<double>(form.units) / kExactPowersOfTen[k];
  return true;
}

// Takes the first kSignificantDigits digits and the exponent of a
// std::to_chars scientific text ("d.ddd...e+XX") into `form` and returns the
// digit that follows them ('0' when the text has no more).
char ReadScientific(std::string_view text, Form& form) {
  const size_t e_pos = text.find('e');
  int count = 0;
  char next = '0';
  for (char c : text.substr(0, e_pos)) {
    if (c == '.') continue;
    if (count < kSignificantDigits) {
      form.digits[count++] = c;
    } else {
      next = c;
      break;
    }
  }
  for (; count < kSignificantDigits; ++count) form.digits[count] = '0';
  form.units = 0;
  for (char c : form.digits) form.units = form.units * 10 + static_cast<uint64_t>(c - '0');
  std::string_view exponent_text = text.substr(e_pos + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), form.exponent);
  return next;
}

// Adds one unit in the last place of the form's digits; true when the carry
// ran out of digits.
bool IncrementForm(Form& form) {
  ++form.units;
  if (form.units == kUnitsPowersOfTen[15]) form.units = kUnitsPowersOfTen[14];
  for (int i = kSignificantDigits - 1; i >= 0; --i) {
    if (form.digits[i] != '9') {
      ++form.digits[i];
      return false;
    }
    form.digits[i] = '0';
  }
  return true;
}

// The decimal form of a finite x (see ToDecimalForm).
void FormOf(double x, Form& form) {
  RequireFinite(x);
  form.negative = std::signbit(x);
  const double magnitude = std::fabs(x);
  if (magnitude == 0) {
    for (char& c : form.digits) c = '0';
    form.units = 0;
    form.exponent = 0;
    return;
  }
  if (ScaledDecimalForm(magnitude, form)) return;
  // The shortest text that reads back as x lies within half an ulp of it,
  // which for a normal double (53 bits) is less than half a unit of the 15th
  // digit; when that text has 15 digits or fewer it is therefore the
  // correctly rounded form itself. Subnormals carry fewer bits.
  char buffer[32];
  auto written =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  const std::string_view shortest(buffer, written.ptr - buffer);
  const size_t e_pos = shortest.find('e');
  const size_t shortest_digits = e_pos - (shortest.find('.') < e_pos ? 1 : 0);
  if (shortest_digits <= static_cast<size_t>(kSignificantDigits) && std::isnormal(magnitude)) {
    ReadScientific(shortest, form);
    return;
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
  if (next >= '5' && IncrementForm(form)) {
    form.digits[0] = '1';  // the others are all zeros now
    ++form.exponent;
  }
}

// The longest number text: a sign, "0.", 14 zeros and 15 digits.
constexpr size_t kNumberTextRoom = 40;
static_assert(kNumberTextRoom + 1 <= kNumberTextCapacity);

// Writes NumberText of the form into `out` (kNumberTextRoom chars); returns
// its length.
size_t WriteFormText(const Form& d, char* out) {
  int length = kSignificantDigits;
  while (length > 0 && d.digits[length - 1] == '0') --length;
  if (length == 0) {
    out[0] = '0';
    return 1;
  }
  char* p = out;
  if (d.negative) *p++ = '-';
  auto put = [&p](const char* from, int n) {
    for (int i = 0; i < n; ++i) *p++ = from[i];
  };
  if (d.exponent >= kSignificantDigits || d.exponent < -kSignificantDigits) {
    *p++ = d.digits[0];
    if (length > 1) {
      *p++ = '.';
      put(d.digits + 1, length - 1);
    }
    *p++ = 'E';
    *p++ = d.exponent < 0 ? '-' : '+';
    const auto written = std::to_chars(p, out + kNumberTextRoom, std::abs(d.exponent));
    p = written.ptr;
  } else if (d.exponent >= 0) {
    const int int_length = d.exponent + 1;
    if (length <= int_length) {
      put(d.digits, length);
      for (int i = length; i < int_length; ++i) *p++ = '0';
    } else {
      put(d.digits, int_length);
      *p++ = '.';
      put(d.digits + int_length, length - int_length);
    }
  } else {
    *p++ = '0';
    *p++ = '.';
    for (int i = 0; i < -d.exponent - 1; ++i) *p++ = '0';
    put(d.digits, length);
  }
  return static_cast<size_t>(p - out);
}

}  // namespace

size_t WritePaddedForm(std::string_view text, char* out) {
  size_t n = 0;
  if (text.starts_with("-0.")) {
    out[n++] = '-';
    text.remove_prefix(2);
  } else if (text.starts_with("0.")) {
    out[n++] = ' ';
    text.remove_prefix(1);
  } else if (!text.starts_with('-')) {
    out[n++] = ' ';
  }
  for (char c : text) out[n++] = c;
  return n;
}

size_t WriteNumberText(double x, char* out) {
  Form d;
  FormOf(x, d);
  return WriteFormText(d, out);
}

size_t WritePaddedNumberText(double x, char* out) {
  char text[kNumberTextRoom];
  return WritePaddedForm(std::string_view(text, WriteNumberText(x, text)), out);
}

namespace {

// |x| rounded half away from zero to a whole number of 10^-decimals units,
// as a digit string without leading zeros ("0" for zero).
std::string RoundedUnits(const Form& d, int decimals) {
  const std::string_view digits(d.digits, kSignificantDigits);
  const long long shift = static_cast<long long>(d.exponent) - (kSignificantDigits - 1) + decimals;
  std::string units;
  if (shift >= 0) {
    units = std::string(digits) + std::string(static_cast<size_t>(shift), '0');
  } else {
    const long long keep = kSignificantDigits + shift;
    if (keep < 0) return "0";
    units = std::string(digits.substr(0, static_cast<size_t>(keep)));
    if (digits[static_cast<size_t>(keep)] >= '5' && IncrementDigits(units)) {
      units.insert(units.begin(), '1');
    }
  }
  const size_t first = units.find_first_not_of('0');
  return first == std::string::npos ? "0" : units.substr(first);
}

// RoundedUnits as a number, when it is below 2^53; false otherwise.
bool RoundedUnitsBelowLimit(const Form& d, int decimals, uint64_t& units) {
  const long long shift = static_cast<long long>(d.exponent) - (kSignificantDigits - 1) + decimals;
  if (shift >= 0) {
    if (shift > 3) return false;  // 15 digits and more than 3 zeros pass 2^53
    units = d.units * kUnitsPowersOfTen[shift];
    return units < kExactIntegerLimit;
  }
  const long long keep = kSignificantDigits + shift;
  if (keep < 0) {
    units = 0;
    return true;
  }
  // The digits after the first `keep` round them up from a 5 on.
  const uint64_t dropped = kUnitsPowersOfTen[kSignificantDigits - keep];
  units = d.units / dropped + (d.units % dropped >= dropped / 2 ? 1 : 0);
  return true;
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
// sign * int_digits.frac_digits * 10^exponent. The digits view the text
// read, or `storage` where thousands separators had to be left out.
struct NumberParts {
  bool negative = false;
  std::string_view int_digits;
  std::string_view frac_digits;
  long long exponent = 0;
  std::string storage;
};

long long AccumulateExponent(long long exponent, char digit) {
  return exponent >= kExponentLimit ? exponent : exponent * 10 + (digit - '0');
}

// Reads the number at the start of `s` into `parts`: an optional sign,
// digits (with "," between digits when `thousands`), an optional "." with
// digits and an exponent, which counts only when digits follow its "E" and
// sign. Returns where reading stopped; both readers build on it and differ
// only in what they make of the rest. `parts` views `s`.
size_t ReadNumberParts(std::string_view s, bool thousands, NumberParts& parts) {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) parts.negative = s[i++] == '-';
  const size_t int_start = i;
  bool separated = false;
  while (i < n) {
    if (IsAsciiDigit(s[i])) {
      if (separated) parts.storage += s[i];
      ++i;
    } else if (thousands && s[i] == ',' && i > int_start && i + 1 < n && IsAsciiDigit(s[i + 1])) {
      if (!separated) parts.storage.assign(s.substr(int_start, i - int_start));
      separated = true;
      ++i;
    } else {
      break;
    }
  }
  parts.int_digits =
      separated ? std::string_view(parts.storage) : s.substr(int_start, i - int_start);
  if (i < n && s[i] == '.') {
    const size_t frac_start = ++i;
    while (i < n && IsAsciiDigit(s[i])) ++i;
    parts.frac_digits = s.substr(frac_start, i - frac_start);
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
  // The significant digits run from the first non-zero digit of int.frac to
  // the last; `at` reads them as one string.
  const std::string_view a = parts.int_digits;
  const std::string_view b = parts.frac_digits;
  const size_t total = a.size() + b.size();
  auto at = [&](size_t i) { return i < a.size() ? a[i] : b[i - a.size()]; };
  size_t first = 0;
  while (first < total && at(first) == '0') ++first;
  if (first == total) return zero;
  size_t end = total;
  while (at(end - 1) == '0') --end;
  long long point_exponent =
      parts.exponent - static_cast<long long>(b.size()) + static_cast<long long>(total - end);
  const size_t count = end - first;

  // Up to 15 digits and a power of ten a double holds exactly: one
  // multiplication or division rounds correctly, as from_chars does.
  if (count <= static_cast<size_t>(kSignificantDigits) && point_exponent >= -22 &&
      point_exponent <= 22 && RoundsToNearest()) {
    uint64_t whole = 0;
    for (size_t i = first; i < end; ++i) whole = whole * 10 + static_cast<uint64_t>(at(i) - '0');
    const double power = kExactPowersOfTen[point_exponent < 0 ? -point_exponent : point_exponent];
    const double value = point_exponent < 0 ? static_cast<double>(whole) / power
                                            : static_cast<double>(whole) * power;
    if (std::isfinite(value)) return parts.negative ? -value : value;
  }

  const long long magnitude = static_cast<long long>(count) - 1 + point_exponent;
  if (magnitude > std::numeric_limits<double>::max_exponent10 + 1) {
    *overflow = true;
    return zero;
  }
  if (magnitude < std::numeric_limits<double>::min_exponent10 - 30) return zero;

  std::string clean = parts.negative ? "-" : "";
  clean.reserve(count + 24);
  for (size_t i = first; i < end; ++i) clean += at(i);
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

// The common text, an optional sign, up to 15 digits with an optional
// "." among them and no exponent, read in one pass: the digits as a whole
// number over an exact power of ten, which one division rounds as from_chars
// does (under round-to-nearest). Returns where the number ends, or 0 when
// the text is not of that kind (no digits, more of them, an exponent, a
// thousands separator) and the general reader must take it.
size_t ReadSimpleDecimal(std::string_view s, double& value) {
  size_t i = 0;
  const size_t n = s.size();
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  uint64_t units = 0;
  int digits = 0;
  int decimals = 0;
  bool point = false;
  for (; i < n; ++i) {
    const char c = s[i];
    if (IsAsciiDigit(c)) {
      if (++digits > kSignificantDigits) return 0;
      units = units * 10 + static_cast<uint64_t>(c - '0');
      decimals += point ? 1 : 0;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E' || s[i] == ',')) return 0;
  if (!RoundsToNearest()) return 0;
  const double magnitude = static_cast<double>(units) / kExactPowersOfTen[decimals];
  value = negative ? -magnitude : magnitude;
  return i;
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
  Form form;
  FormOf(x, form);
  DecimalForm out;
  out.negative = form.negative;
  out.digits.assign(form.digits, kSignificantDigits);
  out.exponent = form.exponent;
  return out;
}

double FifteenDigitValue(double x) {
  // Whole numbers below 10^15 are their own 15-digit form, and so is every
  // normal double that a decimal of 15 digits or fewer reads back as (see
  // FormOf); most quantities take one of these ways.
  if (x == std::trunc(x) && std::fabs(x) < 1e15) return x;
  Form d;
  if (ScaledUnits(std::fabs(x), d.units, d.exponent)) {
    double value = 0;
    if (ScaledDecimalValue(d, value)) return std::signbit(x) ? -value : value;
  }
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
  FormOf(x, d);
  std::string text = d.negative ? "-" : "";
  text.append(d.digits, kSignificantDigits);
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
  char text[kNumberTextRoom];
  return std::string(text, WriteNumberText(x, text));
}

std::string PaddedNumberText(double x) {
  char padded[kNumberTextRoom + 1];
  return std::string(padded, WritePaddedNumberText(x, padded));
}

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
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  // Blanks further on are passed over too; only then is a copy needed.
  std::string compact;
  if (std::any_of(text.begin(), text.end(), blank)) {
    for (char c : text) {
      if (!blank(c)) compact += c;
    }
    text = compact;
  }
  double simple = 0;
  if (ReadSimpleDecimal(text, simple) != 0) return simple;
  NumberParts parts;
  ReadNumberParts(text, false, parts);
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
  double simple = 0;
  if (ReadSimpleDecimal(s, simple) == s.size() && !s.empty()) return simple;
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

  Form d;
  FormOf(x, d);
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
  Form d;
  if (ScaledUnits(std::fabs(x), d.units, d.exponent)) {
    d.negative = std::signbit(x);
  } else {
    FormOf(x, d);
  }
  uint64_t units = 0;
  // Units below 2^53 over an exact power of ten: the one division rounds
  // as the reader does.
  if (decimals <= 22 && RoundedUnitsBelowLimit(d, decimals, units) && RoundsToNearest()) {
    if (units == 0) return 0.0;
    const double value = static_cast<double>(units) / kExactPowersOfTen[decimals];
    return d.negative ? -value : value;
  }
  FormOf(x, d);  // the digits too
  NumberParts parts;
  parts.storage = RoundedUnits(d, decimals);
  if (parts.storage == "0") return 0.0;
  parts.int_digits = parts.storage;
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
