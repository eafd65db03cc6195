#include <limits>

#include "quorstock/errors.h"

namespace quorstock {

thread_local int16_t giRetryTimes = 0;

namespace {

thread_local int16_t iRetryCount = 0;

// The counter is 16 bits wide and never reset; stopping at the top keeps a
// long-lived thread from wrapping round to negative counts, which would turn
// "no retries left" back into silent retries.
int16_t CountRetry() {
  if (iRetryCount < std::numeric_limits<int16_t>::max()) ++iRetryCount;
  return iRetryCount;
}

ErrType ForAnswer(Answer answer) {
  switch (answer) {
    case Answer::kOK:
    case Answer::kRetry:
      return ErrType::quorErrresume;
    case Answer::kCancel:
    case Answer::kIgnore:
      return ErrType::quorErrresumenext;
    case Answer::kAbort:
      return ErrType::quorErrEnd;
    default:
      return ErrType::quorErrUnknow;
  }
}

// The file and device failures that show a text of their own instead of
// the description.
struct FixedText {
  int32_t number;
  const char* text;
  Buttons buttons;
};
constexpr FixedText kFixedTexts[] = {
    {52, "文件名非法", Buttons::kOKCancel},
    {54, "不能以此类访问打开文件", Buttons::kOK},
    {55, "文件已经被打开", Buttons::kOK},
    {57, "内部磁盘错误", Buttons::kOK},
    {61, "磁盘已满，继续吗？", Buttons::kAbortRetryIgnore},
    {62, "文件有一个不标准的文件结束标志，或企图读文件结束标志之后的内容",
     Buttons::kAbortRetryIgnore},
    {64, "文件名非法", Buttons::kOKCancel},
    {68, "设备不可用", Buttons::kOKCancel},
    {71, "在驱动器中插入一张软盘并关好驱动器小门", Buttons::kOKCancel},
    {76, "路径不存在", Buttons::kOKCancel},
};

const FixedText* FixedTextOf(int32_t number) {
  for (const FixedText& fixed : kFixedTexts) {
    if (fixed.number == number) return &fixed;
  }
  return nullptr;
}

}  // namespace

int16_t RetryCount() { return iRetryCount; }

const char* ErrTypeName(ErrType type) {
  switch (type) {
    case ErrType::quorErrresume:
      return "quorErrresume";
    case ErrType::quorErrresumenext:
      return "quorErrresumenext";
    case ErrType::quorErrEnd:
      return "quorErrEnd";
    case ErrType::quorErrUnknow:
      return "quorErrUnknow";
  }
  return "quorErrUnknow";
}

ErrType HandleError(int32_t number, const std::string& description, MessageBox& box) {
  std::string text = description;
  Buttons buttons = Buttons::kAbortRetryIgnore;
  Icon icon = Icon::kExclamation;
  switch (number) {
    case 3021:
    case 30009:
      return ErrType::quorErrresumenext;
    case 3045:
    case 3260:
      if (CountRetry() < giRetryTimes) return ErrType::quorErrresume;
      text = description + "是否重试？";
      icon = Icon::kQuestion;
      break;
    case 3197:
      return CountRetry() < giRetryTimes ? ErrType::quorErrresume : ErrType::quorErrresumenext;
    default:
      if (const FixedText* fixed = FixedTextOf(number)) {
        text = fixed->text;
        buttons = fixed->buttons;
      }
      break;
  }
  if (text.empty()) text = "意外错误";
  return ForAnswer(box.ShowFailure(text, buttons, icon, kErrorTitle, Failure(number, description)));
}

}  // namespace quorstock
