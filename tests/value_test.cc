/*
 * Tests Value, whose kind (Empty, Null, Boolean, Int16, Int32, Double or Text) is fixed at
 * construction and decides both equality and access. The As* accessors read only the kind they
 * name and otherwise throw a Failure numbered kTypeMismatch. The To* conversions coerce any kind:
 * Empty reads as zero, false or empty text, Null is refused with kInvalidUseOfNull, and true reads
 * as -1. FailureNumber yields 0 when the call throws nothing, or else the Failure's number.
 */
#include "quorstock/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "quorstock/failure.h"
#include "tests/test_support.h"

namespace quorstock {
namespace {

using ::quorstock::testing::FailureNumber;

using Kind = Value::Kind;

// An empty std::string still makes Text, not Empty, and only Int16, Int32 and Double count as
// numeric, so Boolean does not.
TEST(ValueTest, KindsAndTheirNames) {
  struct Case {
    Value value;
    Kind kind;
    const char* name;
  };
  const std::vector<Case> cases = {
      {Value(), Kind::kEmpty, "Empty"},           {Value::Null(), Kind::kNull, "Null"},
      {Value(true), Kind::kBoolean, "Boolean"},   {Value(int16_t{3}), Kind::kInt16, "Int16"},
      {Value(int32_t{3}), Kind::kInt32, "Int32"}, {Value(2.5), Kind::kDouble, "Double"},
      {Value("x"), Kind::kText, "Text"},          {Value(std::string()), Kind::kText, "Text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.kind(), c.kind) << c.name;
    EXPECT_STREQ(Value::KindName(c.kind), c.name);
    EXPECT_EQ(c.value.IsEmpty(), c.kind == Kind::kEmpty) << c.name;
    EXPECT_EQ(c.value.IsNull(), c.kind == Kind::kNull) << c.name;
    EXPECT_EQ(c.value.IsNumeric(),
              c.kind == Kind::kInt16 || c.kind == Kind::kInt32 || c.kind == Kind::kDouble)
        << c.name;
  }
}

TEST(ValueTest, EmptyNullZeroAndEmptyTextAreAllDistinct) {
  // Equality compares kind before content, so zero as Int32, Int16 and Double, false, empty text
  // and "0" all differ from one another and from Empty and Null; only the diagonal i == j is
  // equal.
  const std::vector<Value> values = {Value(),           Value::Null(), Value(int32_t{0}),
                                     Value(int16_t{0}), Value(0.0),    Value(false),
                                     Value(""),         Value("0")};
  for (size_t i = 0; i < values.size(); ++i) {
    for (size_t j = 0; j < values.size(); ++j) {
      EXPECT_EQ(values[i] == values[j], i == j) << i << " vs " << j;
    }
  }
  // Null equals Null here, and text built from a literal or a std::string compares by content.
  EXPECT_EQ(Value::Null(), Value::Null());
  EXPECT_EQ(Value("abc"), Value(std::string("abc")));
}

TEST(ValueTest, DirectAccessRequiresTheExactKind) {
  const std::vector<Value> values = {Value(),      Value::Null(), Value(true), Value(int16_t{7}),
                                     Value(70000), Value(2.5),    Value("t")};
  const std::vector<std::pair<Kind, std::function<void(const Value&)>>> accessors = {
      {Kind::kBoolean, [](const Value& v) { v.AsBool(); }},
      {Kind::kInt16, [](const Value& v) { v.AsInt16(); }},
      {Kind::kInt32, [](const Value& v) { v.AsInt32(); }},
      {Kind::kDouble, [](const Value& v) { v.AsDouble(); }},
      {Kind::kText, [](const Value& v) { v.AsText(); }},
  };
  for (const Value& value : values) {
    for (const auto& accessor : accessors) {
      const Kind kind = accessor.first;
      const auto& access = accessor.second;
      // Exactly one accessor matches each value of a stored kind, while Empty and Null match none,
      // so they throw on every read.
      EXPECT_EQ(FailureNumber([&] { access(value); }), kind == value.kind() ? 0 : kTypeMismatch)
          << Value::KindName(value.kind()) << " read as " << Value::KindName(kind);
    }
  }
  EXPECT_TRUE(Value(true).AsBool());
  EXPECT_EQ(Value(int16_t{7}).AsInt16(), 7);
  EXPECT_EQ(Value(70000).AsInt32(), 70000);
  EXPECT_EQ(Value(2.5).AsDouble(), 2.5);
  EXPECT_EQ(Value("t").AsText(), "t");
}

TEST(ValueTest, ToDouble) {
  struct Case {
    Value value;
    double result;
  };
  // Text may carry surrounding spaces, comma group separators and an exponent, so "1,234.5" gives
  // 1234.5 and "-3e2" gives -300.
  const std::vector<Case> cases = {
      {Value(), 0},
      {Value(true), -1},
      {Value(false), 0},
      {Value(int16_t{-3}), -3},
      {Value(-70000), -70000},
      {Value(2.5), 2.5},
      {Value("1,234.5"), 1234.5},
      {Value(" 12 "), 12},
      {Value("-3e2"), -300},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.ToDouble(), c.result) << Value::KindName(c.value.kind());
  }
  EXPECT_EQ(FailureNumber([] { Value::Null().ToDouble(); }), kInvalidUseOfNull);
  // Empty text is a mismatch rather than zero, unlike the Empty kind; "1e400" parses but exceeds
  // double range, so it overflows.
  EXPECT_EQ(FailureNumber([] { Value("").ToDouble(); }), kTypeMismatch);
  EXPECT_EQ(FailureNumber([] { Value("abc").ToDouble(); }), kTypeMismatch);
  EXPECT_EQ(FailureNumber([] { Value("1e400").ToDouble(); }), kOverflow);
}

TEST(ValueTest, ToText) {
  struct Case {
    Value value;
    const char* text;
  };
  // Doubles print in shortest form, so 0.1 + 0.2 shows as "0.3", and large magnitudes take an
  // upper-case exponent; Text comes back unchanged, commas included.
  const std::vector<Case> cases = {
      {Value(), ""},           {Value(true), "True"},
      {Value(false), "False"}, {Value(int16_t{-32768}), "-32768"},
      {Value(70000), "70000"}, {Value(0.1 + 0.2), "0.3"},
      {Value(-0.5), "-0.5"},   {Value(1e20), "1E+20"},
      {Value("1,5"), "1,5"},   {Value(""), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.ToText(), c.text) << Value::KindName(c.value.kind());
  }
  EXPECT_EQ(FailureNumber([] { Value::Null().ToText(); }), kInvalidUseOfNull);
  EXPECT_EQ(FailureNumber([] { Value(std::nan("")).ToText(); }), kInvalidArgument);
}

TEST(ValueTest, ToBool) {
  struct Case {
    Value value;
    bool result;
  };
  // Text reads as a case-insensitive, trimmed true or false word, or else as a number that is true
  // when non-zero, so "-2.5" is true and "0.0e5" is false.
  const std::vector<Case> cases = {
      {Value(), false},      {Value(true), true},       {Value(int16_t{0}), false},
      {Value(-1), true},     {Value(0.0), false},       {Value(0.001), true},
      {Value("TRUE"), true}, {Value(" false "), false}, {Value("True"), true},
      {Value("0"), false},   {Value("-2.5"), true},     {Value("0.0e5"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.ToBool(), c.result) << Value::KindName(c.value.kind());
  }
  EXPECT_EQ(FailureNumber([] { Value::Null().ToBool(); }), kInvalidUseOfNull);
  EXPECT_EQ(FailureNumber([] { Value("yes").ToBool(); }), kTypeMismatch);
  EXPECT_EQ(FailureNumber([] { Value("").ToBool(); }), kTypeMismatch);
  EXPECT_EQ(FailureNumber([] { Value("truex").ToBool(); }), kTypeMismatch);
}

// Halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4, -2.5 gives -2, and "1,234,567.5"
// gives 1234568.
TEST(ValueTest, ToIntegersRoundHalvesToEvenAndCheckRange) {
  struct Case {
    Value value;
    int32_t result;
  };
  const std::vector<Case> cases16 = {
      {Value(), 0},          {Value(true), -1},     {Value(int16_t{-32768}), -32768},
      {Value(32767), 32767}, {Value(2.5), 2},       {Value(3.5), 4},
      {Value("2.5"), 2},     {Value(" -2.5 "), -2}, {Value("1,000"), 1000},
  };
  for (const Case& c : cases16) {
    EXPECT_EQ(c.value.ToInt16(), c.result) << Value::KindName(c.value.kind());
  }
  const std::vector<Case> cases32 = {
      {Value(false), 0}, {Value(int16_t{-5}), -5},          {Value(70000), 70000},
      {Value(-2.5), -2}, {Value("2147483647"), 2147483647}, {Value("1,234,567.5"), 1234568},
  };
  for (const Case& c : cases32) {
    EXPECT_EQ(c.value.ToInt32(), c.result) << Value::KindName(c.value.kind());
  }

  struct Refusal {
    Value value;
    int number;
  };
  // Range is checked after rounding, so 32767.5 rounds to the even 32768 and overflows Int16; NaN
  // counts as an overflow here, though ToText refuses it as an invalid argument.
  const std::vector<Refusal> refusals16 = {
      {Value::Null(), kInvalidUseOfNull}, {Value("x"), kTypeMismatch}, {Value(""), kTypeMismatch},
      {Value(32768), kOverflow},          {Value(32767.5), kOverflow}, {Value("1e400"), kOverflow},
      {Value(std::nan("")), kOverflow},
  };
  for (const Refusal& r : refusals16) {
    EXPECT_EQ(FailureNumber([&] { r.value.ToInt16(); }), r.number)
        << Value::KindName(r.value.kind());
  }
  // Likewise 2147483647.5 rounds to 2147483648, one past the Int32 maximum.
  const std::vector<Refusal> refusals32 = {
      {Value::Null(), kInvalidUseOfNull},
      {Value("x"), kTypeMismatch},
      {Value(2147483647.5), kOverflow},
      {Value(std::numeric_limits<double>::infinity()), kOverflow},
  };
  for (const Refusal& r : refusals32) {
    EXPECT_EQ(FailureNumber([&] { r.value.ToInt32(); }), r.number)
        << Value::KindName(r.value.kind());
  }
}

}  // namespace
}  // namespace quorstock
