#include "bench/mariadb_util.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "dataaccess/mariadb/mariadb_target.h"

namespace quorstock::bench {

void MariaDbFail(MYSQL* mysql, std::string_view what) {
  throw std::runtime_error(std::string(what) + ": [" + mysql_sqlstate(mysql) + "] " +
                           mysql_error(mysql) + " (" + std::to_string(mysql_errno(mysql)) + ")");
}

void MariaDbStmtFail(MYSQL_STMT* stmt, std::string_view what) {
  throw std::runtime_error(std::string(what) + ": [" + mysql_stmt_sqlstate(stmt) + "] " +
                           mysql_stmt_error(stmt) + " (" + std::to_string(mysql_stmt_errno(stmt)) +
                           ")");
}

MariaDbConnection::MariaDbConnection(const std::string& target,
                                     std::chrono::milliseconds lock_timeout) {
  // The client library sets itself up on first use, which two threads must
  // not do at once; the library's engine does the same before its first
  // connection.
  static const bool ready = mysql_library_init(0, nullptr, nullptr) == 0;
  if (!ready) throw std::runtime_error("the MariaDB client library cannot start");
  const MariaDbTarget t = ParseMariaDbTarget(target);
  mysql_ = mysql_init(nullptr);
  if (mysql_ == nullptr) throw std::runtime_error("mysql_init: out of memory");
  mysql_optionsv(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const unsigned timeout = t.connect_timeout_seconds;
  mysql_optionsv(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  const MariaDbHost& host = t.hosts.front();
  if (mysql_real_connect(mysql_, host.host.c_str(), t.user.c_str(), t.password.c_str(),
                         t.database.empty() ? nullptr : t.database.c_str(), host.port,
                         t.socket.empty() ? nullptr : t.socket.c_str(),
                         CLIENT_FOUND_ROWS) == nullptr) {
    const std::string message = mysql_error(mysql_);
    mysql_close(mysql_);
    throw std::runtime_error("cannot connect to " + MaskMariaDbTarget(target) + ": " + message);
  }
  const long long seconds = std::max<long long>(1, (lock_timeout.count() + 999) / 1000);
  Run("SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED");
  Run("SET SESSION innodb_lock_wait_timeout = " + std::to_string(seconds) +
      ", sql_mode = 'STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION'");
  if (Scalar("SELECT @@wsrep_on") == "1") Run("SET SESSION wsrep_sync_wait = 1");
}

MariaDbConnection::~MariaDbConnection() { mysql_close(mysql_); }

int64_t MariaDbConnection::Run(std::string_view sql) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) MariaDbFail(mysql_, sql);
  if (MYSQL_RES* res = mysql_store_result(mysql_)) mysql_free_result(res);
  return static_cast<int64_t>(mysql_affected_rows(mysql_));
}

std::string MariaDbConnection::Scalar(std::string_view sql) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) MariaDbFail(mysql_, sql);
  MYSQL_RES* res = mysql_store_result(mysql_);
  if (res == nullptr) return {};
  std::string value;
  if (MYSQL_ROW row = mysql_fetch_row(res); row != nullptr && row[0] != nullptr) {
    value.assign(row[0], mysql_fetch_lengths(res)[0]);
  }
  mysql_free_result(res);
  return value;
}

std::string MariaDbTargetWith(const std::string& server, const std::string& host_port,
                              const std::string& database) {
  const size_t scheme = kMariaDbScheme.size();
  const size_t slash = server.find('/', scheme);
  if (server.size() < scheme || slash == std::string::npos) {
    throw std::runtime_error("not a mariadb:// target: " + MaskMariaDbTarget(server));
  }
  std::string authority = server.substr(scheme, slash - scheme);
  if (!host_port.empty()) {
    const size_t at = authority.rfind('@');
    authority = (at == std::string::npos ? std::string() : authority.substr(0, at + 1)) + host_port;
  }
  const size_t query = server.find('?', slash);
  const std::string options = query == std::string::npos ? std::string() : server.substr(query);
  return server.substr(0, scheme) + authority + "/" + database + options;
}

std::pair<std::string, int> MariaDbFirstHost(const std::string& target) {
  const MariaDbTarget t = ParseMariaDbTarget(target);
  return {t.hosts.front().host, static_cast<int>(t.hosts.front().port)};
}

}  // namespace quorstock::bench
