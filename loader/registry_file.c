#define _POSIX_C_SOURCE 200809L
/* flock: the lock every version of the library takes on a registry. */
#define _DEFAULT_SOURCE

#include "loader/registry_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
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

/* DEL counts: it is as invisible in a listing of the file as the C0 codes. */
static int qs_is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

int qs_registry_valid_path(const char* text) {
  if (text[0] != '/') return 0;
  for (; *text != '\0'; ++text) {
    if (qs_is_control((unsigned char)*text)) return 0;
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
    if (qs_is_control(c) && c != '\t') {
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

/* What a path that is not a regular file is, for a message. */
static const char* qs_file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

/* Reads the whole registry into a NUL-terminated buffer (malloc'd; NULL for a
 * missing file). Only a regular file is read: a FIFO would block the reader
 * until some writer came along, and a device or a directory is never a
 * registry someone meant. The path is checked before it is opened (opening
 * some devices already does something) and the open file again, since the
 * path may have been replaced in between; O_NONBLOCK keeps that open from
 * waiting on a FIFO planted in the meantime. */
static int qs_load(const char* path, char** text, size_t* length, struct stat* st, char* error,
                   size_t error_size) {
  size_t capacity = 0;
  int fd;
  *text = NULL;
  *length = 0;
  if (stat(path, st) != 0) {
    if (errno == ENOENT) return 0;
    qs_registry_message(error, error_size, "registry file %s: %s", path, strerror(errno));
    return -1;
  }
  if (!S_ISREG(st->st_mode)) {
    qs_registry_message(error, error_size, "registry file %s: %s, not a regular file", path,
                        qs_file_kind(st->st_mode));
    return -1;
  }
  fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    qs_registry_message(error, error_size, "registry file %s: %s", path, strerror(errno));
    return -1;
  }
  if (fstat(fd, st) != 0) {
    qs_registry_message(error, error_size, "registry file %s: %s", path, strerror(errno));
    close(fd);
    return -1;
  }
  if (!S_ISREG(st->st_mode)) {
    qs_registry_message(error, error_size, "registry file %s: %s, not a regular file", path,
                        qs_file_kind(st->st_mode));
    close(fd);
    return -1;
  }
  for (;;) {
    ssize_t n;
    if (capacity - *length < 2) {
      size_t grown = capacity ? capacity * 2 : 4096;
      char* more = (char*)realloc(*text, grown);
      if (more == NULL) {
        qs_registry_message(error, error_size, "registry file %s: out of memory", path);
        break;
      }
      *text = more;
      capacity = grown;
    }
    n = read(fd, *text + *length, capacity - *length - 1);
    if (n > 0) {
      *length += (size_t)n;
      continue;
    }
    if (n == 0) {
      (*text)[*length] = '\0';
      close(fd);
      return 0;
    }
    if (errno == EINTR) continue;
    /* Never taken for the end: a rewrite would drop every line after it. */
    qs_registry_message(error, error_size, "registry file %s: read error: %s", path,
                        strerror(errno));
    break;
  }
  close(fd);
  free(*text);
  *text = NULL;
  *length = 0;
  return -1;
}

/* The keys already seen, so that a duplicate is found in one pass: a file
 * with 100,000 entries compared pairwise would keep a host's start waiting
 * for minutes. Open addressing over indexes into the entries; a slot holds
 * index + 1, 0 when free. */
typedef struct qs_key_set {
  size_t* slots;
  size_t mask; /* capacity - 1; the capacity is a power of two */
  size_t used;
} qs_key_set;

enum { QS_KEY_PROGID, QS_KEY_CLSID };

/* FNV-1a over the key as it compares: the ProgID in lower case, the class id
 * as its 32 digits. */
static uint64_t qs_key_hash(const qs_registry_entry* entry, int kind) {
  uint64_t h = UINT64_C(14695981039346656037);
  char digits[33];
  const char* p = entry->progid;
  if (kind == QS_KEY_CLSID) {
    if (!qs_clsid_digits(entry->clsid, digits)) digits[0] = '\0';
    p = digits;
  }
  for (; *p != '\0'; ++p) {
    h ^= qs_lower((unsigned char)*p);
    h *= UINT64_C(1099511628211);
  }
  return h;
}

static int qs_same_key(const qs_registry_entry* a, const qs_registry_entry* b, int kind) {
  return kind == QS_KEY_PROGID ? qs_registry_same_progid(a->progid, b->progid)
                               : qs_registry_same_clsid(a->clsid, b->clsid);
}

/* Adds entries[index]'s key. 1 when an earlier entry has the same key, 0
 * when added, -1 when out of memory. */
static int qs_key_set_add(qs_key_set* set, const qs_registry_entry* entries, size_t index,
                          int kind) {
  size_t i;
  if ((set->used + 1) * 2 > set->mask + 1 || set->slots == NULL) {
    size_t capacity = set->slots ? (set->mask + 1) * 2 : 64;
    size_t* slots = (size_t*)calloc(capacity, sizeof(size_t));
    size_t j;
    if (slots == NULL) return -1;
    for (j = 0; set->slots != NULL && j <= set->mask; ++j) {
      size_t k;
      if (set->slots[j] == 0) continue;
      k = (size_t)qs_key_hash(&entries[set->slots[j] - 1], kind) & (capacity - 1);
      while (slots[k] != 0) k = (k + 1) & (capacity - 1);
      slots[k] = set->slots[j];
    }
    free(set->slots);
    set->slots = slots;
    set->mask = capacity - 1;
  }
  for (i = (size_t)qs_key_hash(&entries[index], kind) & set->mask; set->slots[i] != 0;
       i = (i + 1) & set->mask) {
    if (qs_same_key(&entries[set->slots[i] - 1], &entries[index], kind)) return 1;
  }
  set->slots[i] = index + 1;
  ++set->used;
  return 0;
}

/* Validates `text` (split in place) into entries, as qs_registry_read. */
static int qs_parse_text(const char* path, char* text, size_t length, qs_registry_entry** entries,
                         size_t* count, char* error, size_t error_size) {
  qs_key_set progids = {NULL, 0, 0};
  qs_key_set clsids = {NULL, 0, 0};
  size_t capacity = 0;
  size_t start = 0;
  long number = 0;
  int result = 0;
  *entries = NULL;
  *count = 0;
  while (start < length) {
    qs_registry_entry entry;
    const char* problem = NULL;
    char* line = text + start;
    char* end = (char*)memchr(line, '\n', length - start);
    size_t line_length = end ? (size_t)(end - line) : length - start;
    int kind;
    int seen;
    ++number;
    start += line_length + 1;
    line[line_length] = '\0';
    kind = qs_registry_parse_line(line, line_length, &entry, &problem);
    if (kind == QS_LINE_BLANK) continue;
    if (kind == QS_LINE_MALFORMED) {
      qs_registry_message(error, error_size, "registry file %s, line %ld: %s", path, number,
                          problem);
      result = -1;
      break;
    }
    if (qs_keep_entry(entries, count, &capacity, &entry) != 0) {
      seen = -1;
    } else {
      seen = qs_key_set_add(&progids, *entries, *count - 1, QS_KEY_PROGID);
      if (seen == 0) seen = qs_key_set_add(&clsids, *entries, *count - 1, QS_KEY_CLSID);
    }
    if (seen != 0) {
      if (seen > 0) {
        qs_registry_message(error, error_size,
                            "registry file %s, line %ld: ProgID or class id registered twice", path,
                            number);
      } else {
        qs_registry_message(error, error_size, "registry file %s: out of memory", path);
      }
      result = -1;
      break;
    }
  }
  free(progids.slots);
  free(clsids.slots);
  if (result != 0) {
    qs_registry_free(*entries, *count);
    *entries = NULL;
    *count = 0;
  }
  return result;
}

int qs_registry_read(const char* path, qs_registry_entry** entries, size_t* count, char* error,
                     size_t error_size) {
  char* text;
  size_t length;
  struct stat st;
  int result;
  *entries = NULL;
  *count = 0;
  if (qs_load(path, &text, &length, &st, error, error_size) != 0) return -1;
  if (text == NULL) return 0;
  result = qs_parse_text(path, text, length, entries, count, error, error_size);
  free(text);
  return result;
}

/* ---- the rewrite ---- */

/* The file a rewrite replaces: the registry itself, or the file its symbolic
 * links lead to. Renaming over the link would turn a registry kept elsewhere
 * (in a synchronised folder, say) into a private copy that no longer follows
 * it. */
static int qs_resolve(const char* registry, char* resolved, size_t size, char* error,
                      size_t error_size) {
  char target[PATH_MAX];
  int hops;
  if (qs_join(resolved, size, registry, "", error, error_size) != 0) return -1;
  for (hops = 0;; ++hops) {
    struct stat st;
    ssize_t n;
    char* slash;
    if (lstat(resolved, &st) != 0) {
      if (errno == ENOENT) return 0;
      qs_registry_message(error, error_size, "registry file %s: %s", resolved, strerror(errno));
      return -1;
    }
    if (!S_ISLNK(st.st_mode)) return 0;
    if (hops == 40) {
      qs_registry_message(error, error_size, "registry file %s: too many symbolic links", registry);
      return -1;
    }
    n = readlink(resolved, target, sizeof target - 1);
    if (n < 0 || (size_t)n >= sizeof target - 1) {
      qs_registry_message(error, error_size, "registry file %s: %s", resolved,
                          n < 0 ? strerror(errno) : "link target too long");
      return -1;
    }
    target[n] = '\0';
    slash = strrchr(resolved, '/');
    if (target[0] == '/' || slash == NULL) {
      if (qs_join(resolved, size, target, "", error, error_size) != 0) return -1;
    } else {
      slash[1] = '\0';
      if (strlen(resolved) + (size_t)n >= size) {
        qs_registry_message(error, error_size, "registry path too long: %s%s", resolved, target);
        return -1;
      }
      strcat(resolved, target);
    }
  }
}

/* Creates the folders leading to `path`, as mkdir -p. */
static int qs_make_parents(const char* path, char* error, size_t error_size) {
  char folder[PATH_MAX];
  char* p;
  if (qs_join(folder, sizeof folder, path, "", error, error_size) != 0) return -1;
  p = strrchr(folder, '/');
  if (p == NULL || p == folder) return 0;
  *p = '\0';
  for (p = folder + 1;; ++p) {
    const int last = *p == '\0';
    struct stat st;
    if (*p != '/' && !last) continue;
    *p = '\0';
    if (mkdir(folder, 0777) != 0) {
      const int why = errno;
      /* An existing folder may refuse mkdir with EACCES rather than EEXIST. */
      if (!(stat(folder, &st) == 0 && S_ISDIR(st.st_mode))) {
        qs_registry_message(error, error_size, "registry folder %s: %s", folder, strerror(why));
        return -1;
      }
    }
    if (last) return 0;
    *p = '/';
  }
}

/* Takes the lock that serialises rewrites of one registry between processes;
 * the rename that publishes a rewrite keeps readers from ever seeing half a
 * file. The lock is never reached through a symbolic link (one planted there
 * would have us create or open whatever it points to) and must be a regular
 * file (a FIFO there would block the open). Returns the descriptor; closing
 * it releases the lock. */
static int qs_lock(const char* path, char* error, size_t error_size) {
  char lock_path[PATH_MAX];
  struct stat st;
  int fd;
  if (qs_join(lock_path, sizeof lock_path, path, ".lock", error, error_size) != 0) return -1;
  fd = open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    qs_registry_message(error, error_size, "registry lock %s: %s", lock_path,
                        errno == ELOOP ? "a symbolic link, not the lock file" : strerror(errno));
    return -1;
  }
  if (fstat(fd, &st) != 0) {
    qs_registry_message(error, error_size, "registry lock %s: %s", lock_path, strerror(errno));
    close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    qs_registry_message(error, error_size, "registry lock %s: %s, not a regular file", lock_path,
                        qs_file_kind(st.st_mode));
    close(fd);
    return -1;
  }
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    qs_registry_message(error, error_size, "registry lock %s: %s", lock_path, strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

/* Writes `text` into a new file beside `path` and renames it over `path`.
 * The temporary is created exclusively, never opened if it exists: a name
 * planted there (a hard link to another file, a symbolic link) would have
 * the text written through it. O_EXCL under a fresh name is what mkstemp
 * does, but mkstemp makes the file 0600 whatever the umask, and a new
 * registry gets the usual mode. `mode` is the old file's, or -1 for a new
 * file. */
static int qs_replace(const char* path, const char* text, size_t length, long mode, char* error,
                      size_t error_size) {
  static unsigned long counter = 0;
  char temp[PATH_MAX];
  size_t done = 0;
  int fd = -1;
  int attempt;
  int ok;
  int saved;
  for (attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    struct timespec now;
    char suffix[64];
    clock_gettime(CLOCK_REALTIME, &now);
    snprintf(suffix, sizeof suffix, ".tmp%ld.%lx%lx", (long)getpid(),
             (unsigned long)now.tv_nsec ^ (unsigned long)now.tv_sec, ++counter);
    if (qs_join(temp, sizeof temp, path, suffix, error, error_size) != 0) return -1;
    fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    qs_registry_message(error, error_size, "registry file %s: temporary file: %s", path,
                        strerror(errno));
    return -1;
  }
  /* Set on the open file, so that the text is never readable beyond the mode. */
  ok = mode < 0 || fchmod(fd, (mode_t)mode) == 0;
  while (ok && done < length) {
    const ssize_t n = write(fd, text + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += (size_t)n;
  }
  ok = ok && fsync(fd) == 0;
  saved = errno;
  if (close(fd) != 0 && ok) {
    ok = 0;
    saved = errno;
  }
  if (ok) {
    ok = rename(temp, path) == 0;
    saved = errno;
  }
  if (!ok) {
    unlink(temp);
    qs_registry_message(error, error_size, "registry file %s: %s", path, strerror(saved));
    return -1;
  }
  return 0;
}

/* Whether a line (`length` bytes, no line feed) is an entry of the ProgID or
 * the class id. */
static int qs_line_names(const char* line, size_t length, const char* progid, const char* clsid,
                         char** scratch, size_t* scratch_size) {
  qs_registry_entry entry;
  const char* problem = NULL;
  if (length + 1 > *scratch_size) {
    char* more = (char*)realloc(*scratch, length + 1);
    if (more == NULL) return -1;
    *scratch = more;
    *scratch_size = length + 1;
  }
  memcpy(*scratch, line, length);
  (*scratch)[length] = '\0';
  if (qs_registry_parse_line(*scratch, length, &entry, &problem) != QS_LINE_ENTRY) return 0;
  return qs_registry_same_progid(entry.progid, progid) ||
         qs_registry_same_clsid(entry.clsid, clsid);
}

int qs_registry_rewrite(const char* registry, const char* progid, const char* clsid,
                        const char* library, char* error, size_t error_size) {
  char path[PATH_MAX];
  struct stat st;
  char* text = NULL;
  char* copy = NULL;
  char* kept = NULL;
  char* scratch = NULL;
  size_t scratch_size = 0;
  size_t length = 0;
  size_t kept_length = 0;
  size_t start;
  qs_registry_entry* entries = NULL;
  size_t count = 0;
  int removed = 0;
  int lock = -1;
  int result = -1;
  if (!qs_registry_valid_progid(progid) || !qs_registry_valid_clsid(clsid) ||
      (library != NULL && !qs_registry_valid_path(library))) {
    qs_registry_message(error, error_size,
                        "registry file %s: the entry to write is malformed (ProgID, class id or "
                        "library path)",
                        registry);
    return -1;
  }
  if (qs_resolve(registry, path, sizeof path, error, error_size) != 0) return -1;
  /* Refused before the lock is made beside it or a folder created for it. */
  if (stat(path, &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      qs_registry_message(error, error_size, "registry file %s: %s, not a regular file", path,
                          qs_file_kind(st.st_mode));
      return -1;
    }
  } else if (errno != ENOENT) {
    qs_registry_message(error, error_size, "registry file %s: %s", path, strerror(errno));
    return -1;
  } else if (library == NULL) {
    return 0;
  }
  if (qs_make_parents(path, error, error_size) != 0) return -1;
  lock = qs_lock(path, error, error_size);
  if (lock < 0) return -1;
  /* One read serves the check and the rewrite: a file read twice could
   * differ between the two. */
  if (qs_load(path, &text, &length, &st, error, error_size) != 0) goto done;
  if (text != NULL) {
    copy = (char*)malloc(length + 1);
    if (copy == NULL) goto out_of_memory;
    memcpy(copy, text, length + 1);
    if (qs_parse_text(path, copy, length, &entries, &count, error, error_size) != 0) goto done;
  }
  kept = (char*)malloc(length + 2 +
                       (library ? strlen(progid) + strlen(clsid) + strlen(library) + 3 : 0));
  if (kept == NULL) goto out_of_memory;
  /* Other components' lines are copied byte for byte; only a last line
   * without its line feed gets one, so that an entry can follow it. */
  for (start = 0; start < length;) {
    const char* line = text + start;
    const char* end = (const char*)memchr(line, '\n', length - start);
    const size_t line_length = end ? (size_t)(end - line) : length - start;
    const int ours = qs_line_names(line, line_length, progid, clsid, &scratch, &scratch_size);
    start += line_length + 1;
    if (ours < 0) goto out_of_memory;
    if (ours) {
      removed = 1;
      continue;
    }
    memcpy(kept + kept_length, line, line_length);
    kept_length += line_length;
    kept[kept_length++] = '\n';
  }
  if (library == NULL && !removed) {
    result = 0;
    goto done;
  }
  if (library != NULL) {
    kept_length += (size_t)sprintf(kept + kept_length, "%s\t%s\t%s\n", progid, clsid, library);
  }
  if (qs_replace(path, kept, kept_length, text != NULL ? (long)(st.st_mode & 07777) : -1, error,
                 error_size) == 0) {
    result = 1;
  }
  goto done;
out_of_memory:
  qs_registry_message(error, error_size, "registry file %s: out of memory", path);
done:
  qs_registry_free(entries, count);
  free(scratch);
  free(kept);
  free(copy);
  free(text);
  close(lock);
  return result;
}
