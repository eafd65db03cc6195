#include "host/registration.h"

#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <filesystem>

#include "host/c_api_state.h"
#include "loader/registry_file.h"
#include "quorstock/quorstock.h"

namespace quorstock::abi {
namespace {

// A path for a message: control characters shown as \xNN, so that the
// message stays one line.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

const std::string& LibraryPath() {
  static const std::string path = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&quorstock_register_server), &info) == 0 ||
        info.dli_fname == nullptr) {
      return std::string();
    }
    std::error_code ignored;
    return std::filesystem::absolute(info.dli_fname, ignored).lexically_normal().string();
  }();
  return path;
}

std::string RegistryPath(const char* registry) {
  if (registry != nullptr) {
    if (registry[0] == '\0') Refuse(QUORSTOCK_BAD_ARGUMENT, "the registry path is empty");
    // The loader would look for a relative path in its host's working
    // folder, not in the installer's.
    if (registry[0] != '/') {
      Refuse(QUORSTOCK_BAD_ARGUMENT, "the registry path is not absolute: " + Printable(registry));
    }
    return registry;
  }
  char buffer[PATH_MAX];
  char error[512];
  if (qs_registry_default_path(buffer, sizeof buffer, error, sizeof error) != 0) {
    Refuse(QUORSTOCK_REGISTRY_ERROR, error);
  }
  return buffer;
}

void WriteRegistration(const std::string& registry, bool add) {
  const std::string& library = LibraryPath();
  // The parser's own rule: an entry written here must read back.
  if (add && !qs_registry_valid_path(library.c_str())) {
    Refuse(QUORSTOCK_REGISTRY_ERROR, "the library path '" + Printable(library) +
                                         "' cannot be registered: it is not absolute or holds "
                                         "a control character");
  }
  // How the file is locked, read, checked and replaced is the registry
  // file's own business, shared with the loader's reading of it.
  char error[1024];
  if (qs_registry_rewrite(registry.c_str(), QUORSTOCK_PROGID, QUORSTOCK_CLSID,
                          add ? library.c_str() : nullptr, error, sizeof error) < 0) {
    Refuse(QUORSTOCK_REGISTRY_ERROR, error);
  }
}

}  // namespace quorstock::abi
