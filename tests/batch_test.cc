// Inbound rows and batches on real account files: issued and allowed
// figures, the batch outbound check, postings and take-backs with the
// used-up flag they leave, and the batch register.

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/number_text.h"
#include "quorstock/dispatch.h"
#include "quorstock/failure.h"
#include "tests/test_support.h"

namespace quorstock::testing {
namespace {

constexpr int kNoEntry = -1;  // a row without a batch register entry
constexpr char kBatchMessage[] = "批次管理存货，不能负出库！";
constexpr char kTypeMismatch[] = "Type mismatch";
constexpr char kInvalidUseOfNullText[] = "Invalid use of Null";

// One inbound row as the tests arrange it; NULL where a figure is unset.
struct Row {
  Value quantity;
  Value num;
  Value out_quantity;
  Value out_num;
  Value inv = "B01";
};

using Messages = std::vector<std::string>;

// One posting on a fresh row: the row, its register flag, the draw, and what
// the row, the flag and the messages are afterwards.
struct PostingCase {
  const char* label;
  Row row;
  int flag;
  double quantity;
  double num;
  bool expected;
  Value issued;
  Value issued_num;
  int flag_after;
  Messages messages;
};

class BatchTest : public AccountTest {
 protected:
  void AddRow(int32_t id, const Row& row) {
    Exec(
        "INSERT INTO RdRecords (AutoID, cInvCode, iQuantity, iNum, iSOutQuantity, iSoutNum) "
        "VALUES (?,?,?,?,?,?)",
        {id, row.inv, row.quantity, row.num, row.out_quantity, row.out_num});
  }
  void AddItem(const std::string& code, Value rate) {
    Exec("INSERT INTO Inventory (cInvCode, bInvBatch, iInvExchRate) VALUES (?,1,?)", {code, rate});
  }
  void AddBatch(int32_t id, int flag) {
    if (flag == kNoEntry) return;
    Exec("INSERT INTO MainBatch (RdID, cWhCode, cInvCode, bIsNull) VALUES (?,'01','B01',?)",
         {id, flag});
  }
  void SetDigits(int quantity, int num) {
    SetOption("AA", "iStrsQuanDecDgt", std::to_string(quantity));
    SetOption("AA", "iNumDecDgt", std::to_string(num));
  }
  std::string Issued(int32_t id) {
    return Figure(Scalar("SELECT iSOutQuantity FROM RdRecords WHERE AutoID=?", {id}));
  }
  std::string IssuedNum(int32_t id) {
    return Figure(Scalar("SELECT iSoutNum FROM RdRecords WHERE AutoID=?", {id}));
  }
  int Flag(int32_t id) {
    auto rs =
        kit_->OpenRecordset(Statement("SELECT bIsNull FROM MainBatch WHERE RdID=").Integer(id));
    return rs->RecordCount() == 0 ? kNoEntry : static_cast<int>(rs->Fields(0).ToDouble());
  }
  // A stored figure as comparable text, whatever numeric type the engine
  // hands back.
  static std::string Figure(const Value& v) {
    return v.IsNull() ? "NULL" : NumberText(v.ToDouble());
  }
  // Each case on a row of its own.
  void ExpectPostings(const std::vector<PostingCase>& cases,
                      bool (clsStock::*post)(int32_t, double, double)) {
    int32_t id = 100;
    for (const PostingCase& c : cases) {
      SCOPED_TRACE(c.label);
      AddRow(++id, c.row);
      AddBatch(id, c.flag);
      EXPECT_EQ(((*stock_).*post)(id, c.quantity, c.num), c.expected);
      EXPECT_EQ(Issued(id), Figure(c.issued));
      EXPECT_EQ(IssuedNum(id), Figure(c.issued_num));
      EXPECT_EQ(Flag(id), c.flag_after);
      EXPECT_EQ(TakeMessages(), c.messages);
    }
  }
};

TEST_P(BatchTest, IssuedAndAllowedFiguresAreRoundedAndReadNothingIssuedAsZero) {
  using RowFigure = double (clsStock::*)(int32_t);
  struct Case {
    const char* label;
    Row row;
    RowFigure figure;
    double expected;
    int quantity_digits = 2;
    int num_digits = 2;
  };
  const std::vector<Case> cases = {
      {.label = "issued quantity to quantity digits",
       .row = {10.0, 5.0, 2.345, 1.005},
       .figure = &clsStock::GetSumOutQuantity,
       .expected = 2.35},
      {.label = "issued count to count digits",
       .row = {10.0, 5.0, 2.345, 1.5},
       .figure = &clsStock::GetSumOutNum,
       .expected = 2.0,
       .num_digits = 0},
      {.label = "issued quantity NULL",
       .row = {10.0, 5.0, kNull, kNull},
       .figure = &clsStock::GetSumOutQuantity,
       .expected = 0},
      {.label = "allowed from a negative received quantity",
       .row = {-20.0, 5.0, 5.0, 1.0},
       .figure = &clsStock::GetAllowOutQuantity,
       .expected = 15},
      {.label = "allowed count from a negative received count",
       .row = {20.0, -5.0, 5.0, 2.0},
       .figure = &clsStock::GetAllowOutNum,
       .expected = 3},
      {.label = "nothing issued yet: the whole quantity",
       .row = {12.0, 3.0, kNull, kNull},
       .figure = &clsStock::GetAllowOutQuantity,
       .expected = 12},
      {.label = "nothing issued yet: the whole count",
       .row = {12.0, 3.0, kNull, kNull},
       .figure = &clsStock::GetAllowOutNum,
       .expected = 3},
      {.label = "allowed quantity rounded half away from zero",
       .row = {10.0, 5.0, 9.995, 0.0},
       .figure = &clsStock::GetAllowOutQuantity,
       .expected = 0.01},
      {.label = "allowed quantity with no decimals",
       .row = {10.0, 5.0, 7.5, 0.0},
       .figure = &clsStock::GetAllowOutQuantity,
       .expected = 3,
       .quantity_digits = 0},
      {.label = "overdrawn row",
       .row = {10.0, 5.0, 12.0, 0.0},
       .figure = &clsStock::GetAllowOutQuantity,
       .expected = -2},
      {.label = "received quantity NULL",
       .row = {kNull, 5.0, 1.0, 0.0},
       .figure = &clsStock::GetAllowOutQuantity,
       .expected = 0},
  };
  int32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetDigits(c.quantity_digits, c.num_digits);
    AddRow(++id, c.row);
    EXPECT_DOUBLE_EQ((stock_.get()->*c.figure)(id), c.expected);
    EXPECT_EQ(TakeMessages(), Messages{});
  }
}

TEST_P(BatchTest, NothingOutAndEditChecksUseTheDatabaseRounding) {
  struct Case {
    const char* label;
    Value out_quantity;
    int digits = 2;
    double new_quantity = 0;
    bool have_not_out;
    bool allow_edit;
  };
  const std::vector<Case> cases = {
      {.label = "0.004 shows as 0.00",
       .out_quantity = 0.004,
       .have_not_out = true,
       .allow_edit = true},
      {.label = "0.005 shows as 0.01",
       .out_quantity = 0.005,
       .have_not_out = false,
       .allow_edit = false},
      {.label = "nothing issued yet",
       .out_quantity = kNull,
       .have_not_out = true,
       .allow_edit = true},
      {.label = "no decimals: 0.4 shows as 0",
       .out_quantity = 0.4,
       .digits = 0,
       .have_not_out = true,
       .allow_edit = true},
      {.label = "no decimals: 0.5 shows as 1",
       .out_quantity = 0.5,
       .digits = 0,
       .new_quantity = 0.9,
       .have_not_out = false,
       .allow_edit = false},
      {.label = "a negative quantity counts by its size",
       .out_quantity = 12.0,
       .new_quantity = -12,
       .have_not_out = false,
       .allow_edit = true},
      {.label = "below the issued quantity",
       .out_quantity = 12.0,
       .new_quantity = 11.99,
       .have_not_out = false,
       .allow_edit = false},
      {.label = "12.004 shows as 12.00",
       .out_quantity = 12.004,
       .new_quantity = 12,
       .have_not_out = false,
       .allow_edit = true},
      {.label = "three digits keep 12.004",
       .out_quantity = 12.004,
       .digits = 3,
       .new_quantity = 12,
       .have_not_out = false,
       .allow_edit = false},
  };
  int32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetDigits(c.digits, 2);
    AddRow(++id, {20.0, 5.0, c.out_quantity, kNull});
    EXPECT_EQ(stock_->BatchHaveNotOut(id), c.have_not_out);
    EXPECT_EQ(stock_->BatchAllowEditQuantity(id, c.new_quantity, 0), c.allow_edit);
    EXPECT_EQ(TakeMessages(), Messages{});
  }
}

