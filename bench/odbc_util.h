#ifndef QUORSTOCK_BENCH_ODBC_UTIL_H_
#define QUORSTOCK_BENCH_ODBC_UTIL_H_

// What the benchmark's own ODBC code (the account filler, the floor) needs
// around the raw API: handles that free themselves, a check that turns a
// failed call into an exception carrying the driver's first diagnostic, and
// connection-string surgery. Nothing here is library code.

#include <sql.h>
#include <sqlext.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorstock::bench {

inline bool OdbcOk(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// Throws std::runtime_error naming `what` and the first diagnostic record.
// `what` is a view so that a floor's checks cost no allocation.
void OdbcCheck(SQLRETURN rc, SQLSMALLINT handle_type, SQLHANDLE handle, std::string_view what);

class OdbcHandle {
 public:
  OdbcHandle() = default;
  OdbcHandle(SQLSMALLINT type, SQLHANDLE parent);
  // A handle that cannot be freed has nobody to tell from a destructor.
  ~OdbcHandle() {
    if (handle_ != SQL_NULL_HANDLE) SQLFreeHandle(type_, handle_);
  }
  OdbcHandle(OdbcHandle&& other) noexcept
      : type_(other.type_), handle_(std::exchange(other.handle_, nullptr)) {}
  OdbcHandle& operator=(OdbcHandle&& other) noexcept {
    std::swap(type_, other.type_);
    std::swap(handle_, other.handle_);
    return *this;
  }
  SQLHANDLE get() const { return handle_; }

 private:
  SQLSMALLINT type_ = 0;
  SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

// An environment and one connection to `connection_string`; disconnects on
// destruction (rolling back whatever is open).
class OdbcConnection {
 public:
  explicit OdbcConnection(const std::string& connection_string);
  ~OdbcConnection();
  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;

  SQLHDBC dbc() const { return dbc_.get(); }
  // Runs one statement directly (no result is read).
  void Run(const std::string& sql);
  void SetAutocommit(bool on);
  std::string DriverName();

 private:
  OdbcHandle env_;
  OdbcHandle dbc_;
  bool connected_ = false;
};

// The key/value pairs of a connection string, in order; braced values kept
// with their braces.
std::vector<std::pair<std::string, std::string>> SplitConnectionString(const std::string& s);
std::string JoinConnectionString(const std::vector<std::pair<std::string, std::string>>& pairs);
// `s` with the value of `key` (compared without regard to case) replaced,
// or the pair appended when the key is absent.
std::string WithKey(const std::string& s, const std::string& key, const std::string& value);
// The value of `key`, or the empty text.
std::string KeyValue(const std::string& s, const std::string& key);

}  // namespace quorstock::bench

#endif  // QUORSTOCK_BENCH_ODBC_UTIL_H_
