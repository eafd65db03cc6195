#ifndef QUORSTOCK_DATAACCESS_ODBC_ODBC_ENGINE_H_
#define QUORSTOCK_DATAACCESS_ODBC_ODBC_ENGINE_H_

#include <chrono>
#include <memory>
#include <string>

#include "dataaccess/engine.h"

namespace quorstock {

// Connects through the ODBC driver manager with a DSN or driver connection
// string ("DSN=...;" or "Driver={...};Server=...;..."). The dialect is taken
// from the driver's database name: SQL Server gets statements unchanged,
// PostgreSQL gets them rewritten. `lock_timeout` bounds how long a statement
// waits for another connection's lock. Throws Failure; no message ever
// carries the password of the connection string.
std::unique_ptr<Engine> OpenOdbcEngine(const std::string& connection_string,
                                       std::chrono::milliseconds lock_timeout);

// The connection string with the values of its password keys (PWD,
// Password) replaced by "***", for messages and logs.
std::string MaskConnectionSecrets(const std::string& connection_string);

}  // namespace quorstock

#endif  // QUORSTOCK_DATAACCESS_ODBC_ODBC_ENGINE_H_
