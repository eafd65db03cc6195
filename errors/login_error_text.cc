/*
 * Turns a login failure code into its catalogue message by a linear scan of a fixed table of code
 * and message id pairs. A code not in the table gives the catalogue's unknown-login text with the
 * code's decimal number filled in. The one-argument form uses the classic language.
 */
#include <string>

#include "quorstock/errors.h"

namespace quorstock {
namespace {

struct LoginError {
  int16_t code;
  MessageId text;
};

// Codes 10 and 24 to 99 have no entry, so they get the unknown text. If a code were listed twice,
// the scan would return its first entry.
constexpr LoginError kLoginErrors[] = {
    {1, MessageId::kLogin1},     {2, MessageId::kLogin2},     {3, MessageId::kLogin3},
    {4, MessageId::kLogin4},     {5, MessageId::kLogin5},     {6, MessageId::kLogin6},
    {7, MessageId::kLogin7},     {8, MessageId::kLogin8},     {9, MessageId::kLogin9},
    {11, MessageId::kLogin11},   {12, MessageId::kLogin12},   {13, MessageId::kLogin13},
    {14, MessageId::kLogin14},   {15, MessageId::kLogin15},   {16, MessageId::kLogin16},
    {17, MessageId::kLogin17},   {18, MessageId::kLogin18},   {19, MessageId::kLogin19},
    {20, MessageId::kLogin20},   {21, MessageId::kLogin21},   {22, MessageId::kLogin22},
    {23, MessageId::kLogin23},   {100, MessageId::kLogin100}, {101, MessageId::kLogin101},
    {102, MessageId::kLogin102}, {103, MessageId::kLogin103}, {104, MessageId::kLogin104},
    {105, MessageId::kLogin105}, {106, MessageId::kLogin106}, {107, MessageId::kLogin107},
    {108, MessageId::kLogin108}, {109, MessageId::kLogin109},
};

}  // namespace

std::string LoginErrorText(int16_t code) { return LoginErrorText(code, Language::kClassic); }

std::string LoginErrorText(int16_t code, Language language) {
  for (const auto& e : kLoginErrors) {
    if (e.code == code) return MessageText(e.text, language);
  }
  // Code 10, for example, gives the English text "Unknown error (10)." because MessageText puts
  // the number where "{name}" stands.
  return MessageText(MessageId::kLoginUnknown, language, std::to_string(code));
}

}  // namespace quorstock
