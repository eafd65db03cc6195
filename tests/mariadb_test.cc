// The MariaDB engine: reading targets without ever showing the password,
// failover along the host list, a lost connection that fails its call and
// is replaced by the next, the error mapping, and an ODBC route to MariaDB
// refused.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dataaccess/mariadb/mariadb_engine.h"
#include "dataaccess/mariadb/mariadb_target.h"
#include "quorstock/failure.h"
#include "quorstock/kit.h"
#include "tests/test_support.h"

namespace quorstock::testing {
namespace {

TEST(MariaDbTargetTest, ReadsEveryPart) {
  const MariaDbTarget t = ParseMariaDbTarget(
      "MariaDB://erp%40acc:p%40ss@w:rd@db1:3307,[::1]:3308,db3/acc%2Dmain?ssl-mode=verify_identity"
      "&ssl-ca=/etc/ca.pem&connect-timeout=7");
  EXPECT_EQ(t.user, "erp@acc");
  EXPECT_EQ(t.password, "p@ss@w:rd");
  ASSERT_EQ(t.hosts.size(), 3u);
  EXPECT_EQ(t.hosts[0].host, "db1");
  EXPECT_EQ(t.hosts[0].port, 3307u);
  EXPECT_EQ(t.hosts[1].host, "::1");
  EXPECT_EQ(t.hosts[1].port, 3308u);
  EXPECT_EQ(t.hosts[2].host, "db3");
  EXPECT_EQ(t.hosts[2].port, 3306u);
  EXPECT_EQ(t.database, "acc-main");
  EXPECT_EQ(t.ssl_mode, MariaDbSslMode::kVerifyIdentity);
  EXPECT_EQ(t.ssl_ca, "/etc/ca.pem");
  EXPECT_EQ(t.connect_timeout_seconds, 7u);

  const MariaDbTarget s = ParseMariaDbTarget("mariadb://erp@localhost/acc?socket=/run/mysqld.sock");
  EXPECT_EQ(s.user, "erp");
  EXPECT_EQ(s.password, "");
  EXPECT_EQ(s.socket, "/run/mysqld.sock");
}

TEST(MariaDbTargetTest, RefusesMalformedTargetsWithoutShowingThePassword) {
  const char* bad[] = {
      "mariadb://u:s3cret@/acc",                   // no host
      "mariadb://u:s3cret@db:0/acc",               // port out of range
      "mariadb://u:s3cret@db:70000/acc",           //
      "mariadb://u:s3cret@db:33x/acc",             //
      "mariadb://u:s3cret@db/acc?colour=red",      // unknown option
      "mariadb://u:s3cret@db/acc?ssl-mode=maybe",  //
      "mariadb://u:s3cr%zzet@db/acc",              // broken escape
      "mariadb://u:s3cret%00@db/acc",              // NUL
      "mariadb://u:s3cret@db1,/acc",               // empty host
      "mariadb://u:s3cret@[::1/acc",               // unclosed bracket
  };
  for (const char* target : bad) {
    try {
      ParseMariaDbTarget(target);
      ADD_FAILURE() << target << " was accepted";
    } catch (const Failure& f) {
      EXPECT_EQ(f.number(), kInvalidArgument) << target;
      EXPECT_EQ(f.description().find("s3cr"), std::string::npos) << f.description();
    }
  }
}

TEST(MariaDbTargetTest, PasswordMaskedEverywhereItIsShown) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"mariadb://erp:s3cret@db:3306/acc", "mariadb://erp:***@db:3306/acc"},
      {"mariadb://erp:s3@cr:et@db1,db2/acc", "mariadb://erp:***@db1,db2/acc"},
      {"MARIADB://erp:x@db/acc", "MARIADB://erp:***@db/acc"},
      {"mariadb://erp@db/acc", "mariadb://erp@db/acc"},
      {"mariadb://db/acc", "mariadb://db/acc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskMariaDbTarget(c.in), c.out) << c.in;
    EXPECT_EQ(DisplayTarget(c.in), c.out) << c.in;
  }
}

TEST(MariaDbFailureNumberTest, ServerErrorsMapOntoTheLibrarysNumbers) {
  struct Case {
    unsigned error;
    const char* sqlstate;
    int number;
    bool ends_transaction;
  } cases[] = {
      {1213, "40001", kLockConflict, true},   // deadlock, Galera certification failure
      {1205, "HY000", kLockConflict, false},  // lock wait timeout: the statement only
      {1062, "23000", kDuplicateKey, false},
      {1452, "23000", kMissingRelatedRecord, false},
      {1451, "23000", kMissingRelatedRecord, false},
      {1690, "22003", kOverflow, false},
      {1264, "22003", kOverflow, false},
      {2013, "HY000", kDatabaseError, true},  // connection lost during the query
      {2006, "HY000", kDatabaseError, true},  // server gone
      {1146, "42S02", kDatabaseError, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MariaDbFailureNumber(c.error, c.sqlstate), c.number) << c.error;
    EXPECT_EQ(MariaDbErrorEndsTransaction(c.error), c.ends_transaction) << c.error;
  }
}

