#include "tests/crash_ledger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "quorstock/failure.h"
#include "stock/stock_rows.h"

namespace quorstock::crash {
namespace {

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

const char* kFigureColumns[] = {"iQuantity", "iNum",        "fOutQuantity",
                                "fOutNum",   "fInQuantity", "fInNum"};

// Whole units of a figure; NULL is none.
int64_t Units(const Value& v, bool& whole) {
  if (v.IsNull()) return 0;
  const double x = v.ToDouble() * 4;
  const double r = std::nearbyint(x);
  if (r != x) whole = false;
  return static_cast<int64_t>(r);
}

void Exec(Kit& kit, const std::string& sql) { kit.Execute(Statement(sql)); }

}  // namespace

std::string KeyName(const std::string& wh, const std::string& inv, const std::string& f1,
                    const std::string& f2) {
  return Upper(wh) + "/" + Upper(inv) + "/" + Upper(f1) + "/" + Upper(f2);
}

std::vector<StockKey> SharedKeys() {
  return {{"01", "P01", "", ""},
          {"01", "P02", "red", ""},
          {"02", "P01", "", ""},  // new: the first postings race to insert it
          {"02", "P02", "blue", "x"}};
}

std::vector<StockKey> OwnKeys(int slot) {
  const std::string wh = "X" + std::to_string(slot);
  return {{wh, "P01", "", ""}, {wh, "P02", "Red", ""}};
}

std::vector<int32_t> SharedRows() { return {701, 702}; }
int32_t OwnRow(int slot) { return 800 + slot; }

int64_t ReceivedUnits(int32_t row) {
  if (row == 701) return 24;
  if (row == 702) return 36;
  return 40;
}

int64_t BaseUnits(const std::string& key_name) {
  if (key_name == KeyName("01", "P01", "", "") || key_name == KeyName("01", "P02", "red", "")) {
    return 40;
  }
  for (int s = 0; s < kSlots; ++s) {
    for (const StockKey& k : OwnKeys(s)) {
      if (KeyName(k) == key_name) return 40;
    }
  }
  return 0;
}

void ArrangeAccount(Kit& kit) {
  Exec(kit,
       "INSERT INTO Inventory (cInvCode, cInvName, bInvBatch, iInvExchRate) VALUES "
       "('P01','Bolt',0,NULL), ('P02','Nut',0,NULL), ('B01','Paint',1,4), ('B02','Glue',1,4)");
  // Rows that exist before any posting carry 10 and its multiples; the
  // slots' own rows exist too, so that deciding a posting can wait on the
  // row lock of a killed host's session that is still committing.
  std::vector<StockKey> existing = {SharedKeys()[0], SharedKeys()[1]};
  for (int s = 0; s < kSlots; ++s) {
    for (const StockKey& k : OwnKeys(s)) existing.push_back(k);
  }
  for (const StockKey& k : existing) {
    Statement st(
        "INSERT INTO CurrentStock (cWhCode, cInvCode, cFree1, cFree2, iQuantity, iNum, "
        "fOutQuantity, fOutNum, fInQuantity, fInNum) VALUES (");
    st.Code(k.wh);
    st << ",";
    st.Code(k.inv);
    st << ",";
    st.Bind(k.f1.empty() ? Value::Null() : Value(k.f1));
    st << ",";
    st.Bind(k.f2.empty() ? Value::Null() : Value(k.f2));
    st << ",10,20,30,40,50,60)";
    kit.Execute(st);
  }
  std::vector<int32_t> rows = SharedRows();
  for (int s = 0; s < kSlots; ++s) rows.push_back(OwnRow(s));
  for (int32_t row : rows) {
    const double received = static_cast<double>(ReceivedUnits(row)) / 4;
    Statement st("INSERT INTO RdRecords (AutoID, cInvCode, iQuantity, iNum) VALUES (");
    st.Integer(row);
    st << ",";
    st.Code(row == 702 ? "B02" : "B01");
    st << ",";
    st.Bind(received);
    st << ",";
    st.Bind(received * 4);
    st << ")";
    kit.Execute(st);
    Statement batch("INSERT INTO MainBatch (RdID, cWhCode, cInvCode, bIsNull) VALUES (");
    batch.Integer(row);
    batch << ",'01',";
    batch.Code(row == 702 ? "B02" : "B01");
    batch << ",0)";
    kit.Execute(batch);
  }
}

std::string Posting::Target() const { return draw ? "row " + std::to_string(row) : KeyName(key); }

std::string LedgerPath(const std::string& dir, int slot) {
  return dir + "/ledger-" + std::to_string(slot) + ".txt";
}

Ledger ReadLedger(const std::string& path) {
  Ledger ledger;
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  // A line cut short by a kill has no end; it is no line.
  const size_t end = text.rfind('\n');
  text = end == std::string::npos ? "" : text.substr(0, end + 1);
  std::map<int64_t, size_t> index;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string tag;
    words >> tag;
    if (tag == "L") {
      ++ledger.lives;
    } else if (tag == "X") {
      ledger.faults.push_back(line.substr(2));
    } else if (tag == "A") {
      Posting p;
      std::string kind;
      words >> p.seq >> kind;
      if (kind == "S") {
        words >> p.key.wh >> p.key.inv >> p.key.f1 >> p.key.f2 >> p.units;
        if (p.key.f1 == "-") p.key.f1.clear();
        if (p.key.f2 == "-") p.key.f2.clear();
      } else {
        p.draw = true;
        words >> p.row >> p.units >> p.via;
      }
      index[p.seq] = ledger.postings.size();
      ledger.postings.push_back(p);
    } else if (tag == "T" || tag == "F" || tag == "R") {
      int64_t seq = 0;
      words >> seq;
      auto it = index.find(seq);
      if (it == index.end()) continue;
      Posting& p = ledger.postings[it->second];
      std::string rest;
      std::getline(words, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      if (tag == "T") {
        p.outcome = Outcome::kTrue;
        p.message = rest;
      } else if (tag == "F") {
        p.outcome = rest.rfind("r", 0) == 0 ? Outcome::kRefused : Outcome::kFailed;
        p.message = rest.size() > 2 ? rest.substr(2) : "";
      } else {
        p.resolved = rest == "1" ? 1 : 0;
      }
    }
  }
  return ledger;
}

LedgerWriter::LedgerWriter(const std::string& path) {
  fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path);
  // A line a kill cut short is ended, so that the next one stands alone.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto size = static_cast<std::streamoff>(in.tellg());
  if (size > 0) {
    in.seekg(size - 1);
    if (in.get() != '\n') Line("");
  }
}

