#ifndef QUORSTOCK_HOST_OPERATION_TABLE_H_
#define QUORSTOCK_HOST_OPERATION_TABLE_H_

// Helpers for the rows of the operation table: reading converted arguments
// and writing back by-reference ones. Each area of the service adds its rows
// in its own file through an Add...Operations function.

#include <string>
#include <vector>

#include "quorstock/dispatch.h"

namespace quorstock::table {

inline const std::string& Text(std::vector<Argument>& a, size_t i) { return a[i].value.AsText(); }
inline double Double(std::vector<Argument>& a, size_t i) { return a[i].value.AsDouble(); }
inline int32_t Int32(std::vector<Argument>& a, size_t i) { return a[i].value.AsInt32(); }
inline int16_t Int16(std::vector<Argument>& a, size_t i) { return a[i].value.AsInt16(); }
inline bool Bool(std::vector<Argument>& a, size_t i) { return a[i].value.AsBool(); }

// Invokers of the rows that pass their converted arguments straight on, one
// per argument shape, so that a row names its operation rather than repeat
// the argument positions.
template <auto op>  // (int32_t)
Value CallWithInt32(_clsStock& s, std::vector<Argument>& a) {
  return (s.*op)(Int32(a, 0));
}
template <auto op>  // (int32_t, double, double)
Value CallWithInt32AndTwoDoubles(_clsStock& s, std::vector<Argument>& a) {
  return (s.*op)(Int32(a, 0), Double(a, 1), Double(a, 2));
}
template <auto op>  // (text, text, text, text)
Value CallWithFourTexts(_clsStock& s, std::vector<Argument>& a) {
  return (s.*op)(Text(a, 0), Text(a, 1), Text(a, 2), Text(a, 3));
}

inline ParamSpec In(std::string name, ParamType type) {
  return ParamSpec{std::move(name), type, false, false, Value()};
}
inline ParamSpec Out(std::string name, ParamType type) {
  return ParamSpec{std::move(name), type, true, false, Value()};
}
inline ParamSpec Optional(std::string name, ParamType type, Value default_value,
                          bool written = false) {
  return ParamSpec{std::move(name), type, written, true, std::move(default_value)};
}

void AddServiceOperations(std::vector<OperationSpec>& table);
void AddOnHandOperations(std::vector<OperationSpec>& table);
void AddBatchOperations(std::vector<OperationSpec>& table);

}  // namespace quorstock::table

#endif  // QUORSTOCK_HOST_OPERATION_TABLE_H_
