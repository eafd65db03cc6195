#include "host/operation_table.h"

namespace quorstock::table {

void AddBatchOperations(std::vector<OperationSpec>& t) {
  using PT = ParamType;
  t.push_back({0x60030000,
               "GetAllowOutNum",
               {In("lngInVouchID", PT::kInt32)},
               PT::kDouble,
               [](_clsStock& s, std::vector<Argument>& a) -> Value {
                 return s.GetAllowOutNum(Int32(a, 0));
               }});
  t.push_back({0x60030001,
               "GetSumOutNum",
               {In("lngInVouchID", PT::kInt32)},
               PT::kDouble,
               [](_clsStock& s, std::vector<Argument>& a) -> Value {
                 return s.GetSumOutNum(Int32(a, 0));
               }});
  t.push_back({0x60030002,
               "GetSumOutQuantity",
               {In("lngInVouchID", PT::kInt32)},
               PT::kDouble,
               [](_clsStock& s, std::vector<Argument>& a) -> Value {
                 return s.GetSumOutQuantity(Int32(a, 0));
               }});
  t.push_back({0x60030003,
               "BatchAllowOut",
               {In("lngInVouchID", PT::kInt32), Out("dblQuantity", PT::kDouble),
                Out("dblNum", PT::kDouble)},
               PT::kBoolean,
               [](_clsStock& s, std::vector<Argument>& a) -> Value {
                 double quantity = Double(a, 1);
                 double num = Double(a, 2);
                 const bool allowed = s.BatchAllowOut(Int32(a, 0), quantity, num);
                 a[1].value = Value(quantity);
                 a[2].value = Value(num);
                 return allowed;
               }});
  t.push_back({0x60030004,
               "BatchHaveNotOut",
               {In("lngInVouchID", PT::kInt32)},
               PT::kBoolean,
               [](_clsStock& s, std::vector<Argument>& a) -> Value {
                 return s.BatchHaveNotOut(Int32(a, 0));
               }});
  t.push_back(
      {0x60030005,
       "BatchAllowEditQuantity",
       {In("lngInVouchID", PT::kInt32), In("dblQuantity", PT::kDouble), In("dblNum", PT::kDouble)},
       PT::kBoolean,
       [](_clsStock& s, std::vector<Argument>& a) -> Value {
         return s.BatchAllowEditQuantity(Int32(a, 0), Double(a, 1), Double(a, 2));
       }});
  t.push_back(
      {0x60030006,
       "SumOutIsPositive",
       {In("lngInVouchID", PT::kInt32), In("dblQuantity", PT::kDouble), In("dblNum", PT::kDouble)},
       PT::kBoolean,
       [](_clsStock& s, std::vector<Argument>& a) -> Value {
         return s.SumOutIsPositive(Int32(a, 0), Double(a, 1), Double(a, 2));
       }});
  t.push_back(
      {0x6003000a,
       "BatchModifySumOut",
       {In("lngInVouchID", PT::kInt32), In("dblQuantity", PT::kDouble), In("dblNum", PT::kDouble)},
       PT::kBoolean,
       [](_clsStock& s, std::vector<Argument>& a) -> Value {
         return s.BatchModifySumOut(Int32(a, 0), Double(a, 1), Double(a, 2));
       }});
  t.push_back({0x6003000c,
               "ModifyMainBatch",
               {In("strWhCode", PT::kText), In("strInvCode", PT::kText), In("strFree1", PT::kText),
                In("strFree2", PT::kText), In("lngInVouchID", PT::kInt32)},
               PT::kBoolean,
               [](_clsStock& s, std::vector<Argument>& a) -> Value {
                 return s.ModifyMainBatch(Text(a, 0), Text(a, 1), Text(a, 2), Text(a, 3),
                                          Int32(a, 4));
               }});
  t.push_back({0x6003000d,
               "DeleteMainBatch",
               {In("lngInVouchID", PT::kInt32)},
               PT::kBoolean,
               [](_clsStock& s, std::vector<Argument>& a) -> Value {
                 return s.DeleteMainBatch(Int32(a, 0));
               }});
  t.push_back({0x60030016,
               "SetOutComplete",
               {In("lngInVouchID", PT::kInt32), In("blnAllOut", PT::kBoolean)},
               PT::kBoolean,
               [](_clsStock& s, std::vector<Argument>& a) -> Value {
                 return s.SetOutComplete(Int32(a, 0), Bool(a, 1));
               }});
  t.push_back({0x60030017,
               "GetAllowOutQuantity",
               {In("lngInVouchID", PT::kInt32)},
               PT::kDouble,
               [](_clsStock& s, std::vector<Argument>& a) -> Value {
                 return s.GetAllowOutQuantity(Int32(a, 0));
               }});
  t.push_back({0x60030018,
               "IsOutComplete",
               {In("lngInVouchID", PT::kInt32)},
               PT::kBoolean,
               [](_clsStock& s, std::vector<Argument>& a) -> Value {
                 return s.IsOutComplete(Int32(a, 0));
               }});
  t.push_back(
      {0x60030019,
       "ModifyInVouchSumOut",
       {In("lngInVouchID", PT::kInt32), In("dblQuantity", PT::kDouble), In("dblNum", PT::kDouble)},
       PT::kBoolean,
       [](_clsStock& s, std::vector<Argument>& a) -> Value {
         return s.ModifyInVouchSumOut(Int32(a, 0), Double(a, 1), Double(a, 2));
       }});
}

}  // namespace quorstock::table
