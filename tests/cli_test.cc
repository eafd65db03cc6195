// The command's contract: JSON shapes, exit codes, arguments and options.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <new>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "cli/last_resort.h"
#include "tests/test_support.h"

namespace quorstock::testing {
namespace {

using nlohmann::json;

class CliTest : public DemoAccountFileTest {
 protected:
  CommandRun Quorstock(const std::string& args) { return RunQuorstock(args); }
  CommandRun Call(const std::string& args) { return Quorstock("--db '" + db_ + "' call " + args); }
};

TEST_F(CliTest, CallPrintsOneJsonLineWithResultWrittenAndMessages) {
  CommandRun r = Call("giStrsQuanDecDgt");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
  json j = json::parse(r.out);
  EXPECT_EQ(j, json::parse(R"({"operation":"giStrsQuanDecDgt","result":2,"written":{},
                               "messages":[]})"));
  j = json::parse(Call("getinformation ST sCanUseQuantity").out);
  EXPECT_EQ(j["operation"], "GetInformation");
  EXPECT_EQ(j["result"], "ISNULL(iQuantity,0)-ISNULL(fOutQuantity,0)");
}

TEST_F(CliTest, PassedOnFailuresExitThreeWithTheFailure) {
  CommandRun r = Call("GetInformation AA NoSuchOption");
  EXPECT_EQ(r.code, 3);
  json j = json::parse(r.out);
  EXPECT_EQ(j["operation"], "GetInformation");
  EXPECT_EQ(j["error"]["number"], 3021);
  EXPECT_EQ(j["error"]["description"],
            R"(No option "NoSuchOption" in section "AA" of the account options)");
  EXPECT_EQ(j["messages"], json::array());
  r = Quorstock("--lang zh --db '" + db_ + "' call GetInformation AA NoSuchOption");
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(json::parse(r.out)["error"]["description"].get<std::string>().starts_with(
      "Either BOF or EOF"))
      << "the classic description";
}

TEST_F(CliTest, ExitCodesForUsageAndTargets) {
  struct Case {
    std::string args;
    int code;
  } cases[] = {
      {"--db '" + db_ + "' frobnicate", 2},
      {"--db '" + db_ + "' call NoSuchOperation", 2},
      {"--db '" + db_ + "' call GetInformation AA", 2},
      {"--db '" + db_ + "' call giNumDecDgt extra", 2},
      // A number argument is checked in one pass, however long.
      {"--db '" + db_ + "' call SumOutIsPositive 501 " + std::string(30000, '1') + "x 0", 2},
      {"--db '" + db_ + "' call SumOutIsPositive 501 1e 0", 2},
      {"--db '" + db_ + "' --press Maybe call giNumDecDgt", 2},
      {"--bogus call giNumDecDgt", 2},
      {"", 2},
      {"--db '" + dir_.File("no/such/dir/x.db") + "' call giNumDecDgt", 1},
      {"--db '" + db_ + "' init", 3},
      {"--busy-timeout -1 --db '" + db_ + "' call giNumDecDgt", 2},
      {"--busy-timeout 1.5 --db '" + db_ + "' call giNumDecDgt", 2},
      {"--busy-timeout soon --db '" + db_ + "' call giNumDecDgt", 2},
      {"--busy-timeout 2147483648 --db '" + db_ + "' call giNumDecDgt", 2},
      {"--db '" + db_ + "' call giNumDecDgt --busy-timeout", 2},
      {"--db '" + db_ + "' call giNumDecDgt --busy-timeout 0", 0},
      {"--lang fr --db '" + db_ + "' call giNumDecDgt", 2},
      {"help", 0},
      {"ops", 0},
  };
  for (const auto& c : cases) {
    CommandRun r = Quorstock(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.err;
    if (c.code == 2) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << ": " << r.err;
      EXPECT_TRUE(r.out.empty()) << c.args;
    }
  }
}

// Every command tells a failure the same way: the exit code, one JSON line
// {"error":{"number":N,"description":...}} last on standard output, and
// one line on standard error, except call and batch, whose answer lines
// carry the operation's failure. Usage errors stay a line on standard
// error alone (ExitCodesForUsageAndTargets).
TEST_F(CliTest, FailuresAreJsonOnStandardOutput) {
  const std::string ledger_db = dir_.File("ledger.db");
  ASSERT_EQ(Quorstock("--db '" + ledger_db + "' init --demo --ledger").code, 0);
  const std::string db = "--db '" + db_ + "' ";
  const std::string with_ledger = "--db '" + ledger_db + "' ";
  const std::string missing = "--db '" + dir_.File("missing.db") + "' ";
  const std::string line = dir_.File("line.jsonl");
  std::ofstream(line) << R"({"op":"GetInformation","args":["AA","NoSuchOption"]})" << "\n";
  struct Case {
    std::string args;
    int code;
    int number;
    std::string err;  // the line on standard error; empty: none
  } cases[] = {
      {missing + "call giNumDecDgt", 1, 3146, "quorstock: "},
      {missing + "history", 1, 3146, "quorstock: "},
      {missing + "ledger enable", 1, 3146, "quorstock: "},
      {"check '" + dir_.File("missing.db") + "'", 1, 3146, "quorstock: "},
      {db + "init --demo", 3, 3010, "quorstock: init: The database already holds"},
      {with_ledger + "ledger enable", 3, 3010, "quorstock: ledger enable: The ledger is enabled"},
      {db + "history", 3, 3146, "quorstock: history: "},
      {with_ledger + "as-of 'next week' 01 A01", 3, 5, "quorstock: as-of: "},
      {db + "call GetInformation AA NoSuchOption", 3, 0, ""},
      {db + "batch < '" + line + "'", 3, 0, ""},
      {"register", 3, 0, "quorstock: register: "},
  };
  for (const Case& c : cases) {
    CommandRun r = RunQuorstock(c.args, {{"QUORSTOCK_REGISTRY", "relative/registry"}});
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out << r.err;
    ASSERT_FALSE(r.out.empty()) << c.args;
    const json last = json::parse(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1));
    ASSERT_TRUE(last.contains("error")) << c.args << ": " << r.out;
    EXPECT_TRUE(last["error"]["number"].is_number() && last["error"]["description"].is_string())
        << c.args << ": " << last;
    if (c.number != 0) {
      EXPECT_EQ(last["error"]["number"], c.number) << c.args << ": " << last;
    }
    if (c.err.empty()) {
      EXPECT_TRUE(r.err.empty()) << c.args << ": " << r.err;
    } else {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.args << ": " << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << ": " << r.err;
      EXPECT_NE(r.err.find(last["error"]["description"].get<std::string>()), std::string::npos)
          << c.args << ": " << r.err;
    }
  }
}

// Every command but init fails on a missing file and leaves none behind;
// init creates it.
TEST_F(CliTest, OnlyInitCreatesTheDatabase) {
  const std::string typo = dir_.File("typo.db");
  for (const std::string args :
       {"call GetQuantity 01 A01 '' ''", "call Init", "call giNumDecDgt"}) {
    CommandRun r = Quorstock("--db '" + typo + "' " + args);
    EXPECT_EQ(r.code, 1) << args << "\n" << r.out;
    EXPECT_EQ(json::parse(r.out)["error"]["number"], 3146) << args << ": " << r.out;
    EXPECT_NE(r.err.find("no such file"), std::string::npos) << args << ": " << r.err;
    EXPECT_FALSE(std::filesystem::exists(typo)) << args << " left the file behind";
  }
  EXPECT_EQ(Quorstock("--db 'sqlite:" + typo + "' init").code, 0);
  CommandRun r = Quorstock("--db '" + typo + "' call giNumDecDgt");
  EXPECT_EQ(r.code, 0) << r.err;
}

// What is not an account is refused as a missing file is, before any
// operation could answer 0 from it; init alone takes an empty file.
TEST_F(CliTest, AFileThatIsNoAccountIsRefusedAtOpen) {
  const std::string empty = dir_.File("empty.db");
  std::ofstream(empty).close();
  const std::string text = dir_.File("notes.txt");
  std::ofstream(text) << "not a database, only some words about one that is long enough\n";
  const std::string foreign = dir_.File("foreign.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE Notes (n TEXT)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  for (const std::string& file : {empty, text, foreign}) {
    for (const std::string command :
         {"call GetQuantity 01 A01 '' ''", "call giNumDecDgt", "check", "ledger enable"}) {
      const std::string args = "--db '" + file + "' " + command;
      CommandRun r = Quorstock(args);
      EXPECT_EQ(r.code, 1) << args << "\n" << r.out;
      EXPECT_TRUE(r.out.starts_with("{\"error\":{\"number\":3146,")) << args << ": " << r.out;
      EXPECT_NE(r.err.find("cannot open database"), std::string::npos) << args << ": " << r.err;
    }
  }
  EXPECT_EQ(Quorstock("--db '" + empty + "' init").code, 0);
  CommandRun r = Quorstock("--db '" + empty + "' call GetQuantity 01 A01 '' ''");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["result"], 0);
}

