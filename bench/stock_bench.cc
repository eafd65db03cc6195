// Throughput of the paths every call takes: building and rewriting a
// statement, number text, and whole operations on an embedded account.
// Run: build/bench/stock_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "dataaccess/dialect.h"
#include "platform/number_text.h"
#include "quorstock/cls_stock.h"
#include "quorstock/kit.h"
#include "schema/schema.h"

namespace quorstock {
namespace {

class SilentBox : public MessageBox {
 public:
  Answer Show(const std::string&, Buttons buttons, Icon, const std::string&) override {
    return FirstButton(buttons);
  }
};

// A demo account in a fresh file, shared by the operation benchmarks.
struct DemoAccount {
  DemoAccount() {
    dir = std::filesystem::temp_directory_path() /
          ("quorstock-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    ConnectionOptions new_account;
    new_account.create_if_missing = true;
    kit = Kit::Open((dir / "demo.db").string(), new_account);
    CreateAccount(kit->connection(), true);
    stock.SetMessageBox(std::make_shared<SilentBox>());
    stock.Init(kit);
  }
  ~DemoAccount() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
  std::shared_ptr<Kit> kit;
  clsStock stock;
};

DemoAccount& Demo() {
  static DemoAccount account;
  return account;
}

void BM_NumberText(benchmark::State& state) {
  double x = 1234567.25;
  for (auto _ : state) benchmark::DoNotOptimize(NumberText(x));
}
BENCHMARK(BM_NumberText);

void BM_RewriteForSqlite(benchmark::State& state) {
  const std::string sql =
      " Select    SUM(ISNULL(iQuantity,0)-ISNULL(fOutQuantity,0)) From    CurrentStock "
      " Where    cWhcode=?    And    cInvCode =? AND cFree1=?";
  for (auto _ : state) benchmark::DoNotOptimize(RewriteSql(sql, Dialect::kSqlite));
}
BENCHMARK(BM_RewriteForSqlite);

void BM_GetQuantity(benchmark::State& state) {
  auto& demo = Demo();
  for (auto _ : state) benchmark::DoNotOptimize(demo.stock.GetQuantity("01", "A01", "", ""));
}
BENCHMARK(BM_GetQuantity);

void BM_BatchAllowOut(benchmark::State& state) {
  auto& demo = Demo();
  for (auto _ : state) {
    double quantity = 1, num = 0;
    benchmark::DoNotOptimize(demo.stock.BatchAllowOut(501, quantity, num));
  }
}
BENCHMARK(BM_BatchAllowOut);

// A posting is a write transaction with its own commit: dominated by the
// journal, which is what a host posting vouchers pays.
void BM_ModifyCurrentQuantity(benchmark::State& state) {
  auto& demo = Demo();
  for (auto _ : state) {
    benchmark::DoNotOptimize(demo.stock.ModifyCurrentQuantity("01", "A01", "", "", 0.5, 0));
  }
}
BENCHMARK(BM_ModifyCurrentQuantity);

}  // namespace
}  // namespace quorstock

BENCHMARK_MAIN();