// The service rounds the issued figure itself while BatchHaveNotOut lets the
// database's STR round it; both start from the same decimal form, so they
// never disagree about whether anything was issued.
TEST_P(BatchTest, IssuedFigureAndNothingOutAgreeAtTheSixteenthDigit) {
  struct Case {
    double issued;
    double shown;
    bool nothing_out;
  };
  const std::vector<Case> cases = {
      {0.004999999999999995, 0, true},
      {-0.004999999999999995, 0, true},
      {0.005, 0.01, false},
  };
  int32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "issued " << c.issued);
    AddRow(++id, {20.0, 5.0, c.issued, kNull});
    EXPECT_EQ(stock_->GetSumOutQuantity(id), c.shown);
    EXPECT_EQ(stock_->BatchHaveNotOut(id), c.nothing_out);
  }
  EXPECT_EQ(TakeMessages(), Messages{});
}

TEST_P(BatchTest, TakingBackIsPositiveWhileTheIssuedQuantityStaysAtZeroOrAbove) {
  struct Case {
    Value out_quantity;
    double taken;
    bool expected;
  };
  const std::vector<Case> cases = {
      {3.0, 3, true},
      {3.0, 3.01, false},
      {kNull, 0, true},
      {kNull, 0.01, false},
      {kNull, -1, true},
      {-2.0, -2, true},
      // 0.1 + 0.2 is a hair above 0.3 as a double; the exact subtraction
      // still finds nothing left.
      {0.3, 0.1 + 0.2, true},
  };
  int32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << Figure(c.out_quantity) << " - " << c.taken);
    AddRow(++id, {20.0, 5.0, c.out_quantity, kNull});
    EXPECT_EQ(stock_->SumOutIsPositive(id, c.taken, 0), c.expected);
  }
  EXPECT_EQ(TakeMessages(), Messages{});
}