// An account that lacks a table an operation reads cannot answer it: the
// operation only shows the engine's refusal and answers 0, which the
// command must not pass on as the account's figure.
TEST_F(CliTest, AnAccountThatLacksATableIsAnErrorNotAnAnswer) {
  {
    auto kit = Kit::Open(db_);
    kit->Execute(Statement("DROP TABLE CurrentStock"));
  }
  for (const std::string strict : {"", "--strict "}) {
    CommandRun r = Quorstock("--db '" + db_ + "' " + strict + "call GetQuantity 01 A01 '' ''");
    EXPECT_EQ(r.code, 3) << strict << r.out;
    const json j = json::parse(r.out);
    EXPECT_FALSE(j.contains("result")) << r.out;
    EXPECT_EQ(j["error"]["number"], 3146) << r.out;
    EXPECT_NE(j["error"]["description"].get<std::string>().find("CurrentStock"), std::string::npos)
        << r.out;
    EXPECT_FALSE(j["messages"].empty()) << "what was shown is still told";
  }
}

// A lock that another connection holds throughout is no refusal of the
// posting: exit 3 with failure 3197, strict or not. The holder lets go
// after a grace far beyond --busy-timeout's waits but within the default
// statement wait, so that a setting that did not take would let the posting
// through.
TEST_F(CliTest, ALockNotHadWithinTheBusyTimeoutIsAnError) {
  for (const std::string strict : {"", "--strict "}) {
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string args = "--db '" + db_ + "' --busy-timeout 100 " + strict +
                             "call ModifyCurrentQuantity 01 A01 '' '' 1 0";
    auto run = std::async(std::launch::async, [&] { return Quorstock(args); });
    run.wait_for(std::chrono::seconds(4));
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    const CommandRun r = run.get();
    EXPECT_EQ(r.code, 3) << args << "\n" << r.out << r.err;
    const json j = json::parse(r.out);
    EXPECT_FALSE(j.contains("result")) << r.out;
    EXPECT_EQ(j["error"]["number"], 3197) << r.out;
  }
  // Once the lock is gone the same posting goes through.
  CommandRun r = Quorstock("--db '" + db_ +
                           "' --busy-timeout 100 call ModifyCurrentQuantity 01 A01 '' '' 1 0");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(json::parse(r.out)["result"], true);
}

