// The on-hand queries: which formula, which rows, how rounded, and what a
// failure looks like.

#include <functional>
#include <string>
#include <vector>

#include "quorstock/failure.h"
#include "tests/onhand_fixture.h"

namespace quorstock::testing {
namespace {

using Query = std::function<double(clsStock&)>;

struct QueryCase {
  const char* name;
  std::string formula;  // the account's availability option
  Query query;
  double expected;
};

// Item P is plain, B batch-managed, N has no batch flag at all. In
// warehouse 01, P has rows for no attribute, red, and red/L; in 02 one row.
class OnHandQueryTest : public OnHandTest {
 protected:
  void SetUp() override {
    OnHandTest::SetUp();
    AddItem("P");
    AddItem("B", 1);
    AddItem("N", kNull);
    AddStock({"01", "P", kNull, kNull, 10.0, 4.0, 3.0, 1.0, 5.0, 2.0});
    AddStock({"01", "P", "red", kNull, 2.0, 1.0});
    AddStock({"01", "P", "red", "L", 1.5, kNull});
    AddStock({"02", "P", kNull, kNull, 7.0, 2.0, 1.0});
    AddStock({"01", "B", kNull, kNull, 10.0, 4.0, 3.0, 1.0, 5.0, 2.0});
    AddStock({"01", "N", kNull, kNull, 10.0, 4.0, 3.0, 1.0, 5.0, 2.0});
  }

