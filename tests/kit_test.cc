// The kit on every test engine: record sets, bound codes, dialect rewriting,
// the trace, transactions, how database refusals surface and what the
// engine says it can do.

#include "quorstock/kit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dataaccess/capabilities.h"
#include "dataaccess/statement_cache.h"
#include "quorstock/failure.h"
#include "tests/test_support.h"

namespace quorstock::testing {
namespace {

class KitTest : public AccountTest {};

TEST_P(KitTest, RecordsetReadsRowsAndFieldsWithoutRegardToCase) {
  Exec("INSERT INTO Inventory (cInvCode, bInvBatch, iInvExchRate) VALUES (?,?,?)",
       {"A01", 1, Value::Null()});
  auto rs = kit_->OpenRecordset(
      Statement("Select cInvCode, bInvBatch, iInvExchRate From Inventory"), kKindForwardOnly);
  EXPECT_EQ(rs->RecordCount(), 1);
  EXPECT_FALSE(rs->Bof());
  EXPECT_FALSE(rs->Eof());
  EXPECT_EQ(rs->Fields("CINVCODE").AsText(), "A01");
  EXPECT_EQ(rs->Fields(1).ToBool(), true);
  EXPECT_TRUE(rs->Fields("iinvexchrate").IsNull());
  rs->MoveNext();
  EXPECT_TRUE(rs->Eof());
  EXPECT_EQ(FailureNumber([&] { rs->Fields(0); }), kNoCurrentRecord);
  rs->Close();
  EXPECT_EQ(FailureNumber([&] { rs->RecordCount(); }), 3704);
}

TEST_P(KitTest, EmptyResultHasNoCurrentRecordAndAggregateGivesOneNullRow) {
  auto none = kit_->OpenRecordset(Statement("Select * From Inventory"));
  EXPECT_EQ(none->RecordCount(), 0);
  EXPECT_TRUE(none->Bof());
  EXPECT_TRUE(none->Eof());
  EXPECT_EQ(FailureNumber([&] { none->Fields("cInvCode"); }), kNoCurrentRecord);
  EXPECT_EQ(FailureNumber([&] { none->Fields("NoSuchColumn"); }), 3265);

  auto sum = kit_->connection().OpenRecordset(Statement("Select Sum(iQuantity) From CurrentStock"));
  ASSERT_EQ(sum->RecordCount(), 1);
  EXPECT_TRUE(sum->Fields(0).IsNull());
}

TEST_P(KitTest, AddNewAppendsThroughTheSelectionTableWithDefaults) {
  Statement select(" Select  *");
  select << "   From  MainBatch "
         << "  Where  RdID="
         << "501";
  auto rs = kit_->OpenRecordset(select);
  ASSERT_EQ(rs->RecordCount(), 0);
  rs->AddNew();
  rs->SetField("cWhCode", Value("01"));
  rs->SetField("cFree1", Value::Null());
  rs->SetField("RdID", Value(int32_t{501}));
  rs->Update();
  rs->Close();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM MainBatch WHERE RdID=501 AND cFree1 IS NULL").ToDouble(),
            1);
  EXPECT_EQ(Scalar("SELECT bIsNull FROM MainBatch WHERE RdID=501").ToDouble(), 0);

