/*
 * Declares the C++ face of the stock service as an abstract class with no data, every operation
 * pure virtual, so a host holds an implementation only through a _clsStock pointer or reference.
 * Most quantity queries and updates are keyed by the four texts strWhCode, strInvCode, strFree1
 * and strFree2. The batch operations are keyed by a single int32_t lngInVouchID. Init is the one
 * operation that takes the kit, and it takes it as shared ownership.
 */
#ifndef QUORSTOCK_STOCK_INTERFACE_H_
#define QUORSTOCK_STOCK_INTERFACE_H_

// _clsStock: the interface of the stock service for hosts written in C++.
// clsStock implements it; a host that codes against the interface can be
// handed any implementation (a test double, a proxy). The operations, their
// parameters and their failure convention are documented on clsStock in
// quorstock/cls_stock.h; parameters passed by non-const reference (or, for
// the optional dblCurSumQuantity, by pointer) are written back.

#include <cstdint>
#include <memory>
#include <string>

namespace quorstock {

// Only declared: Init names Kit solely inside std::shared_ptr, which needs no complete type in a
// declaration, so this header does not pull in the kit's definition.
class Kit;

class _clsStock {  // NOLINT: the published name
 public:
  // Virtual, so deleting an implementation through a _clsStock pointer or a
  // std::unique_ptr<_clsStock> runs the implementation's own destructor.
  virtual ~_clsStock() = default;

  // Passing a std::shared_ptr lets an implementation keep the kit alive for as long as it holds
  // the pointer, sharing ownership with the host.
  virtual bool Init(std::shared_ptr<Kit> QuorData) = 0;
  virtual std::string GetInformation(const std::string& cSysId, const std::string& cName) = 0;
  virtual int32_t giStrsQuanDecDgt() = 0;
  virtual int32_t giNumDecDgt() = 0;
  virtual std::string strSumCurQuantityMethod() = 0;
  virtual std::string strSumCurNumMethod() = 0;
  virtual std::string strCurNumMethod() = 0;
  virtual double GetQuantity(const std::string& strWhCode, const std::string& strInvCode,
                             const std::string& strFree1, const std::string& strFree2) = 0;
  virtual double GetNum(const std::string& strWhCode, const std::string& strInvCode,
                        const std::string& strFree1, const std::string& strFree2) = 0;
  virtual double GetYWQuantity(const std::string& strWhCode, const std::string& strInvCode,
                               const std::string& strFree1, const std::string& strFree2) = 0;
  virtual double GetYWNum(const std::string& strWhCode, const std::string& strInvCode,
                          const std::string& strFree1, const std::string& strFree2) = 0;
  virtual double GetYWSumQuantity(const std::string& strInvCode, const std::string& strFree1,
                                  const std::string& strFree2) = 0;
  // Default arguments of a virtual function come from the static type of the call, so a call
  // through _clsStock always gets "" here, whatever default an implementation declares.
  virtual double GetSumQuantity(const std::string& strInvCode, const std::string& strFree1,
                                const std::string& strFree2,
                                const std::string& strcWhCode = "") = 0;
  virtual bool StockNotZero(const std::string& strWhCode, const std::string& strInvCode,
                            const std::string& strFree1, const std::string& strFree2,
                            double dblQuantity, double dblNum) = 0;
  // The same static binding holds for these five zero defaults: calls through the interface pass 0
  // unless the caller gives a value.
  virtual bool ModifyCurrentQuantity(const std::string& strWhCode, const std::string& strInvCode,
                                     const std::string& strFree1, const std::string& strFree2,
                                     double dblQuantity, double dblNum, double fOutQuantity = 0,
                                     double fOutNum = 0, double fInQuantity = 0, double fInNum = 0,
                                     double iOldQuantity = 0) = 0;
  virtual int16_t GetTopAndLowStock(const std::string& strInvCode, double& dblTop, double& dblSafe,
                                    double& dblLow) = 0;
  // dblCurSumQuantity defaults to nullptr, so an implementation receives a null pointer whenever
  // the caller leaves it out.
  virtual int16_t CheckSafeLowTopStock(const std::string& strWhCode, const std::string& strInvCode,
                                       const std::string& strFree1, const std::string& strFree2,
                                       double dblQuantity, double dblNum, double& dblAllowQuantity,
                                       int16_t CheckStyle = 0,
                                       double* dblCurSumQuantity = nullptr) = 0;
  virtual double GetSumOutQuantity(int32_t lngInVouchID) = 0;
  virtual double GetSumOutNum(int32_t lngInVouchID) = 0;
  virtual double GetAllowOutQuantity(int32_t lngInVouchID) = 0;
  virtual double GetAllowOutNum(int32_t lngInVouchID) = 0;
  virtual bool BatchHaveNotOut(int32_t lngInVouchID) = 0;
  virtual bool BatchAllowEditQuantity(int32_t lngInVouchID, double dblQuantity, double dblNum) = 0;
  virtual bool SumOutIsPositive(int32_t lngInVouchID, double dblQuantity, double dblNum) = 0;
  virtual bool IsOutComplete(int32_t lngInVouchID) = 0;
  virtual bool BatchAllowOut(int32_t lngInVouchID, double& dblQuantity, double& dblNum) = 0;
  virtual bool ModifyInVouchSumOut(int32_t lngInVouchID, double dblQuantity, double dblNum) = 0;
  virtual bool BatchModifySumOut(int32_t lngInVouchID, double dblQuantity, double dblNum) = 0;
  virtual bool SetOutComplete(int32_t lngInVouchID, bool blnAllOut) = 0;
  virtual bool ModifyMainBatch(const std::string& strWhCode, const std::string& strInvCode,
                               const std::string& strFree1, const std::string& strFree2,
                               int32_t lngInVouchID) = 0;
  virtual bool DeleteMainBatch(int32_t lngInVouchID) = 0;
};

}  // namespace quorstock

#endif  // QUORSTOCK_STOCK_INTERFACE_H_
