#ifndef QUORSTOCK_BENCH_LEDGER_SETUP_H_
#define QUORSTOCK_BENCH_LEDGER_SETUP_H_

// What the movement ledger's benchmarks run on, all made from the
// benchmark's own accounts with the ledger enabled by EnableLedger on a
// copy: an account in three copies, one without the ledger and two with it,
// on which the postings are compared; an account whose ledger holds many
// movements of one item, for the balance as of a time and its floor; and
// ledger files of a given number of movements, for the history's memory.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/account.h"
#include "bench/floor.h"
#include "bench/scenario.h"
#include "bench/workload.h"
#include "quorstock/kit.h"

namespace quorstock::bench {

enum class Posting { kModifyCurrentQuantity, kModifyInVouchSumOut, kBatchModifySumOut };
inline constexpr Posting kPostings[] = {Posting::kModifyCurrentQuantity,
                                        Posting::kModifyInVouchSumOut, Posting::kBatchModifySumOut};
std::string PostingName(Posting posting);

// How a posting is made: on the copy without the ledger, on a copy with it
// and no reference, or on a copy with it and a fresh reference per posting
// (the posting applied at most once).
enum class Variant { kPlain, kLedger, kReference };
inline constexpr Variant kVariants[] = {Variant::kPlain, Variant::kLedger, Variant::kReference};
const char* VariantName(Variant variant);  // "plain", "ledger", "reference"

// The three copies of one account, a library object on each; on a server
// also a second library object per copy whose connection passes a
// round-trip proxy. Removed (dropped) on destruction.
class PostingAccounts {
 public:
  virtual ~PostingAccounts() = default;
  const std::string& engine() const { return engine_; }
  const AccountShape& shape() const { return shape_; }
  LibrarySide& side(Variant v) { return *sides_[static_cast<int>(v)]; }
  // Null off a server.
  virtual LibrarySide* counted(Variant /*v*/) { return nullptr; }
  virtual uint64_t round_trips(Variant /*v*/) const { return 0; }
  virtual void SetRoundTripDelay(std::chrono::microseconds /*delay*/) {}
  // The next fresh reference: unique over the run, so that no posting of
  // the reference side is ever a repeat.
  std::string NextReference() { return "bench-" + std::to_string(++references_); }

 protected:
  PostingAccounts(std::string engine, int64_t rows) : engine_(std::move(engine)), shape_(rows) {}
  std::string engine_;
  AccountShape shape_;
  std::unique_ptr<LibrarySide> sides_[3];

 private:
  uint64_t references_ = 0;
};

// Copies of the cached SQLite account `cached` of `rows` rows in `work`.
std::unique_ptr<PostingAccounts> MakeSqlitePostingAccounts(const std::string& cached,
                                                           const std::string& work, int64_t rows);
// Databases on the PostgreSQL server `server` (an ODBC connection string
// without a database): the account filled once, the others its copies
// (CREATE DATABASE ... TEMPLATE).
std::unique_ptr<PostingAccounts> MakePgPostingAccounts(const std::string& server, int64_t rows);

// One posting's call list on the three copies, each side keeping its own
// place in it. Every call must answer true without a message.
class PostingRun {
 public:
  PostingRun(PostingAccounts& accounts, Posting posting, const WorkloadSize& size);

  // A whole pass of the list on each side (which leaves every copy as it
  // found it and its caches warm), with the statements counted; on a
  // server two more passes through each counted side, the second one
  // counted. Throws.
  void SetUp();
  // The next call of the list on side `v`. Throws std::runtime_error when
  // the posting answered false, Failure when the database failed.
  void Next(Variant v);
  // The text of a message shown on any side since the set-up, else empty.
  std::string Shown() const;

  PostingAccounts& accounts() { return accounts_; }
  Posting posting() const { return posting_; }
  size_t calls() const { return calls_.size(); }
  // About half a millisecond of the plain side's work, at least one call.
  size_t block_calls() const { return block_calls_; }
  double statements(Variant v) const { return statements_[static_cast<int>(v)]; }
  // Per call; negative off a server.
  double round_trips(Variant v) const { return round_trips_[static_cast<int>(v)]; }

 private:
  bool Post(LibrarySide& side, Variant v, const Call& call);

  PostingAccounts& accounts_;
  Posting posting_;
  std::vector<Call> calls_;
  size_t cursor_[3] = {0, 0, 0};
  uint64_t messages_[3] = {0, 0, 0};
  double statements_[3] = {0, 0, 0};
  double round_trips_[3] = {-1, -1, -1};
  size_t block_calls_ = 1;
};

// An account whose ledger holds `movements` movements of one stock row
// (one item in one warehouse, no free attributes), spread over time and
// interleaved with as many movements of other rows; the balance of that row
// as of a time after all of them, through the library and through its
// floor, the plain indexed sum a client of the database would run.
class AsOfAccount {
 public:
  virtual ~AsOfAccount() = default;
  const std::string& engine() const { return engine_; }
  int64_t movements() const { return movements_; }
  // BalanceAsOf; the sum of its figures.
  double RunLibrary();
  // The floor's sum statement; a figure of what it read.
  uint64_t RunFloor();
  // Both once: throws std::runtime_error unless they give the same sums.
  void Check();
  // Statements per call of the library (traced once in Check).
  double statements() const { return statements_; }

 protected:
  AsOfAccount(std::string engine, int64_t rows, int64_t movements);
  // The floor's statement, once the floor is open.
  void LoadFloor();
  std::string engine_;
  AccountShape shape_;
  int64_t movements_;
  StockRow row_;
  std::shared_ptr<Kit> kit_;
  std::unique_ptr<Floor> floor_;

 private:
  Recording recording_;
  int plan_ = -1;
  double statements_ = 0;
};

std::unique_ptr<AsOfAccount> MakeSqliteAsOf(const std::string& cached, const std::string& work,
                                            int64_t rows, int64_t movements);
std::unique_ptr<AsOfAccount> MakePgAsOf(const std::string& server, int64_t rows, int64_t movements);

// A copy of the cached SQLite account `cached` at `path` with the ledger
// enabled and `movements` movements more, spread over its stock rows, each
// with a reference of its own. Returns the movements the ledger holds in
// all (the openings included).
int64_t MakeHistoryLedger(const std::string& cached, const std::string& path, int64_t movements);

}  // namespace quorstock::bench

#endif  // QUORSTOCK_BENCH_LEDGER_SETUP_H_
