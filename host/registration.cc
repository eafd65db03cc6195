#include "host/registration.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "host/c_api_state.h"
#include "loader/registry_file.h"
#include "quorstock/quorstock.h"

namespace quorstock::abi {
namespace {

std::string ErrnoText() { return std::strerror(errno); }

// Serialises rewrites of one registry file between processes; the rename
// that publishes a rewrite keeps readers from ever seeing half a file.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
      const std::string why = ErrnoText();
      if (fd_ >= 0) ::close(fd_);
      Refuse(QUORSTOCK_REGISTRY_ERROR, "registry lock " + path + ": " + why);
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// Whether a registry line is the component's own entry.
bool IsOurs(const std::string& line) {
  std::vector<char> copy(line.begin(), line.end());
  copy.push_back('\0');
  qs_registry_entry entry;
  const char* problem = nullptr;
  if (qs_registry_parse_line(copy.data(), line.size(), &entry, &problem) != QS_LINE_ENTRY) {
    return false;
  }
  return qs_registry_same_progid(entry.progid, QUORSTOCK_PROGID) ||
         qs_registry_same_clsid(entry.clsid, QUORSTOCK_CLSID);
}

void Validate(const std::string& path) {
  qs_registry_entry* entries = nullptr;
  size_t count = 0;
  char error[1024];
  if (qs_registry_read(path.c_str(), &entries, &count, error, sizeof error) != 0) {
    Refuse(QUORSTOCK_REGISTRY_ERROR, error);
  }
  qs_registry_free(entries, count);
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
    return registry;
  }
  char buffer[PATH_MAX];
  char error[512];
  if (qs_registry_default_path(buffer, sizeof buffer, error, sizeof error) != 0) {
    Refuse(QUORSTOCK_REGISTRY_ERROR, error);
  }
  return buffer;
}

void WriteRegistration(const std::string& path, bool add) {
  const std::string& library = LibraryPath();
  if (add && (library.empty() || library.front() != '/' ||
              library.find_first_of("\t\r\n") != std::string::npos)) {
    Refuse(QUORSTOCK_REGISTRY_ERROR, "the library path '" + library + "' cannot be registered");
  }
  const std::filesystem::path file(path);
  std::error_code ec;
  if (!add && !std::filesystem::exists(file, ec)) return;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) Refuse(QUORSTOCK_REGISTRY_ERROR, "registry folder for " + path + ": " + ec.message());

  FileLock lock(path + ".lock");
  Validate(path);
  std::vector<std::string> kept;
  bool removed = false;
  {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (IsOurs(line)) {
        removed = true;
      } else {
        kept.push_back(line);
      }
    }
  }
  if (!add && !removed) return;
  if (add) kept.push_back(std::string(QUORSTOCK_PROGID) + "\t" + QUORSTOCK_CLSID + "\t" + library);

  const std::string temp = path + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    for (const auto& line : kept) out << line << '\n';
    out.flush();
    if (!out) Refuse(QUORSTOCK_REGISTRY_ERROR, "registry file " + temp + ": cannot write");
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string why = ErrnoText();
    std::remove(temp.c_str());
    Refuse(QUORSTOCK_REGISTRY_ERROR, "registry file " + path + ": " + why);
  }
}

}  // namespace quorstock::abi
