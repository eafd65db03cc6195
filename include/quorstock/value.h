#ifndef QUORSTOCK_VALUE_H_
#define QUORSTOCK_VALUE_H_

#include <cstdint>
#include <string>
#include <variant>

namespace quorstock {

// A variant value as the host platform passes it around: field values of a
// record set, option texts and dispatch arguments. Empty (never assigned) and
// Null (the database's NULL) are distinct from each other, from 0 and from
// the empty text. Texts are UTF-8. Value is a regular type; not thread-safe
// for concurrent mutation, like any std type.
class Value {
 public:
  enum class Kind { kEmpty, kNull, kBoolean, kInt16, kInt32, kDouble, kText };

  Value() = default;
  static Value Null() {
    Value v;
    v.data_ = NullTag{};
    return v;
  }
  Value(bool b) : data_(b) {}                      // NOLINT(runtime/explicit)
  Value(int16_t i) : data_(i) {}                   // NOLINT(runtime/explicit)
  Value(int32_t i) : data_(i) {}                   // NOLINT(runtime/explicit)
  Value(double d) : data_(d) {}                    // NOLINT(runtime/explicit)
  Value(std::string s) : data_(std::move(s)) {}    // NOLINT(runtime/explicit)
  Value(const char* s) : data_(std::string(s)) {}  // NOLINT(runtime/explicit)

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool IsEmpty() const { return kind() == Kind::kEmpty; }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsNumeric() const {
    return kind() == Kind::kInt16 || kind() == Kind::kInt32 || kind() == Kind::kDouble;
  }

  // Direct access; each throws Failure(13) when the kind differs.
  bool AsBool() const;
  int16_t AsInt16() const;
  int32_t AsInt32() const;
  double AsDouble() const;
  const std::string& AsText() const;

  // Conversions in the platform's manner, all locale-independent:
  // ToDouble: numbers widen, booleans give -1/0, texts are read with
  //   thousands separators allowed; Empty gives 0; Null raises 94; an
  //   unreadable text raises 13.
  double ToDouble() const;
  // ToText: numbers as number text, booleans "True"/"False", Empty gives "";
  //   Null raises 94.
  std::string ToText() const;
  // ToBool: numbers are true when not 0; texts "True"/"False" (any case) or
  //   a number; Empty is false; Null raises 94; other texts raise 13.
  bool ToBool() const;
  // Rounded halves to even; out of range raises 6 (Overflow).
  int16_t ToInt16() const;
  int32_t ToInt32() const;

  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

  // Name of the kind, for messages and the command's output.
  static const char* KindName(Kind kind);

 private:
  struct NullTag {
    friend bool operator==(NullTag, NullTag) { return true; }
  };
  std::variant<std::monostate, NullTag, bool, int16_t, int32_t, double, std::string> data_;
};

}  // namespace quorstock

#endif  // QUORSTOCK_VALUE_H_
