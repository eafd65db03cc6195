// The MariaDB client library is loaded the first time something calls it,
// not when the process starts. A host that never opens a mariadb:// target
// (most SQLite users, every short `quorstock call`) would otherwise pay for
// loading and relocating it and the TLS libraries it pulls in at every
// start; that was most of a short command's time.
//
// Each client function this project calls is defined here under its own
// name and forwards to the library's, looked up once. The definitions are
// hidden, so the component library does not export the client's names to
// its host.

#include "dataaccess/mariadb/client_library.h"

#include <dlfcn.h>
#include <mysql.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#ifndef QUORSTOCK_MARIADB_SONAME
#define QUORSTOCK_MARIADB_SONAME "libmariadb.so.3"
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
    l.handle = dlopen(QUORSTOCK_MARIADB_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (l.handle == nullptr) {
      const char* why = dlerror();
      l.error = why != nullptr ? why : "unknown reason";
    }
    return l;
  }();
  return loaded;
}

// Only reached after MariaDbClientLibrary() said yes, or from the
// benchmark and test tools that call the client themselves; a library of
// the same soname lacking a function is a broken installation.
void* Symbol(const char* name) {
  const Loaded& l = Library();
  void* symbol = l.handle != nullptr ? dlsym(l.handle, name) : nullptr;
  if (symbol == nullptr) {
    std::fprintf(stderr, "quorstock: the MariaDB client library %s %s: %s\n",
                 QUORSTOCK_MARIADB_SONAME,
                 l.handle != nullptr ? "lacks a function" : "could not be loaded",
                 l.handle != nullptr ? name : l.error.c_str());
    std::abort();
  }
  return symbol;
}

}  // namespace

bool MariaDbClientLibrary(std::string* error) {
  const Loaded& l = Library();
  if (l.handle != nullptr) return true;
  if (error != nullptr) {
    *error = std::string("the MariaDB client library (") + QUORSTOCK_MARIADB_SONAME +
             ", Debian package libmariadb3) could not be loaded: " + l.error;
  }
  return false;
}

}  // namespace quorstock

