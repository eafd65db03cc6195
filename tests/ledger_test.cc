// The movement ledger: enabling it on an account, the movement each posting
// writes in its own step, the posting context, and postings with a
// reference applied exactly once, also by two hosts at once.

#include "quorstock/ledger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/round_trip_proxy.h"
#include "quorstock/cls_stock.h"
#include "quorstock/failure.h"
#include "schema/schema.h"
#include "tests/test_support.h"

namespace quorstock::testing {
namespace {

const Value kNull = Value::Null();

std::string TextOrEmpty(const Value& v) { return v.IsNull() ? "" : v.ToText(); }

// One movement as a test compares it: kind, target, figures (NULL as
// "null"), reference, user and opening flag, in one text.
std::string MovementText(const Recordset& rs) {
  std::string text;
  for (const char* field :
       {"cKind", "cWhCode", "cInvCode", "cFree1", "cFree2", "RdID", "iQuantity", "iNum",
        "fOutQuantity", "fOutNum", "fInQuantity", "fInNum", "cReference", "cUser", "bOpening"}) {
    const Value& v = rs.Fields(field);
    text += (text.empty() ? "" : "|") + (v.IsNull() ? std::string("null") : v.ToText());
  }
  return text;
}

class LedgerTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    if (HasFatalFailure()) return;
    Exec("INSERT INTO Inventory (cInvCode, cInvName, bInvBatch) VALUES (?,?,?)",
         {"A01", "Bolt", 0});
    Exec("INSERT INTO Inventory (cInvCode, cInvName, bInvBatch) VALUES (?,?,?)",
         {"B01", "Paint", 1});
    Exec(
        "INSERT INTO CurrentStock (cWhCode, cInvCode, cFree1, cFree2, iQuantity, iNum, "
        "fOutQuantity, fOutNum, fInQuantity, fInNum) VALUES (?,?,?,?,?,?,?,?,?,?)",
        {"01", "A01", kNull, kNull, 120.0, kNull, 15.0, kNull, 40.0, kNull});
    Exec(
        "INSERT INTO CurrentStock (cWhCode, cInvCode, cFree1, cFree2, iQuantity, iNum, "
        "fOutQuantity, fOutNum, fInQuantity, fInNum) VALUES (?,?,?,?,?,?,?,?,?,?)",
        {"01", "B01", "red", kNull, 36.0, 9.0, 4.0, 1.0, kNull, kNull});
    const char* rd =
        "INSERT INTO RdRecords (AutoID, cInvCode, iQuantity, iNum, iSOutQuantity, iSoutNum) "
        "VALUES (?,?,?,?,?,?)";
    Exec(rd, {501, "B01", 40.0, 10.0, 4.0, 1.0});
    Exec(rd, {502, "B01", 12.0, 3.0, kNull, kNull});
    Exec(rd, {503, "B01", 5.0, kNull, 2.0, kNull});  // no batch register row
    Exec(
        "INSERT INTO MainBatch (RdID, cWhCode, cInvCode, cFree1, cFree2, bIsNull) "
        "VALUES (?,?,?,?,?,?)",
        {501, "01", "B01", "red", kNull, 0});
    Exec(
        "INSERT INTO MainBatch (RdID, cWhCode, cInvCode, cFree1, cFree2, bIsNull) "
        "VALUES (?,?,?,?,?,?)",
        {502, "01", "B01", "red", kNull, 0});
  }

  void Enable() {
    arranging_ = true;
    EnableLedger(*kit_);
    arranging_ = false;
  }

  // The movements other than the openings, oldest first.
  std::vector<std::string> Movements(bool openings = false) {
    arranging_ = true;
    auto rs = kit_->OpenRecordset(Statement("SELECT * FROM StockMovement WHERE bOpening=")
                                  << (openings ? "1" : "0") << " ORDER BY AutoID");
    std::vector<std::string> out;
    for (; !rs->Eof(); rs->MoveNext()) out.push_back(MovementText(*rs));
    arranging_ = false;
    return out;
  }

  double Figure(const std::string& sql, std::initializer_list<Value> values = {}) {
    return Scalar(sql, values).ToDouble();
  }
  double OnHand(const char* wh, const char* inv) {
    return Figure("SELECT iQuantity FROM CurrentStock WHERE cWhCode=? AND cInvCode=?", {wh, inv});
  }
  double Issued(int32_t row) {
    return Figure("SELECT iSOutQuantity FROM RdRecords WHERE AutoID=?", {row});
  }
};

