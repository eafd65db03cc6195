#ifndef QUORSTOCK_LEDGER_QUERIES_H_
#define QUORSTOCK_LEDGER_QUERIES_H_

// Questions the movement ledger answers: the movements themselves, oldest
// first, and the on-hand figures of a stock row as of any time. Both need an
// account with the ledger (table StockMovement); on one without it they
// refuse with Failure(3146) naming `quorstock ledger enable`.
//
// Times are ISO 8601 texts in UTC: "2026-12-01" (that day's start),
// "2026-12-01T18:00", "2026-12-01T18:00:00Z", "2026-12-01T18:00:00.5Z"; a
// zone offset ("+02:00") is taken into account, a time without one is UTC.
// A malformed time is refused with Failure(5) naming it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quorstock/kit.h"

namespace quorstock {

// Which movements LedgerHistory passes on; every field that is set must
// match. Codes compare as the account compares them (without regard to
// case); `since` and `until` include their own instant.
struct HistoryFilter {
  std::optional<std::string> warehouse;
  std::optional<std::string> item;
  std::optional<int32_t> row;  // the inbound row (RdID)
  std::optional<std::string> reference;
  std::optional<std::string> since;
  std::optional<std::string> until;
  // Only movements with a greater id: to read on where an earlier reading
  // stopped.
  std::optional<int64_t> after;
};

// One movement as stored. Columns that are NULL are empty optionals.
struct Movement {
  int64_t id = 0;
  // UTC, "YYYY-MM-DDTHH:MM:SS.ffffffZ" (the engine's own text when it is
  // none the library can read).
  std::string time;
  std::string kind;  // "onhand" or "issued"
  std::optional<std::string> warehouse;
  std::optional<std::string> item;
  std::optional<std::string> free1;
  std::optional<std::string> free2;
  std::optional<int32_t> row;
  std::optional<double> quantity;
  std::optional<double> num;
  std::optional<double> out_quantity;
  std::optional<double> out_num;
  std::optional<double> in_quantity;
  std::optional<double> in_num;
  std::optional<std::string> reference;
  std::optional<std::string> user;
  bool opening = false;
};

// The six on-hand figures of CurrentStock.
struct Balance {
  double quantity = 0;
  double num = 0;
  double out_quantity = 0;
  double out_num = 0;
  double in_quantity = 0;
  double in_num = 0;
};

// Calls `each` once per movement that `filter` lets through, in id order
// (oldest first). The movements are read a window of ids at a time, so the
// memory used stays flat however many there are. `each` may throw; the
// reading stops and the exception passes on.
void LedgerHistory(Kit& kit, const HistoryFilter& filter,
                   const std::function<void(const Movement&)>& each);

// The on-hand figures of warehouse `warehouse` and item `item` as of `time`
// (its movements up to and including it), summed as the service adds
// amounts and rounded to the account's digits: quantities to
// AA/iStrsQuanDecDgt, counts to AA/iNumDecDgt. An empty free attribute
// matches every value, as in the on-hand queries.
Balance BalanceAsOf(Kit& kit, const std::string& time, const std::string& warehouse,
                    const std::string& item, const std::string& free1 = "",
                    const std::string& free2 = "");

}  // namespace quorstock

#endif  // QUORSTOCK_LEDGER_QUERIES_H_