  auto joined = kit_->OpenRecordset(
      Statement("Select * From MainBatch JOIN RdRecords ON RdRecords.AutoID = MainBatch.RdID"));
  EXPECT_EQ(FailureNumber([&] { joined->AddNew(); }), 3251);
}

TEST_P(KitTest, CodesAreBoundSoQuotesNeitherBreakNorWidenAStatement) {
  Exec("INSERT INTO Inventory (cInvCode) VALUES (?)", {"O'Brien"});
  Exec("INSERT INTO Inventory (cInvCode) VALUES (?)", {"B02"});
  struct Case {
    const char* code;
    int rows;
  } cases[] = {{"O'Brien", 1}, {"x' OR '1'='1", 0}, {"b02", 1}, {"", 0}};
  for (const auto& c : cases) {
    Statement st("Select * From Inventory Where cInvCode=");
    st.Code(c.code);
    EXPECT_EQ(kit_->OpenRecordset(st)->RecordCount(), c.rows) << c.code;
  }
}

TEST_P(KitTest, TableKindOpensOnlyPlainTableNames) {
  EXPECT_EQ(kit_->OpenRecordset(Statement("AccInformation"), kKindTable)->RecordCount(), 3);
  EXPECT_EQ(FailureNumber([&] {
              kit_->OpenRecordset(Statement("AccInformation; DROP TABLE Inventory"), kKindTable);
            }),
            3078);
}

// A host in a single-byte locale must not widen what counts as a plain
// table name: the name goes into the statement unquoted.
TEST_P(KitTest, TableNamesArePlainInAsciiWhateverTheLocale) {
  Latin1Ctype latin1;
  EXPECT_TRUE(latin1.active()) << "no ISO-8859-1 locale, not even one built with localedef";
  for (const char* name : {"Acc\xE9s", "\xE9tat", "Stock\xC4nderung"}) {
    EXPECT_EQ(FailureNumber([&] { kit_->OpenRecordset(Statement(name), kKindTable); }), 3078)
        << name;
  }
  EXPECT_EQ(kit_->OpenRecordset(Statement("AccInformation"), kKindTable)->RecordCount(), 3);
}

TEST_P(KitTest, StatementsInSqlServerDialectRunOnSqlite) {
  auto rs = kit_->connection().OpenRecordset(
      Statement("Select ISNULL(NULL,3) AS a, LTRIM(STR(ISNULL(2.345,0),20,2)) AS b, "
                "Abs([iQuantity]) AS c From (SELECT -4 AS iQuantity) t"));
  EXPECT_EQ(rs->Fields("a").ToDouble(), 3);
  EXPECT_EQ(rs->Fields("b").AsText(), "2.35");
  EXPECT_EQ(rs->Fields("c").ToDouble(), 4);
}

// "5-" and then -2 must not become "5--2", where "--" comments out the rest.
TEST_P(KitTest, ANegativeNumberAfterAMinusStaysASubtraction) {
  struct Case {
    const char* head;
    double number;
    bool as_integer;
    double answer;
  } cases[] = {
      {"SELECT 5-", -2, false, 7},     {"SELECT 5-", -2, true, 7},   {"SELECT 5-", 2, false, 3},
      {"SELECT 5-", -0.5, false, 5.5}, {"SELECT 5- ", -2, false, 7}, {"SELECT 5+", -2, true, 3},
  };
  for (const auto& c : cases) {
    Statement st(c.head);
    if (c.as_integer) {
      st.Integer(static_cast<int32_t>(c.number));
    } else {
      st.Number(c.number);
    }
    st << " AS answer";
    auto rs = kit_->OpenRecordset(st);
    EXPECT_EQ(rs->FieldName(0), "answer") << st.sql();
    EXPECT_EQ(rs->Fields(0).ToDouble(), c.answer) << st.sql();
  }
}

TEST_P(KitTest, TraceReportsTheStatementAsBuiltWithValuesAndRows) {
  std::vector<TraceEvent> events;
  kit_->connection().SetTrace([&](const TraceEvent& e) { events.push_back(e); });
  Statement st("Select ISNULL(cValue, cDefault) From AccInformation Where cSysId=");
  st.Code("AA");
  kit_->OpenRecordset(st);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].sql, "Select ISNULL(cValue, cDefault) From AccInformation Where cSysId=?");
  ASSERT_EQ(events[0].params.size(), 1u);
  EXPECT_EQ(events[0].params[0].AsText(), "AA");
  EXPECT_EQ(events[0].rows, 2);
  EXPECT_GE(events[0].ms, 0);
  EXPECT_FALSE(events[0].control);

  // An atomic step shows its transaction around its statements.
  events.clear();
  kit_->connection().RunAtomic([&] { kit_->OpenRecordset(st); });
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].control);
  EXPECT_EQ(events[1].sql, st.sql());
  EXPECT_TRUE(events[2].control);
  EXPECT_EQ(events[2].sql, "COMMIT");
}

