// The error module: the dispatcher's messages and answers, its per-thread
// retry counting, and the login error texts.

#include "quorstock/errors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

namespace quorstock::testing {
namespace {

// The retry counter is never reset, so every case that depends on it runs
// on a thread of its own, which starts at 0.
template <class Body>
void OnFreshThread(Body body) {
  std::thread t(body);
  t.join();
}

TEST(HandleErrorTest, ShowsTheMessageOfEachNumberAndMapsTheButton) {
  struct Case {
    int32_t number;
    std::string description;
    std::optional<Answer> press;  // nothing: the first button
    std::string text;
    Buttons buttons;
    Icon icon = Icon::kExclamation;  // every error message's
    ErrType result;
  } cases[] = {
      {.number = 52,
       .description = "Bad file name",
       .text = "文件名非法",
       .buttons = Buttons::kOKCancel,
       .result = ErrType::quorErrresume},
      {.number = 64,
       .press = Answer::kCancel,
       .text = "文件名非法",
       .buttons = Buttons::kOKCancel,
       .result = ErrType::quorErrresumenext},
      {.number = 54,
       .description = "Bad file mode",
       .text = "不能以此类访问打开文件",
       .buttons = Buttons::kOK,
       .result = ErrType::quorErrresume},
      {.number = 55,
       .text = "文件已经被打开",
       .buttons = Buttons::kOK,
       .result = ErrType::quorErrresume},
      {.number = 57,
       .text = "内部磁盘错误",
       .buttons = Buttons::kOK,
       .result = ErrType::quorErrresume},
      {.number = 61,
       .description = "Disk full",
       .press = Answer::kIgnore,
       .text = "磁盘已满，继续吗？",
       .buttons = Buttons::kAbortRetryIgnore,
       .result = ErrType::quorErrresumenext},
      {.number = 62,
       .press = Answer::kRetry,
       .text = "文件有一个不标准的文件结束标志，或企图读文件结束标志之后的内容",
       .buttons = Buttons::kAbortRetryIgnore,
       .result = ErrType::quorErrresume},
      {.number = 68,
       .text = "设备不可用",
       .buttons = Buttons::kOKCancel,
       .result = ErrType::quorErrresume},
      {.number = 71,
       .press = Answer::kCancel,
       .text = "在驱动器中插入一张软盘并关好驱动器小门",
       .buttons = Buttons::kOKCancel,
       .result = ErrType::quorErrresumenext},
      {.number = 76,
       .text = "路径不存在",
       .buttons = Buttons::kOKCancel,
       .result = ErrType::quorErrresume},
      // Any other number shows its own description, or a stock text for none.
      {.number = 5,
       .description = "Invalid procedure call",
       .text = "Invalid procedure call",
       .buttons = Buttons::kAbortRetryIgnore,
       .result = ErrType::quorErrEnd},
      {.number = 3146,
       .description = "ODBC--call failed",
       .press = Answer::kRetry,
       .text = "ODBC--call failed",
       .buttons = Buttons::kAbortRetryIgnore,
       .result = ErrType::quorErrresume},
      {.number = 99999,
       .press = Answer::kIgnore,
       .text = "意外错误",
       .buttons = Buttons::kAbortRetryIgnore,
       .result = ErrType::quorErrresumenext},
      {.number = -1,
       .text = "意外错误",
       .buttons = Buttons::kAbortRetryIgnore,
       .result = ErrType::quorErrEnd},
      // A host box may answer a button the set does not have.
      {.number = 54,
       .press = Answer::kYes,
       .text = "不能以此类访问打开文件",
       .buttons = Buttons::kOK,
       .result = ErrType::quorErrUnknow},
      {.number = 61,
       .press = Answer::kNo,
       .text = "磁盘已满，继续吗？",
       .buttons = Buttons::kAbortRetryIgnore,
       .result = ErrType::quorErrUnknow},
      {.number = 61,
       .press = static_cast<Answer>(42),
       .text = "磁盘已满，继续吗？",
       .buttons = Buttons::kAbortRetryIgnore,
       .result = ErrType::quorErrUnknow},
  };
  for (const auto& c : cases) {
    RecordingMessageBox box;
    box.answer = c.press;
    EXPECT_EQ(HandleError(c.number, c.description, box), c.result) << c.number;
    ASSERT_EQ(box.messages.size(), 1u) << c.number;
    EXPECT_EQ(box.messages[0].text, c.text) << c.number;
    EXPECT_EQ(box.messages[0].buttons, c.buttons) << c.number;
    EXPECT_EQ(box.messages[0].icon, c.icon) << c.number;
    EXPECT_EQ(box.messages[0].title, "错误信息") << c.number;
  }
}

TEST(HandleErrorTest, NoCurrentRecordAndItsKinGoOnSilently) {
  for (int32_t number : {3021, 30009}) {
    RecordingMessageBox box;
    EXPECT_EQ(HandleError(number, "Either BOF or EOF is True", box), ErrType::quorErrresumenext);
    EXPECT_TRUE(box.messages.empty()) << number;
  }
}

TEST(HandleErrorTest, TakesNumberAndDescriptionFromAFailure) {
  RecordingMessageBox box;
  box.answer = Answer::kAbort;
  EXPECT_EQ(HandleError(Failure::TypeMismatch(), box), ErrType::quorErrEnd);
  ASSERT_EQ(box.messages.size(), 1u);
  EXPECT_EQ(box.messages[0].text, "Type mismatch");
}

TEST(HandleErrorTest, WithoutRetriesLockFailuresAskOrGoOnAtOnce) {
  OnFreshThread([] {
    ASSERT_EQ(giRetryTimes, 0);
    RecordingMessageBox box;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(HandleError(kLockConflict, "locked", box), ErrType::quorErrresumenext);
    }
    EXPECT_TRUE(box.messages.empty());
    for (int32_t number : {3045, 3260}) {
      box.messages.clear();
      box.answer = Answer::kRetry;
      EXPECT_EQ(HandleError(number, "Could not use file; already in use.", box),
                ErrType::quorErrresume);
      ASSERT_EQ(box.messages.size(), 1u);
      EXPECT_EQ(box.messages[0].text, "Could not use file; already in use.是否重试？");
      EXPECT_EQ(box.messages[0].buttons, Buttons::kAbortRetryIgnore);
      EXPECT_EQ(box.messages[0].icon, Icon::kQuestion);
    }
    EXPECT_EQ(RetryCount(), 5);
  });
}

TEST(HandleErrorTest, RetriesAreSilentWhileTheCountIsBelowTheAllowance) {
  OnFreshThread([] {
    giRetryTimes = 3;
    RecordingMessageBox box;
    box.answer = Answer::kIgnore;
    // 3045, 3260 and 3197 draw on one counter: counts 1 and 2 retry silently.
    EXPECT_EQ(HandleError(3045, "busy", box), ErrType::quorErrresume);
    EXPECT_EQ(HandleError(kLockConflict, "locked", box), ErrType::quorErrresume);
    EXPECT_TRUE(box.messages.empty());
    EXPECT_EQ(HandleError(3260, "busy", box), ErrType::quorErrresumenext);
    EXPECT_EQ(box.messages.size(), 1u);
    EXPECT_EQ(HandleError(kLockConflict, "locked", box), ErrType::quorErrresumenext);
    // Never reset, not even by a different failure in between.
    EXPECT_EQ(HandleError(54, "", box), ErrType::quorErrresumenext);
    EXPECT_EQ(HandleError(kLockConflict, "locked", box), ErrType::quorErrresumenext);
    EXPECT_EQ(RetryCount(), 5);
  });
}

TEST(HandleErrorTest, TheCounterStopsAtItsTopInsteadOfWrapping) {
  OnFreshThread([] {
    giRetryTimes = 32767;
    RecordingMessageBox box;
    int resumed = 0;
    for (int i = 0; i < 40000; ++i) {
      if (HandleError(kLockConflict, "locked", box) == ErrType::quorErrresume) ++resumed;
    }
    EXPECT_EQ(resumed, 32766);
    EXPECT_EQ(RetryCount(), 32767);
  });
}

TEST(HandleErrorTest, AllowanceAndCounterBelongToEachThread) {
  giRetryTimes = 2;
  std::vector<int> seen_times(2, -1);
  std::vector<ErrType> first(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      seen_times[t] = giRetryTimes;
      if (t == 1) giRetryTimes = 5;
      RecordingMessageBox box;
      first[t] = HandleError(kLockConflict, "locked", box);
      for (int i = 0; i < 10; ++i) HandleError(kLockConflict, "locked", box);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen_times, (std::vector<int>{0, 0}));
  EXPECT_EQ(first[0], ErrType::quorErrresumenext);
  EXPECT_EQ(first[1], ErrType::quorErrresume);
  // This thread's allowance and counter are untouched by the others.
  EXPECT_EQ(giRetryTimes, 2);
  OnFreshThread([] { EXPECT_EQ(RetryCount(), 0); });
  giRetryTimes = 0;
}

TEST(ErrTypeTest, MembersKeepTheirPublishedValuesAndNames) {
  struct Case {
    ErrType type;
    int32_t value;
    const char* name;
  } cases[] = {{ErrType::quorErrresume, 0, "quorErrresume"},
               {ErrType::quorErrresumenext, 1, "quorErrresumenext"},
               {ErrType::quorErrEnd, 2, "quorErrEnd"},
               {ErrType::quorErrUnknow, 3, "quorErrUnknow"}};
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int32_t>(c.type), c.value);
    EXPECT_STREQ(ErrTypeName(c.type), c.name);
  }
}

