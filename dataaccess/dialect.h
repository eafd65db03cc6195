#ifndef QUORSTOCK_DATAACCESS_DIALECT_H_
#define QUORSTOCK_DATAACCESS_DIALECT_H_

// The library writes every statement in SQL Server's dialect. Before a
// statement reaches an engine it is rewritten into the engine's dialect by
// one token-aware rewriter with a rule set per dialect; the operations never
// know which engine they talk to.

#include <string>
#include <string_view>
#include <vector>

namespace quorstock {

enum class Dialect {
  kSqlServer,   // statements pass unchanged
  kSqlite,      // ISNULL(a,b) -> IFNULL(a,b); brackets pass (SQLite reads them)
  kPostgreSql,  // ISNULL(a,b) -> COALESCE(a,b); [name] -> name; STR is a schema function
  kMariaDb,     // ISNULL(a,b) -> IFNULL(a,b); [name] -> name; table names in the schema's
                // spelling (they are case-sensitive on Linux); STR is a schema function
};

// Rewrites `sql` for `dialect`. Token-aware: text inside string literals
// ('...', with '' as an escaped quote), inside double-quoted identifiers and
// inside comments is never touched; function names are matched without
// regard to case and only when followed (after optional blanks) by "(".
// "?" parameter markers pass unchanged. Thread-safe, pure.
// A locking read's table hint " WITH (UPDLOCK, HOLDLOCK)" stays on SQL
// Server, is dropped on SQLite and becomes a trailing " FOR UPDATE" on
// PostgreSQL and MariaDB.
std::string RewriteSql(std::string_view sql, Dialect dialect);

// `sql` with "::float8" after each "?" marker whose value is a double
// (is_double[i] for the i-th marker, outside literals and comments).
// PostgreSQL infers an untyped parameter's type from its context, and a
// number bound after an integer literal ("5-?") would be read as an integer.
std::string CastDoubleMarkers(std::string_view sql, const std::vector<bool>& is_double);

// `sql` with its "?" markers numbered as PostgreSQL's extended protocol
// takes parameters ("$1", "$2", ... in order), outside literals, quoted
// names and comments; `count` receives how many there are. Thread-safe, pure.
std::string NumberMarkers(std::string_view sql, size_t* count);

// The one table of a plain selection ("SELECT ... FROM Name [hint] [WHERE
// ...]"), the name without brackets; empty when the statement joins, nests a
// selection, names several tables or none. Thread-safe, pure.
std::string SingleTableOf(std::string_view sql);

}  // namespace quorstock

#endif  // QUORSTOCK_DATAACCESS_DIALECT_H_
