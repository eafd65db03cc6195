// The movement ledger end to end, through the command, on the demo account
// of every engine and across the nodes of a Galera cluster: enable it, post
// a voucher whose lines carry references (twice, as a host unsure whether
// its first commit went through), and what `history` prints, the figures
// `as-of` gives and `check` must all agree with the balances.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "quorstock/kit.h"
#include "tests/test_support.h"

namespace quorstock::testing {
namespace {

using nlohmann::json;

// One voucher: a receipt against expected stock, an issue, a batch draw and
// a draw on an inbound row, each with the stock row it comes out of. A draw
// and its stock row share a reference: one posting of each kind.
constexpr char kVoucher[] =
    R"({"op":"ModifyCurrentQuantity","args":["01","A01","","",12.5,0,0,0,-12.5,0],"reference":"V-7/1"}
{"op":"ModifyCurrentQuantity","args":["02","A01","","",-5,0],"reference":"V-7/2","user":"cy"}
{"op":"BatchModifySumOut","args":[501,6,1.5],"reference":"V-7/3"}
{"op":"ModifyCurrentQuantity","args":["01","B01","red","",-6,-1.5],"reference":"V-7/3"}
{"op":"ModifyInVouchSumOut","args":[503,10.25,0],"reference":"V-7/4"}
{"op":"ModifyCurrentQuantity","args":["01","C01","","L",-10.25,0],"reference":"V-7/4"}
)";
constexpr int kVoucherLines = 6;

constexpr const char* kFigures[] = {"quantity",    "num",         "out_quantity",
                                    "out_num",     "in_quantity", "in_num"};
constexpr const char* kColumns[] = {"iQuantity",   "iNum",        "fOutQuantity",
                                    "fOutNum",     "fInQuantity", "fInNum"};

std::string Code(const Value& v) { return v.IsNull() ? "" : v.ToText(); }
std::string Code(const json& v) { return v.is_null() ? "" : v.get<std::string>(); }
double Figure(const Value& v) { return v.IsNull() ? 0 : v.ToDouble(); }
double Figure(const json& v) { return v.is_null() ? 0 : v.get<double>(); }

// The balances of an account: per stock row ("01|A01||") its six figures,
// per inbound row its issued quantity and count.
struct Balances {
  std::map<std::string, std::vector<double>> stock;
  std::map<int, std::vector<double>> issued;
};

Balances ReadBalances(Kit& kit) {
  Balances b;
  auto rs = kit.OpenRecordset(Statement("SELECT * FROM CurrentStock"));
  for (; !rs->Eof(); rs->MoveNext()) {
    std::vector<double>& figures =
        b.stock[Code(rs->Fields("cWhCode")) + "|" + Code(rs->Fields("cInvCode")) + "|" +
                Code(rs->Fields("cFree1")) + "|" + Code(rs->Fields("cFree2"))];
    for (const char* column : kColumns) figures.push_back(Figure(rs->Fields(column)));
  }
  rs = kit.OpenRecordset(Statement("SELECT AutoID, iSOutQuantity, iSoutNum FROM RdRecords"));
  for (; !rs->Eof(); rs->MoveNext()) {
    b.issued[static_cast<int>(rs->Fields(0).ToDouble())] = {Figure(rs->Fields(1)),
                                                            Figure(rs->Fields(2))};
  }
  return b;
}

// The same sums as the ledger's movements give them: every stock row and
// inbound row the movements name, with the sums of their deltas.
Balances SumMovements(const std::vector<json>& movements) {
  Balances b;
  for (const json& m : movements) {
    if (m["kind"] == "onhand") {
      std::vector<double>& figures =
          b.stock[Code(m["warehouse"]) + "|" + Code(m["item"]) + "|" + Code(m["free1"]) + "|" +
                  Code(m["free2"])];
      figures.resize(6);
      for (int i = 0; i < 6; ++i) figures[i] += Figure(m[kFigures[i]]);
    } else {
      std::vector<double>& figures = b.issued[m["row"].get<int>()];
      figures.resize(2);
      figures[0] += Figure(m["quantity"]);
      figures[1] += Figure(m["num"]);
    }
  }
  return b;
}

// Figures at the account's two digits: the ledger adds doubles on SQLite.
std::vector<double> Rounded(std::vector<double> figures) {
  for (double& v : figures) v = std::round(v * 100) / 100 + 0.0;
  return figures;
}
template <typename Key>
std::map<Key, std::vector<double>> Rounded(std::map<Key, std::vector<double>> figures) {
  for (auto& [key, values] : figures) values = Rounded(values);
  return figures;
}

// The demo account's stock rows as `as-of` names them.
struct StockRow {
  const char* key;  // as in Balances::stock
  const char* args;
};
constexpr StockRow kStockRows[] = {
    {"01|A01||", "01 A01"},        {"02|A01||", "02 A01"},
    {"01|B01|red|", "01 B01 red"}, {"01|B01|blue|", "01 B01 blue"},
    {"01|C01||L", "01 C01 '' L"},
};

// The command on one account: postings go to one target, questions to
// another (the same one, or another node of the cluster).
class DemoLedger {
 public:
  DemoLedger(std::string post_target, std::string read_target)
      : post_(std::move(post_target)), read_(std::move(read_target)) {}

