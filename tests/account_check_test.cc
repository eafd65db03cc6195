// The account check on every test engine: a sound account, what the service
// itself posts, one fault at a time, and the command's answer.

#include "stock/account_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quorstock/failure.h"
#include "tests/test_support.h"

namespace quorstock::testing {
namespace {

using nlohmann::json;
using Pairs = std::vector<std::pair<std::string, Value>>;

// Bound through a placeholder rather than written into the statement text, so the engine receives
// a double infinity (positive or negated) instead of a string it might parse otherwise.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each TEST_P runs once per engine; GetParam() names the engine, and the expectations below depend
// on the database numbering rows in the order they are inserted.
class AccountCheckTest : public AccountTest {
 protected:
  // Stock rows 1 to 6 and register rows 1 to 8 (for inbound rows 501 to
  // 508), numbered by the database. Rows that look odd but keep every rule:
  // attributes NULL on one row and set on another, a return row (negative
  // received), a row used up only at 15 digits, one 2e-14 short of it,
  // figures over or under by less than the account's 2 digits show.
  void ArrangeSoundAccount() {
    // A01 is not batch-managed and has limits; B01 is batch-managed with a rate of 4; C01 has
    // every limit NULL, so unset limits are part of the sound state.
    Exec(
        "INSERT INTO Inventory (cInvCode, cInvName, bInvBatch, iInvExchRate, iTopSum, iLowSum, "
        "iSafeNum) VALUES ('A01','Bolt',0,NULL,500,20,50), ('B01','Paint',1,4,200,10,30), "
        "('C01','Wire',1,NULL,NULL,NULL,NULL)");
    // These six rows become AutoIDs 1 to 6, and the fault cases name them by number: 1 is 01/A01,
    // 3 is 01/B01/red with NULL cFree2, 4 is blue, 5 is red/x, 6 is the C01 row. Rows 3 and 5
    // share cFree1 and differ only in cFree2, so they are separate stock rows.
    Exec(
        "INSERT INTO CurrentStock (cWhCode, cInvCode, cFree1, cFree2, iQuantity, iNum, "
        "fOutQuantity, fOutNum, fInQuantity, fInNum) VALUES "
        "('01','A01',NULL,NULL,120,NULL,15,NULL,40,NULL), ('02','A01',NULL,NULL,80.5,NULL,"
        "NULL,NULL,NULL,NULL), ('01','B01','red',NULL,36,9,4,1,NULL,NULL), "
        "('01','B01','blue',NULL,12,3,NULL,NULL,8,2), ('01','B01','red','x',1,1,0,0,0,0), "
        "('01','C01',NULL,'L',250.75,NULL,NULL,NULL,NULL,NULL)");
    // The only warehouse limit row, so the infinite-limit case that selects by cWhCode='01' alone
    // touches exactly this one row.
    Exec(
        "INSERT INTO ST_WareHouseWarnInfoView (cWhCode, cInvCode, iTopSum, iLowSum, iSafeNum) "
        "VALUES ('01','A01',150,30,60)");
    // The issued figures are Values so that NULL can be stored; `flag` goes into
    // MainBatch.bIsNull, where 1 means used up, as the flag-mismatch cases below show.
    struct Row {
      int32_t id;
      double received, num;
      Value issued, issued_num;
      int flag;
    };
    // Worked figures: 504 received 0.3 and issued 0.30000000000000004, used up and flagged; 505 is
    // short by 2e-14 and unflagged; 506 received -5, and abs(-5)-5 leaves 0, so it is used up; 507
    // is over by 0.004 and 508 below zero by 0.004, both hidden at 2 digits.
    const Row rows[] = {
        {501, 40, 10, 4.0, 1.0, 0},
        {502, 12, 3, kNull, kNull, 0},
        {503, 300, 0, 300.0, kNull, 1},
        {504, 0.3, 0, 0.1 + 0.1 + 0.1, kNull, 1},  // 0.30000000000000004
        {505, 10, 0, 9.99999999999998, kNull, 0},
        {506, -5, 0, 5.0, kNull, 1},
        {507, 10, 0, 10.004, kNull, 0},
        {508, 10, 0, -0.004, kNull, 0},
    };
    for (const Row& r : rows) {
      // Row 501 goes in first, so the register rows get AutoIDs 1 to 8 in step with RdIDs 501 to
      // 508; the cases rely on pairs such as {4, 504}.
      Exec(
          "INSERT INTO RdRecords (AutoID, cInvCode, iQuantity, iNum, iSOutQuantity, iSoutNum) "
          "VALUES (?, 'C01', ?, ?, ?, ?)",
          {r.id, r.received, r.num, r.issued, r.issued_num});
      Exec("INSERT INTO MainBatch (RdID, cWhCode, cInvCode, bIsNull) VALUES (?, '01', 'C01', ?)",
           {r.id, r.flag});
    }
  }

  // The check runs on the fixture's own connection, so inside CheckWith it sees the faults that
  // have not yet been committed.
  std::vector<AccountFinding> Check() { return CheckAccount(kit_); }

  using Statements = std::vector<std::pair<std::string, std::vector<Value>>>;

