#ifndef QUORSTOCK_TESTS_ONHAND_FIXTURE_H_
#define QUORSTOCK_TESTS_ONHAND_FIXTURE_H_

// Arranging items, limits and stock rows for the on-hand tests.

#include <ostream>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace quorstock::testing {

// The three availability formulas an account may choose.
inline constexpr char kOnHandOnly[] = "ISNULL(iQuantity,0)";
inline constexpr char kFullFormula[] =
    "ISNULL(iQuantity,0)-ISNULL(fOutQuantity,0)+ISNULL(fInQuantity,0)";
inline constexpr char kLessCommitted[] = "ISNULL(iQuantity,0)-ISNULL(fOutQuantity,0)";

struct StockRow {
  std::string wh;
  std::string inv;
  Value free1 = kNull;
  Value free2 = kNull;
  Value quantity = kNull;
  Value num = kNull;
  Value out_quantity = kNull;
  Value out_num = kNull;
  Value in_quantity = kNull;
  Value in_num = kNull;
  bool operator==(const StockRow&) const = default;
};

inline void PrintTo(const Value& v, std::ostream* os) {
  *os << (v.IsNull() ? "NULL" : v.IsEmpty() ? "Empty" : v.ToText());
}

inline void PrintTo(const StockRow& r, std::ostream* os) {
  *os << "{" << r.wh << "," << r.inv;
  for (const Value* v : {&r.free1, &r.free2, &r.quantity, &r.num, &r.out_quantity, &r.out_num,
                         &r.in_quantity, &r.in_num}) {
    *os << ",";
    PrintTo(*v, os);
  }
  *os << "}";
}

class OnHandTest : public AccountTest {
 protected:
  // `batch` is the item's bInvBatch as stored (NULL allowed).
  void AddItem(const std::string& inv, Value batch = 0, Value top = kNull, Value low = kNull,
               Value safe = kNull) {
    Exec(
        "INSERT INTO Inventory (cInvCode, bInvBatch, iTopSum, iLowSum, iSafeNum) "
        "VALUES (?,?,?,?,?)",
        {inv, batch, top, low, safe});
  }
  void AddWarehouseLimits(const std::string& wh, const std::string& inv, Value top, Value low,
                          Value safe = kNull) {
    Exec(
        "INSERT INTO ST_WareHouseWarnInfoView (cWhCode, cInvCode, iTopSum, iLowSum, iSafeNum) "
        "VALUES (?,?,?,?,?)",
        {wh, inv, top, low, safe});
  }
  void AddStock(const StockRow& r) {
    Exec(
        "INSERT INTO CurrentStock (cWhCode, cInvCode, cFree1, cFree2, iQuantity, iNum, "
        "fOutQuantity, fOutNum, fInQuantity, fInNum) VALUES (?,?,?,?,?,?,?,?,?,?)",
        {r.wh, r.inv, r.free1, r.free2, r.quantity, r.num, r.out_quantity, r.out_num, r.in_quantity,
         r.in_num});
  }
  void UseFormula(const std::string& option_value) {
    SetOption("ST", "sCanUseQuantity", option_value);
  }
  // Every stock row, in the order it was made.
  std::vector<StockRow> StockRows() {
    auto rs = kit_->OpenRecordset(
        Statement("SELECT cWhCode, cInvCode, cFree1, cFree2, iQuantity, iNum, fOutQuantity, "
                  "fOutNum, fInQuantity, fInNum FROM CurrentStock ORDER BY AutoID"));
    std::vector<StockRow> rows;
    for (; !rs->Eof(); rs->MoveNext()) {
      rows.push_back({rs->Fields(0).ToText(), rs->Fields(1).ToText(), rs->Fields(2), rs->Fields(3),
                      rs->Fields(4), rs->Fields(5), rs->Fields(6), rs->Fields(7), rs->Fields(8),
                      rs->Fields(9)});
    }
    return rows;
  }
};

}  // namespace quorstock::testing

#endif  // QUORSTOCK_TESTS_ONHAND_FIXTURE_H_
