// The command's error-module and registration commands: JSON shapes, exit
// codes and the registry file they leave behind.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/test_support.h"

namespace quorstock::testing {
namespace {

using nlohmann::json;

class CliHostTest : public ::testing::Test {
 protected:
  void SetUp() override { registry_ = dir_.File("config/registry"); }

  // The dispatcher's classic texts, whatever the locale the test runs in.
  CommandRun Quorstock(const std::string& args) {
    return RunQuorstock(args, {{"QUORSTOCK_REGISTRY", registry_}, {"QUORSTOCK_LANG", "zh"}});
  }

  std::vector<json> Lines(const std::string& out) {
    std::vector<json> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) lines.push_back(json::parse(line));
    return lines;
  }

  std::string Registry() {
    std::stringstream text;
    text << std::ifstream(registry_).rdbuf();
    return text.str();
  }

  TempDir dir_;
  std::string bin_;
  std::string registry_;
};

TEST_F(CliHostTest, HandleErrorPrintsOneLinePerCallWithItsMessages) {
  struct Case {
    std::string args;
    std::vector<json> lines;
  } cases[] = {
      {"handle-error 54 'Bad file mode'",
       {json::parse(R"({"result":"quorErrresume","value":0,"messages":[
          {"text":"不能以此类访问打开文件","buttons":"OK","icon":"exclamation","title":"错误信息"}]})")}},
      {"--press Abort handle-error 5", {json::parse(R"({"result":"quorErrEnd","value":2,"messages":[
          {"text":"意外错误","buttons":"AbortRetryIgnore","icon":"exclamation",
           "title":"错误信息"}]})")}},
      {"--press Cancel handle-error 3045 'busy. ' --times 1",
       {json::parse(R"({"result":"quorErrresumenext","value":1,"messages":[
          {"text":"busy. 是否重试？","buttons":"AbortRetryIgnore","icon":"question",
           "title":"错误信息"}]})")}},
      {"handle-error --times 3 3197 locked",
       std::vector<json>(3, json::parse(R"({"result":"quorErrresumenext","value":1,
                                            "messages":[]})"))},
      {"handle-error 3021", {json::parse(R"({"result":"quorErrresumenext","value":1,
                                            "messages":[]})")}},
      // Its own options anywhere among its arguments; the last --press wins.
      {"handle-error 5 --press Retry", {json::parse(R"({"result":"quorErrresume","value":0,
          "messages":[{"text":"意外错误","buttons":"AbortRetryIgnore","icon":"exclamation",
                       "title":"错误信息"}]})")}},
      {"--press Abort handle-error --press Ignore 61 'Disk full' --times 2",
       std::vector<json>(2, json::parse(R"({"result":"quorErrresumenext","value":1,"messages":[
          {"text":"磁盘已满，继续吗？","buttons":"AbortRetryIgnore","icon":"exclamation",
           "title":"错误信息"}]})"))},
      {"handle-error 5 -- --press", {json::parse(R"({"result":"quorErrEnd","value":2,
          "messages":[{"text":"--press","buttons":"AbortRetryIgnore","icon":"exclamation",
                       "title":"错误信息"}]})")}},
  };
  for (const auto& c : cases) {
    CommandRun r = Quorstock(c.args);
    ASSERT_EQ(r.code, 0) << c.args << "\n" << r.err;
    EXPECT_EQ(Lines(r.out), c.lines) << c.args;
  }
}

TEST_F(CliHostTest, LoginErrorTextPrintsCodeAndText) {
  json j = json::parse(Quorstock("login-error-text 42").out);
  EXPECT_EQ(j, json::parse(R"({"code":42,"text":"不明错误(42)。"})"));
  j = json::parse(Quorstock("login-error-text 107").out);
  EXPECT_EQ(j["code"], 107);
  EXPECT_TRUE(j["text"].get<std::string>().ends_with("\r请检查上述情况，确认后再登录(107)。"));
}

TEST_F(CliHostTest, UsageErrorsOfTheNewCommands) {
  for (const char* args :
       {"handle-error", "handle-error x", "handle-error 5 a b", "handle-error 5 --times",
        "handle-error 5 --times 0", "handle-error 99999999999", "handle-error 5 --press",
        "handle-error 5 'Disk full' --verbose", "handle-error 5 --press Maybe",
        "handle-error --verbose 5", "login-error-text", "login-error-text 32768",
        "login-error-text 1 2", "register now", "unregister x"}) {
    CommandRun r = Quorstock(args);
    EXPECT_EQ(r.code, 2) << args;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << args << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << args;
  }
}

TEST_F(CliHostTest, RegisterAndUnregisterRoundTripKeepingOtherEntries) {
  std::filesystem::create_directories(dir_.File("config"));
  const std::string other =
      "Other.Component\t{00000000-0000-0000-0000-000000000001}\t/opt/other/libother.so.2";
  std::ofstream(registry_) << "# hosts' components\n" << other << "\n";

  CommandRun r = Quorstock("register");
  ASSERT_EQ(r.code, 0) << r.err;
  json j = json::parse(r.out);
  EXPECT_EQ(j["registered"], "QuorStock.clsStock");
  EXPECT_EQ(j["registry"], registry_);
  const std::string library = j["library"];
  EXPECT_TRUE(library.starts_with("/")) << library;
  EXPECT_TRUE(std::filesystem::exists(library)) << library;
  const std::string entry =
      "QuorStock.clsStock\t" + j["clsid"].get<std::string>() + "\t" + library + "\n";
  EXPECT_EQ(Registry(), "# hosts' components\n" + other + "\n" + entry);

  // Registering again replaces the entry instead of adding a second one.
  ASSERT_EQ(Quorstock("register").code, 0);
  EXPECT_EQ(Registry(), "# hosts' components\n" + other + "\n" + entry);

  r = Quorstock("unregister");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["unregistered"], "QuorStock.clsStock");
  EXPECT_EQ(Registry(), "# hosts' components\n" + other + "\n");
  EXPECT_EQ(Quorstock("unregister").code, 0) << "unregistering twice is harmless";
}

TEST_F(CliHostTest, RewritesKeepTheModeAndWriteThroughSymbolicLinks) {
  namespace fs = std::filesystem;
  enum class Link { kNone, kAbsolute, kRelativeChain, kDangling };
  struct Case {
    const char* name;
    Link link;
    fs::perms mode;
  } cases[] = {
      {"private file", Link::kNone, fs::perms::owner_read | fs::perms::owner_write},
      {"group-readable file", Link::kNone,
       fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
      {"absolute link", Link::kAbsolute, fs::perms::owner_read | fs::perms::owner_write},
      {"chain of relative links", Link::kRelativeChain,
       fs::perms::owner_read | fs::perms::owner_write},
      {"link to a file not yet made", Link::kDangling, fs::perms::none},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const fs::path root = dir_.path() / ("case" + std::to_string(i));
    const fs::path real = root / "shared" / "registry.txt";
    fs::create_directories(real.parent_path());
    fs::create_directories(root / "config");
    registry_ = (root / "config" / "registry").string();
    const std::string mine = "# kept in a shared folder\n";
    if (c.link != Link::kDangling) {
      std::ofstream(real) << mine;
      fs::permissions(real, c.mode);
    }
    switch (c.link) {
      case Link::kNone:
        registry_ = real.string();
        break;
      case Link::kAbsolute:
      case Link::kDangling:
        fs::create_symlink(real, registry_);
        break;
      case Link::kRelativeChain:
        fs::create_symlink("hop", registry_);
        fs::create_symlink("../shared/registry.txt", root / "config" / "hop");
        break;
    }

    CommandRun r = Quorstock("register");
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
    const std::string entry = "QuorStock.clsStock\t" +
                              json::parse(r.out)["clsid"].get<std::string>() + "\t" +
                              json::parse(r.out)["library"].get<std::string>() + "\n";
    for (const char* step : {"register", "unregister"}) {
      if (std::string(step) == "unregister") {
        r = Quorstock("unregister");
        ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
      }
      EXPECT_EQ(fs::is_symlink(fs::symlink_status(registry_)), c.link != Link::kNone)
          << c.name << " after " << step;
      std::stringstream text;
      text << std::ifstream(real).rdbuf();
      const std::string before = c.link == Link::kDangling ? "" : mine;
      EXPECT_EQ(text.str(), std::string(step) == "register" ? before + entry : before)
          << c.name << " after " << step;
      if (c.mode != fs::perms::none) {
        EXPECT_EQ(fs::status(real).permissions(), c.mode) << c.name << " after " << step;
      }
    }
  }
}

TEST_F(CliHostTest, AMalformedRegistryIsRefusedUnchanged) {
  std::filesystem::create_directories(dir_.File("config"));
  const std::string text = "QuorStock.clsStock\tnot-a-uuid\t/usr/lib/libBrelStock.so.1\n";
  std::ofstream(registry_) << text;
  for (const char* command : {"register", "unregister"}) {
    CommandRun r = Quorstock(command);
    EXPECT_EQ(r.code, 3) << command;
    EXPECT_NE(r.err.find("line 1: the class id is not a UUID"), std::string::npos) << r.err;
    EXPECT_EQ(Registry(), text) << command;
  }
}

}  // namespace
}  // namespace quorstock::testing