  // The findings with `statements` applied, which are undone afterwards
  // with the transaction they were made in.
  std::vector<AccountFinding> CheckWith(const Statements& statements) {
    // Each fault lives only in this transaction. The rollback below restores the sound account for
    // the next case, provided the engine lets the statement be undone.
    kit_->connection().BeginTrans();
    arranging_ = true;
    for (const auto& [sql, values] : statements) {
      Statement st;
      size_t next = 0;
      // Each '?' takes the next entry of `values` in order through Bind; at() throws when a
      // statement has more placeholders than values. Every other character is copied into the text
      // unchanged.
      for (char ch : sql) {
        if (ch == '?') {
          st.Bind(values.at(next++));
        } else {
          st << std::string_view(&ch, 1);
        }
      }
      kit_->Execute(st);
    }
    arranging_ = false;
    // The check runs before the rollback so that it sees the fault; its findings are kept and
    // returned after the rollback has undone it.
    std::vector<AccountFinding> found = Check();
    kit_->connection().RollbackTrans();
    return found;
  }
};

// Numbers with every digit a double has, whatever their kind.
std::string Text(const Value& v) {
  // Large enough for any %.17g rendering of a double.
  char buf[64];
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "NULL";
    case Value::Kind::kText:
      return "'" + v.AsText() + "'";
    case Value::Kind::kBoolean:
      return v.AsBool() ? "true" : "false";
    default:
      // %.17g round-trips a double, so 0.1+0.1+0.1 prints 0.30000000000000004 while 0.3 prints
      // 0.29999999999999999, and the two never compare equal as text. Whole numbers of integer or
      // double kind print the same way, so 9 and 9.0 describe alike.
      std::snprintf(buf, sizeof buf, "%.17g", v.ToDouble());
      return buf;
  }
}

// Comparing findings as one string means a failure shows the whole list at once. The order of the
// findings, and of keys and values within each, is part of what is compared.
std::string Describe(const std::vector<AccountFinding>& findings) {
  std::ostringstream out;
  for (const AccountFinding& f : findings) {
    out << f.check << " " << f.table << " {";
    for (const auto& [name, value] : f.key) out << name << "=" << Text(value) << " ";
    out << "} {";
    for (const auto& [name, value] : f.values) out << name << "=" << Text(value) << " ";
    out << "}\n";
  }
  return out.str();
}

// An empty account and the arranged sound one must both pass the check.
TEST_P(AccountCheckTest, SoundAccountHasNoFindings) {
  EXPECT_EQ(Describe(Check()), "");
  ArrangeSoundAccount();
  EXPECT_EQ(Describe(Check()), "");
}

// Whatever the service posts keeps the rules: new rows under codes in
// another case, draws that use a row up in binary-inexact steps, the
// take-back that frees it again, the register it writes.
TEST_P(AccountCheckTest, WhatTheServicePostsKeepsEveryRule) {
  ArrangeSoundAccount();
  // Three draws of 0.1 against 0.3. On the third, the guard's remainder comes out as a tiny
  // negative in doubles, but it rounds to zero at the account's digits, so it is not refused and
  // the row ends up used up.
  Exec("INSERT INTO RdRecords (AutoID, cInvCode, iQuantity, iNum) VALUES (601, 'B01', 0.3, 1.2)");
  ASSERT_TRUE(stock_->ModifyMainBatch("01", "B01", "", "", 601));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(stock_->ModifyInVouchSumOut(601, 0.1, 0.4));
  // The used-up flag was written inside the third posting's step; no separate call set it.
  EXPECT_TRUE(stock_->IsOutComplete(601));
  EXPECT_EQ(Describe(Check()), "");
  // A take-back against an issued figure near 0.3: 0.30000000000000004 - 0.1 is well above 1e-9
  // times (0.3 + 0.1), so it passes without the exact sum. The second flag pass leaves the flag
  // alone because the row is no longer used up.
  ASSERT_TRUE(stock_->BatchModifySumOut(601, -0.1, -0.4));
  // Row 502 starts with NULL issued figures, so this draw relies on the posting's ISNULL to land
  // on a fresh row.
  ASSERT_TRUE(stock_->BatchModifySumOut(502, 12, 3));
  // Item and attribute codes are written in another case than the stored ones ("a01", and "RED"
  // below); the check must not report them as duplicates or as unknown items.
  ASSERT_TRUE(stock_->ModifyCurrentQuantity("03", "a01", "", "", 5, 0));
  ASSERT_TRUE(stock_->ModifyCurrentQuantity("03", "A01", "", "", -2.5, 0, 1, 0, 1, 0));
  ASSERT_TRUE(stock_->ModifyCurrentQuantity("01", "B01", "RED", "", 1, 0.25));
  EXPECT_EQ(Describe(Check()), "");
  // No refusal and no deferred failure was shown during any of the postings above.
  EXPECT_TRUE(box_->messages.empty());
}

// `only` restricts a case to one engine; the loop treats both PostgreSQL engine kinds as one.
struct BrokenCase {
  const char* name;
  std::vector<std::pair<std::string, std::vector<Value>>> statements;
  AccountFinding expected;
  std::optional<EngineKind> only = std::nullopt;
};

// Statements that only the engine at hand takes: the indexes and the foreign
// key that keep most of these faults out are dropped for the test.
std::string DropItemKey(EngineKind engine) {
  switch (engine) {
    case EngineKind::kSqlite:
      return "PRAGMA defer_foreign_keys=ON";
    case EngineKind::kMariaDb:
      return "ALTER TABLE CurrentStock DROP FOREIGN KEY fk_CurrentStock_item";
    case EngineKind::kPostgres:
    case EngineKind::kPostgresOdbc:
      break;
  }
  return "ALTER TABLE CurrentStock DROP CONSTRAINT currentstock_cinvcode_fkey";
}

TEST_P(AccountCheckTest, EachFaultIsFoundAtItsRow) {
  ArrangeSoundAccount();
  using S = std::vector<std::pair<std::string, std::vector<Value>>>;
  // FirstAutoID names the earlier row that a duplicate repeats. 'a01' with '' and NULL repeats row
  // 1, and 'Red' repeats row 3, so the duplicate test ignores case and treats '' as NULL.
  const BrokenCase cases[] = {
      {.name = "stock row repeated, attributes NULL and empty, item in another case",
       .statements =
           S{{"DROP INDEX ux_CurrentStock_key", {}},
             {"INSERT INTO CurrentStock (AutoID, cWhCode, cInvCode, cFree1, cFree2, iQuantity) "
              "VALUES (9, '01', 'a01', '', NULL, 1)",
              {}}},
       .expected =
           {.check = "duplicate_stock_row",
            .table = "CurrentStock",
            .key = {{"AutoID", 9}, {"FirstAutoID", 1}},
            .values = {{"cWhCode", "01"}, {"cInvCode", "a01"}, {"cFree1", ""}, {"cFree2", kNull}}}},
      {.name = "stock row repeated, attribute in another case",
       .statements = S{{"DROP INDEX ux_CurrentStock_key", {}},
                       {"INSERT INTO CurrentStock (AutoID, cWhCode, cInvCode, cFree1, iQuantity) "
                        "VALUES (9, '01', 'B01', 'Red', 1)",
                        {}}},
       .expected = {.check = "duplicate_stock_row",
                    .table = "CurrentStock",
                    .key = {{"AutoID", 9}, {"FirstAutoID", 3}},
                    .values = {{"cWhCode", "01"},
                               {"cInvCode", "B01"},
                               {"cFree1", "Red"},
                               {"cFree2", kNull}}}},
      {.name = "stock row of an unknown item",
       .statements = S{{DropItemKey(GetParam()), {}},
                       {"INSERT INTO CurrentStock (AutoID, cWhCode, cInvCode, iQuantity) "
                        "VALUES (9, '01', 'Z99', 1)",
                        {}}},
       .expected = {.check = "stock_item_missing",
                    .table = "CurrentStock",
                    .key = {{"AutoID", 9}},
                    .values = {{"cWhCode", "01"}, {"cInvCode", "Z99"}}}},
      {.name = "more issued than received, by what the digits show",
       .statements = S{{"UPDATE RdRecords SET iSOutQuantity=12.01 WHERE AutoID=502", {}}},
       .expected = {.check = "issued_above_received",
                    .table = "RdRecords",
                    .key = {{"AutoID", 502}},
                    .values = {{"iQuantity", 12.0}, {"iSOutQuantity", 12.01}}}},
      {.name = "more counted out than counted in",
       .statements = S{{"UPDATE RdRecords SET iSoutNum=10.01 WHERE AutoID=501", {}}},
       .expected = {.check = "issued_above_received",
                    .table = "RdRecords",
                    .key = {{"AutoID", 501}},
                    .values = {{"iNum", 10.0}, {"iSoutNum", 10.01}}}},
      {.name = "issued below zero",
       .statements = S{{"UPDATE RdRecords SET iSOutQuantity=-0.005 WHERE AutoID=508", {}}},
       .expected = {.check = "issued_below_zero",
                    .table = "RdRecords",
                    .key = {{"AutoID", 508}},
                    .values = {{"iSOutQuantity", -0.005}}}},
      {.name = "count issued below zero",
       .statements = S{{"UPDATE RdRecords SET iSoutNum=-1 WHERE AutoID=501", {}}},
       .expected = {.check = "issued_below_zero",
                    .table = "RdRecords",
                    .key = {{"AutoID", 501}},
                    .values = {{"iSoutNum", -1.0}}}},
      {.name = "used up, flag not set",
       .statements = S{{"UPDATE MainBatch SET bIsNull=0 WHERE RdID=504", {}}},
       .expected = {.check = "batch_flag_mismatch",
                    .table = "MainBatch",
                    .key = {{"AutoID", 4}, {"RdID", 504}},
                    .values = {{"bIsNull", 0},
                               {"iQuantity", 0.3},
                               {"iSOutQuantity", 0.1 + 0.1 + 0.1},
                               {"usedUp", true}}}},
      {.name = "flag set, 2e-14 short of used up",
       .statements = S{{"UPDATE MainBatch SET bIsNull=1 WHERE RdID=505", {}}},
       .expected = {.check = "batch_flag_mismatch",
                    .table = "MainBatch",
                    .key = {{"AutoID", 5}, {"RdID", 505}},
                    .values = {{"bIsNull", 1},
                               {"iQuantity", 10.0},
                               {"iSOutQuantity", 9.99999999999998},
                               {"usedUp", false}}}},
      {.name = "flag set, figures missing",
       .statements =
           S{{"UPDATE RdRecords SET iQuantity=NULL, iSOutQuantity=NULL WHERE AutoID=503", {}}},
       .expected = {.check = "batch_flag_mismatch",
                    .table = "MainBatch",
                    .key = {{"AutoID", 3}, {"RdID", 503}},
                    .values = {{"bIsNull", 1},
                               {"iQuantity", kNull},
                               {"iSOutQuantity", kNull},
                               {"usedUp", false}}}},
      {.name = "register row of a deleted inbound row",
       .statements = S{{"DELETE FROM RdRecords WHERE AutoID=502", {}}},
       .expected = {.check = "batch_without_inbound_row",
                    .table = "MainBatch",
                    .key = {{"AutoID", 2}, {"RdID", 502}},
                    .values = {}}},
      {.name = "register row repeated",
       .statements = S{{"DROP INDEX ux_MainBatch_RdID", {}},
                       {"INSERT INTO MainBatch (AutoID, RdID, cWhCode, cInvCode, bIsNull) "
                        "VALUES (20, 501, '01', 'C01', 0)",
                        {}}},
       .expected = {.check = "duplicate_batch_row",
                    .table = "MainBatch",
                    .key = {{"AutoID", 20}, {"FirstAutoID", 1}},
                    .values = {{"RdID", 501}}}},
      {.name = "quantity digits no number",
       .statements = S{{"UPDATE AccInformation SET cValue='2x' WHERE cName='iStrsQuanDecDgt'", {}}},
       .expected = {.check = "unreadable_option",
                    .table = "AccInformation",
                    .key = {{"cSysId", "AA"}, {"cName", "iStrsQuanDecDgt"}},
                    .values = {{"value", "2x"}, {"number", 13}, {"description", "Type mismatch"}}}},
      {.name = "count digits empty",
       .statements = S{{"UPDATE AccInformation SET cValue='' WHERE cName='iNumDecDgt'", {}}},
       .expected = {.check = "unreadable_option",
                    .table = "AccInformation",
                    .key = {{"cSysId", "AA"}, {"cName", "iNumDecDgt"}},
                    .values = {{"value", ""}, {"number", 13}, {"description", "Type mismatch"}}}},
      {.name = "count digits beyond 16 bits",
       .statements = S{{"UPDATE AccInformation SET cValue='40000' WHERE cName='iNumDecDgt'", {}}},
       .expected = {.check = "unreadable_option",
                    .table = "AccInformation",
                    .key = {{"cSysId", "AA"}, {"cName", "iNumDecDgt"}},
                    .values = {{"value", "40000"}, {"number", 6}, {"description", "Overflow"}}}},
      {.name = "quantity digits without value and default",
       .statements =
           S{{"UPDATE AccInformation SET cValue=NULL, cDefault=NULL WHERE cName='iStrsQuanDecDgt'",
              {}}},
       .expected = {.check = "unreadable_option",
                    .table = "AccInformation",
                    .key = {{"cSysId", "AA"}, {"cName", "iStrsQuanDecDgt"}},
                    .values = {{"value", kNull},
                               {"number", 94},
                               {"description", "Invalid use of Null"}}}},
      {.name = "availability formula in another spelling",
       .statements = S{{"UPDATE AccInformation SET cValue='isnull(iQuantity,0)' WHERE "
                        "cName='sCanUseQuantity'",
                        {}}},
       .expected = {.check = "unreadable_option",
                    .table = "AccInformation",
                    .key = {{"cSysId", "ST"}, {"cName", "sCanUseQuantity"}},
                    .values = {{"value", "isnull(iQuantity,0)"},
                               {"number", 5},
                               {"description",
                                "not one of the recognised availability formulas"}}}},
      {.name = "availability formula missing",
       .statements = S{{"DELETE FROM AccInformation WHERE cName='sCanUseQuantity'", {}}},
       .expected =
           {.check = "unreadable_option",
            .table = "AccInformation",
            .key = {{"cSysId", "ST"}, {"cName", "sCanUseQuantity"}},
            .values =
                {{"value", kNull},
                 {"number", 3021},
                 {"description",
                  "Either BOF or EOF is True, or the current record has been deleted. Requested "
                  "operation requires a current record."}}}},
      {.name = "infinite on-hand quantity",
       .statements = S{{"UPDATE CurrentStock SET iQuantity=? WHERE AutoID=2", {kInf}}},
       .expected = {.check = "non_finite",
                    .table = "CurrentStock",
                    .key = {{"AutoID", 2}},
                    .values = {{"iQuantity", "Infinity"}}}},
      {.name = "infinite committed count, negative",
       .statements = S{{"UPDATE CurrentStock SET fOutNum=? WHERE AutoID=5", {-kInf}}},
       .expected = {.check = "non_finite",
                    .table = "CurrentStock",
                    .key = {{"AutoID", 5}},
                    .values = {{"fOutNum", "-Infinity"}}}},
      {.name = "infinite issued count",
       .statements = S{{"UPDATE RdRecords SET iSoutNum=? WHERE AutoID=502", {kInf}}},
       .expected = {.check = "non_finite",
                    .table = "RdRecords",
                    .key = {{"AutoID", 502}},
                    .values = {{"iSoutNum", "Infinity"}}}},
      {.name = "infinite item limit",
       .statements = S{{"UPDATE Inventory SET iTopSum=? WHERE cInvCode='B01'", {kInf}}},
       .expected = {.check = "non_finite",
                    .table = "Inventory",
                    .key = {{"cInvCode", "B01"}},
                    .values = {{"iTopSum", "Infinity"}}}},
      {.name = "infinite warehouse limit",
       .statements =
           S{{"UPDATE ST_WareHouseWarnInfoView SET iLowSum=? WHERE cWhCode='01'", {-kInf}}},
       .expected = {.check = "non_finite",
                    .table = "ST_WareHouseWarnInfoView",
                    .key = {{"cWhCode", "01"}, {"cInvCode", "A01"}},
                    .values = {{"iLowSum", "-Infinity"}}}},
      {.name = "issued quantity NaN",
       .statements = S{{"UPDATE RdRecords SET iSOutQuantity='NaN' WHERE AutoID=501", {}}},
       .expected = {.check = "non_finite",
                    .table = "RdRecords",
                    .key = {{"AutoID", 501}},
                    .values = {{"iSOutQuantity", "NaN"}}},
       .only = EngineKind::kPostgres},
      {.name = "text in a number column",
       .statements = S{{"UPDATE CurrentStock SET fInQuantity='12 units' WHERE AutoID=6", {}}},
       .expected = {.check = "not_a_number",
                    .table = "CurrentStock",
                    .key = {{"AutoID", 6}},
                    .values = {{"fInQuantity", "12 units"}}},
       .only = EngineKind::kSqlite},
  };
  // Cases do not build on one another: each one runs in its own rolled-back transaction against
  // the same sound account.
  for (const BrokenCase& c : cases) {
    // A case marked for one PostgreSQL kind also runs on the other one.
    if (c.only && *c.only != GetParam() && !(IsPostgres(*c.only) && IsPostgres(GetParam()))) {
      continue;
    }
    // MariaDB commits before a DROP or ALTER, so such a fault could not be
    // undone with the transaction; and it stores no infinities at all.
    if (GetParam() == EngineKind::kMariaDb &&
        (c.expected.check == "non_finite" ||
         std::any_of(c.statements.begin(), c.statements.end(), [](const auto& st) {
           // rfind with position 0 is a prefix test, matching statements that begin with DROP or
           // ALTER.
           return st.first.rfind("DROP", 0) == 0 || st.first.rfind("ALTER", 0) == 0;
         }))) {
      continue;
    }
    // Names the case in any failure message, since every case in the loop shares one EXPECT line.
    SCOPED_TRACE(c.name);
    // Each fault on its own.
    EXPECT_EQ(Describe(CheckWith(c.statements)), Describe({c.expected}));
  }
  // Proves that the rollbacks restored everything, including the dropped indexes and keys on the
  // engines where DDL is transactional.
  EXPECT_EQ(Describe(Check()), "") << "every fault undone";
}

// Row 501's issued figure of -5 would be an issued_below_zero finding on its own; here it is not
// reported, and the two missing tables are the whole answer, in the order expected below.
TEST_P(AccountCheckTest, MissingTablesAreAllThatIsReported) {
  ArrangeSoundAccount();
  Exec("DROP TABLE ST_WareHouseWarnInfoView");
  Exec("DROP TABLE MainBatch");
  Exec("UPDATE RdRecords SET iSOutQuantity=-5 WHERE AutoID=501");
  EXPECT_EQ(Describe(Check()),
            "missing_table MainBatch {} {}\nmissing_table ST_WareHouseWarnInfoView {} {}\n");
}

// A server that drops the connection is a failure of the check, not an
// account whose tables and options are all missing.
TEST_P(AccountCheckTest, LostConnectionIsAFailureNotFindings) {
  // The loss must reach the check itself, so the session is ended in a different way on each
  // server engine.
  if (GetParam() == EngineKind::kSqlite) GTEST_SKIP() << "an embedded database cannot go away";
  ArrangeSoundAccount();
  // The call that meets the loss fails; on the native engines the one
  // after it connects again, so the session is ended from another one.
  if (GetParam() == EngineKind::kMariaDb) {
    // The test session's own connection id, killed from a second connection opened on the same
    // target.
    const std::string id = Scalar("SELECT CONNECTION_ID()").ToText();
    Kit::Open(target_)->Execute(Statement("KILL CONNECTION ") << id);
  } else if (GetParam() == EngineKind::kPostgres) {
    // The test session's backend pid, terminated from a separate session.
    const int32_t pid = Scalar("SELECT pg_backend_pid()").ToInt32();
    Kit::Open(target_)->OpenRecordset(Statement("SELECT pg_terminate_backend(").Integer(pid)
                                      << ")");
  } else {
    // The ODBC session ends itself; FailureNumber absorbs the failure of this call, so only the
    // check's own failure is asserted below.
    FailureNumber([&] { Scalar("SELECT pg_terminate_backend(pg_backend_pid())"); });
  }
  // Any non-zero failure number passes; what matters is that the check throws rather than
  // returning findings.
  EXPECT_NE(FailureNumber([&] { Check(); }), 0);
}

// ---- The movement ledger ----

class LedgerCheckTest : public AccountCheckTest {
 protected:
  // The ledger table is created only when the base setup succeeded, so a failed connection is not
  // followed by a second failure here.
  void SetUp() override {
    AccountCheckTest::SetUp();
    if (HasFatalFailure()) return;
    CreateStockMovementForTest(kit_->connection());
  }

