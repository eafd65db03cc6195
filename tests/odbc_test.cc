// The ODBC engine: secrets kept out of every text, dialect detection, the
// settings psqlODBC is given, and the server-side STR function agreeing with
// the embedded one (there natively as well).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dataaccess/code_width.h"
#include "dataaccess/odbc/odbc_engine.h"
#include "dataaccess/sqlite/str_function.h"
#include "platform/text.h"
#include "quorstock/failure.h"
#include "quorstock/kit.h"
#include "schema/schema.h"
#include "tests/test_support.h"

namespace quorstock::testing {
namespace {

TEST(MaskConnectionSecretsTest, PasswordValuesNeverSurvive) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Driver={PostgreSQL Unicode};Server=h;Uid=u;Pwd=s3cret;",
       "Driver={PostgreSQL Unicode};Server=h;Uid=u;Pwd=***;"},
      {"DSN=acc;PWD=s3cret", "DSN=acc;PWD=***"},
      {"Server=h; password = s3cret ;Database=d", "Server=h; password =***;Database=d"},
      {"Driver={FreeTDS};PWD={se;cr}}et};Server=h", "Driver={FreeTDS};PWD=***;Server=h"},
      {"DSN=acc", "DSN=acc"},
      {"Uid=pwd;Pwd=x", "Uid=pwd;Pwd=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskConnectionSecrets(c.in), c.out) << c.in;
  EXPECT_EQ(DisplayTarget("odbc:DSN=a;Pwd=x"), "odbc:DSN=a;Pwd=***");
  EXPECT_EQ(DisplayTarget("/var/acc.db"), "/var/acc.db");
}

// What psqlODBC is told: the settings the engine needs of it, unless the
// target chose them itself (by name or short name, in any case, around
// blanks); a key inside a braced value or inside a longer key is no choice.
TEST(PsqlOdbcSettingsTest, AddsOnlyWhatTheTargetLeavesOpen) {
  const std::string all = "Protocol=7.4-0;CommLog=0;Debug=0;";
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"Driver={PostgreSQL Unicode};Server=h;", "Driver={PostgreSQL Unicode};Server=h;" + all},
      {"DSN=acc", "DSN=acc;" + all},
      {"", all},
      {"DSN=acc;CommLog=1;", "DSN=acc;CommLog=1;Protocol=7.4-0;Debug=0;"},
      {"DSN=acc;;CommLog=1", "DSN=acc;;CommLog=1;Protocol=7.4-0;Debug=0;"},
      {"DSN=acc; commlog = 1 ;DEBUG=1", "DSN=acc; commlog = 1 ;DEBUG=1;Protocol=7.4-0;"},
      {"DSN=acc;B3=1;b2=1;A1=7.4-1", "DSN=acc;B3=1;b2=1;A1=7.4-1"},
      {"DSN=acc;Protocol=7.4-1;CommLog=1;Debug=1;", "DSN=acc;Protocol=7.4-1;CommLog=1;Debug=1;"},
      {"DSN=acc;Pwd={x;CommLog=1;Debug=1};", "DSN=acc;Pwd={x;CommLog=1;Debug=1};" + all},
      {"DSN=acc;NoCommLog=1;Debugger=1;", "DSN=acc;NoCommLog=1;Debugger=1;" + all},
  };
  for (const auto& c : cases) EXPECT_EQ(WithPsqlOdbcSettings(c.in), c.out) << c.in;
}

