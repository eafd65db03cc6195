#ifndef QUORSTOCK_DATAACCESS_ODBC_ODBC_ENGINE_H_
#define QUORSTOCK_DATAACCESS_ODBC_ODBC_ENGINE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "dataaccess/engine.h"
#include "quorstock/failure.h"

namespace quorstock {

// Connects through the ODBC driver manager with a DSN or driver connection
// string ("DSN=...;" or "Driver={...};Server=...;..."). The dialect is taken
// from the driver's database name: SQL Server gets statements unchanged,
// PostgreSQL gets them rewritten. `lock_timeout` bounds how long a statement
// waits for another connection's lock. Throws Failure; no message ever
// carries the password of the connection string.
std::unique_ptr<Engine> OpenOdbcEngine(const std::string& connection_string,
                                       std::chrono::milliseconds lock_timeout);

// The connection string the engine gives psqlODBC: `connection_string`
// with "Protocol=7.4-0;" (no savepoint of the driver's own around each
// statement), "CommLog=0;" and "Debug=0;" (no driver logs of the
// connection's traffic, whatever its data source says) added where it sets
// none of them itself, by name or by psqlODBC's short name (A1, B3, B2),
// without regard to case. Thread-safe, pure.
std::string WithPsqlOdbcSettings(const std::string& connection_string);

// The connection string with the values of its password keys (PWD,
// Password) replaced by "***", for messages and logs.
std::string MaskConnectionSecrets(const std::string& connection_string);

// The first diagnostic record of a failed ODBC call.
struct OdbcDiagnostic {
  std::string sqlstate;  // five characters; empty when the driver gave none
  int32_t native = 0;    // the server's own error number
  std::string message;
};

// The failure a diagnostic maps to: 3197 for a lock conflict, deadlock or
// serialization failure, 3022 for a duplicate key, 3201 for a foreign-key
// refusal, 6 for an overflow, 3163 for a text too long for its column (the
// text naming the column where the database does), 3146 with the driver's
// message for anything else (any other CHECK refusal included).
// Thread-safe, pure.
Failure OdbcDiagnosticFailure(const OdbcDiagnostic& diagnostic);

// The C type a result column of ODBC SQL type `sql_type` is fetched as:
// SQL_C_SLONG for the integer types up to 32 bits, SQL_C_DOUBLE for the
// other numbers (BIGINT included), SQL_C_CHAR for anything else. The
// benchmark's floor fetches its cells the same way.
int OdbcFetchType(int sql_type);

}  // namespace quorstock

#endif  // QUORSTOCK_DATAACCESS_ODBC_ODBC_ENGINE_H_
