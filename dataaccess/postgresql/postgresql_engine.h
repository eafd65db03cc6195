#ifndef QUORSTOCK_DATAACCESS_POSTGRESQL_POSTGRESQL_ENGINE_H_
#define QUORSTOCK_DATAACCESS_POSTGRESQL_POSTGRESQL_ENGINE_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "dataaccess/engine.h"

namespace quorstock {

// Connects to PostgreSQL through libpq with a "postgresql://" target (see
// postgresql_target.h), which libpq reads itself: its hosts are tried as
// libpq tries them, target_session_attrs included. Every statement runs as
// a named prepared statement with its values bound, in the server's
// extended protocol; the session waits `lock_timeout` for a lock
// (lock_timeout, in milliseconds). A lost connection fails the call that
// met it, and the next call outside a transaction connects again along the
// same target. Throws Failure; no message ever carries the password.
std::unique_ptr<Engine> OpenPostgreSqlEngine(const std::string& target,
                                             std::chrono::milliseconds lock_timeout);

// The failure number a SQLSTATE maps to: 3197 for a deadlock, a
// serialization failure or a lock not granted in time, 3022 for a unique
// key, 3201 for a foreign key, 6 for a number out of range, 3146 for
// anything else (a value too long has its own refusal, CodeTooLong).
// Thread-safe, pure.
int PostgreSqlFailureNumber(std::string_view sqlstate);

}  // namespace quorstock

#endif  // QUORSTOCK_DATAACCESS_POSTGRESQL_POSTGRESQL_ENGINE_H_
