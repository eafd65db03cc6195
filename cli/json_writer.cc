#include "cli/json_writer.h"

#include <charconv>
#include <cmath>

namespace quorstock::cli {
namespace {

void Write(const Json& json, std::string& out) {
  switch (json.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : json.items()) {
        if (!first) out += ',';
        first = false;
        out += JsonString(key);
        out += ':';
        Write(value, out);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& value : json) {
        if (!first) out += ',';
        first = false;
        Write(value, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::number_float:
      // nlohmann writes 105.0 and 1e+05 as "105.0" and "100000.0"; the
      // command has always written the shortest form.
      out += JsonDouble(json.get<double>());
      return;
    default:
      out += json.dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
  }
}

}  // namespace

std::string JsonString(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string JsonDouble(double x) {
  if (!std::isfinite(x)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, end);
}

Json ToJson(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kEmpty:
    case Value::Kind::kNull:
      return nullptr;
    case Value::Kind::kBoolean:
      return value.AsBool();
    case Value::Kind::kInt16:
      return value.AsInt16();
    case Value::Kind::kInt32:
      return value.AsInt32();
    case Value::Kind::kDouble:
      if (!std::isfinite(value.AsDouble())) return nullptr;
      return value.AsDouble();
    case Value::Kind::kText:
      return value.AsText();
  }
  return nullptr;
}

std::string JsonValue(const Value& value) { return Dump(ToJson(value)); }

std::string Dump(const Json& json) {
  std::string out;
  Write(json, out);
  return out;
}

}  // namespace quorstock::cli
