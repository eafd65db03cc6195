#ifndef QUORSTOCK_TESTS_C_CHECK_H_
#define QUORSTOCK_TESTS_C_CHECK_H_

/* The check macro of the C tests: counts a failure and says where, then
   goes on, so one run reports every broken case. */

#include <stdio.h>

static int failures = 0;

#define CHECK(cond, ...)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      ++failures;                                                              \
      fprintf(stderr, "%s:%d: CHECK(%s) failed: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                                            \
      fprintf(stderr, "\n");                                                   \
    }                                                                          \
  } while (0)

#endif /* QUORSTOCK_TESTS_C_CHECK_H_ */
