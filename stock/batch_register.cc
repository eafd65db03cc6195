#include <string>

#include "dataaccess/code_width.h"
#include "quorstock/cls_stock.h"
#include "quorstock/failure.h"
#include "stock/arithmetic.h"
#include "stock/guard.h"
#include "stock/inbound_rows.h"
#include "stock/stock_rep.h"

namespace quorstock {

bool clsStock::ModifyMainBatch(const std::string& strWhCode, const std::string& strInvCode,
                               const std::string& strFree1, const std::string& strFree2,
                               int32_t lngInVouchID) {
  return Guarded<bool>(*this, [&](bool& result) {
    Statement st;
    st << " Select  *"
       << "   From  MainBatch ";
    st.UpdateLock();
    st << "  Where  RdID=";
    st.Integer(lngInVouchID);
    // Look and append in one step, so two hosts registering the same batch
    // at once leave one register row, not two. An empty selection locks
    // nothing on PostgreSQL, so the inbound row the batch belongs to serves
    // as the lock, and where there is none the register's unique key turns
    // the second append into a retry that finds the first. On a cluster
    // whose nodes all take writes the lock holds only on its own node; the
    // append is the write that certification compares, so two nodes
    // registering one batch still leave one row.
    const Statement lock = InboundRowLock(lngInVouchID);
    rep_->data().connection().RunAtomic([&] {
      rep_->data().connection().LockRows(lock);
      auto rs = rep_->data().OpenRecordset(st);
      if (rs->RecordCount() == 0) {
        RequireCodesFit({{"cWhCode", strWhCode},
                         {"cInvCode", strInvCode},
                         {"cFree1", strFree1},
                         {"cFree2", strFree2}});
        // A register row is the batch of an inbound row; one for a row that
        // is not there would stand for a batch nobody received.
        if (OpenInboundRow(rep_->data(), lngInVouchID)->RecordCount() == 0) {
          throw Failure(kMissingRelatedRecord, "There is no inbound row " +
                                                   std::to_string(lngInVouchID) +
                                                   "; no batch was registered.");
        }
        rs->AddNew();
        rs->SetField("cWhCode", strWhCode);
        rs->SetField("cInvCode", strInvCode);
        rs->SetField("cFree1", EmptyToNull(strFree1));
        rs->SetField("cFree2", EmptyToNull(strFree2));
        rs->SetField("RdID", lngInVouchID);
        rs->Update();  // bIsNull takes the table's default
      }
      rs->Close();
    });
    result = true;
  });
}

bool clsStock::DeleteMainBatch(int32_t lngInVouchID) {
  return Guarded<bool>(*this, [&](bool& result) {
    Statement st;
    st << "  Delete    "
       << "    From   MainBatch"
       << "   Where   Rdid=";
    st.Integer(lngInVouchID);
    rep_->data().Execute(st, kOptionSeeChanges);
    result = true;
  });
}

}  // namespace quorstock
