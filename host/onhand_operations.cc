/*
 * Adds to the operation table the stock operations that read or check on-hand quantities. Most
 * entries start with the same four text codes, built by FourCodes. Each lambda reads its arguments
 * by position after BindArguments has already converted them and filled in their defaults.
 * Operations with Out parameters read the host's values first, pass them to _clsStock by
 * reference, and then write the results back into the same argument slots. The host reads its
 * results from those slots.
 */
#include "host/operation_table.h"

namespace quorstock::table {
namespace {

using PT = ParamType;

std::vector<ParamSpec> FourCodes() {
  return {In("strWhCode", PT::kText), In("strInvCode", PT::kText), In("strFree1", PT::kText),
          In("strFree2", PT::kText)};
}

// Appends the given parameters after the four codes, so their positions start at index 4.
std::vector<ParamSpec> FourCodesAnd(std::initializer_list<ParamSpec> more) {
  std::vector<ParamSpec> params = FourCodes();
  params.insert(params.end(), more);
  return params;
}

}  // namespace

void AddOnHandOperations(std::vector<OperationSpec>& t) {
  t.push_back({0x60030007, "StockNotZero",
               FourCodesAnd({In("dblQuantity", PT::kDouble), In("dblNum", PT::kDouble)}),
               PT::kBoolean, [](_clsStock& s, std::vector<Argument>& a) -> Value {
                 // The positions 0 to 5 here follow the parameter list above: the four codes, then
                 // the quantity and the number.
                 return s.StockNotZero(Text(a, 0), Text(a, 1), Text(a, 2), Text(a, 3), Double(a, 4),
                                       Double(a, 5));
               }});
  t.push_back({0x60030008,
               "GetTopAndLowStock",
               {In("strInvCode", PT::kText), Out("dblTop", PT::kDouble),
                Out("dblSafe", PT::kDouble), Out("dblLow", PT::kDouble)},
               PT::kInt16,
               [](_clsStock& s, std::vector<Argument>& a) -> Value {
                 // Out slots hold whatever the host passed, already converted to double. They are
                 // copied into locals, and the locals are written back after the call.
                 double top = Double(a, 1);
                 double safe = Double(a, 2);
                 double low = Double(a, 3);
                 int16_t result = s.GetTopAndLowStock(Text(a, 0), top, safe, low);
                 a[1].value = Value(top);
                 a[2].value = Value(safe);
                 a[3].value = Value(low);
                 return result;
               }});
  t.push_back({0x60030009, "CheckSafeLowTopStock",
               FourCodesAnd({In("dblQuantity", PT::kDouble), In("dblNum", PT::kDouble),
                             Out("dblAllowQuantity", PT::kDouble),
                             Optional("CheckStyle", PT::kInt16, Value(int16_t{0})),
                             Optional("dblCurSumQuantity", PT::kDouble, Value(0.0), true)}),
               PT::kInt16, [](_clsStock& s, std::vector<Argument>& a) -> Value {
                 double allow = Double(a, 6);
                 double current = Double(a, 8);
                 int16_t result = s.CheckSafeLowTopStock(Text(a, 0), Text(a, 1), Text(a, 2),
                                                         Text(a, 3), Double(a, 4), Double(a, 5),
                                                         allow, Int16(a, 7), &current);
                 a[6].value = Value(allow);
                 // The current sum goes back into slot 8 even when the host left it out. The slot
                 // then holds the value the call produced.
                 a[8].value = Value(current);
                 return result;
               }});
  t.push_back({0x6003000b, "ModifyCurrentQuantity",
               FourCodesAnd({In("dblQuantity", PT::kDouble), In("dblNum", PT::kDouble),
                             Optional("fOutQuantity", PT::kDouble, Value(0.0)),
                             Optional("fOutNum", PT::kDouble, Value(0.0)),
                             Optional("fInQuantity", PT::kDouble, Value(0.0)),
                             Optional("fInNum", PT::kDouble, Value(0.0)),
                             Optional("iOldQuantity", PT::kDouble, Value(0.0))}),
               PT::kBoolean, [](_clsStock& s, std::vector<Argument>& a) -> Value {
                 // Positions 6 to 10 are the five optional quantities. Any the host omits are
                 // already 0.0 by this point.
                 return s.ModifyCurrentQuantity(
                     Text(a, 0), Text(a, 1), Text(a, 2), Text(a, 3), Double(a, 4), Double(a, 5),
                     Double(a, 6), Double(a, 7), Double(a, 8), Double(a, 9), Double(a, 10));
               }});
  t.push_back({0x60030010, "GetYWQuantity", FourCodes(), PT::kDouble,
               &CallWithFourTexts<&_clsStock::GetYWQuantity>});
  t.push_back({0x60030011, "GetQuantity", FourCodes(), PT::kDouble,
               &CallWithFourTexts<&_clsStock::GetQuantity>});
  t.push_back(
      {0x60030012, "GetNum", FourCodes(), PT::kDouble, &CallWithFourTexts<&_clsStock::GetNum>});
  t.push_back(
      {0x60030013, "GetYWNum", FourCodes(), PT::kDouble, &CallWithFourTexts<&_clsStock::GetYWNum>});
  t.push_back({0x60030014,
               "GetYWSumQuantity",
               {In("strInvCode", PT::kText), In("strFree1", PT::kText), In("strFree2", PT::kText)},
               PT::kDouble,
               [](_clsStock& s, std::vector<Argument>& a) -> Value {
                 return s.GetYWSumQuantity(Text(a, 0), Text(a, 1), Text(a, 2));
               }});
  // Unlike FourCodes, this list puts the warehouse code last, and the code may be omitted. An
  // omitted code becomes an empty string.
  t.push_back({0x60030015,
               "GetSumQuantity",
               {In("strInvCode", PT::kText), In("strFree1", PT::kText), In("strFree2", PT::kText),
                Optional("strcWhCode", PT::kText, Value(std::string()))},
               PT::kDouble,
               &CallWithFourTexts<&_clsStock::GetSumQuantity>});
}

}  // namespace quorstock::table
