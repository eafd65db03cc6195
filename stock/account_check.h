#ifndef QUORSTOCK_STOCK_ACCOUNT_CHECK_H_
#define QUORSTOCK_STOCK_ACCOUNT_CHECK_H_

// The account check: reads an account and lists every rule of the stock
// tables it breaks, judged by the service's own rules (its option reading,
// its rounding, its used-up rule and its comparison of codes). Reads only.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quorstock/kit.h"
#include "quorstock/value.h"

namespace quorstock {

// One broken rule at one row.
struct AccountFinding {
  // The rule: missing_table, unreadable_option, duplicate_stock_row,
  // stock_item_missing, issued_below_zero, issued_above_received,
  // batch_flag_mismatch, batch_without_inbound_row, duplicate_batch_row,
  // non_finite, not_a_number; on an account with the movement ledger also
  // ledger_mismatch and movement_without_row.
  std::string check;
  std::string table;
  // The row: its id (AutoID, and FirstAutoID for the row it repeats) or its
  // key columns.
  std::vector<std::pair<std::string, Value>> key;
  // The values that break the rule, by column; a non-finite number as the
  // text Infinity, -Infinity or NaN.
  std::vector<std::pair<std::string, Value>> values;
  // A state the operations themselves may leave, so no broken rule: a
  // batch register flag the host set with SetOutComplete against the
  // used-up rule, and issued counts below 0 or above the received count
  // (the posting's guard holds the quantity only). Reported so that it is
  // seen, never counted against the account.
  bool notice = false;
};

// Every broken rule of the account behind `kit`, and every notice, rule
// after rule, each rule's rows in id order; empty or notices only for a
// sound account. When an account table
// is missing only the missing tables are reported. Throws Failure when the
// database refuses a query or no longer answers.
std::vector<AccountFinding> CheckAccount(const std::shared_ptr<Kit>& kit);

}  // namespace quorstock

#endif  // QUORSTOCK_STOCK_ACCOUNT_CHECK_H_
