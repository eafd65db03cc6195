#ifndef QUORSTOCK_BENCH_MARIADB_UTIL_H_
#define QUORSTOCK_BENCH_MARIADB_UTIL_H_

// What the benchmark's own MariaDB code (the account filler, the floor, the
// cluster run) needs around the raw client library: a connection opened as
// the library's engine opens its own, checks that turn a failed call into
// an exception carrying the server's message, and target surgery. Nothing
// here is library code.

#include <mysql.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace quorstock::bench {

// Throws std::runtime_error naming `what` and the connection's (the
// statement's) last error.
[[noreturn]] void MariaDbFail(MYSQL* mysql, std::string_view what);
[[noreturn]] void MariaDbStmtFail(MYSQL_STMT* stmt, std::string_view what);

class MariaDbConnection {
 public:
  // Connects to the first host of the "mariadb://" target `target` with the
  // client options and the session the library's engine uses: utf8mb4,
  // matched rather than changed rows counted, READ COMMITTED, the lock wait
  // (`lock_timeout` rounded up to whole seconds), strict writes and, on a
  // Galera node, causal reads. Throws std::runtime_error.
  MariaDbConnection(const std::string& target, std::chrono::milliseconds lock_timeout);
  ~MariaDbConnection();
  MariaDbConnection(const MariaDbConnection&) = delete;
  MariaDbConnection& operator=(const MariaDbConnection&) = delete;

  MYSQL* get() const { return mysql_; }
  // Runs one statement through the text protocol; a result is read and
  // dropped. Returns the rows it changed.
  int64_t Run(std::string_view sql);
  // The first column of the first row of a query, or the empty text.
  std::string Scalar(std::string_view sql);

 private:
  MYSQL* mysql_ = nullptr;
};

// `server` (a "mariadb://USER:PASSWORD@HOSTS/[DATABASE][?OPTIONS]" target)
// with its database replaced by `database` and, unless `host_port` is
// empty, its host list by `host_port`.
std::string MariaDbTargetWith(const std::string& server, const std::string& host_port,
                              const std::string& database);

// The host and port of the first host of a target.
std::pair<std::string, int> MariaDbFirstHost(const std::string& target);

}  // namespace quorstock::bench

#endif  // QUORSTOCK_BENCH_MARIADB_UTIL_H_
