#include "dataaccess/sqlite/str_function.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "quorstock/kit.h"
#include "schema/schema.h"
#include "tests/test_support.h"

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
    SCOPED_TRACE(::testing::Message()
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

struct StrArgs {
  double x;
  int length;
  int decimals;
};

// Every engine's STR writes exactly the embedded one's text: the doubles
// are bound, so the database sees the same binary value.
class DatabaseStrTest : public testing::AccountTest {};

TEST_P(DatabaseStrTest, WritesTheEmbeddedText) {
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kTrueMin = std::numeric_limits<double>::denorm_min();
  const std::vector<StrArgs> cases = {
      // Exact binary ties at the 16th digit go away from zero, not to even.
      {100000000000000.5, 20, 2},
      {-100000000000000.5, 20, 2},
      {1000000000000025.0, 20, 0},
      {-1000000000000025.0, 20, 0},
      {1234567890123.125, 20, 3},
      {123456789012.0625, 20, 4},
      {4503599627370497.0 / 4, 20, 2},
      // Exact ties at the places asked for; values just below a tie in
      // binary that read as one in 15 digits.
      {0.5, 5, 0},
      {2.5, 5, 0},
      {-2.5, 5, 0},
      {0.125, 10, 2},
      {-0.375, 10, 2},
      {2.345, 10, 2},
      {-2.345, 10, 2},
      {1.005, 10, 2},
      {2.675, 10, 2},
      {2.344999999999995, 10, 2},
      {0.1 + 0.2, 25, 16},
      {99999999999999.95, 20, 2},
      {-0.004, 10, 2},
      {-0.0, 5, 1},
      {0, 5, 1},
      // Huge and tiny.
      {1e20, 25, 2},
      {-1.2345678901234567e200, 205, 0},
      {kMax, 320, 2},
      {-kMax, 320, 0},
      {1e-300, 20, 16},
      {kTrueMin, 20, 16},
      {2.2250738585072014e-308, 20, 16},
      {1.23456789e-5, 20, 16},
      // Widths that drop decimals, carry, or leave only asterisks.
      {12345.678, 4, 2},
      {-123, 3, 0},
      {99.96, 4, 2},
      {9.6, 1, 0},
      {99999999999999.95, 14, 2},
      {100000000000000.5, 15, 2},
      {1.0 / 3, 20, 40},
      {2.5, 5, -1},
      {1, 0, 0},
      {1, 8001, 0},
  };
  for (const StrArgs& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::setprecision(17) << "STR(" << c.x << ", " << c.length
                                      << ", " << c.decimals << ")");
    Statement st("SELECT STR(");
    st.Bind(Value(c.x));
    st << "," << std::to_string(c.length) << "," << std::to_string(c.decimals) << ")";
    const Value text = kit_->OpenRecordset(st)->Fields(0);
    const std::optional<std::string> expected = SqlServerStr(c.x, c.length, c.decimals);
    if (expected) {
      EXPECT_EQ(text.ToText(), *expected);
    } else {
      EXPECT_TRUE(text.IsNull()) << text.ToText();
    }
  }
}

INSTANTIATE_ENGINE_TESTS(DatabaseStrTest);

// MariaDB's STR on the probe calls, in one statement. The server reads each
// double from its shortest text and hands it back, so that a mismatch
// cannot hide in the transport.
TEST(MariaDbStrTest, AgreesWithTheEmbeddedOneOnRandomAndTiedValues) {
  const char* server = std::getenv("QUORSTOCK_TEST_MARIADB");
  if (server == nullptr || *server == '\0') {
    if (std::getenv("QUORSTOCK_REQUIRE_MARIADB") != nullptr) {
      FAIL() << "QUORSTOCK_REQUIRE_MARIADB is set but QUORSTOCK_TEST_MARIADB is not";
    }
    GTEST_SKIP() << "no test server (QUORSTOCK_TEST_MARIADB)";
  }
  testing::ScratchDatabase db(testing::EngineKind::kMariaDb);
  auto kit = Kit::Open(db.target());
  CreateAccount(kit->connection(), false);

  const std::vector<testing::StrCall> calls = testing::StrProbeCalls();
  std::string list;
  for (const testing::StrCall& call : calls) {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, call.x).ptr;
    list += (list.empty() ? "[[" : ",[") + std::string(buffer, end) + "," +
            std::to_string(call.width) + "," + std::to_string(call.places) + "]";
  }
  list += "]";
  Statement read_back("SELECT x FROM JSON_TABLE(");
  read_back.Bind(Value(list));
  read_back << ", '$[*]' COLUMNS (i FOR ORDINALITY, x DOUBLE PATH '$[0]')) AS c ORDER BY i";
  auto sent = kit->OpenRecordset(read_back);
  for (const testing::StrCall& call : calls) {
    ASSERT_FALSE(sent->Eof());
    ASSERT_EQ(sent->Fields(0).ToDouble(), call.x) << "the server read another double";
    sent->MoveNext();
  }

  Statement st("SELECT STR(x, w, d) FROM JSON_TABLE(");
  st.Bind(Value(list));
  st << ", '$[*]' COLUMNS (i FOR ORDINALITY, x DOUBLE PATH '$[0]', w INT PATH '$[1]', "
        "d INT PATH '$[2]')) AS c ORDER BY i";
  testing::ExpectServerStrAgrees(calls, *kit->OpenRecordset(st));
}

}  // namespace
}  // namespace quorstock