TEST_P(BatchTest, RowIsCompleteWhenIssuedEqualsReceivedBySize) {
  struct Case {
    const char* label;
    Value quantity;
    Value out_quantity;
    bool expected;
    Messages messages;
  };
  const std::vector<Case> cases = {
      {.label = "negative received, partly issued",
       .quantity = -20.0,
       .out_quantity = 5.0,
       .expected = false},
      {.label = "negative received, fully issued",
       .quantity = -20.0,
       .out_quantity = 20.0,
       .expected = true},
      {.label = "issued as a negative figure",
       .quantity = 20.0,
       .out_quantity = -20.0,
       .expected = true},
      {.label = "nothing issued yet", .quantity = 10.0, .out_quantity = kNull, .expected = false},
      {.label = "issued a hair above received",
       .quantity = 0.3,
       .out_quantity = 0.1 + 0.2,
       .expected = true},
      {.label = "received NULL",
       .quantity = kNull,
       .out_quantity = 5.0,
       .expected = false,
       .messages = {kTypeMismatch}},
  };
  int32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AddRow(++id, {c.quantity, 1.0, c.out_quantity, kNull});
    EXPECT_EQ(stock_->IsOutComplete(id), c.expected);
    EXPECT_EQ(TakeMessages(), c.messages);
  }
}

TEST_P(BatchTest, RowsThatDoNotExistAnswerNeutrally) {
  const int32_t missing = 4711;
  EXPECT_EQ(stock_->GetSumOutQuantity(missing), 0);
  EXPECT_EQ(stock_->GetSumOutNum(missing), 0);
  EXPECT_EQ(stock_->GetAllowOutQuantity(missing), 0);
  EXPECT_EQ(stock_->GetAllowOutNum(missing), 0);
  EXPECT_FALSE(stock_->BatchAllowEditQuantity(missing, 5, 0));
  EXPECT_FALSE(stock_->SumOutIsPositive(missing, 0, 0));
  EXPECT_FALSE(stock_->IsOutComplete(missing));
  double quantity = 1.5;
  double num = 2.5;
  EXPECT_FALSE(stock_->BatchAllowOut(missing, quantity, num));
  EXPECT_EQ(quantity, 1.5);
  EXPECT_EQ(num, 2.5);
  EXPECT_EQ(TakeMessages(), Messages{});
  // Nothing issued and no row are different answers.
  EXPECT_FALSE(stock_->BatchHaveNotOut(missing));
  const auto shown = TakeMessages();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], Failure::NoCurrentRecord().description());
}