// The rest needs the test server.
class MariaDbServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* server = std::getenv("QUORSTOCK_TEST_MARIADB");
    if (server == nullptr || *server == '\0') {
      if (std::getenv("QUORSTOCK_REQUIRE_MARIADB") != nullptr) {
        FAIL() << "QUORSTOCK_REQUIRE_MARIADB is set but QUORSTOCK_TEST_MARIADB is not";
      }
      GTEST_SKIP() << "QUORSTOCK_TEST_MARIADB is not set";
    }
    server_ = server;
    target_ = ParseMariaDbTarget(server_);
  }

  // The server's target with `hosts` in place of its own host list.
  std::string WithHosts(const std::string& hosts) const {
    std::string t = "mariadb://" + target_.user + ":" + target_.password + "@" + hosts + "/";
    return t;
  }
  std::string Host() const {
    return target_.hosts.at(0).host + ":" + std::to_string(target_.hosts.at(0).port);
  }

  std::string server_;
  MariaDbTarget target_;
};

// Port 1 on loopback refuses at once: a host that is down.
TEST_F(MariaDbServerTest, FailsOverToTheNextHostAndNamesEveryHostWhenNoneAnswers) {
  auto kit = Kit::Open(WithHosts("127.0.0.1:1," + Host()));
  EXPECT_EQ(kit->OpenRecordset(Statement("SELECT 1"))->Fields(0), Value(int32_t{1}));

  try {
    Kit::Open(WithHosts("127.0.0.1:1,127.0.0.1:2"));
    ADD_FAILURE() << "opened without a server";
  } catch (const Failure& f) {
    EXPECT_EQ(f.number(), kDatabaseError);
    EXPECT_NE(f.description().find("127.0.0.1:1"), std::string::npos) << f.description();
    EXPECT_NE(f.description().find("127.0.0.1:2"), std::string::npos) << f.description();
    EXPECT_EQ(f.description().find(target_.password), std::string::npos) << f.description();
  }
  try {
    Kit::Open(WithHosts(Host()) + "no_such_database_here");
    ADD_FAILURE() << "opened a database that does not exist";
  } catch (const Failure& f) {
    EXPECT_EQ(f.description().find(target_.password), std::string::npos) << f.description();
  }
}

// A connection lost under a call fails that call (its outcome is not
// replayed); the next call connects again. Inside a transaction every
// later statement fails until the host rolls back.
TEST_F(MariaDbServerTest, LostConnectionFailsTheCallAndTheNextCallReconnects) {
  auto kit = Kit::Open(server_);
  auto admin = Kit::Open(server_);
  auto session_id = [&] {
    return kit->OpenRecordset(Statement("SELECT CONNECTION_ID()"))->Fields(0).ToInt32();
  };
  auto kill = [&](int32_t id) {
    admin->Execute(Statement("KILL CONNECTION ") << std::to_string(id));
  };

  const int32_t first = session_id();
  kill(first);
  EXPECT_EQ(FailureNumber([&] { kit->OpenRecordset(Statement("SELECT 1")); }), kDatabaseError);
  const int32_t second = session_id();
  EXPECT_NE(second, first);

  kit->connection().BeginTrans();
  kill(second);
  EXPECT_NE(FailureNumber([&] { kit->OpenRecordset(Statement("SELECT 1")); }), 0);
  EXPECT_NE(FailureNumber([&] { kit->OpenRecordset(Statement("SELECT 1")); }), 0)
      << "a statement ran on a fresh connection inside the lost transaction";
  EXPECT_NE(FailureNumber([&] { kit->connection().CommitTrans(); }), 0);
  if (kit->connection().InTransaction()) kit->connection().RollbackTrans();
  EXPECT_NE(session_id(), second);
}

// The MariaDB ODBC driver can lose the error of a transaction the server
// rolled back; such a target is refused at open, pointing at the native one.
TEST_F(MariaDbServerTest, OdbcTargetReachingMariaDbIsRefused) {
  const std::string odbc = "odbc:Driver={MariaDB Unicode};Server=" + target_.hosts.at(0).host +
                           ";Port=" + std::to_string(target_.hosts.at(0).port) +
                           ";Uid=" + target_.user + ";Pwd=" + target_.password + ";";
  try {
    Kit::Open(odbc);
    ADD_FAILURE() << "opened MariaDB over ODBC";
  } catch (const Failure& f) {
    EXPECT_EQ(f.number(), kDatabaseError);
    if (f.description().find("Can't open lib") != std::string::npos ||
        f.description().find("not found") != std::string::npos) {
      GTEST_SKIP() << "the MariaDB ODBC driver is not installed: " << f.description();
    }
    EXPECT_NE(f.description().find("mariadb://"), std::string::npos) << f.description();
    EXPECT_EQ(f.description().find(target_.password), std::string::npos) << f.description();
  }
  const CommandRun run = RunQuorstock("--db " + ShellQuote(odbc) + " call giNumDecDgt");
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  EXPECT_EQ((run.out + run.err).find(target_.password), std::string::npos);
}

}  // namespace
}  // namespace quorstock::testing
