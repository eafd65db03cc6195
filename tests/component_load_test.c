/*
 * The component as a host that does not link it sees it: loaded and
 * unloaded again and again without leaving memory behind, and copies of the
 * library file in folders whose names the registry file cannot hold.
 *
 * Usage: component_load_test LIBRARY_FILE TEMP_FOLDER
 */
#define _XOPEN_SOURCE 700

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quorstock/loader.h"
#include "quorstock/quorstock.h"

#include "c_check.h"
#include "c_temp.h"


static int write_registry(const char* registry, const char* library) {
  FILE* f = fopen(registry, "w");
  if (f == NULL) return 0;
  fprintf(f, "%s\t%s\t%s\n", QUORSTOCK_PROGID, QUORSTOCK_CLSID, library);
  return fclose(f) == 0;
}

static int copy_file(const char* from, const char* to) {
  char buffer[65536];
  size_t n;
  int ok = 1;
  FILE* in = fopen(from, "rb");
  FILE* out = in ? fopen(to, "wb") : NULL;
  if (out == NULL) {
    if (in) fclose(in);
    return 0;
  }
  while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) {
    if (fwrite(buffer, 1, n, out) != n) ok = 0;
  }
  fclose(in);
  return fclose(out) == 0 && ok;
}

/* A stock object made and released on a thread that then ends: a thread
 * that used the library keeps it loaded until the thread is gone. */
static void* use_an_object(void* arg) {
  const quorstock_class_object* co = (const quorstock_class_object*)arg;
  quorstock_stock* stock = NULL;
  if (co->create_instance(&stock) == QUORSTOCK_OK) co->stock_release(stock);
  return NULL;
}

static int load_use_unload(const char* registry, const char* library) {
  char error[1024];
  quorstock_component component;
  pthread_t thread;
  void* still;
  if (quorstock_load_component(QUORSTOCK_PROGID, registry, &component, error, sizeof error) !=
      QUORSTOCK_OK) {
    fprintf(stderr, "load: %s\n", error);
    return 0;
  }
  pthread_create(&thread, NULL, use_an_object, (void*)component.class_object);
  pthread_join(thread, NULL);
  if (quorstock_unload_component(&component, error, sizeof error) != QUORSTOCK_OK) {
    fprintf(stderr, "unload: %s\n", error);
    return 0;
  }
  /* Without a real unload the memory check below would prove nothing. */
  still = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  if (still != NULL) {
    dlclose(still);
    fprintf(stderr, "%s stayed loaded\n", library);
    return 0;
  }
  return 1;
}

static void test_unloading_leaves_no_memory_behind(const char* library) {
  char registry[4200];
  size_t before;
  size_t after;
  int round;
  const int kRounds = 32;
  snprintf(registry, sizeof registry, "%s/registry", temp_dir);
  CHECK(write_registry(registry, library), "cannot write %s", registry);
  /* The first rounds settle the loader's and the C library's own caches. */
  for (round = 0; round < 10; ++round) {
    if (!load_use_unload(registry, library)) {
      CHECK(0, "warm-up round %d", round);
      return;
    }
  }
  before = mallinfo2().uordblks;
  for (round = 0; round < kRounds; ++round) {
    if (!load_use_unload(registry, library)) {
      CHECK(0, "round %d", round);
      return;
    }
  }
  after = mallinfo2().uordblks;
  /* The library's handle table alone is well over 100 bytes; what stays
   * below 16 a round is the allocator's own noise. */
  CHECK(after < before + (size_t)kRounds * 16, "%zu bytes in use after %d rounds, %zu before",
        after, kRounds, before);
}

typedef struct path_case {
  const char* folder;
  quorstock_status status;
} path_case;

typedef struct path_run {
  const char* library;
  const path_case* c;
  int index;
} path_run;

/* One case on a thread of its own: the thread-local message of the copy goes
 * with the thread, so that the copy really unloads. */
static void* run_path_case(void* arg) {
  const path_run* run = (const path_run*)arg;
  const int i = run->index;
  char folder[4400];
  char copy[4500];
  char registry[4500];
  char error[1024];
  void* handle;
  union {
    void* object;
    quorstock_status (*function)(const char*);
  } register_server;
  union {
    void* object;
    const char* (*function)(void);
  } last_error;
  quorstock_status status;
  quorstock_component component;
  struct stat st;
  snprintf(folder, sizeof folder, "%s/%s", temp_dir, run->c->folder);
  snprintf(copy, sizeof copy, "%s/libBrelStock.so.1", folder);
  snprintf(registry, sizeof registry, "%s/registry-%d", temp_dir, i);
  if (mkdir(folder, 0700) != 0 || !copy_file(run->library, copy)) {
    CHECK(0, "case %d: cannot copy the library to %s", i, copy);
    return NULL;
  }
  handle = dlopen(copy, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    CHECK(0, "case %d: %s", i, dlerror());
    return NULL;
  }
  register_server.object = dlsym(handle, "quorstock_register_server");
  last_error.object = dlsym(handle, "quorstock_last_error");
  status = register_server.function(registry);
  CHECK(status == run->c->status, "case %d: got %d, want %d (%s)", i, (int)status,
        (int)run->c->status, last_error.function());
  if (run->c->status == QUORSTOCK_OK) {
    /* What was written reads back and leads to the copy. */
    CHECK(quorstock_load_component(QUORSTOCK_PROGID, registry, &component, error, sizeof error) ==
              QUORSTOCK_OK,
          "case %d: %s", i, error);
    if (component.class_object != NULL) {
      CHECK(strcmp(component.class_object->library_path, copy) == 0, "case %d: %s", i,
            component.class_object->library_path);
      quorstock_unload_component(&component, error, sizeof error);
    }
  } else {
    const char* message = last_error.function();
    CHECK(strstr(message, "cannot be registered") != NULL, "case %d: %s", i, message);
    CHECK(strchr(message, '\r') == NULL && strchr(message, '\t') == NULL,
          "case %d: the message shows control characters as they are", i);
    CHECK(stat(registry, &st) != 0, "case %d: a registry file was written", i);
  }
  dlclose(handle);
  return NULL;
}

static void test_library_paths_the_registry_cannot_hold(const char* library) {
  static const path_case cases[] = {
      {"plain folder", QUORSTOCK_OK},
      {"tab\tfolder", QUORSTOCK_REGISTRY_ERROR},
      {"cr\rfolder", QUORSTOCK_REGISTRY_ERROR},
      {"start\001folder", QUORSTOCK_REGISTRY_ERROR},
      {"escape\033folder", QUORSTOCK_REGISTRY_ERROR},
      {"unit\037folder", QUORSTOCK_REGISTRY_ERROR},
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    path_run run;
    pthread_t thread;
    run.library = library;
    run.c = &cases[i];
    run.index = (int)i;
    pthread_create(&thread, NULL, run_path_case, &run);
    pthread_join(thread, NULL);
  }
}

int main(int argc, char** argv) {
  char library[4096];
  if (argc != 3) {
    fprintf(stderr, "usage: component_load_test LIBRARY_FILE TEMP_FOLDER\n");
    return 2;
  }
  if (realpath(argv[1], library) == NULL) {
    perror(argv[1]);
    return 2;
  }
  if (!make_temp_dir(argv[2], "component_load_test")) return 2;

  test_unloading_leaves_no_memory_behind(library);
  test_library_paths_the_registry_cannot_hold(library);

  remove_temp_dir();
  fprintf(stderr, "%s: %d failure(s)\n", argv[0], failures);
  return failures == 0 ? 0 : 1;
}
