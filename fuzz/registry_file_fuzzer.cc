// The registry file's parser, reader and rewrite on any text. A line parses
// as blank, as malformed with a reason, or as an entry whose three fields
// are valid and spell the line again. The reader takes a file exactly when
// every line parses and no two entries share a ProgID or a class id, and
// returns those entries; a refusal names the file. A rewrite of a readable
// file keeps every other entry, adds the new one once and leaves a file the
// reader takes. Leaks and overruns are AddressSanitizer's to catch.
//
// Input: the file's text. The registry lives in a folder of this process
// under /dev/shm (or TMPDIR), removed at exit.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "loader/registry_file.h"

namespace quorstock::fuzz {
namespace {

constexpr char kProgId[] = "QuorStock.clsStock";
constexpr char kClsId[] = "{6f1c2a7e-3b9d-4e52-a8c4-0d7e5b91f3a6}";
constexpr char kLibrary[] = "/usr/lib/libBrelStock.so.1";

std::string folder;
std::string registry;

void RemoveFolder() {
  for (const char* name : {"", ".lock"}) std::remove((registry + name).c_str());
  rmdir(folder.c_str());
}

void MakeFolder() {
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
  folder = std::string(base != nullptr ? base : "/tmp") + "/quorstock-fuzz-" +
           std::to_string(getpid());
  mkdir(folder.c_str(), 0700);
  registry = folder + "/registry";
  std::atexit(RemoveFolder);
}

void WriteRegistry(std::string_view text) {
  FILE* f = std::fopen(registry.c_str(), "wb");
  QS_REQUIRE(f != nullptr, registry);
  QS_REQUIRE(std::fwrite(text.data(), 1, text.size(), f) == text.size(), registry);
  QS_REQUIRE(std::fclose(f) == 0, registry);
}

struct Entry {
  std::string progid;
  std::string clsid;
  std::string path;
};

// Parses one line as the reader does, in a buffer of exactly its size.
// Returns the line's kind and, for an entry, its fields.
int ParseLine(std::string_view line, Entry* entry) {
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back('\0');
  qs_registry_entry parsed{};
  const char* problem = nullptr;
  const int kind = qs_registry_parse_line(buffer.data(), line.size(), &parsed, &problem);
  const std::string label = "line \"" + std::string(line) + "\"";
  std::string_view content = line;
  if (content.ends_with('\r')) content.remove_suffix(1);
  switch (kind) {
    case QS_LINE_BLANK:
      QS_REQUIRE(content.empty() || content[0] == '#', label);
      break;
    case QS_LINE_MALFORMED:
      QS_REQUIRE(problem != nullptr && problem[0] != '\0', label);
      break;
    case QS_LINE_ENTRY: {
      QS_REQUIRE(qs_registry_valid_progid(parsed.progid) && qs_registry_valid_clsid(parsed.clsid) &&
                     qs_registry_valid_path(parsed.path),
                 label);
      entry->progid = parsed.progid;
      entry->clsid = parsed.clsid;
      entry->path = parsed.path;
      QS_REQUIRE(entry->progid + '\t' + entry->clsid + '\t' + entry->path == content, label);
      break;
    }
    default:
      QS_REQUIRE(false, label + ": kind " + std::to_string(kind));
  }
  return kind;
}

// What the reader must make of `text`: the entries, or false when the file
// is malformed.
bool ExpectedEntries(std::string_view text, std::vector<Entry>* entries) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    Entry entry;
    const int kind = ParseLine(text.substr(start, end - start), &entry);
    start = end + 1;
    if (kind == QS_LINE_MALFORMED) return false;
    if (kind == QS_LINE_BLANK) continue;
    for (const Entry& earlier : *entries) {
      if (qs_registry_same_progid(earlier.progid.c_str(), entry.progid.c_str()) ||
          qs_registry_same_clsid(earlier.clsid.c_str(), entry.clsid.c_str())) {
        return false;
      }
    }
    entries->push_back(entry);
  }
  return true;
}

// Reads the registry; false when the reader refused it.
bool Read(std::vector<Entry>* entries, const std::string& label) {
  qs_registry_entry* read = nullptr;
  size_t count = 0;
  char error[512] = "";
  const int result = qs_registry_read(registry.c_str(), &read, &count, error, sizeof error);
  QS_REQUIRE(result == 0 || result == -1, label);
  if (result != 0) {
    QS_REQUIRE(read == nullptr && count == 0, label);
    QS_REQUIRE(std::strstr(error, registry.c_str()) != nullptr, label + ": " + error);
    return false;
  }
  for (size_t i = 0; i < count; ++i) entries->push_back({read[i].progid, read[i].clsid, read[i].path});
  qs_registry_free(read, count);
  return true;
}

bool SameEntries(const std::vector<Entry>& a, const std::vector<Entry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].progid != b[i].progid || a[i].clsid != b[i].clsid || a[i].path != b[i].path) {
      return false;
    }
  }
  return true;
}

void CheckRewrite(const std::vector<Entry>& before, const std::string& label) {
  char error[512] = "";
  const int result =
      qs_registry_rewrite(registry.c_str(), kProgId, kClsId, kLibrary, error, sizeof error);
  QS_REQUIRE(result == 1, label + ": " + error);
  std::vector<Entry> expected;
  for (const Entry& e : before) {
    if (!qs_registry_same_progid(e.progid.c_str(), kProgId) &&
        !qs_registry_same_clsid(e.clsid.c_str(), kClsId)) {
      expected.push_back(e);
    }
  }
  expected.push_back({kProgId, kClsId, kLibrary});
  std::vector<Entry> after;
  QS_REQUIRE(Read(&after, label + ", rewritten"), label);
  QS_REQUIRE(SameEntries(after, expected), label + ": rewritten with " +
                                               std::to_string(after.size()) + " entries");
}

}  // namespace
}  // namespace quorstock::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorstock::fuzz::MakeFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorstock::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string label = "registry \"" + std::string(text.substr(0, 300)) + "\"";
  std::vector<Entry> expected;
  const bool well_formed = ExpectedEntries(text, &expected);
  WriteRegistry(text);
  std::vector<Entry> read;
  QS_REQUIRE(Read(&read, label) == well_formed, label);
  if (!well_formed) return 0;
  QS_REQUIRE(SameEntries(read, expected), label);
  CheckRewrite(read, label);
  return 0;
}
