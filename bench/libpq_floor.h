#ifndef QUORSTOCK_BENCH_LIBPQ_FLOOR_H_
#define QUORSTOCK_BENCH_LIBPQ_FLOOR_H_

#include <libpq-fe.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/floor.h"
#include "dataaccess/postgresql/session.h"

namespace quorstock::bench {

// The floor of the native PostgreSQL engine: the recorded statements
// through libpq, each prepared once under a name of its own (PQprepare,
// the parameters declared as the engine declares them: integers as int4,
// doubles as float8, texts left to the server), its values bound as the
// engine binds them (their text forms) and run with PQexecPrepared, every
// row and column read (numbers converted, as any client of them does).
// Transaction controls each in a round trip of their own (PQexec), as the
// recording has them; the engine sends them along with the next statement,
// so its round trips may be fewer.
class LibpqFloor : public Floor {
 public:
  // Connects along `target` (a "postgresql://" URI) with the session the
  // engine gives every connection of its own.
  LibpqFloor(const std::string& target, std::chrono::milliseconds lock_timeout);

  int Load(const Recording& recording) override;
  uint64_t Run(int plan, size_t call) override;
  std::string RunChecked(int plan, size_t call) override;

 private:
  struct Prepared {
    std::string name;
    int params = 0;
  };
  struct Step {
    Prepared* prepared = nullptr;  // null: a transaction control
    const RecordedStatement* recorded = nullptr;
    std::string release;  // after a rollback to a savepoint
  };
  using Plan = std::vector<std::vector<Step>>;

  uint64_t Execute(const Step& step, int64_t* rows);
  void Control(const std::string& sql);

  PostgreSqlConnection connection_;
  std::unordered_map<std::string, std::unique_ptr<Prepared>> prepared_;
  std::vector<Plan> plans_;
  // Per call, kept for their room.
  std::vector<const char*> values_;
  std::vector<std::array<char, 32>> numbers_;
  std::vector<Oid> types_;
};

}  // namespace quorstock::bench

#endif  // QUORSTOCK_BENCH_LIBPQ_FLOOR_H_
