#include <cmath>
#include <memory>
#include <string>

#include "platform/number_text.h"
#include "quorstock/cls_stock.h"
#include "stock/arithmetic.h"
#include "stock/guard.h"
#include "stock/inbound_rows.h"
#include "stock/sql_text.h"
#include "stock/stock_rep.h"

namespace quorstock {
namespace {

constexpr char kSumOutQuantity[] = "    Select    iSoutQuantity ";
constexpr char kSumOutNum[] = "    Select    iSoutNum ";
// A row on which nothing has been issued yet may still hold NULL in its
// issued figures; it has issued nothing, so the whole received figure is
// still allowed out.
constexpr char kAllowOutQuantity[] = "    Select    Abs([iQuantity])-ISNULL([iSoutQuantity],0) ";
constexpr char kAllowOutNum[] = "    Select    Abs([iNum])-ISNULL([iSoutNum],0) ";

Statement RowFigureQuery(const char* select, int32_t lngInVouchID) {
  Statement st;
  st << select << "      From    RdRecords"
     << "     Where    AutoId=";
  st.Integer(lngInVouchID);
  return st;
}

// The issued quantity as the database writes it with `digits` decimals, so
// that what a user sees as 0.00 counts as nothing issued.
Statement RoundedIssuedQuery(int32_t digits, const char* alias, int32_t lngInVouchID) {
  Statement st;
  st << "Select ";
  AppendRoundedColumn(st, "iSOutQuantity", digits, alias);
  st << "  From RdRecords"
     << " Where AutoID=";
  st.Integer(lngInVouchID);
  return st;
}

// The platform's absolute value of a text: the empty text is no number.
double AbsOfText(const std::string& text) { return std::fabs(Value(text).ToDouble()); }

}  // namespace

std::unique_ptr<Recordset> OpenInboundRow(Kit& kit, int32_t lngInVouchID) {
  return kit.OpenRecordset(RowFigureQuery("    Select    * ", lngInVouchID));
}

// Taken before the guard of a posting, which returns a row only when it
// refuses: a lock on the guard's own rows would lock nothing when the draw
// fits.
Statement InboundRowLock(int32_t lngInVouchID) {
  Statement st("SELECT AutoID, iSOutQuantity, iSoutNum FROM RdRecords");
  st.UpdateLock();
  st << " WHERE AutoID=";
  st.Integer(lngInVouchID);
  return st;
}

ReceivedAndIssued ReadReceivedAndIssued(const Recordset& row) {
  ReceivedAndIssued figures;
  figures.received = AbsOfText(NullToText(row.Fields("iQuantity")));
  const std::string issued = NullToText(row.Fields("iSOutQuantity"));
  figures.issued = issued.empty() ? 0 : AbsOfText(issued);
  return figures;
}

bool IsUsedUp(const Recordset& row) {
  const ReceivedAndIssued figures = ReadReceivedAndIssued(row);
  return ExactAddSubOrThrow(figures.received, figures.issued, "-") == 0;
}

double clsStock::GetSumOutQuantity(int32_t lngInVouchID) {
  return Guarded<double>(*this, [&](double& result) {
    auto rs = rep_->data().OpenRecordset(RowFigureQuery(kSumOutQuantity, lngInVouchID),
                                         kKindSnapshot, kOptionForwardOnly);
    if (rs->RecordCount() > 0) result = RoundQuantity(*this, LeadingNumber(rs->Fields(0)));
  });
}

double clsStock::GetSumOutNum(int32_t lngInVouchID) {
  return Guarded<double>(*this, [&](double& result) {
    auto rs = rep_->data().OpenRecordset(RowFigureQuery(kSumOutNum, lngInVouchID), kKindSnapshot,
                                         kOptionForwardOnly);
    if (rs->RecordCount() > 0) result = RoundNum(*this, LeadingNumber(rs->Fields(0)));
    rs->Close();
  });
}

double clsStock::GetAllowOutQuantity(int32_t lngInVouchID) {
  return Guarded<double>(*this, [&](double& result) {
    auto rs = rep_->data().OpenRecordset(RowFigureQuery(kAllowOutQuantity, lngInVouchID),
                                         kKindSnapshot, kOptionForwardOnly);
    if (rs->RecordCount() > 0) result = RoundQuantity(*this, LeadingNumber(rs->Fields(0)));
    rs->Close();
  });
}

double clsStock::GetAllowOutNum(int32_t lngInVouchID) {
  return Guarded<double>(*this, [&](double& result) {
    auto rs = rep_->data().connection().OpenRecordset(RowFigureQuery(kAllowOutNum, lngInVouchID));
    if (rs->RecordCount() > 0) result = RoundNum(*this, LeadingNumber(rs->Fields(0)));
    rs->Close();
  });
}

bool clsStock::BatchHaveNotOut(int32_t lngInVouchID) {
  return Guarded<bool>(*this, [&](bool& result) {
    const int32_t digits = giStrsQuanDecDgt();
    auto rs =
        rep_->data().OpenRecordset(RoundedIssuedQuery(digits, " AS iSOutQuantity ", lngInVouchID));
    // A row that does not exist is a failure here, not a batch with nothing
    // issued; the failure names the row.
    const Value* issued = nullptr;
    try {
      issued = &rs->Fields("iSoutQuantity");
    } catch (const Failure& failure) {
      if (failure.number() != kNoCurrentRecord) throw;
      throw Failure(kNoCurrentRecord, MessageId::kNoSuchRow,
                    "AutoID=" + std::to_string(lngInVouchID), "RdRecords");
    }
    result = issued->ToDouble() == 0;
    rs->Close();
  });
}

// BatchAllowEditQuantity and SumOutIsPositive take the count and ignore it:
// only the quantity decides, as hosts have always seen it.
bool clsStock::BatchAllowEditQuantity(int32_t lngInVouchID, double dblQuantity, double /*dblNum*/) {
  return Guarded<bool>(*this, [&](bool& result) {
    const int32_t digits = giStrsQuanDecDgt();
    auto rs =
        rep_->data().OpenRecordset(RoundedIssuedQuery(digits, " AS  iSOutQuantity ", lngInVouchID));
    if (rs->RecordCount() == 0) return;
    result = std::fabs(dblQuantity) >= rs->Fields("iSoutQuantity").ToDouble();
    rs->Close();
  });
}

bool clsStock::SumOutIsPositive(int32_t lngInVouchID, double dblQuantity, double /*dblNum*/) {
  return Guarded<bool>(*this, [&](bool& result) {
    Statement st;
    st << "Select iSOutQuantity "
       << "  From RdRecords"
       << " Where AutoID=";
    st.Integer(lngInVouchID);
    auto rs = rep_->data().OpenRecordset(st);
    if (rs->RecordCount() == 0) return;
    const Value rest = ExactAddSub(*this, NullToText(rs->Fields("iSoutQuantity")),
                                   PaddedNumberText(dblQuantity), "-");
    rs->Close();
    result = LeadingNumber(rest) >= 0;
  });
}

bool clsStock::IsOutComplete(int32_t lngInVouchID) {
  return Guarded<bool>(*this, [&](bool& result) {
    auto row = OpenInboundRow(rep_->data(), lngInVouchID);
    if (row->RecordCount() == 0) return;
    const ReceivedAndIssued figures = ReadReceivedAndIssued(*row);
    const Value rest = ExactAddSub(*this, figures.received, figures.issued, "-");
    result = LeadingNumber(rest) == 0;
    row->Close();
  });
}

}  // namespace quorstock
