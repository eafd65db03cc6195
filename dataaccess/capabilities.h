#ifndef QUORSTOCK_DATAACCESS_CAPABILITIES_H_
#define QUORSTOCK_DATAACCESS_CAPABILITIES_H_

// What the layers above the kit (stock/, schema/) may ask about the engine
// beneath a connection. They never tell engines apart by their names: they
// ask which dialect the engine speaks, which fixes the account schema and
// with it the few pieces of SQL the rewriter cannot make alike (a time
// parameter's type, an exact sum), and what the engine can or cannot do.
// Two engines that reach the same kind of server (PostgreSQL through ODBC
// and through its own client library) report the same dialect and, unless
// their drivers differ in what is asked here, the same answers.

#include "dataaccess/dialect.h"

namespace quorstock {

class Connection;

// Each field carries the answer of an engine that has nothing special to
// say; an engine sets only what differs (Engine::capabilities).
struct EngineCapabilities {
  // The SQL the engine speaks, and so the account schema init creates on
  // it, the catalogue that says which tables exist and the types the
  // schema gave its columns (a time is text with milliseconds on SQLite, a
  // timestamp with microseconds on the servers).
  Dialect dialect = Dialect::kSqlServer;
  // DDL commits the open transaction on its own (MariaDB): tables cannot be
  // made inside an atomic step, so they are made one by one and dropped
  // again when what follows fails.
  bool ddl_commits = false;
  // A step looks for the row a unique key would refuse (a posting's
  // reference) before it changes anything, rather than making the change,
  // meeting the key and undoing the change to its savepoint. On MariaDB a
  // Galera cluster's other nodes were seen to keep such an undone change
  // while the posting node did not; the kit now ends the whole transaction
  // where a node cannot undo a write alone (Engine::CanUndoWriteToSavepoint),
  // but until the fault's cause is known a step there still writes nothing
  // it would have to undo.
  bool reads_key_before_write = false;
};

// The capabilities of the engine beneath `connection`. Any thread may ask;
// costs a virtual call and no allocation (the posting path asks on every
// posting).
EngineCapabilities CapabilitiesOf(const Connection& connection);

}  // namespace quorstock

#endif  // QUORSTOCK_DATAACCESS_CAPABILITIES_H_
