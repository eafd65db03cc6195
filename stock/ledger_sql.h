#ifndef QUORSTOCK_STOCK_LEDGER_SQL_H_
#define QUORSTOCK_STOCK_LEDGER_SQL_H_

// Pieces of SQL the ledger's questions and the account check share.

#include <string>

#include "dataaccess/dialect.h"
#include "quorstock/kit.h"
#include "quorstock/statement.h"

namespace quorstock {

// Whether the account behind `kit` has the table StockMovement. Asks the
// database's catalogue, so the question itself never fails for a missing
// table (which would end a host's transaction on PostgreSQL).
bool HasLedgerTable(Kit& kit);

// Appends the sum of `column` as the service adds amounts, decimal-exact
// where the dialect has an exact decimal type: each double read as its
// shortest form (the 15-digit form where the session asks the server for
// no extra float digits), which for the figures the service writes is the
// same decimal. SQLite sums the doubles.
void AppendExactSum(Statement& st, Dialect dialect, const char* column);

}  // namespace quorstock

#endif  // QUORSTOCK_STOCK_LEDGER_SQL_H_
