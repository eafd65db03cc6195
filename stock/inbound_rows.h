#ifndef QUORSTOCK_STOCK_INBOUND_ROWS_H_
#define QUORSTOCK_STOCK_INBOUND_ROWS_H_

// What the inbound-row queries share with the outbound posting: whether a
// row is used up, read without the failure convention so that the posting
// can ask inside its atomic step and show any failure only afterwards. The
// database work (opening the row) and the reading of its figures are
// separate, so a caller can tell a refusal of the database, which must undo
// its step, from a row whose figures cannot be read.

#include <cstdint>
#include <memory>

#include "quorstock/kit.h"

namespace quorstock {

// The whole inbound row `lngInVouchID` (no record when there is none).
// Throws Failure for any failure of the kit.
std::unique_ptr<Recordset> OpenInboundRow(Kit& kit, int32_t lngInVouchID);

// A locking read of inbound row `lngInVouchID` (see Statement::UpdateLock)
// with its issued figures: steps that decide on those figures or on the
// row's batch register row take it first, so that they follow one another.
Statement InboundRowLock(int32_t lngInVouchID);

// Absolute received and issued quantity of the current record of `row`; a
// row on which nothing has been issued yet (issued NULL) has issued 0.
struct ReceivedAndIssued {
  double received = 0;
  double issued = 0;
};
// Throws Failure: 13 (type mismatch) when the received quantity is NULL.
// Touches no database.
ReceivedAndIssued ReadReceivedAndIssued(const Recordset& row);

// Whether the current record of `row` is used up: its received less its
// issued quantity, added exactly, is 0. The rule the used-up flag of the
// batch register follows. Throws as ReadReceivedAndIssued.
bool IsUsedUp(const Recordset& row);

}  // namespace quorstock

#endif  // QUORSTOCK_STOCK_INBOUND_ROWS_H_
