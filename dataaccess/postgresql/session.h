#ifndef QUORSTOCK_DATAACCESS_POSTGRESQL_SESSION_H_
#define QUORSTOCK_DATAACCESS_POSTGRESQL_SESSION_H_

// The session the native PostgreSQL engine opens for itself, for whatever
// else has to talk to the server exactly as the engine does (the
// benchmark's floor). libpq must have been loaded first
// (PostgreSqlClientLibrary); the libpq functions called here and by the
// caller are those of client_library.cc.

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <string>

#include "dataaccess/postgresql/postgresql_target.h"

namespace quorstock {

struct PostgreSqlConnectionClose {
  // PQfinish reports nothing; the server ends the session, and rolls back
  // what it held open, once the socket goes.
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using PostgreSqlConnection = std::unique_ptr<PGconn, PostgreSqlConnectionClose>;

// Connects along `target` (its URI goes to libpq as it stands) with the
// engine's session: client encoding UTF8, application name "quorstock"
// unless the target names one, notices ignored, and `lock_timeout` as the
// server's lock_timeout. Throws Failure naming `display` (the masked
// target), with the password scrubbed from the server's message.
PostgreSqlConnection OpenPostgreSqlSession(const PostgreSqlTarget& target,
                                           const std::string& display,
                                           std::chrono::milliseconds lock_timeout);

}  // namespace quorstock

#endif  // QUORSTOCK_DATAACCESS_POSTGRESQL_SESSION_H_
