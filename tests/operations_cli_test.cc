// The operations reached through `quorstock call` on the demo account of
// every test engine: names, argument order, written arguments and messages.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace quorstock::testing {
namespace {

using nlohmann::json;

class OperationsCliTest : public ::testing::TestWithParam<EngineKind> {
 protected:
  void SetUp() override {
    database_ = std::make_unique<ScratchDatabase>(GetParam());
    ASSERT_EQ(Run("init --demo").first, 0);
  }

  struct Case {
    const char* args;
    const char* answer;  // the printed line without the operation's name
  };
  // Runs the cases in order: later calls see what earlier ones posted.
  void Expect(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      auto [code, out] = Run(std::string("call ") + c.args);
      ASSERT_EQ(code, 0) << c.args;
      json answer = json::parse(out);
      answer.erase("operation");
      // A message's failure text is the engine's own; its number is not.
      for (json& message : answer["messages"]) {
        if (!message.contains("description")) continue;
        EXPECT_TRUE(message["description"].is_string()) << c.args;
        message.erase("description");
      }
      EXPECT_EQ(answer, json::parse(c.answer)) << c.args;
    }
  }

  // The target travels in the environment: an ODBC connection string holds
  // characters the shell would otherwise have to be told about. The answers
  // are the classic service's, texts included, whatever the locale.
  std::pair<int, std::string> Run(const std::string& args) {
    CommandRun run =
        RunQuorstock(args, {{"QUORSTOCK_DB", database_->target()}, {"QUORSTOCK_LANG", "zh"}});
    return {run.code, run.out};
  }

  std::unique_ptr<ScratchDatabase> database_;
};

TEST_P(OperationsCliTest, OnHandOperationsAnswerOnTheDemoAccount) {
  Expect({
      {"GetQuantity 01 A01 '' ''", R"({"result":105,"written":{},"messages":[]})"},
      {"GetNum 01 B01 red ''", R"({"result":8,"written":{},"messages":[]})"},
      {"GetYWQuantity 01 A01 '' ''", R"({"result":120,"written":{},"messages":[]})"},
      {"GetYWNum 01 B01 '' ''", R"({"result":12,"written":{},"messages":[]})"},
      {"GetYWNum 02 B01 '' ''", R"({"result":0,"written":{},"messages":[]})"},
      {"GetYWSumQuantity A01 '' ''", R"({"result":200.5,"written":{},"messages":[]})"},
      {"GetSumQuantity A01 '' ''", R"({"result":185.5,"written":{},"messages":[]})"},
      {"GetSumQuantity A01 '' '' 02", R"({"result":80.5,"written":{},"messages":[]})"},
      {"StockNotZero 01 A01 '' '' 104.99 0", R"({"result":true,"written":{},"messages":[]})"},
      {"GetTopAndLowStock A01 0 0 0",
       R"({"result":0,"written":{"dblTop":500,"dblSafe":50,"dblLow":20},"messages":[]})"},
      {"CheckSafeLowTopStock 01 A01 '' '' 400 0 0",
       R"({"result":1,"written":{"dblAllowQuantity":500,"dblCurSumQuantity":185.5},
           "messages":[]})"},
      {"CheckSafeLowTopStock 02 A01 '' '' -75 0 0 1 -1",
       R"({"result":-1,"written":{"dblAllowQuantity":10,"dblCurSumQuantity":80.5},
           "messages":[]})"},
      {"ModifyCurrentQuantity 01 C01 '' L 0.25 0", R"({"result":true,"written":{},"messages":[]})"},
      {"ModifyCurrentQuantity 01 A01 '' '' 1 0 2 0 0.5 0 99",
       R"({"result":true,"written":{},"messages":[]})"},
      {"GetYWQuantity 01 C01 '' L", R"({"result":251,"written":{},"messages":[]})"},
      {"GetQuantity 01 A01 '' ''", R"({"result":104,"written":{},"messages":[]})"},
      {"ModifyCurrentQuantity 01 X99 '' '' 1 0",
       R"({"result":false,"written":{},"messages":[{"text":"用户所选的数据在基础设置中没有被设置",
           "buttons":"OK","icon":"information","title":"QuorStock","number":3201}]})"},
      {"ModifyCurrentQuantity 012345678901234567890 A01 '' '' 1 0",
       R"({"result":false,"written":{},"messages":[{"text":"The value for cWhCode is longer than the 20 characters the column holds; nothing was written.",
           "buttons":"OK","icon":"none","title":"QuorStock","number":3163}]})"},
  });
}

