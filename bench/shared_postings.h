#ifndef QUORSTOCK_BENCH_SHARED_POSTINGS_H_
#define QUORSTOCK_BENCH_SHARED_POSTINGS_H_

// Postings that several host processes make at once to the shared rows of
// one account, as the replicated runs measure them (the Galera run, the
// Patroni run): which posting a process makes next, what one process
// tells its parent, and how the parent adds the processes up and compares
// what the true postings moved with what a node holds.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/account.h"
#include "bench/processes.h"
#include "bench/scenario.h"

namespace quorstock::bench {

// What one process reports at the end of a round.
struct Tally {
  uint64_t calls = 0;
  uint64_t accepted = 0;   // answered true
  uint64_t refused = 0;    // answered false
  uint64_t conflicts = 0;  // attempts rolled back
  uint64_t retries = 0;    // attempts begun again after a rollback
  uint64_t messages = 0;
  uint64_t cut = 0;       // postings that failed at least once before they answered
  uint64_t reruns = 0;    // attempts made again, with the posting's reference, after a failure
  uint64_t unknown = 0;   // postings a failure left with an unknown outcome
  uint64_t given_up = 0;  // postings that never answered
  double seconds = 0;     // from the start signal to its last posting's end
  char error[240] = {0};
  char message[240] = {0};
};

// Per shared row, the amounts of the true postings: stock, then issued.
using Moved = std::vector<double>;

void CopyText(char (&to)[240], const std::string& text);

// One posting to a shared row: ModifyCurrentQuantity of the row's stock
// (`stock`) or ModifyInVouchSumOut of the inbound row received into it.
struct Posting {
  size_t row = 0;
  bool stock = true;
  double quantity = 0;
  double num = 0;
  size_t slot() const { return row * 2 + (stock ? 0 : 1); }
};

// Which posting a process makes next: a random shared row, and either an
// amount moved onto it or the amount this process moved there before taken
// back, so that no row runs dry however long a round lasts.
class PostingPicker {
 public:
  PostingPicker(const std::vector<SharedRow>& rows, uint64_t seed);
  Posting Next();
  // The posting answered true.
  void Applied(const Posting& p);
  const Moved& moved() const { return moved_; }

 private:
  const std::vector<SharedRow>& rows_;
  std::mt19937_64 random_;
  Moved moved_, outstanding_;
};

// Makes `p` through the library.
bool Post(LibrarySide& side, const SharedRow& row, const Posting& p);

// The name of the library call a posting makes, for messages.
const char* PostingName(const Posting& p);

// A round's processes added up.
struct RoundTotal {
  Tally total;
  Moved moved;
  double seconds = 0;  // the slowest process's
  std::string error, message;
};

// Reads one process's report (a Tally, then its Moved) and adds it to
// `round`; a report cut short counts as an error. Returns the report's
// reader for what the process put after those.
Report AddReport(Report report, RoundTotal* round);

// The figures of `after` that differ from `before` plus `moved`, each
// written to standard error under the name `where`.
int CountLost(const Moved& before, const Moved& moved, const Moved& after,
              const std::string& where);

}  // namespace quorstock::bench

#endif  // QUORSTOCK_BENCH_SHARED_POSTINGS_H_
