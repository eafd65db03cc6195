#ifndef QUORSTOCK_FAILURE_H_
#define QUORSTOCK_FAILURE_H_

#include <optional>
#include <stdexcept>
#include <string>

#include "quorstock/messages.h"

namespace quorstock {

// Failure numbers the library and its hosts rely on. The platform numbers keep
// the values hosts have always tested for; database refusals are mapped onto
// 3197 (lock, busy, deadlock), 3201 (missing related record), 3022
// (duplicate key) and 3163 (a value too long for its column) by every
// engine, so callers never see engine-specific codes for those.
inline constexpr int kInvalidArgument = 5;
inline constexpr int kOverflow = 6;
inline constexpr int kOutOfMemory = 7;
inline constexpr int kTypeMismatch = 13;
// Something other than a Failure went wrong (an exception of the standard
// library or of host code); the description carries its message.
inline constexpr int kInternalError = 51;
inline constexpr int kObjectNotSet = 91;
inline constexpr int kInvalidUseOfNull = 94;
// An operation name or dispatch id the object does not have, and a call
// with too few or too many arguments.
inline constexpr int kUnknownName = 438;
inline constexpr int kWrongArgCount = 450;
// The account already holds its tables (init on a set-up account).
inline constexpr int kTableExists = 3010;
inline constexpr int kNoCurrentRecord = 3021;
// Record-set refusals: a name that is no table, a record set that cannot be
// changed, a field name or position it does not have, and use after Close.
inline constexpr int kBadTableName = 3078;
inline constexpr int kNotUpdatable = 3251;
inline constexpr int kItemNotFound = 3265;
inline constexpr int kObjectClosed = 3704;
// A row would repeat the unique key of another (the stock row's warehouse,
// item and free attributes). An atomic step that inserts when it found no
// row meets this when another host inserted first, and retries.
inline constexpr int kDuplicateKey = 3022;
inline constexpr int kLockConflict = 3197;
inline constexpr int kMissingRelatedRecord = 3201;
// A text longer than its column holds (a warehouse code of 21 characters):
// the platform's own number for a field too small for the data it was
// given, so that hosts tell it from other refusals. Every engine reports it
// alike, with a text naming the column and its width where the database
// names the column.
inline constexpr int kValueTooLong = 3163;
// A posting whose reference the movement ledger already holds for another
// posting (another stock row or inbound row, or other figures): refused,
// nothing posted. A retry of the same posting is no such refusal: it answers
// true and posts nothing again.
inline constexpr int kReferenceReused = 3213;
// Any other refusal of the database engine; the description carries the
// engine's own message.
inline constexpr int kDatabaseError = 3146;

// The one exception type of the library: a number and a description.
// Thread-safe to copy; carries no references into the library.
//
// A failure made from a catalogue entry also keeps the entry and, where the
// library knows it, the name of what was missing and where it was looked
// for, so that its text can be given in either language; its description
// is the classic form, as hosts have always read it.
class Failure : public std::runtime_error {
 public:
  Failure(int number, std::string description)
      : std::runtime_error(description), number_(number), description_(std::move(description)) {}
  Failure(int number, MessageId message, std::string missing = {}, std::string missing_in = {})
      : Failure(number, MessageText(message, Language::kClassic, missing, missing_in)) {
    message_ = message;
    missing_ = std::move(missing);
    missing_in_ = std::move(missing_in);
  }

  int number() const noexcept { return number_; }
  const std::string& description() const noexcept { return description_; }
  // The catalogue entry of the description; none for a text of the
  // database engine's own or one a host made.
  std::optional<MessageId> message() const noexcept { return message_; }
  // What was not found (an option, a field, a row's key) and where it was
  // looked for (a section, a table); empty when unknown.
  const std::string& missing() const noexcept { return missing_; }
  const std::string& missing_in() const noexcept { return missing_in_; }
  // The text to show in `language`: the description in the classic form.
  std::string Text(Language language) const {
    if (language == Language::kClassic || !message_) return description_;
    return MessageText(*message_, language, missing_, missing_in_);
  }

  // The platform failures, with their customary descriptions.
  static Failure TypeMismatch() { return Failure(kTypeMismatch, MessageId::kTypeMismatch); }
  static Failure Overflow() { return Failure(kOverflow, MessageId::kOverflow); }
  static Failure ObjectNotSet() { return Failure(kObjectNotSet, MessageId::kObjectNotSet); }
  static Failure InvalidUseOfNull() {
    return Failure(kInvalidUseOfNull, MessageId::kInvalidUseOfNull);
  }
  static Failure NoCurrentRecord() {
    return Failure(kNoCurrentRecord, MessageId::kNoCurrentRecord);
  }
  static Failure InvalidArgument(const std::string& what) {
    return Failure(kInvalidArgument, "Invalid procedure call or argument: " + what);
  }

 private:
  int number_;
  std::string description_;
  std::optional<MessageId> message_;
  std::string missing_;
  std::string missing_in_;
};

}  // namespace quorstock

#endif  // QUORSTOCK_FAILURE_H_
