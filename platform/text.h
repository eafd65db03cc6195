#ifndef QUORSTOCK_PLATFORM_TEXT_H_
#define QUORSTOCK_PLATFORM_TEXT_H_

// Names (of operations, fields, buttons, connection keys) compare without
// regard to case, in ASCII only: the process locale must never decide
// whether two names are the same.

#include <algorithm>
#include <string>
#include <string_view>

namespace quorstock {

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
