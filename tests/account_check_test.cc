// The account check on every test engine: a sound account, what the service
// itself posts, one fault at a time, and the command's answer.

#include "stock/account_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

constexpr double kInf = std::numeric_limits<double>::infinity();

class AccountCheckTest : public AccountTest {
 protected:
  // Stock rows 1 to 6 and register rows 1 to 8 (for inbound rows 501 to
  // 508), numbered by the database. Rows that look odd but keep every rule:
  // attributes NULL on one row and set on another, a return row (negative
  // received), a row used up only at 15 digits, one 2e-14 short of it,
  // figures over or under by less than the account's 2 digits show.
  void ArrangeSoundAccount() {
    Exec(
        "INSERT INTO Inventory (cInvCode, cInvName, bInvBatch, iInvExchRate, iTopSum, iLowSum, "
        "iSafeNum) VALUES ('A01','Bolt',0,NULL,500,20,50), ('B01','Paint',1,4,200,10,30), "
        "('C01','Wire',1,NULL,NULL,NULL,NULL)");
    Exec(
        "INSERT INTO CurrentStock (cWhCode, cInvCode, cFree1, cFree2, iQuantity, iNum, "
        "fOutQuantity, fOutNum, fInQuantity, fInNum) VALUES "
        "('01','A01',NULL,NULL,120,NULL,15,NULL,40,NULL), ('02','A01',NULL,NULL,80.5,NULL,"
        "NULL,NULL,NULL,NULL), ('01','B01','red',NULL,36,9,4,1,NULL,NULL), "
        "('01','B01','blue',NULL,12,3,NULL,NULL,8,2), ('01','B01','red','x',1,1,0,0,0,0), "
        "('01','C01',NULL,'L',250.75,NULL,NULL,NULL,NULL,NULL)");
    Exec(
        "INSERT INTO ST_WareHouseWarnInfoView (cWhCode, cInvCode, iTopSum, iLowSum, iSafeNum) "
        "VALUES ('01','A01',150,30,60)");
    struct Row {
      int32_t id;
      double received, num;
      Value issued, issued_num;
      int flag;
    };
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
      Exec(
          "INSERT INTO RdRecords (AutoID, cInvCode, iQuantity, iNum, iSOutQuantity, iSoutNum) "
          "VALUES (?, 'C01', ?, ?, ?, ?)",
          {r.id, r.received, r.num, r.issued, r.issued_num});
      Exec("INSERT INTO MainBatch (RdID, cWhCode, cInvCode, bIsNull) VALUES (?, '01', 'C01', ?)",
           {r.id, r.flag});
    }
  }

  std::vector<AccountFinding> Check() { return CheckAccount(kit_); }
};

// Numbers with every digit a double has, whatever their kind.
std::string Text(const Value& v) {
  char buf[64];
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "NULL";
    case Value::Kind::kText:
      return "'" + v.AsText() + "'";
    case Value::Kind::kBoolean:
      return v.AsBool() ? "true" : "false";
    default:
      std::snprintf(buf, sizeof buf, "%.17g", v.ToDouble());
      return buf;
  }
}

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
  Exec("INSERT INTO RdRecords (AutoID, cInvCode, iQuantity, iNum) VALUES (601, 'B01', 0.3, 1.2)");
  ASSERT_TRUE(stock_->ModifyMainBatch("01", "B01", "", "", 601));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(stock_->ModifyInVouchSumOut(601, 0.1, 0.4));
  EXPECT_TRUE(stock_->IsOutComplete(601));
  EXPECT_EQ(Describe(Check()), "");
  ASSERT_TRUE(stock_->BatchModifySumOut(601, -0.1, -0.4));
  ASSERT_TRUE(stock_->BatchModifySumOut(502, 12, 3));
  ASSERT_TRUE(stock_->ModifyCurrentQuantity("03", "a01", "", "", 5, 0));
  ASSERT_TRUE(stock_->ModifyCurrentQuantity("03", "A01", "", "", -2.5, 0, 1, 0, 1, 0));
  ASSERT_TRUE(stock_->ModifyCurrentQuantity("01", "B01", "RED", "", 1, 0.25));
  EXPECT_EQ(Describe(Check()), "");
  EXPECT_TRUE(box_->messages.empty());
}

struct BrokenCase {
  const char* name;
  std::vector<std::pair<std::string, std::vector<Value>>> statements;
  AccountFinding expected;
  std::optional<EngineKind> only = std::nullopt;
};

// Statements that only the engine at hand takes: the indexes and the foreign
// key that keep most of these faults out are dropped for the test.
std::string DropItemKey(EngineKind engine) {
  return engine == EngineKind::kSqlite
             ? "PRAGMA defer_foreign_keys=ON"
             : "ALTER TABLE CurrentStock DROP CONSTRAINT currentstock_cinvcode_fkey";
}

