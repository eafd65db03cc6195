#ifndef QUORSTOCK_TESTS_C_VALUES_H_
#define QUORSTOCK_TESTS_C_VALUES_H_

/* Tagged values for the C tests' calls, every other field zeroed. */

#include <string.h>

#include "quorstock/quorstock.h"

static inline quorstock_value text_value(const char* text) {
  quorstock_value v;
  memset(&v, 0, sizeof v);
  v.kind = QUORSTOCK_TEXT;
  v.text = text;
  return v;
}

static inline quorstock_value double_value(double number) {
  quorstock_value v;
  memset(&v, 0, sizeof v);
  v.kind = QUORSTOCK_DOUBLE;
  v.number = number;
  return v;
}

static inline quorstock_value int_value(int32_t kind, int32_t integer) {
  quorstock_value v;
  memset(&v, 0, sizeof v);
  v.kind = kind;
  v.integer = integer;
  return v;
}

static inline quorstock_value object_value(quorstock_kit* kit) {
  quorstock_value v;
  memset(&v, 0, sizeof v);
  v.kind = QUORSTOCK_OBJECT;
  v.object = kit;
  return v;
}

#endif /* QUORSTOCK_TESTS_C_VALUES_H_ */
