#include <cmath>
#include <vector>

#include "quorstock/cls_stock.h"
#include "stock/arithmetic.h"
#include "stock/guard.h"
#include "stock/inbound_rows.h"

namespace quorstock {
namespace {

constexpr char kNoNegativeBatchOut[] = "批次管理存货，不能负出库！";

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

// Whether the row is used up, asked inside an atomic step. The database
// work may fail like any statement of the step and then undoes the step. A
// row whose figures cannot be read counts as not used up; that failure is
// kept to be shown once the step is over, since the step may run more than
// once.
bool UsedUp(Kit& kit, int32_t lngInVouchID, std::vector<Failure>& shown_later) {
  auto row = OpenInboundRow(kit, lngInVouchID);
  if (row->RecordCount() == 0) return false;
  try {
    const ReceivedAndIssued figures = ReadReceivedAndIssued(*row);
    return ExactAddSubOrThrow(figures.received, figures.issued, "-") == 0;
  } catch (const Failure& failure) {
    shown_later.push_back(failure);
    return false;
  }
}

}  // namespace

bool clsStock::ModifyInVouchSumOut(int32_t lngInVouchID, double dblQuantity, double dblNum) {
  return Guarded<bool>([&](bool& result) {
    const Statement guard = GuardQuery(lngInVouchID, dblQuantity);
    const Statement posting = PostingUpdate(lngInVouchID, dblQuantity, dblNum);
    bool refused = false;
    std::vector<Failure> shown_later;
    // Guard, posting and used-up flag in one step: two hosts drawing on the
    // same row at once must never issue more than it holds, and the flag
    // must follow the row's final figures.
    data().connection().RunAtomic([&] {
      refused = false;
      shown_later.clear();
      auto left = data().connection().OpenRecordset(guard);
      // A remainder that rounds to zero at the account's digits is no
      // shortfall.
      if (!(left->Bof() && left->Eof()) && RoundQuantity(left->Fields("iLeftQuantity")) < 0) {
        refused = true;
        return;
      }
      left->Close();
      data().Execute(posting, kOptionSeeChanges);
      const bool used_up = UsedUp(data(), lngInVouchID, shown_later);
      data().Execute(OutCompleteUpdate(lngInVouchID, used_up), kOptionSeeChanges);
    });
    if (refused) {
      Show(Shown{kNoNegativeBatchOut, Buttons::kOK, Icon::kInformation});
      return;
    }
    for (const Failure& failure : shown_later) Show(DescriptionOnly(failure));
    result = true;
  });
}

bool clsStock::BatchModifySumOut(int32_t lngInVouchID, double dblQuantity, double dblNum) {
  return Guarded<bool>([&](bool& result) {
    const double allowed = GetAllowOutQuantity(lngInVouchID);
    if (dblQuantity > allowed) return;
    if (!ModifyInVouchSumOut(lngInVouchID, dblQuantity, dblNum)) return;
    // The posting has set the flag already; it is confirmed in one step so
    // that a take-back by another host between the check and the write
    // cannot leave a row marked used up that is not.
    std::vector<Failure> shown_later;
    data().connection().RunAtomic([&] {
      shown_later.clear();
      if (UsedUp(data(), lngInVouchID, shown_later)) {
        data().Execute(OutCompleteUpdate(lngInVouchID, true), kOptionSeeChanges);
      }
    });
    for (const Failure& failure : shown_later) Show(DescriptionOnly(failure));
    result = true;
  });
}

bool clsStock::SetOutComplete(int32_t lngInVouchID, bool blnAllOut) {
  return Guarded<bool>([&](bool& result) {
    data().Execute(OutCompleteUpdate(lngInVouchID, blnAllOut), kOptionSeeChanges);
    result = true;
  });
}

}  // namespace quorstock