// The command speaks as the locale's messages category says (LC_ALL, then
// LC_MESSAGES, then LANG, as POSIX orders them; an empty one is unset);
// QUORSTOCK_LANG overrides the locale, --lang both. Every variable is given
// in every case, so that the test's own environment decides nothing.
TEST_F(CliTest, TheLanguageFollowsTheLocaleUnlessAsked) {
  const std::string refused_draw = "call ModifyInVouchSumOut 503 251 0";
  const std::string classic = "批次管理存货，不能负出库！";
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* quorstock_lang;
    const char* option;
    bool chinese;
  } cases[] = {
      {"", "", "", "", "", false},
      {"", "", "C", "", "", false},
      {"", "", "POSIX", "", "", false},
      {"", "", "zh_CN.UTF-8", "", "", true},
      {"", "", "zh_TW.UTF-8", "", "", true},
      {"", "", "en_US.UTF-8", "", "", false},
      {"", "", "de_DE.UTF-8", "", "", false},
      {"", "zh_CN.UTF-8", "en_US.UTF-8", "", "", true},
      {"", "C", "zh_CN.UTF-8", "", "", false},
      {"zh_CN.UTF-8", "C", "en_US.UTF-8", "", "", true},
      {"C", "zh_CN.UTF-8", "zh_CN.UTF-8", "", "", false},
      // QUORSTOCK_LANG over the locale; an unknown name is passed over.
      {"zh_CN.UTF-8", "", "", "en", "", false},
      {"C", "", "", "classic", "", true},
      {"C", "", "", "zh", "", true},
      {"zh_CN.UTF-8", "", "", "klingon", "", true},
      // --lang over both.
      {"zh_CN.UTF-8", "", "", "zh", "--lang en ", false},
      {"C", "", "", "en", "--lang zh ", true},
      {"C", "", "", "en", "--lang classic ", true},
  };
  for (const auto& c : cases) {
    const std::string args = std::string(c.option) + "--db '" + db_ + "' " + refused_draw;
    const std::string label = std::string("LC_ALL=") + c.lc_all + " LC_MESSAGES=" + c.lc_messages +
                              " LANG=" + c.lang + " QUORSTOCK_LANG=" + c.quorstock_lang + " " +
                              args;
    CommandRun r = RunQuorstock(args, {{"LC_ALL", c.lc_all},
                                       {"LC_MESSAGES", c.lc_messages},
                                       {"LANG", c.lang},
                                       {"QUORSTOCK_LANG", c.quorstock_lang}});
    ASSERT_EQ(r.code, 0) << label << "\n" << r.err;
    const json messages = json::parse(r.out)["messages"];
    ASSERT_EQ(messages.size(), 1u) << label;
    const std::string text = messages[0]["text"];
    if (c.chinese) {
      EXPECT_EQ(text, classic) << label;
    } else {
      EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                              [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
          << label << ": " << text;
    }
  }
}

