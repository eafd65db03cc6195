#ifndef QUORSTOCK_DATAACCESS_LOST_CONNECTION_H_
#define QUORSTOCK_DATAACCESS_LOST_CONNECTION_H_

// What the server engines say when the connection goes, in one wording:
// a host tells the two cases apart by these texts, and the ledger's
// reference is what makes its retry of the second one safe.

namespace quorstock {

// Lost inside a transaction before its COMMIT was sent: the server ends
// a transaction whose session is gone, so nothing of it was kept.
inline constexpr const char kConnectionLostInTransaction[] =
    "The connection to the database was lost inside a transaction; nothing of it was kept. "
    "Roll back and run it again.";

// Lost while the COMMIT was on its way or its answer was: the server may
// have committed.
inline constexpr const char kCommitOutcomeUnknown[] =
    "The connection to the database was lost during COMMIT: whether the transaction was kept "
    "is unknown. Check before running it again.";

}  // namespace quorstock

#endif  // QUORSTOCK_DATAACCESS_LOST_CONNECTION_H_
