/*
 * Registers the batch operations of _clsStock in a shared operation table. Each entry pairs a
 * dispatch id and a name with a parameter list, a result type and an invoker that takes the stock
 * object and the bound arguments and calls one _clsStock method. Most entries use the
 * CallWithInt32 or CallWithInt32AndTwoDoubles adapters. Three entries use lambdas that unpack
 * their arguments by index. One of those lambdas also stores results back into its arguments.
 */
#include "host/operation_table.h"

namespace quorstock::table {

// Appends to t without clearing it, so a second call pushes every entry again under the same
// dispatch ids.
void AddBatchOperations(std::vector<OperationSpec>& t) {
  using PT = ParamType;
  // The dispatch ids climb from 0x60030000 but are not contiguous. Only the ids pushed here are
  // defined by this function, so a lookup of a skipped id finds nothing from it.
  t.push_back({0x60030000,
               "GetAllowOutNum",
               {In("lngInVouchID", PT::kInt32)},
               PT::kDouble,
               &CallWithInt32<&_clsStock::GetAllowOutNum>});
  t.push_back({0x60030001,
               "GetSumOutNum",
               {In("lngInVouchID", PT::kInt32)},
               PT::kDouble,
               &CallWithInt32<&_clsStock::GetSumOutNum>});
  t.push_back({0x60030002,
               "GetSumOutQuantity",
               {In("lngInVouchID", PT::kInt32)},
               PT::kDouble,
               &CallWithInt32<&_clsStock::GetSumOutQuantity>});
  // Indexes 1 and 2 are declared with Out. The lambda copies the method's values back into a[1]
  // and a[2], so the caller can hand them to the host after the call.
  t.push_back({0x60030003,
               "BatchAllowOut",
               {In("lngInVouchID", PT::kInt32), Out("dblQuantity", PT::kDouble),
                Out("dblNum", PT::kDouble)},
               PT::kBoolean,
               [](_clsStock& s, std::vector<Argument>& a) -> Value {
                 // The host's incoming values are passed to BatchAllowOut as locals. Whatever the
                 // method leaves in quantity and num becomes the written-back value.
                 double quantity = Double(a, 1);
                 double num = Double(a, 2);
                 const bool allowed = s.BatchAllowOut(Int32(a, 0), quantity, num);
                 // Stored before returning, so both written arguments are in the vector by the
                 // time the caller reads it back.
                 a[1].value = Value(quantity);
                 a[2].value = Value(num);
                 return allowed;
               }});
  t.push_back({0x60030004,
               "BatchHaveNotOut",
               {In("lngInVouchID", PT::kInt32)},
               PT::kBoolean,
               &CallWithInt32<&_clsStock::BatchHaveNotOut>});
  // This entry and the next two share the same three In parameters and no written ones. The int
  // and the two doubles are declared in that order.
  t.push_back(
      {0x60030005,
       "BatchAllowEditQuantity",
       {In("lngInVouchID", PT::kInt32), In("dblQuantity", PT::kDouble), In("dblNum", PT::kDouble)},
       PT::kBoolean,
       &CallWithInt32AndTwoDoubles<&_clsStock::BatchAllowEditQuantity>});
  t.push_back(
      {0x60030006,
       "SumOutIsPositive",
       {In("lngInVouchID", PT::kInt32), In("dblQuantity", PT::kDouble), In("dblNum", PT::kDouble)},
       PT::kBoolean,
       &CallWithInt32AndTwoDoubles<&_clsStock::SumOutIsPositive>});
  t.push_back(
      {0x6003000a,
       "BatchModifySumOut",
       {In("lngInVouchID", PT::kInt32), In("dblQuantity", PT::kDouble), In("dblNum", PT::kDouble)},
       PT::kBoolean,
       &CallWithInt32AndTwoDoubles<&_clsStock::BatchModifySumOut>});
  // The lambda reads the arguments by position: four texts, then the int32 at index 4. Reordering
  // the params here means reordering the indexes too.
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
               &CallWithInt32<&_clsStock::DeleteMainBatch>});
  // Bool reads index 1. The argument is declared In, so nothing is written back to the host.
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
               &CallWithInt32<&_clsStock::GetAllowOutQuantity>});
  t.push_back({0x60030018,
               "IsOutComplete",
               {In("lngInVouchID", PT::kInt32)},
               PT::kBoolean,
               &CallWithInt32<&_clsStock::IsOutComplete>});
  t.push_back(
      {0x60030019,
       "ModifyInVouchSumOut",
       {In("lngInVouchID", PT::kInt32), In("dblQuantity", PT::kDouble), In("dblNum", PT::kDouble)},
       PT::kBoolean,
       &CallWithInt32AndTwoDoubles<&_clsStock::ModifyInVouchSumOut>});
}

}  // namespace quorstock::table
