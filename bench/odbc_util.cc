/*
 * Wraps raw ODBC calls for the benchmark: OdbcCheck turns a failing return into a runtime_error
 * carrying the first diagnostic record, OdbcHandle allocates a handle and frees it on destruction,
 * and OdbcConnection owns an environment and one connection, its environment declared first so the
 * connection handle is freed before it. The connection-string helpers split a string into
 * key/value pairs, replace or append a key, and rejoin the pairs with a ';' after each.
 */
#include "bench/odbc_util.h"

#include <algorithm>
#include <stdexcept>

#include "platform/text.h"

namespace quorstock::bench {
namespace {

// Removes spaces and tabs at both ends; a blank string gives the empty one.
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

void OdbcCheck(SQLRETURN rc, SQLSMALLINT handle_type, SQLHANDLE handle, std::string_view what) {
  // SQL_NO_DATA passes, so the end of a fetch or an update touching no rows does not throw.
  if (OdbcOk(rc) || rc == SQL_NO_DATA) return;
  SQLCHAR state[6] = {0};
  SQLCHAR text[1024] = {0};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  // Kept when no diagnostic record can be read.
  std::string message = "no diagnostic";
  if (OdbcOk(SQLGetDiagRec(handle_type, handle, 1, state, &native, text,
                           static_cast<SQLSMALLINT>(sizeof text), &length))) {
    // Formatted as "[state] text".
    message =
        "[" + std::string(reinterpret_cast<char*>(state)) + "] " + reinterpret_cast<char*>(text);
  }
  throw std::runtime_error(std::string(what) + ": " + message);
}

OdbcHandle::OdbcHandle(SQLSMALLINT type, SQLHANDLE parent) : type_(type) {
  if (!OdbcOk(SQLAllocHandle(type, parent, &handle_))) {
    handle_ = SQL_NULL_HANDLE;
    throw std::runtime_error("cannot allocate an ODBC handle");
  }
}

OdbcConnection::OdbcConnection(const std::string& connection_string)
    : env_(SQL_HANDLE_ENV, SQL_NULL_HANDLE) {
  // The ODBC 3 version is set on the environment before the connection handle is allocated from
  // it.
  SQLSetEnvAttr(env_.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  dbc_ = OdbcHandle(SQL_HANDLE_DBC, env_.get());
  // SQLDriverConnect takes a non-const buffer, hence the copy.
  std::string in = connection_string;
  SQLCHAR out[1024];
  SQLSMALLINT out_length = 0;
  OdbcCheck(SQLDriverConnect(dbc_.get(), nullptr, reinterpret_cast<SQLCHAR*>(in.data()),
                             static_cast<SQLSMALLINT>(in.size()), out, sizeof out, &out_length,
                             SQL_DRIVER_NOPROMPT),
            SQL_HANDLE_DBC, dbc_.get(), "connect");
  connected_ = true;
}

OdbcConnection::~OdbcConnection() {
  if (!connected_) return;
  // Any open transaction is rolled back first, because SQLDisconnect refuses while one is in
  // progress.
  SQLEndTran(SQL_HANDLE_DBC, dbc_.get(), SQL_ROLLBACK);
  SQLDisconnect(dbc_.get());
}

void OdbcConnection::Run(const std::string& sql) {
  // A fresh statement handle per call, freed when it leaves scope.
  OdbcHandle stmt(SQL_HANDLE_STMT, dbc_.get());
  std::string text = sql;
  OdbcCheck(SQLExecDirect(stmt.get(), reinterpret_cast<SQLCHAR*>(text.data()),
                          static_cast<SQLINTEGER>(text.size())),
            SQL_HANDLE_STMT, stmt.get(), sql);
}

void OdbcConnection::SetAutocommit(bool on) {
  OdbcCheck(SQLSetConnectAttr(
                dbc_.get(), SQL_ATTR_AUTOCOMMIT,
                reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0),
            SQL_HANDLE_DBC, dbc_.get(), "autocommit");
}

std::string OdbcConnection::DriverName() {
  SQLCHAR name[256] = {0};
  SQLSMALLINT length = 0;
  // The return code is not checked; the buffer starts zeroed, so a failed call yields an empty
  // name.
  SQLGetInfo(dbc_.get(), SQL_DRIVER_NAME, name, sizeof name, &length);
  return reinterpret_cast<char*>(name);
}

// Pairs are separated by ';'; a value starting with '{' runs to the next '}' with its braces, so
// it may hold ';' or '='. Keys are trimmed, values not: "Driver={A;B}; Server=h" gives ("Driver",
// "{A;B}") and ("Server", "h"), and trailing text with no '=' is dropped.
std::vector<std::pair<std::string, std::string>> SplitConnectionString(const std::string& s) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t i = 0;
  while (i < s.size()) {
    const size_t eq = s.find('=', i);
    if (eq == std::string::npos) break;
    size_t end;
    if (eq + 1 < s.size() && s[eq + 1] == '{') {
      end = s.find('}', eq + 1);
      end = end == std::string::npos ? s.size() : end + 1;
    } else {
      // An unbraced value ends at the next ';' or the end of the string.
      end = std::min(s.find(';', eq), s.size());
    }
    pairs.emplace_back(Trim(s.substr(i, eq - i)), s.substr(eq + 1, end - eq - 1));
    // After a braced value, anything between '}' and the next ';' is skipped.
    i = s.find(';', end);
    if (i == std::string::npos) break;
    ++i;
  }
  return pairs;
}

std::string JoinConnectionString(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string s;
  // Each pair gets a trailing ';': {("A", "1")} gives "A=1;".
  for (const auto& [key, value] : pairs) s += key + "=" + value + ";";
  return s;
}

std::string WithKey(const std::string& s, const std::string& key, const std::string& value) {
  auto pairs = SplitConnectionString(s);
  bool found = false;
  for (auto& [k, v] : pairs) {
    // Every key that matches is replaced, duplicates included.
    if (AsciiLowerCase(k) == AsciiLowerCase(key)) {
      v = value;
      found = true;
    }
  }
  if (!found) pairs.emplace_back(key, value);
  return JoinConnectionString(pairs);
}

std::string KeyValue(const std::string& s, const std::string& key) {
  for (const auto& [k, v] : SplitConnectionString(s)) {
    // The first matching key wins.
    if (AsciiLowerCase(k) == AsciiLowerCase(key)) return v;
  }
  return {};
}

}  // namespace quorstock::bench