TEST_P(BatchTest, BatchAllowOutChecksOneOrBothUnitsAndHandsBackTheRest) {
  AddItem("B01", 4.0);  // tracked in both units
  AddItem("C01", kNull);
  AddItem("Z01", 0.0);
  struct Case {
    const char* label;
    Row row;
    double quantity;
    double num;
    bool expected;
    double quantity_after;
    double num_after;
    Messages messages = {};
  };
  const Row both{10.0, 5.0, 4.0, 2.0, "B01"};
  const std::vector<Case> cases = {
      {.label = "one unit: fits",
       .row = {10.0, 5.0, 6.0, 2.0, "C01"},
       .quantity = 4,
       .num = 1,
       .expected = true,
       .quantity_after = 4,
       .num_after = 3},
      {.label = "one unit: over by 0.01",
       .row = {10.0, 5.0, 6.0, 2.0, "C01"},
       .quantity = 4.01,
       .num = 1,
       .expected = false,
       .quantity_after = 4.01,
       .num_after = 3},
      {.label = "one unit: the count does not count",
       .row = {10.0, 5.0, 6.0, 2.0, "C01"},
       .quantity = 4,
       .num = 9,
       .expected = true,
       .quantity_after = 4,
       .num_after = 11},
      {.label = "rate 0 is no rate",
       .row = {10.0, 5.0, 6.0, 2.0, "Z01"},
       .quantity = 4,
       .num = 9,
       .expected = true,
       .quantity_after = 4,
       .num_after = 11},
      {.label = "item not in the item master",
       .row = {10.0, 5.0, 6.0, 2.0, "X99"},
       .quantity = 4,
       .num = 9,
       .expected = true,
       .quantity_after = 4,
       .num_after = 11},
      {.label = "negative received quantity",
       .row = {-10.0, 5.0, 6.0, 2.0, "C01"},
       .quantity = 4,
       .num = 0,
       .expected = true,
       .quantity_after = 4,
       .num_after = 2},
      {.label = "issued rounded by the database",
       .row = {10.0, 5.0, 5.996, 0.0, "C01"},
       .quantity = 4,
       .num = 0,
       .expected = true,
       .quantity_after = 4,
       .num_after = 0},
      // The database's STR rounds the exact tie 100000000000000.5 to 15
      // digits away from zero (...001), as the service rounds, not to even.
      {.label = "issued figure tied at the sixteenth digit",
       .row = {200000000000000.0, 0.0, 100000000000000.5, 0.0, "C01"},
       .quantity = 99999999999999.5,
       .num = 0,
       .expected = false,
       .quantity_after = 99999999999999.5,
       .num_after = 0},
      {.label = "both units under",
       .row = both,
       .quantity = 3,
       .num = 1,
       .expected = true,
       .quantity_after = 3,
       .num_after = 1},
      {.label = "both units over",
       .row = both,
       .quantity = 7,
       .num = 4,
       .expected = false,
       .quantity_after = 7,
       .num_after = 4},
      {.label = "quantity used up, count under",
       .row = both,
       .quantity = 6,
       .num = 2,
       .expected = true,
       .quantity_after = 6,
       .num_after = 1},
      {.label = "quantity used up, count over",
       .row = both,
       .quantity = 6,
       .num = 4,
       .expected = true,
       .quantity_after = 6,
       .num_after = -1},
      {.label = "count used up, quantity under",
       .row = both,
       .quantity = 5,
       .num = 3,
       .expected = true,
       .quantity_after = 1,
       .num_after = 3},
      {.label = "count used up, quantity over",
       .row = both,
       .quantity = 7,
       .num = 3,
       .expected = true,
       .quantity_after = -1,
       .num_after = 3},
      {.label = "both used up exactly",
       .row = both,
       .quantity = 6,
       .num = 3,
       .expected = true,
       .quantity_after = 6,
       .num_after = 3},
      {.label = "quantity over, count under",
       .row = both,
       .quantity = 7,
       .num = 2,
       .expected = false,
       .quantity_after = 11,
       .num_after = 4},
      {.label = "quantity under, count over",
       .row = both,
       .quantity = 5,
       .num = 4,
       .expected = false,
       .quantity_after = 9,
       .num_after = 6},
      {.label = "hand-back rounded to the count digits",
       .row = {10.0, 5.0, 4.0, 2.004, "B01"},
       .quantity = 6,
       .num = 2.5,
       .expected = true,
       .quantity_after = 6,
       .num_after = 0.5},
      {.label = "row without item",
       .row = {10.0, 5.0, 4.0, 2.0, kNull},
       .quantity = 1,
       .num = 1,
       .expected = false,
       .quantity_after = 1,
       .num_after = 1,
       .messages = {kInvalidUseOfNullText}},
  };
  int32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AddRow(++id, c.row);
    double quantity = c.quantity;
    double num = c.num;
    EXPECT_EQ(stock_->BatchAllowOut(id, quantity, num), c.expected);
    EXPECT_DOUBLE_EQ(quantity, c.quantity_after);
    EXPECT_DOUBLE_EQ(num, c.num_after);
    EXPECT_EQ(TakeMessages(), c.messages);
  }
}

// A posting case: the row and its register flag before, the draw, and
// what the posting answers and leaves behind.