TEST_F(CliTest, TargetComesFromTheEnvironmentWhenNotGiven) {
  CommandRun r = Quorstock("call giNumDecDgt");
  EXPECT_EQ(r.code, 2);
  r = RunQuorstock("call giNumDecDgt", {{"QUORSTOCK_DB", db_}});
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(CliTest, OpsListsEveryOperationWithItsParameters) {
  json ops = json::parse(Quorstock("ops").out);
  ASSERT_TRUE(ops.is_array());
  bool saw_init = false;
  for (const auto& op : ops) {
    EXPECT_TRUE(op["dispid"].get<std::string>().starts_with("0x6003")) << op;
    EXPECT_TRUE(op["params"].is_array());
    if (op["name"] == "Init") {
      saw_init = true;
      EXPECT_EQ(op["dispid"], "0x6003001a");
      EXPECT_EQ(op["params"][0]["type"], "object");
      EXPECT_EQ(op["result"], "boolean");
    }
    for (const auto& p : op["params"]) {
      for (const char* key : {"name", "type", "written", "optional", "default"}) {
        EXPECT_TRUE(p.contains(key)) << op["name"] << " " << key;
      }
    }
  }
  EXPECT_TRUE(saw_init);
}

TEST_F(CliTest, TraceWritesOneJsonLinePerStatementBeforeRewriting) {
  CommandRun r = Quorstock("--db '" + db_ + "' --trace call giNumDecDgt");
  ASSERT_EQ(r.code, 0);
  std::istringstream lines(r.err);
  std::string line;
  std::vector<json> events;
  while (std::getline(lines, line)) events.push_back(json::parse(line));
  ASSERT_EQ(events.size(), 2u) << r.err;  // Init's table, then the option
  EXPECT_EQ(events[1]["sql"], "Select * From Accinformation Where   cSysId=? And cName=?");
  EXPECT_EQ(events[1]["params"], json::parse(R"(["AA","iNumDecDgt"])"));
  EXPECT_EQ(events[1]["rows"], 1);
  EXPECT_TRUE(events[1]["ms"].is_number());
}

TEST_F(CliTest, MessagesOfInitAreReportedWithTheCall) {
  // An account without its options table: Init shows the engine's refusal.
  const std::string partial = dir_.File("partial.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(partial.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE CurrentStock (x)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  CommandRun r = Quorstock("--db '" + partial + "' call giNumDecDgt");
  EXPECT_EQ(r.code, 3);
  json j = json::parse(r.out);
  ASSERT_EQ(j["messages"].size(), 1u);
  EXPECT_EQ(j["messages"][0]["buttons"], "OK");
  EXPECT_EQ(j["messages"][0]["icon"], "none");
  EXPECT_EQ(j["messages"][0]["title"], "QuorStock");
}

TEST_F(CliTest, HelpCoversCommandsAndOperationsFromTheirTables) {
  struct Case {
    std::string args;
    std::vector<std::string> shown;
  } cases[] = {
      {"help",
       {"sqlite:PATH", "odbc:CONNECTION-STRING", "postgresql://", "mariadb://", "file path",
        "QUORSTOCK_DB", "QUORSTOCK_REGISTRY", "Exit codes", "4 with --strict",
        "batch [--atomic [--retries N]]", "version"}},
      {"--help", {"Commands:", "handle-error NUMBER"}},
      {"help GetQuantity",
       {"call GetQuantity strWhCode strInvCode strFree1 strFree2\n", "strFree2 ", "text",
        "Result: double"}},
      // Names without regard to case, as call matches them.
      {"help getquantity", {"call GetQuantity strWhCode strInvCode strFree1 strFree2\n"}},
      {"call GetTopAndLowStock --help",
       {"call GetTopAndLowStock strInvCode dblTop dblSafe dblLow\n", "double, written back"}},
      {"help CheckSafeLowTopStock", {"optional (default"}},
      {"help Init", {"call Init\n", "QuorData", "object"}},
      {"help call", {"call [--strict] OPERATION", "number and description", "exit 4"}},
      {"call --help", {"call [--strict] OPERATION"}},
      {"batch --help",
       {"--atomic", "{\"op\":", "rolls it all back", "--retries N (with --atomic)"}},
      {"help handle-error", {"--times"}},
  };
  for (const auto& c : cases) {
    CommandRun r = Quorstock(c.args);
    EXPECT_EQ(r.code, 0) << c.args << "\n" << r.err;
    for (const std::string& text : c.shown) {
      EXPECT_NE(r.out.find(text), std::string::npos) << c.args << " lacks " << text << ":\n"
                                                     << r.out;
    }
  }
  for (const char* args : {"help frobnicate", "help call GetQuantity"}) {
    CommandRun r = Quorstock(args);
    EXPECT_EQ(r.code, 2) << args;
    EXPECT_TRUE(r.out.empty()) << args;
  }
}

// help lists every operation with its line; help OP shows the line above
// the parameters. A name that is no operation gets the nearest ones.
TEST_F(CliTest, HelpListsOperationsAndSuggestsNearNames) {
  const std::string help = Quorstock("help").out;
  for (const auto& op : json::parse(Quorstock("ops").out)) {
    const std::string head = "\n  " + op["name"].get<std::string>() + " ";
    const size_t at = help.find(head);
    ASSERT_NE(at, std::string::npos) << op["name"] << " is not listed";
    const size_t from = at + head.size();
    const std::string line = help.substr(from, help.find('\n', from) - from);
    EXPECT_NE(line.find_first_not_of(' '), std::string::npos) << op["name"] << " has no line";
  }
  EXPECT_NE(Quorstock("help GetQuantity").out.find("GetQuantity: available quantity"),
            std::string::npos);

  struct Case {
    std::string args;
    std::string error;  // in the one line on standard error; "" : no suggestion
  } cases[] = {
      {"help GetQuantiy", "did you mean: GetQuantity (try"},
      {"help GETWQUANTITY", "did you mean: GetQuantity, GetYWQuantity"},
      {"--db '" + db_ + "' call getsumquantiti A01 '' ''", "did you mean: GetSumQuantity\n"},
      {"help frobnicate", ""},
  };
  for (const auto& c : cases) {
    CommandRun r = Quorstock(c.args);
    EXPECT_EQ(r.code, 2) << c.args;
    if (c.error.empty()) {
      EXPECT_EQ(r.err.find("did you mean"), std::string::npos) << c.args << ": " << r.err;
    } else {
      EXPECT_NE(r.err.find(c.error), std::string::npos) << c.args << ": " << r.err;
    }
  }
}

// A global option after the command is taken; "--" ends them, and a value
// given before and after the command that disagrees is refused.
TEST_F(CliTest, GlobalOptionsAfterTheCommandAreTaken) {
  const std::string db = "'" + db_ + "'";
  const std::string unknown_item = "ModifyCurrentQuantity 01 X99 '' '' 1 0";
  struct Case {
    std::string args;
    int code;
    bool traced;
    std::string error;  // in standard error when not traced
  } cases[] = {
      {"--db " + db + " call --trace giNumDecDgt", 0, true, ""},
      {"--db " + db + " call giNumDecDgt --trace", 0, true, ""},
      {"--db " + db + " call " + unknown_item + " --strict", 4, false, ""},
      {"call giNumDecDgt --db " + db, 0, false, ""},
      {"--db " + db + " call giNumDecDgt --press Yes", 0, false, ""},
      {"--db " + db + " batch --trace < /dev/null", 0, true, ""},
      // After "--" a word is an argument: no such option, exit 3, no trace.
      {"--db " + db + " call GetInformation -- --trace x", 3, false, ""},
      {"--db " + db + " call giNumDecDgt --db", 2, false, "--db needs a value"},
      {"--db " + db + " call giNumDecDgt --db /elsewhere.db", 2, false, "--db given twice"},
      {"--press Yes --db " + db + " call giNumDecDgt --press No", 2, false, "--press given twice"},
  };
  for (const auto& c : cases) {
    CommandRun r = Quorstock(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.err;
    EXPECT_EQ(r.err.find("\"sql\":") != std::string::npos, c.traced) << c.args << "\n" << r.err;
    if (!c.error.empty()) {
      EXPECT_NE(r.err.find(c.error), std::string::npos) << c.args << ": " << r.err;
    }
  }
}

// A statement the dialect rewrote carries the text the engine ran; one it
// left alone carries none.
TEST_F(CliTest, TraceShowsTheRewrittenStatement) {
  CommandRun r = Quorstock("--db '" + db_ + "' --trace call GetQuantity 01 A01 '' ''");
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream lines(r.err);
  size_t rewritten = 0;
  size_t unchanged = 0;
  for (std::string line; std::getline(lines, line);) {
    const json event = json::parse(line);
    const std::string sql = event["sql"];
    if (sql.find("ISNULL(") == std::string::npos) {
      EXPECT_FALSE(event.contains("executed")) << line;
      ++unchanged;
      continue;
    }
    ASSERT_TRUE(event.contains("executed")) << line;
    const std::string executed = event["executed"];
    EXPECT_EQ(executed.find("ISNULL("), std::string::npos) << line;
    EXPECT_NE(executed.find("IFNULL("), std::string::npos) << line;
    ++rewritten;
  }
  EXPECT_GT(rewritten, 0u) << r.err;
  EXPECT_GT(unchanged, 0u) << r.err;
}

// A server URL the library does not read names the form that reaches that
// server.
TEST_F(CliTest, ServerUrlTargetsGetAHint) {
  struct Case {
    std::string target;
    std::string hint;
  } cases[] = {
      {"mysql://erp@db1:3306/acc", "mariadb://USER:PASSWORD@HOST[:PORT]/DATABASE"},
      {"MySQL://db1/acc", "mariadb://USER:PASSWORD@HOST[:PORT]/DATABASE"},
  };
  for (const auto& c : cases) {
    for (const std::string& args :
         {"--db '" + c.target + "' call giNumDecDgt", "check '" + c.target + "'"}) {
      CommandRun r = Quorstock(args);
      EXPECT_EQ(r.code, 1) << args;
      EXPECT_NE(r.err.find(c.hint), std::string::npos) << args << ": " << r.err;
    }
  }
  CommandRun r = Quorstock("--db '" + dir_.File("no-such.db") + "' call giNumDecDgt");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.find("reached"), std::string::npos) << r.err;
}

TEST_F(CliTest, VersionNamesTheLibraryAndSqlite) {
  const json expected = {{"quorstock", QUORSTOCK_PROJECT_VERSION},
                         {"sqlite", sqlite3_libversion()}};
  for (const char* args : {"--version", "version", "--db /no/such.db version"}) {
    CommandRun r = Quorstock(args);
    EXPECT_EQ(r.code, 0) << args;
    EXPECT_EQ(json::parse(r.out), expected) << args;
  }
}

TEST_F(CliTest, AMissingArgumentIsNamed) {
  struct Case {
    std::string args;
    std::string error;
  } cases[] = {
      {"GetQuantity 01", "missing argument strInvCode for GetQuantity"},
      {"GetQuantity", "missing argument strWhCode for GetQuantity"},
      {"GetInformation AA", "missing argument cName for GetInformation"},
      // The optional parameters after dblAllowQuantity may be left out.
      {"CheckSafeLowTopStock 01 A01 '' '' 400 0",
       "missing argument dblAllowQuantity for CheckSafeLowTopStock"},
  };
  for (const auto& c : cases) {
    CommandRun r = Call(c.args);
    EXPECT_EQ(r.code, 2) << c.args;
    EXPECT_EQ(r.err, "quorstock: " + c.error + "\n") << c.args;
    EXPECT_TRUE(r.out.empty()) << c.args;
  }
  EXPECT_EQ(Call("CheckSafeLowTopStock 01 A01 '' '' 400 0 0").code, 0);
}

// A message shown because of a failure carries the failure; --strict (a
// global option, or right after call) turns it into exit code 4, and so
// does a posting that answered false. A refusal that is no failure (a batch
// drawn below zero) carries none.
TEST_F(CliTest, StrictExitsFourWhenAFailureWasShown) {
  const std::string unknown_item = "ModifyCurrentQuantity 01 X99 '' '' 1 0";
  const std::string refused_draw = "ModifyInVouchSumOut 503 251 0";
  struct Case {
    std::string args;
    int code;
    int number;  // of the one message; 0: no message; -1: a message without a failure
  } cases[] = {
      {"call " + unknown_item, 0, 3201},
      {"--strict call " + unknown_item, 4, 3201},
      {"call --strict " + unknown_item, 4, 3201},
      {"--strict call BatchHaveNotOut 999", 4, 3021},
      {"call " + refused_draw, 0, -1},
      // A posting that answered false posted nothing: as batch --strict.
      {"--strict call " + refused_draw, 4, -1},
      {"--strict call GetQuantity 01 A01 '' ''", 0, 0},
      // A failure passed on is exit 3, strict or not.
      {"--strict call GetInformation AA NoSuchOption", 3, 0},
  };
  for (const auto& c : cases) {
    CommandRun r = Quorstock("--db '" + db_ + "' " + c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.err;
    const json messages = json::parse(r.out)["messages"];
    if (c.number == 0) {
      EXPECT_EQ(messages, json::array()) << c.args;
      continue;
    }
    ASSERT_EQ(messages.size(), 1u) << c.args;
    if (c.number < 0) {
      EXPECT_FALSE(messages[0].contains("number")) << c.args;
      EXPECT_FALSE(messages[0].contains("description")) << c.args;
    } else {
      EXPECT_EQ(messages[0]["number"], c.number) << c.args;
      EXPECT_TRUE(messages[0]["description"].is_string()) << c.args;
    }
  }
}

// Account data may hold any bytes: a free attribute that is not UTF-8 is
// written with U+FFFD, never as invalid JSON.
TEST_F(CliTest, TextsThatAreNotUtf8AreWrittenWithReplacementCharacters) {
  {
    auto kit = Kit::Open(db_);
    kit->Execute(Statement("DROP INDEX ux_CurrentStock_key"));
    for (int i = 0; i < 2; ++i) {
      Statement insert(
          "INSERT INTO CurrentStock (cWhCode, cInvCode, cFree1, cFree2, iQuantity)"
          " VALUES ('01', 'A01', ");
      insert.Bind(Value(std::string("A\xff\xfe" "B"))) << ", '', 1)";
      kit->Execute(insert);
    }
  }
  CommandRun r = Quorstock("check '" + db_ + "'");
  ASSERT_EQ(r.code, 5) << r.out << r.err;
  const json finding = json::parse(r.out);  // throws on invalid UTF-8
  EXPECT_EQ(finding["check"], "duplicate_stock_row");
  EXPECT_EQ(finding["values"]["cFree1"], "A\xef\xbf\xbd\xef\xbf\xbd" "B");

  r = Quorstock("--db '" + db_ + "' --trace call GetQuantity 01 A01 " +
                ShellQuote(std::string("A\xff\xfe" "B")) + " ''");
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream lines(r.err);
  std::string line;
  bool saw_free = false;
  while (std::getline(lines, line)) {
    const json event = json::parse(line);
    for (const auto& p : event["params"]) saw_free = saw_free || p == "A\xef\xbf\xbd\xef\xbf\xbd" "B";
  }
  EXPECT_TRUE(saw_free) << r.err;
}

// No command line makes the library throw anything but a Failure, so the
// outermost frame is tried directly: whatever escapes a command (here, as if
// a message box threw) ends it with exit 3 and failure 51, never through
// std::terminate.
TEST(CliLastResortTest, AnythingEscapingACommandIsExitThreeWithFailure51) {
  struct Case {
    std::function<int()> command;
    int code;
    std::string description;  // empty: nothing reported
  } cases[] = {
      {[] { return 0; }, 0, ""},
      {[] { return 2; }, 2, ""},
      {[]() -> int { throw std::runtime_error("the box \"Confirm\" gave up"); }, 3,
       "the box \"Confirm\" gave up"},
      {[]() -> int { throw std::bad_alloc(); }, 3, std::bad_alloc().what()},
      {[]() -> int { throw 42; }, 3, "unknown exception"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(cli::RunToTheEnd(c.command, out, err), c.code) << c.description;
    if (c.description.empty()) {
      EXPECT_EQ(out.str(), "");
      EXPECT_EQ(err.str(), "");
      continue;
    }
    const std::string line = out.str();
    EXPECT_EQ(json::parse(line),
              (json{{"error", {{"number", 51}, {"description", c.description}}}}));
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_EQ(err.str(), "quorstock: internal error: " + c.description + "\n");
  }
}

}  // namespace
}  // namespace quorstock::testing
