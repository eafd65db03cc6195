#ifndef QUORSTOCK_STOCK_STOCK_REP_H_
#define QUORSTOCK_STOCK_STOCK_REP_H_

// What a clsStock keeps between calls, and the helpers its operations share.
// Not installed: the published header shows only the operations.

#include <memory>
#include <optional>
#include <string>

#include "quorstock/cls_stock.h"
#include "quorstock/kit.h"
#include "quorstock/message_box.h"
#include "quorstock/value.h"

namespace quorstock {

struct clsStock::Rep {
  // The kit, or Failure(91) before Init.
  Kit& data();

  // The item's batch flag (NULL counts as false); failures go to the caller.
  bool IsBatchInventory(const std::string& strInvCode);
  // Whether the item carries a non-zero unit conversion rate; failures go to
  // the caller.
  bool HasExchRate(const std::string& strInvCode);
  // Available quantity by the account's formula only; shows its own failures
  // on `stock` and returns 0.
  double SumAvailableQuantity(clsStock& stock, const std::string& strInvCode,
                              const std::string& strFree1, const std::string& strFree2,
                              const std::string& strcWhCode);

  std::shared_ptr<Kit> m_objData;          // NOLINT: published member name
  std::unique_ptr<Recordset> m_rsAccInfo;  // NOLINT: published member name
  std::string m_strSql_;
  std::shared_ptr<MessageBox> message_box_;
  std::optional<Language> language_;  // none: the kit's
};

// The helpers below read the account's options and show their failures
// through the published operations only, so they need no Rep and tests call
// them as they are.

// Options and masks.
std::string QuantityFormat(clsStock& stock);
std::string NumFormat(clsStock& stock);
double RoundQuantity(clsStock& stock, const Value& value);
double RoundNum(clsStock& stock, const Value& value);

// Exact arithmetic with its own failure handler: shows the failure and
// returns Empty, which later reads as 0 or as the empty text.
Value ExactAddSub(clsStock& stock, const Value& a, const Value& b, const std::string& op);
int MaxDecimalPlaces(clsStock& stock, const std::string& a, const std::string& b);

}  // namespace quorstock

#endif  // QUORSTOCK_STOCK_STOCK_REP_H_