TEST_P(BatchTest, PostingsAndTakeBacksKeepTheGuardAndTheFlag) {
  const std::vector<PostingCase> cases = {
      {.label = "draw that uses the row up",
       .row = {10.0, 5.0, 8.0, 2.0},
       .flag = 0,
       .quantity = 2,
       .num = 1,
       .expected = true,
       .issued = 10.0,
       .issued_num = 3.0,
       .flag_after = 1},
      {.label = "draw beyond the remainder",
       .row = {10.0, 5.0, 8.0, 2.0},
       .flag = 0,
       .quantity = 2.5,
       .num = 1,
       .expected = false,
       .issued = 8.0,
       .issued_num = 2.0,
       .flag_after = 0,
       .messages = {kBatchMessage}},
      {.label = "take-back reopens a used-up batch",
       .row = {10.0, 5.0, 10.0, 4.0},
       .flag = 1,
       .quantity = -3,
       .num = -1,
       .expected = true,
       .issued = 7.0,
       .issued_num = 3.0,
       .flag_after = 0},
      {.label = "first draw on a fresh row",
       .row = {10.0, 5.0, kNull, kNull},
       .flag = 0,
       .quantity = 4,
       .num = 1,
       .expected = true,
       .issued = 4.0,
       .issued_num = 1.0,
       .flag_after = 0},
      {.label = "first draw takes a fresh row whole",
       .row = {10.0, 5.0, kNull, kNull},
       .flag = 0,
       .quantity = 10,
       .num = 5,
       .expected = true,
       .issued = 10.0,
       .issued_num = 5.0,
       .flag_after = 1},
      {.label = "draw on a negative received row",
       .row = {-10.0, -5.0, 8.0, 2.0},
       .flag = 0,
       .quantity = 2,
       .num = 1,
       .expected = true,
       .issued = 10.0,
       .issued_num = 3.0,
       .flag_after = 1},
      {.label = "remainder -0.001 rounds to zero and passes",
       .row = {10.0, 5.0, 9.99, 0.0},
       .flag = 0,
       .quantity = 0.011,
       .num = 0,
       .expected = true,
       .issued = 10.001,
       .issued_num = 0.0,
       .flag_after = 0},
      // 0.255 - 0.25 leaves a hair above 0.005 even in binary floating
      // point, so the remainder after the draw is -0.005 at 15 digits.
      {.label = "remainder -0.005 rounds to -0.01 and is refused",
       .row = {0.255, 5.0, 0.25, 0.0},
       .flag = 0,
       .quantity = 0.01,
       .num = 0,
       .expected = false,
       .issued = 0.25,
       .issued_num = 0.0,
       .flag_after = 0,
       .messages = {kBatchMessage}},
      // The draw's decimal form is 2.34499999999999, so the row keeps a hair
      // of stock and stays open.
      {.label = "draw a hair below the received quantity",
       .row = {2.345, 5.0, kNull, kNull},
       .flag = 0,
       .quantity = 2.344999999999995,
       .num = 0,
       .expected = true,
       .issued = 2.34499999999999,
       .issued_num = 0.0,
       .flag_after = 0},
      {.label = "row without register entry",
       .row = {10.0, 5.0, 8.0, 2.0},
       .flag = kNoEntry,
       .quantity = 2,
       .num = 1,
       .expected = true,
       .issued = 10.0,
       .issued_num = 3.0,
       .flag_after = kNoEntry},
      // The posting stands; the failed completion check is shown and the
      // flag follows it as not complete.
      {.label = "received quantity NULL",
       .row = {kNull, 5.0, 1.0, 0.0},
       .flag = 1,
       .quantity = -1,
       .num = 0,
       .expected = true,
       .issued = 0.0,
       .issued_num = 0.0,
       .flag_after = 0,
       .messages = {kTypeMismatch}},
      // A take-back returns what was issued, never more.
      {.label = "take-back of all that was issued",
       .row = {10.0, 5.0, 2.0, 1.0},
       .flag = 0,
       .quantity = -2,
       .num = -1,
       .expected = true,
       .issued = 0.0,
       .issued_num = 0.0,
       .flag_after = 0},
      {.label = "take-back beyond what was issued is refused",
       .row = {10.0, 5.0, 2.0, 1.0},
       .flag = 0,
       .quantity = -5,
       .num = 0,
       .expected = false,
       .issued = 2.0,
       .issued_num = 1.0,
       .flag_after = 0,
       .messages = {kBatchMessage}},
      {.label = "take-back on a row nothing was issued from is refused",
       .row = {10.0, 5.0, kNull, kNull},
       .flag = 0,
       .quantity = -1,
       .num = 0,
       .expected = false,
       .issued = kNull,
       .issued_num = kNull,
       .flag_after = 0,
       .messages = {kBatchMessage}},
      {.label = "take-back leaving -0.004 rounds to zero and passes",
       .row = {10.0, 5.0, 2.25, 0.0},
       .flag = 0,
       .quantity = -2.254,
       .num = 0,
       .expected = true,
       .issued = -0.004,
       .issued_num = 0.0,
       .flag_after = 0},
  };
  ExpectPostings(cases, &clsStock::ModifyInVouchSumOut);
}

TEST_P(BatchTest, RefusedDrawShowsTheBatchMessageWithOkAndInformation) {
  AddRow(7, {10.0, 5.0, 8.0, 2.0});
  ASSERT_FALSE(stock_->ModifyInVouchSumOut(7, 3, 0));
  ASSERT_EQ(box_->messages.size(), 1u);
  EXPECT_EQ(box_->messages[0].text, kBatchMessage);
  EXPECT_EQ(box_->messages[0].buttons, Buttons::kOK);
  EXPECT_EQ(box_->messages[0].icon, Icon::kInformation);
  EXPECT_EQ(box_->messages[0].title, "QuorStock");
  EXPECT_EQ(box_->messages[0].number, 0) << "a refusal, not a failure";
}

