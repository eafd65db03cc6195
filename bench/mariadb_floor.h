#ifndef QUORSTOCK_BENCH_MARIADB_FLOOR_H_
#define QUORSTOCK_BENCH_MARIADB_FLOOR_H_

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/floor.h"
#include "bench/mariadb_util.h"

namespace quorstock::bench {

// The MariaDB floor: the recorded statements through the server's own
// client library, each prepared once (mysql_stmt_prepare) with its result
// columns bound once, its values bound (mysql_stmt_bind_param) and run
// (mysql_stmt_execute), every row fetched and every column read.
// Transaction controls go as the library's engine sends them: START
// TRANSACTION, COMMIT, ROLLBACK and the savepoint statements, as text.
class MariaDbFloor : public Floor {
 public:
  // Connects with the session the library's engine gives its own.
  MariaDbFloor(const std::string& target, std::chrono::milliseconds lock_timeout);
  ~MariaDbFloor() override;

  int Load(const Recording& recording) override;
  uint64_t Run(int plan, size_t call) override;
  std::string RunChecked(int plan, size_t call) override;

 private:
  static constexpr unsigned long kTextBuffer = 256;
  enum class Read { kInteger, kDouble, kText };
  struct Prepared {
    MYSQL_STMT* stmt = nullptr;
    unsigned columns = 0;
    std::vector<MYSQL_BIND> params;
    std::vector<unsigned long> param_lengths;
    std::vector<Read> reads;
    std::vector<MYSQL_BIND> results;
    std::vector<long long> ints;
    std::vector<double> doubles;
    std::vector<std::string> texts;
    std::vector<unsigned long> lengths;
    std::vector<my_bool> nulls;
    std::vector<my_bool> errors;
  };
  struct Step {
    Prepared* prepared = nullptr;  // null: a transaction control
    const RecordedStatement* recorded = nullptr;
  };
  using Plan = std::vector<std::vector<Step>>;

  void PrepareOnce(Prepared& p, const std::string& sql);
  uint64_t Execute(const Step& step, int64_t* rows);

  MariaDbConnection connection_;
  std::unordered_map<std::string, std::unique_ptr<Prepared>> prepared_;
  std::vector<Plan> plans_;
};

}  // namespace quorstock::bench

#endif  // QUORSTOCK_BENCH_MARIADB_FLOOR_H_
