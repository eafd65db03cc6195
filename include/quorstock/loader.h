#ifndef QUORSTOCK_LOADER_H_
#define QUORSTOCK_LOADER_H_

/*
 * Host-side creation by ProgID: finds a component in the per-user component
 * registry, loads its library and hands back its class object. A host that
 * uses this links libquorstock_loader.a and -ldl, never the component
 * library itself. Plain C99.
 *
 * The registry file: $QUORSTOCK_REGISTRY when set and not empty; otherwise
 * $XDG_CONFIG_HOME/quorstock/registry when XDG_CONFIG_HOME is an absolute
 * path (a relative one is ignored); otherwise $HOME/.config/quorstock/registry
 * (the account's home folder when HOME is not set). A relative
 * QUORSTOCK_REGISTRY or HOME, like a relative registry path passed to a
 * function, is refused: it would name another file in every working folder.
 * The file is UTF-8 text with one entry per line, three fields separated by
 * one tab each:
 *
 *   ProgID <TAB> class id <TAB> absolute path of the library file
 *
 * e.g. "QuorStock.clsStock\t{6f1c2a7e-...}\t/usr/local/lib/libBrelStock.so.1".
 * Empty lines and lines starting with '#' are ignored. A ProgID is a letter
 * followed by letters, digits, '.' and '_' (at most 39 characters); a class id
 * is a UUID, with or without braces; no line holds a NUL byte, and no entry
 * a control character other than its two tabs (one carriage return before
 * the line feed is dropped). Any other line, or a second entry of one ProgID
 * or class id, makes the whole file malformed: it is refused with a message
 * naming the file and the line. A missing file is an empty registry.
 *
 * Errors: each function that can fail writes a one-line message into
 * `error` (at most `error_size` bytes, NUL-terminated, truncated if need be;
 * `error` may be NULL) and returns the status. On success `error` is left
 * as it was.
 */

#include <stddef.h>

#include "quorstock/quorstock.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A loaded component. `library` is the loader's handle on the library file;
 * `class_object` is valid until quorstock_unload_component succeeds. */
typedef struct quorstock_component {
  void* library;
  const quorstock_class_object* class_object;
} quorstock_component;

/* The path of the registry file as described above, written into `buffer`
 * (`size` bytes). QUORSTOCK_FAILED when no home folder is known, when
 * QUORSTOCK_REGISTRY or HOME is not an absolute path, or when the buffer is
 * too small. */
quorstock_status quorstock_registry_path(char* buffer, size_t size, char* error, size_t error_size);

/* Finds `progid` (without regard to case) in `registry` (an absolute path;
 * NULL: the default file), loads the library the entry names and asks it for
 * the class object of the entry's class id. QUORSTOCK_BAD_ARGUMENT for a
 * relative `registry`, QUORSTOCK_NOT_REGISTERED when there is no entry,
 * QUORSTOCK_REGISTRY_ERROR for a malformed or unreadable file,
 * QUORSTOCK_LOAD_ERROR when the library does not load or serves another
 * class id or interface version. Each successful call loads the library once
 * more; pair it with quorstock_unload_component. */
quorstock_status quorstock_load_component(const char* progid, const char* registry,
                                          quorstock_component* component, char* error,
                                          size_t error_size);

/* Releases the component's library when it can unload (no live object, no
 * lock); otherwise QUORSTOCK_FAILED and the component stays loaded. */
quorstock_status quorstock_unload_component(quorstock_component* component, char* error,
                                            size_t error_size);

#ifdef __cplusplus
}
#endif

#endif /* QUORSTOCK_LOADER_H_ */