TEST_P(AccountCheckTest, EachFaultIsFoundAtItsRow) {
  ArrangeSoundAccount();
  using S = std::vector<std::pair<std::string, std::vector<Value>>>;
  const Value null = Value::Null();
  const BrokenCase cases[] = {
      {"stock row repeated, attributes NULL and empty, item in another case",
       S{{"DROP INDEX ux_CurrentStock_key", {}},
         {"INSERT INTO CurrentStock (AutoID, cWhCode, cInvCode, cFree1, cFree2, iQuantity) "
          "VALUES (9, '01', 'a01', '', NULL, 1)",
          {}}},
       {"duplicate_stock_row",
        "CurrentStock",
        {{"AutoID", 9}, {"FirstAutoID", 1}},
        {{"cWhCode", "01"}, {"cInvCode", "a01"}, {"cFree1", ""}, {"cFree2", null}}}},
      {"stock row repeated, attribute in another case",
       S{{"DROP INDEX ux_CurrentStock_key", {}},
         {"INSERT INTO CurrentStock (AutoID, cWhCode, cInvCode, cFree1, iQuantity) "
          "VALUES (9, '01', 'B01', 'Red', 1)",
          {}}},
       {"duplicate_stock_row",
        "CurrentStock",
        {{"AutoID", 9}, {"FirstAutoID", 3}},
        {{"cWhCode", "01"}, {"cInvCode", "B01"}, {"cFree1", "Red"}, {"cFree2", null}}}},
      {"stock row of an unknown item",
       S{{DropItemKey(GetParam()), {}},
         {"INSERT INTO CurrentStock (AutoID, cWhCode, cInvCode, iQuantity) "
          "VALUES (9, '01', 'Z99', 1)",
          {}}},
       {"stock_item_missing",
        "CurrentStock",
        {{"AutoID", 9}},
        {{"cWhCode", "01"}, {"cInvCode", "Z99"}}}},
      {"more issued than received, by what the digits show",
       S{{"UPDATE RdRecords SET iSOutQuantity=12.01 WHERE AutoID=502", {}}},
       {"issued_above_received",
        "RdRecords",
        {{"AutoID", 502}},
        {{"iQuantity", 12.0}, {"iSOutQuantity", 12.01}}}},
      {"more counted out than counted in",
       S{{"UPDATE RdRecords SET iSoutNum=10.01 WHERE AutoID=501", {}}},
       {"issued_above_received",
        "RdRecords",
        {{"AutoID", 501}},
        {{"iNum", 10.0}, {"iSoutNum", 10.01}}}},
      {"issued below zero",
       S{{"UPDATE RdRecords SET iSOutQuantity=-0.005 WHERE AutoID=508", {}}},
       {"issued_below_zero", "RdRecords", {{"AutoID", 508}}, {{"iSOutQuantity", -0.005}}}},
      {"count issued below zero",
       S{{"UPDATE RdRecords SET iSoutNum=-1 WHERE AutoID=501", {}}},
       {"issued_below_zero", "RdRecords", {{"AutoID", 501}}, {{"iSoutNum", -1.0}}}},
      {"used up, flag not set",
       S{{"UPDATE MainBatch SET bIsNull=0 WHERE RdID=504", {}}},
       {"batch_flag_mismatch",
        "MainBatch",
        {{"AutoID", 4}, {"RdID", 504}},
        {{"bIsNull", 0},
         {"iQuantity", 0.3},
         {"iSOutQuantity", 0.1 + 0.1 + 0.1},
         {"usedUp", true}}}},
      {"flag set, 2e-14 short of used up",
       S{{"UPDATE MainBatch SET bIsNull=1 WHERE RdID=505", {}}},
       {"batch_flag_mismatch",
        "MainBatch",
        {{"AutoID", 5}, {"RdID", 505}},
        {{"bIsNull", 1},
         {"iQuantity", 10.0},
         {"iSOutQuantity", 9.99999999999998},
         {"usedUp", false}}}},
      {"flag set, figures missing",
       S{{"UPDATE RdRecords SET iQuantity=NULL, iSOutQuantity=NULL WHERE AutoID=503", {}}},
       {"batch_flag_mismatch",
        "MainBatch",
        {{"AutoID", 3}, {"RdID", 503}},
        {{"bIsNull", 1}, {"iQuantity", null}, {"iSOutQuantity", null}, {"usedUp", false}}}},
      {"register row of a deleted inbound row",
       S{{"DELETE FROM RdRecords WHERE AutoID=502", {}}},
       {"batch_without_inbound_row", "MainBatch", {{"AutoID", 2}, {"RdID", 502}}, {}}},
      {"register row repeated",
       S{{"DROP INDEX ux_MainBatch_RdID", {}},
         {"INSERT INTO MainBatch (AutoID, RdID, cWhCode, cInvCode, bIsNull) "
          "VALUES (20, 501, '01', 'C01', 0)",
          {}}},
       {"duplicate_batch_row", "MainBatch", {{"AutoID", 20}, {"FirstAutoID", 1}}, {{"RdID", 501}}}},
      {"quantity digits no number",
       S{{"UPDATE AccInformation SET cValue='2x' WHERE cName='iStrsQuanDecDgt'", {}}},
       {"unreadable_option",
        "AccInformation",
        {{"cSysId", "AA"}, {"cName", "iStrsQuanDecDgt"}},
        {{"value", "2x"}, {"number", 13}, {"description", "Type mismatch"}}}},
      {"count digits empty",
       S{{"UPDATE AccInformation SET cValue='' WHERE cName='iNumDecDgt'", {}}},
       {"unreadable_option",
        "AccInformation",
        {{"cSysId", "AA"}, {"cName", "iNumDecDgt"}},
        {{"value", ""}, {"number", 13}, {"description", "Type mismatch"}}}},
      {"count digits beyond 16 bits",
       S{{"UPDATE AccInformation SET cValue='40000' WHERE cName='iNumDecDgt'", {}}},
       {"unreadable_option",
        "AccInformation",
        {{"cSysId", "AA"}, {"cName", "iNumDecDgt"}},
        {{"value", "40000"}, {"number", 6}, {"description", "Overflow"}}}},
      {"quantity digits without value and default",
       S{{"UPDATE AccInformation SET cValue=NULL, cDefault=NULL WHERE cName='iStrsQuanDecDgt'",
          {}}},
       {"unreadable_option",
        "AccInformation",
        {{"cSysId", "AA"}, {"cName", "iStrsQuanDecDgt"}},
        {{"value", null}, {"number", 94}, {"description", "Invalid use of Null"}}}},
      {"availability formula in another spelling",
       S{{"UPDATE AccInformation SET cValue='isnull(iQuantity,0)' WHERE cName='sCanUseQuantity'",
          {}}},
       {"unreadable_option",
        "AccInformation",
        {{"cSysId", "ST"}, {"cName", "sCanUseQuantity"}},
        {{"value", "isnull(iQuantity,0)"},
         {"number", 5},
         {"description", "not one of the recognised availability formulas"}}}},
      {"availability formula missing",
       S{{"DELETE FROM AccInformation WHERE cName='sCanUseQuantity'", {}}},
       {"unreadable_option",
        "AccInformation",
        {{"cSysId", "ST"}, {"cName", "sCanUseQuantity"}},
        {{"value", null},
         {"number", 3021},
         {"description",
          "Either BOF or EOF is True, or the current record has been deleted. Requested "
          "operation requires a current record."}}}},
      {"infinite on-hand quantity",
       S{{"UPDATE CurrentStock SET iQuantity=? WHERE AutoID=2", {kInf}}},
       {"non_finite", "CurrentStock", {{"AutoID", 2}}, {{"iQuantity", "Infinity"}}}},
      {"infinite committed count, negative",
       S{{"UPDATE CurrentStock SET fOutNum=? WHERE AutoID=5", {-kInf}}},
       {"non_finite", "CurrentStock", {{"AutoID", 5}}, {{"fOutNum", "-Infinity"}}}},
      {"infinite issued count",
       S{{"UPDATE RdRecords SET iSoutNum=? WHERE AutoID=502", {kInf}}},
       {"non_finite", "RdRecords", {{"AutoID", 502}}, {{"iSoutNum", "Infinity"}}}},
      {"infinite item limit",
       S{{"UPDATE Inventory SET iTopSum=? WHERE cInvCode='B01'", {kInf}}},
       {"non_finite", "Inventory", {{"cInvCode", "B01"}}, {{"iTopSum", "Infinity"}}}},
      {"infinite warehouse limit",
       S{{"UPDATE ST_WareHouseWarnInfoView SET iLowSum=? WHERE cWhCode='01'", {-kInf}}},
       {"non_finite",
        "ST_WareHouseWarnInfoView",
        {{"cWhCode", "01"}, {"cInvCode", "A01"}},
        {{"iLowSum", "-Infinity"}}}},
      {"issued quantity NaN",
       S{{"UPDATE RdRecords SET iSOutQuantity='NaN' WHERE AutoID=501", {}}},
       {"non_finite", "RdRecords", {{"AutoID", 501}}, {{"iSOutQuantity", "NaN"}}},
       EngineKind::kPostgres},
      {"text in a number column",
       S{{"UPDATE CurrentStock SET fInQuantity='12 units' WHERE AutoID=6", {}}},
       {"not_a_number", "CurrentStock", {{"AutoID", 6}}, {{"fInQuantity", "12 units"}}},
       EngineKind::kSqlite},
  };
  for (const BrokenCase& c : cases) {
    if (c.only && *c.only != GetParam()) continue;
    SCOPED_TRACE(c.name);
    // Each fault on its own, undone with the transaction it was made in.
    kit_->connection().BeginTrans();
    arranging_ = true;
    for (const auto& [sql, values] : c.statements) {
      Statement st;
      size_t next = 0;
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
    const std::vector<AccountFinding> found = Check();
    kit_->connection().RollbackTrans();
    EXPECT_EQ(Describe(found), Describe({c.expected}));
  }
  EXPECT_EQ(Describe(Check()), "") << "every fault undone";
}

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
  if (GetParam() == EngineKind::kSqlite) GTEST_SKIP() << "an embedded database cannot go away";
  ArrangeSoundAccount();
  FailureNumber([&] { Scalar("SELECT pg_terminate_backend(pg_backend_pid())"); });
  EXPECT_NE(FailureNumber([&] { Check(); }), 0);
}