// The busy timeout is refused, changing nothing, outside what every
// engine's own setting holds and inside a transaction (where a server may
// undo a session setting with the transaction); else it takes the reruns'
// budget with it.
TEST_P(KitTest, TheBusyTimeoutIsSetBetweenTransactionsWithinItsRange) {
  using std::chrono::milliseconds;
  kit_->SetBusyTimeout(milliseconds(250));
  for (const milliseconds wrong : {milliseconds(-1), kMaxBusyTimeout + milliseconds(1)}) {
    EXPECT_EQ(FailureNumber([&] { kit_->SetBusyTimeout(wrong); }), kInvalidArgument)
        << wrong.count();
  }
  kit_->connection().BeginTrans();
  EXPECT_EQ(FailureNumber([&] { kit_->SetBusyTimeout(milliseconds(300)); }), kInvalidArgument);
  kit_->connection().RollbackTrans();
  EXPECT_EQ(kit_->connection().options().busy_timeout, milliseconds(250));
  EXPECT_EQ(kit_->connection().options().atomic_retry_for, milliseconds(500));
  kit_->SetBusyTimeout(kMaxBusyTimeout);
  kit_->SetBusyTimeout(milliseconds(0));
}

TEST_P(KitTest, RefusalsCarryTheirNumbers) {
  EXPECT_EQ(FailureNumber([&] {
              Exec("INSERT INTO CurrentStock (cWhCode, cInvCode, iQuantity) VALUES (?,?,1)",
                   {"01", "NOITEM"});
            }),
            kMissingRelatedRecord);
  EXPECT_EQ(FailureNumber([&] { Exec("Select * From NoSuchTable"); }), kDatabaseError);

  ConnectionOptions impatient;
  impatient.busy_timeout = std::chrono::milliseconds(50);
  impatient.atomic_retry_for = std::chrono::milliseconds(100);
  auto other = Kit::Open(target_, impatient);
  Exec("INSERT INTO Inventory (cInvCode, iTopSum) VALUES (?, 1)", {"LOCK"});
  kit_->connection().BeginTrans();
  Exec("UPDATE Inventory SET iTopSum = 2 WHERE cInvCode = ?", {"LOCK"});
  const Statement competing("UPDATE Inventory SET iTopSum = 3 WHERE cInvCode = 'LOCK'");
  EXPECT_EQ(FailureNumber([&] { other->Execute(competing); }), kLockConflict);
  EXPECT_EQ(
      FailureNumber([&] { other->connection().RunAtomic([&] { other->Execute(competing); }); }),
      kLockConflict);
  kit_->connection().RollbackTrans();
  EXPECT_EQ(Scalar("SELECT iTopSum FROM Inventory").ToDouble(), 1);
}

// Every code column of every table holds the characters the account
// databases the service was written for declare, and a longer value is one
// refusal naming the column on every engine.
TEST_P(KitTest, EveryCodeColumnRefusesACharacterMoreThanItsWidth) {
  struct Case {
    const char* column;
    int width;
    const char* insert;  // the value under test is the one marker
  };
  const std::vector<Case> cases = {
      {"cSysId", 20, "INSERT INTO AccInformation (cSysId, cName) VALUES (?, 'x')"},
      {"cName", 60, "INSERT INTO AccInformation (cSysId, cName) VALUES ('x', ?)"},
      {"cInvCode", 60, "INSERT INTO Inventory (cInvCode) VALUES (?)"},
      {"cWhCode", 20, "INSERT INTO CurrentStock (cWhCode, cInvCode) VALUES (?, 'P')"},
      {"cInvCode", 60, "INSERT INTO CurrentStock (cWhCode, cInvCode) VALUES ('01', ?)"},
      {"cFree1", 120, "INSERT INTO CurrentStock (cWhCode, cInvCode, cFree1) VALUES ('02', 'P', ?)"},
      {"cFree2", 120, "INSERT INTO CurrentStock (cWhCode, cInvCode, cFree2) VALUES ('03', 'P', ?)"},
      {"cInvCode", 60, "INSERT INTO RdRecords (cInvCode) VALUES (?)"},
      {"cWhCode", 20, "INSERT INTO MainBatch (RdID, cWhCode) VALUES (1, ?)"},
      {"cInvCode", 60, "INSERT INTO MainBatch (RdID, cInvCode) VALUES (2, ?)"},
      {"cFree1", 120, "INSERT INTO MainBatch (RdID, cFree1) VALUES (3, ?)"},
      {"cFree2", 120, "INSERT INTO MainBatch (RdID, cFree2) VALUES (4, ?)"},
      {"cWhCode", 20, "INSERT INTO ST_WareHouseWarnInfoView (cWhCode, cInvCode) VALUES (?, 'P')"},
      {"cInvCode", 60, "INSERT INTO ST_WareHouseWarnInfoView (cWhCode, cInvCode) VALUES ('01', ?)"},
  };
  Exec("INSERT INTO Inventory (cInvCode) VALUES ('P')");
  auto text_of = [](int characters) {
    std::string text;
    for (int i = 0; i < characters; ++i) text += "é";
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.insert);
    // The item code at its width is the one the Inventory case stored.
    Exec(c.insert, {text_of(c.width)});
    try {
      Exec(c.insert, {text_of(c.width + 1)});
      ADD_FAILURE() << "stored";
    } catch (const Failure& f) {
      EXPECT_EQ(f.number(), kValueTooLong);
      EXPECT_EQ(f.description(), std::string("The value for ") + c.column + " is longer than the " +
                                     std::to_string(c.width) +
                                     " characters the column holds; nothing was written.");
    }
  }
}

