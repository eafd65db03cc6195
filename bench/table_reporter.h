#ifndef QUORSTOCK_BENCH_TABLE_REPORTER_H_
#define QUORSTOCK_BENCH_TABLE_REPORTER_H_

// Google Benchmark's console output, followed by one table: per engine,
// account size and operation, the library's time per call against its
// floor's, the ratio of the two (the median of the paired blocks' ratios,
// and the same of processor time, which leaves out the waits for the disk
// and the server), statements and allocations per call, round trips on a
// server, and whether the ratio and the round trips meet their targets;
// then the library's growth from the smallest account to the largest.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace quorstock::bench {

class TableReporter : public benchmark::ConsoleReporter {
 public:
  // `operations`: the order of the rows within an engine and size.
  TableReporter(OutputOptions options, std::vector<std::string> operations)
      : ConsoleReporter(options), operations_(std::move(operations)) {}
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;
  // Whether any benchmark ended in an error.
  bool failed() const { return failed_; }

 private:
  struct Figures {
    std::map<std::string, double> counters;
    std::string error;
    double Get(const char* key) const {
      auto it = counters.find(key);
      return it == counters.end() ? -1 : it->second;
    }
  };
  std::map<std::string, Figures> results_;  // by engine/size/operation
  std::vector<std::string> order_;
  std::vector<std::string> operations_;
  bool failed_ = false;
};

// The time target of an operation's ratio to its floor on `engine`
// ("sqlite", "pg", "pgnative", "mariadb").
double TimeTarget(const std::string& operation, const std::string& engine);
// Round trips per call that a server operation must stay within; negative
// where only the floor's count applies.
double RoundTripTarget(const std::string& operation, const std::string& engine);

}  // namespace quorstock::bench

#endif  // QUORSTOCK_BENCH_TABLE_REPORTER_H_