  // Adds an 'onhand' movement. Figures left at their defaults are NULL, which the sums below count
  // as 0.
  void AddOnHand(int32_t id, const char* wh, const char* inv, Value free1, Value free2,
                 Value quantity, Value num = kNull, Value out_quantity = kNull,
                 Value out_num = kNull, Value in_quantity = kNull, Value in_num = kNull) {
    Exec(
        "INSERT INTO StockMovement (AutoID, cKind, cWhCode, cInvCode, cFree1, cFree2, iQuantity, "
        "iNum, fOutQuantity, fOutNum, fInQuantity, fInNum) VALUES (?,'onhand',?,?,?,?,?,?,?,?,?,?)",
        {id, wh, inv, free1, free2, quantity, num, out_quantity, out_num, in_quantity, in_num});
  }

  // Adds an 'issued' movement for item C01, tied to an inbound row through RdID.
  void AddIssued(int32_t id, int32_t rd, Value quantity, Value num = kNull) {
    Exec(
        "INSERT INTO StockMovement (AutoID, cKind, cInvCode, RdID, iQuantity, iNum) "
        "VALUES (?,'issued','C01',?,?,?)",
        {id, rd, quantity, num});
  }

  // The sound account with movements that sum to each of its figures:
  // codes and attributes written as the posting's caller wrote them
  // (another case, empty for NULL), binary-inexact steps, a reversal.
  void ArrangeSoundLedger() {
    // The movements add up to each stored figure. Row 1 is 100 + 20 = 120 with fOut 15 and fIn 40,
    // across 'a01'/'' and NULL/''. Row 2 is 80.1 plus four steps of 0.1, which reaches 80.5 only
    // at the account's digits.
    ArrangeSoundAccount();
    AddOnHand(1, "01", "a01", "", kNull, 100, kNull, 15, kNull, 40);
    AddOnHand(2, "01", "A01", kNull, "", 20);
    AddOnHand(3, "02", "A01", kNull, kNull, 80.1);
    for (int32_t id = 4; id < 8; ++id) AddOnHand(id, "02", "A01", kNull, kNull, 0.1);
    AddOnHand(8, "01", "B01", "RED", kNull, 36, 9, 4, 1);
    AddOnHand(9, "01", "B01", "blue", "", 12, 3, kNull, kNull, 8, 2);
    AddOnHand(10, "01", "B01", "red", "x", 1, 1, 0, 0, 0, 0);
    AddOnHand(11, "01", "C01", kNull, "L", 250.75);
    AddIssued(20, 501, 4.0, 1.0);
    // 350 - 50 reaches row 503's 300: a reversal is a negative movement on the same inbound row.
    AddIssued(21, 503, 350);
    AddIssued(22, 503, -50);
    // Three movements of 0.1 sum to row 504's 0.30000000000000004. Row 502 gets no movement,
    // matching its NULL issued figures.
    for (int32_t id = 23; id < 26; ++id) AddIssued(id, 504, 0.1);
    AddIssued(26, 505, 9.99999999999998);
    AddIssued(27, 506, 5);
    AddIssued(28, 507, 10.004);
    AddIssued(29, 508, -0.004);
  }
};

// `balance` is the stored figure as a Value, so NULL can be shown as it is; `ledger` is the sum of
// the movements.
AccountFinding Mismatch(const char* table, int32_t id, Value balance, double ledger,
                        const char* figure) {
  return {"ledger_mismatch",
          table,
          {{"AutoID", id}},
          {{"balance", balance}, {"ledger", ledger}, {"figure", figure}}};
}

TEST_P(LedgerCheckTest, SoundLedgerHasNoFindings) {
  ArrangeSoundLedger();
  EXPECT_EQ(Describe(Check()), "");
}

TEST_P(LedgerCheckTest, EachDisagreementIsFoundAtItsRow) {
  ArrangeSoundLedger();
  struct Case {
    const char* name;
    Statements statements;
    std::vector<AccountFinding> expected;
  };
  const char* kMovement =
      "INSERT INTO StockMovement (AutoID, cKind, cWhCode, cInvCode, cFree1, cFree2, RdID, "
      "iQuantity, iNum) VALUES (?,?,?,?,?,?,?,?,?)";
  // The second case's figures come from row 4 (blue): its fInNum of 2 becomes NULL against a
  // ledger of 2, and fOutQuantity 4.5 stands against none. A 'red'/'X' movement of 2 lands on row
  // 5, giving ledger 1 + 2 = 3 against a balance of 1.
  const Case cases[] = {
      {"stock row changed behind the ledger's back",
       {{"UPDATE CurrentStock SET iQuantity=121 WHERE AutoID=1", {}}},
       {Mismatch("CurrentStock", 1, 121.0, 120, "iQuantity")}},
      {"stock figure emptied: NULL counts as 0",
       {{"UPDATE CurrentStock SET fInNum=NULL, fOutQuantity=4.5 WHERE AutoID=4", {}}},
       {Mismatch("CurrentStock", 4, 4.5, 0, "fOutQuantity"),
        Mismatch("CurrentStock", 4, kNull, 2, "fInNum")}},
      {"movement for one attribute set of two",
       {{kMovement, {30, "onhand", "01", "B01", "red", "X", kNull, 2.0, kNull}}},
       {Mismatch("CurrentStock", 5, 1.0, 3, "iQuantity")}},
      {"inbound row changed",
       {{"UPDATE RdRecords SET iSOutQuantity=3 WHERE AutoID=501", {}}},
       {Mismatch("RdRecords", 501, 3.0, 4, "iSOutQuantity")}},
      {"issued movement for a row whose issued figures are NULL",
       {{kMovement, {30, "issued", kNull, "C01", kNull, kNull, 502, 1.5, 1.0}}},
       {Mismatch("RdRecords", 502, kNull, 1.5, "iSOutQuantity"),
        Mismatch("RdRecords", 502, kNull, 1, "iSoutNum")}},
      {"on-hand movement of a warehouse without the stock row",
       {{kMovement, {30, "onhand", "03", "A01", kNull, kNull, kNull, 5.0, kNull}}},
       {{"movement_without_row",
         "StockMovement",
         {{"AutoID", 30}},
         {{"cKind", "onhand"},
          {"cWhCode", "03"},
          {"cInvCode", "A01"},
          {"cFree1", kNull},
          {"cFree2", kNull}}}}},
      {"stock row deleted under its movement",
       {{"DELETE FROM CurrentStock WHERE AutoID=6", {}}},
       {{"movement_without_row",
         "StockMovement",
         {{"AutoID", 11}},
         {{"cKind", "onhand"},
          {"cWhCode", "01"},
          {"cInvCode", "C01"},
          {"cFree1", kNull},
          {"cFree2", "L"}}}}},
      {"issued movement of a missing inbound row",
       {{kMovement, {30, "issued", kNull, "C01", kNull, kNull, 999, 1.0, kNull}}},
       {{"movement_without_row",
         "StockMovement",
         {{"AutoID", 30}},
         {{"cKind", "issued"}, {"RdID", 999}}}}},
      {"differences the quantity digits do not show",
       {{"UPDATE CurrentStock SET iQuantity=120.004 WHERE AutoID=1", {}},
        {"UPDATE RdRecords SET iSOutQuantity=3.996 WHERE AutoID=501", {}}},
       {}},
      {"a difference the quantity digits show",
       {{"UPDATE CurrentStock SET iQuantity=120.006 WHERE AutoID=1", {}}},
       {Mismatch("CurrentStock", 1, 120.006, 120, "iQuantity")}},
      {"counts at the count digits, quantities at the quantity digits",
       {{"UPDATE AccInformation SET cValue='0' WHERE cName='iNumDecDgt'", {}},
        {"UPDATE CurrentStock SET iQuantity=36.4, iNum=9.4 WHERE AutoID=3", {}},
        {"UPDATE RdRecords SET iSoutNum=1.4 WHERE AutoID=501", {}}},
       {Mismatch("CurrentStock", 3, 36.4, 36, "iQuantity")}},
  };
  // Each case expects a list of findings; an empty list means the differences stay hidden at the
  // account's digits.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(CheckWith(c.statements)), Describe(c.expected));
  }
  EXPECT_EQ(Describe(Check()), "") << "every fault undone";
}

