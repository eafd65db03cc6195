#include "platform/number_text.h"
#include "quorstock/cls_stock.h"
#include "stock/arithmetic.h"
#include "stock/guard.h"
#include "stock/options.h"
#include "stock/stock_rep.h"

namespace quorstock {
namespace {

// A batch-managed item is issued against inbound rows that are already
// committed or expected, so its availability always counts both, whatever
// formula the account chose for plain items.
constexpr char kBatchSumQuantity[] =
    " SUM(ISNULL(iQuantity,0)-ISNULL(fOutQuantity,0)+ISNULL(fInQuantity,0))";
constexpr char kBatchSumNum[] = " SUM(ISNULL(iNum,0)-ISNULL(fOutNum,0)+ISNULL(fInNum,0))";

// The classic service put the formula operations' answer into the
// selection, and for an option that names no formula that answer is empty:
// each database then refused the statement in its own words, or not at
// all. The refusal is now the same everywhere and names the option.
const AvailabilityFormula& AccountFormula(clsStock& stock) {
  return RequireAvailabilityFormula(stock.GetInformation("ST", "sCanUseQuantity"),
                                    "the available stock cannot be computed");
}

// An empty code puts no condition on its column, so it matches every value,
// NULL included.
void AndCodeIfGiven(Statement& st, const char* fragment, const std::string& code) {
  if (code.empty()) return;
  st << fragment;
  st.Code(code);
}

// One warehouse: `select` and `expr` make the select list with its leading
// " Select".
Statement WarehouseQuery(const char* select, const char* expr, const std::string& wh,
                         const std::string& inv, const std::string& f1, const std::string& f2) {
  Statement st;
  st << select << expr << " From    CurrentStock "
     << " Where    cWhcode=";
  st.Code(wh);
  st << "    And    cInvCode =";
  st.Code(inv);
  AndCodeIfGiven(st, " AND cFree1=", f1);
  AndCodeIfGiven(st, " AND cFree2=", f2);
  return st;
}

// All warehouses, or the one `wh` names.
Statement AllWarehousesQuery(const char* expr, const std::string& inv, const std::string& f1,
                             const std::string& f2, const std::string& wh) {
  Statement st;
  st << " Select   " << expr << " From    CurrentStock "
     << " Where    cInvCode =";
  st.Code(inv);
  AndCodeIfGiven(st, "   And    cFree1= ", f1);
  AndCodeIfGiven(st, "   And    cFree2= ", f2);
  AndCodeIfGiven(st, "   And    cWhCode= ", wh);
  return st;
}

// The aggregate of the first row, or NULL when the query gave no row.
Value FirstAggregate(Kit& kit, const Statement& st) {
  auto rs = kit.connection().OpenRecordset(st);
  Value v = rs->RecordCount() > 0 ? rs->Fields(0) : Value::Null();
  rs->Close();
  return v;
}

Value ZeroIfNull(const Value& v) { return v.IsNull() ? Value(0.0) : v; }

}  // namespace

bool clsStock::Rep::IsBatchInventory(const std::string& strInvCode) {
  if (strInvCode.empty()) return false;
  Statement st;
  st << "Select bInvBatch "
     << " From Inventory"
     << " Where cInvCode=  ";
  st.Code(strInvCode);
  auto rs = data().OpenRecordset(st, kKindForwardOnly);
  bool batch = false;
  if (rs->RecordCount() != 0) {
    const Value& flag = rs->Fields("bInvBatch");
    batch = !flag.IsNull() && flag.ToBool();
  }
  rs->Close();
  return batch;
}

double clsStock::GetQuantity(const std::string& strWhCode, const std::string& strInvCode,
                             const std::string& strFree1, const std::string& strFree2) {
  return Guarded<double>(*this, [&](double& result) {
    if (strInvCode.empty()) return;
    const char* expr =
        rep_->IsBatchInventory(strInvCode) ? kBatchSumQuantity : AccountFormula(*this).sum_quantity;
    Value v = FirstAggregate(rep_->data(), WarehouseQuery(" Select   ", expr, strWhCode, strInvCode,
                                                          strFree1, strFree2));
    result = RoundQuantity(*this, ZeroIfNull(v));
  });
}

double clsStock::GetNum(const std::string& strWhCode, const std::string& strInvCode,
                        const std::string& strFree1, const std::string& strFree2) {
  return Guarded<double>(*this, [&](double& result) {
    const char* expr =
        rep_->IsBatchInventory(strInvCode) ? kBatchSumNum : AccountFormula(*this).sum_num;
    Value v = FirstAggregate(rep_->data(), WarehouseQuery(" Select   ", expr, strWhCode, strInvCode,
                                                          strFree1, strFree2));
    result = RoundNum(*this, ZeroIfNull(v));
  });
}

double clsStock::GetYWQuantity(const std::string& strWhCode, const std::string& strInvCode,
                               const std::string& strFree1, const std::string& strFree2) {
  return Guarded<double>(*this, [&](double& result) {
    Value v =
        FirstAggregate(rep_->data(), WarehouseQuery(" Select    Sum(iQuantity) ", "", strWhCode,
                                                    strInvCode, strFree1, strFree2));
    result = RoundQuantity(*this, LeadingNumber(v));
  });
}

double clsStock::GetYWNum(const std::string& strWhCode, const std::string& strInvCode,
                          const std::string& strFree1, const std::string& strFree2) {
  return Guarded<double>(*this, [&](double& result) {
    Value v =
        FirstAggregate(rep_->data(), WarehouseQuery(" Select    Sum(ISNULL(iNum,0)) ", "",
                                                    strWhCode, strInvCode, strFree1, strFree2));
    // No stock row is no stock, as for the quantity: not a failure to report.
    result = RoundNum(*this, ZeroIfNull(v));
  });
}

double clsStock::GetYWSumQuantity(const std::string& strInvCode, const std::string& strFree1,
                                  const std::string& strFree2) {
  return Guarded<double>(*this, [&](double& result) {
    Statement st;
    st << " Select    Sum(iQuantity) "
       << "   From    CurrentStock "
       << "  Where    cInvCode =";
    st.Code(strInvCode);
    AndCodeIfGiven(st, "   And    cFree1= ", strFree1);
    AndCodeIfGiven(st, "   And    cFree2= ", strFree2);
    result = RoundQuantity(*this, LeadingNumber(FirstAggregate(rep_->data(), st)));
  });
}

double clsStock::GetSumQuantity(const std::string& strInvCode, const std::string& strFree1,
                                const std::string& strFree2, const std::string& strcWhCode) {
  return Guarded<double>(*this, [&](double& result) {
    const char* expr =
        rep_->IsBatchInventory(strInvCode) ? kBatchSumQuantity : AccountFormula(*this).sum_quantity;
    Value v = FirstAggregate(rep_->data(),
                             AllWarehousesQuery(expr, strInvCode, strFree1, strFree2, strcWhCode));
    result = RoundQuantity(*this, ZeroIfNull(v));
  });
}

double clsStock::Rep::SumAvailableQuantity(clsStock& stock, const std::string& strInvCode,
                                           const std::string& strFree1, const std::string& strFree2,
                                           const std::string& strcWhCode) {
  return Guarded<double>(stock, [&](double& result) {
    Value v =
        FirstAggregate(data(), AllWarehousesQuery(AccountFormula(stock).sum_quantity, strInvCode,
                                                  strFree1, strFree2, strcWhCode));
    result = RoundQuantity(stock, ZeroIfNull(v));
  });
}

bool clsStock::StockNotZero(const std::string& strWhCode, const std::string& strInvCode,
                            const std::string& strFree1, const std::string& strFree2,
                            double dblQuantity, double /*dblNum*/) {
  // Only the quantity decides; the count is taken and ignored, as it always was.
  return Guarded<bool>(*this, [&](bool& result) {
    const char* expr =
        rep_->IsBatchInventory(strInvCode) ? kBatchSumQuantity : AccountFormula(*this).sum_quantity;
    auto rs = rep_->data().OpenRecordset(
        WarehouseQuery(" Select   ", expr, strWhCode, strInvCode, strFree1, strFree2),
        kKindForwardOnly);
    if (rs->RecordCount() == 0) return;
    Value left = ExactAddSub(*this, Value(NullToText(rs->Fields(0))),
                             Value(PaddedNumberText(dblQuantity)), "-");
    rs->Close();
    result = LeadingNumber(left) > 0;
  });
}

}  // namespace quorstock
