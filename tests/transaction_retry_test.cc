// Kit::RunTransaction: a host's transaction run again, whole, when another
// connection's locks refuse it (3197), and only then.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/onhand_fixture.h"

namespace quorstock::testing {
namespace {

class TransactionRetryTest : public OnHandTest {
 protected:
  void SetUp() override {
    OnHandTest::SetUp();
    if (HasFatalFailure()) return;
    AddItem("P");
    AddStock({"01", "P", kNull, kNull, 10.0});
    AddStock({"02", "P", kNull, kNull, 10.0});
    // Readers keep a commit from writing only without the write-ahead log.
    if (engine_ == EngineKind::kSqlite) Exec("PRAGMA journal_mode=DELETE");
    ConnectionOptions impatient;
    impatient.busy_timeout = std::chrono::milliseconds(50);
    kit_under_test_ = Kit::Open(target_, impatient);
    stock_under_test_.SetMessageBox(std::make_shared<RecordingMessageBox>());
    ASSERT_TRUE(stock_under_test_.Init(kit_under_test_));
  }

  // Another connection in the way of every attempt until Release: on SQLite
  // a reader whose open read keeps the commit from writing the file, on
  // PostgreSQL a transaction holding the stock rows locked, so that a
  // posting to them waits for it.
  void Obstruct() {
    other_ = Kit::Open(target_);
    if (engine_ == EngineKind::kSqlite) {
      other_->Execute(Statement("BEGIN"));
      other_->OpenRecordset(Statement("SELECT COUNT(*) FROM CurrentStock"));
    } else {
      other_->connection().BeginTrans();
      other_->OpenRecordset(Statement("SELECT iQuantity FROM CurrentStock").UpdateLock());
    }
  }
  void Release() {
    if (!other_) return;
    if (engine_ == EngineKind::kSqlite) {
      other_->Execute(Statement("COMMIT"));
    } else {
      other_->connection().RollbackTrans();
    }
    other_.reset();
  }
  void TearDown() override {
    Release();
    OnHandTest::TearDown();
  }

  // The voucher: one posting to each stock row.
  bool Post() {
    return stock_under_test_.ModifyCurrentQuantity("01", "P", "", "", 1, 0) &&
           stock_under_test_.ModifyCurrentQuantity("02", "P", "", "", 2, 0);
  }
  std::pair<double, double> OnHand() {
    return {Scalar("SELECT iQuantity FROM CurrentStock WHERE cWhCode='01'").ToDouble(),
            Scalar("SELECT iQuantity FROM CurrentStock WHERE cWhCode='02'").ToDouble()};
  }
  void ExpectNoTransactionLeft() {
    EXPECT_EQ(kit_under_test_->connection().TransactionLevel(), 0);
    EXPECT_FALSE(kit_under_test_->connection().InTransaction());
  }

