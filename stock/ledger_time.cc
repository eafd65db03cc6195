#include "stock/ledger_time.h"

#include <cstdio>

#include "quorstock/failure.h"

namespace quorstock {
namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// algorithm), and back.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

int DaysInMonth(int64_t y, int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool AtEnd() const { return pos_ == text_.size(); }
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  // Exactly `n` digits.
  bool Digits(int n, int64_t& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') return false;
      out = out * 10 + (text_[pos_++] - '0');
    }
    return true;
  }
  // One or more digits of a fraction: the first six as microseconds, and
  // whether any after them is not 0.
  bool Fraction(int64_t& micros, bool& finer) {
    micros = 0;
    finer = false;
    int n = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      const int digit = text_[pos_++] - '0';
      if (n < 6) {
        micros = micros * 10 + digit;
      } else if (digit != 0) {
        finer = true;
      }
      ++n;
    }
    for (int i = n; i < 6; ++i) micros *= 10;
    return n > 0;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

[[noreturn]] void Malformed(std::string_view text) {
  throw Failure(kInvalidArgument,
                "'" + std::string(text) +
                    "' is no time: give an ISO 8601 date or date and time in UTC, such as "
                    "2026-12-01 or 2026-12-01T18:00:00Z.");
}

}  // namespace

LedgerTime ParseLedgerTime(std::string_view text) {
  Reader r(text);
  int64_t y, mo, d, h = 0, mi = 0, s = 0, micros = 0;
  bool finer = false;
  if (!r.Digits(4, y) || !r.Take('-') || !r.Digits(2, mo) || !r.Take('-') || !r.Digits(2, d)) {
    Malformed(text);
  }
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo)) Malformed(text);
  int64_t offset_minutes = 0;
  if (r.Take('T') || r.Take('t') || r.Take(' ')) {
    if (!r.Digits(2, h) || !r.Take(':') || !r.Digits(2, mi)) Malformed(text);
    if (r.Take(':')) {
      if (!r.Digits(2, s)) Malformed(text);
      if ((r.Take('.') || r.Take(',')) && !r.Fraction(micros, finer)) Malformed(text);
    }
    if (h > 23 || mi > 59 || s > 59) Malformed(text);
    if (r.Take('Z') || r.Take('z')) {
      // UTC already
    } else if (r.Peek('+') || r.Peek('-')) {
      const int sign = r.Take('-') ? -1 : (r.Take('+'), 1);
      int64_t oh, om;
      if (!r.Digits(2, oh)) Malformed(text);
      r.Take(':');
      if (!r.Digits(2, om) || oh > 23 || om > 59) Malformed(text);
      offset_minutes = sign * (oh * 60 + om);
    }
  }
  if (!r.AtEnd()) Malformed(text);
  LedgerTime t;
  t.micros = DaysFromCivil(y, mo, d) * kMicrosPerDay +
             ((h * 60 + mi - offset_minutes) * 60 + s) * kMicrosPerSecond + micros;
  t.below_micro = finer;
  return t;
}

std::string IsoTime(int64_t micros) {
  int64_t days = micros / kMicrosPerDay;
  int64_t rest = micros % kMicrosPerDay;
  if (rest < 0) {
    rest += kMicrosPerDay;
    --days;
  }
  int64_t y, m, d;
  CivilFromDays(days, y, m, d);
  const int64_t seconds = rest / kMicrosPerSecond;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%06lldZ",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                static_cast<long long>(seconds % 60),
                static_cast<long long>(rest % kMicrosPerSecond));
  return buf;
}

std::string TimeBound(Dialect dialect, const LedgerTime& time, bool upper) {
  // The servers' timestamp types begin at year 1000 (MariaDB's datetime);
  // no movement is older, and an earlier bound would read as NULL there.
  static const int64_t kEarliest = DaysFromCivil(1000, 1, 1) * kMicrosPerDay;
  int64_t micros = time.micros < kEarliest ? kEarliest : time.micros;
  if (dialect == Dialect::kSqlite) {
    constexpr int64_t kMilli = 1000;
    int64_t floor = micros - ((micros % kMilli) + kMilli) % kMilli;
    if (!upper && (floor != micros || time.below_micro)) floor += kMilli;
    std::string iso = IsoTime(floor);
    // SQLite's strftime('%f') writes milliseconds: "SS.sssZ".
    iso.erase(iso.size() - 4, 3);
    return iso;
  }
  if (!upper && time.below_micro) ++micros;
  std::string iso = IsoTime(micros);
  iso[10] = ' ';
  iso.pop_back();
  return iso;
}

const char* TimeMarker(Dialect dialect) {
  switch (dialect) {
    case Dialect::kPostgreSql:
      return "CAST(? AS timestamp)";
    case Dialect::kMariaDb:
      return "CAST(? AS datetime(6))";
    case Dialect::kSqlServer:
      return "CAST(? AS datetime2)";
    case Dialect::kSqlite:
      break;  // the time is text, compared as text
  }
  return "?";
}

void AppendTime(Statement& st, Dialect dialect, const std::string& bound) {
  const std::string_view marker = TimeMarker(dialect);
  const size_t at = marker.find('?');
  st << marker.substr(0, at);
  st.Bind(bound);
  st << marker.substr(at + 1);
}

}  // namespace quorstock