TEST_P(KitTest, AtomicStepUndoesItsWritesOnFailureAndNestsInTheHostTransaction) {
  auto insert = [&](const char* code) {
    Exec("INSERT INTO Inventory (cInvCode) VALUES (?)", {code});
  };
  EXPECT_THROW(kit_->connection().RunAtomic([&] {
    insert("S1");
    insert("S1");  // duplicate key
  }),
               Failure);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Inventory").ToDouble(), 0);
  EXPECT_FALSE(kit_->connection().InTransaction());

  kit_->connection().BeginTrans();
  insert("H1");
  EXPECT_THROW(kit_->connection().RunAtomic([&] {
    insert("S2");
    insert("S2");
  }),
               Failure);
  kit_->connection().RunAtomic([&] { insert("S3"); });
  EXPECT_TRUE(kit_->connection().InTransaction());
  kit_->connection().CommitTrans();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Inventory").ToDouble(), 2);
}

TEST_P(KitTest, CommitNeverReportsWritesItDidNotKeep) {
  kit_->connection().BeginTrans();
  Exec("INSERT INTO Inventory (cInvCode) VALUES (?)", {"H1"});
  EXPECT_THROW(Exec("INSERT INTO Inventory (cInvCode) VALUES (?)", {"H1"}), Failure);
  bool committed = true;
  try {
    kit_->connection().CommitTrans();
  } catch (const Failure&) {
    committed = false;  // an engine whose failed statement ended the transaction
  }
  EXPECT_FALSE(kit_->connection().InTransaction());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Inventory").ToDouble(), committed ? 1 : 0);
}

// A server connection lost inside a step, first met by a savepoint that the
// step catches, must not let the step's commit report writes the server
// never kept (the driver, having lost its transaction, answered the commit
// with success).
TEST_P(KitTest, ALostConnectionFailsTheCommitOfItsStep) {
  if (!IsPostgres(GetParam())) GTEST_SKIP() << "needs a server connection";
  const auto pid = static_cast<int32_t>(Scalar("SELECT pg_backend_pid()").ToDouble());
  auto other = Kit::Open(target_);
  Connection& connection = kit_->connection();
  const int number = FailureNumber([&] {
    connection.RunAtomic([&] {
      kit_->Execute(Statement("INSERT INTO Inventory (cInvCode) VALUES (").Code("L1") << ")");
      other->OpenRecordset(Statement("SELECT pg_terminate_backend(").Integer(pid) << ")");
      try {
        connection.RunAtomic([] {});
      } catch (const Failure&) {
        // shown later, as the postings do with their flag
      }
    });
  });
  EXPECT_NE(number, 0);
  auto count =
      other->OpenRecordset(Statement("SELECT COUNT(*) FROM Inventory WHERE cInvCode=").Code("L1"));
  EXPECT_EQ(count->Fields(0).ToDouble(), 0);
}

