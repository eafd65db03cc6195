#ifndef QUORSTOCK_LEDGER_H_
#define QUORSTOCK_LEDGER_H_

// The movement ledger: an optional table, StockMovement, that holds one
// movement for every change of the on-hand figures (ModifyCurrentQuantity)
// and of an inbound row's issued figures (ModifyInVouchSumOut,
// BatchModifySumOut), written in the same atomic step as the change. An
// account without it runs exactly the statements it always ran.
//
// A posting made while the kit's posting context (Kit::SetPostingContext)
// holds a reference is applied at most once: a posting whose reference
// already has a movement of the same kind answers true and changes nothing
// when its target and figures are those of that movement, and is refused
// with kReferenceReused when they are not. So a host that does not know
// whether a posting committed (the connection broke during COMMIT) posts it
// again with the same reference.

#include "quorstock/kit.h"

namespace quorstock {

// Whether the account on `kit` has the ledger. Asked of the database once
// per kit, when first needed, and kept. Throws Failure for a failure of the
// kit.
bool LedgerEnabled(Kit& kit);

// Creates the ledger on the account of `kit`, with one opening movement per
// stock row (its six figures) and one per inbound row with issued figures,
// so that the ledger sums to the balances from its first row. In one
// transaction where the engine allows tables to be made in one (on MariaDB
// the table is dropped again if the openings fail). Refuses with
// Failure(3010) when the ledger exists already and Failure(3146) when the
// account tables are missing or the engine is SQL Server (whose accounts
// get the ledger from schema/sqlserver_account.sql).
void EnableLedger(Kit& kit);

}  // namespace quorstock

#endif  // QUORSTOCK_LEDGER_H_
