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
  std::string text;
  Buttons buttons = Buttons::kAbortRetryIgnore;
  Icon icon = Icon::kExclamation;
  switch (number) {
    case 52:
    case 64:
      text = "文件名非法";
      buttons = Buttons::kOKCancel;
      break;
    case 54:
      text = "不能以此类访问打开文件";
      buttons = Buttons::kOK;
      break;
    case 55:
      text = "文件已经被打开";
      buttons = Buttons::kOK;
      break;
    case 57:
      text = "内部磁盘错误";
      buttons = Buttons::kOK;
      break;
    case 61:
      text = "磁盘已满，继续吗？";
      break;
    case 62:
      text =
          std::string("文件有一个不标准的文件结束标志，") + "或企图读文件结束标志之后" + "的内容";
      break;
    case 68:
      text = "设备不可用";
      buttons = Buttons::kOKCancel;
      break;
    case 71:
      text = "在驱动器中插入一张软盘并关好驱动器小门";
      buttons = Buttons::kOKCancel;
      break;
    case 76:
      text = "路径不存在";
      buttons = Buttons::kOKCancel;
      break;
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
      text = description;
      break;
  }
  if (text.empty()) text = "意外错误";
  return ForAnswer(box.ShowFailure(text, buttons, icon, kErrorTitle, Failure(number, description)));
}

}  // namespace quorstock
