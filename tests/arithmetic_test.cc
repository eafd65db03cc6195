// Decimal-exact addition and the value helpers.

#include "stock/arithmetic.h"

#include <gtest/gtest.h>

#include "platform/number_text.h"
#include "quorstock/failure.h"
#include "stock/stock_rep.h"
#include "tests/test_support.h"

namespace quorstock::testing {
namespace {

TEST(ExactAddSubTest, AddsOnDecimalScale) {
  struct Case {
    Value a;
    Value b;
    const char* op;
    double expected;
  } cases[] = {
      {0.1, 0.2, "+", 0.3},       {"12.5", " 2.25", "-", 10.25},
      {"", 3.0, "-", -3},         {5.0, 2.0, "*", 5},
      {Value(), " .5", "+", 0.5}, {10.1, " .2", "+", 10.3},
      {1.15, 2.35, "+", 3.5},     {-2.35, " 2.35", "+", 0},
      {"1,5", 1.0, "+", 2},  // the leading number of "1,5" is 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExactAddSubOrThrow(c.a, c.b, c.op), c.expected)
        << NullToText(c.a) << c.op << NullToText(c.b);
  }
  EXPECT_NE(0.1 + 0.2, 0.3) << "the case above is only worth having while this holds";
}

TEST(ValueHelpersTest, NullAndEmptyConversions) {
  EXPECT_EQ(NullToText(Value::Null()), "");
  EXPECT_EQ(NullToText(Value()), "");
  EXPECT_EQ(NullToText(Value(2.5)), "2.5");
  EXPECT_EQ(NullToText(Value(int32_t{7})), "7");
  EXPECT_EQ(NullToText(Value("x")), "x");
  EXPECT_TRUE(EmptyToNull("").IsNull());
  EXPECT_EQ(EmptyToNull("L").AsText(), "L");
  EXPECT_EQ(MaxDecimalPlacesOf(" 2.35", " .5"), 2);
  EXPECT_EQ(MaxDecimalPlacesOf(" 12", "-2.35"), 3);
}

class ExactAddSubHandlerTest : public AccountTest {};

TEST_F(ExactAddSubHandlerTest, NullOperandShowsItsFailureAndYieldsEmpty) {
  Value r = ExactAddSub(*stock_, Value::Null(), Value(3.0), "+");
  EXPECT_TRUE(r.IsEmpty());
  EXPECT_EQ(TextToNumber(NullToText(r)), 0) << "callers read the empty result as 0";
  ASSERT_EQ(box_->messages.size(), 1u);
  EXPECT_EQ(box_->messages[0].text, "Invalid use of Null");
  EXPECT_EQ(box_->messages[0].buttons, Buttons::kOK);
  EXPECT_EQ(box_->messages[0].icon, Icon::kNone);
  EXPECT_EQ(box_->messages[0].title, "QuorStock");

  Value ok = ExactAddSub(*stock_, Value(0.1), Value(0.2), "+");
  EXPECT_EQ(ok.AsDouble(), 0.3);
  EXPECT_EQ(MaxDecimalPlaces(*stock_, " 2.35", " .5"), 2);
}

}  // namespace
}  // namespace quorstock::testing
