// The on-hand operations reached through `quorstock call` on the demo
// account: names, argument order, written arguments and messages.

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

class OnHandCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("QUORSTOCK_BIN");
    ASSERT_NE(bin, nullptr) << "QUORSTOCK_BIN names the command under test";
    bin_ = bin;
    db_ = dir_.File("demo.db");
    ASSERT_EQ(Run("init --demo").first, 0);
  }

  std::pair<int, std::string> Run(const std::string& args) {
    const std::string command = "'" + bin_ + "' --db '" + db_ + "' " + args + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    int status = pclose(pipe);
    return {WEXITSTATUS(status), out};
  }

  TempDir dir_;
  std::string bin_;
  std::string db_;
};

TEST_F(OnHandCliTest, EveryOperationAnswersOnTheDemoAccount) {
  struct Case {
    const char* args;
    const char* answer;  // the printed line without the operation's name
  };
  // In order: later calls see the stock that earlier ones posted.
  const std::vector<Case> cases = {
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
           "buttons":"OK","icon":"information","title":"QuorStock"}]})"},
  };
  for (const Case& c : cases) {
    auto [code, out] = Run(std::string("call ") + c.args);
    ASSERT_EQ(code, 0) << c.args;
    json answer = json::parse(out);
    answer.erase("operation");
    EXPECT_EQ(answer, json::parse(c.answer)) << c.args;
  }
}

}  // namespace
}  // namespace quorstock::testing
