#include "quorstock/ledger_queries.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "dataaccess/capabilities.h"
#include "platform/number_text.h"
#include "quorstock/cls_stock.h"
#include "quorstock/failure.h"
#include "quorstock/message_box.h"
#include "schema/schema.h"
#include "stock/ledger_sql.h"
#include "stock/ledger_time.h"

namespace quorstock {
namespace {

// Ids read per statement: the record set holds a statement's rows at once,
// so the window bounds the memory, whatever the ledger's size.
constexpr int64_t kHistoryWindow = 2048;

constexpr const char* kFigureColumns[] = {"iQuantity", "iNum",        "fOutQuantity",
                                          "fOutNum",   "fInQuantity", "fInNum"};

// The option reader shows nothing: its failures pass on to the caller.
class SilentBox : public MessageBox {
 public:
  Answer Show(const std::string&, Buttons buttons, Icon, const std::string&) override {
    return FirstButton(buttons);
  }
};

void RequireLedger(Kit& kit) {
  if (!HasLedgerTable(kit)) {
    throw Failure(kDatabaseError,
                  "The account keeps no movement ledger (table StockMovement); enable it with "
                  "'quorstock ledger enable'.");
  }
}

void AndCodeIfGiven(Statement& st, const char* fragment, const std::string& code) {
  if (code.empty()) return;
  st << fragment;
  st.Code(code);
}

std::optional<std::string> OptionalText(const Value& v) {
  if (v.IsNull() || v.IsEmpty()) return std::nullopt;
  return v.ToText();
}

std::optional<double> OptionalNumber(const Value& v) {
  if (v.IsNull() || v.IsEmpty()) return std::nullopt;
  return v.ToDouble();
}

std::string MovementTime(const Value& v) {
  if (v.IsNull() || v.IsEmpty()) return "";
  const std::string text = v.ToText();
  try {
    return IsoTime(ParseLedgerTime(text).micros);
  } catch (const Failure&) {
    return text;
  }
}

// The filter's conditions, each led by " AND ".
void AppendFilter(Statement& st, Dialect dialect, const HistoryFilter& filter,
                  const std::optional<LedgerTime>& since, const std::optional<LedgerTime>& until) {
  if (filter.warehouse) {
    st << " AND cWhCode = ";
    st.Code(*filter.warehouse);
  }
  if (filter.item) {
    st << " AND cInvCode = ";
    st.Code(*filter.item);
  }
  if (filter.row) {
    st << " AND RdID = ";
    st.Integer(*filter.row);
  }
  if (filter.reference) {
    st << " AND cReference = ";
    st.Code(*filter.reference);
  }
  if (since) {
    st << " AND dMoveTime >= ";
    AppendTime(st, dialect, TimeBound(dialect, *since, false));
  }
  if (until) {
    st << " AND dMoveTime <= ";
    AppendTime(st, dialect, TimeBound(dialect, *until, true));
  }
  if (filter.after) {
    st << " AND AutoID > ";
    st.Number(static_cast<double>(*filter.after));
  }
}

}  // namespace

bool HasLedgerTable(Kit& kit) { return LedgerTableExists(kit.connection()); }

void AppendExactSum(Statement& st, Dialect dialect, const char* column) {
  switch (dialect) {
    case Dialect::kPostgreSql:
      // Through the double's text (its shortest exact form), which costs the
      // server a fraction of the direct cast's formatting.
      st << "SUM(CAST(CAST(" << column << " AS text) AS numeric))";
      return;
    case Dialect::kMariaDb:
      st << "SUM(CAST(" << column << " AS DECIMAL(65,30)))";
      return;
    case Dialect::kSqlite:
    case Dialect::kSqlServer:
      break;
  }
  st << "SUM(" << column << ")";
}

void LedgerHistory(Kit& kit, const HistoryFilter& filter,
                   const std::function<void(const Movement&)>& each) {
  std::optional<LedgerTime> since, until;
  if (filter.since) since = ParseLedgerTime(*filter.since);
  if (filter.until) until = ParseLedgerTime(*filter.until);
  RequireLedger(kit);
  const Dialect dialect = CapabilitiesOf(kit.connection()).dialect;

  Statement range(
      "SELECT MIN(AutoID) AS FirstID, MAX(AutoID) AS LastID FROM StockMovement"
      " WHERE 1 = 1");
  AppendFilter(range, dialect, filter, since, until);
  double first = 0, last = -1;
  {
    auto rs = kit.connection().OpenRecordset(range);
    if (rs->Eof() || rs->Fields("FirstID").IsNull()) return;
    first = rs->Fields("FirstID").ToDouble();
    last = rs->Fields("LastID").ToDouble();
  }
  Movement m;
  for (auto from = static_cast<int64_t>(first) - 1; from < static_cast<int64_t>(last);
       from += kHistoryWindow) {
    const int64_t to = std::min(from + kHistoryWindow, static_cast<int64_t>(last));
    Statement st(
        "SELECT AutoID, dMoveTime, cKind, cWhCode, cInvCode, cFree1, cFree2, RdID, iQuantity,"
        " iNum, fOutQuantity, fOutNum, fInQuantity, fInNum, cReference, cUser, bOpening"
        " FROM StockMovement WHERE AutoID > ");
    st.Integer(static_cast<int32_t>(from));
    st << " AND AutoID <= ";
    st.Integer(static_cast<int32_t>(to));
    AppendFilter(st, dialect, filter, since, until);
    st << " ORDER BY AutoID";
    auto rs = kit.connection().OpenRecordset(st);
    for (; !rs->Eof(); rs->MoveNext()) {
      m.id = static_cast<int64_t>(rs->Fields(0).ToDouble());
      m.time = MovementTime(rs->Fields(1));
      m.kind = rs->Fields(2).IsNull() ? "" : rs->Fields(2).ToText();
      m.warehouse = OptionalText(rs->Fields(3));
      m.item = OptionalText(rs->Fields(4));
      m.free1 = OptionalText(rs->Fields(5));
      m.free2 = OptionalText(rs->Fields(6));
      const Value& row = rs->Fields(7);
      m.row = row.IsNull() ? std::nullopt : std::optional<int32_t>(row.ToInt32());
      m.quantity = OptionalNumber(rs->Fields(8));
      m.num = OptionalNumber(rs->Fields(9));
      m.out_quantity = OptionalNumber(rs->Fields(10));
      m.out_num = OptionalNumber(rs->Fields(11));
      m.in_quantity = OptionalNumber(rs->Fields(12));
      m.in_num = OptionalNumber(rs->Fields(13));
      m.reference = OptionalText(rs->Fields(14));
      m.user = OptionalText(rs->Fields(15));
      const Value& opening = rs->Fields(16);
      m.opening = !opening.IsNull() && opening.ToDouble() != 0;
      each(m);
    }
  }
}

Balance BalanceAsOf(Kit& kit, const std::string& time, const std::string& warehouse,
                    const std::string& item, const std::string& free1, const std::string& free2) {
  const LedgerTime as_of = ParseLedgerTime(time);
  RequireLedger(kit);
  const Dialect dialect = CapabilitiesOf(kit.connection()).dialect;

  // The digits as the service reads them, failures and all.
  clsStock stock;
  stock.SetMessageBox(std::make_shared<SilentBox>());
  stock.Init(std::shared_ptr<Kit>(&kit, [](Kit*) {}));
  const std::string quantity_mask = FormatMask(stock.giStrsQuanDecDgt());
  const std::string num_mask = FormatMask(stock.giNumDecDgt());

  Statement st("SELECT ");
  bool first_column = true;
  for (const char* column : kFigureColumns) {
    st << (first_column ? "" : ", ");
    AppendExactSum(st, dialect, column);
    st << " AS " << column;
    first_column = false;
  }
  st << " FROM StockMovement WHERE cInvCode = ";
  st.Code(item);
  st << " AND cWhCode = ";
  st.Code(warehouse);
  st << " AND dMoveTime <= ";
  AppendTime(st, dialect, TimeBound(dialect, as_of, true));
  st << " AND cKind = 'onhand'";
  AndCodeIfGiven(st, " AND cFree1 = ", free1);
  AndCodeIfGiven(st, " AND cFree2 = ", free2);
  auto rs = kit.connection().OpenRecordset(st);
  double sums[6] = {};
  if (!rs->Eof()) {
    for (int i = 0; i < 6; ++i) {
      const Value& v = rs->Fields(i);
      sums[i] = v.IsNull() ? 0.0 : v.ToDouble();
    }
  }
  Balance b;
  b.quantity = RoundToMask(sums[0], quantity_mask);
  b.num = RoundToMask(sums[1], num_mask);
  b.out_quantity = RoundToMask(sums[2], quantity_mask);
  b.out_num = RoundToMask(sums[3], num_mask);
  b.in_quantity = RoundToMask(sums[4], quantity_mask);
  b.in_num = RoundToMask(sums[5], num_mask);
  return b;
}

}  // namespace quorstock