LedgerWriter::~LedgerWriter() {
  if (fd_ >= 0) close(fd_);
}

void LedgerWriter::Line(const std::string& text) {
  std::string line = text;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write the ledger");
    done += static_cast<size_t>(n);
  }
  if (fdatasync(fd_) != 0) throw std::runtime_error("cannot sync the ledger");
}

Figures ReadStock(Kit& kit, const StockKey& key) {
  Figures f;
  kit.connection().RunAtomic([&] {
    f = Figures{};
    Statement st(
        "SELECT iQuantity, iNum, fOutQuantity, fOutNum, fInQuantity, fInNum FROM "
        "CurrentStock");
    st.UpdateLock();
    st << " WHERE cWhCode=";
    st.Code(key.wh);
    st << " AND cInvCode=";
    st.Code(key.inv);
    AndAttribute(st, "cFree1", key.f1);
    AndAttribute(st, "cFree2", key.f2);
    auto rs = kit.OpenRecordset(st);
    f.rows = rs->RecordCount();
    f.units.assign(6, 0);
    if (f.rows > 0) {
      for (int i = 0; i < 6; ++i) f.units[i] = Units(rs->Fields(kFigureColumns[i]), f.whole);
    }
  });
  return f;
}

Figures ReadIssued(Kit& kit, int32_t row) {
  Figures f;
  kit.connection().RunAtomic([&] {
    f = Figures{};
    Statement st("SELECT iSOutQuantity, iSoutNum FROM RdRecords");
    st.UpdateLock();
    st << " WHERE AutoID=";
    st.Integer(row);
    auto rs = kit.OpenRecordset(st);
    f.rows = rs->RecordCount();
    f.units.assign(2, 0);
    if (f.rows > 0) {
      f.units[0] = Units(rs->Fields("iSOutQuantity"), f.whole);
      f.units[1] = Units(rs->Fields("iSoutNum"), f.whole);
    }
  });
  return f;
}

