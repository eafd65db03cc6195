#include "dataaccess/dialect.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "quorstock/failure.h"

namespace quorstock {
namespace {

enum class TokenKind {
  kBlank,
  kComment,
  kString,
  kQuotedName,
  kBracketedName,
  kWord,
  kNumber,
  kPunctuation,
};

struct Token {
  TokenKind kind;
  std::string_view text;
};

struct FunctionRename {
  std::string_view from;
  std::string_view to;
};

// Everything a dialect changes lives here, so teaching the rewriter a new
// difference between engines means adding a field and filling it in the table.
// What becomes of the update-lock table hint of a locking read.
enum class LockHint {
  kKeep,       // SQL Server reads it as written
  kDrop,       // the engine's atomic steps hold a write lock throughout
  kForUpdate,  // the hint moves to a FOR UPDATE clause after the statement
};

// What becomes of a [bracketed] name.
enum class Brackets {
  kKeep,         // the engine reads them
  kDoubleQuote,  // plain names lose them; others become "quoted"
  kBacktick,     // plain names lose them; others become `quoted`
};

struct DialectRules {
  Dialect dialect;
  std::span<const FunctionRename> function_renames;
  Brackets brackets;
  LockHint lock_hint;
  // Names written in the one spelling the engine knows them by: MariaDB
  // on Linux keeps a table per file and tells "Currentstock" from
  // "CurrentStock".
  std::span<const std::string_view> spellings;
};

constexpr FunctionRename kSqliteRenames[] = {{"ISNULL", "IFNULL"}};
constexpr FunctionRename kPostgreSqlRenames[] = {{"ISNULL", "COALESCE"}};
constexpr std::string_view kAccountTableSpellings[] = {
    "AccInformation",           "Inventory",    "CurrentStock", "RdRecords", "MainBatch",
    "ST_WareHouseWarnInfoView", "StockMovement"};

constexpr DialectRules kDialectRules[] = {
    {Dialect::kSqlServer, {}, Brackets::kKeep, LockHint::kKeep, {}},
    {Dialect::kSqlite, kSqliteRenames, Brackets::kKeep, LockHint::kDrop, {}},
    {Dialect::kPostgreSql, kPostgreSqlRenames, Brackets::kDoubleQuote, LockHint::kForUpdate, {}},
    {Dialect::kMariaDb, kSqliteRenames, Brackets::kBacktick, LockHint::kForUpdate,
     kAccountTableSpellings},
};

const std::string_view* FindSpelling(const DialectRules& rules, std::string_view word) {
  for (const std::string_view& spelling : rules.spellings) {
    if (EqualsIgnoreCase(spelling, word)) return &spelling;
  }
  return nullptr;
}

const DialectRules* FindRules(Dialect dialect) {
  for (const DialectRules& rules : kDialectRules) {
    if (rules.dialect == dialect) return &rules;
  }
  return nullptr;
}

// Classification is ASCII-only on purpose: <cctype> follows the process
// locale, and statement text must tokenize the same everywhere. Bytes of
// multi-byte UTF-8 sequences count as letters so non-ASCII names stay whole.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}
bool IsWordStart(char c) {
  return IsAsciiAlpha(c) || c == '_' || c == '@' || c == '#' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsWordPart(char c) { return IsWordStart(c) || IsAsciiDigit(c) || c == '$'; }

// Position just past a quoted run opened at `start` by `close`'s partner,
// where a doubled `close` stands for the character itself. An unterminated
// run takes the rest of the text: it is malformed either way, and keeping it
// in one token guarantees no rule reaches into it.
size_t EndOfQuoted(std::string_view sql, size_t start, char close) {
  size_t i = start + 1;
  while (i < sql.size()) {
    if (sql[i] == close) {
      if (i + 1 < sql.size() && sql[i + 1] == close) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return sql.size();
}

size_t EndOfNumber(std::string_view sql, size_t start) {
  size_t i = start;
  while (i < sql.size() && (IsAsciiDigit(sql[i]) || sql[i] == '.')) ++i;
  if (i < sql.size() && (sql[i] == 'e' || sql[i] == 'E')) {
    size_t exponent = i + 1;
    if (exponent < sql.size() && (sql[exponent] == '+' || sql[exponent] == '-')) ++exponent;
    if (exponent < sql.size() && IsAsciiDigit(sql[exponent])) {
      i = exponent;
      while (i < sql.size() && IsAsciiDigit(sql[i])) ++i;
    }
  }
  return i;
}

std::vector<Token> Tokenize(std::string_view sql) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
    TokenKind kind;
    size_t end;
    if (IsBlank(c)) {
      kind = TokenKind::kBlank;
      end = i + 1;
      while (end < sql.size() && IsBlank(sql[end])) ++end;
    } else if (c == '-' && next == '-') {
      kind = TokenKind::kComment;
      end = sql.find('\n', i);
      if (end == std::string_view::npos) end = sql.size();
    } else if (c == '/' && next == '*') {
      kind = TokenKind::kComment;
      end = sql.find("*/", i + 2);
      end = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (c == '\'') {
      kind = TokenKind::kString;
      end = EndOfQuoted(sql, i, '\'');
    } else if (c == '"') {
      kind = TokenKind::kQuotedName;
      end = EndOfQuoted(sql, i, '"');
    } else if (c == '[') {
      kind = TokenKind::kBracketedName;
      end = EndOfQuoted(sql, i, ']');
    } else if (IsAsciiDigit(c) || (c == '.' && IsAsciiDigit(next))) {
      kind = TokenKind::kNumber;
      end = EndOfNumber(sql, i);
    } else if (IsWordStart(c)) {
      kind = TokenKind::kWord;
      end = i + 1;
      while (end < sql.size() && IsWordPart(sql[end])) ++end;
    } else {
      kind = TokenKind::kPunctuation;
      end = i + 1;
    }
    tokens.push_back({kind, sql.substr(i, end - i)});
    i = end;
  }
  return tokens;
}

bool IsCallAt(const std::vector<Token>& tokens, size_t word_index) {
  for (size_t i = word_index + 1; i < tokens.size(); ++i) {
    if (tokens[i].kind == TokenKind::kBlank) continue;
    return tokens[i].kind == TokenKind::kPunctuation && tokens[i].text == "(";
  }
  return false;
}

const FunctionRename* FindRename(const DialectRules& rules, std::string_view word) {
  for (const FunctionRename& rename : rules.function_renames) {
    if (EqualsIgnoreCase(rename.from, word)) return &rename;
  }
  return nullptr;
}

// Our names are case-insensitive, so a plain one loses its brackets and lets
// PostgreSQL fold it like every unquoted name. Anything else (blanks, symbols)
// cannot stand unquoted and becomes a standard "quoted" name (or a MariaDB
// `quoted` one) instead of turning into broken syntax.
std::string UnbracketName(std::string_view bracketed, char quote = '"') {
  if (bracketed.size() < 2 || bracketed.back() != ']') return std::string(bracketed);
  std::string name;
  std::string_view inner = bracketed.substr(1, bracketed.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    name += inner[i];
    if (inner[i] == ']') ++i;  // "]]" is an escaped "]"
  }
  if (IsAsciiIdentifier(name)) return name;
  std::string quoted(1, quote);
  for (char c : name) {
    if (c == quote) quoted += quote;
    quoted += c;
  }
  quoted += quote;
  return quoted;
}

bool IsSignificant(const Token& token) {
  return token.kind != TokenKind::kBlank && token.kind != TokenKind::kComment;
}

// Index of the next significant token at or after `i` (tokens.size() when
// there is none).
size_t NextSignificant(const std::vector<Token>& tokens, size_t i) {
  while (i < tokens.size() && !IsSignificant(tokens[i])) ++i;
  return i;
}

// When the tokens from `i` spell the hint "WITH (UPDLOCK, HOLDLOCK)", the
// index just past its ")"; otherwise 0.
size_t EndOfLockHint(const std::vector<Token>& tokens, size_t i) {
  static constexpr std::string_view kHint[] = {"WITH", "(", "UPDLOCK", ",", "HOLDLOCK", ")"};
  for (std::string_view expected : kHint) {
    i = NextSignificant(tokens, i);
    if (i == tokens.size() || !EqualsIgnoreCase(tokens[i].text, expected)) return 0;
    ++i;
  }
  return i;
}

}  // namespace

std::string CastDoubleMarkers(std::string_view sql, const std::vector<bool>& is_double) {
  const std::vector<Token> tokens = Tokenize(sql);
  std::string out;
  out.reserve(sql.size() + 16);
  size_t marker = 0;
  for (const Token& token : tokens) {
    out += token.text;
    if (token.kind == TokenKind::kPunctuation && token.text == "?") {
      if (marker < is_double.size() && is_double[marker]) out += "::float8";
      ++marker;
    }
  }
  return out;
}

std::string NumberMarkers(std::string_view sql, size_t* count) {
  const std::vector<Token> tokens = Tokenize(sql);
  std::string out;
  out.reserve(sql.size() + 16);
  size_t marker = 0;
  // "$1" must stay a token of its own: "x?" is no identifier "x$1", nor
  // "?1" the marker "$11".
  auto joins = [](char c) { return IsWordPart(c); };
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (token.kind == TokenKind::kPunctuation && token.text == "?") {
      if (!out.empty() && joins(out.back())) out += ' ';
      out += '$';
      out += std::to_string(++marker);
      if (i + 1 < tokens.size() && joins(tokens[i + 1].text.front())) out += ' ';
    } else {
      out += token.text;
    }
  }
  if (count != nullptr) *count = marker;
  return out;
}

std::string SingleTableOf(std::string_view sql) {
  const std::vector<Token> tokens = Tokenize(sql);
  size_t from = tokens.size();
  int depth = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind == TokenKind::kPunctuation && t.text == "(") ++depth;
    if (t.kind == TokenKind::kPunctuation && t.text == ")") --depth;
    if (t.kind != TokenKind::kWord) continue;
    if (EqualsIgnoreCase(t.text, "JOIN")) return {};
    if (depth > 0 && EqualsIgnoreCase(t.text, "SELECT")) return {};
    if (EqualsIgnoreCase(t.text, "FROM")) {
      if (depth > 0 || from != tokens.size()) return {};
      from = i;
    }
  }
  if (from == tokens.size()) return {};
  const size_t name = NextSignificant(tokens, from + 1);
  if (name == tokens.size()) return {};
  std::string table;
  if (tokens[name].kind == TokenKind::kWord) {
    table = std::string(tokens[name].text);
  } else if (tokens[name].kind == TokenKind::kBracketedName) {
    table = UnbracketName(tokens[name].text);
  }
  if (!IsAsciiIdentifier(table)) return {};
  size_t next = name + 1;
  if (const size_t hint_end = EndOfLockHint(tokens, next); hint_end != 0) next = hint_end;
  next = NextSignificant(tokens, next);
  if (next == tokens.size() ||
      (tokens[next].kind == TokenKind::kWord && EqualsIgnoreCase(tokens[next].text, "WHERE"))) {
    return table;
  }
  return {};
}

