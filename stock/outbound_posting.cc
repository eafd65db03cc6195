#include <cmath>
#include <vector>

#include "quorstock/cls_stock.h"
#include "quorstock/ledger.h"
#include "stock/arithmetic.h"
#include "stock/guard.h"
#include "stock/inbound_rows.h"
#include "stock/ledger_write.h"
#include "stock/stock_rep.h"

namespace quorstock {
namespace {

// The refusal's catalogue entry; Show gives it in the object's language.
constexpr MessageId kNoNegativeBatchOut = MessageId::kNoNegativeBatchOut;

// The row comes back only when the posting would leave it below zero. The
// sign of the draw is folded into the operator so the text never holds two
// signs in a row.
Statement GuardQuery(int32_t lngInVouchID, double dblQuantity) {
  auto subtract_draw = [&](Statement& st) {
    st << (dblQuantity < 0 ? "+" : "-");
    st.Number(std::fabs(dblQuantity));
  };
  Statement st;
  st << " SELECT  RdRecords.cInvCode,"
     << " (abs(ISNULL(RdRecords.iQuantity,0))-ISNULL(RdRecords.iSOutQuantity,0))";
  subtract_draw(st);
  st << " AS iLeftQuantity   FROM RdRecords "
     << " WHERE "
     << " (abs(ISNULL(RdRecords.iQuantity,0))-ISNULL(RdRecords.iSOutQuantity,0))";
  subtract_draw(st);
  st << "<0  "
     << " AND RdRecords.AutoID=";
  st.Integer(lngInVouchID);
  return st;
}

// The first draw on a fresh row finds NULL issued figures; adding to NULL
// would lose the draw while reporting success.
Statement PostingUpdate(int32_t lngInVouchID, double dblQuantity, double dblNum) {
  Statement st;
  st << "    Update    RdRecords "
     << "       Set    iSoutQuantity=ISNULL(iSoutQuantity,0)+";
  st.Number(dblQuantity);
  st << "              ,iSoutNum=ISNULL(iSoutNum,0)+";
  st.Number(dblNum);
  st << "     Where    AuToId=";
  st.Integer(lngInVouchID);
  return st;
}

Statement OutCompleteUpdate(int32_t lngInVouchID, bool blnAllOut) {
  Statement st;
  st << "    Update    MainBatch "
     << "       Set    bIsNull=";
  st.Integer(blnAllOut ? 1 : 0);
  st << "     Where    RdId=";
  st.Integer(lngInVouchID);
  return st;
}

// Whether the row is used up; a row that is not there is not. Throws for a
// refusal of the database and for figures that cannot be read.
bool UsedUp(Kit& kit, int32_t lngInVouchID) {
  auto row = OpenInboundRow(kit, lngInVouchID);
  return row->RecordCount() > 0 && IsUsedUp(*row);
}

// The used-up flag after a posting, inside the posting's step. The posting
// stands whatever becomes of the flag: the completion check and the flag
// write each run in a savepoint of their own, so a refusal is undone alone
// (on PostgreSQL a failed statement would otherwise doom the whole step)
// and kept to be shown once the step is over, since the step may run more
// than once. A check that fails counts as not used up. `set_only_when_used_up`
// leaves the flag alone for a row that is not used up.
void WriteUsedUpFlag(Kit& kit, int32_t lngInVouchID, bool set_only_when_used_up,
                     std::vector<Failure>& shown_later) {
  Connection& connection = kit.connection();
  bool used_up = false;
  try {
    connection.RunAtomic([&] { used_up = UsedUp(kit, lngInVouchID); });
  } catch (const Failure& failure) {
    shown_later.push_back(failure);
    used_up = false;
  }
  if (set_only_when_used_up && !used_up) return;
  try {
    connection.RunAtomic(
        [&] { kit.Execute(OutCompleteUpdate(lngInVouchID, used_up), kOptionSeeChanges); });
  } catch (const Failure& failure) {
    shown_later.push_back(failure);
  }
}

// Whether a draw with the posting context's reference was applied before
// (and is this draw: another one is refused in the posting's step). Read
// outside any step; the posting's own step decides.
bool AppliedBeforeOutsideStep(Kit& kit, int32_t lngInVouchID, double dblQuantity, double dblNum) {
  if (!LedgerEnabled(kit)) return false;
  MovementWriter ledger(kit,
                        MovementPosting{true, {}, {}, {}, {}, lngInVouchID, dblQuantity, dblNum});
  if (!ledger.enabled()) return false;
  try {
    return ledger.AppliedBeforeRefusal();
  } catch (const Failure& failure) {
    if (failure.number() == kReferenceReused) return true;
    throw;
  }
}

}  // namespace

bool clsStock::ModifyInVouchSumOut(int32_t lngInVouchID, double dblQuantity, double dblNum) {
  return Guarded<bool>(*this, [&](bool& result) {
    const Statement lock = InboundRowLock(lngInVouchID);
    const Statement guard = GuardQuery(lngInVouchID, dblQuantity);
    const Statement posting = PostingUpdate(lngInVouchID, dblQuantity, dblNum);
    bool refused = false;
    std::vector<Failure> shown_later;
    // Guard, posting and used-up flag in one step: two hosts drawing on the
    // same row at once must never issue more than it holds, and the flag
    // must follow the row's final figures. The guard's row is the row the
    // posting writes, which is what makes the guard hold across the nodes
    // of a cluster too: a lock there is local, a written row is certified.
    Connection& connection = rep_->data().connection();
    MovementWriter ledger(rep_->data(),
                          MovementPosting{true, {}, {}, {}, {}, lngInVouchID, dblQuantity, dblNum});
    connection.RunAtomic([&] {
      refused = false;
      shown_later.clear();
      // A posting applied before is answered as it was then, without the
      // guard: the row's figures already hold it. So is one refused below
      // when its reference was applied: the figures it would be refused
      // for are the ones that already hold it.
      if (ledger.AppliedBefore()) return;
      auto refuse = [&] { refused = !ledger.AppliedBeforeRefusal(); };
      // Read on every engine, not only locked: the issued figures must stay
      // numbers, and a sum beyond the double range would be stored as
      // infinity.
      auto issued = connection.OpenRecordset(lock);
      if (issued->RecordCount() > 0 &&
          (!std::isfinite(LeadingNumber(issued->Fields("iSOutQuantity")) + dblQuantity) ||
           !std::isfinite(LeadingNumber(issued->Fields("iSoutNum")) + dblNum))) {
        if (ledger.AppliedBeforeRefusal()) return;
        throw Failure(kOverflow,
                      "Overflow: the issued figures would leave the range of numbers; nothing "
                      "was posted.");
      }
      // A take-back may return what was issued, never more: the row's
      // issued figure stays at zero or above at the account's digits. Read
      // from the locked row, so two take-backs at once cannot both pass.
      // A stored number that stays clearly above zero in doubles is above
      // zero exactly, at any digits: only a take-back near what was issued
      // needs the exact sum.
      if (dblQuantity < 0 && issued->RecordCount() > 0) {
        const Value& stored = issued->Fields("iSOutQuantity");
        const bool clearly_above_zero =
            stored.kind() == Value::Kind::kDouble &&
            stored.AsDouble() + dblQuantity > 1e-9 * (std::fabs(stored.AsDouble()) - dblQuantity);
        // Rounding keeps the sign: only a sum below zero needs the
        // account's digits (an option read, a round trip on a server).
        if (!clearly_above_zero) {
          const double remaining =
              ExactAddSubOrThrow(stored.IsNull() ? Value(0.0) : stored, Value(dblQuantity), "+");
          if (remaining < 0 && RoundQuantity(*this, Value(remaining)) < 0) {
            refuse();
            return;
          }
        }
      }
      issued->Close();
      auto left = connection.OpenRecordset(guard);
      // A remainder that rounds to zero at the account's digits is no
      // shortfall.
      if (!(left->Bof() && left->Eof()) &&
          RoundQuantity(*this, left->Fields("iLeftQuantity")) < 0) {
        refuse();
        return;
      }
      left->Close();
      rep_->data().Execute(posting, kOptionSeeChanges);
      ledger.Write();
      WriteUsedUpFlag(rep_->data(), lngInVouchID, /*set_only_when_used_up=*/false, shown_later);
    });
    if (refused) {
      Show(*this, Shown{kNoNegativeBatchOut, Buttons::kOK, Icon::kInformation});
      return;
    }
    for (const Failure& failure : shown_later) ShowFailure(*this, failure);
    result = true;
  });
}

bool clsStock::BatchModifySumOut(int32_t lngInVouchID, double dblQuantity, double dblNum) {
  return Guarded<bool>(*this, [&](bool& result) {
    // A retry of a draw that was applied finds the row already drawn on:
    // the posting's own step answers it, not what the row allows now. Only
    // a draw the row would refuse looks for its reference here; any other
    // repeat is answered by the step.
    bool replay = false;
    const double allowed = GetAllowOutQuantity(lngInVouchID);
    if (dblQuantity > allowed) {
      replay = AppliedBeforeOutsideStep(rep_->data(), lngInVouchID, dblQuantity, dblNum);
      if (!replay) return;
    }
    // A refused draw posted nothing, so it must not answer true.
    if (!ModifyInVouchSumOut(lngInVouchID, dblQuantity, dblNum)) return;
    if (replay) {
      result = true;
      return;
    }
    // The posting has set the flag already; it is confirmed on the locked
    // row so that a take-back by another host between the check and the
    // write cannot leave a row marked used up that is not. Whatever becomes
    // of the flag, the posting is done. (Why this holds on a multi-primary
    // cluster too: docs/engines.md, MariaDB and Galera clusters.)
    const Statement lock = InboundRowLock(lngInVouchID);
    std::vector<Failure> shown_later;
    try {
      rep_->data().connection().RunAtomic([&] {
        shown_later.clear();
        rep_->data().connection().LockRows(lock);
        WriteUsedUpFlag(rep_->data(), lngInVouchID, /*set_only_when_used_up=*/true, shown_later);
      });
    } catch (const Failure& failure) {
      shown_later.push_back(failure);
    }
    for (const Failure& failure : shown_later) ShowFailure(*this, failure);
    result = true;
  });
}

bool clsStock::SetOutComplete(int32_t lngInVouchID, bool blnAllOut) {
  return Guarded<bool>(*this, [&](bool& result) {
    rep_->data().Execute(OutCompleteUpdate(lngInVouchID, blnAllOut), kOptionSeeChanges);
    result = true;
  });
}

}  // namespace quorstock
