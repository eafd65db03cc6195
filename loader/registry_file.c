#define _POSIX_C_SOURCE 200809L

#include "loader/registry_file.h"

#include <errno.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* COM's limit for ProgIDs; hosts keep them in fixed buffers. */
#define QS_PROGID_MAX 39

/* ASCII only: <ctype.h> follows the process locale, and a host's locale must
 * not decide whether a registry line is well formed or which entry a ProgID
 * names (a single-byte locale takes the byte 0xE9 for a letter). */
static int qs_is_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
static int qs_is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
static int qs_is_xdigit(unsigned char c) {
  return qs_is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
static unsigned char qs_lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? (unsigned char)(c - 'A' + 'a') : c;
}

void qs_registry_message(char* error, size_t error_size, const char* format, ...) {
  va_list args;
  if (error == NULL || error_size == 0) return;
  va_start(args, format);
  vsnprintf(error, error_size, format, args);
  va_end(args);
}

int qs_registry_valid_progid(const char* text) {
  size_t i;
  size_t n = strlen(text);
  if (n == 0 || n > QS_PROGID_MAX || !qs_is_alpha((unsigned char)text[0])) return 0;
  for (i = 1; i < n; ++i) {
    unsigned char c = (unsigned char)text[i];
    if (!(qs_is_alpha(c) || qs_is_digit(c) || c == '.' || c == '_')) return 0;
  }
  return 1;
}

int qs_registry_valid_path(const char* text) {
  if (text[0] != '/') return 0;
  for (; *text != '\0'; ++text) {
    if ((unsigned char)*text < 0x20) return 0;
  }
  return 1;
}

/* The 32 hex digits of a class id in the fixed 8-4-4-4-12 grouping, braces
 * optional; lower case. 0 when malformed. */
static int qs_clsid_digits(const char* text, char digits[33]) {
  size_t n = strlen(text);
  size_t i;
  size_t d = 0;
  if (n == 38) {
    if (text[0] != '{' || text[37] != '}') return 0;
    ++text;
    n = 36;
  }
  if (n != 36) return 0;
  for (i = 0; i < 36; ++i) {
    unsigned char c = (unsigned char)text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return 0;
    } else {
      if (!qs_is_xdigit(c)) return 0;
      digits[d++] = (char)qs_lower(c);
    }
  }
  digits[32] = '\0';
  return 1;
}

int qs_registry_valid_clsid(const char* text) {
  char digits[33];
  return qs_clsid_digits(text, digits);
}

int qs_registry_same_progid(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (qs_lower((unsigned char)*a) != qs_lower((unsigned char)*b)) return 0;
  }
  return *a == *b;
}

int qs_registry_same_clsid(const char* a, const char* b) {
  char da[33];
  char db[33];
  return qs_clsid_digits(a, da) && qs_clsid_digits(b, db) && strcmp(da, db) == 0;
}

int qs_registry_parse_line(char* line, size_t length, qs_registry_entry* entry,
                           const char** problem) {
  char* first_tab;
  char* second_tab;
  size_t i;
  if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
  if (strlen(line) != length) {
    *problem = "a NUL byte in the line";
    return QS_LINE_MALFORMED;
  }
  if (length == 0 || line[0] == '#') return QS_LINE_BLANK;
  for (i = 0; i < length; ++i) {
    unsigned char c = (unsigned char)line[i];
    if (c < 0x20 && c != '\t') {
      *problem = "a control character in the line";
      return QS_LINE_MALFORMED;
    }
  }
  first_tab = strchr(line, '\t');
  second_tab = first_tab ? strchr(first_tab + 1, '\t') : NULL;
  if (second_tab == NULL || strchr(second_tab + 1, '\t') != NULL) {
    *problem = "expected three fields separated by tabs: ProgID, class id, library path";
    return QS_LINE_MALFORMED;
  }
  *first_tab = '\0';
  *second_tab = '\0';
  entry->progid = line;
  entry->clsid = first_tab + 1;
  entry->path = second_tab + 1;
  if (!qs_registry_valid_progid(entry->progid)) {
    *problem = "the ProgID is not a letter followed by letters, digits, '.' or '_' (39 at most)";
    return QS_LINE_MALFORMED;
  }
  if (!qs_registry_valid_clsid(entry->clsid)) {
    *problem = "the class id is not a UUID";
    return QS_LINE_MALFORMED;
  }
  if (!qs_registry_valid_path(entry->path)) {
    *problem = "the library path is not absolute";
    return QS_LINE_MALFORMED;
  }
  return QS_LINE_ENTRY;
}

static int qs_join(char* buffer, size_t size, const char* head, const char* tail, char* error,
                   size_t error_size) {
  int n = snprintf(buffer, size, "%s%s", head, tail);
  if (n < 0 || (size_t)n >= size) {
    qs_registry_message(error, error_size, "registry path too long: %s%s", head, tail);
    return -1;
  }
  return 0;
}