TEST_P(BatchTest, BatchModifySumOutChecksTheAllowedQuantityAndReportsRefusals) {
  const std::vector<PostingCase> cases = {
      {.label = "above the allowed quantity",
       .row = {10.0, 5.0, 8.0, 2.0},
       .flag = 0,
       .quantity = 2.5,
       .num = 1,
       .expected = false,
       .issued = 8.0,
       .issued_num = 2.0,
       .flag_after = 0},
      {.label = "equal to the allowed quantity",
       .row = {10.0, 5.0, 8.0, 2.0},
       .flag = 0,
       .quantity = 2,
       .num = 1,
       .expected = true,
       .issued = 10.0,
       .issued_num = 3.0,
       .flag_after = 1},
      {.label = "a fresh row allows its whole quantity",
       .row = {10.0, 5.0, kNull, kNull},
       .flag = 0,
       .quantity = 10,
       .num = 5,
       .expected = true,
       .issued = 10.0,
       .issued_num = 5.0,
       .flag_after = 1},
      // 0.005 left shows as 0.01 allowed, but the guard sees the draw
      // overdraw the row: refused, and said so.
      {.label = "passes the allowed check, refused by the guard",
       .row = {0.255, 5.0, 0.25, 0.0},
       .flag = 0,
       .quantity = 0.01,
       .num = 0,
       .expected = false,
       .issued = 0.25,
       .issued_num = 0.0,
       .flag_after = 0,
       .messages = {kBatchMessage}},
      {.label = "take-back",
       .row = {10.0, 5.0, 10.0, 5.0},
       .flag = 1,
       .quantity = -4,
       .num = -2,
       .expected = true,
       .issued = 6.0,
       .issued_num = 3.0,
       .flag_after = 0},
  };
  ExpectPostings(cases, &clsStock::BatchModifySumOut);
}

TEST_P(BatchTest, SetOutCompleteWritesTheFlagOfTheRowOnly) {
  AddBatch(501, 0);
  AddBatch(502, 0);
  EXPECT_TRUE(stock_->SetOutComplete(501, true));
  EXPECT_EQ(Flag(501), 1);
  EXPECT_EQ(Flag(502), 0);
  EXPECT_TRUE(stock_->SetOutComplete(501, false));
  EXPECT_EQ(Flag(501), 0);
  EXPECT_TRUE(stock_->SetOutComplete(999, true)) << "no register row: nothing to update";
  EXPECT_EQ(TakeMessages(), Messages{});
}

TEST_P(BatchTest, PostingJoinsTheTransactionTheHostOpened) {
  AddRow(7, {10.0, 5.0, 8.0, 2.0});
  AddBatch(7, 0);
  kit_->connection().BeginTrans();
  ASSERT_TRUE(stock_->ModifyInVouchSumOut(7, 2, 1));
  EXPECT_EQ(Issued(7), "10");
  EXPECT_EQ(Flag(7), 1);
  EXPECT_FALSE(stock_->ModifyInVouchSumOut(7, 0.5, 0)) << "the guard sees the posting";
  EXPECT_TRUE(kit_->connection().InTransaction());
  kit_->connection().RollbackTrans();
  EXPECT_EQ(Issued(7), "8");
  EXPECT_EQ(Flag(7), 0);
}

// Issued figures stay numbers: a draw whose sum would leave the double
// range is refused with the overflow failure and posts nothing.
TEST_P(BatchTest, DrawsBeyondTheRangeOfNumbersAreRefused) {
  const double top = std::numeric_limits<double>::max();
  AddRow(7, {10.0, 5.0, 1e308, 2.0});
  AddBatch(7, 0);
  for (double draw : {-top, top, 1e308, 1.7e308}) {
    SCOPED_TRACE(draw);
    EXPECT_FALSE(stock_->ModifyInVouchSumOut(7, draw, 0));
    const auto shown = TakeMessages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].substr(0, 8), "Overflow");
    EXPECT_EQ(Issued(7), NumberText(1e308));
  }
  EXPECT_TRUE(stock_->ModifyInVouchSumOut(7, -1e308, 0)) << "a take-back inside the range";
  EXPECT_EQ(Issued(7), "0");
}

