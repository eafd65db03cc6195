// Two hosts, each saving a voucher inside its own transaction on its own
// connection, posting to the same stock row or drawing on the same inbound
// row. The second host starts its step while the first still holds its
// transaction: it must wait for the first and then decide on what the first
// committed, never on what it read before.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/onhand_fixture.h"

namespace quorstock::testing {
namespace {

class HostTransactionTest : public OnHandTest {
 protected:
  // Runs `post` once in each of two hosts. The first posts inside its
  // transaction and keeps it open a while; the second begins its own and
  // posts meanwhile. Returns what each call answered, in host order; fails
  // the test when the second finished its step before the first committed.
  std::pair<bool, bool> TwoHosts(const std::function<bool(clsStock&)>& post) {
    struct Host {
      std::shared_ptr<Kit> kit;
      std::shared_ptr<RecordingMessageBox> box = std::make_shared<RecordingMessageBox>();
      clsStock stock;
    };
    Host first, second;
    for (Host* h : {&first, &second}) {
      h->kit = Kit::Open(target_);
      h->stock.SetMessageBox(h->box);
      EXPECT_TRUE(h->stock.Init(h->kit));
    }
    std::atomic<bool> first_posted{false}, first_committed{false};
    bool first_result = false, second_result = false, second_waited = false;
    std::thread one([&] {
      first.kit->connection().BeginTrans();
      first_result = post(first.stock);
      first_posted = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      first_committed = true;  // set before the commit: the second cannot pass before it
      first.kit->connection().CommitTrans();
    });
    std::thread two([&] {
      while (!first_posted) std::this_thread::yield();
      second.kit->connection().BeginTrans();
      second_result = post(second.stock);
      second_waited = first_committed;
      if (second_result) {
        second.kit->connection().CommitTrans();
      } else {
        second.kit->connection().RollbackTrans();
      }
    });
    one.join();
    two.join();
    EXPECT_TRUE(second_waited) << "the second host decided before the first committed";
    for (Host* h : {&first, &second}) {
      for (const auto& m : h->box->messages) {
        if (m.text != "批次管理存货，不能负出库！") ADD_FAILURE() << "shown: " << m.text;
      }
    }
    return {first_result, second_result};
  }
};

TEST_P(HostTransactionTest, BothPostingsToOneStockRowCount) {
  AddItem("P");
  AddStock({"01", "P", kNull, kNull, 10.0, 1.0, 0.0, 0.0, 0.0, 0.0});
  const auto [a, b] = TwoHosts(
      [](clsStock& s) { return s.ModifyCurrentQuantity("01", "P", "", "", 1, 0, 0.5, 0, 0, 0); });
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(StockRows(),
            (std::vector<StockRow>{{"01", "P", kNull, kNull, 12.0, 1.0, 1.0, 0.0, 0.0, 0.0}}));
}

TEST_P(HostTransactionTest, TwoFirstPostingsMakeOneStockRow) {
  AddItem("P");
  const auto [a, b] = TwoHosts(
      [](clsStock& s) { return s.ModifyCurrentQuantity("01", "P", "", "red", 1, 2, 0, 0, 0, 0); });
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(StockRows(),
            (std::vector<StockRow>{{"01", "P", kNull, "red", 2.0, 4.0, 0.0, 0.0, 0.0, 0.0}}));
  // And the row takes further postings.
  EXPECT_TRUE(stock_->ModifyCurrentQuantity("01", "P", "", "red", 1, 0));
  EXPECT_EQ(Scalar("SELECT iQuantity FROM CurrentStock"), Value(3.0));
}

TEST_P(HostTransactionTest, OfTwoDrawsOfTheLastTwoExactlyOneGoes) {
  Exec("INSERT INTO Inventory (cInvCode, bInvBatch) VALUES ('B', 1)");
  Exec(
      "INSERT INTO RdRecords (AutoID, cInvCode, iQuantity, iNum, iSOutQuantity, iSoutNum) "
      "VALUES (9, 'B', 10, 10, 8, 8)");
  Exec("INSERT INTO MainBatch (RdID, cWhCode, cInvCode, bIsNull) VALUES (9, '01', 'B', 0)");
  struct Case {
    const char* label;
    bool (clsStock::*post)(int32_t, double, double);
  };
  for (const Case& c : {Case{"ModifyInVouchSumOut", &clsStock::ModifyInVouchSumOut},
                        Case{"BatchModifySumOut", &clsStock::BatchModifySumOut}}) {
    SCOPED_TRACE(c.label);
    Exec("UPDATE RdRecords SET iSOutQuantity=8, iSoutNum=8 WHERE AutoID=9");
    Exec("UPDATE MainBatch SET bIsNull=0 WHERE RdID=9");
    const auto [a, b] = TwoHosts([&](clsStock& s) { return (s.*c.post)(9, 2, 2); });
    EXPECT_TRUE(a);
    EXPECT_FALSE(b);
    EXPECT_EQ(Scalar("SELECT iSOutQuantity FROM RdRecords WHERE AutoID=9"), Value(10.0));
    EXPECT_EQ(Scalar("SELECT iSoutNum FROM RdRecords WHERE AutoID=9"), Value(10.0));
    EXPECT_EQ(Scalar("SELECT bIsNull FROM MainBatch WHERE RdID=9").ToDouble(), 1.0);
  }
}

TEST_P(HostTransactionTest, TwoRegistrationsOfOneBatchMakeOneRegisterRow) {
  Exec("INSERT INTO Inventory (cInvCode, bInvBatch) VALUES ('B', 1)");
  Exec("INSERT INTO RdRecords (AutoID, cInvCode, iQuantity) VALUES (9, 'B', 10)");
  const auto [a, b] = TwoHosts([](clsStock& s) { return s.ModifyMainBatch("01", "B", "", "", 9); });
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM MainBatch WHERE RdID=9").ToDouble(), 1.0);
}

// A lock held beyond the timeout: on a server the step is undone, the
// conflict shown and false returned, and the host's transaction goes on; on
// SQLite the host learns it already at its begin.
TEST_P(HostTransactionTest, ALockConflictInsideAHostTransactionUndoesOnlyTheStep) {
  AddItem("P");
  AddStock({"01", "P", kNull, kNull, 10.0});
  AddStock({"02", "P", kNull, kNull, 10.0});
  auto holder = Kit::Open(target_);
  clsStock holding;
  holding.SetMessageBox(std::make_shared<RecordingMessageBox>());
  ASSERT_TRUE(holding.Init(holder));
  holder->connection().BeginTrans();
  ASSERT_TRUE(holding.ModifyCurrentQuantity("01", "P", "", "", 1, 0));

  ConnectionOptions impatient;
  impatient.busy_timeout = std::chrono::milliseconds(50);
  auto kit = Kit::Open(target_, impatient);
  clsStock stock;
  stock.SetMessageBox(box_);
  ASSERT_TRUE(stock.Init(kit));
  if (engine_ == EngineKind::kSqlite) {
    EXPECT_EQ(FailureNumber([&] { kit->connection().BeginTrans(); }), kLockConflict);
    EXPECT_FALSE(kit->connection().InTransaction());
  } else {
    kit->connection().BeginTrans();
    EXPECT_FALSE(stock.ModifyCurrentQuantity("01", "P", "", "", 5, 0));
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"数据不能加锁,修改现存量失败"});
    EXPECT_TRUE(stock.ModifyCurrentQuantity("02", "P", "", "", 5, 0));
    kit->connection().CommitTrans();
  }
  holder->connection().RollbackTrans();
  const double second_row = engine_ == EngineKind::kSqlite ? 10.0 : 15.0;
  EXPECT_EQ(Scalar("SELECT iQuantity FROM CurrentStock WHERE cWhCode='01'"), Value(10.0));
  EXPECT_EQ(Scalar("SELECT iQuantity FROM CurrentStock WHERE cWhCode='02'"), Value(second_row));
}

