#ifndef QUORSTOCK_DATAACCESS_CODE_WIDTH_H_
#define QUORSTOCK_DATAACCESS_CODE_WIDTH_H_

// The code columns of the account tables and how many characters each
// holds, as the account databases the service was written for declare them.
// Every engine refuses a longer code with the same failure, whichever way
// its database reports the refusal. Widths count characters (Unicode code
// points), not bytes.

#include <initializer_list>
#include <string_view>
#include <utility>

#include "quorstock/failure.h"

namespace quorstock {

struct CodeColumn {
  const char* name;  // as the statements spell it
  int width;         // characters
};

// The code column `column` names, without regard to case (PostgreSQL folds
// names to lower case), or nullptr.
const CodeColumn* FindCodeColumn(std::string_view column);

// The refusal of a value longer than `column` holds: kValueTooLong with a
// text naming the column and its width. A column that is no code column
// gets the text that names none.
Failure CodeTooLong(std::string_view column);

// The number of characters of a UTF-8 text: its bytes other than
// continuation bytes, as the engines count a column's width.
size_t CharacterCount(std::string_view utf8);

// Throws CodeTooLong for the first of `codes` (column name, value), in the
// order given, that is longer than its column holds. A write checks its
// codes in the order of its statement's columns before the statement is
// sent, so that every engine refuses the same call with the same text: one
// server names the column whose constraint it happens to test first, and
// MariaDB does not refuse a value over the width only by trailing blanks at
// all but stores it cut short, under another code. Columns that are no
// code column are not checked.
void RequireCodesFit(std::initializer_list<std::pair<const char*, std::string_view>> codes);

// The refusal of a value longer than its column holds, where the database
// does not say which column.
Failure ValueTooLong();

// The code column whose width a CHECK constraint of this name enforces:
// "<table>_<column>_check", PostgreSQL's own naming, which the SQLite
// schema spells alike (any case). nullptr for any other constraint.
const CodeColumn* CodeColumnOfCheck(std::string_view constraint);

// The code column a database message names as "column 'NAME'" (SQL
// Server's truncation message, MariaDB's "Data too long for column
// 'cWhCode' at row 1"), or nullptr.
const CodeColumn* CodeColumnNamedIn(std::string_view message);

}  // namespace quorstock

#endif  // QUORSTOCK_DATAACCESS_CODE_WIDTH_H_