// ---- The command ----

class CheckCommandTest : public AccountCheckTest {
 protected:
  // The command reads its target from QUORSTOCK_DB unless one is passed on the command line.
  CommandRun Run(const std::string& args) {
    return RunQuorstock(args, {{"QUORSTOCK_DB", target_}});
  }
};

// A sound account prints a single JSON line and nothing else.
TEST_P(CheckCommandTest, SoundAccountPrintsOkAndExitsZero) {
  ArrangeSoundAccount();
  const CommandRun r = Run("check");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
}

// Exit 5, never 1: a script tells a broken account from one it could not
// open.
TEST_P(CheckCommandTest, BrokenAccountPrintsOneLinePerFindingAndExitsFive) {
  // Three faults on separate rows and an option. The expected lines below fix their output order:
  // the option finding first, then the rows in AutoID order.
  ArrangeSoundAccount();
  Exec("UPDATE RdRecords SET iSOutQuantity=41 WHERE AutoID=501");
  // MariaDB refuses to store an infinity; the other engines keep it.
  const bool infinity_stored = GetParam() != EngineKind::kMariaDb;
  // Row 502 is left alone on MariaDB, and its finding is then not expected.
  if (infinity_stored) Exec("UPDATE RdRecords SET iSOutQuantity=? WHERE AutoID=502", {kInf});
  Exec("UPDATE AccInformation SET cValue='two' WHERE cName='iStrsQuanDecDgt'");
  const CommandRun r = Run("check");
  EXPECT_EQ(r.code, 5) << r.err;
  std::vector<json> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  std::vector<json> expected = {
      json::parse(R"({"check":"unreadable_option","table":"AccInformation",
          "key":{"cSysId":"AA","cName":"iStrsQuanDecDgt"},
          "values":{"value":"two","number":13,"description":"Type mismatch"}})"),
      json::parse(R"({"check":"issued_above_received","table":"RdRecords",
          "key":{"AutoID":501},"values":{"iQuantity":40,"iSOutQuantity":41}})"),
  };
  if (infinity_stored) {
    expected.push_back(json::parse(R"({"check":"non_finite","table":"RdRecords",
        "key":{"AutoID":502},"values":{"iSOutQuantity":"Infinity"}})"));
  }
  EXPECT_EQ(lines, expected);
}

