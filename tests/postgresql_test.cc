// The native PostgreSQL engine: targets read as libpq reads them and never
// shown with their password, failover along the host list and to the
// read-write server, a password from a password file, the failure
// numbers, a lost connection that fails its call and is replaced by the
// next, doubles carried exactly, and values that never enter a
// statement's text.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dataaccess/postgresql/postgresql_target.h"
#include "quorstock/failure.h"
#include "quorstock/kit.h"
#include "schema/schema.h"
#include "tests/test_support.h"

namespace quorstock::testing {
namespace {

TEST(PostgreSqlTargetTest, PasswordMaskedEverywhereItIsShown) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"postgresql://erp:s3cret@db:5432/acc", "postgresql://erp:***@db:5432/acc"},
      {"Postgres://erp:s3cret@db1:5432,db2:5433/acc?target_session_attrs=read-write",
       "Postgres://erp:***@db1:5432,db2:5433/acc?target_session_attrs=read-write"},
      {"postgresql://erp:s3c?ret@db/acc", "postgresql://erp:***@db/acc"},
      {"postgresql://erp:s3cret@db/acc?application_name=a@b",
       "postgresql://erp:***@db/acc"
       "?application_name=a@b"},
      {"postgresql://db/acc?user=erp&password=s3cret&sslmode=require",
       "postgresql://db/acc?user=erp&password=***&sslmode=require"},
      {"postgresql://erp@db/acc", "postgresql://erp@db/acc"},
      {"postgresql:///acc?host=/run/postgresql", "postgresql:///acc?host=/run/postgresql"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskPostgreSqlTarget(c.in), c.out) << c.in;
    EXPECT_EQ(DisplayTarget(c.in), c.out) << c.in;
  }
}

// libpq takes the user part up to the first "@" unless a "/" comes first:
// a password holding either would be read in part as a host or database
// name, which its messages then show. Such targets are refused first.
TEST(PostgreSqlTargetTest, RefusesAPasswordLibpqWouldTakeApart) {
  using namespace std::string_literals;
  for (const std::string& target :
       {"postgresql://u:s3c@ret@db/acc"s, "postgresql://u:s3c/ret@db/acc"s,
        "postgresql://u:s3cret\0x@db/acc"s}) {
    try {
      ParsePostgreSqlTarget(target);
      ADD_FAILURE() << target << " was accepted";
    } catch (const Failure& f) {
      EXPECT_EQ(f.number(), kInvalidArgument) << target;
      EXPECT_EQ(f.description().find("s3c"), std::string::npos) << f.description();
    }
  }
  const PostgreSqlTarget read =
      ParsePostgreSqlTarget("PostgreSQL://u:s3cr%3Fet@db/acc?password=other1");
  EXPECT_EQ(read.uri, "postgresql://u:s3cr%3Fet@db/acc?password=other1");
  EXPECT_EQ(ScrubSecrets("bad \"s3cr%3Fet\", \"s3cr?et\" or \"other1\"", read.secrets),
            "bad \"***\", \"***\" or \"***\"");
}

// The rest needs the test server.
class PostgreSqlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("QUORSTOCK_TEST_PG_URL");
    if (url == nullptr || *url == '\0') {
      if (std::getenv("QUORSTOCK_REQUIRE_PG") != nullptr) {
        FAIL() << "QUORSTOCK_REQUIRE_PG is set but QUORSTOCK_TEST_PG_URL is not";
      }
      GTEST_SKIP() << "QUORSTOCK_TEST_PG_URL is not set";
    }
    // postgresql://USER:PASSWORD@HOST:PORT/
    const std::string server = url;
    const size_t user = server.find("://") + 3;
    const size_t colon = server.find(':', user);
    const size_t at = server.find('@', colon);
    const size_t end = server.find('/', at);
    user_ = server.substr(user, colon - user);
    password_ = server.substr(colon + 1, at - colon - 1);
    host_ = server.substr(at + 1, end - at - 1);
    ASSERT_GE(password_.size(), 8u) << "the test server's password is too short to search for";
  }

  // A target of the test server with `hosts` and `password`.
  std::string Target(const std::string& hosts, const std::string& password,
                     const std::string& database_and_query) const {
    return "postgresql://" + user_ + (password.empty() ? "" : ":" + password) + "@" + hosts + "/" +
           database_and_query;
  }

  std::string user_;
  std::string password_;
  std::string host_;  // HOST:PORT
};

int32_t SessionId(Kit& kit) {
  return kit.OpenRecordset(Statement("SELECT pg_backend_pid()"))->Fields(0).ToInt32();
}

