#ifndef QUORSTOCK_DATAACCESS_MARIADB_MARIADB_ENGINE_H_
#define QUORSTOCK_DATAACCESS_MARIADB_MARIADB_ENGINE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "dataaccess/engine.h"

namespace quorstock {

// Connects to a MariaDB (or MySQL-protocol) server through its own client
// library with a "mariadb://" target (see mariadb_target.h), trying the hosts
// in order. Sessions run at READ COMMITTED with `lock_timeout` as the InnoDB
// lock wait (rounded up to whole seconds), and on a Galera node with
// causal reads (wsrep_sync_wait), so that a read on one node sees what
// another node committed before it; a Galera node without binary logging
// (log_bin and log_slave_updates) answers that it cannot undo a write to a
// savepoint. Throws Failure; no message ever carries the password.
std::unique_ptr<Engine> OpenMariaDbEngine(const std::string& target,
                                          std::chrono::milliseconds lock_timeout);

// The failure number a server or client error maps to: 3197 for a deadlock,
// a cluster certification conflict or a lock wait timeout, 3022 for a
// duplicate key, 3201 for a foreign-key refusal, 6 for a number out of
// range, 3146 for anything else. Thread-safe, pure.
int MariaDbFailureNumber(unsigned error, const std::string& sqlstate);

// How a result column of MariaDB field type `field_type` (enum_field_types)
// is read: as an integer (up to 64 bits), a double (the floating and
// decimal types) or a text. The benchmark's floor reads its cells the same
// way.
enum class MariaDbFetch { kInteger, kDouble, kText };
MariaDbFetch MariaDbFetchKind(int field_type);

// Whether the server has ended the whole transaction with this error (a
// deadlock or a certification failure, a lost connection) rather than only
// the statement: nothing inside that transaction can be undone alone any
// more, and no later statement may run as if it were still open.
bool MariaDbErrorEndsTransaction(unsigned error);

}  // namespace quorstock

#endif  // QUORSTOCK_DATAACCESS_MARIADB_MARIADB_ENGINE_H_