// The posting stands and the call answers true when only the used-up flag
// cannot be written; the refusal is shown. On PostgreSQL the refused write
// would doom the whole step unless it is undone on its own.
TEST_P(BatchTest, PostingStandsWhenItsFlagCannotBeWritten) {
  struct Case {
    const char* label;
    bool (clsStock::*post)(int32_t, double, double);
  };
  const Case cases[] = {{"ModifyInVouchSumOut", &clsStock::ModifyInVouchSumOut},
                        {"BatchModifySumOut", &clsStock::BatchModifySumOut}};
  AddRow(7, {10.0, 5.0, 6.0, 2.0});
  AddRow(8, {10.0, 5.0, 6.0, 2.0});
  Exec("DROP TABLE MainBatch");
  int32_t id = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_TRUE((stock_.get()->*c.post)(id, 4, 1)) << "drawn to the last unit";
    EXPECT_EQ(Issued(id), "10");
    EXPECT_EQ(IssuedNum(id), "3");
    const auto shown = TakeMessages();
    ASSERT_FALSE(shown.empty());
    for (std::string text : shown) {
      for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_NE(text.find("mainbatch"), std::string::npos)
          << "the database's own refusal: " << text;
    }
    ++id;
  }
  // Inside a host's transaction too, which stays usable.
  AddRow(9, {10.0, 5.0, 6.0, 2.0});
  kit_->connection().BeginTrans();
  EXPECT_TRUE(stock_->ModifyInVouchSumOut(9, 1, 0));
  kit_->connection().CommitTrans();
  EXPECT_EQ(Issued(9), "7");
  TakeMessages();
}

// A register row stands for the batch of an inbound row: none is made for
// a row that is not there, nor under a code its column cannot hold (a
// server that cuts trailing blanks would register the batch under another
// code). A row registered already is kept whatever codes are passed.
TEST_P(BatchTest, RegisterRefusesARowThatIsNotThereAndCodesItCannotHold) {
  AddRow(9, {10.0, 5.0, 0.0, 0.0});
  const std::string wh_text =
      "The value for cWhCode is longer than the 20 characters the column holds; nothing was "
      "written.";
  struct Case {
    const char* label;
    std::string wh, inv, f1;
    int32_t id;
    bool registered;
    Messages messages;
  } cases[] = {
      {"no inbound row",
       "01",
       "B01",
       "",
       999,
       false,
       {"There is no inbound row 999; no batch was registered."}},
      {"warehouse over the width", std::string(21, 'W'), "B01", "", 9, false, {wh_text}},
      {"warehouse over the width by a blank",
       std::string(20, 'W') + " ",
       "B01",
       "",
       9,
       false,
       {wh_text}},
      {"free attribute over the width by a tab",
       "01",
       "B01",
       std::string(120, 'a') + "\t",
       9,
       false,
       {"The value for cFree1 is longer than the 120 characters the column holds; nothing was "
        "written."}},
      {"codes at the width", std::string(20, 'W'), "B01", std::string(120, 'a'), 9, true, {}},
      {"registered already, codes too long", std::string(21, 'W'), "B01", "", 9, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(stock_->ModifyMainBatch(c.wh, c.inv, c.f1, "", c.id), c.registered);
    EXPECT_EQ(TakeMessages(), c.messages);
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM MainBatch WHERE RdID=999").ToDouble(), 0);
  EXPECT_EQ(Scalar("SELECT cWhCode FROM MainBatch WHERE RdID=9"), Value(std::string(20, 'W')));
}

TEST_P(BatchTest, RegisterAddsARowOnceAndDeleteRemovesAllOfTheRow) {
  AddRow(501, {10.0, 5.0, 0.0, 0.0, "C01"});
  AddRow(502, {10.0, 5.0, 0.0, 0.0, "C01"});
  EXPECT_TRUE(stock_->ModifyMainBatch("01", "C01", "", "L", 501));
  EXPECT_TRUE(stock_->ModifyMainBatch("02", "B01", "red", "", 501)) << "kept as first registered";
  EXPECT_TRUE(stock_->ModifyMainBatch("O'Neil", "C01", "a'b", "", 502));
  EXPECT_EQ(TakeMessages(), Messages{});

  auto rs = kit_->OpenRecordset(Statement(
      "SELECT RdID, cWhCode, cInvCode, cFree1, cFree2, bIsNull FROM MainBatch ORDER BY RdID"));
  ASSERT_EQ(rs->RecordCount(), 2);
  EXPECT_EQ(rs->Fields("RdID").ToDouble(), 501);
  EXPECT_EQ(rs->Fields("cWhCode"), Value("01"));
  EXPECT_EQ(rs->Fields("cInvCode"), Value("C01"));
  EXPECT_EQ(rs->Fields("cFree1"), kNull);
  EXPECT_EQ(rs->Fields("cFree2"), Value("L"));
  EXPECT_EQ(rs->Fields("bIsNull").ToDouble(), 0) << "the table's default";
  rs->MoveNext();
  EXPECT_EQ(rs->Fields("cWhCode"), Value("O'Neil"));
  EXPECT_EQ(rs->Fields("cFree1"), Value("a'b"));
  EXPECT_EQ(rs->Fields("cFree2"), kNull);

  // A second entry for the same row, as accounts made before the register
  // had a unique key may hold.
  Exec("DROP INDEX ux_MainBatch_RdID");
  AddBatch(501, 1);
  EXPECT_TRUE(stock_->DeleteMainBatch(501));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM MainBatch WHERE RdID=501").ToDouble(), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM MainBatch WHERE RdID=502").ToDouble(), 1);
  EXPECT_TRUE(stock_->DeleteMainBatch(501)) << "nothing to delete";
  EXPECT_EQ(TakeMessages(), Messages{});
}

