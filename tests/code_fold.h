#ifndef QUORSTOCK_TESTS_CODE_FOLD_H_
#define QUORSTOCK_TESTS_CODE_FOLD_H_

// Which codes each test engine takes as one code, for tests that compare
// engines. The answer comes from the committed list of case pairs
// (docs/case-pairs.txt), which code_fold_test keeps exact against the
// engines themselves; the list's header names the versions and settings it
// holds for.

#include <string>
#include <string_view>
#include <vector>

#include "tests/test_support.h"

namespace quorstock::testing {

// Two characters of the Basic Multilingual Plane that some case mapping
// links (Unicode's, or an engine's lower() or upper()), with the engines
// that take them as one code.
struct CasePair {
  char32_t first = 0;  // the smaller code point
  char32_t second = 0;
  bool sqlite = false;
  bool postgres = false;
  bool mariadb = false;

  bool OneCodeOn(EngineKind engine) const;
};

// The committed list's path, and its pairs in the list's order. Throws
// std::runtime_error, naming the line, when the list cannot be read.
std::string CasePairsFile();
const std::vector<CasePair>& CasePairs();

// Whether `engine` takes the UTF-8 codes `a` and `b` as one code: they have
// as many characters, and each two at one position are equal or a case pair
// the engine takes as one.
//
// Exact on SQLite and PostgreSQL for any valid UTF-8, since both compare
// character by character and every pair they fold is listed. On MariaDB it
// is exact for codes that differ only in the case of their characters, but
// answers false where the collation folds more than case: a letter with and
// without its accent (`É01`, `E01`), `ß` and `s`, and any two characters
// beyond the Basic Multilingual Plane, which MariaDB takes as one code.
// Texts that are not valid UTF-8 are one code only when byte for byte equal.
bool SameCode(EngineKind engine, std::string_view a, std::string_view b);

}  // namespace quorstock::testing

#endif  // QUORSTOCK_TESTS_CODE_FOLD_H_
