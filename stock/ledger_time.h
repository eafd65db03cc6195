#ifndef QUORSTOCK_STOCK_LEDGER_TIME_H_
#define QUORSTOCK_STOCK_LEDGER_TIME_H_

// Times of the movement ledger: ISO 8601 texts read into microseconds since
// 1970 (UTC), and written back as each dialect's schema stores and compares
// them. Pure; thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "dataaccess/dialect.h"
#include "quorstock/statement.h"

namespace quorstock {

struct LedgerTime {
  int64_t micros = 0;        // floor of the instant, in microseconds since 1970 UTC
  bool below_micro = false;  // the text named a fraction finer than that
};

// Reads "YYYY-MM-DD", optionally followed by "T" (or a blank) and
// "HH:MM[:SS[.fraction]]", optionally followed by "Z" or an offset
// "+HH:MM" / "-HH:MM" / "+HHMM". Years 0001 to 9999. Throws Failure(5)
// naming the text and the form expected.
LedgerTime ParseLedgerTime(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.ffffffZ".
std::string IsoTime(int64_t micros);

// The instant as a bound of a comparison with the stored time in an
// account of `dialect`: SQLite's schema stores text with milliseconds, the
// servers' a timestamp with microseconds. An upper bound (stored <= bound)
// is rounded down to the stored precision, a lower bound (stored >= bound)
// up, so that neither takes in an instant the time excludes.
std::string TimeBound(Dialect dialect, const LedgerTime& time, bool upper);

// The SQL that stands for a bound time parameter in `dialect`, to compare
// with dMoveTime as the column's own type.
const char* TimeMarker(Dialect dialect);

// Appends TimeMarker(dialect) with `bound` bound at its "?".
void AppendTime(Statement& st, Dialect dialect, const std::string& bound);

}  // namespace quorstock

#endif  // QUORSTOCK_STOCK_LEDGER_TIME_H_