// Port 1 on loopback refuses at once: a host that is down. A standby
// would be passed over alike, for target_session_attrs=read-write.
TEST_F(PostgreSqlServerTest, FailsOverAlongTheHostsAndNamesEveryHostWhenNoneAnswers) {
  auto kit = Kit::Open(Target("127.0.0.1:1," + host_, password_,
                              "postgres?target_session_attrs=read-write&connect_timeout=5"));
  EXPECT_EQ(kit->OpenRecordset(Statement("SELECT 1"))->Fields(0), Value(int32_t{1}));

  struct Refused {
    std::string target;
    std::string named;  // a part of the target the message names
  };
  const Refused refused[] = {
      {Target("127.0.0.1:1,127.0.0.1:2", password_, "postgres"), "127.0.0.1"},
      {Target(host_, "WrongButLong99", "postgres"), "password authentication failed"},
      {Target(host_, password_, "no_such_database_here"), "no_such_database_here"},
  };
  for (const Refused& r : refused) {
    try {
      Kit::Open(r.target);
      ADD_FAILURE() << "opened " << DisplayTarget(r.target);
    } catch (const Failure& f) {
      EXPECT_EQ(f.number(), kDatabaseError);
      EXPECT_NE(f.description().find(r.named), std::string::npos) << f.description();
      EXPECT_NE(f.description().find("***"), std::string::npos) << f.description();
      EXPECT_EQ(f.description().find(password_), std::string::npos) << f.description();
      EXPECT_EQ(f.description().find("WrongButLong99"), std::string::npos) << f.description();
    }
  }
}

// A target without a password takes it where libpq looks: here a password
// file named by PGPASSFILE.
TEST_F(PostgreSqlServerTest, ThePasswordComesFromAPasswordFile) {
  TempDir dir;
  const std::string file = dir.File("pgpass");
  std::ofstream(file) << host_.substr(0, host_.rfind(':')) << ":"
                      << host_.substr(host_.rfind(':') + 1) << ":*:" << user_ << ":" << password_
                      << "\n";
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  const char* before = std::getenv("PGPASSFILE");
  const std::string kept = before != nullptr ? before : "";
  setenv("PGPASSFILE", file.c_str(), 1);
  const int opened = FailureNumber([&] {
    auto kit = Kit::Open(Target(host_, "", "postgres"));
    EXPECT_EQ(kit->OpenRecordset(Statement("SELECT current_user"))->Fields(0).ToText(), user_);
  });
  if (before != nullptr) {
    setenv("PGPASSFILE", kept.c_str(), 1);
  } else {
    unsetenv("PGPASSFILE");
  }
  EXPECT_EQ(opened, 0);
}

// The command shows the target only masked, in its answers, its trace and
// its refusals alike.
TEST_F(PostgreSqlServerTest, TheCommandShowsNoPasswordInAnswersTracesOrErrors) {
  ScratchDatabase db(EngineKind::kPostgres);
  auto run = [&](const std::string& target, const std::string& args) {
    CommandRun r = RunQuorstock(args, {{"QUORSTOCK_DB", target}});
    return r.out + r.err;
  };
  std::string everything = run(db.target(), "--trace init --demo");
  everything += run(db.target(), "--trace call GetQuantity 01 A01 '' ''");
  everything += run(db.target(), "--trace ledger enable");
  everything += run(db.target() + "x", "call giNumDecDgt");  // no such database
  EXPECT_NE(everything.find("\"result\":105"), std::string::npos) << everything;
  EXPECT_NE(everything.find(":***@"), std::string::npos) << everything;
  EXPECT_EQ(everything.find(password_), std::string::npos) << everything;
}

