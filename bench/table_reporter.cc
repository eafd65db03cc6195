#include "bench/table_reporter.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <tuple>

namespace quorstock::bench {
namespace {

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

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

std::string Format(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

double TimeTarget(const std::string& operation) {
  const bool voucher_in_transaction =
      operation.rfind("Voucher", 0) == 0 && operation.size() > 3 &&
      operation.compare(operation.size() - 3, 3, "Txn") == 0;
  return voucher_in_transaction ? 1.5 : 1.3;
}

void TableReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    const std::string name = run.run_name.function_name;
    if (Split(name, '/').size() != 4) continue;  // not one of the compared pairs
    const bool representative =
        (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") ||
        (run.run_type == Run::RT_Iteration && run.repetitions <= 1);
    if (!run.error_occurred && !representative) continue;
    if (results_.find(name) == results_.end()) order_.push_back(name);
    Figures& f = results_[name];
    if (run.error_occurred) {
      failed_ = true;
      f.error = run.error_message;
      continue;
    }
    f.microseconds =
        run.GetAdjustedRealTime() * 1e6 / benchmark::GetTimeUnitMultiplier(run.time_unit);
    for (const auto& [key, counter] : run.counters) f.counters[key] = counter.value;
  }
}

void TableReporter::Finalize() {
  ConsoleReporter::Finalize();
  std::ostream& out = GetOutputStream();
  // engine, size, operation in the order they were first reported
  std::vector<std::tuple<std::string, std::string, std::string>> keys;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const std::string& name : order_) {
    const auto p = Split(name, '/');
    auto key = std::make_tuple(p[0], p[1], p[2]);
    if (seen.insert(key).second) keys.push_back(key);
  }
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    return std::make_tuple(std::get<0>(a), SizeRows(std::get<1>(a))) <
           std::make_tuple(std::get<0>(b), SizeRows(std::get<1>(b)));
  });
  if (keys.empty()) return;

  char line[320];
  std::snprintf(line, sizeof line, "\n%-6s %-4s %-24s %11s %11s %7s %6s %7s %8s %11s  %s\n",
                "engine", "size", "operation", "library us", "floor us", "ratio", "target",
                "stmts", "allocs", "round trips", "result");
  out << line << std::string(112, '-') << "\n";
  auto find = [&](const std::string& name) -> const Figures* {
    auto it = results_.find(name);
    return it == results_.end() ? nullptr : &it->second;
  };
  for (const auto& [engine, size, op] : keys) {
    const std::string stem = engine + "/" + size + "/" + op + "/";
    const Figures* lib = find(stem + "library");
    const Figures* floor = find(stem + "floor");
    std::string result;
    std::string ratio = "-", lib_us = "-", floor_us = "-", stmts = "-", allocs = "-", trips = "-";
    if (lib == nullptr || floor == nullptr || !lib->error.empty() || !floor->error.empty()) {
      result = "ERROR " + (lib && !lib->error.empty() ? lib->error
                           : floor && !floor->error.empty() ? floor->error
                                                            : std::string("missing side"));
    } else {
      const double r = lib->microseconds / floor->microseconds;
      lib_us = Format("%.2f", lib->microseconds);
      floor_us = Format("%.2f", floor->microseconds);
      ratio = Format("%.2f", r);
      auto counter = [](const Figures* f, const char* key) {
        auto it = f->counters.find(key);
        return it == f->counters.end() ? -1.0 : it->second;
      };
      stmts = Format("%.1f", counter(lib, "stmts"));
      allocs = Format("%.0f", counter(lib, "allocs"));
      const double lib_trips = counter(lib, "round_trips");
      const double floor_trips = counter(floor, "round_trips");
      bool trips_ok = true;
      if (lib_trips >= 0) {
        trips = Format("%.1f", lib_trips) + "/" + Format("%.1f", floor_trips);
        trips_ok = lib_trips <= floor_trips + 1e-9;
      }
      result = r <= TimeTarget(op) && trips_ok ? "PASS" : "MISS";
      if (!trips_ok) result += " (round trips)";
    }
    std::snprintf(line, sizeof line, "%-6s %-4s %-24s %11s %11s %7s %6.1f %7s %8s %11s  %s\n",
                  engine.c_str(), size.c_str(), op.c_str(), lib_us.c_str(), floor_us.c_str(),
                  ratio.c_str(), TimeTarget(op), stmts.c_str(), allocs.c_str(), trips.c_str(),
                  result.c_str());
    out << line;
  }

  // Growth of each operation from the smallest account to the largest.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> sizes;
  for (const auto& [engine, size, op] : keys) sizes[{engine, op}].push_back(size);
  bool header = false;
  for (const auto& [engine_op, list] : sizes) {
    if (list.size() < 2) continue;
    const auto& [engine, op] = engine_op;
    const std::string small = list.front(), large = list.back();
    const Figures* a = find(engine + "/" + small + "/" + op + "/library");
    const Figures* b = find(engine + "/" + large + "/" + op + "/library");
    const Figures* fa = find(engine + "/" + small + "/" + op + "/floor");
    const Figures* fb = find(engine + "/" + large + "/" + op + "/floor");
    if (!a || !b || !fa || !fb || !a->error.empty() || !b->error.empty()) continue;
    if (!header) {
      std::snprintf(line, sizeof line, "\n%-6s %-24s %-9s %14s %12s %6s  %s\n", "engine",
                    "operation", "sizes", "library growth", "floor growth", "target", "result");
      out << line << std::string(86, '-') << "\n";
      header = true;
    }
    const double growth = b->microseconds / a->microseconds;
    std::snprintf(line, sizeof line, "%-6s %-24s %-9s %14.2f %12.2f %6.1f  %s\n", engine.c_str(),
                  op.c_str(), (small + ">" + large).c_str(), growth,
                  fb->microseconds / fa->microseconds, 1.3, growth <= 1.3 ? "PASS" : "MISS");
    out << line;
  }
  out << std::flush;
}

}  // namespace quorstock::bench
