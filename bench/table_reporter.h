#ifndef QUORSTOCK_BENCH_TABLE_REPORTER_H_
#define QUORSTOCK_BENCH_TABLE_REPORTER_H_

// Google Benchmark's console output, followed by one table: per engine,
// account size and operation, the library's median time per call against
// its floor's, their ratio, statements and allocations per call, round
// trips on a server, and whether the ratio meets its target; then the
// library's growth from the smallest account to the largest.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace quorstock::bench {

class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;
  // Whether any benchmark ended in an error.
  bool failed() const { return failed_; }

 private:
  struct Figures {
    double microseconds = 0;
    std::map<std::string, double> counters;
    std::string error;
  };
  std::map<std::string, Figures> results_;  // by benchmark name
  std::vector<std::string> order_;
  bool failed_ = false;
};

// The time target of an operation's ratio to its floor.
double TimeTarget(const std::string& operation);

}  // namespace quorstock::bench

#endif  // QUORSTOCK_BENCH_TABLE_REPORTER_H_