  void Check(const std::vector<QueryCase>& cases) {
    for (const QueryCase& c : cases) {
      UseFormula(c.formula);
      EXPECT_DOUBLE_EQ(c.query(*stock_), c.expected) << c.name;
      EXPECT_EQ(TakeMessages(), std::vector<std::string>()) << c.name;
    }
  }
};

TEST_P(OnHandQueryTest, AvailableQuantityFollowsTheFormulaAndTheBatchFlag) {
  auto quantity = [](std::string wh, std::string inv, std::string f1, std::string f2) -> Query {
    return [=](clsStock& s) { return s.GetQuantity(wh, inv, f1, f2); };
  };
  Check({
      {"less committed, every attribute", kLessCommitted, quantity("01", "P", "", ""), 10.5},
      {"on hand only", kOnHandOnly, quantity("01", "P", "", ""), 13.5},
      {"full formula", kFullFormula, quantity("01", "P", "", ""), 15.5},
      {"first attribute given", kLessCommitted, quantity("01", "P", "red", ""), 3.5},
      {"both attributes given", kLessCommitted, quantity("01", "P", "red", "L"), 1.5},
      {"empty first attribute matches red", kLessCommitted, quantity("01", "P", "", "L"), 1.5},
      {"batch item takes the full formula", kOnHandOnly, quantity("01", "B", "", ""), 12},
      {"NULL batch flag is a plain item", kOnHandOnly, quantity("01", "N", "", ""), 10},
      {"other warehouse", kLessCommitted, quantity("02", "P", "", ""), 6},
      {"no stock row", kLessCommitted, quantity("09", "P", "", ""), 0},
  });
}

TEST_P(OnHandQueryTest, AvailableCountFollowsTheFormulaAndTheBatchFlag) {
  auto num = [](std::string wh, std::string inv) -> Query {
    return [=](clsStock& s) { return s.GetNum(wh, inv, "", ""); };
  };
  Check({
      {"less committed", kLessCommitted, num("01", "P"), 4},
      {"on hand only", kOnHandOnly, num("01", "P"), 5},
      {"full formula", kFullFormula, num("01", "P"), 6},
      {"batch item takes the full formula", kOnHandOnly, num("01", "B"), 5},
      {"no stock row", kLessCommitted, num("09", "P"), 0},
      {"empty item code still queries", kLessCommitted, num("01", ""), 0},
  });
}

TEST_P(OnHandQueryTest, OnHandFiguresIgnoreTheFormula) {
  Check({
      {"quantity", kFullFormula, [](clsStock& s) { return s.GetYWQuantity("01", "P", "", ""); },
       13.5},
      {"quantity, no row", kFullFormula,
       [](clsStock& s) { return s.GetYWQuantity("09", "P", "", ""); }, 0},
      {"count", kFullFormula, [](clsStock& s) { return s.GetYWNum("01", "P", "", ""); }, 5},
      {"count of red", kFullFormula, [](clsStock& s) { return s.GetYWNum("01", "P", "red", ""); },
       1},
      // No row is no stock, for the count as for the quantity.
      {"count, no row", kFullFormula, [](clsStock& s) { return s.GetYWNum("09", "P", "", ""); }, 0},
      {"all warehouses", kFullFormula, [](clsStock& s) { return s.GetYWSumQuantity("P", "", ""); },
       20.5},
      {"all warehouses, red", kFullFormula,
       [](clsStock& s) { return s.GetYWSumQuantity("P", "red", ""); }, 3.5},
      {"all warehouses, no row", kFullFormula,
       [](clsStock& s) { return s.GetYWSumQuantity("Z", "", ""); }, 0},
  });
}

TEST_P(OnHandQueryTest, SumOverWarehousesOrOne) {
  auto sum = [](std::string inv, std::string f1, std::string wh) -> Query {
    return [=](clsStock& s) { return s.GetSumQuantity(inv, f1, "", wh); };
  };
  Check({
      {"every warehouse", kLessCommitted, sum("P", "", ""), 16.5},
      {"warehouse 02 only", kLessCommitted, sum("P", "", "02"), 6},
      {"red everywhere", kLessCommitted, sum("P", "red", ""), 3.5},
      {"full formula", kFullFormula, sum("P", "", ""), 21.5},
      {"batch item takes the full formula", kOnHandOnly, sum("B", "", ""), 12},
      {"no stock row", kLessCommitted, sum("Z", "", ""), 0},
  });
}

TEST_P(OnHandTest, ResultsAreRoundedToTheAccountsDigits) {
  AddItem("R");
  AddStock({"01", "R", kNull, kNull, 3.456, 2.25});
  AddStock({"02", "R", kNull, kNull, -5.801, -2.25});
  struct Case {
    const char* quantity_digits;
    const char* count_digits;
    std::function<double(clsStock&)> query;
    double expected;
  };
  const std::vector<Case> cases = {
      {"2", "2", [](clsStock& s) { return s.GetYWQuantity("01", "R", "", ""); }, 3.46},
      {"0", "2", [](clsStock& s) { return s.GetQuantity("01", "R", "", ""); }, 3},
      {"-1", "2", [](clsStock& s) { return s.GetSumQuantity("R", "", "", "01"); }, 3},
      {"2", "2", [](clsStock& s) { return s.GetYWSumQuantity("R", "", ""); }, -2.35},
      {"2", "1", [](clsStock& s) { return s.GetYWNum("01", "R", "", ""); }, 2.3},
      {"2", "1", [](clsStock& s) { return s.GetNum("02", "R", "", ""); }, -2.3},
      {"2", "0", [](clsStock& s) { return s.GetNum("01", "R", "", ""); }, 2},
  };
  for (const Case& c : cases) {
    SetOption("AA", "iStrsQuanDecDgt", c.quantity_digits);
    SetOption("AA", "iNumDecDgt", c.count_digits);
    EXPECT_DOUBLE_EQ(c.query(*stock_), c.expected)
        << c.quantity_digits << "/" << c.count_digits << " digits";
  }
  EXPECT_TRUE(box_->messages.empty());
}

TEST_P(OnHandTest, StockNotZeroLeavesStockOnlyAboveZero) {
  AddItem("P");
  AddItem("B", 1);
  AddStock({"01", "P", kNull, kNull, 12.0, kNull, 2.0});
  AddStock({"02", "P", "a", kNull, 0.1});
  AddStock({"02", "P", "b", kNull, 0.2});
  AddStock({"01", "B", kNull, kNull, 8.0, kNull, 2.0, kNull, 4.0});
  struct Case {
    const char* wh;
    const char* inv;
    double request;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"01", "P", 10, false},  {"01", "P", 9.99, true}, {"01", "P", 10.01, false},
      {"02", "P", 0.3, false},                           // 0.1 + 0.2 counted exactly
      {"02", "P", 0.29, true}, {"01", "B", 9.99, true},  // batch: 8 - 2 + 4
      {"01", "B", 10, false},  {"09", "P", 1, false},   {"09", "P", -1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stock_->StockNotZero(c.wh, c.inv, "", "", c.request, 123), c.expected)
        << c.wh << "/" << c.inv << " less " << c.request;
  }
  EXPECT_TRUE(box_->messages.empty());
}

TEST_P(OnHandTest, EmptyItemCodeAnswersGetQuantityWithoutReadingAnything) {
  // Without the option row any query would fail while reading it.
  Exec("DELETE FROM AccInformation WHERE cName=?", {"sCanUseQuantity"});
  EXPECT_EQ(stock_->GetQuantity("01", "", "", ""), 0);
  EXPECT_TRUE(box_->messages.empty());
  EXPECT_EQ(stock_->GetNum("01", "", "", ""), 0);
  EXPECT_EQ(box_->messages.size(), 1u);
}

// Every engine refuses an unknown formula alike, naming the option and the
// value, before any statement carries it.
TEST_P(OnHandTest, UnknownFormulaFailsThePlainItemsQueriesOnly) {
  AddItem("P", 0, 100.0, 10.0);
  AddItem("B", 1);
  AddStock({"01", "P", kNull, kNull, 5.0});
  AddStock({"01", "B", kNull, kNull, 5.0});
  double allowed = 0;
  const std::vector<std::function<double()>> failing = {
      [&] { return stock_->GetQuantity("01", "P", "", ""); },
      [&] { return stock_->GetNum("01", "P", "", ""); },
      [&] { return stock_->GetSumQuantity("P", "", ""); },
      [&] { return stock_->StockNotZero("01", "P", "", "", -1, 0) ? 1.0 : 0.0; },
      // The limit check goes on with nothing available.
      [&] { return stock_->CheckSafeLowTopStock("01", "P", "", "", 1, 0, allowed, 0) + 1.0; },
  };
  for (const char* formula : {"isnull(iquantity,0)", "ISNULL(iQuantity,0) ", "iQuantity"}) {
    UseFormula(formula);
    const std::string text = std::string("The account option ST/sCanUseQuantity holds '") +
                             formula +
                             "', which is not one of the recognised availability formulas; the "
                             "available stock cannot be computed.";
    for (size_t i = 0; i < failing.size(); ++i) {
      EXPECT_EQ(failing[i](), 0) << formula << " " << i;
      ASSERT_EQ(box_->messages.size(), 1u) << formula << " " << i;
      EXPECT_EQ(box_->messages[0].text, text) << i;
      EXPECT_EQ(box_->messages[0].number, kInvalidArgument) << i;
      EXPECT_EQ(box_->messages[0].buttons, Buttons::kOK);
      EXPECT_EQ(box_->messages[0].icon, Icon::kNone);
      EXPECT_EQ(box_->messages[0].title, "QuorStock");
      box_->messages.clear();
    }
    EXPECT_EQ(stock_->GetQuantity("01", "B", "", ""), 5);
    EXPECT_EQ(stock_->GetYWQuantity("01", "P", "", ""), 5);
    EXPECT_TRUE(box_->messages.empty());
  }
}

TEST_P(OnHandTest, FailuresShowTheirDescriptionAndAnswerZero) {
  AddItem("P");
  AddStock({"01", "P", kNull, kNull, 5.0});
  SetOption("AA", "iStrsQuanDecDgt", "two");
  EXPECT_EQ(stock_->GetYWQuantity("01", "P", "", ""), 0);
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{Failure::TypeMismatch().description()});