// SQL Server files foreign-key and CHECK refusals alike under 547 / 23000;
// only a foreign key means a missing related record.
TEST(OdbcFailureNumberTest, ConstraintRefusalsByDriverDiagnostic) {
  constexpr char kPrefix[] = "[Microsoft][ODBC Driver 18 for SQL Server][SQL Server]";
  struct Case {
    const char* what;
    OdbcDiagnostic diagnostic;
    int failure;
  } cases[] = {
      {"SQL Server: insert without the referenced row",
       {"23000", 547,
        std::string(kPrefix) +
            "The INSERT statement conflicted with the FOREIGN KEY constraint "
            "\"FK_CurrentStock_Inventory\". The conflict occurred in database \"UFDATA_001\", "
            "table \"dbo.Inventory\", column 'cInvCode'."},
       kMissingRelatedRecord},
      {"SQL Server: a row referencing its own table",
       {"23000", 547,
        "The UPDATE statement conflicted with the FOREIGN KEY SAME TABLE constraint \"FK_x\"."},
       kMissingRelatedRecord},
      {"SQL Server: delete of a referenced row",
       {"23000", 547,
        std::string(kPrefix) +
            "The DELETE statement conflicted with the REFERENCE constraint "
            "\"FK_MainBatch_RdRecords\". The conflict occurred in database \"UFDATA_001\", "
            "table \"dbo.MainBatch\", column 'RdID'."},
       kMissingRelatedRecord},
      {"SQL Server: CHECK constraint",
       {"23000", 547,
        std::string(kPrefix) +
            "The INSERT statement conflicted with the CHECK constraint \"CK_Inventory_iTopSum\". "
            "The conflict occurred in database \"UFDATA_001\", table \"dbo.Inventory\", column "
            "'iTopSum'."},
       kDatabaseError},
      {"FreeTDS: CHECK constraint",
       {"23000", 547,
        "[FreeTDS][SQL Server]The UPDATE statement conflicted with the CHECK constraint "
        "\"CK_x\"."},
       kDatabaseError},
      {"PostgreSQL: unique_violation",
       {"23505", 7,
        "ERROR: duplicate key value violates unique constraint \"ux_CurrentStock_key\""},
       kDuplicateKey},
      {"SQL Server: duplicate key in a unique index",
       {"23000", 2601, std::string(kPrefix) + "Cannot insert duplicate key row in object"},
       kDuplicateKey},
      {"PostgreSQL: a float sum beyond the range",
       {"22003", 7, "ERROR: value out of range: overflow"},
       kOverflow},
      {"SQL Server: arithmetic overflow",
       {"22003", 8115, std::string(kPrefix) + "Arithmetic overflow error converting expression"},
       kOverflow},
      {"PostgreSQL: foreign_key_violation",
       {"23503", 7,
        "ERROR: insert or update on table \"currentstock\" violates foreign key constraint"},
       kMissingRelatedRecord},
      {"PostgreSQL: check_violation",
       {"23514", 7, "ERROR: new row for relation \"inventory\" violates check constraint"},
       kDatabaseError},
      {"anything else", {"42S02", 208, "Invalid object name 'NoSuchTable'."}, kDatabaseError},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OdbcDiagnosticFailure(c.diagnostic).number(), c.failure) << c.what;
  }
}

// A text too long for its column is one refusal on every engine, naming the
// column and its width wherever the database names the column.
TEST(OdbcFailureNumberTest, OverLongTextsAreOneRefusal) {
  const std::string wh = CodeTooLong("cWhCode").description();
  const std::string unnamed = ValueTooLong().description();
  struct Case {
    const char* what;
    OdbcDiagnostic diagnostic;
    int failure;
    std::string description;
  } cases[] = {
      {"PostgreSQL: a width check",
       {"23514", 7,
        "ERROR: new row for relation \"currentstock\" violates check constraint "
        "\"currentstock_cwhcode_check\";\nError while executing the query"},
       kValueTooLong,
       wh},
      {"PostgreSQL: a width check of a table with _ in its name",
       {"23514", 7,
        "ERROR: new row for relation \"st_warehousewarninfoview\" violates check constraint "
        "\"st_warehousewarninfoview_cinvcode_check\""},
       kValueTooLong,
       CodeTooLong("cInvCode").description()},
      {"PostgreSQL: another check",
       {"23514", 7,
        "ERROR: new row for relation \"inventory\" violates check constraint "
        "\"inventory_itopsum_check\""},
       kDatabaseError,
       "[23514] ERROR: new row for relation \"inventory\" violates check constraint "
       "\"inventory_itopsum_check\""},
      {"PostgreSQL: a varchar column",
       {"22001", 7, "ERROR: value too long for type character varying(255)"},
       kValueTooLong,
       unnamed},
      {"SQL Server naming the column",
       {"22001", 2628,
        "[Microsoft][ODBC Driver 18 for SQL Server][SQL Server]String or binary data would be "
        "truncated in table 'UFDATA_001.dbo.CurrentStock', column 'cFree1'. Truncated value: "
        "'xxxxxxxxxx'."},
       kValueTooLong,
       CodeTooLong("cFree1").description()},
      {"SQL Server naming no column",
       {"22001", 8152, "[SQL Server]String or binary data would be truncated."},
       kValueTooLong,
       unnamed},
      {"MariaDB naming the column",
       {"22001", 1406, "Data too long for column 'cWhCode' at row 1"},
       kValueTooLong,
       wh},
  };
  for (const auto& c : cases) {
    const Failure f = OdbcDiagnosticFailure(c.diagnostic);
    EXPECT_EQ(f.number(), c.failure) << c.what;
    EXPECT_EQ(f.description(), c.description) << c.what;
  }
  EXPECT_EQ(wh,
            "The value for cWhCode is longer than the 20 characters the column holds; "
            "nothing was written.");
}

