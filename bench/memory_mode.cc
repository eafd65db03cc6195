#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "bench/account.h"
#include "bench/alloc_count.h"
#include "bench/run.h"

namespace quorstock::bench {
namespace {

int64_t ResidentKb() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int RunMemory(const Options& o) {
  const int64_t rows = o.sizes.back();
  const int64_t calls = o.calls > 0 ? o.calls : 1000000;
  const AccountShape shape(rows);
  const std::string cached = EnsureSqliteAccount(o.accounts, rows);
  // Generating the account here leaves its buffers with the allocator;
  // returned, they cannot hide a growth of the calls that follow.
  malloc_trim(0);
  std::filesystem::create_directories(o.work);
  const std::string path = o.work + "/memory.db";
  std::filesystem::copy_file(cached, path, std::filesystem::copy_options::overwrite_existing);
  int64_t baseline = 0, final_kb = 0;
  std::vector<std::pair<int64_t, int64_t>> samples;
  uint64_t messages = 0, allocations = 0;
  double seconds = 0;
  {
    LibrarySide library("sqlite:" + path);
    Connection& connection = library.kit->connection();
    // Distinct ids: the inbound rows and stock rows visited with strides
    // coprime to their number. Distinct amounts: the call number in the
    // whole part and its thousands in the decimals.
    int64_t id_stride = 7927, row_stride = 7933;
    while (std::gcd(id_stride, rows) != 1) id_stride += 2;
    while (std::gcd(row_stride, rows) != 1) row_stride += 2;
    constexpr int64_t kPerTransaction = 1000;
    constexpr int64_t kWarmUp = 1000;
    const auto start = std::chrono::steady_clock::now();
    const uint64_t allocations_before = AllocationCount();
    for (int64_t i = 0; i < calls; ++i) {
      if (i % kPerTransaction == 0) connection.BeginTrans();
      const int64_t k = i;
      const auto id = static_cast<int32_t>((k * id_stride) % rows) + 1;
      const double quantity =
          static_cast<double>(i % 1000 + 1) + static_cast<double>((i / 1000) % 1000) / 1000;
      switch (i % 3) {
        case 0:
          benchmark::DoNotOptimize(library.stock.GetAllowOutQuantity(id));
          break;
        case 1:
          benchmark::DoNotOptimize(library.stock.ModifyInVouchSumOut(id, quantity, 0));
          break;
        default: {
          const StockRow r = shape.Stock(static_cast<int64_t>((k * row_stride) % rows));
          benchmark::DoNotOptimize(
              library.stock.ModifyCurrentQuantity(r.wh, r.inv, r.f1, r.f2, quantity, 0));
        }
      }
      if (i % kPerTransaction == kPerTransaction - 1 || i == calls - 1) connection.CommitTrans();
      if (i + 1 == kWarmUp) {
        baseline = ResidentKb();
        samples.emplace_back(i + 1, baseline);
      } else if ((i + 1) % std::max<int64_t>(calls / 10, 1) == 0) {
        samples.emplace_back(i + 1, ResidentKb());
        std::fprintf(stderr, "  %lld calls: resident %lld kB\n", static_cast<long long>(i + 1),
                     static_cast<long long>(samples.back().second));
      }
    }
    allocations = AllocationCount() - allocations_before;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    final_kb = ResidentKb();
    messages = library.log->count;
  }
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  if (baseline == 0) baseline = samples.empty() ? final_kb : samples.front().second;
  const int64_t growth = final_kb - baseline;
  std::printf(
      "memory: %lld calls on the %s account in %.1f s: resident %lld kB after %d calls, %lld kB "
      "at the end, growth %.1f MB (target < 10 MB: %s); %.1f allocations per call; %llu "
      "messages\n",
      static_cast<long long>(calls), SizeLabel(rows).c_str(), seconds,
      static_cast<long long>(baseline), 1000, static_cast<long long>(final_kb),
      static_cast<double>(growth) / 1024, growth < 10 * 1024 ? "PASS" : "MISS",
      static_cast<double>(allocations) / static_cast<double>(calls),
      static_cast<unsigned long long>(messages));
  if (!o.out.empty()) {
    std::ofstream out(o.out);
    out << "{\"calls\":" << calls << ",\"rows\":" << rows << ",\"seconds\":" << seconds
        << ",\"baseline_kb\":" << baseline << ",\"final_kb\":" << final_kb
        << ",\"growth_kb\":" << growth << ",\"allocations_per_call\":"
        << static_cast<double>(allocations) / static_cast<double>(calls)
        << ",\"messages\":" << messages << ",\"samples\":[";
    for (size_t i = 0; i < samples.size(); ++i) {
      out << (i ? "," : "") << "[" << samples[i].first << "," << samples[i].second << "]";
    }
    out << "]}\n";
  }
  return 0;
}

}  // namespace quorstock::bench
