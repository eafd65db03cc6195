// Maximum and minimum stock: reading the item's limits and deciding whether
// a planned change crosses one.

#include <string>
#include <vector>

#include "quorstock/failure.h"
#include "tests/onhand_fixture.h"

namespace quorstock::testing {
namespace {

constexpr double kUntouched = -1;

TEST_P(OnHandTest, TopAndLowStockHandsOverTheItemsLimits) {
  AddItem("L", 0, 100.0, 20.0, 50.0);
  AddItem("TOPLESS", 0, kNull, 20.0, 50.0);
  AddItem("SAFELESS", 0, 100.0, 20.0, kNull);
  AddItem("LOWLESS", 0, 100.0, kNull, 50.0);
  struct Case {
    const char* inv;
    double top, safe, low;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"L", 100, 50, 20, false},
      {"NOSUCH", kUntouched, kUntouched, kUntouched, false},
      // An unset limit fails its conversion; those written before it stay.
      {"TOPLESS", kUntouched, kUntouched, kUntouched, true},
      {"SAFELESS", 100, kUntouched, kUntouched, true},
      {"LOWLESS", 100, 50, kUntouched, true},
  };
  for (const Case& c : cases) {
    double top = kUntouched, safe = kUntouched, low = kUntouched;
    EXPECT_EQ(stock_->GetTopAndLowStock(c.inv, top, safe, low), 0) << c.inv;
    EXPECT_EQ(top, c.top) << c.inv;
    EXPECT_EQ(safe, c.safe) << c.inv;
    EXPECT_EQ(low, c.low) << c.inv;
    EXPECT_EQ(TakeMessages(),
              c.fails ? std::vector<std::string>{"Type mismatch"} : std::vector<std::string>{})
        << c.inv;
  }
}

// L has a maximum of 100 and a minimum of 20 and 90 available (60 in 01 after
// 10 committed, 30 in 02); warehouse 01 has its own limits 70 / 50. T has
// only a maximum, W only a minimum, O neither; B is batch-managed with 30
// expected that the account's formula does not count.
class StockLimitCheckTest : public OnHandTest {
 protected:
  void SetUp() override {
    OnHandTest::SetUp();
    AddItem("L", 0, 100.0, 20.0, 50.0);
    AddItem("T", 0, 100.0, kNull);
    AddItem("W", 0, kNull, 20.0);
    AddItem("O", 0, 0.0, 0.0);
    AddItem("B", 1, 100.0, 20.0);
    AddWarehouseLimits("01", "L", 70.0, 50.0);
    AddStock({"01", "L", kNull, kNull, 70.0, kNull, 10.0});
    AddStock({"02", "L", "red", kNull, 30.0});
    for (const char* inv : {"T", "W", "O"}) AddStock({"01", inv, kNull, kNull, 90.0});
    AddStock({"01", "B", kNull, kNull, 80.0, kNull, kNull, kNull, 30.0});
  }
};

TEST_P(StockLimitCheckTest, DecidesOnTheAvailableQuantityAfterTheChange) {
  struct Case {
    const char* inv;
    double quantity;
    int16_t style = 0;
    const char* wh = "01";
    int16_t result;
    double allow = kUntouched;
    double current;
  };
  const std::vector<Case> cases = {
      {.inv = "L", .quantity = 15, .result = 1, .allow = 100, .current = 90},
      {.inv = "L", .quantity = 10, .result = 0, .current = 90},  // exactly at the maximum
      {.inv = "L", .quantity = -75, .result = -1, .allow = 20, .current = 90},
      {.inv = "L", .quantity = -70, .result = 0, .current = 90},  // exactly at the minimum
      {.inv = "L", .quantity = -70.5, .result = -1, .allow = 20, .current = 90},
      {.inv = "T", .quantity = 11, .result = 1, .allow = 100, .current = 90},
      {.inv = "T", .quantity = -89, .result = 0, .current = 90},
      {.inv = "W", .quantity = 50, .result = 0, .current = 90},
      {.inv = "W", .quantity = -71, .result = -1, .allow = 20, .current = 90},
      {.inv = "O", .quantity = 1000, .result = 0, .current = 90},
      {.inv = "NOSUCH", .quantity = 1, .result = 0, .current = kUntouched},
      {.inv = "B", .quantity = 15, .result = 0, .current = 80},  // the formula, not the batch one
      {.inv = "L", .quantity = 15, .style = 1, .result = 1, .allow = 70, .current = 60},
      {.inv = "L", .quantity = -15, .style = 1, .result = -1, .allow = 50, .current = 60},
      {.inv = "L", .quantity = 5, .style = 1, .result = 0, .current = 60},
      {.inv = "L",
       .quantity = 500,
       .style = 1,
       .wh = "02",
       .result = 0,
       .current = kUntouched},  // no limits for 02
  };
  for (const Case& c : cases) {
    double allow = kUntouched, current = kUntouched;
    EXPECT_EQ(
        stock_->CheckSafeLowTopStock(c.wh, c.inv, "", "", c.quantity, 77, allow, c.style, &current),
        c.result)
        << c.inv << " " << c.quantity << " style " << c.style;
    EXPECT_EQ(allow, c.allow) << c.inv << " " << c.quantity << " style " << c.style;
    EXPECT_EQ(current, c.current) << c.inv << " " << c.quantity << " style " << c.style;
  }
  EXPECT_TRUE(box_->messages.empty());

  double allow = kUntouched;
  EXPECT_EQ(stock_->CheckSafeLowTopStock("01", "L", "red", "", 90, 0, allow), 1);
  EXPECT_EQ(allow, 100);  // 30 red + 90 is above the maximum
}

TEST_P(StockLimitCheckTest, AFailedSumIsShownAndCountsAsNothingAvailable) {
  UseFormula("isnull(iquantity,0)");
  double allow = kUntouched, current = kUntouched;
  EXPECT_EQ(stock_->CheckSafeLowTopStock("01", "L", "", "", 15, 0, allow, 0, &current), -1);
  EXPECT_EQ(allow, 20);
  EXPECT_EQ(current, 0);
  EXPECT_EQ(box_->messages.size(), 1u);
}

TEST_P(StockLimitCheckTest, FailuresShowTheirDescriptionAndAnswerZero) {
  clsStock unset;
  unset.SetMessageBox(box_);
  double allow = kUntouched, current = kUntouched;
  EXPECT_EQ(unset.CheckSafeLowTopStock("01", "L", "", "", 15, 0, allow, 0, &current), 0);
  double top = kUntouched, safe = kUntouched, low = kUntouched;
  EXPECT_EQ(unset.GetTopAndLowStock("L", top, safe, low), 0);
  EXPECT_EQ(TakeMessages(), (std::vector<std::string>(2, Failure::ObjectNotSet().description())));
  EXPECT_EQ(allow, kUntouched);
  EXPECT_EQ(current, kUntouched);
  EXPECT_EQ(top, kUntouched);
}

INSTANTIATE_ENGINE_TESTS(OnHandTest);
INSTANTIATE_ENGINE_TESTS(StockLimitCheckTest);

}  // namespace
}  // namespace quorstock::testing