/* Relative paths are refused rather than taken from the working folder: an
 * installer and a host started in different folders would otherwise read and
 * write different registries without noticing. */
int qs_registry_default_path(char* buffer, size_t size, char* error, size_t error_size) {
  const char* home;
  const char* env = getenv("QUORSTOCK_REGISTRY");
  struct passwd pw;
  struct passwd* found = NULL;
  char pw_buffer[4096];
  if (env != NULL && env[0] != '\0') {
    if (env[0] != '/') {
      qs_registry_message(error, error_size, "QUORSTOCK_REGISTRY is not an absolute path: %s", env);
      return -1;
    }
    return qs_join(buffer, size, env, "", error, error_size);
  }
  env = getenv("XDG_CONFIG_HOME");
  if (env != NULL && env[0] == '/') {
    return qs_join(buffer, size, env, "/quorstock/registry", error, error_size);
  }
  home = getenv("HOME");
  if ((home == NULL || home[0] == '\0') &&
      getpwuid_r(getuid(), &pw, pw_buffer, sizeof pw_buffer, &found) == 0 && found != NULL) {
    home = found->pw_dir;
  }
  if (home == NULL || home[0] == '\0') {
    qs_registry_message(error, error_size,
                        "no registry file: set QUORSTOCK_REGISTRY, XDG_CONFIG_HOME or HOME");
    return -1;
  }
  if (home[0] != '/') {
    qs_registry_message(error, error_size, "the home folder is not an absolute path: %s", home);
    return -1;
  }
  return qs_join(buffer, size, home, "/.config/quorstock/registry", error, error_size);
}

void qs_registry_free(qs_registry_entry* entries, size_t count) {
  size_t i;
  if (entries == NULL) return;
  for (i = 0; i < count; ++i) free(entries[i].progid);
  free(entries);
}

/* Keeps one allocation per entry: the three fields back to back. */
static int qs_keep_entry(qs_registry_entry** entries, size_t* count, size_t* capacity,
                         const qs_registry_entry* entry) {
  size_t lp = strlen(entry->progid) + 1;
  size_t lc = strlen(entry->clsid) + 1;
  char* block;
  if (*count == *capacity) {
    size_t grown = *capacity ? *capacity * 2 : 4;
    qs_registry_entry* more =
        (qs_registry_entry*)realloc(*entries, grown * sizeof(qs_registry_entry));
    if (more == NULL) return -1;
    *entries = more;
    *capacity = grown;
  }
  block = (char*)malloc(lp + lc + strlen(entry->path) + 1);
  if (block == NULL) return -1;
  memcpy(block, entry->progid, lp);
  memcpy(block + lp, entry->clsid, lc);
  strcpy(block + lp + lc, entry->path);
  (*entries)[*count].progid = block;
  (*entries)[*count].clsid = block + lp;
  (*entries)[*count].path = block + lp + lc;
  ++*count;
  return 0;
}

int qs_registry_read(const char* path, qs_registry_entry** entries, size_t* count, char* error,
                     size_t error_size) {
  FILE* file;
  char* line = NULL;
  size_t line_capacity = 0;
  ssize_t length;
  size_t capacity = 0;
  long number = 0;
  int result = 0;
  *entries = NULL;
  *count = 0;
  file = fopen(path, "r");
  if (file == NULL) {
    if (errno == ENOENT) return 0;
    qs_registry_message(error, error_size, "registry file %s: %s", path, strerror(errno));
    return -1;
  }
  while ((length = getline(&line, &line_capacity, file)) >= 0) {
    qs_registry_entry entry;
    const char* problem = NULL;
    size_t i;
    int kind;
    ++number;
    if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
    kind = qs_registry_parse_line(line, (size_t)length, &entry, &problem);
    if (kind == QS_LINE_BLANK) continue;
    if (kind == QS_LINE_MALFORMED) {
      qs_registry_message(error, error_size, "registry file %s, line %ld: %s", path, number,
                          problem);
      result = -1;
      break;
    }
    for (i = 0; i < *count; ++i) {
      if (qs_registry_same_progid((*entries)[i].progid, entry.progid) ||
          qs_registry_same_clsid((*entries)[i].clsid, entry.clsid)) {
        qs_registry_message(error, error_size,
                            "registry file %s, line %ld: ProgID or class id registered twice", path,
                            number);
        result = -1;
        break;
      }
    }
    if (result != 0) break;
    if (qs_keep_entry(entries, count, &capacity, &entry) != 0) {
      qs_registry_message(error, error_size, "registry file %s: out of memory", path);
      result = -1;
      break;
    }
  }
  if (result == 0 && ferror(file)) {
    qs_registry_message(error, error_size, "registry file %s: read error", path);
    result = -1;
  }
  free(line);
  fclose(file);
  if (result != 0) {
    qs_registry_free(*entries, *count);
    *entries = NULL;
    *count = 0;
  }
  return result;
}
