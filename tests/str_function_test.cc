#include "dataaccess/sqlite/str_function.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quorstock {
namespace {

std::string RightJustified(const std::string& text, size_t width) {
  return std::string(width - text.size(), ' ') + text;
}

struct StrCase {
  double x;
  int length;
  int decimals;
  std::optional<std::string> expected;
};

TEST(SqlServerStrTest, FormatsLikeSqlServer) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  const std::vector<StrCase> cases = {
      {123.45, 6, 2, "123.45"},
      {123.45, 6, 1, " 123.5"},
      {123.456, 5, 2, "123.5"},
      {12345, 3, 0, "***"},
      {-12, 3, 0, "-12"},
      {-123, 3, 0, "***"},
      {0, 10, 0, "         0"},
      {-0.0, 3, 0, "  0"},
      {0.5, 3, 1, "0.5"},
      // Half away from zero, on the decimal form rather than the binary one.
      {2.5, 20, 0, RightJustified("3", 20)},
      {-2.5, 5, 0, "   -3"},
      {2.345, 20, 2, RightJustified("2.35", 20)},
      {-2.345, 20, 2, RightJustified("-2.35", 20)},
      {0.005, 20, 2, RightJustified("0.01", 20)},
      {0.004, 20, 2, RightJustified("0.00", 20)},
      {-0.004, 20, 2, RightJustified("0.00", 20)},
      {1234567890123456789.0, 20, 0, " 1234567890123460000"},
      // The decimal form is rounded once from the binary value, halves away
      // from zero: an exact tie at the 16th digit goes up, not to even, and
      // 2.344999999999995 stays below 2.345.
      {1000000000000005.0, 20, 0, "    1000000000000010"},
      {-1000000000000005.0, 20, 0, "   -1000000000000010"},
      {2.344999999999995, 20, 2, RightJustified("2.34", 20)},
      {0.004999999999999995, 20, 2, RightJustified("0.00", 20)},
      {1e20, 25, 0, RightJustified("100000000000000000000", 25)},
      {1e-20, 5, 2, " 0.00"},
      // Dropping decimals can carry into the whole part.
      {99.96, 4, 2, " 100"},
      {99.996, 5, 3, "100.0"},
      {9.6, 1, 0, "*"},
      {999.95, 5, 1, " 1000"},
      // Each width rounds the original digits: 1.2449 is 1.24, not 1.245 rounded again.
      {1.2449, 4, 3, "1.24"},
      // Decimals are capped at 16; a negative count means none.
      {1.0 / 3, 20, 16, "  0.3333333333333330"},
      {1.0 / 3, 20, 40, "  0.3333333333333330"},
      {2.5, 5, -1, "    3"},
      {1, 8000, 0, RightJustified("1", 8000)},
      {1, 0, 0, std::nullopt},
      {1, 8001, 0, std::nullopt},
      {1, -5, 0, std::nullopt},
      {kNan, 10, 2, std::nullopt},
      {kInfinity, 10, 2, std::nullopt},
      {-kInfinity, 10, 2, std::nullopt},
  };
  for (const StrCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "STR(" << c.x << ", " << c.length << ", " << c.decimals << ")");
    EXPECT_EQ(SqlServerStr(c.x, c.length, c.decimals), c.expected);
  }
}

TEST(RegisterStrFunctionTest, ServesAllArgumentCountsAndNull) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(RegisterStrFunction(db), SQLITE_OK);

  const char* kQuery =
      "SELECT LTRIM(STR(2.345,20,2)), STR(NULL,20,2), STR(12345,3), STR(2.5), STR('12.5','6','1'),"
      " STR(1,NULL), STR(1,10,NULL), STR(1,100000)";
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, kQuery, -1, &statement, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  std::vector<std::optional<std::string>> row;
  for (int i = 0; i < sqlite3_column_count(statement); ++i) {
    if (sqlite3_column_type(statement, i) == SQLITE_NULL) {
      row.push_back(std::nullopt);
    } else {
      row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, i)));
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);

  const std::vector<std::optional<std::string>> expected = {
      "2.35", std::nullopt, "***", "         3", "  12.5", std::nullopt, std::nullopt, std::nullopt,
  };
  EXPECT_EQ(row, expected);
}

}  // namespace
}  // namespace quorstock
