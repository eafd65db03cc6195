#include "platform/number_text.h"
#include "quorstock/cls_stock.h"
#include "stock/arithmetic.h"
#include "stock/guard.h"
#include "stock/stock_rep.h"

namespace quorstock {
namespace {

Statement ItemLimitsQuery(const std::string& inv) {
  Statement st;
  st << "Select iTopSum,iLowSum,iSafeNum "
     << "  From Inventory "
     << " Where cInvCode=";
  st.Code(inv);
  return st;
}

Statement WarehouseLimitsQuery(const std::string& wh, const std::string& inv) {
  Statement st;
  st << "Select iTopSum,iLowSum,iSafeNum "
     << "  From ST_WareHouseWarnInfoView "
     << " Where cWhCode = ";
  st.Code(wh);
  st << " and cInvCode=";
  st.Code(inv);
  return st;
}

// Hosts read an unset limit here as a failure rather than as 0: the strict
// conversion refuses the empty text that NULL becomes.
double StrictLimit(const Value& field) { return ParseNumber(NullToText(field)); }

// For the check, an unset limit is 0, and 0 means "no limit".
double LenientLimit(const Value& field) { return LeadingNumber(field); }

}  // namespace

int16_t clsStock::GetTopAndLowStock(const std::string& strInvCode, double& dblTop, double& dblSafe,
                                    double& dblLow) {
  return Guarded<int16_t>(*this, [&](int16_t&) {
    auto limits = rep_->data().OpenRecordset(ItemLimitsQuery(strInvCode));
    if (limits->RecordCount() == 0) return;
    dblTop = StrictLimit(limits->Fields("iTopSum"));
    dblSafe = StrictLimit(limits->Fields("iSafeNum"));
    dblLow = StrictLimit(limits->Fields("iLowSum"));
    limits->Close();
  });
}

int16_t clsStock::CheckSafeLowTopStock(const std::string& strWhCode, const std::string& strInvCode,
                                       const std::string& strFree1, const std::string& strFree2,
                                       double dblQuantity, double /*dblNum*/,
                                       double& dblAllowQuantity, int16_t CheckStyle,
                                       double* dblCurSumQuantity) {
  // As hosts have always seen it: the count is ignored, iSafeNum is selected
  // but plays no part, and the available sum follows the account's formula
  // even for a batch-managed item (GetQuantity would count its committed
  // and expected figures).
  return Guarded<int16_t>(*this, [&](int16_t& result) {
    const bool per_warehouse = CheckStyle != 0;
    auto limits = rep_->data().OpenRecordset(
        per_warehouse ? WarehouseLimitsQuery(strWhCode, strInvCode) : ItemLimitsQuery(strInvCode));
    if (limits->RecordCount() == 0) return;
    const double top = LenientLimit(limits->Fields("iTopSum"));
    const double low = LenientLimit(limits->Fields("iLowSum"));
    // A failed sum has been shown already; the check then goes on as if
    // nothing were available, as hosts have always seen it.
    const double cur = rep_->SumAvailableQuantity(*this, strInvCode, strFree1, strFree2,
                                                  per_warehouse ? strWhCode : std::string());
    if (dblCurSumQuantity != nullptr) *dblCurSumQuantity = cur;
    const double after = cur + dblQuantity;
    if (top != 0 && after > top) {
      result = 1;
      dblAllowQuantity = top;
    } else if (low != 0 && after < low) {
      result = -1;
      dblAllowQuantity = low;
    }
    limits->Close();
  });
}

}  // namespace quorstock