// A control that waits for the next round trip fails with the statement
// it goes with when the connection was lost in between (here killed from
// another connection between two steps of a host's transaction): the step
// fails with the number the control would have met alone, the commit
// fails, and nothing of the transaction is kept, whether the step reads or
// writes first.
TEST_P(KitTest, AControlMetByALostConnectionFailsItsStepAndTheCommit) {
  if (GetParam() == EngineKind::kSqlite) GTEST_SKIP() << "needs a server connection";
  auto other = Kit::Open(target_);
  for (const bool read_first : {false, true}) {
    SCOPED_TRACE(read_first ? "the step reads first" : "the step writes first");
    auto kit = Kit::Open(target_);
    Connection& c = kit->connection();
    c.BeginTrans();
    kit->Execute(Statement("INSERT INTO Inventory (cInvCode) VALUES (").Code("K1") << ")");
    if (IsPostgres(GetParam())) {
      const auto pid = static_cast<int32_t>(
          kit->OpenRecordset(Statement("SELECT pg_backend_pid()"))->Fields(0).ToDouble());
      other->OpenRecordset(Statement("SELECT pg_terminate_backend(").Integer(pid) << ")");
    } else {
      const std::string id =
          kit->OpenRecordset(Statement("SELECT CONNECTION_ID()"))->Fields(0).ToText();
      other->Execute(Statement("KILL CONNECTION ") << id);
    }
    const int step_failure = FailureNumber([&] {
      c.RunAtomic([&] {
        if (read_first) kit->OpenRecordset(Statement("SELECT COUNT(*) FROM Inventory"));
        kit->Execute(Statement("INSERT INTO Inventory (cInvCode) VALUES (").Code("K2") << ")");
      });
    });
    EXPECT_EQ(step_failure, kDatabaseError);
    EXPECT_NE(FailureNumber([&] { c.CommitTrans(); }), 0);
    auto count = other->OpenRecordset(
        Statement("SELECT COUNT(*) FROM Inventory WHERE cInvCode IN ('K1', 'K2')"));
    EXPECT_EQ(count->Fields(0).ToDouble(), 0);

    // The failed control left no step open behind it: the next
    // transaction's first step is named as the outermost one. (The ODBC
    // engine does not connect again after a lost connection: its host opens
    // a new kit.)
    if (GetParam() == EngineKind::kPostgresOdbc) continue;
    std::vector<std::string> controls;
    c.SetTrace([&](const TraceEvent& e) {
      if (e.control) controls.push_back(e.sql);
    });
    c.BeginTrans();
    c.RunAtomic([&] { kit->OpenRecordset(Statement("SELECT COUNT(*) FROM Inventory")); });
    c.RollbackTrans();
    c.SetTrace(nullptr);
    const auto savepoint = std::find_if(controls.begin(), controls.end(), [](const auto& sql) {
      return sql.find("SAVEPOINT") != std::string::npos;
    });
    ASSERT_NE(savepoint, controls.end());
    EXPECT_NE(savepoint->find("quorstock_step1"), std::string::npos) << *savepoint;
  }
}

// A step that fails before it sends anything leaves the transaction as it
// was, and the next step's controls and statements run inside it.
TEST_P(KitTest, AStepThatFailsBeforeItsFirstStatementLeavesTheTransactionWhole) {
  Connection& c = kit_->connection();
  c.BeginTrans();
  EXPECT_EQ(FailureNumber([&] {
              c.RunAtomic([] { throw Failure(kDatabaseError, "refused before any statement"); });
            }),
            kDatabaseError);
  c.RunAtomic([&] { Exec("INSERT INTO Inventory (cInvCode) VALUES (?)", {"S1"}); });
  c.RollbackTrans();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Inventory").ToDouble(), 0)
      << "the step's insert ran outside the transaction";
  c.BeginTrans();
  c.RunAtomic([&] { Exec("INSERT INTO Inventory (cInvCode) VALUES (?)", {"S2"}); });
  c.CommitTrans();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Inventory").ToDouble(), 1);
}