// A target passed to check overrides QUORSTOCK_DB, which here names a file that is never created.
TEST_P(CheckCommandTest, TargetUsageAndOpenErrors) {
  ArrangeSoundAccount();
  // A target given to check wins over the default one.
  CommandRun r =
      RunQuorstock("check " + ShellQuote(target_), {{"QUORSTOCK_DB", dir_.File("elsewhere.db")}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":true}\n");

  r = Run("check " + ShellQuote(target_) + " extra");
  // An extra argument exits 2 and prints nothing on standard output.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");

  r = Run("check " + ShellQuote(dir_.File("no-such.db")));
  // A target that cannot be opened exits 1 with an error object, and the check must not create the
  // missing file.
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.starts_with("{\"error\":{\"number\":3146,"))
      << "a target that does not open is no finding: " << r.out;
  EXPECT_NE(r.err.find("no such file"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir_.File("no-such.db")));
}

// Reads the file as raw bytes so that any write at all, even one leaving the data the same, is
// detected.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A write-protected copy is checked as it stands, and the check never
// writes: its connection is opened read-only. (A file of its own: SQLite.)
TEST_F(CheckCommandTest, ReadOnlyFileIsCheckedUnchanged) {
  ArrangeSoundAccount();
  Exec("UPDATE RdRecords SET iSOutQuantity=-1 WHERE AutoID=502");
  // Both the operations object and the kit are released so that the file is closed and complete
  // before it is made read-only.
  stock_.reset();
  kit_.reset();  // the last writer closes: the file holds everything
  // Read-only for everyone; the check must still open the file and report the finding.
  ASSERT_EQ(chmod(target_.c_str(), 0444), 0);
  const std::string before = FileBytes(target_);

  const CommandRun r = Run("check");
  EXPECT_EQ(r.code, 5) << r.err;
  EXPECT_EQ(json::parse(r.out)["check"], "issued_below_zero");
  // The command has not touched the file's bytes.
  EXPECT_EQ(FileBytes(target_), before);

  ConnectionOptions read_only;
  read_only.read_only = true;
  // The read-only option alone must make the connection refuse writes, whatever the file's mode.
  auto kit = Kit::Open(target_, read_only);
  EXPECT_EQ(CheckAccount(kit).size(), 1u);
  EXPECT_NE(FailureNumber([&] { kit->Execute(Statement("DELETE FROM MainBatch")); }), 0)
      << "the connection itself refuses to write";
  EXPECT_EQ(FileBytes(target_), before);
}

