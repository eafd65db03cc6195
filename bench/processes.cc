#include "bench/processes.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace quorstock::bench {
namespace {

void WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

bool ReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<Report> RunTogether(int count, const ProcessBody& body) {
  struct Child {
    pid_t pid = -1;
    int ready = -1, go = -1, out = -1;
  };
  // A child that failed before it was ready has closed its end of the
  // start signal; writing there must not end the parent.
  signal(SIGPIPE, SIG_IGN);
  std::vector<Child> children;
  for (int i = 0; i < count; ++i) {
    int ready[2], go[2], out[2];
    if (pipe(ready) != 0 || pipe(go) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      close(ready[0]);
      close(go[1]);
      close(out[0]);
      // The parent's earlier children's pipe ends are theirs, not ours.
      for (const Child& c : children) {
        for (int fd : {c.ready, c.go, c.out}) close(fd);
      }
      int status = 0;
      try {
        const Report report = body(i, [&] {
          const char ready_byte = 1;
          WriteAll(ready[1], &ready_byte, 1);
          char go_byte = 0;
          if (!ReadAll(go[0], &go_byte, 1)) throw std::runtime_error("no start signal");
        });
        const uint64_t size = report.bytes().size();
        WriteAll(out[1], &size, sizeof size);
        WriteAll(out[1], report.bytes().data(), report.bytes().size());
      } catch (...) {
        status = 1;
      }
      std::fflush(nullptr);
      _exit(status);
    }
    close(ready[1]);
    close(go[0]);
    close(out[1]);
    children.push_back({pid, ready[0], go[1], out[0]});
  }
  // Everyone connected first, so that the round times the work only. A
  // child that dies before it is ready closes its end, which ends the wait.
  for (Child& c : children) {
    char ready = 0;
    ReadAll(c.ready, &ready, 1);
  }
  for (Child& c : children) {
    const char go = 1;
    WriteAll(c.go, &go, 1);
  }
  std::vector<Report> reports;
  for (Child& c : children) {
    uint64_t size = 0;
    std::string bytes;
    if (ReadAll(c.out, &size, sizeof size)) {
      bytes.resize(size);
      if (!ReadAll(c.out, bytes.data(), size)) bytes.clear();
    }
    int status = 0;
    waitpid(c.pid, &status, 0);
    for (int fd : {c.ready, c.go, c.out}) close(fd);
    reports.emplace_back(std::move(bytes));
  }
  return reports;
}

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (static_cast<unsigned char>(ch) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", ch);
      out += escaped;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

}  // namespace quorstock::bench
