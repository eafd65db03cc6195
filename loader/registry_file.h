#ifndef QUORSTOCK_LOADER_REGISTRY_FILE_H_
#define QUORSTOCK_LOADER_REGISTRY_FILE_H_

/*
 * The component registry file, read by the host-side loader and rewritten by
 * the library's self-registration: one parser, so that both sides agree on
 * what a well-formed entry is. The format is described in
 * quorstock/loader.h. Internal: not installed.
 */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qs_registry_entry {
  char* progid;
  char* clsid;
  char* path;
} qs_registry_entry;

/* Results of qs_registry_parse_line. */
enum { QS_LINE_MALFORMED = -1, QS_LINE_BLANK = 0, QS_LINE_ENTRY = 1 };

/* Parses one line (without its line feed; a trailing carriage return is
 * dropped) of `length` bytes. For an entry, splits `line` in place at the
 * tabs and points the fields of `entry` into it. For a malformed line,
 * *problem names what is wrong (static storage). */
int qs_registry_parse_line(char* line, size_t length, qs_registry_entry* entry,
                           const char** problem);

/* Whether `text` is a well-formed ProgID / class id / library path (absolute,
 * no control character). */
int qs_registry_valid_progid(const char* text);
int qs_registry_valid_clsid(const char* text);
int qs_registry_valid_path(const char* text);
/* Whether two ProgIDs (or two class ids, braces optional) name the same
 * thing: without regard to case. */
int qs_registry_same_progid(const char* a, const char* b);
int qs_registry_same_clsid(const char* a, const char* b);

/* The default registry path (see quorstock/loader.h) into `buffer`. Returns
 * 0, or -1 with a message in `error`. */
int qs_registry_default_path(char* buffer, size_t size, char* error, size_t error_size);

/* Reads and validates the whole file: 0 with the entries (malloc'd, free
 * with qs_registry_free; none for a missing file), or -1 with a message in
 * `error` naming the file and, for a malformed line, its number. Two
 * entries of one ProgID or one class id make the file malformed. */
int qs_registry_read(const char* path, qs_registry_entry** entries, size_t* count, char* error,
                     size_t error_size);
void qs_registry_free(qs_registry_entry* entries, size_t count);

/* Rewrites the registry at `registry` (absolute), or the file its symbolic
 * links lead to, under the lock file beside that file: every entry of
 * `progid` or `clsid` is dropped and, when `library` is not NULL, the entry
 * `progid<TAB>clsid<TAB>library` appended. Other lines stay byte for byte,
 * the file keeps its mode, and the new text replaces the old one by a rename.
 * A malformed file, or one that is not a regular file, is refused unchanged.
 * Returns 1 when the file was rewritten, 0 when there was nothing to remove,
 * or -1 with a message in `error`. */
int qs_registry_rewrite(const char* registry, const char* progid, const char* clsid,
                        const char* library, char* error, size_t error_size);

/* snprintf into an error buffer that may be NULL. */
void qs_registry_message(char* error, size_t error_size, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif /* QUORSTOCK_LOADER_REGISTRY_FILE_H_ */
