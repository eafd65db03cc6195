// The posting host of the crash test: posts stock changes and batch draws
// on the account in QUORSTOCK_DB without end, noting each posting in its
// slot's ledger before the call and its outcome after it, until it is
// killed. After a failure other than a refusal it opens the account again
// (a restarted server has dropped the connection).
//
//   crash_poster LEDGER_DIR SLOT SEED STRICT

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "quorstock/cls_stock.h"
#include "quorstock/failure.h"
#include "quorstock/kit.h"
#include "tests/crash_ledger.h"

namespace quorstock::crash {
namespace {

constexpr char kBatchRefusal[] = "批次管理存货，不能负出库！";

class Box : public MessageBox {
 public:
  Answer Show(const std::string& text, Buttons buttons, Icon, const std::string&) override {
    texts.push_back(text);
    return FirstButton(buttons);
  }
  std::vector<std::string> texts;
};

std::string Vary(const std::string& code, std::mt19937_64& rng) {
  std::string s = code;
  switch (rng() % 3) {
    case 1:
      for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      break;
    case 2:
      for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      break;
    default:
      break;
  }
  return s;
}

// What the slot may still take back from a row: its own draws that surely
// stand, less its take-backs that may.
std::map<int32_t, int64_t> TakeBackBudgets(const Ledger& ledger, bool strict) {
  std::map<int32_t, int64_t> budget;
  for (const Posting& p : ledger.postings) {
    if (!p.draw) continue;
    const bool surely = p.outcome == Outcome::kTrue || p.resolved == 1;
    const bool surely_not = p.resolved == 0 || p.outcome == Outcome::kRefused ||
                            (strict && p.outcome == Outcome::kFailed);
    if (p.units > 0 && surely) budget[p.row] += p.units;
    if (p.units < 0 && !surely_not) budget[p.row] += p.units;
  }
  return budget;
}

[[noreturn]] void Run(const std::string& target, const std::string& dir, int slot, uint64_t seed,
                      bool strict) {
  const std::string path = LedgerPath(dir, slot);
  std::mt19937_64 rng(seed);
  {
    LedgerWriter start(path);
    start.Line("L " + std::to_string(ReadLedger(path).lives + 1));
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  for (;;) {
    if (std::chrono::steady_clock::now() > give_up) std::exit(3);
    auto box = std::make_shared<Box>();
    clsStock stock;
    stock.SetMessageBox(box);
    Ledger ledger;
    try {
      auto kit = Kit::Open(target);
      if (!stock.Init(kit)) throw Failure(kDatabaseError, "Init");
      ResolveOwn(*kit, slot, path, strict);
      ledger = ReadLedger(path);
    } catch (const Failure&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;  // the server is away: try again
    }
    std::map<int32_t, int64_t> budget = TakeBackBudgets(ledger, strict);
    int64_t seq = ledger.NextSeq();
    LedgerWriter out(path);
    std::vector<StockKey> keys = SharedKeys();
    for (const StockKey& k : OwnKeys(slot)) keys.push_back(k);
    std::vector<int32_t> rows = SharedRows();
    rows.push_back(OwnRow(slot));
    for (bool connected = true; connected; ++seq) {
      box->texts.clear();
      bool ok = false;
      int64_t take_back = 0;
      int32_t drawn_row = 0;
      int64_t drawn = 0;
      if (rng() % 2 == 0) {
        const StockKey& k = keys[rng() % keys.size()];
        int64_t units = static_cast<int64_t>(rng() % 16) - 8;
        if (units >= 0) ++units;  // -8..-1, 1..8
        const StockKey v{Vary(k.wh, rng), Vary(k.inv, rng), Vary(k.f1, rng), Vary(k.f2, rng)};
        out.Line("A " + std::to_string(seq) + " S " + v.wh + " " + v.inv + " " +
                 (v.f1.empty() ? "-" : v.f1) + " " + (v.f2.empty() ? "-" : v.f2) + " " +
                 std::to_string(units));
        const double q = static_cast<double>(units) / 4;
        ok = stock.ModifyCurrentQuantity(v.wh, v.inv, v.f1, v.f2, q, 2 * q, 3 * q, 4 * q, 5 * q,
                                         6 * q);
      } else {
        drawn_row = rows[rng() % rows.size()];
        drawn = static_cast<int64_t>(rng() % 8) + 1;
        if (rng() % 100 < 35 && budget[drawn_row] >= drawn) {
          drawn = -drawn;
          take_back = -drawn;
          budget[drawn_row] -= take_back;  // counts as taken back until refused
        }
        const char via = rng() % 2 == 0 ? 'M' : 'B';
        out.Line("A " + std::to_string(seq) + " D " + std::to_string(drawn_row) + " " +
                 std::to_string(drawn) + " " + via);
        const double q = static_cast<double>(drawn) / 4;
        ok = via == 'M' ? stock.ModifyInVouchSumOut(drawn_row, q, 4 * q)
                        : stock.BatchModifySumOut(drawn_row, q, 4 * q);
      }
      if (ok) {
        out.Line("T " + std::to_string(seq) + (box->texts.empty() ? "" : " " + box->texts[0]));
        if (drawn > 0) budget[drawn_row] += drawn;
        continue;
      }
      bool refused = true;
      for (const std::string& text : box->texts) refused = refused && text == kBatchRefusal;
      if (refused) {
        out.Line("F " + std::to_string(seq) + " r");
        budget[drawn_row] += take_back;
      } else {
        out.Line("F " + std::to_string(seq) + " e " + box->texts[0]);
        if (strict) budget[drawn_row] += take_back;
        connected = false;  // open the account again
      }
    }
  }
}

}  // namespace
}  // namespace quorstock::crash

int main(int argc, char** argv) {
  const char* target = std::getenv("QUORSTOCK_DB");
  if (argc != 5 || target == nullptr) {
    std::fprintf(stderr, "usage: QUORSTOCK_DB=TARGET crash_poster LEDGER_DIR SLOT SEED STRICT\n");
    return 2;
  }
  try {
    quorstock::crash::Run(target, argv[1], std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10),
                          std::string(argv[4]) == "1");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "crash_poster: %s\n", e.what());
    return 4;
  }
}
