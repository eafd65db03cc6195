// Account options through a real account file: the option lookup, digit
// settings, masks and rounding, the availability formulas, and the failure
// convention around them.

#include <gtest/gtest.h>

#include "platform/number_text.h"
#include "quorstock/failure.h"
#include "stock/stock_rep.h"
#include "tests/test_support.h"

namespace quorstock::testing {
namespace {

class OptionsTest : public AccountTest {};

TEST_P(OptionsTest, GetInformationPrefersTheValueOverTheDefault) {
  SetOption("AA", "iNumDecDgt", Value::Null(), "2");
  EXPECT_EQ(stock_->GetInformation("AA", "iNumDecDgt"), "2");
  SetOption("AA", "iNumDecDgt", "3", "2");
  EXPECT_EQ(stock_->GetInformation("AA", "iNumDecDgt"), "3");
  EXPECT_EQ(stock_->m_strSql(), "Select * From Accinformation Where   cSysId=? And cName=?");
  SetOption("AA", "iNumDecDgt", "", "2");
  EXPECT_EQ(stock_->GetInformation("AA", "iNumDecDgt"), "") << "an empty value is not NULL";
}

TEST_P(OptionsTest, LookupFailuresGoToTheCaller) {
  try {
    stock_->GetInformation("AA", "NoSuchOption");
    FAIL();
  } catch (const Failure& f) {
    EXPECT_EQ(f.number(), kNoCurrentRecord);
  }
  SetOption("AA", "iNumDecDgt", Value::Null(), Value::Null());
  try {
    stock_->giNumDecDgt();
    FAIL();
  } catch (const Failure& f) {
    EXPECT_EQ(f.number(), kInvalidUseOfNull);
  }
  EXPECT_TRUE(box_->messages.empty()) << "lookups show nothing themselves";
}

TEST_P(OptionsTest, DigitSettingsReadAsHalfEvenSixteenBitNumbers) {
  struct Case {
    Value value;
    Value default_value;
    int expected;  // or the failure number when `fails`
    bool fails;
  } cases[] = {
      {"2", Value::Null(), 2, false},
      {Value::Null(), "4", 4, false},
      {"2.5", Value::Null(), 2, false},
      {"3.5", Value::Null(), 4, false},
      {" 1 ", Value::Null(), 1, false},
      {"-1", Value::Null(), -1, false},
      {"", Value::Null(), kTypeMismatch, true},
      {"two", Value::Null(), kTypeMismatch, true},
      {"40000", Value::Null(), kOverflow, true},
  };
  for (const auto& c : cases) {
    SetOption("AA", "iStrsQuanDecDgt", c.value, c.default_value);
    SetOption("AA", "iNumDecDgt", c.value, c.default_value);
    for (auto getter : {&clsStock::giStrsQuanDecDgt, &clsStock::giNumDecDgt}) {
      try {
        int32_t digits = ((*stock_).*getter)();
        EXPECT_FALSE(c.fails) << c.value.ToText();
        EXPECT_EQ(digits, c.expected);
      } catch (const Failure& f) {
        EXPECT_TRUE(c.fails) << f.description();
        EXPECT_EQ(f.number(), c.expected);
      }
    }
  }
}

TEST_P(OptionsTest, MasksAndRoundingFollowTheDigits) {
  struct Case {
    const char* digits;
    const char* mask;
    double value;
    double rounded;
  } cases[] = {
      {"2", "##,##0.00", 2.345, 2.35}, {"2", "##,##0.00", -2.345, -2.35},
      {"0", "##,##0", 1234.5, 1235},   {"3", "##,##0.000", 1.0005, 1.001},
      {"-1", "##,##0.", 2.5, 3},       {"2", "##,##0.00", 1234567.891, 1234567.89},
  };
  for (const auto& c : cases) {
    SetOption("AA", "iStrsQuanDecDgt", c.digits);
    SetOption("AA", "iNumDecDgt", c.digits);
    EXPECT_EQ(QuantityFormat(*stock_), c.mask);
    EXPECT_EQ(NumFormat(*stock_), c.mask);
    EXPECT_EQ(RoundQuantity(*stock_, Value(c.value)), c.rounded) << c.value;
  }
  try {
    RoundQuantity(*stock_, Value::Null());
    FAIL();
  } catch (const Failure& f) {
    EXPECT_EQ(f.number(), kInvalidUseOfNull);
  }
}

// An option is read afresh by every call: digits another connection
// changed between two calls of one kit count at the second. A kit that kept
// what it read once (to spare the server a round trip) would round the
// second call with the old digits.
TEST_P(OptionsTest, DigitsAnotherConnectionChangedCountAtTheNextCall) {
  SetOption("AA", "iStrsQuanDecDgt", "2");
  Exec("INSERT INTO Inventory (cInvCode) VALUES (?)", {"D1"});
  Exec("INSERT INTO CurrentStock (cWhCode, cInvCode, iQuantity, iNum) VALUES (?,?,?,?)",
       {"01", "D1", 1.23456, 0.0});
  EXPECT_EQ(stock_->GetQuantity("01", "D1", "", ""), 1.23);
  auto other = Kit::Open(target_);
  const auto set_digits = [&](const char* digits) {
    other->Execute(Statement("UPDATE AccInformation SET cValue=").Code(digits)
                   << " WHERE cSysId='AA' AND cName='iStrsQuanDecDgt'");
  };
  set_digits("4");
  EXPECT_EQ(stock_->GetQuantity("01", "D1", "", ""), 1.2346);
  set_digits("0");
  EXPECT_EQ(stock_->GetQuantity("01", "D1", "", ""), 1);
  EXPECT_TRUE(box_->messages.empty());
}

TEST_P(OptionsTest, FormulaOperationsAnswerOnlyTheThreeExactOptionTexts) {
  struct Case {
    const char* option;
    const char* sum_quantity;
    const char* sum_num;
    const char* row_num;
  } cases[] = {
      {"ISNULL(iQuantity,0)", " Sum(iQuantity)", " Sum(iNum)", " ISNULL(iNum,0)"},
      {"ISNULL(iQuantity,0)-ISNULL(fOutQuantity,0)+ISNULL(fInQuantity,0)",
       " SUM(ISNULL(iQuantity,0)-ISNULL(fOutQuantity,0)+ISNULL(fInQuantity,0))",
       " SUM(ISNULL(iNum,0)-ISNULL(fOutNum,0)+ISNULL(fInNum,0))",
       " (ISNULL(iNum,0)-ISNULL(fOutNum,0)+ISNULL(fInNum,0)) "},
      {"ISNULL(iQuantity,0)-ISNULL(fOutQuantity,0)",
       " SUM(ISNULL(iQuantity,0)-ISNULL(fOutQuantity,0))", " SUM(ISNULL(iNum,0)-ISNULL(fOutNum,0))",
       " ISNULL(iNum,0)-ISNULL(fOutNum,0) "},
      {"isnull(iQuantity,0)", "", "", ""},
      {"ISNULL(iQuantity,0) ", "", "", ""},
      {"1; DROP TABLE CurrentStock", "", "", ""},
  };
  for (const auto& c : cases) {
    SetOption("ST", "sCanUseQuantity", c.option);
    EXPECT_EQ(stock_->strSumCurQuantityMethod(), c.sum_quantity) << c.option;
    EXPECT_EQ(stock_->strSumCurNumMethod(), c.sum_num) << c.option;
    EXPECT_EQ(stock_->strCurNumMethod(), c.row_num) << c.option;
  }
}

TEST_P(OptionsTest, InitShowsTheOpenFailureAndKeepsTheKit) {
  TempDir dir;
  ConnectionOptions create;
  create.create_if_missing = true;
  auto empty_kit = Kit::Open(dir.File("empty.db"), create);
  clsStock stock;
  auto box = std::make_shared<RecordingMessageBox>();
  stock.SetMessageBox(box);
  EXPECT_FALSE(stock.Init(empty_kit));
  ASSERT_EQ(box->messages.size(), 1u);
  EXPECT_NE(box->messages[0].text.find("AccInformation"), std::string::npos)
      << box->messages[0].text;
  EXPECT_EQ(box->messages[0].buttons, Buttons::kOK);
  EXPECT_EQ(box->messages[0].icon, Icon::kNone);
  EXPECT_EQ(box->messages[0].title, "QuorStock");
  // The kit stays: the lookup now reaches the database and fails there.
  try {
    stock.giNumDecDgt();
    FAIL();
  } catch (const Failure& f) {
    EXPECT_NE(f.number(), kObjectNotSet);
  }
}

// A second Init on another kit that fails must not keep the first account's
// connection open through the first option table.
TEST_P(OptionsTest, AFailedSecondInitLetsThePreviousAccountGo) {
  clsStock stock;
  auto box = std::make_shared<RecordingMessageBox>();
  stock.SetMessageBox(box);
  std::weak_ptr<Connection> previous;
  {
    auto connection = Connection::Open(target_);
    previous = connection;
    ASSERT_TRUE(stock.Init(std::make_shared<Kit>(std::move(connection))));
  }
  ASSERT_FALSE(previous.expired()) << "the object holds the account it was given";

  TempDir dir;
  ConnectionOptions create;
  create.create_if_missing = true;
  EXPECT_FALSE(stock.Init(Kit::Open(dir.File("empty.db"), create)));
  EXPECT_EQ(box->messages.size(), 1u);
  EXPECT_TRUE(previous.expired()) << "the previous account's connection is still held";
}

TEST(ServiceBeforeInitTest, LookupsFailWithObjectNotSet) {
  clsStock stock;
  try {
    stock.giStrsQuanDecDgt();
    FAIL();
  } catch (const Failure& f) {
    EXPECT_EQ(f.number(), kObjectNotSet);
    EXPECT_EQ(f.description(), "Object variable or With block variable not set");
  }
}

INSTANTIATE_ENGINE_TESTS(OptionsTest);

}  // namespace
}  // namespace quorstock::testing
