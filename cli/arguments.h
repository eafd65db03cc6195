#ifndef QUORSTOCK_CLI_ARGUMENTS_H_
#define QUORSTOCK_CLI_ARGUMENTS_H_

// The command's reading of its words: integers, decimal numbers and the
// arguments of an operation call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorstock/dispatch.h"
#include "quorstock/value.h"

namespace quorstock::cli {

// A command line the command cannot take: exit code 2 with the message.
struct UsageError {
  std::string message;
};

// A decimal integer in [lo, hi], or nothing.
std::optional<int64_t> ParseInteger(const std::string& text, int64_t lo, int64_t hi);

// An optional sign, digits with an optional "." (at least one digit in
// all) and an optional exponent.
bool IsDecimalNumber(std::string_view text);

// One word of `call` as the value of parameter `p`; throws UsageError
// naming the parameter when the word does not fit its type.
Value ParseArgument(const std::string& text, const ParamSpec& p);

}  // namespace quorstock::cli

#endif  // QUORSTOCK_CLI_ARGUMENTS_H_
