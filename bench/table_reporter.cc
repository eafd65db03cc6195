/*
 * Collects the Google Benchmark runs named engine/size/operation/library-floor, keeps one set of
 * counters for each engine, size and operation, and prints them as tables after the normal console
 * output. ReportRuns has to run before Finalize: it fills results_, and order_ in the order keys
 * first appear. Finalize sorts those keys by engine rank, engine name, account size and the
 * operation order given to the constructor. Each row is checked against TimeTarget, and against
 * RoundTripTarget or the floor's round trips. A second table gives each engine and operation's
 * library growth from its smallest size to its largest.
 */
#include "bench/table_reporter.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <tuple>

namespace quorstock::bench {
namespace {

// Splits at every separator: "a//b" gives "a", "", "b", a trailing separator adds no empty part,
// and an empty string gives none.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

// Turns a size label into a row count for sorting: atof reads the leading number and a final 'k'
// or 'M' scales it, so "10k" gives 10000 and "1.5M" gives 1500000; a label with no leading number
// reads as 0.
double SizeRows(const std::string& label) {
  if (label.empty()) return 0;
  const double n = std::atof(label.c_str());
  switch (label.back()) {
    case 'k':
      return n * 1e3;
    case 'M':
      return n * 1e6;
    default:
      return n;
  }
}

// Longer results are cut by snprintf to the 31 characters that fit with the terminator.
std::string Format(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

// Any operation not listed gives -1, which Finalize reads as holding the library to the floor's
// own count; for example, ModifyInVouchSumOut gives 7 on "pg" and 6 on "pgnative".
double RoundTripTarget(const std::string& operation, const std::string& engine) {
  // The native engine sends BEGIN and SAVEPOINT with the statement after
  // them and RELEASE with COMMIT, and is held to that.
  const bool native = engine == "pgnative";
  if (operation == "ModifyCurrentQuantity") return 4;
  if (operation == "ModifyInVouchSumOut") return native ? 6 : 7;
  if (operation == "Voucher200Txn") return native ? 3363 : 3600;
  return -1;
}

// Matches names that begin with "Voucher" and end in "Txn", such as "Voucher200Txn". The size
// check keeps compare inside the string. On pgnative only Voucher200Txn gets 1.3 and everything
// else gets 1.2; other engines allow 1.5 for a voucher in a transaction and 1.3 otherwise.
double TimeTarget(const std::string& operation, const std::string& engine) {
  const bool voucher_in_transaction = operation.rfind("Voucher", 0) == 0 && operation.size() > 3 &&
                                      operation.compare(operation.size() - 3, 3, "Txn") == 0;
  if (engine == "pgnative") return operation == "Voucher200Txn" ? 1.3 : 1.2;
  return voucher_in_transaction ? 1.5 : 1.3;
}

void TableReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    const auto parts = Split(run.run_name.function_name, '/');
    if (parts.size() != 4 || parts[3] != "library-floor") continue;
    // With repetitions only the median aggregate stands for the benchmark; without them the single
    // iteration run does. A run that failed is kept whatever its type.
    const bool representative =
        (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") ||
        (run.run_type == Run::RT_Iteration && run.repetitions <= 1);
    if (!run.error_occurred && !representative) continue;
    const std::string key = parts[0] + "/" + parts[1] + "/" + parts[2];
    // Records a key the first time it appears, so a key reported by several runs is listed once.
    if (results_.find(key) == results_.end()) order_.push_back(key);
    Figures& f = results_[key];
    // A failed run keeps only its message and marks the whole report failed; its counters are not
    // copied.
    if (run.error_occurred) {
      failed_ = true;
      f.error = run.error_message;
      continue;
    }
    // A later run for the same key overwrites counters of the same name.
    for (const auto& [name, counter] : run.counters) f.counters[name] = counter.value;
  }
}

void TableReporter::Finalize() {
  ConsoleReporter::Finalize();
  std::ostream& out = GetOutputStream();
  std::vector<std::tuple<std::string, std::string, std::string>> keys;
  for (const std::string& key : order_) {
    const auto p = Split(key, '/');
    keys.emplace_back(p[0], p[1], p[2]);
  }
  // By this point the console output is already finalized, so an empty report prints no tables at
  // all.
  if (keys.empty()) return;
  // The embedded engine first, then servers; small accounts first.
  auto rank = [](const std::string& engine) { return engine == "sqlite" ? 0 : 1; };
  // An operation missing from operations_ gets operations_.size() and sorts after every listed
  // one.
  auto position = [&](const std::string& op) {
    return std::find(operations_.begin(), operations_.end(), op) - operations_.begin();
  };
  // Sizes compare as numbers, not as text: "1k" (1000) comes before "10k" (10000), and every
  // sqlite row comes before any server row.
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    return std::make_tuple(rank(std::get<0>(a)), std::get<0>(a), SizeRows(std::get<1>(a)),
                           position(std::get<2>(a))) <
           std::make_tuple(rank(std::get<0>(b)), std::get<0>(b), SizeRows(std::get<1>(b)),
                           position(std::get<2>(b)));
  });
  // Gives null for a key that is missing or failed, so the growth table skips that pair.
  auto find = [&](const std::string& engine, const std::string& size,
                  const std::string& op) -> const Figures* {
    auto it = results_.find(engine + "/" + size + "/" + op);
    return it == results_.end() || !it->second.error.empty() ? nullptr : &it->second;
  };

