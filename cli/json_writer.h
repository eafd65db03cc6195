#ifndef QUORSTOCK_CLI_JSON_WRITER_H_
#define QUORSTOCK_CLI_JSON_WRITER_H_

// The command's JSON: answers are built as nlohmann::ordered_json (keys stay
// in the order they are set) and written on one line. Texts that are not
// valid UTF-8 (account data may hold any bytes) are written with U+FFFD in
// place of the bad bytes, never as invalid JSON; doubles in the shortest
// form that reads back to the same double.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "quorstock/value.h"

namespace quorstock::cli {

using Json = nlohmann::ordered_json;

std::string JsonString(std::string_view text);
std::string JsonDouble(double x);  // NaN and infinities become null
std::string JsonValue(const Value& value);

// A value as a JSON value: null, boolean, integer, double or text.
Json ToJson(const Value& value);
// Compact, on one line, without a line end.
std::string Dump(const Json& json);

}  // namespace quorstock::cli

#endif  // QUORSTOCK_CLI_JSON_WRITER_H_
