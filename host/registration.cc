#include "host/registration.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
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

// A path for a message: control characters shown as \xNN, so that the
// message stays one line.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The file a rewrite replaces: the registry itself, or the file its symbolic
// links lead to. Renaming over the link would turn a registry kept elsewhere
// (in a synchronised folder, say) into a private copy that no longer follows
// it.
std::filesystem::path Resolved(const std::string& registry) {
  namespace fs = std::filesystem;
  fs::path p(registry);
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    if (hops == 40) {
      Refuse(QUORSTOCK_REGISTRY_ERROR, "registry file " + registry + ": too many symbolic links");
    }
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) Refuse(QUORSTOCK_REGISTRY_ERROR, "registry file " + p.string() + ": " + ec.message());
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
}

// The mode the rewritten file keeps: the old file's, so that a registry its
// owner made private stays private; a new file gets the usual one.
std::optional<mode_t> ModeFor(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

void WriteFile(const std::string& path, const std::string& text, std::optional<mode_t> mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) Refuse(QUORSTOCK_REGISTRY_ERROR, "registry file " + path + ": " + ErrnoText());
  // Set on the open file, so that the text is never readable beyond the mode.
  bool ok = !mode || ::fchmod(fd, *mode) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  const std::string why = ok ? std::string() : ErrnoText();
  ::close(fd);
  if (!ok) {
    std::remove(path.c_str());
    Refuse(QUORSTOCK_REGISTRY_ERROR, "registry file " + path + ": " + why);
  }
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
  const std::filesystem::path file = Resolved(registry);
  const std::string path = file.string();
  std::error_code ec;
  if (!add && !std::filesystem::exists(file, ec)) return;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) Refuse(QUORSTOCK_REGISTRY_ERROR, "registry folder for " + path + ": " + ec.message());

  FileLock lock(path + ".lock");
  Validate(path);
  std::string text;
  bool removed = false;
  {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (IsOurs(line)) {
        removed = true;
      } else {
        text += line + '\n';
      }
    }
  }
  if (!add && !removed) return;
  if (add) text += std::string(QUORSTOCK_PROGID) + "\t" + QUORSTOCK_CLSID + "\t" + library + '\n';

  const std::string temp = path + ".tmp" + std::to_string(::getpid());
  WriteFile(temp, text, ModeFor(path));
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string why = ErrnoText();
    std::remove(temp.c_str());
    Refuse(QUORSTOCK_REGISTRY_ERROR, "registry file " + path + ": " + why);
  }
}

}  // namespace quorstock::abi
