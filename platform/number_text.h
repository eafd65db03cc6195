#ifndef QUORSTOCK_PLATFORM_NUMBER_TEXT_H_
#define QUORSTOCK_PLATFORM_NUMBER_TEXT_H_

// Conversions between doubles and text as the host platform performed them.
// Every function here is locale-independent: "." is the decimal point and ","
// the thousands separator, whatever the process locale says. All functions
// are pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorstock {

// The platform showed doubles with this many significant digits; the 16th and
// 17th digits of a double are binary noise that must not leak into texts or
// rounding decisions.
inline constexpr int kSignificantDigits = 15;

// The value's decimal form of 15 significant digits:
// |x| == d1.d2...d15 * 10^exponent, rounded once from the double's exact
// binary value, halves away from zero (the double nearest 2.345 lies below it
// and gives 2.34500000000000; 2.344999999999995 gives 2.34499999999999;
// the exact 1000000000000005 gives 1.00000000000001E+15, and so does its
// negative). Every text and decimal rounding of a double starts from this
// one form, so that the SQL text, the mask rounding and the embedded STR
// never disagree about a value: a second rounding of an already rounded text
// would turn 2.344999999999995 into 2.345 and then into 2.35.
struct DecimalForm {
  bool negative = false;  // the sign bit, so -0.0 counts as negative
  // Exactly kSignificantDigits ASCII digits; the first is not '0' unless the
  // value is zero, in which case all are.
  std::string digits;
  int exponent = 0;  // 0 for zero
};

// The decimal form of x. Throws Failure(5) naming the value when it is NaN or
// infinite. Pure and thread-safe.
DecimalForm ToDecimalForm(double x);

// The double that NumberText(x) denotes: x rounded to 15 significant
// digits, read back. This is the value a statement binds for x, so that a
// bound number and the number text of the same x select and store the same.
// 1.7976931348623157e308 has a 15-digit form above the largest double and
// throws Failure(6); NaN and infinities throw Failure(5).
double FifteenDigitValue(double x);

// The SQL form of a double: plain decimal notation, "." as decimal point, no
// thousands separators, a leading "-" for negatives, at most 15 significant
// digits (the decimal form of ToDecimalForm), no trailing zeros
// after the point and no point for whole numbers. 2.5 -> "2.5", 3 -> "3",
// -0.5 -> "-0.5", 1234567.25 -> "1234567.25", -0.0 -> "0".
// Values whose decimal exponent is 15 or more, or below -15, are written as
// mantissa and exponent: 1E+20, -1.5E-17 (accepted by every SQL dialect).
// Throws Failure(5) naming the value when it is NaN or infinite, so that a
// non-finite double never reaches SQL text.
std::string NumberText(double x);

// NumberText with one blank in front of zero and positive values and no "0"
// before the point when the magnitude is below 1:
// 2.35 -> " 2.35", -2.35 -> "-2.35", 0.5 -> " .5", -0.5 -> "-.5", 0 -> " 0".
// Throws as NumberText.
std::string PaddedNumberText(double x);
// The same padding applied to a text NumberText wrote.
std::string PadNumberText(std::string number_text);

// The same texts written into a caller's buffer of kNumberTextCapacity
// chars, without the heap; each returns the text's length.
inline constexpr size_t kNumberTextCapacity = 48;
size_t WriteNumberText(double x, char* out);
size_t WritePaddedNumberText(double x, char* out);
size_t WritePaddedForm(std::string_view number_text, char* out);

// The leading number of a text: blanks, tabs and line feeds
// are passed over wherever they stand; then an optional sign, digits, an
// optional "." with digits and an optional exponent ("E" or "e", optional
// sign, digits); reading stops at the first character that does not fit.
// A text that starts with no number gives 0. "1,5" gives 1; " 12 .5x" gives
// 12.5. Never throws; a value beyond double's range saturates to +/-DBL_MAX.
double TextToNumber(std::string_view text);

// The platform's strict text-to-number conversion (as used for option texts
// and limits): leading and trailing blanks allowed, an optional sign, digits
// with optional "," thousands separators, optional "." and decimals, optional
// exponent. The empty text or anything else throws Failure(13, "Type
// mismatch"); a value beyond double's range throws Failure(6, "Overflow").
double ParseNumber(std::string_view text);

// Rounds to the nearest integer, halves to even (2.5 -> 2, 3.5 -> 4,
// -2.5 -> -2) and checks the 16-bit range; outside it throws
// Failure(6, "Overflow"). NaN throws Failure(6) too.
int16_t RoundToInt16(double x);
// The same for the 32-bit range.
int32_t RoundToInt32(double x);

// Counts decimal places the way the platform's digit counter did:
// L = length of s without leading and trailing blanks; c = 1; for i from L
// down to 1 look at the i-th character of s itself (1-based, untrimmed):
// '0' -> go on; '.' -> return c; anything else -> c += 1. Without a '.' the
// result is 0. " 2.35" -> 2, " .5" -> 1, " 2.05" -> 1, " 12" -> 0,
// "-2.35" -> 3, "1.25" -> 3.
int DecimalPlaces(std::string_view s);

// The format mask for n decimal digits: "##,##0" for n == 0, otherwise
// "##,##0." followed by n zeros (none for a negative n).
std::string FormatMask(int n);

// Writes x with the mask: thousands separators and exactly as many decimals
// as the mask has zeros after its point, rounded half away from zero on the
// value's decimal form (ToDecimalForm). FormatWithMask(1234.5,
// "##,##0") == "1,235"; FormatWithMask(-2.345, "##,##0.00") == "-2.35".
// A result that rounds to zero carries no sign. Throws Failure(5) for a
// non-finite x.
std::string FormatWithMask(double x, std::string_view mask);

// Rounding to a mask: FormatWithMask(x, mask) read back as a number
// (ParseNumber, separators ignored). 2.345 with
// "##,##0.00" -> 2.35, -2.345 -> -2.35, 1234.5 with "##,##0" -> 1235.
double RoundToMask(double x, std::string_view mask);

// TextToNumber(NumberText(x)), without the text: the 15-digit value of x,
// or +/-DBL_MAX where that lies beyond the range. Throws as NumberText.
double LeadingNumberOfNumberText(double x);

}  // namespace quorstock

#endif  // QUORSTOCK_PLATFORM_NUMBER_TEXT_H_
