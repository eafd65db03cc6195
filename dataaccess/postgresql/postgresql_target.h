#ifndef QUORSTOCK_DATAACCESS_POSTGRESQL_POSTGRESQL_TARGET_H_
#define QUORSTOCK_DATAACCESS_POSTGRESQL_POSTGRESQL_TARGET_H_

// The target of a PostgreSQL account is libpq's own connection URI:
//
//   postgresql://USER:PASSWORD@HOST:PORT[,HOST:PORT...]/DATABASE[?PARAM=VALUE&...]
//
// (also postgres://). It goes to libpq as it stands, so that everything
// libpq reads there works: several hosts, target_session_attrs, sslmode,
// connect_timeout, application_name, a password from PGPASSWORD, ~/.pgpass
// or PGPASSFILE instead of the URI. Only the scheme is written in lower case
// first: libpq knows it in that spelling alone, and targets are matched
// without regard to case.

#include <string>
#include <string_view>
#include <vector>

namespace quorstock {

// Whether `target` starts with "postgresql://" or "postgres://", in any case.
bool IsPostgreSqlTarget(std::string_view target);

struct PostgreSqlTarget {
  std::string uri;  // what libpq is given
  // The password's spellings that may turn up in libpq's messages (as
  // written, percent-decoded, and the pieces libpq would take apart), to be
  // shown as "***" there.
  std::vector<std::string> secrets;
};

// Reads a target. A password that libpq would read differently from what
// it looks like (an unescaped "@" or "/" in it, which would make part of it
// a host or database name that messages then show) is refused with
// Failure(5), as is a NUL; the refusal holds nothing of the target.
PostgreSqlTarget ParsePostgreSqlTarget(std::string_view target);

// `target` with its password (the user part's and a "password" parameter's)
// replaced by "***", for messages and logs. Where the target is malformed,
// more is masked rather than less.
std::string MaskPostgreSqlTarget(std::string_view target);

// `message` with every one of `secrets` replaced by "***".
std::string ScrubSecrets(std::string message, const std::vector<std::string>& secrets);

}  // namespace quorstock

#endif  // QUORSTOCK_DATAACCESS_POSTGRESQL_POSTGRESQL_TARGET_H_
