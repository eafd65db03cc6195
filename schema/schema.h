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
// account, with `ledger` also the movement ledger and the opening movements
// of the sample's figures. All in one transaction (on MariaDB, tables made
// are dropped again): on failure nothing is left behind. Refuses with
// Failure(3010), naming them, when any of the tables exists.
void CreateAccount(Connection& connection, bool demo, bool ledger = false);

// Whether the movement ledger's table exists on `connection`: a catalogue
// query, which fails on no engine when the table is missing.
bool LedgerTableExists(Connection& connection);

// Makes the movement ledger on an account that has none, and writes its
// opening movements (carrying `user`): one per stock row with its six
// figures, one per inbound row with non-zero issued figures. In one
// transaction where the engine takes tables in one; on MariaDB the table is
// dropped again when the openings fail. Refuses with Failure(3010) when the
// ledger exists and Failure(3146) without the account tables or on SQL
// Server.
void CreateLedger(Connection& connection, const std::string& user);

// The names among AccountTables() that already exist on `connection`.
std::vector<std::string> ExistingAccountTables(Connection& connection);

}  // namespace quorstock

#endif  // QUORSTOCK_SCHEMA_SCHEMA_H_
