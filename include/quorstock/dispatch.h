#ifndef QUORSTOCK_DISPATCH_H_
#define QUORSTOCK_DISPATCH_H_

// The operation table: every public operation of clsStock declared once,
// with its dispatch id, name, parameters and result type, and an invoker
// that calls it through _clsStock, so the table drives any implementation.
// The command-line host and the C boundary both call through it. The table
// is immutable and may be read from any thread; an invocation runs on the
// calling thread against the object it is given.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorstock/failure.h"
#include "quorstock/kit.h"
#include "quorstock/stock_interface.h"
#include "quorstock/value.h"

namespace quorstock {

enum class ParamType { kText, kDouble, kBoolean, kInt16, kInt32, kObject };

const char* ParamTypeName(ParamType type);  // "text", "double", ...

struct ParamSpec {
  std::string name;
  ParamType type;
  bool written = false;   // the operation writes the argument back
  bool optional = false;  // may be left out; then takes `default_value`
  Value default_value;    // for optional parameters
};

// One argument of a call: a Value, or the kit for an object parameter.
struct Argument {
  Value value;
  std::shared_ptr<Kit> object;
};

struct OperationSpec;
using Invoker = Value (*)(_clsStock& target, std::vector<Argument>& args);

struct OperationSpec {
  int32_t dispid;
  std::string name;
  std::vector<ParamSpec> params;
  ParamType result;
  Invoker invoke;
};

// The whole table, in interface order.
const std::vector<OperationSpec>& Operations();
// By name without regard to case, or by dispatch id; nullptr when unknown.
const OperationSpec* FindOperation(std::string_view name);
const OperationSpec* FindOperation(int32_t dispid);

// Binds `args` to the parameters of `op`, in place: the one binding step of
// every way in (C++ callers, the C interface, the command), so that one fault
// has one number everywhere. Throws Failure 450 for too few or too many
// arguments; 13 for a kit given where a value belongs or anything but a kit
// where the kit belongs; 13, 6 or 94 for a value that does not convert to
// its parameter's type. Fills left-out optional parameters with their
// defaults and converts every value to its parameter's type.
void BindArguments(const OperationSpec& op, std::vector<Argument>& args);

// The Failure 450 that BindArguments throws for `given` arguments to `op`.
Failure WrongArgumentCount(const OperationSpec& op, size_t given);

// BindArguments, then the operation; returns its result. Written parameters
// hold their values on return in `args`. Failures an operation passes on
// (the option getters) propagate as Failure.
Value Invoke(_clsStock& target, const OperationSpec& op, std::vector<Argument>& args);

// Converts one value to a parameter type, as Invoke does.
Value ConvertArgument(const Value& value, ParamType type);

}  // namespace quorstock

#endif  // QUORSTOCK_DISPATCH_H_
