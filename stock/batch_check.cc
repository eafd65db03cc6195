#include <cmath>

#include "platform/number_text.h"
#include "quorstock/cls_stock.h"
#include "stock/arithmetic.h"
#include "stock/guard.h"
#include "stock/sql_text.h"
#include "stock/stock_rep.h"

namespace quorstock {
namespace {

// The row's four figures as texts rounded by the database to the account's
// digits (NULL as 0), so the check sees the figures the user sees. The
// digits are asked for afresh for each piece.
Statement RoundedRowQuery(clsStock& stock, int32_t lngInVouchID) {
  Statement st;
  st << "Select ";
  AppendRoundedColumn(st, "iQuantity", stock.giStrsQuanDecDgt(), "  AS iQuantity");
  st << ",";
  AppendRoundedColumn(st, "iSOutQuantity", stock.giStrsQuanDecDgt(), " AS iSOutQuantity");
  st << ",   ";
  AppendRoundedColumn(st, "iNum", stock.giNumDecDgt(), " AS iNum ");
  st << ", ";
  AppendRoundedColumn(st, "iSoutNum", stock.giNumDecDgt(), "  AS iSoutNum ");
  st << ",cInvCode "
     << "  From RdRecords"
     << " Where AutoID=";
  st.Integer(lngInVouchID);
  return st;
}

}  // namespace

bool clsStock::Rep::HasExchRate(const std::string& strInvCode) {
  Statement st;
  st << "Select    iInvExchRate "
     << "  From    Inventory"
     << " Where    cInvCode=  ";
  st.Code(strInvCode);
  auto rs = data().OpenRecordset(st, kKindForwardOnly);
  if (rs->RecordCount() == 0) return false;
  const bool has_rate = LeadingNumber(rs->Fields(0)) != 0;
  rs->Close();
  return has_rate;
}

bool clsStock::BatchAllowOut(int32_t lngInVouchID, double& dblQuantity, double& dblNum) {
  return Guarded<bool>(*this, [&](bool& result) {
    const double asked_quantity = dblQuantity;
    const double asked_num = dblNum;
    auto rs = rep_->data().OpenRecordset(RoundedRowQuery(*this, lngInVouchID));
    if (rs->RecordCount() == 0) return;
    const bool has_rate = rep_->HasExchRate(rs->Fields("cInvCode").ToText());
    const double received_quantity = std::fabs(rs->Fields("iQuantity").ToDouble());
    const double received_num = std::fabs(rs->Fields("iNum").ToDouble());
    // From here on the arguments hold what the row would have issued after
    // the draw; a failure leaves them so.
    dblQuantity = TextToNumber(NullToText(
        ExactAddSub(*this, rs->Fields("iSoutQuantity"), PaddedNumberText(dblQuantity), "+")));
    dblNum = TextToNumber(
        NullToText(ExactAddSub(*this, rs->Fields("iSoutNum"), PaddedNumberText(dblNum), "+")));
    rs->Close();
    const double q = dblQuantity;
    const double n = dblNum;

    if (!has_rate) {
      dblQuantity = asked_quantity;
      result = received_quantity - q >= 0;
      return;
    }
    // With a rate both units count. When exactly one of them is used up by
    // the draw, the other argument tells what would be left of its unit.
    if (q < received_quantity && n < received_num) {
      dblQuantity = asked_quantity;
      dblNum = asked_num;
      result = true;
    } else if (q > received_quantity && n > received_num) {
      dblQuantity = asked_quantity;
      dblNum = asked_num;
      result = false;
    } else if (q == received_quantity && n != received_num) {
      dblQuantity = asked_quantity;
      dblNum = RoundNum(*this, received_num - n);
      result = true;
    } else if (q != received_quantity && n == received_num) {
      dblQuantity = RoundQuantity(*this, received_quantity - q);
      dblNum = asked_num;
      result = true;
    } else if (q == received_quantity && n == received_num) {
      dblQuantity = asked_quantity;
      dblNum = asked_num;
      result = true;
    } else {
      result = false;  // one unit under, the other over: the cumulative figures go back
    }
  });
}

}  // namespace quorstock
