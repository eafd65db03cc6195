#ifndef QUORSTOCK_CLI_ARGUMENTS_H_
#define QUORSTOCK_CLI_ARGUMENTS_H_

// The command's reading of its words: integers, decimal numbers and the
// arguments of an operation call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorstock/dispatch.h"
#include "quorstock/value.h"

namespace quorstock::cli {

// A command line the command cannot take: exit code 2 with the message.
// `number` is the failure number a batch line answers with instead.
struct UsageError {
  explicit UsageError(std::string text, int failure = 5)
      : message(std::move(text)), number(failure) {}
  std::string message;
  int number;
};

// A decimal integer in [lo, hi], or nothing.
std::optional<int64_t> ParseInteger(const std::string& text, int64_t lo, int64_t hi);

// An optional sign, digits with an optional "." (at least one digit in
// all) and an optional exponent.
bool IsDecimalNumber(std::string_view text);

// One word of `call` as the value of parameter `p`; throws UsageError
// naming the parameter when the word does not fit its type.
Value ParseArgument(const std::string& text, const ParamSpec& p);

// One argument as given to `call` (a word, read by ParseArgument) or to
// `batch` (a word, or a number or boolean taken as it is).
struct GivenArgument {
  static GivenArgument Word(std::string text) { return {true, Value(std::move(text))}; }
  static GivenArgument Typed(Value value) { return {false, std::move(value)}; }
  bool word;
  Value value;  // the word as a text, or the typed value
};

// The arguments of a call of `op`, in parameter order, the kit parameter
// left empty for the caller to fill. Throws UsageError naming the first
// parameter that is neither given nor optional. Arguments left over stay
// for BindArguments to count.
std::vector<Argument> CallArguments(const OperationSpec& op,
                                    const std::vector<GivenArgument>& given);

}  // namespace quorstock::cli

#endif  // QUORSTOCK_CLI_ARGUMENTS_H_