// Two stock objects of one host on one shared kit, each on its own thread:
// their calls take turns on the connection, and every posting counts.
TEST_P(HostTransactionTest, TwoThreadsSharingOneKitTakeTurns) {
  AddItem("P");
  Exec("INSERT INTO Inventory (cInvCode, bInvBatch) VALUES ('B', 1)");
  Exec(
      "INSERT INTO RdRecords (AutoID, cInvCode, iQuantity, iNum, iSOutQuantity, iSoutNum) "
      "VALUES (9, 'B', 1000, 1000, 0, 0)");
  constexpr int kPostings = 150;
  auto shared = Kit::Open(target_);
  std::atomic<int> refused{0};
  auto host = [&](bool in_transactions) {
    clsStock stock;
    stock.SetMessageBox(std::make_shared<RecordingMessageBox>());
    if (!stock.Init(shared)) {
      refused += kPostings;
      return;
    }
    for (int i = 0; i < kPostings; ++i) {
      if (in_transactions && i % 10 == 0) shared->connection().BeginTrans();
      if (!stock.ModifyCurrentQuantity("01", "P", "", "", 1, 0)) ++refused;
      if (!stock.ModifyInVouchSumOut(9, 1, 1)) ++refused;
      if (in_transactions && i % 10 == 9) shared->connection().CommitTrans();
    }
  };
  std::thread one(host, false), two(host, true);
  one.join();
  two.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(Scalar("SELECT iQuantity FROM CurrentStock"), Value(2.0 * kPostings));
  EXPECT_EQ(Scalar("SELECT iSOutQuantity FROM RdRecords WHERE AutoID=9"), Value(2.0 * kPostings));
}

INSTANTIATE_ENGINE_TESTS(HostTransactionTest);

}  // namespace
}  // namespace quorstock::testing
