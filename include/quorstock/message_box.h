#ifndef QUORSTOCK_MESSAGE_BOX_H_
#define QUORSTOCK_MESSAGE_BOX_H_

#include <memory>
#include <string>

namespace quorstock {

class Failure;

// Button sets, icons and answers keep the platform's numeric values so that
// hosts which pass them through as integers stay compatible.
enum class Buttons {
  kOK = 0,
  kOKCancel = 1,
  kAbortRetryIgnore = 2,
  kYesNoCancel = 3,
  kYesNo = 4,
  kRetryCancel = 5
};
enum class Icon { kNone = 0, kCritical = 16, kQuestion = 32, kExclamation = 48, kInformation = 64 };
enum class Answer { kOK = 1, kCancel = 2, kAbort = 3, kRetry = 4, kIgnore = 5, kYes = 6, kNo = 7 };

// The title the library's own messages carry unless a message names another.
inline constexpr char kDefaultTitle[] = "QuorStock";

// Names as the command and the C boundary print them: "OK", "OKCancel", ...;
// "none", "critical", ...; "OK", "Cancel", ...
const char* ButtonsName(Buttons buttons);
const char* IconName(Icon icon);
const char* AnswerName(Answer answer);
// Parses an answer name (case-insensitive); false when unknown.
bool ParseAnswer(const std::string& name, Answer* answer);
// The first button of a set: what a user pressing Enter would answer.
Answer FirstButton(Buttons buttons);

// A modal message box: shows text with a button set, an icon and a title and
// returns the button pressed. Implementations are called on the thread of the
// object that owns them and need not be thread-safe.
class MessageBox {
 public:
  virtual ~MessageBox() = default;
  virtual Answer Show(const std::string& text, Buttons buttons, Icon icon,
                      const std::string& title) = 0;
  // A message shown because `cause` happened (the text is what the user
  // reads; the failure is what a program checks). A box that has no use for
  // the failure leaves this alone and gets the text through Show.
  virtual Answer ShowFailure(const std::string& text, Buttons buttons, Icon icon,
                             const std::string& title, const Failure& cause) {
    static_cast<void>(cause);
    return Show(text, buttons, icon, title);
  }
};

// The default for a process without a user interface: writes one line per
// message to standard error and answers the first button.
class StderrMessageBox : public MessageBox {
 public:
  Answer Show(const std::string& text, Buttons buttons, Icon icon,
              const std::string& title) override;
};

std::shared_ptr<MessageBox> DefaultMessageBox();

}  // namespace quorstock

#endif  // QUORSTOCK_MESSAGE_BOX_H_
