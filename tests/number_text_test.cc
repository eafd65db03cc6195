#include "platform/number_text.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dataaccess/sqlite/str_function.h"
#include "quorstock/failure.h"
#include "tests/test_support.h"

namespace quorstock {
namespace {

using ::quorstock::testing::FailureNumber;

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

TEST(NumberTextTest, WritesTheSqlForm) {
  struct Case {
    double x;
    const char* text;
  };
  const std::vector<Case> cases = {
      {2.5, "2.5"},
      {3, "3"},
      {-0.5, "-0.5"},
      {1234567.25, "1234567.25"},
      {0.1 + 0.2, "0.3"},
      {0.0, "0"},
      {-0.0, "0"},
      {1.0 / 3, "0.333333333333333"},
      {-2.0 / 3, "-0.666666666666667"},
      {100, "100"},
      {999999999999999, "999999999999999"},
      // The 15-digit rounding carries into the next power of ten.
      {999999999999999.9, "1E+15"},
      {1e15, "1E+15"},
      {1e20, "1E+20"},
      {123456789012345678.0, "1.23456789012346E+17"},
      // A tie at the 16th digit goes away from zero, whatever the sign.
      {1234567890123455.0, "1.23456789012346E+15"},
      {-1234567890123455.0, "-1.23456789012346E+15"},
      {1e-15, "0.000000000000001"},
      {1.5e-15, "0.0000000000000015"},
      {1.5e-16, "1.5E-16"},
      {1e-20, "1E-20"},
      {-1.5e-17, "-1.5E-17"},
      {kMax, "1.79769313486232E+308"},
      // The exact value, not the shortest text that reads back ("5E-324").
      {std::numeric_limits<double>::denorm_min(), "4.94065645841247E-324"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NumberText(c.x), c.text) << "x = " << c.x;
  }
}

TEST(NumberTextTest, PaddedFormDropsLeadingZeroAndReservesSignPlace) {
  struct Case {
    double x;
    const char* text;
  };
  const std::vector<Case> cases = {
      {2.35, " 2.35"}, {-2.35, "-2.35"}, {0.5, " .5"},     {-0.5, "-.5"},      {12, " 12"},
      {0, " 0"},       {-0.0, " 0"},     {1e20, " 1E+20"}, {-1e-20, "-1E-20"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PaddedNumberText(c.x), c.text) << "x = " << c.x;
  }
}

TEST(NumberTextTest, NonFiniteNumbersAreRefusedByEveryWriter) {
  const std::vector<std::function<void(double)>> writers = {
      [](double x) { NumberText(x); },
      [](double x) { PaddedNumberText(x); },
      [](double x) { FormatWithMask(x, "##,##0.00"); },
      [](double x) { RoundToMask(x, "##,##0"); },
  };
  struct Case {
    double x;
    const char* named;
  };
  const std::vector<Case> cases = {{kNaN, "NaN"}, {kInf, "infinity"}, {-kInf, "-infinity"}};
  for (const auto& write : writers) {
    for (const Case& c : cases) {
      try {
        write(c.x);
        ADD_FAILURE() << "no failure for " << c.named;
      } catch (const Failure& failure) {
        EXPECT_EQ(failure.number(), kInvalidArgument);
        EXPECT_NE(failure.description().find(c.named), std::string::npos) << failure.description();
      }
    }
  }
}

TEST(TextToNumberTest, ReadsTheLeadingNumber) {
  struct Case {
    const char* text;
    double value;
  };
  const std::vector<Case> cases = {
      {" 12 .5x", 12.5},
      {"\t1\n2.5", 12.5},
      {"1\r2", 1},  // a carriage return is not passed over, unlike a line feed
      {"- 3", -3},
      {"1,5", 1},
      {"", 0},
      {"abc", 0},
      {"x12", 0},
      {"-", 0},
      {".", 0},
      {"--3", 0},
      {"-3e2", -300},
      {"2E+3", 2000},
      {"1.5e-1x", 0.15},
      {"1e", 1},
      {"1e-", 1},
      {"1ex5", 1},
      {"+.5", 0.5},
      {"5.", 5},
      {"0.1", 0.1},
      {"123456789.123456789", 123456789.123456789},
      {"1e400", kMax},
      {"-1e400", -kMax},
      {"1e99999999999999999999999", kMax},
      {"1e-400", 0},
      {"1e-330", 0},
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      {"0.000000000000000000000000000001e30", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextToNumber(c.text), c.value) << "text = \"" << c.text << "\"";
  }
}

TEST(ParseNumberTest, AcceptsStrictNumbers) {
  struct Case {
    const char* text;
    double value;
  };
  const std::vector<Case> cases = {
      {"1,234.5", 1234.5},
      {"1,234,567", 1234567},
      {"12,34", 1234},
      {" 12 ", 12},
      {"-3e2", -300},
      {"+.5", 0.5},
      {"5.", 5},
      {"1.5E-1", 0.15},
      {"0.1", 0.1},
      {"1e-330", 0},
      {"1.7976931348623157e308", kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseNumber(c.text), c.value) << "text = \"" << c.text << "\"";
  }
}

TEST(ParseNumberTest, RefusesMalformedAndOutOfRangeTexts) {
  struct Case {
    const char* text;
    int number;
  };
  const std::vector<Case> cases = {
      {"", kTypeMismatch},      {"   ", kTypeMismatch},   {"abc", kTypeMismatch},
      {"1.2.3", kTypeMismatch}, {"12abc", kTypeMismatch}, {"1e", kTypeMismatch},
      {"1e+", kTypeMismatch},   {".", kTypeMismatch},     {"-", kTypeMismatch},
      {",5", kTypeMismatch},    {"1,", kTypeMismatch},    {"1.2,3", kTypeMismatch},
      {"1 2", kTypeMismatch},   {"- 3", kTypeMismatch},   {"1e400", kOverflow},
      {"-1e400", kOverflow},    {"1.8e308", kOverflow},   {"1e99999999999999999999", kOverflow},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FailureNumber([&] { ParseNumber(c.text); }), c.number)
        << "text = \"" << c.text << "\"";
  }
}

TEST(RoundToIntTest, RoundsHalvesToEvenWithinRange) {
  struct Case {
    double x;
    int32_t value;
  };
  const std::vector<Case> cases16 = {
      {2.5, 2},  {3.5, 4},       {-2.5, -2},     {-3.5, -4},       {0.5, 0},
      {-0.5, 0}, {2.4999999, 2}, {2.5000001, 3}, {32767.4, 32767}, {-32768.5, -32768},
  };
  for (const Case& c : cases16) {
    EXPECT_EQ(RoundToInt16(c.x), c.value) << "x = " << c.x;
  }
  const std::vector<Case> cases32 = {
      {2.5, 2},
      {-70000.5, -70000},
      {2147483647.4, 2147483647},
      {-2147483648.5, -2147483647 - 1},
  };
  for (const Case& c : cases32) {
    EXPECT_EQ(RoundToInt32(c.x), c.value) << "x = " << c.x;
  }
}

TEST(RoundToIntTest, OutOfRangeAndNonFiniteOverflow) {
  for (double x : {32767.5, 32768.0, -32768.6, 1e10, kNaN, kInf, -kInf}) {
    EXPECT_EQ(FailureNumber([&] { RoundToInt16(x); }), kOverflow) << "x = " << x;
  }
  for (double x : {2147483647.5, -2147483649.0, 1e300, kNaN, kInf}) {
    EXPECT_EQ(FailureNumber([&] { RoundToInt32(x); }), kOverflow) << "x = " << x;
  }
}

TEST(DecimalPlacesTest, CountsLikeThePlatformCounter) {
  struct Case {
    const char* text;
    int places;
  };
  const std::vector<Case> cases = {
      {" 2.35", 2}, {" .5", 1},  {" 2.05", 1}, {" 12", 0}, {"-2.35", 3},
      {"1.25", 3},  {"2.50", 2}, {"", 0},      {"   ", 0}, {"2.5 ", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecimalPlaces(c.text), c.places) << "text = \"" << c.text << "\"";
  }
}

TEST(FormatMaskTest, BuildsMaskForDecimals) {
  EXPECT_EQ(FormatMask(0), "##,##0");
  EXPECT_EQ(FormatMask(2), "##,##0.00");
  EXPECT_EQ(FormatMask(3), "##,##0.000");
  EXPECT_EQ(FormatMask(-1), "##,##0.");
}

TEST(FormatWithMaskTest, RoundsHalfAwayOnTheDecimalForm) {
  struct Case {
    double x;
    std::string mask;
    const char* text;
  };
  const std::vector<Case> cases = {
      {2.345, FormatMask(2), "2.35"},
      {-2.345, FormatMask(2), "-2.35"},
      // The doubles nearest 1.005 and 2.675 lie just below them.
      {1.005, FormatMask(2), "1.01"},
      {2.675, FormatMask(2), "2.68"},
      {-2.675, FormatMask(2), "-2.68"},
      {999.995, FormatMask(2), "1,000.00"},
      {1234.5, FormatMask(0), "1,235"},
      {-1234.5, FormatMask(0), "-1,235"},
      {0.5, FormatMask(0), "1"},
      {-0.5, FormatMask(0), "-1"},
      {0.49, FormatMask(0), "0"},
      {1234567.891, FormatMask(2), "1,234,567.89"},
      {123, FormatMask(2), "123.00"},
      {0, FormatMask(3), "0.000"},
      {0.0001234, FormatMask(5), "0.00012"},
      {1e-9, FormatMask(2), "0.00"},
      {1e20, FormatMask(0), "100,000,000,000,000,000,000"},
      {12345.678, FormatMask(-1), "12,346"},
      // A value that rounds to zero loses its sign.
      {-0.001, FormatMask(2), "0.00"},
      {-0.004, FormatMask(2), "0.00"},
      {-0.0, FormatMask(0), "0"},
      {-0.005, FormatMask(2), "-0.01"},
      // Without a "," in the mask there is no grouping.
      {1234.5, "0.0", "1234.5"},
      {1234567, "0", "1234567"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatWithMask(c.x, c.mask), c.text) << "x = " << c.x << ", mask = " << c.mask;
  }
}

TEST(FormatWithMaskTest, RoundToMaskReadsTheTextBack) {
  struct Case {
    double x;
    int decimals;
    double rounded;
  };
  const std::vector<Case> cases = {
      {2.345, 2, 2.35},
      {-2.345, 2, -2.35},
      {1234.5, 0, 1235},
      {1.005, 2, 1.01},
      {-0.001, 2, 0},
      {1234567.891, 2, 1234567.89},
      {0.1 + 0.2, 1, 0.3},
      // Below the half in binary, although the shortest texts end in 5.
      {2.344999999999995, 2, 2.34},
      {0.004999999999999995, 2, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoundToMask(c.x, FormatMask(c.decimals)), c.rounded)
        << "x = " << c.x << ", decimals = " << c.decimals;
    // The text the mask writes, separators and all, reads back as the same
    // number.
    EXPECT_EQ(ParseNumber(FormatWithMask(c.x, FormatMask(c.decimals))), c.rounded)
        << "x = " << c.x << ", decimals = " << c.decimals;
  }
}

// Values whose 16th significant digit decides the decimal form. The form is
// rounded once from the exact binary value, halves away from zero; the SQL
// text, the mask rounding and the database's STR all start from it, so STR
// must write every case exactly as the mask does.
TEST(DecimalFormTest, RoundsOnceFromTheBinaryValueAndStrAgrees) {
  struct Case {
    double x;
    const char* text;
    std::string two_places;
  };
  const std::vector<Case> cases = {
      // The 16-digit text ends in 5 while the binary value lies below the
      // half: rounding the shortest text again gave 2.345, then 2.35.
      {2.344999999999995, "2.34499999999999", "2.34"},
      {-2.344999999999995, "-2.34499999999999", "-2.34"},
      {0.004999999999999995, "0.00499999999999999", "0.00"},
      {-0.004999999999999995, "-0.00499999999999999", "0.00"},
      {1.100000000000005, "1.1", "1.10"},
      {0.1234567890123465, "0.123456789012346", "0.12"},
      // ... and above it.
      {1.000000000000005, "1.00000000000001", "1.00"},
      // Exact ties in binary go away from zero, whatever the sign, where
      // ties to even would stay.
      {1000000000000005.0, "1.00000000000001E+15", "1000000000000010.00"},
      {-1000000000000005.0, "-1.00000000000001E+15", "-1000000000000010.00"},
      {999999999999998.5, "999999999999999", "999999999999999.00"},
      {0x1p-22, "0.000000238418579101563", "0.00"},
      {-0x1p-22, "-0.000000238418579101563", "0.00"},
      // The 16th digit alone decides: the doubles nearest these lie a hair
      // off a 15-digit value.
      {2.345, "2.345", "2.35"},
      {1.005, "1.005", "1.01"},
      {0.005, "0.005", "0.01"},
      {0.1 + 0.2, "0.3", "0.30"},
      {1.0000000000000002, "1", "1.00"},
      {9.999999999999995, "9.99999999999999", "10.00"},
      // Carries into the next power of ten, around the switch to an exponent.
      {999999999999999.5, "1E+15", "1000000000000000.00"},
      {std::nextafter(1e15, 0.0), "1E+15", "1000000000000000.00"},
      {std::nextafter(1e15, 2e15), "1E+15", "1000000000000000.00"},
      {999999999999999.4, "999999999999999", "999999999999999.00"},
      // The decimal form lies above DBL_MAX; reading it back is the reader's
      // business.
      {kMax, "1.79769313486232E+308", "179769313486232" + std::string(294, '0') + ".00"},
      // Subnormals carry fewer bits but their exact value has digits enough.
      {std::numeric_limits<double>::denorm_min(), "4.94065645841247E-324", "0.00"},
      {-std::numeric_limits<double>::denorm_min(), "-4.94065645841247E-324", "0.00"},
      {std::nextafter(std::numeric_limits<double>::min(), 0.0), "2.2250738585072E-308", "0.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "x = " << c.x);
    EXPECT_EQ(NumberText(c.x), c.text);
    EXPECT_EQ(FormatWithMask(c.x, "0.00"), c.two_places);
    // A statement binds the value its number text denotes.
    if (c.x == kMax) {
      EXPECT_EQ(FailureNumber([&] { FifteenDigitValue(c.x); }), kOverflow);
    } else {
      EXPECT_EQ(FifteenDigitValue(c.x), ParseNumber(c.text));
    }
    for (int places : {0, 2, 16}) {
      const std::string mask = places == 0 ? "0" : "0." + std::string(places, '0');
      const std::optional<std::string> str = SqlServerStr(c.x, 8000, places);
      ASSERT_TRUE(str.has_value());
      EXPECT_EQ(str->substr(str->find_first_not_of(' ')), FormatWithMask(c.x, mask))
          << "places = " << places;
    }
  }
}

// Away from exact ties (which random doubles do not hit) the 15-digit form
// is what a correctly rounding printf writes, whichever way the routine
// takes to it: short decimals, long binary fractions, subnormals.
TEST(DecimalFormTest, MatchesCorrectRoundingOnRandomDoubles) {
  std::mt19937_64 random(20261213);
  std::uniform_int_distribution<int> decimals(0, 6);
  for (int i = 0; i < 200000; ++i) {
    double x;
    if (i % 2 == 0) {
      uint64_t bits = random();
      std::memcpy(&x, &bits, sizeof x);
      if (!std::isfinite(x)) continue;
    } else {
      // A quantity typed with a few decimals.
      x = static_cast<double>(static_cast<int64_t>(random() % 100000000)) /
          std::pow(10.0, decimals(random));
    }
    // An exact tie has exactly 16 significant digits, the last a 5; printf
    // settles it to even, this library away from zero (another case above).
    char sixteen[64];
    std::snprintf(sixteen, sizeof sixteen, "%.15e", std::fabs(x));
    if (sixteen[16] == '5') {
      static char exact[1100];
      std::snprintf(exact, sizeof exact, "%.800e", std::fabs(x));
      std::string mantissa(exact, std::strchr(exact, 'e'));
      mantissa.erase(mantissa.find_last_not_of('0') + 1);
      if (mantissa.size() == 17) continue;  // "d." and 15 more digits
    }
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.14e", std::fabs(x));
    std::string digits(expected, 1);
    digits += std::string(expected + 2, expected + 16);
    const DecimalForm form = ToDecimalForm(x);
    ASSERT_EQ(form.digits, digits) << "x = " << x;
    // The shortcuts that skip writing a text give what reading it gives.
    ASSERT_EQ(LeadingNumberOfNumberText(x), TextToNumber(NumberText(x))) << "x = " << x;
    if (std::fabs(x) < 1e300) {
      for (const char* mask : {"##,##0", "##,##0.00", "##,##0.0000"}) {
        const double rounded = RoundToMask(x, mask);
        const double read = ParseNumber(FormatWithMask(x, mask));
        ASSERT_EQ(rounded, read) << "x = " << x << " mask " << mask;
        ASSERT_EQ(std::signbit(rounded), std::signbit(read)) << "x = " << x;
      }
    }
    ASSERT_EQ(form.exponent, std::atoi(std::strchr(expected, 'e') + 1)) << "x = " << x;
  }
}

// Magnitudes from 10^-5 to 10^15 find their form in integers; the doubles
// at the edges of that route (its bounds, powers of two and of ten, the
// neighbours of short decimals, the largest scale it takes) must come out
// as printf's correct rounding says, exact ties away from zero, and no
// rounding mode of the host may change a form.
TEST(DecimalFormTest, ScaledRouteAtItsEdges) {
  std::vector<double> values = {1e-5,
                                1.5e-5,
                                0.5,
                                0.25,
                                0.125,
                                0x1p-10,
                                0x1p-16,
                                0x1p20,
                                0x1p49,
                                1e14,
                                1e13,
                                0.1,
                                0.3,
                                2.35,
                                1234.5678,
                                99999999999999.9,
                                999999999999999.0,
                                0.000123,
                                25.150000000000002,
                                1.0 / 3,
                                2.0 / 3,
                                99999.99999999999};
  for (double v : std::vector<double>(values)) {
    values.push_back(std::nextafter(v, 0.0));
    values.push_back(std::nextafter(v, 1e300));
    values.push_back(-v);
  }
  // Exact binary ties at the 16th digit, which printf settles to even.
  const std::vector<std::pair<double, std::string>> ties = {
      {12345678901234.25, "123456789012343E13"},
      {-12345678901234.25, "123456789012343E13"},
      {12345678901234.75, "123456789012348E13"},
      {0.000152587890625, "152587890625000E-4"},
      {999999999999999.5, "100000000000000E15"}};
  auto expected_form = [](double x) {
    char text[64];
    std::snprintf(text, sizeof text, "%.14e", std::fabs(x));
    return std::string(text, 1) + std::string(text + 2, text + 16) + "E" +
           std::to_string(std::atoi(std::strchr(text, 'e') + 1));
  };
  for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    for (double x : values) {
      std::fesetround(mode);
      const DecimalForm form = ToDecimalForm(x);
      const std::string text = NumberText(x);
      std::fesetround(FE_TONEAREST);
      SCOPED_TRACE(::testing::Message() << "x = " << x << " mode " << mode);
      EXPECT_EQ(form.digits + "E" + std::to_string(form.exponent), expected_form(x));
      EXPECT_EQ(form.negative, x < 0);
      EXPECT_EQ(text, NumberText(x));
    }
    for (const auto& [x, expected] : ties) {
      std::fesetround(mode);
      const DecimalForm form = ToDecimalForm(x);
      std::fesetround(FE_TONEAREST);
      EXPECT_EQ(form.digits + "E" + std::to_string(form.exponent), expected) << "x = " << x;
    }
  }
}

// The process locale belongs to the host; a comma-decimal locale must not
// leak into any text this library writes or reads.
TEST(NumberTextLocaleTest, IgnoresACommaDecimalLocale) {
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  bool switched = false;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      switched = true;
      break;
    }
  }
  if (!switched) GTEST_SKIP() << "no comma-decimal locale installed";

  EXPECT_EQ(NumberText(2.5), "2.5");
  EXPECT_EQ(PaddedNumberText(-0.5), "-.5");
  EXPECT_EQ(FormatWithMask(1234567.891, FormatMask(2)), "1,234,567.89");
  EXPECT_EQ(TextToNumber("1,5"), 1);
  EXPECT_EQ(ParseNumber("1,234.5"), 1234.5);
  EXPECT_EQ(RoundToMask(2.345, FormatMask(2)), 2.35);
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
}  // namespace quorstock
