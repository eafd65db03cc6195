#include "cli/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace quorstock::cli {

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string JsonDouble(double x) {
  if (!std::isfinite(x)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, end);
}

std::string JsonValue(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kEmpty:
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBoolean:
      return value.AsBool() ? "true" : "false";
    case Value::Kind::kInt16:
      return std::to_string(value.AsInt16());
    case Value::Kind::kInt32:
      return std::to_string(value.AsInt32());
    case Value::Kind::kDouble:
      return JsonDouble(value.AsDouble());
    case Value::Kind::kText:
      return JsonString(value.AsText());
  }
  return "null";
}

}  // namespace quorstock::cli
