#ifndef QUORSTOCK_DATAACCESS_SQLITE_STR_FUNCTION_H_
#define QUORSTOCK_DATAACCESS_SQLITE_STR_FUNCTION_H_

#include <optional>
#include <string>

struct sqlite3;

namespace quorstock {

// SQL Server's STR(x, length, decimals): x rounded to `decimals` places
// (half away from zero on its 15-significant-digit decimal form) and
// right-justified in `length` characters. When the whole part (with sign)
// does not fit, the result is `length` asterisks; when it fits but the
// decimals do not, as many decimals are kept as fit (rounding again).
// `decimals` is capped at 16, a negative one counts as 0; a `length` outside
// 1..8000 gives nullopt (NULL), as SQL Server does. Pure and thread-safe.
std::optional<std::string> SqlServerStr(double x, int length, int decimals);

// Registers STR with one, two or three arguments (defaults length 10,
// decimals 0) on `db` as a deterministic function; a NULL argument gives
// NULL. Returns the SQLite result code.
int RegisterStrFunction(sqlite3* db);

}  // namespace quorstock

#endif  // QUORSTOCK_DATAACCESS_SQLITE_STR_FUNCTION_H_
