#include "tests/code_fold.h"

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

namespace quorstock::testing {

namespace {

// "U+0041" as 0x41, or nothing.
std::optional<char32_t> ReadCodePoint(const std::string& text) {
  if (text.size() < 3 || text.compare(0, 2, "U+") != 0) return std::nullopt;
  size_t used = 0;
  const unsigned long value = std::stoul(text.substr(2), &used, 16);
  if (used != text.size() - 2 || value > 0xFFFF) return std::nullopt;
  return static_cast<char32_t>(value);
}

// One line of the list: "PAT FIRST[..LAST[/STEP]] +OFFSET", the pairs
// (c, c + OFFSET) for c from FIRST to LAST in steps of STEP, PAT saying
// which engines take them as one code (S, P, M in that place, or -).
void ReadLine(const std::string& line, std::vector<CasePair>& pairs) {
  std::istringstream words(line.substr(0, line.find('#')));
  std::string pattern, range, offset_text, rest;
  if (!(words >> pattern)) return;
  if (!(words >> range >> offset_text) || (words >> rest)) throw std::invalid_argument("words");
  if (pattern.size() != 3 || (pattern[0] != 'S' && pattern[0] != '-') ||
      (pattern[1] != 'P' && pattern[1] != '-') || (pattern[2] != 'M' && pattern[2] != '-')) {
    throw std::invalid_argument("engines");
  }
  uint32_t step = 1;
  if (const size_t slash = range.find('/'); slash != std::string::npos) {
    step = static_cast<uint32_t>(std::stoul(range.substr(slash + 1)));
    range.resize(slash);
  }
  const size_t dots = range.find("..");
  const std::optional<char32_t> first = ReadCodePoint(range.substr(0, dots));
  const std::optional<char32_t> last =
      dots == std::string::npos ? first : ReadCodePoint(range.substr(dots + 2));
  if (!first || !last || *last < *first || step == 0 || (*last - *first) % step != 0 ||
      offset_text.size() < 2 || offset_text[0] != '+') {
    throw std::invalid_argument("range");
  }
  size_t used = 0;
  const unsigned long offset = std::stoul(offset_text.substr(1), &used, 16);
  if (used != offset_text.size() - 1 || offset == 0 || *last + offset > 0xFFFF) {
    throw std::invalid_argument("offset");
  }
  for (char32_t c = *first; c <= *last; c += step) {
    pairs.push_back(CasePair{c, static_cast<char32_t>(c + offset), pattern[0] == 'S',
                             pattern[1] == 'P', pattern[2] == 'M'});
  }
}

std::vector<CasePair> ReadCasePairs() {
  const std::string path = CasePairsFile();
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<CasePair> pairs;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    try {
      ReadLine(line, pairs);
    } catch (const std::logic_error&) {
      throw std::runtime_error(path + ":" + std::to_string(number) +
                               ": not a line of the list: " + line);
    }
  }
  return pairs;
}

uint32_t PairKey(char32_t a, char32_t b) {
  return a < b ? (static_cast<uint32_t>(a) << 16) | b : (static_cast<uint32_t>(b) << 16) | a;
}

// The code points of a UTF-8 text, or nothing when it is not valid UTF-8
// (overlong forms and surrogates included).
std::optional<std::u32string> Decode(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80                   ? 1
                          : lead >= 0xC2 && lead < 0xE0 ? 2
                          : lead >= 0xE0 && lead < 0xF0 ? 3
                          : lead >= 0xF0 && lead < 0xF5 ? 4
                                                        : 0;
    if (length == 0 || i + length > text.size()) return std::nullopt;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (next & 0x3F);
    }
    constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      return std::nullopt;
    }
    out.push_back(c);
    i += length;
  }
  return out;
}

}  // namespace

bool CasePair::OneCodeOn(EngineKind engine) const {
  switch (engine) {
    case EngineKind::kSqlite:
      return sqlite;
    case EngineKind::kPostgres:
    case EngineKind::kPostgresOdbc:
      return postgres;
    case EngineKind::kMariaDb:
      return mariadb;
  }
  return false;
}

std::string CasePairsFile() { return QUORSTOCK_CASE_PAIRS_FILE; }

const std::vector<CasePair>& CasePairs() {
  static const std::vector<CasePair> pairs = ReadCasePairs();
  return pairs;
}

bool SameCode(EngineKind engine, std::string_view a, std::string_view b) {
  static const std::unordered_map<uint32_t, const CasePair*> by_key = [] {
    std::unordered_map<uint32_t, const CasePair*> map;
    for (const CasePair& pair : CasePairs()) map.emplace(PairKey(pair.first, pair.second), &pair);
    return map;
  }();
  const std::optional<std::u32string> left = Decode(a);
  const std::optional<std::u32string> right = Decode(b);
  if (!left || !right) return a == b;
  if (left->size() != right->size()) return false;
  for (size_t i = 0; i < left->size(); ++i) {
    const char32_t x = (*left)[i], y = (*right)[i];
    if (x == y) continue;
    if (x > 0xFFFF || y > 0xFFFF) return false;
    const auto found = by_key.find(PairKey(x, y));
    if (found == by_key.end() || !found->second->OneCodeOn(engine)) return false;
  }
  return true;
}

}  // namespace quorstock::testing
