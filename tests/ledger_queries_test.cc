// The questions the movement ledger answers, on every test engine: times as
// the caller writes them, the on-hand figures as of a time, and the
// movements oldest first under each filter.

#include "quorstock/ledger_queries.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dataaccess/capabilities.h"
#include "quorstock/failure.h"
#include "stock/ledger_time.h"
#include "tests/test_support.h"

namespace quorstock::testing {
namespace {

TEST(LedgerTimeTest, ReadsIsoTextsAsUtc) {
  struct Case {
    const char* text;
    const char* iso;
  };
  const Case cases[] = {
      {"2026-12-01", "2026-12-01T00:00:00.000000Z"},
      {"2026-12-01T18:00", "2026-12-01T18:00:00.000000Z"},
      {"2026-12-01T18:00:00Z", "2026-12-01T18:00:00.000000Z"},
      {"2026-12-01T18:00:00.5Z", "2026-12-01T18:00:00.500000Z"},
      {"2026-12-01 18:00:00.123456", "2026-12-01T18:00:00.123456Z"},
      {"2026-12-01T18:00:00.1234567Z", "2026-12-01T18:00:00.123456Z"},
      {"2026-12-01T01:30:00+02:00", "2026-11-30T23:30:00.000000Z"},
      {"2026-12-31T23:30:00-0100", "2027-01-01T00:30:00.000000Z"},
      {"2024-02-29", "2024-02-29T00:00:00.000000Z"},
      {"1969-12-31T23:59:59.999999Z", "1969-12-31T23:59:59.999999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsoTime(ParseLedgerTime(c.text).micros), c.iso);
  }
}

TEST(LedgerTimeTest, RefusesWhatIsNoTime) {
  for (const char* text :
       {"", "2026-12", "2026-13-01", "2026-02-29", "2026-12-01T24:00", "2026-12-01T18:60",
        "2026-12-01T18:00:00.", "2026-12-01T18:00:00Q", "2026/12/01", "26-12-01", "2026-12-01T18",
        "2026-12-01T18:00+2", "0000-01-01", "last month"}) {
    SCOPED_TRACE(text);
    try {
      ParseLedgerTime(text);
      ADD_FAILURE() << "taken";
    } catch (const Failure& f) {
      EXPECT_EQ(f.number(), kInvalidArgument);
      EXPECT_NE(f.description().find(std::string("'") + text + "'"), std::string::npos);
    }
  }
}

// SQLite compares the stored text, which has milliseconds: a bound finer
// than that is rounded so that it takes in no instant the time excludes.
TEST(LedgerTimeTest, BoundsFollowTheStoredPrecision) {
  struct Case {
    Dialect dialect;
    const char* text;
    bool upper;
    const char* bound;
  };
  const Case cases[] = {
      {Dialect::kSqlite, "2026-12-01T18:00:00.5Z", true, "2026-12-01T18:00:00.500Z"},
      {Dialect::kSqlite, "2026-12-01T18:00:00.5009Z", true, "2026-12-01T18:00:00.500Z"},
      {Dialect::kSqlite, "2026-12-01T18:00:00.5009Z", false, "2026-12-01T18:00:00.501Z"},
      {Dialect::kSqlite, "2026-12-01T18:00:00.500Z", false, "2026-12-01T18:00:00.500Z"},
      {Dialect::kSqlite, "2026-12-01", false, "2026-12-01T00:00:00.000Z"},
      {Dialect::kPostgreSql, "2026-12-01T18:00:00.5Z", true, "2026-12-01 18:00:00.500000"},
      {Dialect::kPostgreSql, "2026-12-01T18:00:00.0000001Z", false, "2026-12-01 18:00:00.000001"},
      {Dialect::kPostgreSql, "2026-12-01T18:00:00.0000001Z", true, "2026-12-01 18:00:00.000000"},
      {Dialect::kMariaDb, "0500-06-01", false, "1000-01-01 00:00:00.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.dialect)) + " " + c.text);
    EXPECT_EQ(TimeBound(c.dialect, ParseLedgerTime(c.text), c.upper), c.bound);
  }
}

class LedgerQueriesTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    if (HasFatalFailure()) return;
    CreateStockMovementForTest(kit_->connection());
  }

  struct Row {
    const char* time;  // UTC, "YYYY-MM-DDTHH:MM:SS.sss"
    const char* kind;
    Value wh, inv, free1, free2, rd;
    Value quantity, num, out_quantity, out_num, in_quantity, in_num;
    Value reference = kNull;
    Value user = kNull;
    int opening = 0;
  };

  // Stores the time as the engine's own default would.
  void AddMovement(const Row& r) {
    const Dialect dialect = CapabilitiesOf(kit_->connection()).dialect;
    std::string time = r.time;
    if (dialect == Dialect::kSqlite) {
      time += "Z";
    } else {
      time[10] = ' ';
    }
    Exec(std::string("INSERT INTO StockMovement (dMoveTime, cKind, cWhCode, cInvCode, cFree1, "
                     "cFree2, RdID, iQuantity, iNum, fOutQuantity, fOutNum, fInQuantity, fInNum, "
                     "cReference, cUser, bOpening) VALUES (") +
             TimeMarker(dialect) + ",?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
         {time, r.kind, r.wh, r.inv, r.free1, r.free2, r.rd, r.quantity, r.num, r.out_quantity,
          r.out_num, r.in_quantity, r.in_num, r.reference, r.user, r.opening});
  }

  // Movements of A01 in warehouse 01 around the start of 2026-12-01, one
  // of another warehouse and one issued from an inbound row.
  void ArrangeMovements() {
    const Value n = kNull;
    AddMovement({"2026-11-30T23:59:59.999", "onhand", "01", "A01", n, n, n, 10.0, 2.0, n, n, n, n,
                 n, "opening", 1});
    AddMovement({"2026-12-01T00:00:00.000", "onhand", "01", "A01", "red", n, n, 0.1, n, 1.0, 1.0, n,
                 n, "V-1", "ann"});
    AddMovement({"2026-12-01T18:00:00.500", "onhand", "01", "a01", "RED", "L", n, 0.2, n, n, n, 4.0,
                 1.0, "V-2", "bob"});
    AddMovement({"2026-12-01T18:00:00.501", "onhand", "01", "A01", "blue", n, n, 0.005, 0.125, n, n,
                 n, n, n, n});
    AddMovement(
        {"2026-12-01T19:00:00.000", "onhand", "02", "A01", n, n, n, 99.0, n, n, n, n, n, n, n});
    AddMovement({"2026-12-01T19:00:00.000", "issued", "01", "A01", n, n, 501, 7.0, 1.0, n, n, n, n,
                 "V-2", "bob"});
    AddMovement({"2026-12-02T00:00:00.000", "onhand", "01", "A01", n, n, n, -3.0, n, -1.0, -1.0, n,
                 n, "V-3", n});
  }

  std::vector<int64_t> HistoryIds(const HistoryFilter& filter) {
    std::vector<int64_t> ids;
    LedgerHistory(*kit_, filter, [&](const Movement& m) { ids.push_back(m.id); });
    return ids;
  }
};

TEST_P(LedgerQueriesTest, BalanceAsOfSumsTheOnHandMovementsUpToTheTime) {
  ArrangeMovements();
  struct Case {
    const char* time;
    const char* free1;
    const char* free2;
    Balance expected;
  };
  const Case cases[] = {
      {"2026-11-30T23:59:59.998Z", "", "", {0, 0, 0, 0, 0, 0}},
      {"2026-11-30T23:59:59.999Z", "", "", {10, 2, 0, 0, 0, 0}},
      {"2026-12-01", "", "", {10.1, 2, 1, 1, 0, 0}},
      {"2026-12-01T18:00:00.5Z", "", "", {10.3, 2, 1, 1, 4, 1}},
      {"2026-12-01T18:00:00.5009Z", "", "", {10.3, 2, 1, 1, 4, 1}},
      // 0.1 + 0.2 + 0.005 is 0.305, rounded half away from zero; a count
      // of 0.125 rounds to 0.13.
      {"2026-12-01T18:00:00.501Z", "", "", {10.31, 2.13, 1, 1, 4, 1}},
      {"2026-12-01T20:00:00+01:00", "", "", {10.31, 2.13, 1, 1, 4, 1}},
      {"2026-12-31", "", "", {7.31, 2.13, 0, 0, 4, 1}},
      {"2026-12-31", "red", "", {0.3, 0, 1, 1, 4, 1}},
      {"2026-12-31", "red", "l", {0.2, 0, 0, 0, 4, 1}},
      {"2026-12-31", "", "L", {0.2, 0, 0, 0, 4, 1}},
      {"2026-12-31", "green", "", {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.time) + " free1=" + c.free1 + " free2=" + c.free2);
    const Balance b = BalanceAsOf(*kit_, c.time, "01", "A01", c.free1, c.free2);
    EXPECT_DOUBLE_EQ(b.quantity, c.expected.quantity);
    EXPECT_DOUBLE_EQ(b.num, c.expected.num);
    EXPECT_DOUBLE_EQ(b.out_quantity, c.expected.out_quantity);
    EXPECT_DOUBLE_EQ(b.out_num, c.expected.out_num);
    EXPECT_DOUBLE_EQ(b.in_quantity, c.expected.in_quantity);
    EXPECT_DOUBLE_EQ(b.in_num, c.expected.in_num);
  }
  // Another warehouse, the account's own digits.
  EXPECT_DOUBLE_EQ(BalanceAsOf(*kit_, "2026-12-31", "02", "a01").quantity, 99);
  SetOption("AA", "iStrsQuanDecDgt", "0");
  SetOption("AA", "iNumDecDgt", "1");
  const Balance coarse = BalanceAsOf(*kit_, "2026-12-31", "01", "A01");
  EXPECT_DOUBLE_EQ(coarse.quantity, 7);
  EXPECT_DOUBLE_EQ(coarse.num, 2.1);
}

TEST_P(LedgerQueriesTest, RefusesMalformedTimesAndUnreadableDigits) {
  EXPECT_EQ(FailureNumber([&] { BalanceAsOf(*kit_, "yesterday", "01", "A01"); }), kInvalidArgument);
  EXPECT_EQ(FailureNumber([&] { LedgerHistory(*kit_, {.until = "2026-12-32"}, [](auto&) {}); }),
            kInvalidArgument);
  SetOption("AA", "iStrsQuanDecDgt", "two");
  EXPECT_EQ(FailureNumber([&] { BalanceAsOf(*kit_, "2026-12-01", "01", "A01"); }), kTypeMismatch);
}

TEST_P(LedgerQueriesTest, HistoryPassesMovementsOldestFirstUnderEachFilter) {
  ArrangeMovements();
  struct Case {
    const char* name;
    HistoryFilter filter;
    std::vector<int64_t> ids;
  };
  const Case cases[] = {
      {"all", {}, {1, 2, 3, 4, 5, 6, 7}},
      {"warehouse", {.warehouse = "02"}, {5}},
      {"item any case", {.warehouse = "01", .item = "a01"}, {1, 2, 3, 4, 6, 7}},
      {"row", {.row = 501}, {6}},
      {"reference", {.reference = "V-2"}, {3, 6}},
      {"since", {.since = "2026-12-01T18:00:00.501Z"}, {4, 5, 6, 7}},
      {"until", {.until = "2026-12-01"}, {1, 2}},
      {"between",
       {.since = "2026-12-01T00:00:00.0001Z", .until = "2026-12-01T19:00"},
       {3, 4, 5, 6}},
      {"nothing", {.item = "Z99"}, {}},
      {"read on after an id", {.reference = "V-2", .after = 3}, {6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HistoryIds(c.filter), c.ids);
  }

  std::vector<Movement> got;
  LedgerHistory(*kit_, {.row = 501}, [&](const Movement& m) { got.push_back(m); });
  ASSERT_EQ(got.size(), 1u);
  const Movement& m = got[0];
  EXPECT_EQ(m.time, "2026-12-01T19:00:00.000000Z");
  EXPECT_EQ(m.kind, "issued");
  EXPECT_EQ(m.warehouse, "01");
  EXPECT_EQ(m.free1, std::nullopt);
  EXPECT_EQ(m.row, 501);
  EXPECT_EQ(m.quantity, 7.0);
  EXPECT_EQ(m.out_quantity, std::nullopt);
  EXPECT_EQ(m.reference, "V-2");
  EXPECT_EQ(m.user, "bob");
  EXPECT_FALSE(m.opening);
  got.clear();
  LedgerHistory(*kit_, {.until = "2026-11-30T23:59:59.999Z"},
                [&](const Movement& mv) { got.push_back(mv); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].opening);
  EXPECT_EQ(got[0].user, "opening");
}

// More movements than one window holds, with a filter that leaves gaps:
// every one comes once, in order, and a callback that throws stops it.
TEST_P(LedgerQueriesTest, HistoryReadsWindowAfterWindow) {
  ArrangeMovements();
  for (int i = 0; i < 10; ++i) {
    Exec(
        "INSERT INTO StockMovement (dMoveTime, cKind, cWhCode, cInvCode, iQuantity) "
        "SELECT dMoveTime, cKind, cWhCode, cInvCode, iQuantity FROM StockMovement");
  }
  const int64_t total = Scalar("SELECT COUNT(*) FROM StockMovement").ToInt32();
  ASSERT_EQ(total, 7 * 1024);
  int64_t count = 0, last = 0;
  bool ordered = true;
  LedgerHistory(*kit_, {}, [&](const Movement& m) {
    ordered = ordered && m.id > last;
    last = m.id;
    ++count;
  });
  EXPECT_TRUE(ordered);
  EXPECT_EQ(count, total);
  const int64_t warehouse_02 =
      Scalar("SELECT COUNT(*) FROM StockMovement WHERE cWhCode = '02'").ToInt32();
  std::vector<int64_t> ids;
  LedgerHistory(*kit_, {.warehouse = "02"}, [&](const Movement& m) { ids.push_back(m.id); });
  EXPECT_EQ(static_cast<int64_t>(ids.size()), warehouse_02);
  EXPECT_EQ(warehouse_02, 1024);

  count = 0;
  EXPECT_THROW(LedgerHistory(*kit_, {},
                             [&](const Movement&) {
                               if (++count == 3000) throw Failure(kInternalError, "stop");
                             }),
               Failure);
  EXPECT_EQ(count, 3000);
}

TEST_P(LedgerQueriesTest, AnAccountWithoutTheLedgerIsToldHowToEnableIt) {
  Exec("DROP TABLE StockMovement");
  for (const auto& ask : std::vector<std::function<void()>>{
           [&] { BalanceAsOf(*kit_, "2026-12-01", "01", "A01"); },
           [&] { LedgerHistory(*kit_, {}, [](const Movement&) {}); }}) {
    try {
      ask();
      ADD_FAILURE() << "answered";
    } catch (const Failure& f) {
      EXPECT_EQ(f.number(), kDatabaseError);
      EXPECT_NE(f.description().find("quorstock ledger enable"), std::string::npos);
    }
  }
  // Inside a host's transaction the question leaves the transaction usable.
  kit_->connection().BeginTrans();
  EXPECT_EQ(FailureNumber([&] { BalanceAsOf(*kit_, "2026-12-01", "01", "A01"); }), kDatabaseError);
  EXPECT_NO_THROW(Scalar("SELECT COUNT(*) FROM CurrentStock"));
  kit_->connection().RollbackTrans();
}

INSTANTIATE_ENGINE_TESTS(LedgerQueriesTest);

TEST_F(LedgerQueriesTest, CommandsPrintTheMovementsAndTheFiguresAsOfATime) {
  ArrangeMovements();
  kit_.reset();
  const std::string db = "--db " + ShellQuote(target_) + " ";

  CommandRun run = RunQuorstock(db + "history --reference V-2 --item a01");
  ASSERT_EQ(run.code, 0) << run.err;
  std::vector<std::string> lines;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"id":3,"time":"2026-12-01T18:00:00.500000Z","kind":"onhand","warehouse":"01",)"
            R"("item":"a01","free1":"RED","free2":"L","row":null,"quantity":0.2,"num":null,)"
            R"("out_quantity":null,"out_num":null,"in_quantity":4,"in_num":1,)"
            R"("reference":"V-2","user":"bob","opening":false})");
  const auto issued = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(issued["id"], 6);
  EXPECT_EQ(issued["row"], 501);

