/*
 * Describes and runs the operations a host can call by name or by dispatch number on a _clsStock.
 * Operations() holds the one table of OperationSpec entries, and FindOperation looks entries up in
 * it. Invoke first runs BindArguments, which checks the argument count, fills in omitted trailing
 * arguments from their defaults, and converts each value to its parameter's type. It then calls
 * the entry's invoke function with the bound arguments. Every type or count fault is thrown as a
 * Failure that names the argument and the operation.
 */
#include "quorstock/dispatch.h"

#include <algorithm>
#include <cmath>

#include "platform/text.h"
#include "quorstock/failure.h"

namespace quorstock {

// Called only by Operations, and only once, to fill the shared table.
std::vector<OperationSpec> BuildOperationTable();

const char* ParamTypeName(ParamType type) {
  switch (type) {
    case ParamType::kText:
      return "text";
    case ParamType::kDouble:
      return "double";
    case ParamType::kBoolean:
      return "boolean";
    case ParamType::kInt16:
      return "int16";
    case ParamType::kInt32:
      return "int32";
    case ParamType::kObject:
      return "object";
  }
  // Reached only for a value outside the enumerators, so such a value is reported as text.
  return "text";
}

const std::vector<OperationSpec>& Operations() {
  // A function-local static is built on first use, and its initialisation is thread-safe. Every
  // later call returns the same vector, so the pointers that FindOperation returns stay valid.
  static const std::vector<OperationSpec> table = BuildOperationTable();
  return table;
}

const OperationSpec* FindOperation(std::string_view name) {
  for (const auto& op : Operations()) {
    // Names match without regard to case. The scan is linear, and the first entry that matches
    // wins.
    if (EqualsIgnoreCase(op.name, name)) {
      return &op;
    }
  }
  return nullptr;
}

const OperationSpec* FindOperation(int32_t dispid) {
  for (const auto& op : Operations()) {
    if (op.dispid == dispid) return &op;
  }
  return nullptr;
}

Value ConvertArgument(const Value& value, ParamType type) {
  switch (type) {
    case ParamType::kText:
      // An empty value becomes an empty string here, so ToText is never asked to convert it.
      if (value.IsEmpty()) return Value(std::string());
      return Value(value.ToText());
    case ParamType::kDouble:
      return Value(value.ToDouble());
    case ParamType::kBoolean:
      return Value(value.ToBool());
    case ParamType::kInt16:
      return Value(value.ToInt16());
    case ParamType::kInt32:
      return Value(value.ToInt32());
    case ParamType::kObject:
      // Object parameters are never converted. BindArguments checks them by their object pointer
      // instead.
      return value;
  }
  return value;
}

namespace {

size_t RequiredCount(const OperationSpec& op) {
  size_t required = 0;
  for (const auto& p : op.params) {
    if (!p.optional) ++required;
  }
  return required;
}

}  // namespace

Failure WrongArgumentCount(const OperationSpec& op, size_t given) {
  const size_t required = RequiredCount(op);
  // For example, with 4 required parameters out of 6 and 2 given, the message reads "takes 4 to 6,
  // 2 given". With all 6 required, it reads "takes 6, 2 given".
  return Failure(kWrongArgCount,
                 "Wrong number of arguments: " + op.name + " takes " +
                     (required == op.params.size()
                          ? std::to_string(required)
                          : std::to_string(required) + " to " + std::to_string(op.params.size())) +
                     ", " + std::to_string(given) + " given");
}

void BindArguments(const OperationSpec& op, std::vector<Argument>& args) {
  if (args.size() < RequiredCount(op) || args.size() > op.params.size()) {
    throw WrongArgumentCount(op, args.size());
  }
  for (size_t i = 0; i < op.params.size(); ++i) {
    const ParamSpec& p = op.params[i];
    // Each omitted trailing argument gets its parameter's default and no object. A later step
    // converts it like any other argument.
    if (i >= args.size()) args.push_back(Argument{p.default_value, nullptr});
    const auto mismatch = [&](const char* expected) {
      return Failure(kTypeMismatch, "Type mismatch (argument " + p.name + " of " + op.name +
                                        ", expected " + expected + ")");
    };
    // A kit where a value belongs, or a value where the kit belongs, is the
    // same fault either way round: the argument has the wrong type.
    if (p.type == ParamType::kObject) {
      if (!args[i].object) throw mismatch("a kit");
      continue;
    }
    if (args[i].object) throw mismatch(ParamTypeName(p.type));
    // An empty value that the host did pass in an optional position also falls back to the
    // default. In a required position, an empty value goes on to conversion as it is.
    if (args[i].value.IsEmpty() && p.optional) args[i].value = p.default_value;
    // A whole number is what an integer parameter takes: rounding 501.5 to
    // a row id would post to another row, and a truth value is no count.
    if (p.type == ParamType::kInt16 || p.type == ParamType::kInt32) {
      const Value& given = args[i].value;
      // A boolean is refused before conversion, because ToInt16 or ToInt32 might otherwise turn it
      // into a number.
      if (given.kind() == Value::Kind::kBoolean) throw mismatch("a whole number");
      if (given.kind() == Value::Kind::kDouble || given.kind() == Value::Kind::kText) {
        double number = 0;
        try {
          number = given.ToDouble();
        } catch (const Failure&) {
          // Text that does not parse as a number skips the fraction test. ConvertArgument then
          // fails on it and reports its own failure number.
          number = 0;  // the conversion below reports it with its own number
        }
        // A value of 501.5 is refused, while 501.0 passes and converts to 501. NaN and infinity
        // skip this test and are left to the conversion.
        if (std::isfinite(number) && number != std::trunc(number)) {
          throw mismatch("a whole number");
        }
      }
    }
    try {
      args[i].value = ConvertArgument(args[i].value, p.type);
    } catch (const Failure& f) {
      throw Failure(f.number(), f.description() + " (argument " + p.name + " of " + op.name +
                                    ", expected " + ParamTypeName(p.type) + ")");
    }
  }
}

Value Invoke(_clsStock& target, const OperationSpec& op, std::vector<Argument>& args) {
  BindArguments(op, args);
  return op.invoke(target, args);
}

}  // namespace quorstock
