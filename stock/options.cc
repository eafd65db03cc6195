#include "stock/options.h"

#include "platform/number_text.h"
#include "quorstock/cls_stock.h"
#include "quorstock/failure.h"
#include "stock/arithmetic.h"
#include "stock/guard.h"
#include "stock/stock_rep.h"

namespace quorstock {
namespace {

constexpr AvailabilityFormula kFormulas[] = {
    {"ISNULL(iQuantity,0)", " Sum(iQuantity)", " Sum(iNum)", " ISNULL(iNum,0)"},
    {"ISNULL(iQuantity,0)-ISNULL(fOutQuantity,0)+ISNULL(fInQuantity,0)",
     " SUM(ISNULL(iQuantity,0)-ISNULL(fOutQuantity,0)+ISNULL(fInQuantity,0))",
     " SUM(ISNULL(iNum,0)-ISNULL(fOutNum,0)+ISNULL(fInNum,0))",
     " (ISNULL(iNum,0)-ISNULL(fOutNum,0)+ISNULL(fInNum,0)) "},
    {"ISNULL(iQuantity,0)-ISNULL(fOutQuantity,0)",
     " SUM(ISNULL(iQuantity,0)-ISNULL(fOutQuantity,0))", " SUM(ISNULL(iNum,0)-ISNULL(fOutNum,0))",
     " ISNULL(iNum,0)-ISNULL(fOutNum,0) "},
};

// Option texts are read like every platform number: a text that is no
// number, the empty one included, is a type mismatch.
int32_t OptionDigits(const std::string& text) { return Value(text).ToInt16(); }

}  // namespace

const AvailabilityFormula* FindAvailabilityFormula(const std::string& option_value) {
  for (const auto& formula : kFormulas) {
    if (option_value == formula.option_value) return &formula;
  }
  return nullptr;
}

const AvailabilityFormula& DefaultAvailabilityFormula() { return kFormulas[2]; }

const AvailabilityFormula& RequireAvailabilityFormula(const std::string& option_value,
                                                      std::string_view consequence) {
  const AvailabilityFormula* formula = FindAvailabilityFormula(option_value);
  if (formula == nullptr) {
    throw Failure(kInvalidArgument, "The account option ST/sCanUseQuantity holds '" + option_value +
                                        "', which is not one of the recognised availability "
                                        "formulas; " +
                                        std::string(consequence) + ".");
  }
  return *formula;
}

int32_t clsStock::giStrsQuanDecDgt() {
  return OptionDigits(GetInformation("AA", "iStrsQuanDecDgt"));
}

int32_t clsStock::giNumDecDgt() { return OptionDigits(GetInformation("AA", "iNumDecDgt")); }

std::string clsStock::strSumCurQuantityMethod() {
  const auto* formula = FindAvailabilityFormula(GetInformation("ST", "sCanUseQuantity"));
  return formula ? formula->sum_quantity : "";
}

std::string clsStock::strSumCurNumMethod() {
  const auto* formula = FindAvailabilityFormula(GetInformation("ST", "sCanUseQuantity"));
  return formula ? formula->sum_num : "";
}

std::string clsStock::strCurNumMethod() {
  const auto* formula = FindAvailabilityFormula(GetInformation("ST", "sCanUseQuantity"));
  return formula ? formula->row_num : "";
}

std::string QuantityFormat(clsStock& stock) { return FormatMask(stock.giStrsQuanDecDgt()); }

std::string NumFormat(clsStock& stock) { return FormatMask(stock.giNumDecDgt()); }

double RoundQuantity(clsStock& stock, const Value& value) {
  const std::string mask = QuantityFormat(stock);
  return RoundToMask(value.ToDouble(), mask);
}

double RoundNum(clsStock& stock, const Value& value) {
  const std::string mask = NumFormat(stock);
  return RoundToMask(value.ToDouble(), mask);
}

int MaxDecimalPlaces(clsStock& stock, const std::string& a, const std::string& b) {
  return Guarded<int>(stock, [&](int& result) { result = MaxDecimalPlacesOf(a, b); });
}

Value ExactAddSub(clsStock& stock, const Value& a, const Value& b, const std::string& op) {
  return Guarded<Value>(stock,
                        [&](Value& result) { result = Value(ExactAddSubOrThrow(a, b, op)); });
}

}  // namespace quorstock