  // A filter's value is the command's own, even one that looks like an option.
  run = RunQuorstock(db + "history --reference --db");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "");

  run = RunQuorstock(db + "as-of 2026-12-01T18:00:00.501Z 01 A01");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\"quantity\":10.31,\"num\":2.13,\"out_quantity\":1,\"out_num\":1,"
            "\"in_quantity\":4,\"in_num\":1}\n");
  run = RunQuorstock(db + "as-of 2026-12-31 01 A01 red L");
  EXPECT_EQ(nlohmann::json::parse(run.out)["quantity"], 0.2);

  struct Case {
    const char* args;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {"as-of tomorrow 01 A01", 3, "is no time"},
      {"history --until 2026-02-30", 3, "is no time"},
      {"as-of 2026-12-01 01", 2, "as-of takes TIME WAREHOUSE ITEM"},
      {"history --row x", 2, "--row takes an inbound row id"},
      {"history --colour red", 2, "history takes --warehouse"},
      {"history --item", 2, "--item needs a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    run = RunQuorstock(db + c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << run.out << run.err;
  }

  kit_ = Kit::Open(target_);
  Exec("DROP TABLE StockMovement");
  kit_.reset();
  for (const char* args : {"history", "as-of 2026-12-01 01 A01"}) {
    SCOPED_TRACE(args);
    run = RunQuorstock(db + args);
    EXPECT_EQ(run.code, 3);
    const auto error = nlohmann::json::parse(run.out)["error"];
    EXPECT_EQ(error["number"], kDatabaseError);
    EXPECT_NE(error["description"].get<std::string>().find("quorstock ledger enable"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace quorstock::testing
