/*
 * Supplies what the shared-row posting runs need on both sides of a process boundary. A
 * PostingPicker chooses each posting and remembers what it moved. Post sends that posting through
 * the library to one of two calls. AddReport folds each process's Tally and Moved into the round's
 * total. CountLost then checks a node's figures against before plus moved.
 */
#include "bench/shared_postings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quorstock::bench {

void CopyText(char (&to)[240], const std::string& text) {
  std::snprintf(to, sizeof to, "%s", text.c_str());
}

PostingPicker::PostingPicker(const std::vector<SharedRow>& rows, uint64_t seed)
    : rows_(rows),
      random_(seed),
      moved_(rows.size() * 2, 0.0),
      outstanding_(rows.size() * 2, 0.0) {}

Posting PostingPicker::Next() {
  Posting p;
  // Every call to Next draws from the seeded generator, so a given seed yields the same sequence
  // of picks.
  p.row = random_() % rows_.size();
  p.stock = random_() % 2 == 0;
  const double owed = outstanding_[p.slot()];
  // Nothing owed: a fresh amount 1 + (r % 40) / 4, i.e. 1 to 10.75 before Quarter. Owed 2.5: -2.5,
  // taking back this process's earlier posting.
  p.quantity = owed != 0 ? -owed : Quarter(1 + (random_() % 40) / 4.0);
  // Example: quantity 3 at rate 1.5 gives num 2; a rate of zero or below gives num 0.
  p.num = rows_[p.row].rate > 0 ? Quarter(p.quantity / rows_[p.row].rate) : 0;
  return p;
}

void PostingPicker::Applied(const Posting& p) {
  moved_[p.slot()] += p.quantity;
  double& owed = outstanding_[p.slot()];
  // Toggles the slot: a fresh amount becomes owed, and an applied take-back clears it. A refused
  // take-back keeps it owed, so it is tried again.
  owed = owed != 0 ? 0 : p.quantity;
}

bool Post(LibrarySide& side, const SharedRow& row, const Posting& p) {
  return p.stock ? side.stock.ModifyCurrentQuantity(row.stock.wh, row.stock.inv, "", "", p.quantity,
                                                    p.num)
                 : side.stock.ModifyInVouchSumOut(row.inbound.id, p.quantity, p.num);
}

const char* PostingName(const Posting& p) {
  return p.stock ? "ModifyCurrentQuantity" : "ModifyInVouchSumOut";
}

Report AddReport(Report report, RoundTotal* round) {
  Tally t;
  Moved m;
  // A missing Tally, a missing Moved or a Moved of the wrong length all count as an empty tally
  // carrying an error.
  if (!report.Get(&t) || !report.GetVector(&m) || m.size() != round->moved.size()) {
    t = Tally{};
    m.assign(round->moved.size(), 0.0);
    std::snprintf(t.error, sizeof t.error, "a posting process ended without a report");
  }
  Tally& total = round->total;
  total.calls += t.calls;
  total.accepted += t.accepted;
  total.refused += t.refused;
  total.conflicts += t.conflicts;
  total.retries += t.retries;
  total.messages += t.messages;
  total.cut += t.cut;
  total.reruns += t.reruns;
  total.unknown += t.unknown;
  total.given_up += t.given_up;
  // Processes run side by side, so the round lasts as long as its slowest one.
  round->seconds = std::max(round->seconds, t.seconds);
  // Only the first error and the first message across all processes are kept.
  if (t.error[0] != '\0' && round->error.empty()) round->error = t.error;
  if (t.message[0] != '\0' && round->message.empty()) round->message = t.message;
  for (size_t k = 0; k < m.size(); ++k) round->moved[k] += m[k];
  return report;
}

int CountLost(const Moved& before, const Moved& moved, const Moved& after,
              const std::string& where) {
  int lost = 0;
  for (size_t k = 0; k < after.size(); ++k) {
    // Even k is a row's stock figure and odd k its issued figure, both for row k / 2; differences
    // up to 1e-6 are ignored.
    if (std::fabs(after[k] - (before[k] + moved[k])) > 1e-6) {
      ++lost;
      std::fprintf(stderr, "  %s: %s of shared row %zu: %g before, %g posted, %g after\n",
                   where.c_str(), k % 2 == 0 ? "stock" : "issued", k / 2, before[k], moved[k],
                   after[k]);
    }
  }
  return lost;
}

}  // namespace quorstock::bench
