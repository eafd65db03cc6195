#ifndef QUORSTOCK_CLI_JSON_WRITER_H_
#define QUORSTOCK_CLI_JSON_WRITER_H_

// Just enough JSON for one-line answers: texts escaped (UTF-8 passes through),
// doubles in the shortest form that reads back to the same double.

#include <string>
#include <string_view>

#include "quorstock/value.h"

namespace quorstock::cli {

std::string JsonString(std::string_view text);
std::string JsonDouble(double x);  // NaN and infinities become null
std::string JsonValue(const Value& value);

}  // namespace quorstock::cli

#endif  // QUORSTOCK_CLI_JSON_WRITER_H_
