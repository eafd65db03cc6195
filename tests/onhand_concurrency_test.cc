// Several hosts posting to one stock row at once, each through its own
// connection in its own process, and a host that finds the row locked.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "tests/onhand_fixture.h"

namespace quorstock::testing {
namespace {

constexpr int kHosts = 4;
constexpr int kPostsPerHost = 150;

// Runs in a forked child: its own kit, its own service object. The exit
// status counts the postings that were refused.
[[noreturn]] void PostSmallChanges(const std::string& target) {
  int failures = 0;
  try {
    auto kit = Kit::Open(target);
    clsStock stock;
    stock.SetMessageBox(std::make_shared<RecordingMessageBox>());
    if (!stock.Init(kit)) _exit(101);
    for (int i = 0; i < kPostsPerHost; ++i) {
      if (!stock.ModifyCurrentQuantity("01", "P", "", "", 0.01, 1, 0.5, 0, 0.25, 0)) ++failures;
    }
  } catch (...) {
    _exit(102);
  }
  _exit(failures > 99 ? 99 : failures);
}

TEST_P(OnHandTest, ConcurrentPostingsAllCountOnOneRow) {
  AddItem("P");
  // A child must not inherit an open connection: its socket, or SQLite's
  // per-file lock bookkeeping, would be shared across the fork.
  stock_.reset();
  kit_.reset();
  StartingGate gate;
  for (int h = 0; h < kHosts; ++h) ASSERT_GE(gate.Fork([&] { PostSmallChanges(target_); }), 0);
  gate.Start();  // every host starts at once, on a row nobody has made yet
  for (int status : gate.Wait()) {
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "refused postings (or 100+: the host broke down)";
  }
  static_assert(kHosts * kPostsPerHost == 600);
  kit_ = Kit::Open(target_);
  EXPECT_EQ(StockRows(),
            (std::vector<StockRow>{{"01", "P", kNull, kNull, 6.0, 600.0, 300.0, 0.0, 150.0, 0.0}}));
}

TEST_P(OnHandTest, ALockHeldTooLongIsReportedAndNothingIsWritten) {
  AddItem("P");
  AddStock({"01", "P", kNull, kNull, 10.0});
  auto holder = Kit::Open(target_);
  holder->connection().BeginTrans();
  holder->Execute(Statement("UPDATE CurrentStock SET iQuantity=iQuantity"));

  ConnectionOptions impatient;
  impatient.busy_timeout = std::chrono::milliseconds(20);
  impatient.atomic_retry_for = std::chrono::milliseconds(200);
  clsStock stock;
  stock.SetMessageBox(box_);
  ASSERT_TRUE(stock.Init(Kit::Open(target_, impatient)));
  EXPECT_FALSE(stock.ModifyCurrentQuantity("01", "P", "", "", 5, 0));
  holder->connection().RollbackTrans();

  ASSERT_EQ(box_->messages.size(), 1u);
  EXPECT_EQ(box_->messages[0].text, "数据不能加锁,修改现存量失败");
  EXPECT_EQ(box_->messages[0].buttons, Buttons::kOK);
  EXPECT_EQ(box_->messages[0].icon, Icon::kNone);
  EXPECT_EQ(StockRows(), (std::vector<StockRow>{{"01", "P", kNull, kNull, 10.0}}));
  // Once the lock is gone the same posting goes through.
  EXPECT_TRUE(stock.ModifyCurrentQuantity("01", "P", "", "", 5, 0));
  EXPECT_EQ(Scalar("SELECT iQuantity FROM CurrentStock"), Value(15.0));
}

INSTANTIATE_ENGINE_TESTS(OnHandTest);

}  // namespace
}  // namespace quorstock::testing
