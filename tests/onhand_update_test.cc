// The stock update: insert or update, exact sums, the committed and expected
// figures, which row an empty attribute names, and every refusal.

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "quorstock/failure.h"
#include "tests/onhand_fixture.h"

namespace quorstock::testing {
namespace {

constexpr char kNotSetUp[] = "用户所选的数据在基础设置中没有被设置";

struct Change {
  std::string f1, f2;
  double quantity = 0, num = 0, out_quantity = 0, out_num = 0, in_quantity = 0, in_num = 0;
};

class OnHandUpdateTest : public OnHandTest {
 protected:
  void SetUp() override {
    OnHandTest::SetUp();
    AddItem("P");
  }
  bool Post(const Change& c, const std::string& inv = "P") {
    return stock_->ModifyCurrentQuantity("01", inv, c.f1, c.f2, c.quantity, c.num, c.out_quantity,
                                         c.out_num, c.in_quantity, c.in_num, 999);
  }
};

TEST_P(OnHandUpdateTest, InsertsTheMissingRowWithTheChangesAsFigures) {
  struct Case {
    const char* name;
    Change change;
    StockRow expected;
  };
  const std::vector<Case> cases = {
      {"empty attributes are stored as NULL",
       {"", "", 5, 2},
       {"01", "P", kNull, kNull, 5.0, 2.0, 0.0, 0.0, 0.0, 0.0}},
      {"every figure",
       {"red", "L", 1.5, 0, 1, 0.5, 3, 1},
       {"01", "P", "red", "L", 1.5, 0.0, 1.0, 0.5, 3.0, 1.0}},
      {"a first posting may take stock below zero",
       {"", "L", -2.5, -1},
       {"01", "P", kNull, "L", -2.5, -1.0, 0.0, 0.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    Exec("DELETE FROM CurrentStock");
    EXPECT_TRUE(Post(c.change)) << c.name;
    EXPECT_EQ(StockRows(), std::vector<StockRow>{c.expected}) << c.name;
  }
  EXPECT_TRUE(box_->messages.empty());
}

TEST_P(OnHandUpdateTest, UpdatesTheRowWithExactSums) {
  struct Case {
    const char* name;
    StockRow before;
    Change change;
    StockRow after;
  };
  const std::vector<Case> cases = {
      {"on hand added exactly, NULL count reads as 0",
       {"01", "P", kNull, kNull, 10.1, kNull, 3.0, kNull, 1.0, 2.0},
       {"", "", 0.2, 1},
       {"01", "P", kNull, kNull, 10.3, 1.0, 3.0, 0.0, 1.0, 2.0}},
      {"0.1 and 0.2 make 0.3",
       {"01", "P", kNull, kNull, 0.1, 0.7},
       {"", "", 0.2, 0.2},
       {"01", "P", kNull, kNull, 0.3, 0.9, 0.0, 0.0, 0.0, 0.0}},
      {"unset committed and expected figures take the change",
       {"01", "P", kNull, kNull, 4.0, 1.0},
       {"", "", 0, 0, 2, 1, 4, 3},
       {"01", "P", kNull, kNull, 4.0, 1.0, 2.0, 1.0, 4.0, 3.0}},
      {"taking everything back leaves zeros",
       {"01", "P", "red", "L", 5.0, 2.0, 1.5, 1.0, 1.0, 1.0},
       {"red", "L", -5, -2, -1.5, -1, -1, -1},
       {"01", "P", "red", "L", 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}},
      {"NULL on hand reads as 0",
       {"01", "P", kNull, kNull, kNull, kNull},
       {"", "", 2.25, 0},
       {"01", "P", kNull, kNull, 2.25, 0.0, 0.0, 0.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    Exec("DELETE FROM CurrentStock");
    AddStock(c.before);
    EXPECT_TRUE(Post(c.change)) << c.name;
    EXPECT_EQ(StockRows(), std::vector<StockRow>{c.after}) << c.name;
  }
  EXPECT_TRUE(box_->messages.empty());
}

TEST_P(OnHandUpdateTest, AnEmptyAttributeNamesTheRowThatHasNone) {
  AddStock({"01", "P", kNull, kNull, 10.0});
  AddStock({"01", "P", "red", kNull, 20.0});
  AddStock({"01", "P", "red", "L", 30.0});
  AddStock({"01", "P", "", "L", 40.0});  // an older host stored the empty text
  EXPECT_TRUE(Post({"", "", 1}));
  EXPECT_TRUE(Post({"red", "", 2}));
  EXPECT_TRUE(Post({"", "L", 3}));
  EXPECT_TRUE(Post({"blue", "", 4}));
  const Value z = 0.0;
  EXPECT_EQ(StockRows(), (std::vector<StockRow>{
                             {"01", "P", kNull, kNull, 11.0, 0.0, z, z, z, z},
                             {"01", "P", "red", kNull, 22.0, 0.0, z, z, z, z},
                             {"01", "P", "red", "L", 30.0},
                             {"01", "P", "", "L", 43.0, 0.0, z, z, z, z},
                             {"01", "P", "blue", kNull, 4.0, 0.0, z, z, z, z},
                         }));
  EXPECT_TRUE(box_->messages.empty());
}

// Codes ignore case and nothing else: a control or zero-width character makes
// another code, never a twin of an existing one.
TEST_P(OnHandUpdateTest, CodesIgnoreCaseButNotInvisibleCharacters) {
  AddItem("p\x01");
  AddStock({"01", "P", kNull, kNull, 10.0});
  EXPECT_TRUE(Post({"\x01", "", 1}));
  EXPECT_TRUE(Post({"\xE2\x80\x8B", "", 2}));  // U+200B
  EXPECT_TRUE(Post({"", "", 3}, "p"));
  EXPECT_TRUE(Post({"", "", 4}, "P\x01"));
  EXPECT_TRUE(box_->messages.empty());
  const Value z = 0.0;
  EXPECT_EQ(StockRows(), (std::vector<StockRow>{
                             {"01", "P", kNull, kNull, 13.0, 0.0, z, z, z, z},
                             {"01", "P", "\x01", kNull, 1.0, 0.0, z, z, z, z},
                             {"01", "P", "\xE2\x80\x8B", kNull, 2.0, 0.0, z, z, z, z},
                             {"01", "P\x01", kNull, kNull, 4.0, 0.0, z, z, z, z},
                         }));
  EXPECT_DOUBLE_EQ(stock_->GetQuantity("01", "p", "", ""), 16.0);  // every attribute
  EXPECT_DOUBLE_EQ(stock_->GetYWQuantity("01", "P", "\x01", ""), 1.0);
  EXPECT_DOUBLE_EQ(stock_->GetYWQuantity("01", "P\x01", "", ""), 4.0);
  EXPECT_DOUBLE_EQ(stock_->GetYWQuantity("01", "P\xE2\x80\x8B", "", ""), 0.0);
  EXPECT_DOUBLE_EQ(stock_->GetYWQuantity("01\x01", "P", "", ""), 0.0);
}

// An account made before stock rows had a unique key may hold twins.
TEST_P(OnHandUpdateTest, RefusesToWriteSeveralRowsWithTheFiguresOfOne) {
  Exec("DROP INDEX ux_CurrentStock_key");
  AddStock({"01", "P", kNull, kNull, 10.0});
  AddStock({"01", "P", kNull, "", 5.0});
  const auto before = StockRows();
  EXPECT_FALSE(Post({"", "", 1}));
  ASSERT_EQ(box_->messages.size(), 1u);
  EXPECT_NE(box_->messages[0].text.find("Several stock rows"), std::string::npos);
  EXPECT_EQ(StockRows(), before);
}

TEST_P(OnHandUpdateTest, OnlyARecognisedFormulaReachesTheSelection) {
  AddStock({"01", "P", kNull, kNull, 10.0});
  for (const char* formula : {kOnHandOnly, kFullFormula, kLessCommitted}) {
    UseFormula(formula);
    EXPECT_TRUE(Post({"", "", 1})) << formula;
  }
  EXPECT_EQ(Scalar("SELECT iQuantity FROM CurrentStock"), Value(13.0));
  EXPECT_TRUE(box_->messages.empty());

  const auto before = StockRows();
  for (const char* formula : {"isnull(iQuantity,0)", "ISNULL(iQuantity,0) ", "",
                              "0 AS x FROM Inventory; DELETE FROM CurrentStock; --", "1"}) {
    UseFormula(formula);
    EXPECT_FALSE(Post({"", "", 1})) << formula;
    EXPECT_FALSE(Post({"new", "", 1})) << formula;
    ASSERT_EQ(box_->messages.size(), 2u) << formula;
    EXPECT_NE(box_->messages[0].text.find("ST/sCanUseQuantity"), std::string::npos);
    EXPECT_EQ(box_->messages[0].icon, Icon::kNone);
    box_->messages.clear();
  }
  EXPECT_EQ(StockRows(), before);
}

TEST_P(OnHandUpdateTest, RefusalsShowTheirMessageAndWriteNothing) {
  AddStock({"01", "P", kNull, kNull, 10.0});
  AddStock({"02", "P", kNull, kNull, 1e308, 0.0, 1e308, 0.0, 0.0, 0.0});
  const auto before = StockRows();
  const double top = std::numeric_limits<double>::max();
  struct Case {
    const char* name;
    std::function<bool()> post;
    std::string text;  // the message, or how it begins
    Icon icon;
    int number;  // the failure the box receives with the message
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"item missing from the item master",
       [&] {
         return Post({"", "", 1}, "Z");
       },
       kNotSetUp, Icon::kInformation, kMissingRelatedRecord},
      {"a figure that is no number",
       [&] {
         return Post({"", "", 1, 0, nan});
       },
       "Invalid procedure call or argument", Icon::kNone, kInvalidArgument},
      {"a change that is no number",
       [&] {
         return Post({"", "", nan});
       },
       "Invalid procedure call or argument", Icon::kNone, kInvalidArgument},
      // No figure may be stored as infinity: sums over the row would then
      // read as nothing.
      {"a change whose 15-digit form lies beyond the range",
       [&] {
         return Post({"", "", top});
       },
       "Overflow", Icon::kNone, kOverflow},
      {"a new row with such a figure",
       [&] {
         return Post({"new", "", 0, 0, top});
       },
       "Overflow", Icon::kNone, kOverflow},
      {"an on-hand sum beyond the range",
       [&] { return stock_->ModifyCurrentQuantity("02", "P", "", "", 1e308, 0); }, "Overflow",
       Icon::kNone, kOverflow},
      {"a committed sum the database would make infinite",
       [&] { return stock_->ModifyCurrentQuantity("02", "P", "", "", 0, 0, 1e308); }, "Overflow",
       Icon::kNone, kOverflow},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.post()) << c.name;
    ASSERT_EQ(box_->messages.size(), 1u) << c.name;
    EXPECT_EQ(box_->messages[0].text.substr(0, c.text.size()), c.text) << c.name;
    EXPECT_EQ(box_->messages[0].buttons, Buttons::kOK) << c.name;
    EXPECT_EQ(box_->messages[0].icon, c.icon) << c.name;
    EXPECT_EQ(box_->messages[0].title, "QuorStock") << c.name;
    EXPECT_EQ(box_->messages[0].number, c.number) << c.name;
    EXPECT_EQ(box_->messages[0].description.empty(), c.number == 0) << c.name;
    box_->messages.clear();
    EXPECT_EQ(StockRows(), before) << c.name;
  }

  Exec("DELETE FROM AccInformation WHERE cName=?", {"sCanUseQuantity"});
  EXPECT_FALSE(Post({"", "", 1}));
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{Failure::NoCurrentRecord().description()});
  EXPECT_EQ(StockRows(), before);
}

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A code longer than its column is refused alike on every engine, counted in
// characters rather than bytes.
TEST_P(OnHandUpdateTest, CodesLongerThanTheirColumnsAreRefusedByCharacters) {
  const std::string wide_item = Repeat("仓", 60);  // 180 bytes
  AddItem(std::string(60, 'I'));
  AddItem(wide_item);
  struct Case {
    const char* name;
    std::string wh;
    std::string inv;
    std::string f1;
    std::string f2;
    std::string refusal;  // empty when the posting is stored
  };
  const std::string wh_text =
      "The value for cWhCode is longer than the 20 characters the column holds; nothing was "
      "written.";
  const std::string inv_text =
      "The value for cInvCode is longer than the 60 characters the column holds; nothing was "
      "written.";
  std::vector<Case> cases = {
      {"free attribute of 120 characters", "01", "P", std::string(120, 'a'), "", ""},
      {"warehouse code of 20 characters", std::string(20, 'W'), "P", "", "", ""},
      {"warehouse code of 20 two-byte characters", Repeat("é", 20), "P", "", "", ""},
      {"warehouse code of 21 characters", std::string(21, 'W'), "P", "", "", wh_text},
      {"warehouse code of 21 two-byte characters", Repeat("é", 21), "P", "", "", wh_text},
      {"item code of 60 characters", "01", std::string(60, 'I'), "", "", ""},
      {"item code of 60 three-byte characters", "01", wide_item, "", "", ""},
      {"item code of 61 characters", "01", std::string(61, 'I'), "", "", inv_text},
      {"free attributes of 120 four-byte characters", "01", "P", Repeat("😀", 120), Repeat("😀", 120),
       ""},
      {"first free attribute of 121 characters", "01", "P", std::string(121, 'a'), "",
       "The value for cFree1 is longer than the 120 characters the column holds; nothing was "
       "written."},
      {"second free attribute of 121 characters", "01", "P", "", std::string(121, 'a'),
       "The value for cFree2 is longer than the 120 characters the column holds; nothing was "
       "written."},
      // Two codes too long: the first column of the statement is named,
      // whichever constraint a server tests first.
      {"warehouse and item both too long", std::string(21, 'W'), std::string(61, 'I'), "", "",
       wh_text},
      {"item and free attribute both too long", "01", std::string(61, 'I'), std::string(121, 'a'),
       "", inv_text},
  };
  // Over the width only by a trailing blank, where the code at the width
  // has its row already: a server that cuts the blank off would post to
  // that row or collide with it.
  for (const char* blank : {" ", "\t", "\n", "\v", "\f", "\r"}) {
    cases.push_back(
        {"warehouse at the width and a blank", std::string(20, 'W') + blank, "P", "", "", wh_text});
    cases.push_back(
        {"item at the width and a blank", "01", std::string(60, 'I') + blank, "", "", inv_text});
    cases.push_back({"free attribute at the width and a blank", "01", "P",
                     std::string(120, 'a') + blank, "",
                     "The value for cFree1 is longer than the 120 characters the column holds; "
                     "nothing was written."});
  }
  for (const Case& c : cases) {
    const auto before = StockRows();
    const bool stored = stock_->ModifyCurrentQuantity(c.wh, c.inv, c.f1, c.f2, 1, 0);
    EXPECT_EQ(stored, c.refusal.empty()) << c.name;
    if (c.refusal.empty()) {
      EXPECT_TRUE(box_->messages.empty()) << c.name;
      const Value count = Scalar(
          "SELECT COUNT(*) FROM CurrentStock WHERE cWhCode=? AND cInvCode=? AND "
          "ISNULL(cFree1,'')=? AND ISNULL(cFree2,'')=?",
          {c.wh, c.inv, c.f1, c.f2});
      EXPECT_EQ(count.ToInt32(), 1) << c.name;
    } else {
      ASSERT_EQ(box_->messages.size(), 1u) << c.name;
      EXPECT_EQ(box_->messages[0].text, c.refusal) << c.name;
      EXPECT_EQ(box_->messages[0].number, kValueTooLong) << c.name;
      EXPECT_EQ(box_->messages[0].icon, Icon::kNone) << c.name;
      EXPECT_EQ(StockRows(), before) << c.name;
    }
    box_->messages.clear();
  }
}

TEST_P(OnHandUpdateTest, InsideTheHostsTransactionTheStepIsASavepoint) {
  Connection& connection = kit_->connection();
  connection.BeginTrans();
  EXPECT_TRUE(Post({"", "", 5}));
  connection.RollbackTrans();
  EXPECT_TRUE(StockRows().empty());

  connection.BeginTrans();
  EXPECT_TRUE(Post({"", "", 5}));
  EXPECT_FALSE(Post({"", "", 7}, "Z"));
  EXPECT_TRUE(connection.InTransaction());
  EXPECT_TRUE(Post({"", "", 0.5}));
  connection.CommitTrans();
  EXPECT_EQ(StockRows(),
            (std::vector<StockRow>{{"01", "P", kNull, kNull, 5.5, 0.0, 0.0, 0.0, 0.0, 0.0}}));
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{kNotSetUp});
}

INSTANTIATE_ENGINE_TESTS(OnHandUpdateTest);

}  // namespace
}  // namespace quorstock::testing
