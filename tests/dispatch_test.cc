// The operation table and calls by name or dispatch id.

#include "quorstock/dispatch.h"

#include <gtest/gtest.h>

#include <set>

#include "quorstock/failure.h"
#include "tests/test_support.h"

namespace quorstock::testing {
namespace {

TEST(OperationTableTest, NamesAndDispatchIdsAreUniqueAndFindable) {
  std::set<int32_t> ids;
  std::set<std::string> names;
  for (const auto& op : Operations()) {
    EXPECT_TRUE(ids.insert(op.dispid).second) << op.name;
    EXPECT_TRUE(names.insert(op.name).second) << op.name;
    EXPECT_EQ(FindOperation(op.dispid), &op);
    std::string upper = op.name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(FindOperation(upper), &op);
    bool seen_optional = false;
    for (const auto& p : op.params) {
      EXPECT_TRUE(!seen_optional || p.optional) << op.name << ": optional parameters trail";
      seen_optional = seen_optional || p.optional;
    }
  }
  EXPECT_EQ(FindOperation("NoSuchOperation"), nullptr);
  EXPECT_EQ(FindOperation(int32_t{0x12345}), nullptr);
  ASSERT_NE(FindOperation("giNumDecDgt"), nullptr);
  EXPECT_EQ(FindOperation("giNumDecDgt")->dispid, 0x60030044);
}

class DispatchTest : public AccountTest {
 protected:
  Value Call(std::string_view name, std::vector<Argument> args) {
    const OperationSpec* op = FindOperation(name);
    if (op == nullptr) {
      ADD_FAILURE() << "no operation " << name;
      return Value();
    }
    return Invoke(*stock_, *op, args);
  }
  int CallFailure(std::string_view name, std::vector<Argument> args) {
    try {
      Call(name, std::move(args));
    } catch (const Failure& f) {
      return f.number();
    }
    return 0;
  }
};

TEST_P(DispatchTest, CallsConvertArgumentsToTheirDeclaredTypes) {
  EXPECT_EQ(Call("getinformation", {{Value("AA")}, {Value("iNumDecDgt")}}).AsText(), "2");
  EXPECT_EQ(Call("GIsTRSqUANdECdGT", {}).AsInt32(), 2);
  // A number given for a text parameter is passed as its text.
  SetOption("7", "8", "seven-eight");
  EXPECT_EQ(Call("GetInformation", {{Value(int32_t{7})}, {Value(8.0)}}).AsText(), "seven-eight");
  EXPECT_TRUE(Call("Init", {{Value(), kit_}}).AsBool());
  // A whole number given as a double or a text is a whole number.
  EXPECT_EQ(Call("GetAllowOutQuantity", {{Value(12345.0)}}).AsDouble(), 0.0);
  EXPECT_EQ(Call("GetAllowOutQuantity", {{Value("12345")}}).AsDouble(), 0.0);
}

// The numbers are those the C interface reports for the same calls: one
// binding serves both.
TEST_P(DispatchTest, WrongCallsFailWithDispatchNumbers) {
  struct Case {
    const char* name;
    std::vector<Argument> args;
    int failure;
  } cases[] = {
      {"GetInformation", {{Value("AA")}}, kWrongArgCount},
      {"giNumDecDgt", {{Value(1.0)}}, kWrongArgCount},
      {"Init", {}, kWrongArgCount},
      {"Init", {{Value("not a kit")}}, kTypeMismatch},
      {"Init", {{Value::Null()}}, kTypeMismatch},
      {"GetInformation", {{Value("AA")}, {Value(), kit_}}, kTypeMismatch},
      {"GetInformation", {{Value::Null()}, {Value("x")}}, kInvalidUseOfNull},
      {"GetTopAndLowStock",
       {{Value("A01")}, {Value("abc")}, {Value(0.0)}, {Value(0.0)}},
       kTypeMismatch},
      // An integer parameter takes whole numbers only: 501.5 must not post
      // to row 502, and a truth value is no row id.
      {"ModifyInVouchSumOut", {{Value(501.5)}, {Value(1.0)}, {Value(0.0)}}, kTypeMismatch},
      {"ModifyInVouchSumOut", {{Value("501.5")}, {Value(1.0)}, {Value(0.0)}}, kTypeMismatch},
      {"ModifyInVouchSumOut", {{Value(true)}, {Value(1.0)}, {Value(0.0)}}, kTypeMismatch},
      {"GetAllowOutQuantity", {{Value(-0.25)}}, kTypeMismatch},
      // Failures the operation passes on reach the caller with their own number.
      {"GetInformation", {{Value("AA")}, {Value("none")}}, kNoCurrentRecord},
  };
  for (auto& c : cases) {
    EXPECT_EQ(CallFailure(c.name, c.args), c.failure) << c.name << " #" << &c - cases;
  }
}

// A C++ host may hold the service by its interface only.
TEST_P(DispatchTest, TheInterfaceReachesTheService) {
  Exec("INSERT INTO Inventory (cInvCode, iTopSum, iLowSum, iSafeNum) VALUES (?, 100, 10, 20)",
       {"A01"});
  _clsStock& service = *stock_;
  double top = -1, safe = -1, low = -1;
  EXPECT_EQ(service.GetTopAndLowStock("A01", top, safe, low), 0);
  EXPECT_EQ(top, 100);
  EXPECT_EQ(safe, 20);
  EXPECT_EQ(low, 10);
  EXPECT_EQ(service.giNumDecDgt(), 2);
  std::unique_ptr<_clsStock> owned = std::make_unique<clsStock>();
  EXPECT_EQ(owned->GetQuantity("01", "A01", "", ""), 0) << "before Init: neutral result";
}

// Stands in for the service: records what CheckSafeLowTopStock received and
// writes back figures of its own. Every other operation answers neutrally.
class RecordingStock : public _clsStock {
 public:
  struct Received {
    std::string wh, inv, free1, free2;
    double quantity = 0, num = 0, allow = 0;
    int16_t style = -1;
    double current = -1;  // -1: no figure to write back was passed
  };
  Received received;
  int calls = 0;