// The host's transaction, as the C interface reports it: its level, a
// second begin and ends without a begin, the same on every engine.
TEST_P(KitTest, HostTransactionLevelAndEndsWithoutABegin) {
  Connection& connection = kit_->connection();
  EXPECT_EQ(connection.TransactionLevel(), 0);
  EXPECT_EQ(FailureNumber([&] { connection.CommitTrans(); }), kDatabaseError);
  EXPECT_EQ(FailureNumber([&] { connection.RollbackTrans(); }), 0);
  EXPECT_EQ(connection.TransactionLevel(), 0);

  connection.BeginTrans();
  EXPECT_EQ(connection.TransactionLevel(), 1);
  Exec("INSERT INTO Inventory (cInvCode) VALUES (?)", {"T1"});
  EXPECT_EQ(FailureNumber([&] { connection.BeginTrans(); }), kDatabaseError);
  EXPECT_EQ(connection.TransactionLevel(), 1);
  // The failed begin left the transaction as it was.
  connection.CommitTrans();
  EXPECT_EQ(connection.TransactionLevel(), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Inventory").ToDouble(), 1);
  EXPECT_EQ(FailureNumber([&] { connection.CommitTrans(); }), kDatabaseError);

  // Another thread sees the kit's transaction too.
  connection.BeginTrans();
  int seen = -1;
  std::thread([&] { seen = connection.TransactionLevel(); }).join();
  EXPECT_EQ(seen, 1);
  connection.RollbackTrans();
  EXPECT_EQ(connection.TransactionLevel(), 0);
}

// What the layers above the kit ask of an engine is what its server does.
// The dialect is the server's, so that any engine reaching the same kind of
// server answers alike; only MariaDB's engine has a step look for a
// posting's reference before the change (see EngineCapabilities); and a
// table made in a transaction that is then rolled back stays exactly where
// the engine says DDL commits on its own.
TEST_P(KitTest, CapabilitiesAreTheServers) {
  struct Expected {
    EngineKind kind;
    Dialect dialect;
    bool reads_key_before_write;
  };
  const Expected table[] = {
      {EngineKind::kSqlite, Dialect::kSqlite, false},
      {EngineKind::kPostgres, Dialect::kPostgreSql, false},
      {EngineKind::kPostgresOdbc, Dialect::kPostgreSql, false},
      {EngineKind::kMariaDb, Dialect::kMariaDb, true},
  };
  Connection& connection = kit_->connection();
  const EngineCapabilities capabilities = CapabilitiesOf(connection);
  int matched = 0;
  for (const Expected& e : table) {
    if (e.kind != engine_) continue;
    ++matched;
    EXPECT_EQ(capabilities.dialect, e.dialect);
    EXPECT_EQ(capabilities.reads_key_before_write, e.reads_key_before_write);
  }
  EXPECT_EQ(matched, 1) << "no expectation for this engine";

  connection.BeginTrans();
  try {
    Exec("CREATE TABLE CapabilityProbe (n int)");
  } catch (const Failure& f) {
    // MariaDB's engine notices that the statement ended the transaction.
    EXPECT_TRUE(capabilities.ddl_commits) << f.description();
  }
  if (connection.TransactionLevel() > 0) connection.RollbackTrans();
  bool kept = true;
  try {
    connection.OpenRecordset(Statement("SELECT n FROM CapabilityProbe WHERE 1=0"));
  } catch (const Failure&) {
    kept = false;
  }
  EXPECT_EQ(kept, capabilities.ddl_commits);
}

TEST(KitOpenTest, UnopenableTargetsFailWithTheirReason) {
  TempDir dir;
  std::ofstream(dir.File("text.db")) << "this is not a database, but it is long enough to look "
                                        "like a file header that sqlite would read first........";
  for (const std::string& target :
       {dir.File("missing/dir/a.db"), dir.File("text.db"), std::string("sqlite:")}) {
    EXPECT_THROW(Kit::Open(target), Failure) << target;
  }
}

// A mistyped path must not turn into a new, empty account that answers 0.
TEST(KitOpenTest, OnlyTheCreationOptionMakesAMissingFile) {
  TempDir dir;
  ConnectionOptions create;
  create.create_if_missing = true;
  for (const std::string& prefix : {std::string(), std::string("sqlite:")}) {
    const std::string path = dir.File(prefix.empty() ? "plain.db" : "prefixed.db");
    try {
      Kit::Open(prefix + path);
      ADD_FAILURE() << "opened a missing file " << prefix + path;
    } catch (const Failure& f) {
      EXPECT_EQ(f.number(), kDatabaseError);
      EXPECT_NE(f.description().find("no such file"), std::string::npos) << f.description();
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "left behind: " << path;

    EXPECT_NO_THROW(Kit::Open(prefix + path, create));
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_NO_THROW(Kit::Open(prefix + path)) << "an existing file opens without the option";
  }
}

// The journal mode belongs to the account: a new one starts in WAL, an
// existing one keeps its host's choice through every open and query, and
// one the process may only read still answers queries.
TEST(KitOpenTest, OpeningLeavesTheAccountsJournalMode) {
  TempDir dir;
  ConnectionOptions create;
  create.create_if_missing = true;
  auto journal_mode = [](Kit& kit) {
    return kit.OpenRecordset(Statement("PRAGMA journal_mode"))->Fields(0).ToText();
  };
  const std::string fresh = dir.File("fresh.db");
  EXPECT_EQ(journal_mode(*Kit::Open(fresh, create)), "wal");

  const std::string host = dir.File("host.db");
  {
    auto kit = Kit::Open(host, create);
    kit->Execute(Statement("PRAGMA journal_mode=DELETE"));
    kit->Execute(Statement("CREATE TABLE t (x)"));
    kit->Execute(Statement("INSERT INTO t VALUES (1)"));
  }
  for (int i = 0; i < 2; ++i) {
    auto kit = Kit::Open(host);
    EXPECT_EQ(kit->OpenRecordset(Statement("SELECT x FROM t"))->Fields(0).ToDouble(), 1);
    EXPECT_EQ(journal_mode(*kit), "delete");
  }
  EXPECT_FALSE(std::filesystem::exists(host + "-wal"));
}

TEST(KitOpenTest, AnAccountThatMayOnlyBeReadAnswersQueries) {
  if (geteuid() == 0) GTEST_SKIP() << "write protection does not bind root";
  TempDir dir;
  ConnectionOptions create;
  create.create_if_missing = true;
  const std::string host = dir.File("host.db");
  {
    auto kit = Kit::Open(host, create);
    kit->Execute(Statement("PRAGMA journal_mode=DELETE"));
    kit->Execute(Statement("CREATE TABLE t (x)"));
    kit->Execute(Statement("INSERT INTO t VALUES (1)"));
  }
  std::filesystem::permissions(host, std::filesystem::perms::owner_read);
  std::filesystem::permissions(
      dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto kit = Kit::Open(host);
  EXPECT_EQ(kit->OpenRecordset(Statement("SELECT x FROM t"))->Fields(0).ToDouble(), 1);
  EXPECT_NE(FailureNumber([&] { kit->Execute(Statement("INSERT INTO t VALUES (2)")); }), 0);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
}

INSTANTIATE_ENGINE_TESTS(KitTest);

// Texts a host sends of its own must not grow a connection's statements
// without end; the least recently used give way.
TEST(StatementCacheTest, KeepsTheMostRecentlyUsedWithinItsCapacity) {
  StatementCache<int> cache(2);
  cache.Insert("a", 1);
  cache.Insert("b", 2);
  ASSERT_NE(cache.Find("a"), nullptr);  // "b" is now the least recently used
  cache.Insert("c", 3);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.Find("b"), nullptr);
  EXPECT_EQ(*cache.Find("a"), 1);
  EXPECT_EQ(*cache.Find("c"), 3);
  cache.Erase("a");
  EXPECT_EQ(cache.Find("a"), nullptr);
  EXPECT_EQ(cache.size(), 1u);
}

TEST_P(KitTest, ManyDistinctTextsKeepWorkingBeyondTheCacheBound) {
  for (int i = 0; i < 600; ++i) {
    Statement st("SELECT ");
    st << std::to_string(i) << " AS n";
    EXPECT_EQ(kit_->OpenRecordset(st)->Fields(0).ToDouble(), i);
  }
  // The earliest text was evicted long ago and is prepared afresh.
  EXPECT_EQ(kit_->OpenRecordset(Statement("SELECT 0 AS n"))->Fields(0).ToDouble(), 0);
}

}  // namespace
}  // namespace quorstock::testing
