// Which characters of the Basic Multilingual Plane each engine's code
// columns take as one code, against the committed list of case pairs that
// the documentation points to, and the helper other tests compare engines
// with.
//
// QUORSTOCK_CASE_PAIRS_DUMP=DIR makes the scan also write what each engine
// answered to DIR/<engine>.txt, for scripts/case_pairs.sh to rebuild the
// list from.

#include "tests/code_fold.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/onhand_fixture.h"

namespace quorstock::testing {
namespace {

constexpr char32_t kLastOfPlane = 0xFFFF;
constexpr char kDatabaseCtype[] =
    "SELECT datctype FROM pg_database WHERE datname = current_database()";

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

std::string Utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The one character of a text of the plane, or nothing for any other text
// (an engine's lower() may give two characters, or none when it fails).
std::optional<char32_t> OnlyCharacter(const std::string& text) {
  const auto byte = [&](size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[i]));
  };
  if (text.size() == 1 && byte(0) < 0x80) return byte(0);
  if (text.size() == 2 && byte(0) >= 0xC0 && byte(0) < 0xE0) {
    return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
  }
  if (text.size() == 3 && byte(0) >= 0xE0 && byte(0) < 0xF0) {
    return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
  }
  return std::nullopt;
}

std::string Show(char32_t c) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(c));
  // Controls and the like would garble the report; the number says it all.
  return c < 0x20 || (c >= 0x7F && c < 0xA0) ? hex : std::string(hex) + " " + Utf8(c);
}

// What one engine's code column does with the characters of the plane.
struct Folding {
  // The smallest character the column takes as one code with each
  // character (itself when none other).
  std::vector<char32_t> class_of = std::vector<char32_t>(kLastOfPlane + 1, 0);
  // (c, d), c < d: the engine's lower() or upper() of one is the other.
  std::set<std::pair<char32_t, char32_t>> case_links;
};

class CodeFoldTest : public OnHandTest {
 protected:
  // Every character of the plane but NUL (which the ODBC path refuses) and
  // the surrogates (which UTF-8 cannot carry) goes into the free attribute
  // of its own register row, bound as a code as the service binds it; the
  // column's own comparison then groups them, in one query.
  Folding Scan() {
    constexpr int kRowsPerStatement = 1000;
    kit_->connection().BeginTrans();
    char32_t next = 1;
    while (next <= kLastOfPlane) {
      Statement insert("INSERT INTO MainBatch (RdID, cFree1) VALUES ");
      for (int rows = 0; rows < kRowsPerStatement && next <= kLastOfPlane; ++next) {
        if (IsSurrogate(next)) continue;
        insert << (rows++ == 0 ? "(" : ", (");
        insert.Integer(static_cast<int32_t>(next)) << ", ";
        insert.Code(Utf8(next)) << ")";
      }
      kit_->connection().Execute(insert);
    }
    kit_->connection().CommitTrans();

    Folding folding;
    auto rs = kit_->OpenRecordset(
        Statement("SELECT RdID, MIN(RdID) OVER (PARTITION BY cFree1) AS first_of_class, "
                  "LOWER(cFree1) AS lower_case, UPPER(cFree1) AS upper_case FROM MainBatch"));
    int rows = 0;
    for (; !rs->Eof(); rs->MoveNext(), ++rows) {
      const auto c = static_cast<char32_t>(rs->Fields(0).ToInt32());
      folding.class_of.at(c) = static_cast<char32_t>(rs->Fields(1).ToInt32());
      for (int field : {2, 3}) {
        const Value& mapped = rs->Fields(field);
        if (mapped.IsNull()) continue;
        if (const auto d = OnlyCharacter(mapped.ToText()); d && *d != c) {
          folding.case_links.emplace(std::min(c, *d), std::max(c, *d));
        }
      }
    }
    EXPECT_EQ(rows, kLastOfPlane - 0x800) << "characters read back";
    return folding;
  }