TEST_P(LedgerTest, EnablingWritesOneOpeningPerBalanceAndRefusesTheSecondTime) {
  EXPECT_FALSE(LedgerEnabled(*kit_));
  Enable();
  EXPECT_TRUE(LedgerEnabled(*kit_));
  EXPECT_TRUE(LedgerEnabled(*Kit::Open(target_)));  // another kit finds it
  EXPECT_EQ(Movements(true),
            (std::vector<std::string>{
                "onhand|01|A01|null|null|null|120|null|15|null|40|null|null|null|1",
                "onhand|01|B01|red|null|null|36|9|4|1|null|null|null|null|1",
                "issued|01|B01|red|null|501|4|1|null|null|null|null|null|null|1",
                "issued|null|B01|null|null|503|2|null|null|null|null|null|null|"
                "null|1",
            }));
  EXPECT_TRUE(Movements().empty());
  EXPECT_EQ(FailureNumber([&] { EnableLedger(*kit_); }), kTableExists);
  EXPECT_EQ(Movements(true).size(), 4u);
}

TEST_P(LedgerTest, EnablingNeedsTheAccountTables) {
  ScratchDatabase empty(engine_);
  ConnectionOptions create;
  create.create_if_missing = true;
  auto kit = Kit::Open(empty.target(), create);
  EXPECT_EQ(FailureNumber([&] { EnableLedger(*kit); }), kDatabaseError);
  EXPECT_FALSE(LedgerEnabled(*kit));
}

// Setting up an account with its ledger is all or nothing: on a server
// whose DDL commits on its own the objects made are dropped again, elsewhere
// the transaction takes them back. An object of the same name made
// beforehand stops the set-up after the first tables.
TEST_P(LedgerTest, ASetUpThatStopsHalfwayLeavesNoAccountTable) {
  ScratchDatabase empty(engine_);
  ConnectionOptions create;
  create.create_if_missing = true;
  auto kit = Kit::Open(empty.target(), create);
  Connection& connection = kit->connection();
  const std::vector<std::string> blocker =
      engine_ == EngineKind::kMariaDb
          ? std::vector<std::string>{"CREATE FUNCTION STR(x double) RETURNS int DETERMINISTIC "
                                     "RETURN 1"}
          // Index names are the database's, not the table's, here.
          : std::vector<std::string>{"CREATE TABLE Blocker (n int)",
                                     "CREATE INDEX ix_StockMovement_item ON Blocker (n)"};
  for (const std::string& sql : blocker) connection.Execute(Statement(sql));
  EXPECT_THROW(CreateAccount(connection, /*demo=*/true, /*ledger=*/true), Failure);
  EXPECT_EQ(ExistingAccountTables(connection), std::vector<std::string>{});
  EXPECT_FALSE(LedgerTableExists(connection));
}