// Each refusal the server makes maps to the library's number; a code over
// its column's width names the column, as on every engine.
TEST_F(PostgreSqlServerTest, ServerRefusalsMapOntoTheLibrarysNumbers) {
  ScratchDatabase db(EngineKind::kPostgres);
  auto kit = Kit::Open(db.target());
  CreateAccount(kit->connection(), /*demo=*/true);
  auto raise = [](const char* sqlstate) {
    return Statement(std::string("DO $$BEGIN RAISE EXCEPTION 'raised' USING ERRCODE = '") +
                     sqlstate + "'; END$$");
  };
  struct Case {
    const char* what;
    Statement statement;
    int number;
    const char* text;  // part of the description
  };
  const Case cases[] = {
      {"unique key", Statement("INSERT INTO Inventory (cInvCode) VALUES (").Code("A01") << ")",
       kDuplicateKey, "[23505]"},
      {"foreign key",
       Statement("INSERT INTO CurrentStock (cWhCode, cInvCode) VALUES ('01', ").Code("ZZ") << ")",
       kMissingRelatedRecord, "[23503]"},
      {"code over its width",
       Statement("INSERT INTO Inventory (cInvCode) VALUES (").Bind(std::string(61, 'x')) << ")",
       kValueTooLong, "cInvCode"},
      {"text over its varchar",
       Statement("UPDATE Inventory SET cInvName=").Bind(std::string(256, 'x')), kValueTooLong,
       "A value is longer"},
      {"number out of range", Statement("SELECT CAST(").Bind(1e10) << " AS numeric(4,0))",
       kOverflow, ""},
      {"serialization failure", raise("40001"), kLockConflict, "[40001]"},
      {"deadlock", raise("40P01"), kLockConflict, "[40P01]"},
      {"lock not granted", raise("55P03"), kLockConflict, "[55P03]"},
      {"anything else", Statement("SELECT * FROM no_such_table"), kDatabaseError, "[42P01]"},
      {"a text with a NUL", Statement("SELECT ").Bind(std::string("A01\0X", 5)), kInvalidArgument,
       "NUL"},
  };
  for (const Case& c : cases) {
    try {
      kit->OpenRecordset(c.statement);
      ADD_FAILURE() << c.what << " succeeded";
    } catch (const Failure& f) {
      EXPECT_EQ(f.number(), c.number) << c.what << ": " << f.description();
      EXPECT_NE(f.description().find(c.text), std::string::npos)
          << c.what << ": " << f.description();
    }
  }
}

// A lock held by another session past the busy timeout (the session's
// lock_timeout) is the lock conflict.
TEST_F(PostgreSqlServerTest, ALockHeldPastTheBusyTimeoutIsTheConflict) {
  ScratchDatabase db(EngineKind::kPostgres);
  auto holder = Kit::Open(db.target());
  CreateAccount(holder->connection(), /*demo=*/true);
  ConnectionOptions impatient;
  impatient.busy_timeout = std::chrono::milliseconds(100);
  auto kit = Kit::Open(db.target(), impatient);
  holder->connection().BeginTrans();
  holder->OpenRecordset(Statement("SELECT * FROM Inventory FOR UPDATE"));
  const int number = FailureNumber(
      [&] { kit->Execute(Statement("UPDATE Inventory SET cInvName=").Bind(Value("x"))); });
  holder->connection().RollbackTrans();
  EXPECT_EQ(number, kLockConflict);
}

// A connection lost under a call fails that call, which is not run again
// (its outcome is unknown); the next call connects again. Inside a
// transaction every later statement and the commit fail until the host
// rolls back, and nothing of the transaction is kept.
TEST_F(PostgreSqlServerTest, ALostConnectionFailsTheCallAndTheNextCallReconnects) {
  ScratchDatabase db(EngineKind::kPostgres);
  auto kit = Kit::Open(db.target());
  auto admin = Kit::Open(db.target());
  kit->Execute(Statement("CREATE TABLE t (x integer)"));
  auto terminate = [&](int32_t session) {
    admin->OpenRecordset(Statement("SELECT pg_terminate_backend(").Integer(session) << ")");
  };

  const int32_t first = SessionId(*kit);
  terminate(first);
  EXPECT_EQ(FailureNumber([&] { kit->Execute(Statement("INSERT INTO t VALUES (1)")); }),
            kDatabaseError);
  const int32_t second = SessionId(*kit);
  EXPECT_NE(second, first);

  Connection& c = kit->connection();
  c.BeginTrans();
  kit->Execute(Statement("INSERT INTO t VALUES (2)"));
  terminate(second);
  EXPECT_EQ(FailureNumber([&] { kit->Execute(Statement("INSERT INTO t VALUES (3)")); }),
            kDatabaseError);
  EXPECT_EQ(FailureNumber([&] { kit->Execute(Statement("INSERT INTO t VALUES (4)")); }),
            kDatabaseError)
      << "a statement ran on a fresh connection inside the lost transaction";
  try {
    c.CommitTrans();
    ADD_FAILURE() << "the commit of a lost transaction succeeded";
  } catch (const Failure& f) {
    EXPECT_NE(f.description().find("nothing of it was kept"), std::string::npos) << f.description();
  }
  if (c.InTransaction()) c.RollbackTrans();
  EXPECT_NE(SessionId(*kit), second);
  EXPECT_EQ(admin->OpenRecordset(Statement("SELECT COUNT(*) FROM t"))->Fields(0).ToInt32(), 0);
}

