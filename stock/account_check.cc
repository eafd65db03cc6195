#include "stock/account_check.h"

#include <cfloat>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dataaccess/capabilities.h"
#include "platform/number_text.h"
#include "quorstock/cls_stock.h"
#include "quorstock/failure.h"
#include "schema/schema.h"
#include "stock/inbound_rows.h"
#include "stock/ledger_sql.h"
#include "stock/options.h"

namespace quorstock {
namespace {

using Findings = std::vector<AccountFinding>;
using Pairs = std::vector<std::pair<std::string, Value>>;

// The option reader needs a message box; the check shows nothing.
class NoBox : public MessageBox {
 public:
  Answer Show(const std::string&, Buttons buttons, Icon, const std::string&) override {
    return FirstButton(buttons);
  }
};

std::string NonFiniteText(double x) {
  if (std::isnan(x)) return "NaN";
  return x < 0 ? "-Infinity" : "Infinity";
}

// Failures of an option's row or text, as against failures of the database.
bool IsOptionFailure(const Failure& failure) {
  switch (failure.number()) {
    case kTypeMismatch:
    case kOverflow:
    case kInvalidUseOfNull:
    case kNoCurrentRecord:
      return true;
    default:
      return false;
  }
}

// The account's digits as the service reads them, or nothing (reported).
std::optional<int32_t> ReadDigits(clsStock& stock, int32_t (clsStock::*getter)(), const char* name,
                                  Findings& out) {
  try {
    return (stock.*getter)();
  } catch (const Failure& failure) {
    if (!IsOptionFailure(failure)) throw;
    Value stored = Value::Null();
    try {
      stored = Value(stock.GetInformation("AA", name));
    } catch (const Failure&) {
      // No row, or both texts NULL: the failure below says which.
    }
    out.push_back({"unreadable_option",
                   "AccInformation",
                   {{"cSysId", "AA"}, {"cName", name}},
                   {{"value", stored},
                    {"number", failure.number()},
                    {"description", failure.description()}}});
    return std::nullopt;
  }
}

void CheckFormula(clsStock& stock, Findings& out) {
  const Pairs key = {{"cSysId", "ST"}, {"cName", "sCanUseQuantity"}};
  try {
    const std::string text = stock.GetInformation("ST", "sCanUseQuantity");
    if (FindAvailabilityFormula(text) == nullptr) {
      out.push_back({"unreadable_option",
                     "AccInformation",
                     key,
                     {{"value", text},
                      {"number", kInvalidArgument},
                      {"description", "not one of the recognised availability formulas"}}});
    }
  } catch (const Failure& failure) {
    if (!IsOptionFailure(failure)) throw;
    out.push_back({"unreadable_option",
                   "AccInformation",
                   key,
                   {{"value", Value::Null()},
                    {"number", failure.number()},
                    {"description", failure.description()}}});
  }
}

// Two stock rows are one when the update would take them for one: the same
// warehouse and item, each free attribute equal or, NULL and empty alike,
// absent. Compared by the columns themselves, so as the schema compares
// codes. Each row after the first of its key is reported with the first.
void CheckDuplicateStockRows(Kit& kit, Findings& out) {
  Statement st(
      "SELECT b.AutoID, MIN(a.AutoID) AS FirstAutoID, b.cWhCode, b.cInvCode, b.cFree1, b.cFree2"
      " FROM CurrentStock b JOIN CurrentStock a"
      " ON a.cWhCode = b.cWhCode AND a.cInvCode = b.cInvCode AND a.AutoID < b.AutoID");
  for (const char* free : {"cFree1", "cFree2"}) {
    st << " AND (a." << free << " = b." << free << " OR ((a." << free << " IS NULL OR a." << free
       << " = '') AND (b." << free << " IS NULL OR b." << free << " = '')))";
  }
  st << " GROUP BY b.AutoID, b.cWhCode, b.cInvCode, b.cFree1, b.cFree2 ORDER BY b.AutoID";
  for (auto rs = kit.OpenRecordset(st); !rs->Eof(); rs->MoveNext()) {
    out.push_back({"duplicate_stock_row",
                   "CurrentStock",
                   {{"AutoID", rs->Fields("AutoID")}, {"FirstAutoID", rs->Fields("FirstAutoID")}},
                   {{"cWhCode", rs->Fields("cWhCode")},
                    {"cInvCode", rs->Fields("cInvCode")},
                    {"cFree1", rs->Fields("cFree1")},
                    {"cFree2", rs->Fields("cFree2")}}});
  }
}

void CheckStockItems(Kit& kit, Findings& out) {
  Statement st(
      "SELECT CurrentStock.AutoID, CurrentStock.cWhCode, CurrentStock.cInvCode"
      " FROM CurrentStock LEFT JOIN Inventory ON Inventory.cInvCode = CurrentStock.cInvCode"
      " WHERE Inventory.cInvCode IS NULL ORDER BY CurrentStock.AutoID");
  for (auto rs = kit.OpenRecordset(st); !rs->Eof(); rs->MoveNext()) {
    out.push_back({"stock_item_missing",
                   "CurrentStock",
                   {{"AutoID", rs->Fields("AutoID")}},
                   {{"cWhCode", rs->Fields("cWhCode")}, {"cInvCode", rs->Fields("cInvCode")}}});
  }
}

// A figure rounded as the service rounds it. Without readable digits it is
// rounded to none, the coarsest rounding there is: what is below 0 then is
// below 0 at any digits. Nothing for a value that is no finite number (the
// value checks report those).
std::optional<double> Rounded(const Value& value, std::optional<int32_t> digits) {
  if (value.IsNull()) return 0.0;
  double x = 0;
  try {
    x = value.ToDouble();
  } catch (const Failure&) {
    return std::nullopt;
  }
  if (!std::isfinite(x)) return std::nullopt;
  return RoundToMask(x, FormatMask(digits.value_or(0)));
}

// The posting's guard in reverse: a row is overdrawn when what is left of
// it, |received| - issued computed by the database and rounded to the
// account's digits, is below 0. Issued figures below 0 count at the same
// rounding. Only rows whose unrounded figures are below 0 can qualify.
void CheckIssuedFigures(Kit& kit, std::optional<int32_t> quantity_digits,
                        std::optional<int32_t> num_digits, Findings& out) {
  Statement st(
      "SELECT AutoID, iQuantity, iSOutQuantity, iNum, iSoutNum,"
      " abs(ISNULL(iQuantity,0))-ISNULL(iSOutQuantity,0) AS iLeftQuantity,"
      " abs(ISNULL(iNum,0))-ISNULL(iSoutNum,0) AS iLeftNum"
      " FROM RdRecords"
      " WHERE iSOutQuantity < 0 OR iSoutNum < 0"
      " OR abs(ISNULL(iQuantity,0))-ISNULL(iSOutQuantity,0) < 0"
      " OR abs(ISNULL(iNum,0))-ISNULL(iSoutNum,0) < 0"
      " ORDER BY AutoID");
  struct Figure {
    const char* received;
    const char* issued;
    const char* left;
    std::optional<int32_t> digits;
    bool guarded;  // whether the posting refuses what breaks the rule
  };
  const Figure figures[] = {{"iQuantity", "iSOutQuantity", "iLeftQuantity", quantity_digits, true},
                            {"iNum", "iSoutNum", "iLeftNum", num_digits, false}};
  for (auto rs = kit.OpenRecordset(st); !rs->Eof(); rs->MoveNext()) {
    const Pairs key = {{"AutoID", rs->Fields("AutoID")}};
    for (const Figure& f : figures) {
      const std::optional<double> issued = Rounded(rs->Fields(f.issued), f.digits);
      if (issued && *issued < 0) {
        out.push_back({"issued_below_zero",
                       "RdRecords",
                       key,
                       {{f.issued, rs->Fields(f.issued)}},
                       !f.guarded});
      }
      const std::optional<double> left = Rounded(rs->Fields(f.left), f.digits);
      if (left && *left < 0) {
        out.push_back({"issued_above_received",
                       "RdRecords",
                       key,
                       {{f.received, rs->Fields(f.received)}, {f.issued, rs->Fields(f.issued)}},
                       !f.guarded});
      }
    }
  }
}

bool IsFiniteOrNull(const Value& v) {
  if (v.IsNull()) return true;
  if (v.kind() == Value::Kind::kDouble) return std::isfinite(v.AsDouble());
  return v.IsNumeric();
}

// The register row's flag against the service's used-up rule for its
// inbound row. The selection narrows the rows to those that can disagree:
// a flag that is set where received and issued differ at all, and a flag
// that is not set where they agree to 13 digits (the used-up rule compares
// 15-digit figures); the rule itself decides. A register row without its
// inbound row is reported as such.
void CheckBatchRegister(Kit& kit, Findings& out) {
  Statement st(
      "SELECT MainBatch.AutoID, MainBatch.RdID, MainBatch.bIsNull,"
      " RdRecords.AutoID AS InboundID, RdRecords.iQuantity, RdRecords.iSOutQuantity"
      " FROM MainBatch LEFT JOIN RdRecords ON RdRecords.AutoID = MainBatch.RdID"
      " WHERE RdRecords.AutoID IS NULL"
      " OR (ISNULL(MainBatch.bIsNull,0) <> 0 AND (RdRecords.iQuantity IS NULL"
      " OR abs(RdRecords.iQuantity) <> abs(ISNULL(RdRecords.iSOutQuantity,0))))"
      " OR (ISNULL(MainBatch.bIsNull,0) = 0"
      " AND abs(abs(RdRecords.iQuantity)-abs(ISNULL(RdRecords.iSOutQuantity,0)))"
      " <= abs(RdRecords.iQuantity)*");
  st.Number(1e-13);
  st << ") ORDER BY MainBatch.AutoID";
  for (auto rs = kit.OpenRecordset(st); !rs->Eof(); rs->MoveNext()) {
    const Pairs key = {{"AutoID", rs->Fields("AutoID")}, {"RdID", rs->Fields("RdID")}};
    if (rs->Fields("InboundID").IsNull()) {
      out.push_back({"batch_without_inbound_row", "MainBatch", key, {}});
      continue;
    }
    // Figures that are no finite numbers have no used-up state to agree with.
    if (!IsFiniteOrNull(rs->Fields("iQuantity")) || !IsFiniteOrNull(rs->Fields("iSOutQuantity"))) {
      continue;
    }
    const Value& flag = rs->Fields("bIsNull");
    bool set = false;
    try {
      set = !flag.IsNull() && flag.ToDouble() != 0;
    } catch (const Failure&) {
      set = true;  // a flag that is no number is no "not used up" either
    }
    bool used_up = false;
    try {
      used_up = IsUsedUp(*rs);
    } catch (const Failure&) {
      used_up = false;  // the posting counts a row it cannot read as not used up
    }
    if (set == used_up) continue;
    out.push_back({"batch_flag_mismatch",
                   "MainBatch",
                   key,
                   {{"bIsNull", flag},
                    {"iQuantity", rs->Fields("iQuantity")},
                    {"iSOutQuantity", rs->Fields("iSOutQuantity")},
                    {"usedUp", used_up}},
                   /*notice=*/true});
  }
}

void CheckDuplicateBatchRows(Kit& kit, Findings& out) {
  Statement st(
      "SELECT b.AutoID, MIN(a.AutoID) AS FirstAutoID, b.RdID"
      " FROM MainBatch b JOIN MainBatch a ON a.RdID = b.RdID AND a.AutoID < b.AutoID"
      " GROUP BY b.AutoID, b.RdID ORDER BY b.AutoID");
  for (auto rs = kit.OpenRecordset(st); !rs->Eof(); rs->MoveNext()) {
    out.push_back({"duplicate_batch_row",
                   "MainBatch",
                   {{"AutoID", rs->Fields("AutoID")}, {"FirstAutoID", rs->Fields("FirstAutoID")}},
                   {{"RdID", rs->Fields("RdID")}}});
  }
}

// Number columns whose value is no finite number: infinities (and NaN on
// servers that store it) lie beyond the largest double, and so does a text
// on SQLite, which sorts after every number.
void CheckNumbers(Kit& kit, const char* table, std::initializer_list<const char*> keys,
                  std::initializer_list<const char*> columns, Findings& out) {
  Statement st("SELECT ");
  for (const char* k : keys) st << k << ", ";
  bool first = true;
  for (const char* c : columns) {
    st << (first ? "" : ", ") << c;
    first = false;
  }
  st << " FROM " << table << " WHERE ";
  first = true;
  for (const char* c : columns) {
    st << (first ? "" : " OR ") << c << " > ";
    st.Bind(Value(DBL_MAX));
    st << " OR " << c << " < ";
    st.Bind(Value(-DBL_MAX));
    first = false;
  }
  st << " ORDER BY ";
  first = true;
  for (const char* k : keys) {
    st << (first ? "" : ", ") << k;
    first = false;
  }
  for (auto rs = kit.OpenRecordset(st); !rs->Eof(); rs->MoveNext()) {
    Pairs key;
    for (const char* k : keys) key.emplace_back(k, rs->Fields(k));
    for (const char* c : columns) {
      const Value& v = rs->Fields(c);
      if (v.kind() == Value::Kind::kDouble && !std::isfinite(v.AsDouble())) {
        out.push_back({"non_finite", table, key, {{c, NonFiniteText(v.AsDouble())}}});
      } else if (v.kind() == Value::Kind::kText) {
        out.push_back({"not_a_number", table, key, {{c, v}}});
      }
    }
  }
}

// A stock row and a movement are one row when the update would take them
// for one: the same warehouse and item, each free attribute equal or, NULL
// and empty alike, absent. Compared by the columns, as the schema compares
// codes.
void AppendSameStockRow(Statement& st, const char* stock, const char* movement) {
  st << movement << ".cWhCode = " << stock << ".cWhCode AND " << movement << ".cInvCode = " << stock
     << ".cInvCode";
  for (const char* free : {"cFree1", "cFree2"}) {
    st << " AND (" << movement << "." << free << " = " << stock << "." << free << " OR (("
       << movement << "." << free << " IS NULL OR " << movement << "." << free << " = '') AND ("
       << stock << "." << free << " IS NULL OR " << stock << "." << free << " = '')))";
  }
}

struct LedgerFigure {
  const char* balance;  // the row's column
  const char* delta;    // the movements' column
  std::optional<int32_t> digits;
};

// Each row of `table` whose figures differ from the sums of its movements
// by what the account's digits show. The selection keeps the rows that
// differ at all (sums decimal-exact where the engine can); the difference,
// rounded as the service rounds, decides.
void CheckLedgerSums(Kit& kit, const char* table, const char* kind,
                     const std::vector<LedgerFigure>& figures, Findings& out) {
  const Dialect dialect = CapabilitiesOf(kit.connection()).dialect;
  Statement st("SELECT b.AutoID");
  for (size_t i = 0; i < figures.size(); ++i) {
    st << ", b." << figures[i].balance << ", ";
    AppendExactSum(st, dialect, (std::string("m.") + figures[i].delta).c_str());
    st << " AS Ledger" << std::to_string(i);
  }
  st << " FROM " << table << " b LEFT JOIN StockMovement m ON m.cKind = '" << kind << "' AND ";
  if (std::string(kind) == "onhand") {
    AppendSameStockRow(st, "b", "m");
  } else {
    st << "m.RdID = b.AutoID";
  }
  st << " GROUP BY b.AutoID";
  for (const LedgerFigure& f : figures) st << ", b." << f.balance;
  st << " HAVING ";
  for (size_t i = 0; i < figures.size(); ++i) {
    st << (i == 0 ? "" : " OR ") << "COALESCE(b." << figures[i].balance << ", 0) <> COALESCE(";
    AppendExactSum(st, dialect, (std::string("m.") + figures[i].delta).c_str());
    st << ", 0)";
  }
  st << " ORDER BY b.AutoID";
  for (auto rs = kit.OpenRecordset(st); !rs->Eof(); rs->MoveNext()) {
    const Pairs key = {{"AutoID", rs->Fields("AutoID")}};
    for (size_t i = 0; i < figures.size(); ++i) {
      const Value& balance = rs->Fields(figures[i].balance);
      const Value& sum = rs->Fields("Ledger" + std::to_string(i));
      double b = 0, l = 0;
      try {
        b = balance.IsNull() ? 0.0 : balance.ToDouble();
        l = sum.IsNull() ? 0.0 : sum.ToDouble();
      } catch (const Failure&) {
        continue;  // no number: the value checks report it
      }
      const std::optional<double> difference = Rounded(Value(b - l), figures[i].digits);
      if (!difference || *difference == 0) continue;
      out.push_back({"ledger_mismatch",
                     table,
                     key,
                     {{"balance", balance}, {"ledger", l}, {"figure", figures[i].balance}}});
    }
  }
}

// Movements whose row is not there: an on-hand movement without its stock
// row, an issued one without its inbound row.
void CheckMovementRows(Kit& kit, Findings& out) {
  Statement st(
      "SELECT m.AutoID, m.cKind, m.cWhCode, m.cInvCode, m.cFree1, m.cFree2, m.RdID"
      " FROM StockMovement m WHERE (m.cKind = 'onhand' AND NOT EXISTS"
      " (SELECT 1 FROM CurrentStock b WHERE ");
  AppendSameStockRow(st, "b", "m");
  st << ")) OR (m.cKind = 'issued' AND NOT EXISTS"
        " (SELECT 1 FROM RdRecords r WHERE r.AutoID = m.RdID)) ORDER BY m.AutoID";
  for (auto rs = kit.OpenRecordset(st); !rs->Eof(); rs->MoveNext()) {
    Pairs values = {{"cKind", rs->Fields("cKind")}};
    if (rs->Fields("cKind").ToText() == "issued") {
      values.emplace_back("RdID", rs->Fields("RdID"));
    } else {
      for (const char* c : {"cWhCode", "cInvCode", "cFree1", "cFree2"}) {
        values.emplace_back(c, rs->Fields(c));
      }
    }
    out.push_back({"movement_without_row",
                   "StockMovement",
                   {{"AutoID", rs->Fields("AutoID")}},
                   std::move(values)});
  }
}

}  // namespace

std::vector<AccountFinding> CheckAccount(const std::shared_ptr<Kit>& kit) {
  Findings out;
  const std::vector<std::string> existing = ExistingAccountTables(kit->connection());
  for (const std::string& table : AccountTables()) {
    bool found = false;
    for (const std::string& e : existing) found = found || e == table;
    if (!found) out.push_back({"missing_table", table, {}, {}});
  }
  if (!out.empty()) {
    // A probe fails for a missing table, and for a database that no longer
    // answers, which is no finding.
    kit->OpenRecordset(Statement("SELECT 1 AS answer"));
    return out;
  }

  clsStock stock;
  stock.SetMessageBox(std::make_shared<NoBox>());
  stock.Init(kit);
  const auto quantity_digits =
      ReadDigits(stock, &clsStock::giStrsQuanDecDgt, "iStrsQuanDecDgt", out);
  const auto num_digits = ReadDigits(stock, &clsStock::giNumDecDgt, "iNumDecDgt", out);
  CheckFormula(stock, out);

  CheckDuplicateStockRows(*kit, out);
  CheckStockItems(*kit, out);
  CheckIssuedFigures(*kit, quantity_digits, num_digits, out);
  CheckBatchRegister(*kit, out);
  CheckDuplicateBatchRows(*kit, out);
  CheckNumbers(*kit, "Inventory", {"cInvCode"}, {"iInvExchRate", "iTopSum", "iLowSum", "iSafeNum"},
               out);
  CheckNumbers(*kit, "CurrentStock", {"AutoID"},
               {"iQuantity", "iNum", "fOutQuantity", "fOutNum", "fInQuantity", "fInNum"}, out);
  CheckNumbers(*kit, "RdRecords", {"AutoID"}, {"iQuantity", "iNum", "iSOutQuantity", "iSoutNum"},
               out);
  CheckNumbers(*kit, "ST_WareHouseWarnInfoView", {"cWhCode", "cInvCode"},
               {"iTopSum", "iLowSum", "iSafeNum"}, out);
  // An account without the ledger is checked as ever: the catalogue is
  // asked, so a server's transaction is not broken by a missing table.
  if (HasLedgerTable(*kit)) {
    CheckLedgerSums(*kit, "CurrentStock", "onhand",
                    {{"iQuantity", "iQuantity", quantity_digits},
                     {"iNum", "iNum", num_digits},
                     {"fOutQuantity", "fOutQuantity", quantity_digits},
                     {"fOutNum", "fOutNum", num_digits},
                     {"fInQuantity", "fInQuantity", quantity_digits},
                     {"fInNum", "fInNum", num_digits}},
                    out);
    CheckLedgerSums(
        *kit, "RdRecords", "issued",
        {{"iSOutQuantity", "iQuantity", quantity_digits}, {"iSoutNum", "iNum", num_digits}}, out);
    CheckMovementRows(*kit, out);
  }
  return out;
}

}  // namespace quorstock
