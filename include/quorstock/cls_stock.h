#ifndef QUORSTOCK_CLS_STOCK_H_
#define QUORSTOCK_CLS_STOCK_H_

// clsStock: the stock service. A host creates it, hands it a kit once with
// Init and then asks stock questions; every answer is read from the account
// database afresh.
//
// Failure convention: a public operation catches every failure raised inside
// it, shows the failure's description in the object's message box (OK button,
// no icon, title "QuorStock", unless the operation names another message; in
// the object's language, see SetLanguage) and returns its neutral result (0,
// false, or what the operation documents).
// Statements that ran before the failure stay run. Only GetInformation and
// the five option getters pass failures (as quorstock::Failure) to the
// caller.
//
// Thread safety: an object is used on the thread that created it (apartment
// model); distinct objects may be used on distinct threads, each with its
// own kit.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quorstock/failure.h"
#include "quorstock/kit.h"
#include "quorstock/message_box.h"
#include "quorstock/messages.h"
#include "quorstock/stock_interface.h"
#include "quorstock/value.h"

namespace quorstock {

class clsStock : public _clsStock {  // NOLINT: the published name
 public:
  clsStock();
  ~clsStock() override;
  clsStock(const clsStock&) = delete;
  clsStock& operator=(const clsStock&) = delete;

  // The message box the object shows its messages in; the default writes to
  // standard error and answers the first button. A null box restores it.
  void SetMessageBox(std::shared_ptr<MessageBox> box);
  MessageBox& message_box();

  // The language of the object's messages (quorstock/messages.h). Its own
  // setting wins over its kit's; std::nullopt drops it, and the object then
  // follows its kit (before Init: QUORSTOCK_LANG). Failure numbers, and the
  // failure a box receives with a message, are the same in both languages.
  void SetLanguage(std::optional<Language> language);
  Language language() const;

  // ---- Service object ----

  // Keeps `QuorData` and opens the AccInformation table through it. Returns
  // false after showing the failure when the table cannot be opened; the kit
  // is kept either way. A second Init replaces the kit and lets go of the
  // previous kit's table, so that nothing of the previous account (its
  // connection included) stays held, even when the new table does not open.
  bool Init(std::shared_ptr<Kit> QuorData) override;  // NOLINT: published parameter name

  // One account option as text: cValue of the row (cSysId, cName), or its
  // cDefault when cValue is NULL. Throws Failure: 3021 when there is no such
  // row, 94 when both texts are NULL (both carrying cName as missing() and
  // cSysId as missing_in()), 91 before Init.
  std::string GetInformation(const std::string& cSysId, const std::string& cName) override;
  // The SQL text of the last option query.
  const std::string& m_strSql() const;

  // ---- Account options (throw Failure like GetInformation; 13 for an option
  // text that is not a number, 6 beyond 16 bits) ----

  // Decimal digits of quantities ("AA"/"iStrsQuanDecDgt").
  int32_t giStrsQuanDecDgt() override;
  // Decimal digits of counts ("AA"/"iNumDecDgt").
  int32_t giNumDecDgt() override;
  // The aggregate and per-row expressions of the availability formula chosen
  // by "ST"/"sCanUseQuantity"; the empty text when the option holds none of
  // the three recognised formulas.
  std::string strSumCurQuantityMethod() override;
  std::string strSumCurNumMethod() override;
  std::string strCurNumMethod() override;

  // ---- On-hand stock (CurrentStock). An empty free attribute matches every
  // value of its column in the queries. Amounts are rounded to the account's
  // digits; on a failure they show it and return 0 (false for flags). ----

  // Available quantity in one warehouse (0 at once for an empty item code).
  double GetQuantity(const std::string& strWhCode, const std::string& strInvCode,
                     const std::string& strFree1, const std::string& strFree2) override;
  // Available count in one warehouse.
  double GetNum(const std::string& strWhCode, const std::string& strInvCode,
                const std::string& strFree1, const std::string& strFree2) override;
  // On-hand quantity / count (iQuantity / iNum only) in one warehouse.
  double GetYWQuantity(const std::string& strWhCode, const std::string& strInvCode,
                       const std::string& strFree1, const std::string& strFree2) override;
  double GetYWNum(const std::string& strWhCode, const std::string& strInvCode,
                  const std::string& strFree1, const std::string& strFree2) override;
  // On-hand quantity over all warehouses.
  double GetYWSumQuantity(const std::string& strInvCode, const std::string& strFree1,
                          const std::string& strFree2) override;
  // Available quantity over all warehouses, or in `strcWhCode` when given.
  double GetSumQuantity(const std::string& strInvCode, const std::string& strFree1,
                        const std::string& strFree2, const std::string& strcWhCode = "") override;
  // Whether taking dblQuantity from the available quantity leaves stock.
  bool StockNotZero(const std::string& strWhCode, const std::string& strInvCode,
                    const std::string& strFree1, const std::string& strFree2, double dblQuantity,
                    double dblNum) override;
  // Changes the on-hand figures of one stock row, inserting it when missing.
  bool ModifyCurrentQuantity(const std::string& strWhCode, const std::string& strInvCode,
                             const std::string& strFree1, const std::string& strFree2,
                             double dblQuantity, double dblNum, double fOutQuantity = 0,
                             double fOutNum = 0, double fInQuantity = 0, double fInNum = 0,
                             double iOldQuantity = 0) override;
  // The item's maximum, safety and minimum stock; always returns 0.
  int16_t GetTopAndLowStock(const std::string& strInvCode, double& dblTop, double& dblSafe,
                            double& dblLow) override;
  // 1 above the maximum, -1 below the minimum, 0 otherwise.
  int16_t CheckSafeLowTopStock(const std::string& strWhCode, const std::string& strInvCode,
                               const std::string& strFree1, const std::string& strFree2,
                               double dblQuantity, double dblNum, double& dblAllowQuantity,
                               int16_t CheckStyle = 0,
                               double* dblCurSumQuantity = nullptr) override;

  // ---- Inbound rows and batches (RdRecords, MainBatch) ----

  double GetSumOutQuantity(int32_t lngInVouchID) override;
  double GetSumOutNum(int32_t lngInVouchID) override;
  double GetAllowOutQuantity(int32_t lngInVouchID) override;
  double GetAllowOutNum(int32_t lngInVouchID) override;
  bool BatchHaveNotOut(int32_t lngInVouchID) override;
  bool BatchAllowEditQuantity(int32_t lngInVouchID, double dblQuantity, double dblNum) override;
  bool SumOutIsPositive(int32_t lngInVouchID, double dblQuantity, double dblNum) override;
  bool IsOutComplete(int32_t lngInVouchID) override;
  bool BatchAllowOut(int32_t lngInVouchID, double& dblQuantity, double& dblNum) override;
  bool ModifyInVouchSumOut(int32_t lngInVouchID, double dblQuantity, double dblNum) override;
  bool BatchModifySumOut(int32_t lngInVouchID, double dblQuantity, double dblNum) override;
  bool SetOutComplete(int32_t lngInVouchID, bool blnAllOut) override;
  bool ModifyMainBatch(const std::string& strWhCode, const std::string& strInvCode,
                       const std::string& strFree1, const std::string& strFree2,
                       int32_t lngInVouchID) override;
  bool DeleteMainBatch(int32_t lngInVouchID) override;

 private:
  // The object's state and the helpers its operations share
  // (stock/stock_rep.h).
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

}  // namespace quorstock

#endif  // QUORSTOCK_CLS_STOCK_H_