int CountSubsets(const std::vector<int64_t>& amounts, int64_t target) {
  int64_t span = 0;
  for (int64_t a : amounts) span += a < 0 ? -a : a;
  if (target < -span || target > span) return 0;
  // ways[s + span]: subsets summing to s, counted up to 2.
  std::vector<int> ways(static_cast<size_t>(2 * span + 1), 0);
  ways[static_cast<size_t>(span)] = 1;
  for (int64_t a : amounts) {
    std::vector<int> next = ways;
    for (int64_t s = -span; s <= span; ++s) {
      const int w = ways[static_cast<size_t>(s + span)];
      if (w == 0 || s + a < -span || s + a > span) continue;
      int& n = next[static_cast<size_t>(s + a + span)];
      n = n + w > 2 ? 2 : n + w;
    }
    ways.swap(next);
  }
  return ways[static_cast<size_t>(target + span)];
}

bool SubsetSums(const std::vector<int64_t>& amounts, int64_t target) {
  return CountSubsets(amounts, target) > 0;
}

void ResolveOwn(Kit& kit, int slot, const std::string& ledger_path, bool strict) {
  Ledger ledger = ReadLedger(ledger_path);
  LedgerWriter out(ledger_path);
  auto decide = [&](const std::string& target, int64_t base, const Figures& f,
                    const std::vector<int64_t>& ratios) {
    if (f.rows > 1) {
      out.Line("X " + target + ": " + std::to_string(f.rows) + " rows");
      return;
    }
    if (!f.whole) {
      out.Line("X " + target + ": a figure that is no whole quarter");
      return;
    }
    for (size_t i = 0; i < ratios.size(); ++i) {
      if (f.units[i] != ratios[i] * f.units[0]) {
        out.Line("X " + target + ": figure " + std::to_string(i) + " is " +
                 std::to_string(f.units[i]) + " units, not " + std::to_string(ratios[i]) +
                 " times " + std::to_string(f.units[0]) + ": a posting applied in part");
        return;
      }
    }
    int64_t known = base;
    std::vector<Posting*> open;
    for (Posting& p : ledger.postings) {
      if (p.Target() != target) continue;
      if (p.outcome == Outcome::kTrue || p.resolved == 1) {
        known += p.units;
      } else if (p.resolved == 0 || p.outcome == Outcome::kRefused ||
                 (strict && p.outcome == Outcome::kFailed)) {
        // not applied
      } else {
        open.push_back(&p);
      }
    }
    const int64_t diff = f.units[0] - known;
    if (open.size() > 16) return;  // left to the totals
    std::vector<uint32_t> fits;
    for (uint32_t mask = 0; mask < (1u << open.size()); ++mask) {
      int64_t sum = 0;
      for (size_t i = 0; i < open.size(); ++i) {
        if (mask & (1u << i)) sum += open[i]->units;
      }
      if (sum == diff) fits.push_back(mask);
    }
    if (fits.empty()) {
      out.Line("X " + target + ": " + std::to_string(f.units[0]) + " units in the database, " +
               std::to_string(known) + " confirmed, " + std::to_string(open.size()) +
               " undecided postings cannot make up the difference");
    } else if (fits.size() == 1) {
      for (size_t i = 0; i < open.size(); ++i) {
        const int applied = (fits[0] & (1u << i)) ? 1 : 0;
        out.Line("R " + std::to_string(open[i]->seq) + " " + std::to_string(applied));
        open[i]->resolved = applied;
      }
    }
  };
  for (const StockKey& key : OwnKeys(slot)) {
    decide(KeyName(key), BaseUnits(KeyName(key)), ReadStock(kit, key), {1, 2, 3, 4, 5, 6});
  }
  const int32_t row = OwnRow(slot);
  decide("row " + std::to_string(row), 0, ReadIssued(kit, row), {1, 4});
}

}  // namespace quorstock::crash
