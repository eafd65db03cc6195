#ifndef QUORSTOCK_DATAACCESS_MARIADB_CLIENT_LIBRARY_H_
#define QUORSTOCK_DATAACCESS_MARIADB_CLIENT_LIBRARY_H_

#include <string>

namespace quorstock {

// Loads the MariaDB client library on first use. False, with the reason
// in `error`, when it cannot be loaded (not installed); the client's
// functions must not be called then.
bool MariaDbClientLibrary(std::string* error);

}  // namespace quorstock

#endif  // QUORSTOCK_DATAACCESS_MARIADB_CLIENT_LIBRARY_H_
