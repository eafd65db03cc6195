// The statement rewriter on any text. SQL Server's statements pass
// unchanged. Without a lock hint: SQLite's differ from them only where
// IFNULL stands for ISNULL; every call of ISNULL outside literals, quoted
// names and comments is renamed (IFNULL, COALESCE); PostgreSQL's keep no
// bracketed name; no dialect changes a string literal. Casts go only after
// markers, one per double. A single table, when found, is a plain name that
// the statement spells.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dataaccess/dialect.h"
#include "fuzz/fuzz_check.h"
#include "platform/text.h"

namespace quorstock::fuzz {
namespace {

bool ContainsIgnoringCase(std::string_view text, std::string_view word) {
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (EqualsIgnoreCase(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

// End of a run opened at `start` and closed by `close`, doubled `close`
// standing for itself; an open run takes the rest.
size_t QuotedEnd(std::string_view sql, size_t start, char close) {
  for (size_t i = start + 1; i < sql.size(); ++i) {
    if (sql[i] != close) continue;
    if (i + 1 < sql.size() && sql[i + 1] == close) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return sql.size();
}

// A statement taken apart: its string literals, its bracketed names and the
// runs of text outside literals, quoted and bracketed names and comments.
struct Parts {
  std::vector<std::string_view> literals;
  std::vector<std::string_view> bracketed;
  std::vector<std::string_view> plain;
};

Parts Split(std::string_view sql) {
  Parts parts;
  size_t i = 0;
  size_t plain = 0;
  while (i < sql.size()) {
    const std::string_view rest = sql.substr(i);
    size_t end = i;
    if (rest.starts_with("--")) {
      end = sql.find('\n', i);
      if (end == std::string_view::npos) end = sql.size();
    } else if (rest.starts_with("/*")) {
      end = sql.find("*/", i + 2);
      end = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (sql[i] == '\'') {
      end = QuotedEnd(sql, i, '\'');
      parts.literals.push_back(sql.substr(i, end - i));
    } else if (sql[i] == '"') {
      end = QuotedEnd(sql, i, '"');
    } else if (sql[i] == '[') {
      end = QuotedEnd(sql, i, ']');
      parts.bracketed.push_back(sql.substr(i, end - i));
    }
    if (end == i) {
      ++i;
      continue;
    }
    if (i > plain) parts.plain.push_back(sql.substr(plain, i - plain));
    i = plain = end;
  }
  if (sql.size() > plain) parts.plain.push_back(sql.substr(plain));
  return parts;
}

std::vector<std::string_view> StringLiterals(std::string_view sql) { return Split(sql).literals; }

bool IsWordPart(char c) {
  return IsAsciiAlnum(c) || c == '_' || c == '@' || c == '#' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Calls of `name` (any case) outside literals, names and comments: the word
// standing alone, then blanks at most, then "(".
size_t Calls(std::string_view sql, std::string_view name) {
  size_t calls = 0;
  for (std::string_view run : Split(sql).plain) {
    for (size_t p = 0; p + name.size() <= run.size(); ++p) {
      const size_t after = p + name.size();
      if (!EqualsIgnoreCase(run.substr(p, name.size()), name)) continue;
      if ((p > 0 && IsWordPart(run[p - 1])) || (after < run.size() && IsWordPart(run[after]))) {
        continue;
      }
      size_t q = after;
      while (q < run.size() && IsBlank(run[q])) ++q;
      calls += q < run.size() && run[q] == '(' ? 1 : 0;
    }
  }
  return calls;
}

// The text with every cast after a marker taken out.
std::string WithoutCasts(std::string_view sql) {
  constexpr std::string_view kCast = "::float8";
  std::string out;
  for (size_t i = 0; i < sql.size(); ++i) {
    out += sql[i];
    if (sql[i] != '?') continue;
    while (sql.substr(i + 1, kCast.size()) == kCast) i += kCast.size();
  }
  return out;
}

void CheckRewrite(std::string_view sql) {
  const std::string label = "statement \"" + std::string(sql) + "\"";
  QS_REQUIRE(RewriteSql(sql, Dialect::kSqlServer) == sql, label);
  const std::string sqlite = RewriteSql(sql, Dialect::kSqlite);
  const std::string postgresql = RewriteSql(sql, Dialect::kPostgreSql);
  if (ContainsIgnoringCase(sql, "UPDLOCK")) return;
  QS_REQUIRE(sqlite.size() == sql.size(), label + " -> " + sqlite);
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sqlite[i] == sql[i]) continue;
    const size_t from = i >= 5 ? i - 5 : 0;
    bool renamed = false;
    for (size_t j = from; j <= i && j + 6 <= sql.size(); ++j) {
      renamed = renamed || (sqlite.compare(j, 6, "IFNULL") == 0 &&
                            EqualsIgnoreCase(sql.substr(j, 6), "ISNULL"));
    }
    QS_REQUIRE(renamed, label + " -> " + sqlite + ": changed at " + std::to_string(i));
  }
  const auto literals = StringLiterals(sql);
  QS_REQUIRE(StringLiterals(sqlite) == literals, label + " -> " + sqlite);
  QS_REQUIRE(StringLiterals(postgresql) == literals, label + " -> " + postgresql);
  // MariaDB's rewrite renames ISNULL as SQLite's does and respells table
  // names, never anything inside a literal. (A bracketed name may turn into
  // a `quoted` one, which this reading of literals does not know.)
  if (Split(sql).bracketed.empty()) {
    const std::string mariadb = RewriteSql(sql, Dialect::kMariaDb);
    QS_REQUIRE(StringLiterals(mariadb) == literals, label + " -> " + mariadb);
    QS_REQUIRE(Calls(mariadb, "ISNULL") == 0 &&
                   Calls(mariadb, "IFNULL") == Calls(sql, "IFNULL") + Calls(sql, "ISNULL"),
               label + " -> " + mariadb);
  }
  const size_t calls = Calls(sql, "ISNULL");
  QS_REQUIRE(Calls(sqlite, "ISNULL") == 0 &&
                 Calls(sqlite, "IFNULL") == Calls(sql, "IFNULL") + calls,
             label + " -> " + sqlite);
  // No bracketed name is left, but one opened and never closed ("[ab" to
  // the end of the text).
  for (std::string_view name : Split(postgresql).bracketed) {
    QS_REQUIRE(name.data() + name.size() == postgresql.data() + postgresql.size() &&
                   (name.size() < 2 || name.back() != ']'),
               label + " -> " + postgresql);
  }
  // Unbracketed names could spell a call that was none.
  if (Split(sql).bracketed.empty()) {
    QS_REQUIRE(Calls(postgresql, "ISNULL") == 0 &&
                   Calls(postgresql, "COALESCE") == Calls(sql, "COALESCE") + calls,
               label + " -> " + postgresql);
  }
}

void CheckCasts(std::string_view sql, const uint8_t* data, size_t size) {
  const std::string label = "statement \"" + std::string(sql) + "\"";
  QS_REQUIRE(CastDoubleMarkers(sql, {}) == sql, label);
  std::vector<bool> is_double;
  size_t doubles = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] != '?') continue;
    is_double.push_back(((data[is_double.size() % size] >> (is_double.size() % 8)) & 1) != 0);
    doubles += is_double.back() ? 1 : 0;
  }
  const std::string cast = CastDoubleMarkers(sql, is_double);
  QS_REQUIRE(cast.size() >= sql.size() && (cast.size() - sql.size()) % 8 == 0 &&
                 (cast.size() - sql.size()) / 8 <= doubles,
             label + " -> " + cast);
  QS_REQUIRE(WithoutCasts(cast) == WithoutCasts(sql), label + " -> " + cast);
  QS_REQUIRE(StringLiterals(cast) == StringLiterals(sql), label + " -> " + cast);
}

void CheckSingleTable(std::string_view sql) {
  const std::string table = SingleTableOf(sql);
  if (table.empty()) return;
  const std::string label = "statement \"" + std::string(sql) + "\" -> " + table;
  QS_REQUIRE(IsAsciiIdentifier(table), label);
  QS_REQUIRE(sql.find(table) != std::string_view::npos, label);
  QS_REQUIRE(ContainsIgnoringCase(sql, "FROM"), label);
}

}  // namespace
}  // namespace quorstock::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorstock::fuzz;
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  CheckRewrite(sql);
  if (size > 0) CheckCasts(sql, data, size);
  CheckSingleTable(sql);
  return 0;
}