// Each posting kind, with the context it carries and the movement it
// leaves; a posting that changes nothing leaves none.
TEST_P(LedgerTest, EachPostingWritesItsMovementWithTheContext) {
  Enable();
  struct Case {
    const char* label;
    std::string reference, user;
    std::function<bool(clsStock&)> post;
    std::vector<std::string> movements;
  };
  const std::vector<Case> cases = {
      {"update of a stock row",
       "V1",
       "ann",
       [](clsStock& s) { return s.ModifyCurrentQuantity("01", "A01", "", "", -6, 0, 1, 0, -2, 0); },
       {"onhand|01|A01|null|null|null|-6|0|1|0|-2|0|V1|ann|0"}},
      {"insert of a stock row",
       "",
       "bob",
       [](clsStock& s) { return s.ModifyCurrentQuantity("02", "A01", "x", "", 3.25, 1.5); },
       {"onhand|02|A01|x|null|null|3.25|1.5|0|0|0|0|null|bob|0"}},
      {"draw on a registered row",
       "V2",
       "",
       [](clsStock& s) { return s.ModifyInVouchSumOut(501, 6, 1.5); },
       {"issued|01|B01|red|null|501|6|1.5|null|null|null|null|V2|null|0"}},
      {"take-back on a row without register",
       "",
       "",
       [](clsStock& s) { return s.ModifyInVouchSumOut(503, -2, 0); },
       {"issued|null|B01|null|null|503|-2|0|null|null|null|null|null|null|0"}},
      {"checked draw",
       "V3",
       "cy",
       [](clsStock& s) { return s.BatchModifySumOut(502, 12, 3); },
       {"issued|01|B01|red|null|502|12|3|null|null|null|null|V3|cy|0"}},
      {"draw beyond the row",
       "V4",
       "",
       [](clsStock& s) { return s.ModifyInVouchSumOut(501, 999, 0); },
       {}},
      {"checked draw beyond the row",
       "V5",
       "",
       [](clsStock& s) { return s.BatchModifySumOut(501, 999, 0); },
       {}},
      {"unknown item",
       "V6",
       "",
       [](clsStock& s) { return s.ModifyCurrentQuantity("01", "ZZ", "", "", 1, 0); },
       {}},
      {"draw on a missing row",
       "V7",
       "",
       [](clsStock& s) { return s.ModifyInVouchSumOut(999, 1, 0); },
       {}},
  };
  size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    kit_->SetPostingContext({c.reference, c.user});
    const bool posted = c.post(*stock_);
    TakeMessages();
    const std::vector<std::string> all = Movements();
    ASSERT_GE(all.size(), before);
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        c.movements);
    if (!c.movements.empty()) {
      EXPECT_TRUE(posted);
    }
    before = all.size();
  }
  EXPECT_EQ(OnHand("01", "A01"), 114);
  EXPECT_EQ(Issued(501), 10);
  EXPECT_EQ(Issued(502), 12);
}

TEST_P(LedgerTest, ARolledBackPostingLeavesNoMovementAndACommittedOneLeavesOne) {
  Enable();
  kit_->connection().BeginTrans();
  EXPECT_TRUE(stock_->ModifyCurrentQuantity("01", "A01", "", "", 5, 0));
  EXPECT_TRUE(stock_->ModifyInVouchSumOut(501, 1, 0));
  kit_->connection().RollbackTrans();
  EXPECT_TRUE(Movements().empty());
  kit_->connection().BeginTrans();
  EXPECT_TRUE(stock_->ModifyCurrentQuantity("01", "A01", "", "", 5, 0));
  kit_->connection().CommitTrans();
  EXPECT_EQ(Movements().size(), 1u);
  EXPECT_EQ(OnHand("01", "A01"), 125);
}