// What the operations may leave themselves (a flag the host set, issued
// counts, which no posting guards) is shown as a notice and leaves the
// account sound.
TEST_P(CheckCommandTest, NoticesAloneLeaveTheAccountSound) {
  // Clearing the flag of used-up row 503 through the published operation, together with a negative
  // issued count, yields findings marked as notices; exit 0 and a closing ok line follow them.
  ArrangeSoundAccount();
  ASSERT_TRUE(stock_->SetOutComplete(503, false));
  Exec("UPDATE RdRecords SET iSoutNum=-1 WHERE AutoID=501");
  const CommandRun r = Run("check");
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<json> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  // Exactly two notices and the ok line; a further finding would fail here before the checks on
  // each line run.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0]["check"], "issued_below_zero");
  EXPECT_EQ(lines[0]["notice"], true);
  EXPECT_EQ(lines[1]["check"], "batch_flag_mismatch");
  EXPECT_EQ(lines[1]["notice"], true);
  EXPECT_EQ(lines[2], json::parse(R"({"ok":true})"));
}

// Each fixture is instantiated for every test engine; the read-only test above is a plain TEST_F
// and runs once.
INSTANTIATE_ENGINE_TESTS(AccountCheckTest);
INSTANTIATE_ENGINE_TESTS(LedgerCheckTest);
INSTANTIATE_ENGINE_TESTS(CheckCommandTest);

}  // namespace
}  // namespace quorstock::testing
