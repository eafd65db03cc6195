/*
 * Gives each button set, icon and answer a fixed display name and reads an answer back from its
 * name. It also supplies a message box that asks no one. StderrMessageBox::Show prints the title,
 * the text, the button-set name and the icon name as one line on standard error. It then returns
 * FirstButton of the set, as though that button had been pressed.
 */
#include "quorstock/message_box.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/text.h"

namespace quorstock {

const char* ButtonsName(Buttons buttons) {
  switch (buttons) {
    case Buttons::kOK:
      return "OK";
    case Buttons::kOKCancel:
      return "OKCancel";
    case Buttons::kAbortRetryIgnore:
      return "AbortRetryIgnore";
    case Buttons::kYesNoCancel:
      return "YesNoCancel";
    case Buttons::kYesNo:
      return "YesNo";
    case Buttons::kRetryCancel:
      return "RetryCancel";
  }
  // Reached only by a value outside the listed enumerators, which is then named like kOK.
  return "OK";
}

const char* IconName(Icon icon) {
  switch (icon) {
    case Icon::kNone:
      return "none";
    case Icon::kCritical:
      return "critical";
    case Icon::kQuestion:
      return "question";
    case Icon::kExclamation:
      return "exclamation";
    case Icon::kInformation:
      return "information";
  }
  return "none";
}

namespace {
// ParseAnswer can match only the answers listed here, so an Answer left out can never be read back
// from its name.
constexpr Answer kAnswers[] = {Answer::kOK,     Answer::kCancel, Answer::kAbort, Answer::kRetry,
                               Answer::kIgnore, Answer::kYes,    Answer::kNo};
}  // namespace

const char* AnswerName(Answer answer) {
  switch (answer) {
    case Answer::kOK:
      return "OK";
    case Answer::kCancel:
      return "Cancel";
    case Answer::kAbort:
      return "Abort";
    case Answer::kRetry:
      return "Retry";
    case Answer::kIgnore:
      return "Ignore";
    case Answer::kYes:
      return "Yes";
    case Answer::kNo:
      return "No";
  }
  return "OK";
}

// Compares the name against each AnswerName in kAnswers order with EqualsIgnoreCase, so "yes" sets
// kYes. On no match *answer is left untouched.
bool ParseAnswer(const std::string& name, Answer* answer) {
  for (Answer a : kAnswers) {
    std::string candidate = AnswerName(a);
    if (EqualsIgnoreCase(candidate, name)) {
      *answer = a;
      return true;
    }
  }
  return false;
}

// For example, kYesNoCancel gives kYes and kRetryCancel gives kRetry.
Answer FirstButton(Buttons buttons) {
  switch (buttons) {
    case Buttons::kOK:
    case Buttons::kOKCancel:
      return Answer::kOK;
    case Buttons::kAbortRetryIgnore:
      return Answer::kAbort;
    case Buttons::kYesNoCancel:
    case Buttons::kYesNo:
      return Answer::kYes;
    case Buttons::kRetryCancel:
      return Answer::kRetry;
  }
  return Answer::kOK;
}

Answer StderrMessageBox::Show(const std::string& text, Buttons buttons, Icon icon,
                              const std::string& title) {
  std::fprintf(stderr, "[%s] %s (%s, %s)\n", title.c_str(), text.c_str(), ButtonsName(buttons),
               IconName(icon));
  return FirstButton(buttons);
}

// Each call makes a new box.
std::shared_ptr<MessageBox> DefaultMessageBox() { return std::make_shared<StderrMessageBox>(); }

}  // namespace quorstock