  clsStock unset;
  unset.SetMessageBox(box_);
  EXPECT_EQ(unset.GetQuantity("01", "P", "", ""), 0);
  EXPECT_FALSE(unset.StockNotZero("01", "P", "", "", 1, 0));
  EXPECT_EQ(TakeMessages(), (std::vector<std::string>(2, Failure::ObjectNotSet().description())));
}

// The database adds the stored doubles in binary, in its own row order, so
// the raw sums of these rows differ with the order; below 10^12, with no
// more decimals than the account keeps, the rounding to its digits leaves
// the exact decimal sum on every engine.
TEST_P(OnHandTest, SumsBelowTheDocumentedBoundAreExactInAnyRowOrder) {
  struct Case {
    std::vector<double> figures;
    double sum;
  };
  const std::vector<Case> cases = {
      {{999999999999.99, -999999999999.98, 0.07}, 0.08},
      {{123456789012.34, 0.1, 0.2, -123456789012.34, 0.05}, 0.35},
      {{987654321098.76, -0.03, 0.07, 0.11}, 987654321098.91},
  };
  int item = 0;
  for (const Case& c : cases) {
    // Every rotation and its reverse, spread over the warehouses, so that
    // the rows come in other orders by warehouse and by insertion.
    const size_t n = c.figures.size();
    for (size_t turn = 0; turn < 2 * n; ++turn) {
      const std::string inv = "S" + std::to_string(++item);
      AddItem(inv);
      for (size_t i = 0; i < n; ++i) {
        const size_t at = turn < n ? (turn + i) % n : (2 * n - turn + n - 1 - i) % n;
        AddStock({"0" + std::to_string(i + 1), inv, kNull, kNull, c.figures[at]});
      }
      EXPECT_EQ(stock_->GetSumQuantity(inv, "", ""), c.sum) << inv;
      EXPECT_EQ(stock_->GetYWSumQuantity(inv, "", ""), c.sum) << inv;
    }
  }
  EXPECT_TRUE(box_->messages.empty());
}

INSTANTIATE_ENGINE_TESTS(OnHandQueryTest);
INSTANTIATE_ENGINE_TESTS(OnHandTest);

}  // namespace
}  // namespace quorstock::testing
