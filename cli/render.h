#ifndef QUORSTOCK_CLI_RENDER_H_
#define QUORSTOCK_CLI_RENDER_H_

// The answer of one operation call as call and batch print it, and the
// message box that records what a call showed.

#include <optional>
#include <string>
#include <vector>

#include "cli/json_writer.h"
#include "quorstock/cls_stock.h"
#include "quorstock/dispatch.h"
#include "quorstock/failure.h"
#include "quorstock/message_box.h"

namespace quorstock::cli {

// Records every message shown, answering as the user asked. With
// `with_failures`, a message shown because of a failure also carries the
// failure's number and description.
class RecordingBox : public MessageBox {
 public:
  RecordingBox(std::optional<Answer> press, bool with_failures,
               Language language = Language::kClassic)
      : press_(press), with_failures_(with_failures), language_(language) {}
  // The language failures are described in.
  Language language() const { return language_; }
  Answer Show(const std::string& text, Buttons buttons, Icon icon,
              const std::string& title) override;
  Answer ShowFailure(const std::string& text, Buttons buttons, Icon icon, const std::string& title,
                     const Failure& cause) override;

  // The messages shown since the last Take, as a JSON array; forgets them.
  Json Take();
  // Whether one of them was shown because of a failure.
  bool ShowedFailure() const { return showed_failure_; }
  // The first of them shown because the database could not answer (see
  // IsNoAnswer), as FailureJson; null when there is none.
  const Json& NoAnswer() const { return no_answer_; }
  std::string Text() const { return Dump(messages_); }
  // What the box holds now, to be put back later: a batch run again answers
  // what was shown before its first line with that line again.
  struct Held {
    Json messages;
    bool showed_failure;
    Json no_answer;
  };
  Held Hold() const { return {messages_, showed_failure_, no_answer_}; }
  void Restore(const Held& held) {
    messages_ = held.messages;
    showed_failure_ = held.showed_failure;
    no_answer_ = held.no_answer;
  }

 private:
  Json& Record(const std::string& text, Buttons buttons, Icon icon, const std::string& title);

  std::optional<Answer> press_;
  bool with_failures_;
  Language language_;
  Json messages_ = Json::array();
  bool showed_failure_ = false;
  Json no_answer_;
};

// Whether failure `number` says the database could not answer, rather than
// that the operation refused: a lock not had within the busy timeout (3197)
// or the engine's own refusal (3146: a table or column the account lacks,
// a file that is no database). An operation that only shows such a failure
// answers false or 0 as if that were the account's answer; the command
// makes it an error a script sees by the exit code.
bool IsNoAnswer(int number);

struct CallAnswer {
  Json line;                    // {"operation":...,"result"|"error":...,"written","messages"}
  bool passed_on = false;       // the operation passed a failure on, or showed a no-answer
  bool showed_failure = false;  // a message of a failure was shown
  bool refused = false;         // a posting operation answered false
};

// Calls `op` with bound `args` and renders its answer with the messages `box`
// recorded since its last Take.
CallAnswer AnswerCall(_clsStock& stock, const OperationSpec& op, std::vector<Argument>& args,
                      RecordingBox& box);

// {"number":N,"description":...}
Json FailureJson(int number, const std::string& description);

// A failure that ends a command, told as every command tells one: the line
// {"error":{"number":N,"description":...}} on standard output, for a
// script, and "quorstock: WHAT: DESCRIPTION" on standard error (without
// "WHAT: " when `what` is empty), for the reader at a terminal. Returns
// `code`, the exit code.
int FailureExit(int number, const std::string& description, const std::string& what, int code);

// The operations that change the account and answer whether they did.
bool IsPosting(const OperationSpec& op);

}  // namespace quorstock::cli

#endif  // QUORSTOCK_CLI_RENDER_H_
