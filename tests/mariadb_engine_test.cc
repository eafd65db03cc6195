// The MariaDB engine against a live server (QUORSTOCK_TEST_MARIADB).

#include <gtest/gtest.h>

#include <cstdlib>

#include "quorstock/failure.h"
#include "quorstock/kit.h"
#include "tests/test_support.h"

namespace quorstock::testing {
namespace {

// A server error that arrives amid a result's rows (a Galera node aborting
// the transaction for a replicated write, mid-fetch) must surface as that
// error. Read after the result was freed it was lost: the step saw an
// unnamed failure, kept its transaction open on the client side only, and
// went on in autocommit. The stored function raises the deadlock on the
// second row, after the server has sent the first.
TEST(MariaDbEngineTest, ErrorAmidRowsIsTheServersAndEndsTheTransaction) {
  const char* server = std::getenv("QUORSTOCK_TEST_MARIADB");
  if (server == nullptr || *server == '\0') GTEST_SKIP() << "QUORSTOCK_TEST_MARIADB is not set";
  ScratchDatabase db(EngineKind::kMariaDb);
  auto kit = Kit::Open(db.target());
  kit->Execute(Statement("CREATE TABLE t (x int PRIMARY KEY) ENGINE=InnoDB"));
  kit->Execute(Statement("INSERT INTO t VALUES (1), (2), (3)"));
  kit->Execute(
      Statement("CREATE FUNCTION deadlock_at_two(v int) RETURNS int DETERMINISTIC BEGIN "
                "IF v = 2 THEN SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213, "
                "MESSAGE_TEXT = 'Deadlock found when trying to get lock'; END IF; RETURN v; END"));

  Connection& c = kit->connection();
  c.BeginTrans();
  c.Execute(Statement("INSERT INTO t VALUES (10)"));
  try {
    c.OpenRecordset(Statement("SELECT deadlock_at_two(x) FROM t WHERE x < 10"));
    FAIL() << "the query succeeded";
  } catch (const Failure& f) {
    EXPECT_EQ(f.number(), kLockConflict) << f.description();
    EXPECT_NE(f.description().find("Deadlock found"), std::string::npos) << f.description();
  }
  // Nothing more may run as if the transaction were still open.
  try {
    c.Execute(Statement("INSERT INTO t VALUES (11)"));
    FAIL() << "a statement ran after the transaction had ended";
  } catch (const Failure& f) {
    EXPECT_EQ(f.number(), kLockConflict) << f.description();
  }
  c.RollbackTrans();
  auto rows = kit->OpenRecordset(Statement("SELECT COUNT(*) AS n FROM t WHERE x >= 10"));
  EXPECT_EQ(rows->Fields("n").ToInt32(), 0);
}

}  // namespace
}  // namespace quorstock::testing