  void Dump(const Folding& folding) {
    const char* dir = std::getenv("QUORSTOCK_CASE_PAIRS_DUMP");
    if (dir == nullptr || *dir == '\0') return;
    std::string name = EngineKindName(engine_);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::ofstream out(std::string(dir) + "/" + name + ".txt");
    std::map<char32_t, std::vector<char32_t>> classes;
    for (char32_t c = 1; c <= kLastOfPlane; ++c) {
      if (!IsSurrogate(c)) classes[folding.class_of[c]].push_back(c);
    }
    for (const auto& [first, members] : classes) {
      if (members.size() < 2) continue;
      out << "class";
      for (char32_t c : members) out << ' ' << std::hex << static_cast<uint32_t>(c);
      out << '\n';
    }
    for (const auto& [c, d] : folding.case_links) {
      out << "case " << std::hex << static_cast<uint32_t>(c) << ' ' << static_cast<uint32_t>(d)
          << '\n';
    }
    // What the list's header names as the conditions it holds for.
    switch (engine_) {
      case EngineKind::kSqlite:
        out << "engine SQLite " << Scalar("SELECT sqlite_version()").ToText()
            << "\nsetting COLLATE NOCASE\n";
        break;
      case EngineKind::kPostgres:
      case EngineKind::kPostgresOdbc:
        out << "engine " << Scalar("SELECT version()").ToText()
            << "\nsetting citext, database ctype " << Scalar(kDatabaseCtype).ToText() << '\n';
        break;
      case EngineKind::kMariaDb:
        out << "engine MariaDB " << Scalar("SELECT version()").ToText() << "\nsetting "
            << Scalar(
                   "SELECT COLLATION_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                   "DATABASE() AND TABLE_NAME = 'MainBatch' AND COLUMN_NAME = 'cFree1'")
                   .ToText()
            << '\n';
        break;
    }
    ASSERT_TRUE(out.good()) << "cannot write the scan to " << dir;
  }
};

// The list must say, for every engine the suite runs on, exactly which case
// pairs its code columns take as one code, and must hold every pair the
// engine's own lower() and upper() link (a newer C library's case table
// would add some to PostgreSQL's): the documentation cites the list as the
// exact answer.
TEST_P(CodeFoldTest, EveryCasePairOfThePlaneComparesAsTheListSays) {
  const Folding folding = Scan();
  Dump(folding);

  std::vector<std::string> differences;
  std::set<std::pair<char32_t, char32_t>> listed;
  for (const CasePair& pair : CasePairs()) {
    listed.emplace(pair.first, pair.second);
    const bool one_code = folding.class_of[pair.first] == folding.class_of[pair.second];
    if (one_code != pair.OneCodeOn(engine_)) {
      differences.push_back(Show(pair.first) + " and " + Show(pair.second) + ": the list says " +
                            (pair.OneCodeOn(engine_) ? "one code" : "two codes") +
                            ", the engine takes them as " + (one_code ? "one" : "two"));
    }
  }
  for (const auto& link : folding.case_links) {
    if (!listed.count(link)) {
      differences.push_back("lower() or upper() links " + Show(link.first) + " and " +
                            Show(link.second) + ", a pair the list lacks");
    }
  }
  if (differences.empty()) return;

  std::ostringstream report;
  report << CasePairsFile() << " does not say what " << EngineKindName(engine_) << " answers";
  if (IsPostgres(engine_)) {
    report << " (this database's ctype: " << Scalar(kDatabaseCtype).ToText() << ")";
  }
  report << "; " << differences.size() << " differences:\n";
  for (size_t i = 0; i < differences.size() && i < 40; ++i) {
    report << "  " << differences[i] << "\n";
  }
  if (differences.size() > 40) report << "  ...\n";
  report << "Where the engine is set up as the list's header says, rebuild the list with\n"
            "  bash scripts/case_pairs.sh\n"
            "and bring docs/account-tables.md and docs/engines.md in line with it.";
  ADD_FAILURE() << report.str();
}

// The helper answers for codes of several characters as the service's own
// stock update and query do on the engine: a posting under one spelling is
// found, or not, under the other. Where MariaDB folds more than case, the
// helper's documented limit, the posting is found although it says no.
TEST_P(CodeFoldTest, SameCodeAgreesWithWhereAPostingIsFound) {
  struct Case {
    std::string posted;
    std::string asked;
    bool mariadb_folds_beyond_case = false;
  };
  const std::vector<Case> cases = {
      {"A01", "a01"},
      {"A01\u1E9E", "a01\u00DF"},          // ẞ ß
      {"\u0243x", "\u0180X"},              // Ƀ ƀ
      {"\u10A0\u10A1", "\u2D00\u2D01"},    // Georgian capitals and their small letters
      {"\u0130", "i"},                     // İ i
      {"\u212A1", "k1"},                   // the Kelvin sign
      {"\u00C901", "\u00E901"},            // É é
      {"A01", "A01\u200B"},                // a zero-width space counts everywhere
      {"A01", "A01 "},                     // and so does a trailing blank
      {"\u00C901", "E01", true},           // an accent
      {"\U0001F600", "\U0001F601", true},  // beyond the plane
  };
  AddItem("P");
  int warehouse = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.posted + " / " + c.asked);
    // A warehouse per case, so that no posting finds another's row.
    const std::string wh = "W" + std::to_string(++warehouse);
    ASSERT_TRUE(stock_->ModifyCurrentQuantity(wh, "P", c.posted, "", 1, 0));
    const bool found = stock_->GetYWQuantity(wh, "P", c.asked, "") == 1;
    const bool beyond = engine_ == EngineKind::kMariaDb && c.mariadb_folds_beyond_case;
    EXPECT_EQ(found, SameCode(engine_, c.posted, c.asked) || beyond);
  }
}

INSTANTIATE_ENGINE_TESTS(CodeFoldTest);

}  // namespace
}  // namespace quorstock::testing