TEST_P(OperationsCliTest, BatchOperationsAnswerOnTheDemoAccount) {
  Expect({
      {"GetSumOutQuantity 501", R"({"result":4,"written":{},"messages":[]})"},
      {"GetSumOutNum 501", R"({"result":1,"written":{},"messages":[]})"},
      {"GetAllowOutQuantity 502", R"({"result":12,"written":{},"messages":[]})"},
      {"GetAllowOutNum 502", R"({"result":3,"written":{},"messages":[]})"},
      {"BatchHaveNotOut 502", R"({"result":true,"written":{},"messages":[]})"},
      {"BatchAllowEditQuantity 501 4 0", R"({"result":true,"written":{},"messages":[]})"},
      {"SumOutIsPositive 501 4.01 0", R"({"result":false,"written":{},"messages":[]})"},
      {"IsOutComplete 504", R"({"result":true,"written":{},"messages":[]})"},
      {"BatchAllowOut 501 36 2",
       R"({"result":true,"written":{"dblQuantity":36,"dblNum":7},"messages":[]})"},
      {"BatchAllowOut 501 30 9",
       R"({"result":true,"written":{"dblQuantity":6,"dblNum":9},"messages":[]})"},
      {"BatchAllowOut 503 251 0",
       R"({"result":false,"written":{"dblQuantity":251,"dblNum":0},"messages":[]})"},
      {"ModifyInVouchSumOut 502 4 1", R"({"result":true,"written":{},"messages":[]})"},
      {"GetSumOutQuantity 502", R"({"result":4,"written":{},"messages":[]})"},
      {"ModifyInVouchSumOut 503 251 0",
       R"({"result":false,"written":{},"messages":[{"text":"批次管理存货，不能负出库！",
           "buttons":"OK","icon":"information","title":"QuorStock"}]})"},
      {"BatchModifySumOut 503 250.75 0", R"({"result":true,"written":{},"messages":[]})"},
      {"IsOutComplete 503", R"({"result":true,"written":{},"messages":[]})"},
      {"BatchModifySumOut 503 -0.75 0", R"({"result":true,"written":{},"messages":[]})"},
      {"IsOutComplete 503", R"({"result":false,"written":{},"messages":[]})"},
      {"SetOutComplete 501 true", R"({"result":true,"written":{},"messages":[]})"},
      {"ModifyMainBatch 02 C01 '' L 601",
       R"({"result":false,"written":{},"messages":[{"text":"There is no inbound row 601; no batch was registered.",
           "buttons":"OK","icon":"none","title":"QuorStock","number":3201}]})"},
      {"DeleteMainBatch 504", R"({"result":true,"written":{},"messages":[]})"},
      {"ModifyMainBatch 02 C01 '' L 504", R"({"result":true,"written":{},"messages":[]})"},
      {"DeleteMainBatch 601", R"({"result":true,"written":{},"messages":[]})"},
      {"BatchHaveNotOut 999",
       R"({"result":false,"written":{},"messages":[{"text":"Either BOF or EOF is True, or the current record has been deleted. Requested operation requires a current record.",
           "buttons":"OK","icon":"none","title":"QuorStock","number":3021}]})"},
  });
}

TEST_P(OperationsCliTest, ServiceOperationsAnswerOnTheDemoAccount) {
  Expect({
      {"Init", R"j({"result":true,"written":{},"messages":[]})j"},
      {"giStrsQuanDecDgt", R"j({"result":2,"written":{},"messages":[]})j"},
      {"giNumDecDgt", R"j({"result":2,"written":{},"messages":[]})j"},
      {"GetInformation ST sCanUseQuantity",
       R"j({"result":"ISNULL(iQuantity,0)-ISNULL(fOutQuantity,0)","written":{},"messages":[]})j"},
      {"strSumCurQuantityMethod",
       R"j({"result":" SUM(ISNULL(iQuantity,0)-ISNULL(fOutQuantity,0))","written":{},"messages":[]})j"},
      {"strSumCurNumMethod",
       R"j({"result":" SUM(ISNULL(iNum,0)-ISNULL(fOutNum,0))","written":{},"messages":[]})j"},
      {"strCurNumMethod",
       R"j({"result":" ISNULL(iNum,0)-ISNULL(fOutNum,0) ","written":{},"messages":[]})j"},
  });
}

INSTANTIATE_ENGINE_TESTS(OperationsCliTest);

}  // namespace
}  // namespace quorstock::testing
