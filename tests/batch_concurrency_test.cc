// Several hosts, each a process with its own kit, drawing on one inbound
// row at once: the guard, the posting and the used-up flag must act as one.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "quorstock/cls_stock.h"
#include "quorstock/kit.h"
#include "tests/test_support.h"

namespace quorstock::testing {
namespace {

constexpr char kBatchMessage[] = "批次管理存货，不能负出库！";

// What one drawing process saw, sent back to the parent through a pipe.
struct DrawReport {
  int posted = 0;
  int refused = 0;
  int batch_messages = 0;
  int other_messages = 0;
  bool through_limit_check = false;  // drew with BatchModifySumOut
};

enum ChildExit { kChildOk = 0, kChildFailed = 11, kChildPipe = 12 };

// The body of a child process; never returns.
[[noreturn]] void Drawer(const std::string& target, int report_fd, int32_t row, int draws,
                         double quantity, bool through_limit_check) {
  DrawReport report;
  report.through_limit_check = through_limit_check;
  try {
    auto box = std::make_shared<RecordingMessageBox>();
    clsStock stock;
    stock.SetMessageBox(box);
    if (!stock.Init(Kit::Open(target))) _exit(kChildFailed);
    for (int i = 0; i < draws; ++i) {
      const bool posted = through_limit_check ? stock.BatchModifySumOut(row, quantity, 1)
                                              : stock.ModifyInVouchSumOut(row, quantity, 1);
      ++(posted ? report.posted : report.refused);
    }
    for (const auto& m : box->messages) {
      ++(m.text == kBatchMessage ? report.batch_messages : report.other_messages);
    }
  } catch (...) {
    _exit(kChildFailed);
  }
  if (write(report_fd, &report, sizeof report) != sizeof report) _exit(kChildPipe);
  _exit(kChildOk);
}

class BatchConcurrencyTest : public AccountTest {};

TEST_P(BatchConcurrencyTest, ConcurrentDrawsNeverIssueMoreThanTheRowHolds) {
  constexpr int kProcesses = 6;
  constexpr int kDrawsEach = 30;  // demand exceeds supply
  struct Scenario {
    const char* name;
    int32_t row;
    double draw;
    int postings;  // how many draws the row's 10 hold
    // Whether the draws add up to 10 exactly in binary floating point. A
    // hundred draws of 0.1 leave 9.99999999999998 issued, which the exact
    // comparison does not count as used up although nothing more may go.
    bool exact;
  };
  const Scenario scenarios[] = {
      {.name = "binary-exact draws", .row = 7, .draw = 0.125, .postings = 80, .exact = true},
      {.name = "decimal draws", .row = 8, .draw = 0.1, .postings = 100, .exact = false}};
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    const int32_t row = scenario.row;
    Exec(
        "INSERT INTO RdRecords (AutoID, cInvCode, iQuantity, iNum, iSOutQuantity, iSoutNum) "
        "VALUES (?, 'B01', 10, 1000, NULL, NULL)",
        {row});
    Exec("INSERT INTO MainBatch (RdID, cWhCode, cInvCode, bIsNull) VALUES (?, '01', 'B01', 0)",
         {row});

    int reports[2];
    ASSERT_EQ(pipe(reports), 0);
    StartingGate gate;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t pid = gate.Fork([&] {
        close(reports[0]);
        Drawer(target_, reports[1], row, kDrawsEach, scenario.draw, i % 2 == 1);
      });
      ASSERT_GE(pid, 0) << std::strerror(errno);
    }
    close(reports[1]);
    gate.Start();  // every child starts drawing at once

    std::vector<DrawReport> seen;
    DrawReport report;
    while (read(reports[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report)) {
      seen.push_back(report);
    }
    close(reports[0]);
    for (int status : gate.Wait()) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kChildOk) << "status " << status;
    }
    ASSERT_EQ(seen.size(), static_cast<size_t>(kProcesses));

    int posted = 0;
    for (const DrawReport& r : seen) {
      posted += r.posted;
      EXPECT_EQ(r.posted + r.refused, kDrawsEach);
      EXPECT_EQ(r.other_messages, 0);
      if (r.through_limit_check) {
        // The limit check refuses silently; only what passes it can meet
        // the guard.
        EXPECT_LE(r.batch_messages, r.refused);
      } else {
        EXPECT_EQ(r.batch_messages, r.refused) << "every refused draw says why";
      }
    }
    EXPECT_EQ(posted, scenario.postings);
    const double issued =
        Scalar("SELECT iSOutQuantity FROM RdRecords WHERE AutoID=?", {row}).ToDouble();
    EXPECT_LE(issued, 10 + 1e-9);
    EXPECT_EQ(Scalar("SELECT iSoutNum FROM RdRecords WHERE AutoID=?", {row}).ToDouble(), posted)
        << "each posting carries its count with it";
    EXPECT_EQ(stock_->GetAllowOutQuantity(row), 0);
    const bool used_up = stock_->IsOutComplete(row);
    EXPECT_EQ(Scalar("SELECT bIsNull FROM MainBatch WHERE RdID=?", {row}).ToDouble(),
              used_up ? 1 : 0)
        << "the flag follows the row's final figures";
    if (scenario.exact) {
      EXPECT_EQ(issued, 10);
      EXPECT_TRUE(used_up);
    }
  }
}

TEST_P(BatchConcurrencyTest, ConcurrentRegistrationsOfOneBatchLeaveOneRow) {
  constexpr int kProcesses = 6;
  Exec("INSERT INTO RdRecords (AutoID, cInvCode, iQuantity) VALUES (501, 'C01', 10)");
  StartingGate gate;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = gate.Fork([&] {
      try {
        auto box = std::make_shared<RecordingMessageBox>();
        clsStock stock;
        stock.SetMessageBox(box);
        const bool registered =
            stock.Init(Kit::Open(target_)) && stock.ModifyMainBatch("01", "C01", "", "L", 501);
        _exit(registered && box->messages.empty() ? kChildOk : kChildFailed);
      } catch (...) {
        _exit(kChildFailed);
      }
    });
    ASSERT_GE(pid, 0) << std::strerror(errno);
  }
  gate.Start();
  for (int status : gate.Wait()) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kChildOk) << "status " << status;
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM MainBatch WHERE RdID=501").ToDouble(), 1);
}

INSTANTIATE_ENGINE_TESTS(BatchConcurrencyTest);

}  // namespace
}  // namespace quorstock::testing
