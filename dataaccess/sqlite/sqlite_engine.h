#ifndef QUORSTOCK_DATAACCESS_SQLITE_SQLITE_ENGINE_H_
#define QUORSTOCK_DATAACCESS_SQLITE_SQLITE_ENGINE_H_

#include <chrono>
#include <memory>
#include <string>

#include "dataaccess/engine.h"

namespace quorstock {

// Opens the SQLite file at `path` in WAL mode with foreign keys on, the
// given busy timeout and the STR function registered. A missing file is
// created, empty, only with `create`; otherwise it is Failure(3146). Throws
// Failure with SQLite's message when the file cannot be opened. With
// `read_only` the file is opened for reading only (and never created).
std::unique_ptr<Engine> OpenSqliteEngine(const std::string& path,
                                         std::chrono::milliseconds busy_timeout, bool create,
                                         bool read_only = false);

}  // namespace quorstock

#endif  // QUORSTOCK_DATAACCESS_SQLITE_SQLITE_ENGINE_H_
