#include "dataaccess/mariadb/mariadb_target.h"

#include <charconv>

#include "platform/text.h"
#include "quorstock/failure.h"

namespace quorstock {
namespace {

Failure BadTarget(const std::string& why) {
  return Failure::InvalidArgument("mariadb target: " + why +
                                  " (the form is mariadb://USER:PASSWORD@HOST:PORT/DATABASE)");
}

int HexDigit(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `what` names the part for the message; the value itself is never shown,
// since it may be the password.
std::string Unescape(std::string_view text, const char* what) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const int high = i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
    if (i + 2 >= text.size() || high < 0 || low < 0) {
      throw BadTarget(std::string("a broken percent-escape in the ") + what);
    }
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (out.find('\0') != std::string::npos) {
    throw BadTarget(std::string("a NUL character in the ") + what);
  }
  return out;
}

unsigned ReadNumber(std::string_view text, unsigned max, const char* what) {
  unsigned value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size() ||
      value == 0 || value > max) {
    throw BadTarget(std::string("the ") + what + " '" + std::string(text) +
                    "' is no number from 1 to " + std::to_string(max));
  }
  return value;
}

MariaDbHost ReadHost(std::string_view text) {
  MariaDbHost host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) throw BadTarget("an unclosed '[' in a host");
    host.host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') throw BadTarget("text after a bracketed host");
      port = rest.substr(1);
    }
  } else {
    const size_t colon = text.rfind(':');
    host.host = Unescape(text.substr(0, colon), "host");
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
  }
  if (host.host.empty()) throw BadTarget("an empty host");
  if (!port.empty() || text.ends_with(':')) host.port = ReadNumber(port, 65535, "port");
  return host;
}

MariaDbSslMode ReadSslMode(const std::string& value) {
  struct Mode {
    const char* name;
    MariaDbSslMode mode;
  };
  static constexpr Mode kModes[] = {{"DISABLED", MariaDbSslMode::kDisabled},
                                    {"REQUIRED", MariaDbSslMode::kRequired},
                                    {"VERIFY_CA", MariaDbSslMode::kVerifyCa},
                                    {"VERIFY_IDENTITY", MariaDbSslMode::kVerifyIdentity}};
  for (const Mode& m : kModes) {
    if (EqualsIgnoreCase(value, m.name)) return m.mode;
  }
  throw BadTarget("ssl-mode '" + value +
                  "' is none of DISABLED, REQUIRED, VERIFY_CA, VERIFY_IDENTITY");
}

void ReadOption(MariaDbTarget& target, std::string_view pair) {
  const size_t eq = pair.find('=');
  if (eq == std::string_view::npos)
    throw BadTarget("option '" + std::string(pair) + "' has no value");
  const std::string key = AsciiLowerCase(Unescape(pair.substr(0, eq), "option name"));
  std::string value = Unescape(pair.substr(eq + 1), "option value");
  if (key == "socket") {
    target.socket = std::move(value);
  } else if (key == "ssl-ca") {
    target.ssl_ca = std::move(value);
  } else if (key == "ssl-capath") {
    target.ssl_capath = std::move(value);
  } else if (key == "ssl-cert") {
    target.ssl_cert = std::move(value);
  } else if (key == "ssl-key") {
    target.ssl_key = std::move(value);
  } else if (key == "ssl-mode") {
    target.ssl_mode = ReadSslMode(value);
  } else if (key == "connect-timeout") {
    target.connect_timeout_seconds = ReadNumber(value, 3600, "connect-timeout");
  } else {
    throw BadTarget("unknown option '" + key +
                    "' (known: socket, ssl-ca, ssl-capath, ssl-cert, ssl-key, ssl-mode, "
                    "connect-timeout)");
  }
}

}  // namespace

bool IsMariaDbTarget(std::string_view target) {
  return target.size() >= kMariaDbScheme.size() &&
         EqualsIgnoreCase(target.substr(0, kMariaDbScheme.size()), kMariaDbScheme);
}

MariaDbTarget ParseMariaDbTarget(std::string_view text) {
  if (!IsMariaDbTarget(text)) throw BadTarget("it does not start with mariadb://");
  std::string_view rest = text.substr(kMariaDbScheme.size());
  MariaDbTarget target;
  // The user part ends at the last "@": an unescaped "@" in a password is
  // common enough to accept (an "@" after it, in a socket path say, must be
  // escaped).
  const size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    const size_t colon = userinfo.find(':');
    target.user = Unescape(userinfo.substr(0, colon), "user");
    if (colon != std::string_view::npos) {
      target.password = Unescape(userinfo.substr(colon + 1), "password");
    }
    rest = rest.substr(at + 1);
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  const size_t question = path.find('?');
  std::string_view query;
  if (question != std::string_view::npos) {
    query = path.substr(question + 1);
    path = path.substr(0, question);
  }
  target.database = Unescape(path, "database");
  if (target.database.find('/') != std::string::npos) throw BadTarget("a '/' in the database name");
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) ReadOption(target, pair);
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  while (!authority.empty()) {
    const size_t comma = authority.find(',');
    const std::string_view one = authority.substr(0, comma);
    target.hosts.push_back(ReadHost(one));
    if (comma == std::string_view::npos) break;
    authority = authority.substr(comma + 1);
    if (authority.empty()) throw BadTarget("an empty host after ','");
  }
  if (target.hosts.empty() && target.socket.empty()) throw BadTarget("no host");
  return target;
}

std::string MaskMariaDbTarget(std::string_view target) {
  if (!IsMariaDbTarget(target)) return std::string(target);
  const std::string_view rest = target.substr(kMariaDbScheme.size());
  const size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return std::string(target);
  const std::string_view userinfo = rest.substr(0, at);
  const size_t colon = userinfo.find(':');
  std::string masked(target.substr(0, kMariaDbScheme.size()));
  masked += userinfo.substr(0, colon);
  if (colon != std::string_view::npos) masked += ":***";
  masked += rest.substr(at);
  return masked;
}

}  // namespace quorstock
