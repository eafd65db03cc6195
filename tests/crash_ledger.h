#ifndef QUORSTOCK_TESTS_CRASH_LEDGER_H_
#define QUORSTOCK_TESTS_CRASH_LEDGER_H_

// The crash test's account and ledgers, shared by the posting helper
// (tests/crash_poster.cc) and the test that kills it
// (tests/crash_consistency_test.cc).
//
// Every amount is a whole number of quarters ("units"), so that sums are
// exact. A stock posting of u units changes the six figures of its row by
// u/4 times 1..6 (quantity, count, committed out and its count, expected in
// and its count); a draw of u units issues u/4 and counts 4 times that.
// Every row keeps those ratios, so a posting applied in part shows.
//
// Ledger lines, one file per posting slot, each written and synced before
// the next step:
//   L <life>                          a process of the slot started
//   A <seq> S <wh> <inv> <f1> <f2> <u> about to post stock ("-": no attribute)
//   A <seq> D <row> <u> <M|B>          about to draw (ModifyInVouchSumOut or
//                                      BatchModifySumOut)
//   T <seq> [message]                  the call returned true
//   F <seq> r                          returned false, refused (no message or
//                                      the batch refusal)
//   F <seq> e <message>                returned false after another failure
//   R <seq> 0|1                        an undecided posting found not applied
//                                      or applied in the database
//   X <text>                           the database disagreed with the ledger

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quorstock/kit.h"

namespace quorstock::crash {

inline constexpr int kSlots = 4;

struct StockKey {
  std::string wh, inv, f1, f2;  // empty: no attribute
};
// The key as the account compares it: codes without regard to (ASCII) case,
// an empty attribute and NULL alike.
std::string KeyName(const std::string& wh, const std::string& inv, const std::string& f1,
                    const std::string& f2);
inline std::string KeyName(const StockKey& k) { return KeyName(k.wh, k.inv, k.f1, k.f2); }

// Keys and inbound rows every slot posts to, and those one slot only posts
// to (their undecided postings are decided one by one).
std::vector<StockKey> SharedKeys();
std::vector<StockKey> OwnKeys(int slot);
std::vector<int32_t> SharedRows();
int32_t OwnRow(int slot);
// Received quantity of an inbound row, in units.
int64_t ReceivedUnits(int32_t row);
// Quantity of a stock row before any posting, in units (0 for a new key).
int64_t BaseUnits(const std::string& key_name);

// Items, stock rows, inbound rows and their register on a new account.
void ArrangeAccount(Kit& kit);

enum class Outcome { kNone, kTrue, kRefused, kFailed };

struct Posting {
  int64_t seq = 0;
  bool draw = false;
  StockKey key;     // stock postings
  int32_t row = 0;  // draws
  int64_t units = 0;
  char via = 'M';
  Outcome outcome = Outcome::kNone;
  std::string message;  // of a failure, or shown by a call that returned true
  int resolved = -1;    // -1 undecided, 0 not applied, 1 applied
  // Where it posts: the stock key's name or "row <id>".
  std::string Target() const;
};

struct Ledger {
  std::vector<Posting> postings;  // by seq
  int lives = 0;
  std::vector<std::string> faults;  // X lines
  int64_t NextSeq() const { return postings.empty() ? 1 : postings.back().seq + 1; }
};
Ledger ReadLedger(const std::string& path);
std::string LedgerPath(const std::string& dir, int slot);

// Appends lines, each synced to disk before Line returns.
class LedgerWriter {
 public:
  explicit LedgerWriter(const std::string& path);
  ~LedgerWriter();
  LedgerWriter(const LedgerWriter&) = delete;
  LedgerWriter& operator=(const LedgerWriter&) = delete;
  void Line(const std::string& text);

 private:
  int fd_ = -1;
};

// Six figures of a stock row or the two issued figures of an inbound row,
// in units; `rows` is how many stock rows matched.
struct Figures {
  std::vector<int64_t> units;
  int rows = 0;
  bool whole = true;  // every figure a whole number of units
};
// Locking reads, as the postings' own, so that a posting still being
// committed by a killed host's server session is waited for.
Figures ReadStock(Kit& kit, const StockKey& key);
Figures ReadIssued(Kit& kit, int32_t row);

// Decides the undecided postings of the slot's own keys and row from the
// database where one choice alone explains it, and appends their R lines;
// appends an X line where nothing does or a row breaks its ratios. `strict`:
// a posting whose call returned false counts as not applied.
void ResolveOwn(Kit& kit, int slot, const std::string& ledger_path, bool strict);

// The subsets of `amounts` that sum to `target`: 0, 1 or 2 (two or more).
int CountSubsets(const std::vector<int64_t>& amounts, int64_t target);
// Whether some subset of `amounts` sums to `target`.
bool SubsetSums(const std::vector<int64_t>& amounts, int64_t target);

}  // namespace quorstock::crash

#endif  // QUORSTOCK_TESTS_CRASH_LEDGER_H_
