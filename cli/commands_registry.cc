// register and unregister: the component registry entry of libBrelStock.

#include <dlfcn.h>

#include <iostream>
#include <string>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/json_writer.h"
#include "cli/render.h"
#include "quorstock/loader.h"
#include "quorstock/quorstock.h"

namespace quorstock::cli {
namespace {

constexpr char kComponentLibrary[] = "libBrelStock.so.1";

// Registers the libBrelStock installed beside this command (found on its
// run path), through the library's own entry points, as any installer
// would. Loading it is the point, not a way to reach the service: the entry
// names the file the dynamic loader really found, which the library learns
// from where it was loaded itself (the linked-in core would name this
// command), and a file that does not load is never registered. It is the
// only place the library is loaded: every other command runs the service
// linked into this command, and loading a second copy at every start cost a
// short call a third of its time.
int Registration(const Options& o, bool add) {
  if (o.rest.size() != 1) throw UsageError{o.rest[0] + " takes no arguments"};
  // The registry's failures carry no failure number: 0, as the C interface
  // keeps for them.
  auto fail = [&](const std::string& description) {
    return FailureExit(0, description, o.rest[0], kExitFailed);
  };
  char registry[4096];
  char error[1024];
  if (quorstock_registry_path(registry, sizeof registry, error, sizeof error) != QUORSTOCK_OK) {
    return fail(error);
  }
  void* library = dlopen(kComponentLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return fail(dlerror());
  using Register = quorstock_status (*)(const char*);
  using LastError = const char* (*)();
  using GetClassObject = quorstock_status (*)(const char*, const quorstock_class_object**);
  const auto registration = reinterpret_cast<Register>(
      dlsym(library, add ? "quorstock_register_server" : "quorstock_unregister_server"));
  const auto last_error = reinterpret_cast<LastError>(dlsym(library, "quorstock_last_error"));
  const auto get_class_object =
      reinterpret_cast<GetClassObject>(dlsym(library, "quorstock_get_class_object"));
  if (registration == nullptr || last_error == nullptr || get_class_object == nullptr) {
    return fail(std::string(kComponentLibrary) + " lacks the registration entry points");
  }
  if (registration(registry) != QUORSTOCK_OK) return fail(last_error());
  const quorstock_class_object* component = nullptr;
  get_class_object(QUORSTOCK_CLSID, &component);
  std::cout << "{\"" << (add ? "registered" : "unregistered")
            << "\":" << JsonString(QUORSTOCK_PROGID) << ",\"clsid\":" << JsonString(QUORSTOCK_CLSID)
            << ",\"library\":" << JsonString(component ? component->library_path : "")
            << ",\"registry\":" << JsonString(registry) << "}" << std::endl;
  return kExitOk;
}

}  // namespace

int RegisterCommand(const Options& o) { return Registration(o, true); }
int UnregisterCommand(const Options& o) { return Registration(o, false); }

}  // namespace quorstock::cli
