#ifndef QUORSTOCK_STOCK_LEDGER_WRITE_H_
#define QUORSTOCK_STOCK_LEDGER_WRITE_H_

// How the postings write the movement ledger: inside their atomic step,
// whether the posting's reference was applied before and the posting's own
// movement. Not installed.

#include <cstdint>
#include <string_view>

#include "quorstock/kit.h"

namespace quorstock {

// One posting as the ledger holds it. On-hand postings name the stock row
// and carry the six figures' deltas; issued postings name the inbound row
// and carry the deltas of its issued quantity and count. The codes are the
// posting's own arguments, which outlive the writer: a posting on an
// account without the ledger copies none of them.
struct MovementPosting {
  bool issued = false;
  std::string_view warehouse, item, free1, free2;
  int32_t row = 0;
  double quantity = 0, num = 0, out_quantity = 0, out_num = 0, in_quantity = 0, in_num = 0;
};

// The ledger's view of one posting, made before its atomic step: whether
// the account keeps a ledger (found out once per kit) and the kit's posting
// context at the time of the call. A posting without ledger runs no
// statement of the ledger's.
class MovementWriter {
 public:
  MovementWriter(Kit& kit, MovementPosting posting);

  bool enabled() const { return enabled_; }

  // Inside the step, before the change: true when the posting's reference
  // already has a movement of its kind with the same target and figures
  // (the posting was applied, nothing is to be done); throws
  // Failure(kReferenceReused) when that movement differs. False without a
  // ledger or a reference, and for a reference not yet used. Call once per
  // run of the step. The first run does not look (but on MariaDB): a repeat
  // is caught by the reference key, whose duplicate makes the step run
  // again, and the rerun reads with a lock, so that it sees what another
  // host committed with the reference too. A posting applied once so costs
  // no read.
  bool AppliedBefore();

  // Before a posting with a reference is refused (not enough stock, figures
  // out of range): whether the reference was applied before, so that a
  // repeat of an applied posting answers as it did then, whatever its
  // target allows now; throws Failure(kReferenceReused) as AppliedBefore
  // does. Inside the step after AppliedBefore, or outside any step.
  bool AppliedBeforeRefusal();

  // Inside the step, after the change: the posting's movement. For an
  // issued posting nothing is written when the inbound row is missing (the
  // posting changed nothing).
  void Write();

 private:
  Kit& kit_;
  MovementPosting posting_;
  PostingContext context_;
  // Reads the reference's movement (with a lock when `locked`) and
  // compares it with the posting.
  bool Lookup(bool locked);
  // Whether every run of the step looks before the change.
  bool ReadsFirst() const;

  bool enabled_ = false;
  int runs_ = 0;
};

}  // namespace quorstock

#endif  // QUORSTOCK_STOCK_LEDGER_WRITE_H_
