#ifndef QUORSTOCK_DATAACCESS_SQLITE_SQLITE_ENGINE_H_
#define QUORSTOCK_DATAACCESS_SQLITE_SQLITE_ENGINE_H_

#include <chrono>
#include <memory>
#include <string>

#include "dataaccess/engine.h"

namespace quorstock {

// Opens the SQLite file at `path` (created when missing) in WAL mode with
// foreign keys on, the given busy timeout and the STR function registered.
// Throws Failure with SQLite's message when the file cannot be opened.
std::unique_ptr<Engine> OpenSqliteEngine(const std::string& path,
                                         std::chrono::milliseconds busy_timeout);

}  // namespace quorstock

#endif  // QUORSTOCK_DATAACCESS_SQLITE_SQLITE_ENGINE_H_