  int16_t CheckSafeLowTopStock(const std::string& wh, const std::string& inv,
                               const std::string& free1, const std::string& free2, double quantity,
                               double num, double& allow, int16_t style, double* current) override {
    ++calls;
    received = {wh, inv, free1, free2, quantity, num, allow, style, current ? *current : -1};
    allow = 7.5;
    if (current) *current = 42;
    return -1;
  }

  bool Init(std::shared_ptr<Kit>) override { return false; }
  std::string GetInformation(const std::string&, const std::string&) override { return ""; }
  int32_t giStrsQuanDecDgt() override { return 0; }
  int32_t giNumDecDgt() override { return 0; }
  std::string strSumCurQuantityMethod() override { return ""; }
  std::string strSumCurNumMethod() override { return ""; }
  std::string strCurNumMethod() override { return ""; }
  double GetQuantity(const std::string&, const std::string&, const std::string&,
                     const std::string&) override {
    return 0;
  }
  double GetNum(const std::string&, const std::string&, const std::string&,
                const std::string&) override {
    return 0;
  }
  double GetYWQuantity(const std::string&, const std::string&, const std::string&,
                       const std::string&) override {
    return 0;
  }
  double GetYWNum(const std::string&, const std::string&, const std::string&,
                  const std::string&) override {
    return 0;
  }
  double GetYWSumQuantity(const std::string&, const std::string&, const std::string&) override {
    return 0;
  }
  double GetSumQuantity(const std::string&, const std::string&, const std::string&,
                        const std::string&) override {
    return 0;
  }
  bool StockNotZero(const std::string&, const std::string&, const std::string&, const std::string&,
                    double, double) override {
    return false;
  }
  bool ModifyCurrentQuantity(const std::string&, const std::string&, const std::string&,
                             const std::string&, double, double, double, double, double, double,
                             double) override {
    return false;
  }
  int16_t GetTopAndLowStock(const std::string&, double&, double&, double&) override { return 0; }
  double GetSumOutQuantity(int32_t) override { return 0; }
  double GetSumOutNum(int32_t) override { return 0; }
  double GetAllowOutQuantity(int32_t) override { return 0; }
  double GetAllowOutNum(int32_t) override { return 0; }
  bool BatchHaveNotOut(int32_t) override { return false; }
  bool BatchAllowEditQuantity(int32_t, double, double) override { return false; }
  bool SumOutIsPositive(int32_t, double, double) override { return false; }
  bool IsOutComplete(int32_t) override { return false; }
  bool BatchAllowOut(int32_t, double&, double&) override { return false; }
  bool ModifyInVouchSumOut(int32_t, double, double) override { return false; }
  bool BatchModifySumOut(int32_t, double, double) override { return false; }
  bool SetOutComplete(int32_t, bool) override { return false; }
  bool ModifyMainBatch(const std::string&, const std::string&, const std::string&,
                       const std::string&, int32_t) override {
    return false;
  }
  bool DeleteMainBatch(int32_t) override { return false; }
};

// The table drives any implementation of the interface: the arguments reach
// it converted, left-out optional ones take their defaults, and what it
// writes back comes back in the arguments.
TEST(OperationTableTest, DrivesAnyImplementationOfTheInterface) {
  RecordingStock stand_in;
  std::vector<Argument> args = {{Value(int32_t{1})}, {Value("A01")},      {Value("")}, {Value()},
                                {Value("2.5")},      {Value(int32_t{3})}, {Value(0.0)}};
  const Value result = Invoke(stand_in, *FindOperation("CheckSafeLowTopStock"), args);
  EXPECT_EQ(result, Value(int16_t{-1}));
  ASSERT_EQ(stand_in.calls, 1);
  const RecordingStock::Received& got = stand_in.received;
  EXPECT_EQ(got.wh, "1");
  EXPECT_EQ(got.inv, "A01");
  EXPECT_EQ(got.free1, "");
  EXPECT_EQ(got.free2, "") << "an Empty argument reaches a text parameter as the empty text";
  EXPECT_EQ(got.quantity, 2.5);
  EXPECT_EQ(got.num, 3);
  EXPECT_EQ(got.style, 0) << "left-out CheckStyle takes its default";
  EXPECT_EQ(got.current, 0) << "the written-back optional is passed, with its default";
  ASSERT_EQ(args.size(), 9u);
  EXPECT_EQ(args[6].value, Value(7.5));
  EXPECT_EQ(args[8].value, Value(42.0));
}

TEST(ConvertArgumentTest, TableOfConversions) {
  struct Case {
    Value in;
    ParamType type;
    Value out;
    int failure;
  } cases[] = {
      {Value("2.5"), ParamType::kDouble, Value(2.5), 0},
      {Value("1,234.5"), ParamType::kDouble, Value(1234.5), 0},
      {Value("abc"), ParamType::kDouble, Value(), kTypeMismatch},
      {Value(int32_t{40000}), ParamType::kInt16, Value(), kOverflow},
      {Value(2.5), ParamType::kInt16, Value(int16_t{2}), 0},
      {Value(-1.0), ParamType::kBoolean, Value(true), 0},
      {Value("False"), ParamType::kBoolean, Value(false), 0},
      {Value(), ParamType::kText, Value(""), 0},
      {Value(true), ParamType::kInt32, Value(int32_t{-1}), 0},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(ConvertArgument(c.in, c.type), c.out) << ParamTypeName(c.type);
      EXPECT_EQ(c.failure, 0);
    } catch (const Failure& f) {
      EXPECT_EQ(f.number(), c.failure) << f.description();
    }
  }
}

INSTANTIATE_ENGINE_TESTS(DispatchTest);

}  // namespace
}  // namespace quorstock::testing
