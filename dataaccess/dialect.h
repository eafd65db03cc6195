#ifndef QUORSTOCK_DATAACCESS_DIALECT_H_
#define QUORSTOCK_DATAACCESS_DIALECT_H_

// The library writes every statement in SQL Server's dialect. Before a
// statement reaches an engine it is rewritten into the engine's dialect by
// one token-aware rewriter with a rule set per dialect; the operations never
// know which engine they talk to.

#include <string>
#include <string_view>

namespace quorstock {

enum class Dialect {
  kSqlServer,   // statements pass unchanged
  kSqlite,      // ISNULL(a,b) -> IFNULL(a,b); brackets pass (SQLite reads them)
  kPostgreSql,  // ISNULL(a,b) -> COALESCE(a,b); [name] -> name; STR is a schema function
};

const char* DialectName(Dialect dialect);

// Rewrites `sql` for `dialect`. Token-aware: text inside string literals
// ('...', with '' as an escaped quote), inside double-quoted identifiers and
// inside comments is never touched; function names are matched without
// regard to case and only when followed (after optional blanks) by "(".
// "?" parameter markers pass unchanged. Thread-safe, pure.
std::string RewriteSql(std::string_view sql, Dialect dialect);

}  // namespace quorstock

#endif  // QUORSTOCK_DATAACCESS_DIALECT_H_
