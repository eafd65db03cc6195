// history and as-of: the questions the movement ledger answers.

#include <iostream>
#include <optional>
#include <string>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/json_writer.h"
#include "cli/render.h"
#include "quorstock/failure.h"
#include "quorstock/kit.h"
#include "quorstock/ledger_queries.h"

namespace quorstock::cli {
namespace {

// Lines written before the output is flushed: often enough that a reader
// sees the movements as they come, rarely enough that a million of them
// are not a million writes.
constexpr int kLinesPerFlush = 64;

std::string OptionalText(const std::optional<std::string>& text) {
  // An absent text is written as JSON null, so it stays distinct from an empty string.
  return text ? JsonString(*text) : "null";
}

// An absent number is written as null, so it stays distinct from zero.
std::string OptionalNumber(const std::optional<double>& x) { return x ? JsonDouble(*x) : "null"; }


}  // namespace

int HistoryCommand(const Options& o) {
  HistoryFilter filter;
  for (size_t i = 1; i < o.rest.size(); ++i) {
    const std::string& a = o.rest[i];
    // Every option takes a value, and a missing value is reported before the name is checked, so
    // an unknown last word reads as "needs a value"; a repeated option overwrites its earlier
    // value.
    if (i + 1 >= o.rest.size()) throw UsageError{"history: " + a + " needs a value"};
    const std::string& value = o.rest[++i];
    if (a == "--warehouse") {
      filter.warehouse = value;
    } else if (a == "--item") {
      filter.item = value;
    } else if (a == "--row") {
      // The int32 range check keeps the cast to the row id exact.
      const auto row = ParseInteger(value, INT32_MIN, INT32_MAX);
      if (!row) throw UsageError{"history: --row takes an inbound row id, got '" + value + "'"};
      filter.row = static_cast<int32_t>(*row);
    } else if (a == "--reference") {
      filter.reference = value;
    } else if (a == "--since") {
      filter.since = value;
    } else if (a == "--until") {
      filter.until = value;
    } else {
      throw UsageError{
          "history takes --warehouse, --item, --row, --reference, --since and "
          "--until, got '" +
          a + "'"};
    }
  }
  // The database is opened read-only because history only reads the ledger.
  auto kit = OpenKit(o, /*create=*/false, /*read_only=*/true);
  int lines = 0;
  try {
    // Each movement is printed as it arrives from the callback, so memory does not grow with the
    // length of the history.
    LedgerHistory(*kit, filter, [&](const Movement& m) {
      std::cout << "{\"id\":" << m.id << ",\"time\":" << JsonString(m.time)
                << ",\"kind\":" << JsonString(m.kind)
                << ",\"warehouse\":" << OptionalText(m.warehouse)
                << ",\"item\":" << OptionalText(m.item) << ",\"free1\":" << OptionalText(m.free1)
                << ",\"free2\":" << OptionalText(m.free2)
                << ",\"row\":" << (m.row ? std::to_string(*m.row) : "null")
                << ",\"quantity\":" << OptionalNumber(m.quantity)
                << ",\"num\":" << OptionalNumber(m.num)
                << ",\"out_quantity\":" << OptionalNumber(m.out_quantity)
                << ",\"out_num\":" << OptionalNumber(m.out_num)
                << ",\"in_quantity\":" << OptionalNumber(m.in_quantity)
                << ",\"in_num\":" << OptionalNumber(m.in_num)
                << ",\"reference\":" << OptionalText(m.reference)
                << ",\"user\":" << OptionalText(m.user)
                << ",\"opening\":" << (m.opening ? "true" : "false") << "}\n";
      if (++lines % kLinesPerFlush == 0) std::cout.flush();
    });
  } catch (const Failure& f) {
    // Lines already written are flushed before the failure is reported, so they appear ahead of
    // it.
    std::cout.flush();
    return FailureExit(f.number(), f.description(), "history", kExitFailed);
  }
  std::cout.flush();
  return kExitOk;
}

int AsOfCommand(const Options& o) {
  // rest includes the command word, so 4 to 6 entries means TIME, WAREHOUSE and ITEM plus up to
  // two free fields.
  if (o.rest.size() < 4 || o.rest.size() > 6) {
    throw UsageError{"as-of takes TIME WAREHOUSE ITEM [FREE1 [FREE2]]"};
  }
  // A missing FREE1 or FREE2 is passed as an empty text.
  auto word = [&](size_t i) { return i < o.rest.size() ? o.rest[i] : std::string(); };
  auto kit = OpenKit(o, /*create=*/false, /*read_only=*/true);
  Balance b;
  try {
    // b is assigned only when BalanceAsOf succeeds; on a failure nothing is printed but the exit.
    b = BalanceAsOf(*kit, o.rest[1], o.rest[2], o.rest[3], word(4), word(5));
  } catch (const Failure& f) {
    return FailureExit(f.number(), f.description(), "as-of", kExitFailed);
  }
  std::cout << "{\"quantity\":" << JsonDouble(b.quantity) << ",\"num\":" << JsonDouble(b.num)
            << ",\"out_quantity\":" << JsonDouble(b.out_quantity)
            << ",\"out_num\":" << JsonDouble(b.out_num)
            << ",\"in_quantity\":" << JsonDouble(b.in_quantity)
            << ",\"in_num\":" << JsonDouble(b.in_num) << "}" << std::endl;
  return kExitOk;
}

}  // namespace quorstock::cli
