#ifndef QUORSTOCK_BENCH_SQLITE_FLOOR_H_
#define QUORSTOCK_BENCH_SQLITE_FLOOR_H_

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/floor.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorstock::bench {

// The SQLite floor: one connection opened as the library opens its own
// (read-write, no mutex, the same busy timeout, foreign keys on, WAL, the
// default synchronous setting, and the STR function the statements call,
// which is the database's work), statements prepared once per text.
class SqliteFloor : public Floor {
 public:
  SqliteFloor(const std::string& path, std::chrono::milliseconds busy_timeout);
  ~SqliteFloor() override;

  int Load(const Recording& recording) override;
  uint64_t Run(int plan, size_t call) override;
  std::string RunChecked(int plan, size_t call) override;

 private:
  struct Step {
    sqlite3_stmt* stmt = nullptr;
    // The engine ends a rolled-back savepoint with a release of its own,
    // which the trace does not show.
    sqlite3_stmt* release = nullptr;
    const RecordedStatement* recorded = nullptr;
    bool query = false;
  };
  using Plan = std::vector<std::vector<Step>>;

  sqlite3_stmt* Prepared(const std::string& sql);
  // Runs one step; `rows` gets the rows returned or changed.
  uint64_t Execute(const Step& step, int64_t* rows);

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
  std::vector<Plan> plans_;
};

}  // namespace quorstock::bench

#endif  // QUORSTOCK_BENCH_SQLITE_FLOOR_H_