TEST(LoginErrorTextTest, KnownCodesCarryTheirOwnNumber) {
  // Catches a text filed under the wrong code: each known text ends in its
  // own code in brackets.
  const int16_t known[] = {1,   2,   3,   4,   5,   6,   7,   8,   9,   11, 12,
                           13,  14,  15,  16,  17,  18,  19,  20,  21,  22, 23,
                           100, 101, 102, 103, 104, 105, 106, 107, 108, 109};
  for (int16_t code : known) {
    const std::string text = LoginErrorText(code);
    EXPECT_TRUE(text.ends_with("(" + std::to_string(code) + ")。")) << code << ": " << text;
    EXPECT_FALSE(text.starts_with("不明错误")) << code;
  }
}

TEST(LoginErrorTextTest, EveryKnownCodeHasItsExactTextAndAnyOtherTheFallback) {
  struct Case {
    int16_t code;
    std::string text;
  } cases[] = {
      {1, "缺少参数(1)。"},
      {2, "未用(2)。"},
      {3, "已经有帐套独占任务运行(3)。"},
      {4, "已经有年度独占任务运行(4)。"},
      {5, "服务对象已经卸载(5)。"},
      {6, "打不开系统数据库(6)。"},
      {7, "环境错误，可能是服务端程序的DCOM配置不正常，或网络不正常等因素(7)。"},
      {8, "子系统未安装(8)。"},
      {9, "未用(9)。"},
      {11, "未用(11)。"},
      {12, "共享路径无效(12)。"},
      {13, "不能共享路径(13)。"},
      {14, "必须设置共享方式为〖共享级访问控制〗(14)。"},
      {15, "未知的共享错误(15)。"},
      {16, "打不开年度数据库(16)。"},
      {17, "年度数据库不是当前帐套的数据库(17)。"},
      {18, "任务对象中年度和帐套号无效(18)。"},
      {19, "打开帐套错误(19)。"},
      {20, "用户没有当前子系统的权限(20)。"},
      {21, "本年已经有其他互斥任务运行(21)。"},
      {22, "无此任务号，不能释放任务(22)。"},
      {23, "任务对象不合法，TaskId为空(23)。"},
      {100, "登录过程被取消(100)。"},
      {101, "没有帐套或年度〖帐套/年度没有创建或被输出〗(101)。"},
      {102, "当前子系统当前帐套当前年度没有任何用户(102)。"},
      {103, "口令不对(103)。"},
      {104, "未用(104)。"},
      {105, "重新注册时，子系统号不一致(105)。"},
      {106, "未用(106)。"},
      {107,
       "不能执行系统管理或跟系统管理连接。可能是:"
       "\r"
       "  1.[QuorAdmin.EXE]没有正确安装。"
       "\r"
       "  2.[QuorAdmin.EXE]没有正确注册。"
       "\r"
       "  3.[QuorAdmin.EXE]被移动位置。"
       "\r"
       "  4.[QuorSystem.MDB]被损坏。"
       "\r"
       "  5.如果是网络应用，也可能是网络连接不正常。"
       "\r"
       "  6.如果是网络应用，服务端应用超级用户组的用户登录."
       "\r"
       "  7.服务端有关配置被破坏。"
       "\r"
       "请检查上述情况，确认后再登录(107)。"},
      {108, "未用(108)。"},
      {109, "没有设置当前程序的ProcessId或者程序意外终止(109)。"},
      // Codes between and around the known ones, and the ends of the range.
      {42, "不明错误(42)。"},
      {0, "不明错误(0)。"},
      {10, "不明错误(10)。"},
      {24, "不明错误(24)。"},
      {99, "不明错误(99)。"},
      {110, "不明错误(110)。"},
      {-1, "不明错误(-1)。"},
      {-7, "不明错误(-7)。"},
      {32767, "不明错误(32767)。"},
      {-32768, "不明错误(-32768)。"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoginErrorText(c.code), c.text) << c.code;
}

TEST(LoginErrorTextTest, TheLinesOf107AreJoinedByBareCarriageReturns) {
  const std::string text = LoginErrorText(107);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t cr; (cr = text.find('\r', start)) != std::string::npos; start = cr + 1) {
    lines.push_back(text.substr(start, cr - start));
  }
  lines.push_back(text.substr(start));
  ASSERT_EQ(lines.size(), 9u) << text;
  EXPECT_EQ(lines.front(), "不能执行系统管理或跟系统管理连接。可能是:");
  EXPECT_EQ(lines[1], "  1.[QuorAdmin.EXE]没有正确安装。");
  EXPECT_EQ(lines[6], "  6.如果是网络应用，服务端应用超级用户组的用户登录.");
  EXPECT_EQ(lines.back(), "请检查上述情况，确认后再登录(107)。");
}

}  // namespace
}  // namespace quorstock::testing
