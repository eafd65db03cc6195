#ifndef QUORSTOCK_SCHEMA_SCHEMA_H_
#define QUORSTOCK_SCHEMA_SCHEMA_H_

#include <string>
#include <vector>

#include "quorstock/kit.h"

namespace quorstock {

// The six tables the stock service reads and writes.
const std::vector<std::string>& AccountTables();

// Creates the account tables, their indexes and the three option rows with
// their defaults (2 quantity digits, 2 count digits, on-hand less committed
// outgoing as the availability formula); with `demo` also a small sample
// account. All in one transaction: on failure nothing is left behind.
// Refuses with Failure(3010), naming them, when any of the tables exists.
void CreateAccount(Connection& connection, bool demo);

// The names among AccountTables() that already exist on `connection`.
std::vector<std::string> ExistingAccountTables(Connection& connection);

}  // namespace quorstock

#endif  // QUORSTOCK_SCHEMA_SCHEMA_H_
