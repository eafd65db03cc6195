#include "host/operation_table.h"

#include <algorithm>

namespace quorstock {

// Rows are added per area; the table is then put into interface order,
// which is dispatch-id order.
std::vector<OperationSpec> BuildOperationTable() {
  std::vector<OperationSpec> table;
  table::AddServiceOperations(table);
  table::AddOnHandOperations(table);
  table::AddBatchOperations(table);
  std::sort(table.begin(), table.end(),
            [](const OperationSpec& a, const OperationSpec& b) { return a.dispid < b.dispid; });
  return table;
}

namespace table {

void AddServiceOperations(std::vector<OperationSpec>& t) {
  using PT = ParamType;
  t.push_back(
      {0x6003001a,
       "Init",
       {In("QuorData", PT::kObject)},
       PT::kBoolean,
       [](_clsStock& s, std::vector<Argument>& a) -> Value { return s.Init(a[0].object); }});
  t.push_back({0x6003002c,
               "GetInformation",
               {In("cSysId", PT::kText), In("cName", PT::kText)},
               PT::kText,
               [](_clsStock& s, std::vector<Argument>& a) -> Value {
                 return s.GetInformation(Text(a, 0), Text(a, 1));
               }});
  t.push_back(
      {0x6003002d,
       "strSumCurQuantityMethod",
       {},
       PT::kText,
       [](_clsStock& s, std::vector<Argument>&) -> Value { return s.strSumCurQuantityMethod(); }});
  t.push_back(
      {0x6003002e,
       "strSumCurNumMethod",
       {},
       PT::kText,
       [](_clsStock& s, std::vector<Argument>&) -> Value { return s.strSumCurNumMethod(); }});
  t.push_back({0x6003002f,
               "strCurNumMethod",
               {},
               PT::kText,
               [](_clsStock& s, std::vector<Argument>&) -> Value { return s.strCurNumMethod(); }});
  t.push_back({0x60030043,
               "giStrsQuanDecDgt",
               {},
               PT::kInt32,
               [](_clsStock& s, std::vector<Argument>&) -> Value { return s.giStrsQuanDecDgt(); }});
  t.push_back({0x60030044,
               "giNumDecDgt",
               {},
               PT::kInt32,
               [](_clsStock& s, std::vector<Argument>&) -> Value { return s.giNumDecDgt(); }});
}

}  // namespace table
}  // namespace quorstock