// Doubles go to the server and come back bit for bit: as parameters, in a
// table and as results, from the smallest subnormal to the largest.
TEST_F(PostgreSqlServerTest, DoublesRoundTripExactly) {
  ScratchDatabase db(EngineKind::kPostgres);
  auto kit = Kit::Open(db.target());
  std::vector<double> values = {0.1,
                                -0.0,
                                1.0 / 3,
                                123456789012345.67,
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::infinity()};
  std::mt19937_64 random(7);
  while (values.size() < 300) {
    const double x = std::bit_cast<double>(random());
    if (!std::isnan(x)) values.push_back(x);
  }
  kit->Execute(Statement("CREATE TABLE d (i integer, x double precision)"));
  for (size_t i = 0; i < values.size(); ++i) {
    Statement insert("INSERT INTO d (i, x) VALUES (");
    insert.Integer(static_cast<int32_t>(i)) << ", ";
    insert.Bind(values[i]) << ")";
    kit->Execute(insert);
  }
  auto rs = kit->OpenRecordset(Statement("SELECT x FROM d ORDER BY i"));
  for (double expected : values) {
    ASSERT_FALSE(rs->Eof());
    EXPECT_EQ(std::bit_cast<uint64_t>(rs->Fields(0).ToDouble()), std::bit_cast<uint64_t>(expected))
        << expected;
    rs->MoveNext();
  }
}

// A statement is prepared with its values' types; a later call of the same
// text with values of other types is prepared again rather than sent as
// what the first types said.
TEST_F(PostgreSqlServerTest, ValuesOfAnotherTypeReprepareTheirStatement) {
  ScratchDatabase db(EngineKind::kPostgres);
  auto kit = Kit::Open(db.target());
  const Value values[] = {Value(int32_t{5}), Value(2.5), Value("x"), Value::Null(), Value(2.5)};
  for (const Value& v : values) {
    Value got = kit->OpenRecordset(Statement("SELECT ").Bind(v) << " AS v")->Fields(0);
    if (v.IsNull()) {
      EXPECT_TRUE(got.IsNull());
    } else {
      EXPECT_EQ(got.ToText(), v.ToText());
    }
  }
}

// A host that sends ever new texts does not fill the server with prepared
// statements: those the cache lets go are deallocated.
TEST_F(PostgreSqlServerTest, StatementsTheCacheLetsGoLeaveTheServer) {
  ScratchDatabase db(EngineKind::kPostgres);
  auto kit = Kit::Open(db.target());
  for (int i = 0; i < 600; ++i) {
    kit->OpenRecordset(Statement("SELECT ") << std::to_string(i) << " AS n");
  }
  const int32_t prepared =
      kit->OpenRecordset(Statement("SELECT COUNT(*) FROM pg_prepared_statements"))
          ->Fields(0)
          .ToInt32();
  EXPECT_LE(prepared, 300);
}

// What the server is asked to prepare holds parameter numbers where the
// values go, and the trace shows the markers: no value of a posting is in
// either.
TEST_F(PostgreSqlServerTest, NoValueEntersAStatementsText) {
  ScratchDatabase db(EngineKind::kPostgres);
  auto kit = Kit::Open(db.target());
  EXPECT_EQ(kit->connection().EngineName(), "postgresql");
  CreateAccount(kit->connection(), /*demo=*/true);
  std::vector<std::string> traced;
  kit->connection().SetTrace([&](const TraceEvent& e) {
    traced.push_back(e.sql);
    if (!e.executed.empty()) traced.push_back(e.executed);
  });
  clsStock stock;
  stock.SetMessageBox(std::make_shared<RecordingMessageBox>());
  ASSERT_TRUE(stock.Init(kit));
  ASSERT_TRUE(stock.ModifyCurrentQuantity("01", "A01", "QZ7", "", 12.375, 3));
  EXPECT_NE(stock.GetQuantity("01", "A01", "QZ7", ""), 0);
  kit->connection().SetTrace(nullptr);

  auto prepared = kit->OpenRecordset(Statement("SELECT statement FROM pg_prepared_statements"));
  size_t numbered = 0;
  for (; !prepared->Eof(); prepared->MoveNext()) {
    traced.push_back(prepared->Fields(0).ToText());
    if (traced.back().find("$1") != std::string::npos) ++numbered;
  }
  EXPECT_GT(numbered, 0u);
  ASSERT_FALSE(traced.empty());
  for (const std::string& sql : traced) {
    for (const char* value : {"QZ7", "12.375", "A01"}) {
      EXPECT_EQ(sql.find(value), std::string::npos) << sql;
    }
  }
}

}  // namespace
}  // namespace quorstock::testing
