#ifndef QUORSTOCK_STOCK_STOCK_ROWS_H_
#define QUORSTOCK_STOCK_STOCK_ROWS_H_

#include <string>

#include "quorstock/statement.h"

namespace quorstock {

// Appends the condition on a free attribute that names one stock row: an
// empty code names the row that has none (stored as NULL, or as the empty
// text by older hosts). Matching every value here, as the queries do, would
// let one call overwrite several rows with the figures of one.
void AndAttribute(Statement& st, const char* column, const std::string& code);

}  // namespace quorstock

#endif  // QUORSTOCK_STOCK_STOCK_ROWS_H_