// ---- The command ----

class CheckCommandTest : public AccountCheckTest {
 protected:
  CommandRun Run(const std::string& args) {
    return RunQuorstock(args, {{"QUORSTOCK_DB", target_}});
  }
};

TEST_P(CheckCommandTest, SoundAccountPrintsOkAndExitsZero) {
  ArrangeSoundAccount();
  const CommandRun r = Run("check");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
}

TEST_P(CheckCommandTest, BrokenAccountPrintsOneLinePerFindingAndExitsOne) {
  ArrangeSoundAccount();
  Exec("UPDATE RdRecords SET iSOutQuantity=41 WHERE AutoID=501");
  Exec("UPDATE RdRecords SET iSOutQuantity=? WHERE AutoID=502", {kInf});
  Exec("UPDATE AccInformation SET cValue='two' WHERE cName='iStrsQuanDecDgt'");
  const CommandRun r = Run("check");
  EXPECT_EQ(r.code, 1) << r.err;
  std::vector<json> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  EXPECT_EQ(lines, (std::vector<json>{
                       json::parse(R"({"check":"unreadable_option","table":"AccInformation",
                           "key":{"cSysId":"AA","cName":"iStrsQuanDecDgt"},
                           "values":{"value":"two","number":13,"description":"Type mismatch"}})"),
                       json::parse(R"({"check":"issued_above_received","table":"RdRecords",
                           "key":{"AutoID":501},"values":{"iQuantity":40,"iSOutQuantity":41}})"),
                       json::parse(R"({"check":"non_finite","table":"RdRecords",
                           "key":{"AutoID":502},"values":{"iSOutQuantity":"Infinity"}})"),
                   }));
}