// A reference applies its posting once: the same posting again answers
// true and changes nothing; another posting with it is refused.
TEST_P(LedgerTest, AReferenceIsAppliedOnce) {
  Enable();
  struct Case {
    const char* label;
    std::function<bool(clsStock&)> post;
    std::function<bool(clsStock&)> other;  // the same reference, another posting
    std::function<double()> figure;
    double after;
  };
  const std::vector<Case> cases = {
      {"on hand", [](clsStock& s) { return s.ModifyCurrentQuantity("01", "A01", "", "", -6, 0); },
       [](clsStock& s) { return s.ModifyCurrentQuantity("01", "A01", "", "", -7, 0); },
       [this] { return OnHand("01", "A01"); }, 114},
      {"on hand, codes in another case",
       [](clsStock& s) { return s.ModifyCurrentQuantity("01", "b01", "RED", "", 1, 0); },
       [](clsStock& s) { return s.ModifyCurrentQuantity("02", "B01", "red", "", 1, 0); },
       [this] { return OnHand("01", "B01"); }, 37},
      {"draw", [](clsStock& s) { return s.ModifyInVouchSumOut(501, 6, 1); },
       [](clsStock& s) { return s.ModifyInVouchSumOut(502, 6, 1); }, [this] { return Issued(501); },
       10},
      // The retry finds nothing left to take back and would be refused.
      {"take-back of all that was issued",
       [](clsStock& s) { return s.ModifyInVouchSumOut(503, -2, 0); },
       [](clsStock& s) { return s.ModifyInVouchSumOut(503, -1, 0); },
       [this] { return Issued(503); }, 0},
      {"checked draw that uses the row up",
       [](clsStock& s) { return s.BatchModifySumOut(502, 12, 3); },
       [](clsStock& s) { return s.BatchModifySumOut(502, 11, 3); }, [this] { return Issued(502); },
       12},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    kit_->SetPostingContext({"R" + std::to_string(++n), "ann"});
    const size_t before = Movements().size();
    EXPECT_TRUE(c.post(*stock_));
    EXPECT_TRUE(c.post(*stock_)) << "a retry answers as the posting did";
    EXPECT_TRUE(TakeMessages().empty());
    EXPECT_EQ(c.figure(), c.after);
    EXPECT_EQ(Movements().size(), before + 1);
    EXPECT_FALSE(c.other(*stock_));
    ASSERT_EQ(box_->messages.size(), 1u);
    EXPECT_EQ(box_->messages[0].number, kReferenceReused);
    EXPECT_NE(box_->messages[0].text.find("R" + std::to_string(n)), std::string::npos);
    TakeMessages();
    EXPECT_EQ(c.figure(), c.after);
    EXPECT_EQ(Movements().size(), before + 1);
  }
  // The kinds keep their references apart; no reference is no reference.
  kit_->SetPostingContext({"R1", ""});
  EXPECT_TRUE(stock_->ModifyInVouchSumOut(501, 1, 0));
  kit_->SetPostingContext({});
  EXPECT_TRUE(stock_->ModifyCurrentQuantity("01", "A01", "", "", 1, 0));
  EXPECT_TRUE(stock_->ModifyCurrentQuantity("01", "A01", "", "", 1, 0));
  EXPECT_EQ(OnHand("01", "A01"), 116);
  EXPECT_EQ(Issued(501), 11);
  // References compare exactly: a trailing blank makes another reference
  // on every engine (MariaDB's padding collations would take "R1 " for
  // "R1"), and one over the column's width is refused before anything is
  // written.
  kit_->SetPostingContext({"R1 ", ""});
  EXPECT_TRUE(stock_->ModifyInVouchSumOut(501, 1, 0));
  EXPECT_EQ(Issued(501), 12);
  kit_->SetPostingContext({std::string(100, 'R') + " ", ""});
  EXPECT_FALSE(stock_->ModifyInVouchSumOut(501, 1, 0));
  ASSERT_EQ(box_->messages.size(), 1u);
  EXPECT_EQ(box_->messages[0].number, kValueTooLong);
  EXPECT_EQ(box_->messages[0].text,
            "The value for cReference is longer than the 100 characters the column holds; "
            "nothing was written.");
  TakeMessages();
  EXPECT_EQ(Issued(501), 12);
}

// Inside the host's transaction too: the retry of a posting whose
// transaction committed finds it, and a rolled-back one is posted anew.
TEST_P(LedgerTest, AReferenceIsAppliedOnceAcrossHostTransactions) {
  Enable();
  kit_->SetPostingContext({"T1", ""});
  kit_->connection().BeginTrans();
  EXPECT_TRUE(stock_->ModifyCurrentQuantity("01", "A01", "", "", 5, 0));
  kit_->connection().RollbackTrans();
  for (int run = 0; run < 2; ++run) {
    EXPECT_TRUE(kit_->RunTransaction([&] {
      return stock_->ModifyCurrentQuantity("01", "A01", "", "", 5, 0) &&
             stock_->ModifyInVouchSumOut(501, 2, 0);
    }));
  }
  EXPECT_EQ(OnHand("01", "A01"), 125);
  EXPECT_EQ(Issued(501), 6);
  EXPECT_EQ(Movements().size(), 2u);
}

// Two hosts retrying the same references at once: each reference applied
// once, whichever host got there first.
TEST_P(LedgerTest, TwoHostsPostingOneReferenceAtOnceApplyItOnce) {
  Enable();
  constexpr int kReferences = 15;
  ConnectionOptions patient;
  patient.busy_timeout = std::chrono::milliseconds(20000);
  patient.atomic_retry_for = std::chrono::milliseconds(30000);
  std::atomic<int> ready{0};
  std::atomic<int> answered_false{0};
  auto host = [&](int id) {
    auto kit = Kit::Open(target_, patient);
    auto box = std::make_shared<RecordingMessageBox>();
    clsStock stock;
    stock.SetMessageBox(box);
    ASSERT_TRUE(stock.Init(kit));
    ++ready;
    while (ready < 2) std::this_thread::yield();
    for (int i = 0; i < kReferences; ++i) {
      kit->SetPostingContext({"C" + std::to_string(i), "host" + std::to_string(id)});
      const bool posted = (i % 2 == 0) ? stock.ModifyCurrentQuantity("01", "A01", "", "", 1, 0)
                                       : stock.ModifyInVouchSumOut(501, 1, 0);
      if (!posted) ++answered_false;
    }
    for (const auto& m : box->messages) ADD_FAILURE() << "host " << id << " showed: " << m.text;
  };
  std::thread first(host, 1);
  std::thread second(host, 2);
  first.join();
  second.join();
  EXPECT_EQ(answered_false, 0);
  EXPECT_EQ(Movements().size(), static_cast<size_t>(kReferences));
  EXPECT_EQ(OnHand("01", "A01"), 128);
  EXPECT_EQ(Issued(501), 11);
}

