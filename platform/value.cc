#include "quorstock/value.h"

#include <charconv>
#include <string>
#include <string_view>
#include <variant>

#include "platform/number_text.h"
#include "platform/text.h"
#include "quorstock/failure.h"

namespace quorstock {
namespace {

template <typename T, typename Variant>
const T& Get(const Variant& data) {
  if (const T* value = std::get_if<T>(&data)) return *value;
  throw Failure::TypeMismatch();
}

template <typename Int>
std::string IntegerText(Int i) {
  char buffer[16];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, i);
  return std::string(buffer, result.ptr);
}

}  // namespace

bool Value::AsBool() const { return Get<bool>(data_); }
int16_t Value::AsInt16() const { return Get<int16_t>(data_); }
int32_t Value::AsInt32() const { return Get<int32_t>(data_); }
double Value::AsDouble() const { return Get<double>(data_); }
const std::string& Value::AsText() const { return Get<std::string>(data_); }

double Value::ToDouble() const {
  switch (kind()) {
    case Kind::kEmpty:
      return 0.0;
    case Kind::kNull:
      throw Failure::InvalidUseOfNull();
    case Kind::kBoolean:
      return AsBool() ? -1.0 : 0.0;
    case Kind::kInt16:
      return AsInt16();
    case Kind::kInt32:
      return AsInt32();
    case Kind::kDouble:
      return AsDouble();
    case Kind::kText:
      return ParseNumber(AsText());
  }
  throw Failure::TypeMismatch();
}

std::string Value::ToText() const {
  switch (kind()) {
    case Kind::kEmpty:
      return "";
    case Kind::kNull:
      throw Failure::InvalidUseOfNull();
    case Kind::kBoolean:
      return AsBool() ? "True" : "False";
    case Kind::kInt16:
      return IntegerText(AsInt16());
    case Kind::kInt32:
      return IntegerText(AsInt32());
    case Kind::kDouble:
      return NumberText(AsDouble());
    case Kind::kText:
      return AsText();
  }
  throw Failure::TypeMismatch();
}

bool Value::ToBool() const {
  switch (kind()) {
    case Kind::kEmpty:
      return false;
    case Kind::kNull:
      throw Failure::InvalidUseOfNull();
    case Kind::kBoolean:
      return AsBool();
    case Kind::kInt16:
      return AsInt16() != 0;
    case Kind::kInt32:
      return AsInt32() != 0;
    case Kind::kDouble:
      return AsDouble() != 0.0;
    case Kind::kText: {
      // Blanks around the word are tolerated because they are around a
      // number too (ParseNumber trims them).
      std::string_view word = AsText();
      while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
      while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
      if (EqualsIgnoreCase(word, "true")) return true;
      if (EqualsIgnoreCase(word, "false")) return false;
      return ParseNumber(word) != 0.0;
    }
  }
  throw Failure::TypeMismatch();
}

// Every kind goes through the double: it raises 94 for Null and 13 for an
// unreadable text, holds every 16- and 32-bit value exactly, and the rounding
// functions check the range.
int16_t Value::ToInt16() const { return RoundToInt16(ToDouble()); }

int32_t Value::ToInt32() const { return RoundToInt32(ToDouble()); }

const char* Value::KindName(Kind kind) {
  switch (kind) {
    case Kind::kEmpty:
      return "Empty";
    case Kind::kNull:
      return "Null";
    case Kind::kBoolean:
      return "Boolean";
    case Kind::kInt16:
      return "Int16";
    case Kind::kInt32:
      return "Int32";
    case Kind::kDouble:
      return "Double";
    case Kind::kText:
      return "Text";
  }
  return "Unknown";
}

}  // namespace quorstock
