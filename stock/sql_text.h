#ifndef QUORSTOCK_STOCK_SQL_TEXT_H_
#define QUORSTOCK_STOCK_SQL_TEXT_H_

#include <cstdint>

#include "quorstock/statement.h"

namespace quorstock {

// Appends `column` as the database writes it with `digits` decimals (NULL
// as 0), LTRIM(STR(ISNULL(column,0),20,digits)), then `alias` as given: the
// statements keep their historical spacing around AS, which the statement
// tests hold them to.
inline void AppendRoundedColumn(Statement& st, const char* column, int32_t digits,
                                const char* alias) {
  st << "LTRIM(STR(ISNULL(" << column << ",0),20,";
  st.Integer(digits);
  st << "))" << alias;
}

}  // namespace quorstock

#endif  // QUORSTOCK_STOCK_SQL_TEXT_H_
