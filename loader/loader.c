/* Loads a component named by ProgID and unloads it again. Loading picks the registry: a caller's
   path must be absolute, and with no path the default one is used. It reads every entry, takes the
   entry whose ProgID matches without regard to ASCII case, and dlopens its library. It then asks
   the library's quorstock_get_class_object for the entry's class id and accepts the class object
   only if its ABI version and size fit. Unloading closes the library only after the class object
   reports it can unload. Every failure writes a message into the caller's error buffer. */
#define _POSIX_C_SOURCE 200809L

#include "quorstock/loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "loader/registry_file.h"

typedef quorstock_status (*qs_get_class_object_fn)(const char*, const quorstock_class_object**);

quorstock_status quorstock_registry_path(char* buffer, size_t size, char* error,
                                         size_t error_size) {
  if (buffer == NULL) {
    qs_registry_message(error, error_size, "no buffer for the registry path");
    return QUORSTOCK_BAD_ARGUMENT;
  }
  return qs_registry_default_path(buffer, size, error, error_size) == 0 ? QUORSTOCK_OK
                                                                        : QUORSTOCK_FAILED;
}

static quorstock_status qs_open_library(const qs_registry_entry* entry,
                                        quorstock_component* component, char* error,
                                        size_t error_size) {
  void* library;
  /* ISO C has no conversion from the void* that dlsym returns to a function pointer, so the union
     reinterprets the same pointer instead. */
  union {
    void* object;
    qs_get_class_object_fn function;
  } symbol;
  const quorstock_class_object* class_object = NULL;
  quorstock_status status;
  /* RTLD_LOCAL: two components may export the same C names. */
  library = dlopen(entry->path, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    const char* why = dlerror();
    qs_registry_message(error, error_size, "%s: cannot load %s: %s", entry->progid, entry->path,
                        why ? why : "unknown reason");
    return QUORSTOCK_LOAD_ERROR;
  }
  symbol.object = dlsym(library, "quorstock_get_class_object");
  if (symbol.object == NULL) {
    qs_registry_message(error, error_size, "%s: %s has no class-object entry", entry->progid,
                        entry->path);
    dlclose(library);
    return QUORSTOCK_LOAD_ERROR;
  }
  status = symbol.function(entry->clsid, &class_object);
  if (status != QUORSTOCK_OK || class_object == NULL) {
    qs_registry_message(error, error_size, "%s: %s does not serve class id %s", entry->progid,
                        entry->path, entry->clsid);
    dlclose(library);
    return QUORSTOCK_LOAD_ERROR;
  }
  /* The version must match exactly, while the size only has to be at least this host's struct, so
     a larger class object still passes. */
  if (class_object->abi_version != QUORSTOCK_ABI_VERSION ||
      class_object->size < sizeof(quorstock_class_object)) {
    qs_registry_message(error, error_size, "%s: %s serves interface version %u, this host needs %d",
                        entry->progid, entry->path, (unsigned)class_object->abi_version,
                        QUORSTOCK_ABI_VERSION);
    /* Each refusal closes the library again, and the component keeps the NULLs set by
       quorstock_load_component. */
    dlclose(library);
    return QUORSTOCK_LOAD_ERROR;
  }
  component->library = library;
  component->class_object = class_object;
  return QUORSTOCK_OK;
}

quorstock_status quorstock_load_component(const char* progid, const char* registry,
                                          quorstock_component* component, char* error,
                                          size_t error_size) {
  char default_path[PATH_MAX];
  qs_registry_entry* entries = NULL;
  size_t count = 0;
  size_t i;
  /* Stays QUORSTOCK_NOT_REGISTERED when no entry matches, including a missing registry file, which
     reads as zero entries. */
  quorstock_status status = QUORSTOCK_NOT_REGISTERED;
  if (progid == NULL || component == NULL) {
    qs_registry_message(error, error_size, "no ProgID or no component to fill");
    return QUORSTOCK_BAD_ARGUMENT;
  }
  /* Cleared first, so every failure leaves both fields NULL, and quorstock_unload_component
     refuses such a component. */
  component->library = NULL;
  component->class_object = NULL;
  if (registry == NULL) {
    if (qs_registry_default_path(default_path, sizeof default_path, error, error_size) != 0) {
      return QUORSTOCK_REGISTRY_ERROR;
    }
    registry = default_path;
  } else if (registry[0] != '/') {
    qs_registry_message(error, error_size, "the registry path is not absolute: %s", registry);
    return QUORSTOCK_BAD_ARGUMENT;
  }
  if (qs_registry_read(registry, &entries, &count, error, error_size) != 0) {
    return QUORSTOCK_REGISTRY_ERROR;
  }
  for (i = 0; i < count; ++i) {
    if (qs_registry_same_progid(entries[i].progid, progid)) {
      status = qs_open_library(&entries[i], component, error, error_size);
      /* The first match is the only one, because qs_registry_read refuses a file that names a
         ProgID twice. */
      break;
    }
  }
  /* i reaches count only without a break, so a failure from qs_open_library keeps its own message. */
  if (i == count) {
    qs_registry_message(error, error_size, "%s is not registered in %s", progid, registry);
  }
  /* Safe to free here: the component points only at the dlopen handle and the class object, never
     into the entries. */
  qs_registry_free(entries, count);
  return status;
}

quorstock_status quorstock_unload_component(quorstock_component* component, char* error,
                                            size_t error_size) {
  if (component == NULL || component->library == NULL || component->class_object == NULL) {
    qs_registry_message(error, error_size, "the component is not loaded");
    return QUORSTOCK_BAD_ARGUMENT;
  }
  /* Closing while objects or a lock are live would unmap the code those objects still run. */
  if (!component->class_object->can_unload()) {
    qs_registry_message(error, error_size, "%s still has %d live objects or a lock",
                        component->class_object->progid,
                        (int)component->class_object->object_count());
    return QUORSTOCK_FAILED;
  }
  dlclose(component->library);
  /* Cleared so that a second unload fails with QUORSTOCK_BAD_ARGUMENT instead of closing the
     handle twice. */
  component->library = NULL;
  component->class_object = NULL;
  return QUORSTOCK_OK;
}
