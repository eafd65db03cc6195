#ifndef QUORSTOCK_DATAACCESS_POSTGRESQL_CLIENT_LIBRARY_H_
#define QUORSTOCK_DATAACCESS_POSTGRESQL_CLIENT_LIBRARY_H_

#include <string>

namespace quorstock {

// Loads libpq on first use. False, with the reason in `error`, when it
// cannot be loaded (not installed); libpq's functions must not be called
// then.
bool PostgreSqlClientLibrary(std::string* error);

}  // namespace quorstock

#endif  // QUORSTOCK_DATAACCESS_POSTGRESQL_CLIENT_LIBRARY_H_
