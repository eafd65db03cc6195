#ifndef QUORSTOCK_PLATFORM_TEXT_H_
#define QUORSTOCK_PLATFORM_TEXT_H_

// Names (of operations, fields, tables, buttons, connection keys) are
// classified and compare without regard to case in ASCII only: the process
// locale must never decide whether a name is well formed or whether two
// names are the same. (<cctype> follows the locale: in a single-byte locale
// such as de_DE.ISO-8859-1 it takes the byte 0xE9 for a letter.)

#include <algorithm>
#include <string>
#include <string_view>

namespace quorstock {

inline bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsAsciiAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c); }

// A name that may stand unquoted in a statement: ASCII letters, digits and
// "_", not starting with a digit.
inline bool IsAsciiIdentifier(std::string_view name) {
  return !name.empty() && !IsAsciiDigit(name.front()) &&
         std::all_of(name.begin(), name.end(), [](char c) { return IsAsciiAlnum(c) || c == '_'; });
}

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

inline std::string AsciiLowerCase(std::string s) {
  for (char& c : s) c = AsciiLower(c);
  return s;
}

}  // namespace quorstock

#endif  // QUORSTOCK_PLATFORM_TEXT_H_
