#ifndef QUORSTOCK_DATAACCESS_MARIADB_MARIADB_TARGET_H_
#define QUORSTOCK_DATAACCESS_MARIADB_MARIADB_TARGET_H_

// The target of a MariaDB (or MySQL-protocol) account:
//
//   mariadb://USER:PASSWORD@HOST:PORT[,HOST:PORT...]/DATABASE[?OPTION=VALUE&...]
//
// USER, PASSWORD, DATABASE and option values may carry percent-escapes
// ("%40" for "@"); a host may be an IPv6 address in brackets. The hosts are
// tried in order. Options: socket=PATH (the server's Unix socket instead of
// TCP), ssl-ca=FILE, ssl-capath=DIR, ssl-cert=FILE, ssl-key=FILE and
// ssl-mode=DISABLED|REQUIRED|VERIFY_CA|VERIFY_IDENTITY, connect-timeout=SECONDS.

#include <string>
#include <string_view>
#include <vector>

namespace quorstock {

struct MariaDbHost {
  std::string host;
  unsigned port = 3306;
};

enum class MariaDbSslMode { kDefault, kDisabled, kRequired, kVerifyCa, kVerifyIdentity };

struct MariaDbTarget {
  std::string user;
  std::string password;
  std::vector<MariaDbHost> hosts;
  std::string database;
  std::string socket;
  std::string ssl_ca;
  std::string ssl_capath;
  std::string ssl_cert;
  std::string ssl_key;
  MariaDbSslMode ssl_mode = MariaDbSslMode::kDefault;
  unsigned connect_timeout_seconds = 5;
};

inline constexpr std::string_view kMariaDbScheme = "mariadb://";

// Whether `target` names a MariaDB account (the scheme, in any case).
bool IsMariaDbTarget(std::string_view target);

// Reads a target. Throws Failure(5) naming what is wrong; the message never
// holds the password.
MariaDbTarget ParseMariaDbTarget(std::string_view target);

// `target` with its password replaced by "***", for messages and logs. A
// target that cannot be read keeps everything up to the host list masked.
std::string MaskMariaDbTarget(std::string_view target);

}  // namespace quorstock

#endif  // QUORSTOCK_DATAACCESS_MARIADB_MARIADB_TARGET_H_
