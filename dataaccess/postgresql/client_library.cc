// libpq is loaded the first time something calls it, not when the process
// starts, for the reason the MariaDB client is (mariadb/client_library.cc):
// it pulls in the TLS, Kerberos and LDAP libraries, and loading and
// relocating them at every start would cost each short `quorstock call`,
// and every host that never opens a postgresql:// target, several times
// what the call itself costs.
//
// Each libpq function this project calls (the engine, and the benchmark's
// floor, which talks to the server through the same loaded library) is
// defined here under its own name and forwards to libpq's, looked up once.
// The definitions are hidden, so the component library does not export
// libpq's names to its host.

#include "dataaccess/postgresql/client_library.h"

#include <dlfcn.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>

#ifndef QUORSTOCK_LIBPQ_SONAME
#define QUORSTOCK_LIBPQ_SONAME "libpq.so.5"
#endif

namespace quorstock {
namespace {

struct Loaded {
  void* handle = nullptr;
  std::string error;
};

const Loaded& Library() {
  static const Loaded loaded = [] {
    Loaded l;
    l.handle = dlopen(QUORSTOCK_LIBPQ_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (l.handle == nullptr) {
      const char* why = dlerror();
      l.error = why != nullptr ? why : "unknown reason";
    }
    return l;
  }();
  return loaded;
}

// Only reached after PostgreSqlClientLibrary() said yes; a library of the
// same soname lacking a function is a broken installation.
void* Symbol(const char* name) {
  const Loaded& l = Library();
  void* symbol = l.handle != nullptr ? dlsym(l.handle, name) : nullptr;
  if (symbol == nullptr) {
    std::fprintf(stderr, "quorstock: libpq %s %s: %s\n", QUORSTOCK_LIBPQ_SONAME,
                 l.handle != nullptr ? "lacks a function" : "could not be loaded",
                 l.handle != nullptr ? name : l.error.c_str());
    std::abort();
  }
  return symbol;
}

}  // namespace

bool PostgreSqlClientLibrary(std::string* error) {
  const Loaded& l = Library();
  if (l.handle != nullptr) return true;
  if (error != nullptr) {
    *error = std::string("libpq (") + QUORSTOCK_LIBPQ_SONAME +
             ", Debian package libpq5) could not be loaded: " + l.error;
  }
  return false;
}

}  // namespace quorstock

#define QS_HIDDEN __attribute__((visibility("hidden")))
#define QS_FORWARD(ret, name, params, args)                                             \
  QS_HIDDEN ret name params {                                                           \
    static const auto fn = reinterpret_cast<decltype(&name)>(quorstock::Symbol(#name)); \
    return fn args;                                                                     \
  }

extern "C" {

QS_FORWARD(PGconn*, PQconnectdbParams,
           (const char* const* keywords, const char* const* values, int expand_dbname),
           (keywords, values, expand_dbname))
QS_FORWARD(void, PQfinish, (PGconn * c), (c))
QS_FORWARD(ConnStatusType, PQstatus, (const PGconn* c), (c))
QS_FORWARD(PGTransactionStatusType, PQtransactionStatus, (const PGconn* c), (c))
QS_FORWARD(char*, PQerrorMessage, (const PGconn* c), (c))
QS_FORWARD(PQnoticeReceiver, PQsetNoticeReceiver,
           (PGconn * c, PQnoticeReceiver receiver, void* arg), (c, receiver, arg))
QS_FORWARD(PGresult*, PQexecParams,
           (PGconn * c, const char* command, int n, const Oid* types, const char* const* values,
            const int* lengths, const int* formats, int result_format),
           (c, command, n, types, values, lengths, formats, result_format))
QS_FORWARD(PGresult*, PQexec, (PGconn * c, const char* command), (c, command))
QS_FORWARD(PGresult*, PQprepare,
           (PGconn * c, const char* name, const char* query, int n, const Oid* types),
           (c, name, query, n, types))
QS_FORWARD(PGresult*, PQexecPrepared,
           (PGconn * c, const char* name, int n, const char* const* values, const int* lengths,
            const int* formats, int result_format),
           (c, name, n, values, lengths, formats, result_format))
QS_FORWARD(int, PQenterPipelineMode, (PGconn * c), (c))
QS_FORWARD(int, PQexitPipelineMode, (PGconn * c), (c))
QS_FORWARD(int, PQpipelineSync, (PGconn * c), (c))
QS_FORWARD(int, PQsendQueryParams,
           (PGconn * c, const char* command, int n, const Oid* types, const char* const* values,
            const int* lengths, const int* formats, int result_format),
           (c, command, n, types, values, lengths, formats, result_format))
QS_FORWARD(int, PQsendPrepare,
           (PGconn * c, const char* name, const char* query, int n, const Oid* types),
           (c, name, query, n, types))
QS_FORWARD(int, PQsendQueryPrepared,
           (PGconn * c, const char* name, int n, const char* const* values, const int* lengths,
            const int* formats, int result_format),
           (c, name, n, values, lengths, formats, result_format))
QS_FORWARD(PGresult*, PQgetResult, (PGconn * c), (c))
QS_FORWARD(ExecStatusType, PQresultStatus, (const PGresult* r), (r))
QS_FORWARD(char*, PQresultErrorMessage, (const PGresult* r), (r))
QS_FORWARD(char*, PQresultErrorField, (const PGresult* r, int field), (r, field))
QS_FORWARD(void, PQclear, (PGresult * r), (r))
QS_FORWARD(int, PQntuples, (const PGresult* r), (r))
QS_FORWARD(int, PQnfields, (const PGresult* r), (r))
QS_FORWARD(char*, PQfname, (const PGresult* r, int column), (r, column))
QS_FORWARD(Oid, PQftype, (const PGresult* r, int column), (r, column))
QS_FORWARD(char*, PQgetvalue, (const PGresult* r, int row, int column), (r, row, column))
QS_FORWARD(int, PQgetlength, (const PGresult* r, int row, int column), (r, row, column))
QS_FORWARD(int, PQgetisnull, (const PGresult* r, int row, int column), (r, row, column))
QS_FORWARD(char*, PQcmdStatus, (PGresult * r), (r))
QS_FORWARD(char*, PQcmdTuples, (PGresult * r), (r))

}  // extern "C"