TEST(BatchFailureTest, EveryOperationShowsTheFailureAndAnswersNeutrallyBeforeInit) {
  auto box = std::make_shared<RecordingMessageBox>();
  clsStock stock;
  stock.SetMessageBox(box);
  double quantity = 3;
  double num = 4;
  const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
      {"GetSumOutQuantity", [&] { return stock.GetSumOutQuantity(1) == 0; }},
      {"GetSumOutNum", [&] { return stock.GetSumOutNum(1) == 0; }},
      {"GetAllowOutQuantity", [&] { return stock.GetAllowOutQuantity(1) == 0; }},
      {"GetAllowOutNum", [&] { return stock.GetAllowOutNum(1) == 0; }},
      {"BatchHaveNotOut", [&] { return !stock.BatchHaveNotOut(1); }},
      {"BatchAllowEditQuantity", [&] { return !stock.BatchAllowEditQuantity(1, 1, 1); }},
      {"SumOutIsPositive", [&] { return !stock.SumOutIsPositive(1, 1, 1); }},
      {"IsOutComplete", [&] { return !stock.IsOutComplete(1); }},
      {"BatchAllowOut",
       [&] { return !stock.BatchAllowOut(1, quantity, num) && quantity == 3 && num == 4; }},
      {"ModifyInVouchSumOut", [&] { return !stock.ModifyInVouchSumOut(1, 1, 1); }},
      {"BatchModifySumOut", [&] { return !stock.BatchModifySumOut(1, -1, 1); }},
      {"SetOutComplete", [&] { return !stock.SetOutComplete(1, true); }},
      {"ModifyMainBatch", [&] { return !stock.ModifyMainBatch("01", "A01", "", "", 1); }},
      {"DeleteMainBatch", [&] { return !stock.DeleteMainBatch(1); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    box->messages.clear();
    EXPECT_TRUE(call());
    ASSERT_FALSE(box->messages.empty());
    EXPECT_EQ(box->messages.back().text, Failure::ObjectNotSet().description());
    EXPECT_EQ(box->messages.back().icon, Icon::kNone);
  }
}

TEST_P(BatchTest, DispatchIdsReachTheOperations) {
  AddItem("B01", 4.0);
  AddRow(501, {40.0, 10.0, 4.0, 1.0});
  AddBatch(501, 0);
  struct Case {
    int32_t dispid;
    std::vector<Value> args;
    Value expected;
  };
  const std::vector<Case> cases = {
      {0x60030000, {501}, 9.0},
      {0x60030001, {501}, 1.0},
      {0x60030002, {501}, 4.0},
      {0x60030004, {501}, false},
      {0x60030005, {501, 4.0, 0.0}, true},
      {0x60030006, {501, 4.01, 0.0}, false},
      {0x60030017, {501}, 36.0},
      {0x60030018, {501}, false},
      {0x6003000c, {"01", "B01", "red", "", 501}, true},
      {0x60030016, {501, true}, true},
      {0x60030019, {501, 1.0, 0.0}, true},
      {0x6003000a, {501, 1.0, 0.0}, true},
      {0x6003000d, {501}, true},
  };
  for (const Case& c : cases) {
    const OperationSpec* op = FindOperation(c.dispid);
    ASSERT_NE(op, nullptr) << std::hex << c.dispid;
    SCOPED_TRACE(op->name);
    std::vector<Argument> args;
    for (const Value& v : c.args) args.push_back(Argument{v, nullptr});
    EXPECT_EQ(Invoke(*stock_, *op, args), c.expected);
  }
  EXPECT_EQ(Issued(501), "6");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM MainBatch").ToDouble(), 0);

  const OperationSpec* allow_out = FindOperation(0x60030003);
  ASSERT_NE(allow_out, nullptr);
  EXPECT_EQ(allow_out->name, "BatchAllowOut");
  std::vector<Argument> args = {
      {Value(501), nullptr}, {Value(34.0), nullptr}, {Value(3.0), nullptr}};
  EXPECT_EQ(Invoke(*stock_, *allow_out, args), Value(true));
  EXPECT_EQ(args[1].value, Value(34.0));
  EXPECT_EQ(args[2].value, Value(6.0)) << "quantity used up: what is left of the count";
  EXPECT_EQ(TakeMessages(), Messages{});
}

INSTANTIATE_ENGINE_TESTS(BatchTest);

}  // namespace
}  // namespace quorstock::testing