// Without the ledger the kit asks once whether there is one; from then on
// a posting runs the statements it always ran, none of them the ledger's.
TEST_P(LedgerTest, AnAccountWithoutTheLedgerRunsNoStatementOfIt) {
  struct Case {
    const char* label;
    std::function<bool(clsStock&)> post;
  };
  const std::vector<Case> cases = {
      {"on hand", [](clsStock& s) { return s.ModifyCurrentQuantity("01", "A01", "", "", 1, 0); }},
      {"draw", [](clsStock& s) { return s.ModifyInVouchSumOut(501, 1, 0); }},
      {"checked draw", [](clsStock& s) { return s.BatchModifySumOut(501, 1, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto kit = Kit::Open(target_);
    kit->SetPostingContext({"N1", "ann"});
    clsStock stock;
    stock.SetMessageBox(box_);
    ASSERT_TRUE(stock.Init(kit));
    std::vector<std::vector<std::string>> runs;
    kit->connection().SetTrace([&](const TraceEvent& e) { runs.back().push_back(e.sql); });
    for (int run = 0; run < 3; ++run) {
      runs.emplace_back();
      EXPECT_TRUE(c.post(stock));
    }
    kit->connection().SetTrace(nullptr);
    ASSERT_EQ(runs[0].size(), runs[1].size() + 1) << "the first asks once whether there is one";
    EXPECT_EQ(runs[1], runs[2]);
    for (const std::string& sql : runs[1]) {
      EXPECT_EQ(sql.find("StockMovement"), std::string::npos) << sql;
    }
  }
  EXPECT_TRUE(TakeMessages().empty());
}

// The connection is cut during COMMIT, after the server took it or before;
// the host cannot tell which, and posts again with the same references on
// a new connection. Either way each posting is applied once.
TEST_P(LedgerTest, ARetryAfterACutCommitAppliesOnce) {
  if (engine_ == EngineKind::kSqlite) GTEST_SKIP() << "needs a server connection";
  Enable();
  // The account's server, reached through a relay that can cut.
  // The port: after "Port=" in an ODBC target, between ":" and "/" in a
  // mariadb:// one.
  const std::string marker = engine_ == EngineKind::kPostgresOdbc ? "Port=" : ":";
  size_t digits = std::string::npos;
  size_t end = 0;
  for (size_t from = target_.find(marker); from != std::string::npos;
       from = target_.find(marker, from + 1)) {
    size_t stop = from + marker.size();
    while (stop < target_.size() && std::isdigit(static_cast<unsigned char>(target_[stop]))) ++stop;
    if (stop > from + marker.size() &&
        (engine_ == EngineKind::kPostgresOdbc || (stop < target_.size() && target_[stop] == '/'))) {
      digits = from + marker.size();
      end = stop;
      break;
    }
  }
  ASSERT_NE(digits, std::string::npos) << target_;
  bench::RoundTripProxy proxy("127.0.0.1", std::stoi(target_.substr(digits, end - digits)));
  const std::string relayed =
      target_.substr(0, digits) + std::to_string(proxy.port()) + target_.substr(end);
  struct Case {
    const char* label;
    bool host_transaction;  // else the posting's own step commits
    bool server_took_it;
  };
  const Case cases[] = {
      {"host's transaction, committed", true, true},
      {"host's transaction, not committed", true, false},
      {"posting's own step, committed", false, true},
      {"posting's own step, not committed", false, false},
  };
  int n = 0;
  size_t movements = 0;
  double on_hand = OnHand("01", "A01");
  double issued = Issued(501);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const PostingContext context{"CUT" + std::to_string(++n), "ann"};
    auto voucher = [&](clsStock& stock) {
      return stock.ModifyCurrentQuantity("01", "A01", "", "", -1, 0) &&
             (!c.host_transaction || stock.ModifyInVouchSumOut(501, 1, 0));
    };
    {
      auto kit = Kit::Open(relayed);
      kit->SetPostingContext(context);
      clsStock stock;
      stock.SetMessageBox(std::make_shared<RecordingMessageBox>());
      ASSERT_TRUE(stock.Init(kit));
      if (c.host_transaction) {
        kit->connection().BeginTrans();
        EXPECT_TRUE(voucher(stock));
        proxy.CutAt("COMMIT", c.server_took_it);
        EXPECT_NE(FailureNumber([&] { kit->connection().CommitTrans(); }), 0);
      } else {
        proxy.CutAt("COMMIT", c.server_took_it);
        voucher(stock);  // whatever it answers, the host does not trust it
      }
      EXPECT_TRUE(proxy.cut_done());
    }
    auto kit = Kit::Open(target_);
    kit->SetPostingContext(context);
    clsStock stock;
    stock.SetMessageBox(box_);
    ASSERT_TRUE(stock.Init(kit));
    EXPECT_TRUE(kit->RunTransaction([&] { return voucher(stock); }));
    EXPECT_TRUE(TakeMessages().empty());
    on_hand -= 1;
    if (c.host_transaction) issued += 1;
    movements += c.host_transaction ? 2 : 1;
    EXPECT_EQ(OnHand("01", "A01"), on_hand);
    EXPECT_EQ(Issued(501), issued);
    EXPECT_EQ(Movements().size(), movements);
  }
}

INSTANTIATE_ENGINE_TESTS(LedgerTest);

// The command: init --ledger, ledger enable, --reference/--user and a
// batch line's own reference.
TEST(LedgerCommandTest, TheCommandEnablesTheLedgerAndCarriesTheContext) {
  TempDir dir;
  const std::string db = ShellQuote(dir.File("a.db"));
  CommandRun r = RunQuorstock("--db " + db + " init --demo --ledger");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"ledger\":true"), std::string::npos) << r.out;
  r = RunQuorstock("--db " + db + " ledger enable");
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("already"), std::string::npos) << r.err;

  const std::string plain = ShellQuote(dir.File("b.db"));
  ASSERT_EQ(RunQuorstock("--db " + plain + " init --demo").code, 0);
  r = RunQuorstock("--db " + plain + " ledger enable");
  ASSERT_EQ(r.code, 0) << r.err;
  for (int run = 0; run < 2; ++run) {
    r = RunQuorstock("--db " + plain +
                     " call ModifyCurrentQuantity 01 A01 '' '' -5 0 --reference V9 --user ann");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"result\":true"), std::string::npos) << r.out;
  }
  r = RunQuorstock("--db " + plain +
                   " --reference V9 call ModifyCurrentQuantity 01 A01 '' '' -4 0");
  EXPECT_NE(r.out.find("\"result\":false"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("3213"), std::string::npos) << r.out;
  std::ofstream(dir.File("lines"))
      << R"({"op":"ModifyInVouchSumOut","args":[501,2,0.5],"reference":"L1"}
{"op":"ModifyInVouchSumOut","args":[501,2,0.5],"reference":"L1","user":"cy"}
{"op":"ModifyInVouchSumOut","args":[501,1,0]}
{"op":"ModifyInVouchSumOut","args":[501,1,0],"reference":7}
)";
  r = RunQuorstock("--db " + plain + " --user bob batch < " + ShellQuote(dir.File("lines")));
  EXPECT_EQ(r.code, 3) << r.err;  // the last line's reference is no text
  r = RunQuorstock("--db " + plain +
                   " call GetAllowOutQuantity 501");  // 40 - 4 issued before - 2 - 1
  EXPECT_NE(r.out.find("\"result\":33"), std::string::npos) << r.out;

  auto kit = Kit::Open(dir.File("b.db"));
  auto rs = kit->OpenRecordset(
      Statement("SELECT cReference, cUser FROM StockMovement WHERE bOpening=0 ORDER BY AutoID"));
  std::vector<std::string> context;
  for (; !rs->Eof(); rs->MoveNext()) {
    context.push_back(TextOrEmpty(rs->Fields(0)) + "/" + TextOrEmpty(rs->Fields(1)));
  }
  EXPECT_EQ(context, (std::vector<std::string>{"V9/ann", "L1/bob", "/bob"}));
}

}  // namespace
}  // namespace quorstock::testing
