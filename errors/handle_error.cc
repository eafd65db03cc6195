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
  MessageId text;
  Buttons buttons;
};
constexpr FixedText kFixedTexts[] = {
    {52, MessageId::kBadFileName, Buttons::kOKCancel},
    {54, MessageId::kBadFileMode, Buttons::kOK},
    {55, MessageId::kFileAlreadyOpen, Buttons::kOK},
    {57, MessageId::kDiskError, Buttons::kOK},
    {61, MessageId::kDiskFull, Buttons::kAbortRetryIgnore},
    {62, MessageId::kInputPastEnd, Buttons::kAbortRetryIgnore},
    {64, MessageId::kBadFileName, Buttons::kOKCancel},
    {68, MessageId::kDeviceUnavailable, Buttons::kOKCancel},
    {71, MessageId::kDiskNotReady, Buttons::kOKCancel},
    {76, MessageId::kPathNotFound, Buttons::kOKCancel},
};

const FixedText* FixedTextOf(int32_t number) {
  for (const FixedText& fixed : kFixedTexts) {
    if (fixed.number == number) return &fixed;
  }
  return nullptr;
}

// `description` is what the message says of the failure (in its language);
// `cause` is the failure the box receives.
ErrType Dispatch(const std::string& description, const Failure& cause, MessageBox& box,
                 Language language) {
  std::string text = description;
  Buttons buttons = Buttons::kAbortRetryIgnore;
  Icon icon = Icon::kExclamation;
  switch (cause.number()) {
    case 3021:
    case 30009:
      return ErrType::quorErrresumenext;
    case 3045:
    case 3260:
      if (CountRetry() < giRetryTimes) return ErrType::quorErrresume;
      text = description + MessageText(MessageId::kRetrySuffix, language);
      icon = Icon::kQuestion;
      break;
    case 3197:
      return CountRetry() < giRetryTimes ? ErrType::quorErrresume : ErrType::quorErrresumenext;
    default:
      if (const FixedText* fixed = FixedTextOf(cause.number())) {
        text = MessageText(fixed->text, language);
        buttons = fixed->buttons;
      }
      break;
  }
  if (text.empty()) text = MessageText(MessageId::kUnexpectedError, language);
  return ForAnswer(
      box.ShowFailure(text, buttons, icon, MessageText(MessageId::kErrorTitle, language), cause));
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
  return HandleError(number, description, box, Language::kClassic);
}

ErrType HandleError(int32_t number, const std::string& description, MessageBox& box,
                    Language language) {
  return Dispatch(description, Failure(number, description), box, language);
}

ErrType HandleError(const Failure& failure, MessageBox& box, Language language) {
  return Dispatch(failure.Text(language), failure, box, language);
}

}  // namespace quorstock