#define QS_HIDDEN __attribute__((visibility("hidden")))
#define QS_FORWARD(ret, name, params, args)                                             \
  QS_HIDDEN ret STDCALL name params {                                                   \
    static const auto fn = reinterpret_cast<decltype(&name)>(quorstock::Symbol(#name)); \
    return fn args;                                                                     \
  }

QS_FORWARD(MYSQL*, mysql_init, (MYSQL * m), (m))
QS_FORWARD(int, mysql_server_init, (int argc, char** argv, char** groups), (argc, argv, groups))
QS_FORWARD(MYSQL*, mysql_real_connect,
           (MYSQL * m, const char* host, const char* user, const char* password, const char* db,
            unsigned int port, const char* socket, unsigned long flags),
           (m, host, user, password, db, port, socket, flags))
QS_FORWARD(void, mysql_close, (MYSQL * m), (m))
QS_FORWARD(int, mysql_options, (MYSQL * m, enum mysql_option option, const void* arg),
           (m, option, arg))
QS_FORWARD(int, mysql_real_query, (MYSQL * m, const char* q, unsigned long length), (m, q, length))
QS_FORWARD(int, mysql_send_query, (MYSQL * m, const char* q, unsigned long length), (m, q, length))
QS_FORWARD(my_bool, mysql_read_query_result, (MYSQL * m), (m))
QS_FORWARD(int, mysql_next_result, (MYSQL * m), (m))
QS_FORWARD(my_bool, mysql_more_results, (MYSQL * m), (m))
QS_FORWARD(const char*, mysql_error, (MYSQL * m), (m))
QS_FORWARD(unsigned int, mysql_errno, (MYSQL * m), (m))
QS_FORWARD(const char*, mysql_sqlstate, (MYSQL * m), (m))
QS_FORWARD(my_ulonglong, mysql_affected_rows, (MYSQL * m), (m))
QS_FORWARD(MYSQL_RES*, mysql_store_result, (MYSQL * m), (m))
QS_FORWARD(void, mysql_free_result, (MYSQL_RES * r), (r))
QS_FORWARD(MYSQL_ROW, mysql_fetch_row, (MYSQL_RES * r), (r))
QS_FORWARD(unsigned long*, mysql_fetch_lengths, (MYSQL_RES * r), (r))
QS_FORWARD(unsigned int, mysql_num_fields, (MYSQL_RES * r), (r))
QS_FORWARD(MYSQL_FIELD*, mysql_fetch_field_direct, (MYSQL_RES * r, unsigned int n), (r, n))
QS_FORWARD(MYSQL_STMT*, mysql_stmt_init, (MYSQL * m), (m))
QS_FORWARD(int, mysql_stmt_prepare, (MYSQL_STMT * s, const char* q, unsigned long length),
           (s, q, length))
QS_FORWARD(int, mysql_stmt_execute, (MYSQL_STMT * s), (s))
QS_FORWARD(my_bool, mysql_stmt_close, (MYSQL_STMT * s), (s))
QS_FORWARD(my_bool, mysql_stmt_reset, (MYSQL_STMT * s), (s))
QS_FORWARD(my_bool, mysql_stmt_bind_param, (MYSQL_STMT * s, MYSQL_BIND* b), (s, b))
QS_FORWARD(my_bool, mysql_stmt_bind_result, (MYSQL_STMT * s, MYSQL_BIND* b), (s, b))
QS_FORWARD(int, mysql_stmt_fetch, (MYSQL_STMT * s), (s))
QS_FORWARD(int, mysql_stmt_fetch_column,
           (MYSQL_STMT * s, MYSQL_BIND* b, unsigned int column, unsigned long offset),
           (s, b, column, offset))
QS_FORWARD(int, mysql_stmt_store_result, (MYSQL_STMT * s), (s))
QS_FORWARD(my_bool, mysql_stmt_free_result, (MYSQL_STMT * s), (s))
QS_FORWARD(MYSQL_RES*, mysql_stmt_result_metadata, (MYSQL_STMT * s), (s))
QS_FORWARD(unsigned long, mysql_stmt_param_count, (MYSQL_STMT * s), (s))
QS_FORWARD(unsigned int, mysql_stmt_field_count, (MYSQL_STMT * s), (s))
QS_FORWARD(unsigned long long, mysql_stmt_affected_rows, (MYSQL_STMT * s), (s))
QS_FORWARD(unsigned int, mysql_stmt_errno, (MYSQL_STMT * s), (s))
QS_FORWARD(const char*, mysql_stmt_error, (MYSQL_STMT * s), (s))
QS_FORWARD(const char*, mysql_stmt_sqlstate, (MYSQL_STMT * s), (s))
QS_FORWARD(my_bool, mysql_stmt_attr_set,
           (MYSQL_STMT * s, enum enum_stmt_attr_type type, const void* value), (s, type, value))

// The two variadic entries: every option this project sets or reads takes
// exactly one pointer after the option's name, which is what is passed on.
QS_HIDDEN int mysql_optionsv(MYSQL* m, enum mysql_option option, ...) {
  static const auto fn =
      reinterpret_cast<decltype(&mysql_optionsv)>(quorstock::Symbol("mysql_optionsv"));
  va_list ap;
  // The signature is the client header's; an enum of unsigned int is
  // passed unchanged, whatever clang fears of its promotion.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
  va_start(ap, option);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return fn(m, option, arg);
}

QS_HIDDEN my_bool mariadb_get_infov(MYSQL* m, enum mariadb_value value, void* arg, ...) {
  static const auto fn =
      reinterpret_cast<decltype(&mariadb_get_infov)>(quorstock::Symbol("mariadb_get_infov"));
  return fn(m, value, arg);
}