TEST_P(CheckCommandTest, TargetUsageAndOpenErrors) {
  ArrangeSoundAccount();
  // A target given to check wins over the default one.
  CommandRun r =
      RunQuorstock("check " + ShellQuote(target_), {{"QUORSTOCK_DB", dir_.File("elsewhere.db")}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":true}\n");

  r = Run("check " + ShellQuote(target_) + " extra");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");

  r = Run("check " + ShellQuote(dir_.File("no-such.db")));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "") << "a target that does not open is no finding";
  EXPECT_NE(r.err.find("no such file"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir_.File("no-such.db")));
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A write-protected copy is checked as it stands, and the check never
// writes: its connection is opened read-only. (A file of its own: SQLite.)
TEST_F(CheckCommandTest, ReadOnlyFileIsCheckedUnchanged) {
  ArrangeSoundAccount();
  Exec("UPDATE MainBatch SET bIsNull=0 WHERE RdID=503");
  stock_.reset();
  kit_.reset();  // the last writer closes: the file holds everything
  ASSERT_EQ(chmod(target_.c_str(), 0444), 0);
  const std::string before = FileBytes(target_);

  const CommandRun r = Run("check");
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(json::parse(r.out)["check"], "batch_flag_mismatch");
  EXPECT_EQ(FileBytes(target_), before);

  ConnectionOptions read_only;
  read_only.read_only = true;
  auto kit = Kit::Open(target_, read_only);
  EXPECT_EQ(CheckAccount(kit).size(), 1u);
  EXPECT_NE(FailureNumber([&] { kit->Execute(Statement("DELETE FROM MainBatch")); }), 0)
      << "the connection itself refuses to write";
  EXPECT_EQ(FileBytes(target_), before);
}

INSTANTIATE_ENGINE_TESTS(AccountCheckTest);
INSTANTIATE_ENGINE_TESTS(CheckCommandTest);

}  // namespace
}  // namespace quorstock::testing