// The rest needs the test server.
class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* pg = std::getenv("QUORSTOCK_TEST_PG");
    if (pg == nullptr || *pg == '\0') {
      if (std::getenv("QUORSTOCK_REQUIRE_PG") != nullptr) {
        FAIL() << "QUORSTOCK_REQUIRE_PG is set but QUORSTOCK_TEST_PG is not";
      }
      GTEST_SKIP() << "no test server (QUORSTOCK_TEST_PG)";
    }
    server_ = pg;
    const auto at = server_.find("Pwd=");
    ASSERT_NE(at, std::string::npos);
    password_ = server_.substr(at + 4, server_.find(';', at) - at - 4);
    ASSERT_GE(password_.size(), 8u) << "the test server's password is too short to search for";
  }

  std::string server_;
  std::string password_;
};

TEST_F(PostgresTest, DialectComesFromTheServer) {
  ScratchDatabase db(EngineKind::kPostgresOdbc);
  auto kit = Kit::Open(db.target());
  EXPECT_EQ(kit->connection().EngineName(), "odbc-postgresql");
}

// psqlODBC's logs, where a data source turns them on, hold the password and
// every statement sent: the engine turns them off unless the target itself
// asks for them. (The driver entry's own CommLog still decides whether the
// closing of a process's last connection is noted, in one line without
// either; no connection setting reaches that.)
TEST_F(PostgresTest, ADataSourceThatTurnsOnDriverLogsGetsThemOff) {
  // The data source names the server's driver; the target gives the rest
  // of the server's pairs.
  std::string pairs = server_;
  const size_t at = AsciiLowerCase(pairs).find("driver=");
  ASSERT_NE(at, std::string::npos) << "QUORSTOCK_TEST_PG names no driver";
  const size_t end = pairs.find(';', at);
  std::string driver = pairs.substr(at + 7, end - at - 7);
  std::erase(driver, '{');
  std::erase(driver, '}');
  pairs.erase(at, end + 1 - at);
  TempDir dir;
  const std::string ini = dir.File("odbc.ini");
  std::ofstream(ini) << "[qs_driver_logs]\nDriver=" << driver << "\nCommLog=1\nDebug=1\n";
  const char* had_ini = std::getenv("ODBCINI");
  const std::string previous_ini = had_ini != nullptr ? had_ini : "";
  setenv("ODBCINI", ini.c_str(), 1);
  {
    auto kit = Kit::Open("odbc:DSN=qs_driver_logs;" + pairs + "Database=postgres");
    kit->OpenRecordset(Statement("SELECT 'driver log probe' AS Probe"));
  }
  if (had_ini != nullptr) {
    setenv("ODBCINI", previous_ini.c_str(), 1);
  } else {
    unsetenv("ODBCINI");
  }

  // The driver names its logs psqlodbc_ (communication) and mylog_ (debug),
  // then the program, the user and the process id, in its log folder (/tmp
  // unless the driver entry names a Logdir).
  const std::string tail = std::to_string(getpid()) + ".log";
  for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(tail) || name.size() == tail.size() ||
        std::isdigit(static_cast<unsigned char>(name[name.size() - tail.size() - 1]))) {
      continue;
    }
    EXPECT_FALSE(name.starts_with("mylog_")) << "a debug log: " << name;
    if (!name.starts_with("psqlodbc_")) continue;
    std::stringstream log;
    log << std::ifstream(entry.path()).rdbuf();
    EXPECT_EQ(log.str().find(password_), std::string::npos) << name << " holds the password";
    EXPECT_EQ(log.str().find("driver log probe"), std::string::npos)
        << name << " holds a statement";
  }
}

TEST_F(PostgresTest, WrongPasswordFailsWithoutShowingEitherPassword) {
  std::string target = "odbc:" + server_;
  target.replace(target.find(password_), password_.size(), "WrongButLong99");
  try {
    Kit::Open(target + "Database=postgres");
    FAIL() << "opened with a wrong password";
  } catch (const Failure& f) {
    EXPECT_EQ(f.description().find("WrongButLong99"), std::string::npos) << f.description();
    EXPECT_EQ(f.description().find(password_), std::string::npos);
    EXPECT_NE(f.description().find("Pwd=***"), std::string::npos) << f.description();
  }
}