std::string RewriteSql(std::string_view sql, Dialect dialect) {
  const DialectRules* rules = FindRules(dialect);
  if (rules == nullptr) {
    throw Failure::InvalidArgument("dialect " + std::to_string(static_cast<int>(dialect)));
  }
  const std::vector<Token> tokens = Tokenize(sql);
  std::string rewritten;
  rewritten.reserve(sql.size() + sql.size() / 8);
  bool locking_read = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (token.kind == TokenKind::kWord) {
      if (rules->lock_hint != LockHint::kKeep) {
        if (const size_t hint_end = EndOfLockHint(tokens, i); hint_end != 0) {
          locking_read = true;
          i = hint_end - 1;
          continue;
        }
      }
      const FunctionRename* rename = FindRename(*rules, token.text);
      if (rename != nullptr && IsCallAt(tokens, i)) {
        rewritten += rename->to;
        continue;
      }
      if (const std::string_view* spelling = FindSpelling(*rules, token.text)) {
        rewritten += *spelling;
        continue;
      }
    } else if (token.kind == TokenKind::kBracketedName && rules->brackets != Brackets::kKeep) {
      std::string name = UnbracketName(token.text, rules->brackets == Brackets::kBacktick ? '`' : '"');
      if (const std::string_view* spelling = FindSpelling(*rules, name)) name = *spelling;
      rewritten += name;
      continue;
    }
    rewritten += token.text;
  }
  if (locking_read && rules->lock_hint == LockHint::kForUpdate) rewritten += " FOR UPDATE";
  return rewritten;
}

}  // namespace quorstock
