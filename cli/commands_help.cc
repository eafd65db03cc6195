// help and version.

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/json_writer.h"

namespace quorstock::cli {
namespace {

// One line per operation, for the list and above its parameters.
constexpr std::pair<std::string_view, std::string_view> kOperationLines[] = {
    {"Init", "keep the database and open its option table"},
    {"GetInformation", "an account option's value (or its default)"},
    {"giStrsQuanDecDgt", "decimal digits of quantities"},
    {"giNumDecDgt", "decimal digits of counts"},
    {"strSumCurQuantityMethod", "the summed available-quantity expression"},
    {"strSumCurNumMethod", "the summed available-count expression"},
    {"strCurNumMethod", "the per-row available-count expression"},
    {"GetQuantity", "available quantity in a warehouse"},
    {"GetNum", "available count in a warehouse"},
    {"GetYWQuantity", "on-hand quantity in a warehouse"},
    {"GetYWNum", "on-hand count in a warehouse"},
    {"GetYWSumQuantity", "on-hand quantity over all warehouses"},
    {"GetSumQuantity", "available quantity over all warehouses, or in one"},
    {"StockNotZero", "whether taking a quantity leaves stock above zero"},
    {"ModifyCurrentQuantity", "post a receipt or issue to the stock row"},
    {"GetTopAndLowStock", "an item's maximum, safety and minimum stock"},
    {"CheckSafeLowTopStock", "check a quantity against the stock limits"},
    {"GetSumOutQuantity", "quantity issued from an inbound row"},
    {"GetSumOutNum", "count issued from an inbound row"},
    {"GetAllowOutQuantity", "quantity an inbound row has left"},
    {"GetAllowOutNum", "count an inbound row has left"},
    {"BatchHaveNotOut", "whether nothing was issued from a row yet"},
    {"BatchAllowEditQuantity", "whether a row's received quantity may change"},
    {"SumOutIsPositive", "whether taking back leaves the issued figure >= 0"},
    {"IsOutComplete", "whether an inbound row is used up"},
    {"BatchAllowOut", "whether a draw fits what a row has left"},
    {"ModifyInVouchSumOut", "post a draw on an inbound row"},
    {"BatchModifySumOut", "post a draw after checking what the row has left"},
    {"SetOutComplete", "set a row's used-up flag"},
    {"ModifyMainBatch", "register the batch of an inbound row"},
    {"DeleteMainBatch", "remove a row's batch register entry"},
};

std::string Lower(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char keeps bytes above 127 valid input for std::tolower.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Levenshtein distance of two lower-case texts.
size_t Distance(std::string_view a, std::string_view b) {
  // One row holds the distances from the first i letters of a to every prefix of b; diagonal keeps
  // the previous row's value at j-1 before it is overwritten.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // The three candidates are deletion, insertion and substitution (free when the letters
      // match); Distance("getnum", "getnun") is 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

// A linear search of the table; a name that is not in it gives an empty view, which callers test
// for.
std::string_view OperationLine(std::string_view name) {
  for (const auto& [op, line] : kOperationLines) {
    if (op == name) return line;
  }
  return {};
}

std::string OperationSuggestion(std::string_view asked) {
  const std::string word = Lower(asked);
  // Near enough for a slip or two in a long name, not so near that a short
  // word matches half the table; a word of four letters or more that is
  // part of a name counts as one slip ("quantity").
  const size_t limit = std::max<size_t>(2, word.size() / 3);
  // best starts one past the limit, so only names within the limit are ever collected.
  size_t best = limit + 1;
  std::vector<std::string_view> nearest;
  for (const OperationSpec& op : Operations()) {
    const std::string name = Lower(op.name);
    size_t d = Distance(word, name);
    // The substring rule caps the distance at 1, so "quantity" reaches every name containing it,
    // such as GetQuantity and GetYWQuantity.
    if (word.size() >= 4 && name.find(word) != std::string::npos) d = std::min<size_t>(d, 1);
    // A closer name drops all earlier candidates; names at the same best distance are all kept.
    if (d < best) {
      best = d;
      nearest.clear();
    }
    if (d == best) nearest.push_back(op.name);
  }
  // With nothing within the limit the result is empty, so callers can append it to their message
  // unconditionally.
  if (nearest.empty()) return {};
  // The suggestions are sorted by the names as written (not lower-cased), which gives a stable
  // order.
  std::sort(nearest.begin(), nearest.end());
  std::string text = "; did you mean: ";
  for (size_t i = 0; i < nearest.size(); ++i) {
    text += (i ? ", " : "") + std::string(nearest[i]);
  }
  return text;
}

// Parameters of object type take no word on the command line, so they are left out of the usage
// form but still listed, described as the command's database.
std::string OperationHelp(const OperationSpec& op) {
  std::string form = "Usage: quorstock call " + op.name;
  std::string list;
  for (const ParamSpec& p : op.params) {
    std::string line = "  " + p.name;
    // Names are padded to column 24; a longer name gets a single space.
    line += std::string(p.name.size() < 24 ? 24 - p.name.size() : 1, ' ');
    line += ParamTypeName(p.type);
    if (p.type == ParamType::kObject) {
      line += ", the command's own database (no word)";
    } else {
      form += p.optional ? " [" + p.name + "]" : " " + p.name;
      if (p.written) line += ", written back";
      if (p.optional) line += ", optional (default " + JsonValue(p.default_value) + ")";
    }
    list += line + "\n";
  }
  char id[16];
  std::snprintf(id, sizeof id, "0x%08x", static_cast<unsigned>(op.dispid));
  std::string line(OperationLine(op.name));
  // The descriptive paragraph is added only for operations that have a line in the table.
  if (!line.empty()) line = "\n\n" + op.name + ": " + line + ".";
  return form + line + "\n\nOperation " + op.name + " (dispatch id " + id +
         "), parameters in order:\n" + (list.empty() ? "  (none)\n" : list) +
         "Result: " + ParamTypeName(op.result) + "\n\nArguments and answer: quorstock help call\n";
}

int HelpCommand(const Options& o) {
  if (o.rest.size() == 1) {
    std::cout << Usage() << "\nOperations (help OPERATION: its parameters):\n";
    for (const OperationSpec& op : Operations()) {
      std::string name = "  " + op.name;
      name += std::string(name.size() < 29 ? 29 - name.size() : 1, ' ');
      std::cout << name << OperationLine(op.name) << "\n";
    }
    return kExitOk;
  }
  if (o.rest.size() > 2) throw UsageError{"help takes at most one COMMAND or OPERATION"};
  // Commands are looked up before operations, so a name that is both shows the command's help.
  if (const Command* command = FindCommand(o.rest[1])) {
    std::cout << CommandHelp(*command);
    return kExitOk;
  }
  if (const OperationSpec* op = FindOperation(o.rest[1])) {
    std::cout << OperationHelp(*op);
    return kExitOk;
  }
  // When neither a command nor an operation matches, the usage error carries any near-name
  // suggestions.
  throw UsageError{"no command or operation '" + o.rest[1] + "'" + OperationSuggestion(o.rest[1]) +
                   " (try quorstock help)"};
}

int VersionCommand(const Options& o) {
  if (o.rest.size() > 1) throw UsageError{"version takes no arguments"};
  Json version = Json::object();
  version["quorstock"] = QUORSTOCK_VERSION_TEXT;
  // This is the SQLite library version reported at run time, which can differ from the headers the
  // program was built with.
  version["sqlite"] = sqlite3_libversion();
  std::cout << Dump(version) << std::endl;
  return kExitOk;
}

}  // namespace quorstock::cli