TEST_F(PostgresTest, TheCommandShowsNoPasswordInAnswersTracesOrErrors) {
  ScratchDatabase db(EngineKind::kPostgresOdbc);
  auto run = [&](const std::string& target, const std::string& args) {
    CommandRun r = RunQuorstock(args, {{"QUORSTOCK_DB", target}});
    return r.out + r.err;
  };
  std::string everything = run(db.target(), "--trace init --demo");
  everything += run(db.target(), "--trace call GetQuantity 01 A01 '' ''");
  everything += run(db.target(), "--trace call GetInformation AA none");
  everything += run(db.target() + "x", "call giNumDecDgt");  // no such database
  EXPECT_NE(everything.find("\"result\":105"), std::string::npos) << everything;
  EXPECT_EQ(everything.find(password_), std::string::npos) << everything;
}

// The server's STR, reached natively and over ODBC (each binds the double
// its own way).
class PostgresStrTest : public ::testing::TestWithParam<EngineKind> {};

std::vector<EngineKind> PostgresEngines() {
  std::vector<EngineKind> engines;
  for (EngineKind kind : TestEngines()) {
    if (IsPostgres(kind)) engines.push_back(kind);
  }
  return engines;
}

TEST_P(PostgresStrTest, ServerStrAgreesWithTheEmbeddedOne) {
  ScratchDatabase db(GetParam());
  auto kit = Kit::Open(db.target());
  CreateAccount(kit->connection(), false);
  struct Case {
    double x;
    int length;
    int decimals;
  } cases[] = {{2.345, 20, 2}, {0.005, 20, 2},  {-0.004, 20, 2}, {123.45, 6, 2},
               {123.45, 6, 1}, {123.456, 5, 2}, {12345, 3, 0},   {-12, 3, 0},
               {-123, 3, 0},   {2.5, 20, 0},    {99.96, 4, 2},   {1.2449, 4, 3},
               {1e20, 30, 2},  {-2.5, 20, 0},   {0, 5, 3},       {7, 20, 20}};
  for (const auto& c : cases) {
    Statement st("SELECT STR(");
    st.Number(c.x);
    st << "," << std::to_string(c.length) << "," << std::to_string(c.decimals) << ")";
    Value server = kit->OpenRecordset(st)->Fields(0);
    auto embedded = SqlServerStr(c.x, c.length, c.decimals);
    ASSERT_TRUE(embedded.has_value());
    EXPECT_EQ(server.ToText(), *embedded) << c.x << "," << c.length << "," << c.decimals;
  }
  EXPECT_TRUE(kit->OpenRecordset(Statement("SELECT STR(NULL,20,2)"))->Fields(0).IsNull());
}

// The probe calls (random, tied and nearly tied values of every magnitude)
// against the embedded STR, in one statement.
TEST_P(PostgresStrTest, ServerStrAgreesWithTheEmbeddedOneOnRandomAndTiedValues) {
  ScratchDatabase db(GetParam());
  auto kit = Kit::Open(db.target());
  CreateAccount(kit->connection(), false);

  const std::vector<StrCall> calls = StrProbeCalls();
  std::string list;
  for (const StrCall& call : calls) {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, call.x).ptr;
    list += (list.empty() ? "" : " ") + std::string(buffer, end) + ":" +
            std::to_string(call.width) + ":" + std::to_string(call.places);
  }
  Statement st(
      "SELECT STR(CAST(split_part(t, ':', 1) AS double precision), "
      "CAST(split_part(t, ':', 2) AS integer), CAST(split_part(t, ':', 3) AS integer)) "
      "FROM unnest(string_to_array(");
  st.Bind(Value(list));
  st << ", ' ')) WITH ORDINALITY AS a(t, i) ORDER BY i";
  ExpectServerStrAgrees(calls, *kit->OpenRecordset(st));
}

INSTANTIATE_TEST_SUITE_P(Engines, PostgresStrTest, ::testing::ValuesIn(PostgresEngines()),
                         [](const ::testing::TestParamInfo<EngineKind>& param) {
                           return EngineKindName(param.param);
                         });
// Without a test server there is no engine to run them on.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PostgresStrTest);

}  // namespace
}  // namespace quorstock::testing