  CommandRun Post(const std::string& args) { return Run(post_, args); }
  CommandRun Read(const std::string& args) { return Run(read_, args); }

  std::vector<json> History(const std::string& filters = "") {
    CommandRun r = Read("history" + filters);
    EXPECT_EQ(r.code, 0) << r.err << r.out;
    std::vector<json> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  // The figures of `as-of TIME ROW` in the order of kFigures.
  std::vector<double> AsOf(const std::string& time, const char* row) {
    CommandRun r = Read("as-of " + time + " " + row);
    EXPECT_EQ(r.code, 0) << r.err << r.out;
    std::vector<double> figures;
    json answer = json::parse(r.out);
    for (const char* name : kFigures) figures.push_back(answer[name].get<double>());
    return figures;
  }

  TempDir dir;

 private:
  // The target travels in the environment: an ODBC connection string holds
  // characters the shell would otherwise have to be told about.
  static CommandRun Run(const std::string& target, const std::string& args) {
    return RunQuorstock(args, {{"QUORSTOCK_DB", target}});
  }

  std::string post_;
  std::string read_;
};

// The whole path on an account whose demo rows exist: `read` opens a kit
// on the account where the questions go.
void EnablePostAndReconcile(DemoLedger& ledger, const std::function<std::shared_ptr<Kit>()>& read) {
  CommandRun r = ledger.Post("ledger enable");
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  const Balances before = ReadBalances(*read());
  const std::vector<json> openings = ledger.History();
  // One opening per stock row and per inbound row with issued figures
  // (501, 503, 504 of the demo rows).
  ASSERT_EQ(openings.size(), before.stock.size() + 3);
  for (const json& m : openings) EXPECT_TRUE(m["opening"].get<bool>()) << m;
  const std::string opened = openings.back()["time"].get<std::string>();

  std::ofstream(ledger.dir.File("voucher")) << kVoucher;
  const std::string voucher = " --user ann batch --atomic < " + ShellQuote(ledger.dir.File("voucher"));
  for (int run = 0; run < 2; ++run) {
    r = ledger.Post(voucher);
    ASSERT_EQ(r.code, 0) << "run " << run << ": " << r.err << r.out;
    std::istringstream answers(r.out);
    int trues = 0;
    for (std::string line; std::getline(answers, line);) {
      trues += json::parse(line).value("result", json()) == json(true) ? 1 : 0;
    }
    EXPECT_EQ(trues, kVoucherLines) << "run " << run << ": " << r.out;
  }

  const Balances after = ReadBalances(*read());
  EXPECT_EQ(after.stock.at("01|A01||")[0], 132.5);  // the voucher applied once
  EXPECT_EQ(after.issued.at(501)[0], 10);

  const std::vector<json> movements = ledger.History();
  ASSERT_EQ(movements.size(), openings.size() + kVoucherLines) << "posted twice or not at all";
  const Balances summed = SumMovements(movements);
  EXPECT_EQ(Rounded(summed.stock), Rounded(after.stock));
  std::map<int, std::vector<double>> issued = after.issued;
  std::erase_if(issued, [](const auto& row) { return row.second == std::vector<double>{0, 0}; });
  EXPECT_EQ(Rounded(summed.issued), Rounded(issued));
  std::vector<std::string> references;
  for (size_t i = openings.size(); i < movements.size(); ++i) {
    references.push_back(movements[i]["reference"].get<std::string>() + "/" +
                         movements[i]["user"].get<std::string>());
  }
  EXPECT_EQ(references, (std::vector<std::string>{"V-7/1/ann", "V-7/2/cy", "V-7/3/ann",
                                                  "V-7/3/ann", "V-7/4/ann", "V-7/4/ann"}));
  EXPECT_EQ(ledger.History(" --reference V-7/3").size(), 2u);
  EXPECT_EQ(ledger.History(" --row 503").size(), 2u);  // its opening and the draw

  // As of the openings' time: the figures before the voucher; as of the
  // last movement's: the balances now.
  const std::string last = movements.back()["time"].get<std::string>();
  for (const StockRow& row : kStockRows) {
    EXPECT_EQ(ledger.AsOf(opened, row.args), Rounded(before.stock.at(row.key)))
        << row.args << " as of " << opened;
    EXPECT_EQ(ledger.AsOf(last, row.args), Rounded(after.stock.at(row.key)))
        << row.args << " as of " << last;
  }

  r = ledger.Read("check");
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_EQ(r.out.find("ledger_mismatch"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("movement_without_row"), std::string::npos) << r.out;
}

class LedgerDemoTest : public ::testing::TestWithParam<EngineKind> {};

TEST_P(LedgerDemoTest, HistoryAsOfAndCheckAgreeWithTheBalancesAfterAVoucherPostedTwice) {
  ScratchDatabase database(GetParam());
  DemoLedger ledger(database.target(), database.target());
  CommandRun r = ledger.Post("init --demo");
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EnablePostAndReconcile(ledger, [&] { return Kit::Open(database.target()); });
}

INSTANTIATE_ENGINE_TESTS(LedgerDemoTest);

// The voucher posted through one node of the cluster, the questions asked
// of another.
TEST(LedgerDemoGaleraTest, HistoryAsOfAndCheckOnAnotherNodeAgreeWithItsBalances) {
  std::vector<std::string> nodes;
  std::istringstream words(std::getenv("QUORSTOCK_TEST_GALERA") != nullptr
                               ? std::getenv("QUORSTOCK_TEST_GALERA")
                               : "");
  for (std::string word; words >> word;) nodes.push_back(word.back() == '/' ? word : word + "/");
  if (nodes.size() < 2) {
    if (std::getenv("QUORSTOCK_REQUIRE_GALERA") != nullptr) {
      FAIL() << "QUORSTOCK_REQUIRE_GALERA is set but QUORSTOCK_TEST_GALERA is not";
    }
    GTEST_SKIP() << "QUORSTOCK_TEST_GALERA is not set: no Galera cluster to test on";
  }
  static std::atomic<int> counter{0};
  const std::string name = "qs_ledger_demo_" + std::to_string(getpid()) + "_" +
                           std::to_string(counter++) + "_" +
                           std::to_string(std::random_device()() % 100000);
  Kit::Open(nodes[0])->Execute(Statement("CREATE DATABASE ") << name);
  struct Drop {
    std::string node, name;
    ~Drop() {
      try {
        Kit::Open(node)->Execute(Statement("DROP DATABASE IF EXISTS ") << name);
      } catch (const Failure&) {
        // The cluster is thrown away after the run.
      }
    }
  } drop{nodes[0], name};

  DemoLedger ledger(nodes[0] + name, nodes[1] + name);
  CommandRun r = ledger.Post("init --demo");
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EnablePostAndReconcile(ledger, [&] { return Kit::Open(nodes[1] + name); });
}

}  // namespace
}  // namespace quorstock::testing