  std::shared_ptr<Kit> kit_under_test_;
  clsStock stock_under_test_;
  std::shared_ptr<Kit> other_;
};

TEST_P(TransactionRetryTest, ConflictedAttemptsRunAgainUntilOneCommits) {
  Obstruct();
  int runs = 0;
  EXPECT_TRUE(kit_under_test_->RunTransaction(
      [&] {
        if (++runs == 3) Release();
        return Post();
      },
      5));
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(OnHand(), std::make_pair(11.0, 12.0));  // once, not three times
  ExpectNoTransactionLeft();
}

// However the body answers, an attempt that met a conflict is not
// committed: here the body ignores what the postings answered (on
// PostgreSQL the stock object showed the conflict and answered false; on
// SQLite the commit meets it).
TEST_P(TransactionRetryTest, AConflictOutlastingTheAttemptsIsRethrownAndNothingKept) {
  Obstruct();
  int runs = 0;
  EXPECT_EQ(FailureNumber([&] {
              kit_under_test_->RunTransaction(
                  [&] {
                    ++runs;
                    Post();
                    return true;
                  },
                  3);
            }),
            kLockConflict);
  EXPECT_EQ(runs, 3);
  ExpectNoTransactionLeft();
  Release();
  EXPECT_EQ(OnHand(), std::make_pair(10.0, 10.0));
}

// Without a conflict the first attempt decides: committed, refused by the
// body, or failed; none is run again.
TEST_P(TransactionRetryTest, WithoutAConflictNothingIsRunAgain) {
  struct Case {
    const char* name;
    std::function<bool()> body;
    int failure;  // the number thrown; 0: none, -1: not a Failure
    bool committed;
  } cases[] = {
      {"committed", [this] { return Post(); }, 0, true},
      {"refused after posting",
       [this] {
         Post();
         return false;
       },
       0, false},
      // The stock object shows the missing item and answers false.
      {"posting refused by the database",
       [this] {
         return Post() && stock_under_test_.ModifyCurrentQuantity("01", "X99", "", "", 1, 0);
       },
       0, false},
      {"a statement's failure thrown",
       [this] {
         Post();
         kit_under_test_->Execute(Statement("UPDATE NoSuchTable SET x=1"));
         return true;
       },
       kDatabaseError, false},
      {"a Failure of the host",
       [this]() -> bool {
         Post();
         throw Failure(kInvalidArgument, "the voucher has no lines");
       },
       kInvalidArgument, false},
      {"another exception",
       [this]() -> bool {
         Post();
         throw std::runtime_error("the host gave up");
       },
       -1, false},
  };
  double expected_01 = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    bool committed = false;
    int thrown = 0;
    try {
      committed = kit_under_test_->RunTransaction([&] {
        ++runs;
        return c.body();
      });
    } catch (const Failure& f) {
      thrown = f.number();
    } catch (const std::runtime_error&) {
      thrown = -1;
    }
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(thrown, c.failure);
    EXPECT_EQ(committed, c.committed);
    if (committed) ++expected_01;
    EXPECT_EQ(OnHand().first, expected_01);
    ExpectNoTransactionLeft();
  }
}

TEST_P(TransactionRetryTest, RefusedInsideAnOpenTransactionAndWithoutAttempts) {
  int runs = 0;
  const auto body = [&] {
    ++runs;
    return Post();
  };
  Connection& connection = kit_under_test_->connection();
  connection.BeginTrans();
  ASSERT_TRUE(stock_under_test_.ModifyCurrentQuantity("01", "P", "", "", 5, 0));
  EXPECT_EQ(FailureNumber([&] { kit_under_test_->RunTransaction(body); }), kDatabaseError);
  // The enclosing transaction is left as it was, to be ended by its host.
  EXPECT_EQ(connection.TransactionLevel(), 1);
  connection.CommitTrans();
  EXPECT_EQ(FailureNumber([&] { kit_under_test_->RunTransaction(body, 0); }), kInvalidArgument);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(OnHand(), std::make_pair(15.0, 10.0));
}

// A second host that holds the write lock from its begin: every attempt
// fails at its own begin, before the body.
TEST_F(TransactionRetryTest, SqliteWriterHoldingTheLockFailsEveryBegin) {
  auto writer = Kit::Open(target_);
  writer->connection().BeginTrans();
  int runs = 0;
  EXPECT_EQ(FailureNumber([&] {
              kit_under_test_->RunTransaction(
                  [&] {
                    ++runs;
                    return Post();
                  },
                  2);
            }),
            kLockConflict);
  EXPECT_EQ(runs, 0);
  ExpectNoTransactionLeft();
  writer->connection().RollbackTrans();
  EXPECT_TRUE(kit_under_test_->RunTransaction([&] { return Post(); }, 1));
  EXPECT_EQ(OnHand(), std::make_pair(11.0, 12.0));
}

// A commit refused for another reason than a conflict (a foreign key checked
// only at the commit) is rolled back and reported, never run again.
TEST_F(TransactionRetryTest, SqliteCommitRefusedOtherwiseIsNotRunAgain) {
  int runs = 0;
  EXPECT_EQ(FailureNumber([&] {
              kit_under_test_->RunTransaction([&] {
                ++runs;
                kit_under_test_->Execute(Statement("PRAGMA defer_foreign_keys=ON"));
                return Post() &&
                       stock_under_test_.ModifyCurrentQuantity("01", "X99", "", "", 1, 0);
              });
            }),
            kMissingRelatedRecord);
  EXPECT_EQ(runs, 1);
  ExpectNoTransactionLeft();
  EXPECT_EQ(OnHand(), std::make_pair(10.0, 10.0));
}

INSTANTIATE_ENGINE_TESTS(TransactionRetryTest);

}  // namespace
}  // namespace quorstock::testing
