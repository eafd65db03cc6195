#ifndef QUORSTOCK_STOCK_OPTIONS_H_
#define QUORSTOCK_STOCK_OPTIONS_H_

// The availability formulas an account may choose, and the SQL expressions
// each one stands for. The option's own text also serves as a per-row
// expression, so only these exact texts may ever reach a statement.

#include <string>
#include <string_view>

namespace quorstock {

struct AvailabilityFormula {
  const char* option_value;  // the text stored in ST/sCanUseQuantity
  const char* sum_quantity;  // aggregate of the available quantity
  const char* sum_num;       // aggregate of the available count
  const char* row_num;       // per-row available count
};

// The recognised formula whose option text equals `option_value` exactly
// (with regard to case and blanks), or nullptr.
const AvailabilityFormula* FindAvailabilityFormula(const std::string& option_value);

// The formula a new account starts with.
const AvailabilityFormula& DefaultAvailabilityFormula();

// The formula `option_value` names. Any other value fails (number 5) with a
// text naming ST/sCanUseQuantity and the value, ended by `consequence`
// ("the on-hand stock was not changed"): the classic service put it into
// the statement, where each database refused it in its own words, and
// some not at all.
const AvailabilityFormula& RequireAvailabilityFormula(const std::string& option_value,
                                                      std::string_view consequence);

}  // namespace quorstock

#endif  // QUORSTOCK_STOCK_OPTIONS_H_