  // snprintf cuts any row longer than the buffer, such as one with a long error message.
  char line[320];
  std::snprintf(line, sizeof line,
                "\n%-8s %-4s %-24s %11s %11s %7s %6s %6s %7s %8s %16s %19s  %s\n", "engine", "size",
                "operation", "library us", "floor us", "ratio", "target", "cpu", "stmts", "allocs",
                "round trips", "ms at 0.5 ms/trip", "result");
  out << line << std::string(151, '-') << "\n";
  for (const auto& [engine, size, op] : keys) {
    const Figures& f = results_[engine + "/" + size + "/" + op];
    if (!f.error.empty()) {
      std::snprintf(line, sizeof line, "%-8s %-4s %-24s ERROR %s\n", engine.c_str(), size.c_str(),
                    op.c_str(), f.error.c_str());
      out << line;
      continue;
    }
    // Get returns -1 for a counter that was never reported, so a missing figure prints as -1.
    const double ratio = f.Get("ratio");
    std::string trips = "-";
    std::string delayed = "-";
    bool trips_ok = true;
    // A negative round_trips means the counter was absent, and then the trip columns stay "-" and
    // the row cannot miss on trips.
    if (f.Get("round_trips") >= 0) {
      // The floor sends every transaction control in a round trip of its
      // own; the library may pass below it. Where an operation has a target
      // of its own, the library is held to it.
      const double target = RoundTripTarget(op, engine);
      trips =
          Format("%.1f", f.Get("round_trips")) + "/" + Format("%.1f", f.Get("floor_round_trips"));
      if (target >= 0) trips += " <=" + Format("%.0f", target);
      // For example, 4.0 round trips against a target of 4 passes. With no target, 5.0 passes
      // against a floor of 5.0. The 1e-9 absorbs floating-point error in the averages.
      trips_ok = f.Get("round_trips") <= (target >= 0 ? target : f.Get("floor_round_trips")) + 1e-9;
      if (f.Get("delayed_us") >= 0) {
        delayed = Format("%.2f", f.Get("delayed_us") / 1000) + "/" +
                  Format("%.2f", f.Get("floor_delayed_us") / 1000);
      }
    }
    // PASS needs both the time ratio within TimeTarget and the round trips within their limit.
    std::string result = ratio <= TimeTarget(op, engine) && trips_ok ? "PASS" : "MISS";
    if (!trips_ok) result += " (round trips)";
    std::snprintf(line, sizeof line,
                  "%-8s %-4s %-24s %11.2f %11.2f %7.2f %6.1f %6.2f %7.1f %8.0f %16s %19s  %s\n",
                  engine.c_str(), size.c_str(), op.c_str(), f.Get("library_us"), f.Get("floor_us"),
                  ratio, TimeTarget(op, engine), f.Get("cpu_ratio"), f.Get("stmts"),
                  f.Get("allocs"), trips.c_str(), delayed.c_str(), result.c_str());
    out << line;
  }

  // Growth of each operation from the smallest account to the largest.
  std::vector<std::pair<std::string, std::string>> pairs;
  // Keys are already sorted, so each list of sizes runs from smallest to largest; pairs keeps the
  // first-seen order of engine and operation.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> sizes;
  for (const auto& [engine, size, op] : keys) {
    auto& list = sizes[{engine, op}];
    if (list.empty()) pairs.emplace_back(engine, op);
    list.push_back(size);
  }
  bool header = false;
  for (const auto& [engine, op] : pairs) {
    const auto& list = sizes[{engine, op}];
    // Growth needs at least two sizes.
    if (list.size() < 2) continue;
    const Figures* a = find(engine, list.front(), op);
    const Figures* b = find(engine, list.back(), op);
    if (a == nullptr || b == nullptr) continue;
    if (!header) {
      std::snprintf(line, sizeof line, "\n%-7s %-24s %-9s %14s %12s %6s  %s\n", "engine",
                    "operation", "sizes", "library growth", "floor growth", "target", "result");
      out << line << std::string(87, '-') << "\n";
      header = true;
    }
    // For example, 12 us at 1k and 15 us at 1M gives 1.25, which passes against 1.3.
    const double growth = b->Get("library_us") / a->Get("library_us");
    std::snprintf(line, sizeof line, "%-7s %-24s %-9s %14.2f %12.2f %6.1f  %s\n", engine.c_str(),
                  op.c_str(), (list.front() + ">" + list.back()).c_str(), growth,
                  b->Get("floor_us") / a->Get("floor_us"), 1.3, growth <= 1.3 ? "PASS" : "MISS");
    out << line;
  }
  out << std::flush;
}

}  // namespace quorstock::bench
