#include "dataaccess/code_width.h"

#include <string>

#include "platform/text.h"

namespace quorstock {
namespace {

// Each column has one width in every table that holds it.
constexpr CodeColumn kCodeColumns[] = {
    {"cSysId", 20},
    {"cName", 60},
    {"cWhCode", 20},
    {"cInvCode", 60},
    {"cFree1", 120},
    {"cFree2", 120},
    // The posting context as the movement ledger keeps it.
    {"cReference", 100},
    {"cUser", 60},
};

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

const CodeColumn* FindCodeColumn(std::string_view column) {
  for (const CodeColumn& c : kCodeColumns) {
    if (EqualsIgnoreCase(column, c.name)) return &c;
  }
  return nullptr;
}

Failure CodeTooLong(std::string_view column) {
  const CodeColumn* c = FindCodeColumn(column);
  if (c == nullptr) return ValueTooLong();
  return Failure(kValueTooLong, std::string("The value for ") + c->name + " is longer than the " +
                                    std::to_string(c->width) +
                                    " characters the column holds; nothing was written.");
}

size_t CharacterCount(std::string_view utf8) {
  size_t count = 0;
  for (char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

void RequireCodesFit(std::initializer_list<std::pair<const char*, std::string_view>> codes) {
  for (const auto& [column, value] : codes) {
    const CodeColumn* c = FindCodeColumn(column);
    // A code within the width in bytes is within it in characters.
    if (c == nullptr || value.size() <= static_cast<size_t>(c->width)) continue;
    if (CharacterCount(value) > static_cast<size_t>(c->width)) throw CodeTooLong(c->name);
  }
}

Failure ValueTooLong() {
  return Failure(kValueTooLong, "A value is longer than its column holds; nothing was written.");
}

const CodeColumn* CodeColumnOfCheck(std::string_view constraint) {
  constexpr std::string_view kSuffix = "_check";
  if (!EndsWithIgnoreCase(constraint, kSuffix)) return nullptr;
  const std::string_view head = constraint.substr(0, constraint.size() - kSuffix.size());
  for (const CodeColumn& c : kCodeColumns) {
    const std::string column = std::string("_") + c.name;
    if (head.size() > column.size() && EndsWithIgnoreCase(head, column)) return &c;
  }
  return nullptr;
}

const CodeColumn* CodeColumnNamedIn(std::string_view message) {
  constexpr std::string_view kMarker = "column '";
  const std::string lower = AsciiLowerCase(std::string(message));
  const size_t at = lower.find(kMarker);
  if (at == std::string::npos) return nullptr;
  const size_t start = at + kMarker.size();
  const size_t end = message.find('\'', start);
  if (end == std::string_view::npos) return nullptr;
  return FindCodeColumn(message.substr(start, end - start));
}

}  // namespace quorstock
