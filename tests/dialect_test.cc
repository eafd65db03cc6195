#include "dataaccess/dialect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorstock {
namespace {

struct RewriteCase {
  const char* label;
  std::string sql;
  std::string sqlite;
  std::string postgresql;
};

TEST(RewriteSqlTest, RewritesEachDialectAndLeavesSqlServerAlone) {
  const std::vector<RewriteCase> cases = {
      {"aggregate with parameter markers",
       " Select    Sum(ISNULL(iNum,0))  From    CurrentStock  Where    cWhcode=? And cInvCode = ?",
       " Select    Sum(IFNULL(iNum,0))  From    CurrentStock  Where    cWhcode=? And cInvCode = ?",
       " Select    Sum(COALESCE(iNum,0))  From    CurrentStock  Where    cWhcode=? And cInvCode = "
       "?"},
      {"STR is left for the engine to provide",
       "Select LTRIM(STR(ISNULL(iSOutQuantity,0),20,2)) AS iSOutQuantity   From RdRecords Where "
       "AutoID=5",
       "Select LTRIM(STR(IFNULL(iSOutQuantity,0),20,2)) AS iSOutQuantity   From RdRecords Where "
       "AutoID=5",
       "Select LTRIM(STR(COALESCE(iSOutQuantity,0),20,2)) AS iSOutQuantity   From RdRecords Where "
       "AutoID=5"},
      {"bracketed names", "    Select    Abs([iQuantity])-[iSoutQuantity]       From    RdRecords",
       "    Select    Abs([iQuantity])-[iSoutQuantity]       From    RdRecords",
       "    Select    Abs(iQuantity)-iSoutQuantity       From    RdRecords"},
      {"nothing to rewrite",
       "Update CurrentStock Set iQuantity=10.3,iNum=1,fOutQuantity=fOutQuantity+0",
       "Update CurrentStock Set iQuantity=10.3,iNum=1,fOutQuantity=fOutQuantity+0",
       "Update CurrentStock Set iQuantity=10.3,iNum=1,fOutQuantity=fOutQuantity+0"},
      {"nested calls", "ISNULL(ISNULL(a,b),c)", "IFNULL(IFNULL(a,b),c)",
       "COALESCE(COALESCE(a,b),c)"},
      {"any case, blanks before the parenthesis", "Select isnull (a,0), IsNull\n\t(b,0) From T",
       "Select IFNULL (a,0), IFNULL\n\t(b,0) From T",
       "Select COALESCE (a,0), COALESCE\n\t(b,0) From T"},
      {"inside a string literal", "Select 'ISNULL(' + cName From T",
       "Select 'ISNULL(' + cName From T", "Select 'ISNULL(' + cName From T"},
      {"escaped quote keeps the literal open", "Select 'it''s [x] ISNULL(', ISNULL(a,0) From T",
       "Select 'it''s [x] ISNULL(', IFNULL(a,0) From T",
       "Select 'it''s [x] ISNULL(', COALESCE(a,0) From T"},
      {"longer word starting with the name", "Select IsNullFlag, IsNullFlag(a) From T",
       "Select IsNullFlag, IsNullFlag(a) From T", "Select IsNullFlag, IsNullFlag(a) From T"},
      {"name not followed by a parenthesis", "Select isnull, a From T Where b isnull",
       "Select isnull, a From T Where b isnull", "Select isnull, a From T Where b isnull"},
      {"double-quoted identifiers", "Select \"isnull\"(a,b), \"[x] ISNULL(\" From T",
       "Select \"isnull\"(a,b), \"[x] ISNULL(\" From T",
       "Select \"isnull\"(a,b), \"[x] ISNULL(\" From T"},
      {"comments", "Select a -- ISNULL(b,0) [b]\n, ISNULL(c,0) /* ISNULL(d,0) [d] */ From T",
       "Select a -- ISNULL(b,0) [b]\n, IFNULL(c,0) /* ISNULL(d,0) [d] */ From T",
       "Select a -- ISNULL(b,0) [b]\n, COALESCE(c,0) /* ISNULL(d,0) [d] */ From T"},
      {"comment running to the end", "Select a /* ISNULL(b,0)", "Select a /* ISNULL(b,0)",
       "Select a /* ISNULL(b,0)"},
      {"unterminated literal", "Select 'ISNULL(a,0) [b]", "Select 'ISNULL(a,0) [b]",
       "Select 'ISNULL(a,0) [b]"},
      {"bracketed names that cannot stand unquoted", "Select [Unit Price], [a]]b] From [T]",
       "Select [Unit Price], [a]]b] From [T]", "Select \"Unit Price\", \"a]b\" From T"},
      {"qualified bracketed names", "Select t.[cCode] From [CurrentStock] t",
       "Select t.[cCode] From [CurrentStock] t", "Select t.cCode From CurrentStock t"},
      {"numbers with exponents and decimals", "Select 1.5E+3*ISNULL(a,.5) From T",
       "Select 1.5E+3*IFNULL(a,.5) From T", "Select 1.5E+3*COALESCE(a,.5) From T"},
      {"empty statement", "", "", ""},
      {"locking read",
       "Select  iQuantity  From    CurrentStock WITH (UPDLOCK, HOLDLOCK)     Where    cWhcode=?",
       "Select  iQuantity  From    CurrentStock      Where    cWhcode=?",
       "Select  iQuantity  From    CurrentStock      Where    cWhcode=? FOR UPDATE"},
      {"locking hint in any case and spacing",
       "SELECT AutoID FROM RdRecords with(updlock ,holdlock) WHERE AutoID=5",
       "SELECT AutoID FROM RdRecords  WHERE AutoID=5",
       "SELECT AutoID FROM RdRecords  WHERE AutoID=5 FOR UPDATE"},
      {"other hints and the words in a literal stay",
       "Select 'WITH (UPDLOCK, HOLDLOCK)' From T WITH (NOLOCK)",
       "Select 'WITH (UPDLOCK, HOLDLOCK)' From T WITH (NOLOCK)",
       "Select 'WITH (UPDLOCK, HOLDLOCK)' From T WITH (NOLOCK)"},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(RewriteSql(c.sql, Dialect::kSqlServer), c.sql);
    EXPECT_EQ(RewriteSql(c.sql, Dialect::kSqlite), c.sqlite);
    EXPECT_EQ(RewriteSql(c.sql, Dialect::kPostgreSql), c.postgresql);
  }
}

// MariaDB on Linux tells table names apart by case, so every spelling the
// statements use reaches it as the schema's; nothing else changes case.
TEST(RewriteSqlTest, MariaDbGetsTheSchemasTableSpellingsAndItsOwnQuoting) {
  const std::pair<const char*, const char*> cases[] = {
      {"Select cValue From Accinformation Where cSysId=?",
       "Select cValue From AccInformation Where cSysId=?"},
      {"Update currentstock Set iQuantity=ISNULL(iQuantity,0)+? Where cWhcode=?",
       "Update CurrentStock Set iQuantity=IFNULL(iQuantity,0)+? Where cWhcode=?"},
      {" Select  *   From  mainbatch  WITH (UPDLOCK, HOLDLOCK)  Where  RdID=5",
       " Select  *   From  MainBatch    Where  RdID=5 FOR UPDATE"},
      {"Select [iQuantity], [Odd Name], [a`b] From [rdrecords]",
       "Select iQuantity, `Odd Name`, `a``b` From RdRecords"},
      {"Select 'currentstock' AS CurrentStockName, Inventory.cInvCode From inventory",
       "Select 'currentstock' AS CurrentStockName, Inventory.cInvCode From Inventory"},
      {"Select * From st_warehousewarninfoview", "Select * From ST_WareHouseWarnInfoView"},
  };
  for (const auto& [sql, mariadb] : cases) {
    EXPECT_EQ(RewriteSql(sql, Dialect::kMariaDb), mariadb) << sql;
  }
}

TEST(CastDoubleMarkersTest, TypesOnlyTheMarkersOfDoubles) {
  EXPECT_EQ(CastDoubleMarkers("SELECT 5-? WHERE a=? AND b='?' -- ?\n AND c=?", {true, false, true}),
            "SELECT 5-?::float8 WHERE a=? AND b='?' -- ?\n AND c=?::float8");
  EXPECT_EQ(CastDoubleMarkers("SELECT ?", {}), "SELECT ?");
}

// A marker inside a literal, a quoted name or a comment is text; a number
// glued to a word or a digit would change what the statement says.
TEST(NumberMarkersTest, NumbersOnlyTheMarkersAndKeepsThemApart) {
  struct Case {
    const char* sql;
    const char* numbered;
    size_t count;
  };
  const Case cases[] = {
      {"SELECT 5-? WHERE a=? AND b='?' -- ?\n AND \"c?\"=?",
       "SELECT 5-$1 WHERE a=$2 AND b='?' -- ?\n AND \"c?\"=$3", 3},
      {"SELECT a FROM t WHERE x IN(?,?) /* ? */", "SELECT a FROM t WHERE x IN($1,$2) /* ? */", 2},
      {"SELECT x?1", "SELECT x $1 1", 1},
      {"SELECT 1", "SELECT 1", 0},
  };
  for (const Case& c : cases) {
    size_t count = 99;
    EXPECT_EQ(NumberMarkers(c.sql, &count), c.numbered) << c.sql;
    EXPECT_EQ(count, c.count) << c.sql;
  }
}

// Appending a record needs the one table of its selection; anything that
// is not plainly one table must not be guessed at.
TEST(SingleTableOfTest, FindsTheTableOfAPlainSelectionOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {" Select  *   From  MainBatch   Where  RdID=5", "MainBatch"},
      {" Select  *   From  MainBatch  WITH (UPDLOCK, HOLDLOCK)  Where  RdID=5", "MainBatch"},
      {"SELECT * FROM [MainBatch]", "MainBatch"},
      {"select a from t where b in (select c from d)", ""},
      {"Select * From A, B Where A.x=B.x", ""},
      {"Select * From A Join B On A.x=B.x", ""},
      {"Select * From A Where x=1 Union Select * From B", ""},
      {"Select * From [Odd Name]", ""},
      {"Select * From (Select 1) t", ""},
      {"Select 1", ""},
      {"Select 'From X' From Y", "Y"},
  };
  for (const auto& [sql, table] : cases) EXPECT_EQ(SingleTableOf(sql), table) << sql;
}

}  // namespace
}  // namespace quorstock
