#ifndef QUORSTOCK_TESTS_STOCK_INTERNALS_H_
#define QUORSTOCK_TESTS_STOCK_INTERNALS_H_

// Reaches the private helpers of clsStock from tests; the class names this
// type as a friend for exactly that.

#include <string>

#include "quorstock/cls_stock.h"

namespace quorstock {

class StockInternals {
 public:
  static std::string QuantityFormat(clsStock& s) { return s.QuantityFormat(); }
  static std::string NumFormat(clsStock& s) { return s.NumFormat(); }
  static double RoundQuantity(clsStock& s, const Value& v) { return s.RoundQuantity(v); }
  static Value ExactAddSub(clsStock& s, const Value& a, const Value& b, const std::string& op) {
    return s.ExactAddSub(a, b, op);
  }
  static int MaxDecimalPlaces(clsStock& s, const std::string& a, const std::string& b) {
    return s.MaxDecimalPlaces(a, b);
  }
};

}  // namespace quorstock

#endif  // QUORSTOCK_TESTS_STOCK_INTERNALS_H_
