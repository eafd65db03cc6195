#include "dataaccess/postgresql/postgresql_target.h"

#include <algorithm>

#include "platform/text.h"
#include "quorstock/failure.h"

namespace quorstock {
namespace {

constexpr std::string_view kSchemes[] = {"postgresql://", "postgres://"};
constexpr size_t kNone = std::string_view::npos;

size_t SchemeLength(std::string_view target) {
  for (std::string_view scheme : kSchemes) {
    if (target.size() >= scheme.size() &&
        EqualsIgnoreCase(target.substr(0, scheme.size()), scheme)) {
      return scheme.size();
    }
  }
  return 0;
}

Failure BadTarget(const std::string& why) {
  return Failure::InvalidArgument(
      "postgresql target: " + why +
      " (the form is postgresql://USER:PASSWORD@HOST:PORT[,HOST:PORT...]/DATABASE)");
}

int HexDigit(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-escapes decoded; a broken one stays as written, which is how a
// message that quotes it shows it.
std::string Decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
        HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Where the user part ends and the password and the query begin, read so
// that whatever could be a password lies inside the span: the last "@"
// before the first "?" (a password may hold a "?"; a parameter value an
// "@"), or else the last "@" of all.
struct Spans {
  size_t user_end = kNone;        // the "@" after the user part
  size_t password_begin = kNone;  // just after the ":" in the user part
  size_t query = kNone;           // the "?" before the parameters
};

Spans FindSpans(std::string_view rest) {
  Spans s;
  const size_t first_question = rest.find('?');
  size_t at = first_question == kNone ? kNone : rest.rfind('@', first_question);
  if (at == kNone) at = rest.rfind('@');
  if (at != kNone) {
    s.user_end = at;
    const size_t colon = rest.substr(0, at).find(':');
    if (colon != kNone) s.password_begin = colon + 1;
  }
  s.query = rest.find('?', at == kNone ? 0 : at + 1);
  return s;
}

bool IsPasswordKey(std::string_view pair) {
  const size_t eq = pair.find('=');
  return eq != kNone && EqualsIgnoreCase(Decode(pair.substr(0, eq)), "password");
}

// Calls `each` with every parameter of the query (the text after "?").
template <class Each>
void ForEachParameter(std::string_view query, Each each) {
  while (true) {
    const size_t amp = query.find('&');
    each(query.substr(0, amp));
    if (amp == kNone) return;
    query = query.substr(amp + 1);
  }
}

void AddSecret(std::vector<std::string>& secrets, std::string_view raw) {
  if (raw.empty()) return;
  secrets.emplace_back(raw);
  secrets.push_back(Decode(raw));
  // The pieces libpq would read as something else, where the password
  // holds what separates the parts of a URI.
  size_t start = 0;
  for (size_t i = 0; i <= raw.size(); ++i) {
    if (i == raw.size() || raw[i] == '@' || raw[i] == '/' || raw[i] == '?' || raw[i] == ':' ||
        raw[i] == ',') {
      if (i - start >= 3 && i - start < raw.size()) {
        secrets.emplace_back(raw.substr(start, i - start));
        secrets.push_back(Decode(raw.substr(start, i - start)));
      }
      start = i + 1;
    }
  }
}

}  // namespace

bool IsPostgreSqlTarget(std::string_view target) { return SchemeLength(target) != 0; }

PostgreSqlTarget ParsePostgreSqlTarget(std::string_view target) {
  const size_t scheme = SchemeLength(target);
  if (scheme == 0) throw BadTarget("it does not start with postgresql:// or postgres://");
  if (target.find('\0') != kNone) throw BadTarget("a NUL character in the target");
  const std::string_view rest = target.substr(scheme);
  // libpq takes the user part up to the first "@" unless a "/" comes
  // first; the hosts run to the next "/" or "?".
  const size_t first_stop = rest.find_first_of("@/");
  std::string_view libpq_password;
  if (first_stop != kNone && rest[first_stop] == '@') {
    const size_t hosts_end = rest.find_first_of("/?", first_stop + 1);
    const std::string_view hosts =
        rest.substr(first_stop + 1, hosts_end == kNone ? kNone : hosts_end - first_stop - 1);
    if (hosts.find('@') != kNone) {
      throw BadTarget("an '@' in the user name or password must be written %40");
    }
    const std::string_view userinfo = rest.substr(0, first_stop);
    if (const size_t colon = userinfo.find(':'); colon != kNone) {
      libpq_password = userinfo.substr(colon + 1);
    }
  } else if (first_stop != kNone) {
    const size_t at = rest.find('@', first_stop);
    const size_t question = rest.find('?', first_stop);
    if (at != kNone && (question == kNone || at < question)) {
      throw BadTarget(
          "a '/' in the user name or password must be written %2F, an '@' in the database "
          "name %40");
    }
  }

  PostgreSqlTarget parsed;
  parsed.uri = AsciiLowerCase(std::string(target.substr(0, scheme))) + std::string(rest);
  AddSecret(parsed.secrets, libpq_password);
  const Spans spans = FindSpans(rest);
  if (spans.password_begin != kNone) {
    AddSecret(parsed.secrets,
              rest.substr(spans.password_begin, spans.user_end - spans.password_begin));
  }
  if (spans.query != kNone) {
    ForEachParameter(rest.substr(spans.query + 1), [&](std::string_view pair) {
      if (IsPasswordKey(pair)) AddSecret(parsed.secrets, pair.substr(pair.find('=') + 1));
    });
  }
  return parsed;
}

std::string MaskPostgreSqlTarget(std::string_view target) {
  const size_t scheme = SchemeLength(target);
  if (scheme == 0) return std::string(target);
  const std::string_view rest = target.substr(scheme);
  const Spans spans = FindSpans(rest);
  std::string masked(target.substr(0, scheme));
  const std::string_view before_query = rest.substr(0, spans.query);
  if (spans.password_begin != kNone) {
    masked += before_query.substr(0, spans.password_begin);
    masked += "***";
    masked += before_query.substr(spans.user_end);
  } else {
    masked += before_query;
  }
  if (spans.query == kNone) return masked;
  masked += '?';
  bool first = true;
  ForEachParameter(rest.substr(spans.query + 1), [&](std::string_view pair) {
    if (!first) masked += '&';
    first = false;
    if (IsPasswordKey(pair)) {
      masked += pair.substr(0, pair.find('=') + 1);
      masked += "***";
    } else {
      masked += pair;
    }
  });
  return masked;
}

std::string ScrubSecrets(std::string message, const std::vector<std::string>& secrets) {
  // The longest first, so that a piece never leaves the rest of its whole
  // behind.
  std::vector<const std::string*> order;
  for (const std::string& secret : secrets) {
    if (!secret.empty()) order.push_back(&secret);
  }
  std::stable_sort(order.begin(), order.end(), [](const std::string* a, const std::string* b) {
    return a->size() > b->size();
  });
  for (const std::string* secret : order) {
    for (size_t at = message.find(*secret); at != std::string::npos;
         at = message.find(*secret, at + 3)) {
      message.replace(at, secret->size(), "***");
    }
  }
  return message;
}

}  // namespace quorstock
