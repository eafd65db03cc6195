/*
 * The registry file's reader and rewrite, below the C interface: duplicate
 * keys in files of any size, read errors, and what a rewrite keeps.
 *
 * Usage: registry_file_test TEMP_FOLDER
 */
#define _POSIX_C_SOURCE 200809L

#include "loader/registry_file.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "c_check.h"
#include "c_temp.h"


static void write_file(const char* path, const char* text) {
  FILE* f = fopen(path, "w");
  CHECK(f != NULL, "cannot write %s", path);
  if (f == NULL) return;
  fputs(text, f);
  fclose(f);
}

/* The whole file, malloc'd; NULL when it cannot be read. */
static char* read_file(const char* path) {
  FILE* f = fopen(path, "rb");
  char* text;
  size_t n;
  if (f == NULL) return NULL;
  text = (char*)malloc(65536);
  n = text ? fread(text, 1, 65535, f) : 0;
  if (text) text[n] = '\0';
  fclose(f);
  return text;
}

/* Two entries of one key, however spelt, make the file malformed at the
 * second; keys that merely look alike do not. */
static void test_duplicates(void) {
  char path[4200];
  char error[1024];
  qs_registry_entry* entries;
  size_t count;
  size_t i;
  struct dup_case {
    const char* content;
    const char* message; /* NULL: well formed */
  } cases[] = {
      {"A.b\t{00000000-0000-0000-0000-000000000001}\t/x.so\n"
       "# a comment between\n"
       "a.B\t{00000000-0000-0000-0000-000000000002}\t/y.so\n",
       "line 3: ProgID or class id registered twice"},
      {"A.b\t{0000000a-0000-0000-0000-000000000001}\t/x.so\n"
       "C.d\t0000000A-0000-0000-0000-000000000001\t/y.so\n",
       "line 2: ProgID or class id registered twice"},
      {"A.b\t{00000000-0000-0000-0000-000000000001}\t/x.so\n"
       "A.bc\t{00000000-0000-0000-0000-000000000010}\t/x.so\n"
       "A_b\t{10000000-0000-0000-0000-000000000000}\t/x.so\n",
       NULL},
  };
  snprintf(path, sizeof path, "%s/duplicates", temp_dir);
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    int result;
    write_file(path, cases[i].content);
    error[0] = '\0';
    result = qs_registry_read(path, &entries, &count, error, sizeof error);
    if (cases[i].message == NULL) {
      CHECK(result == 0 && count == 3, "case %d: %d entries, %s", (int)i, (int)count, error);
    } else {
      CHECK(result == -1 && strstr(error, cases[i].message) != NULL, "case %d: %s", (int)i, error);
    }
    qs_registry_free(entries, count);
  }
}

/* A registry of 100,000 entries is read in one pass: checked pair by pair
 * it took minutes. The duplicate at the end is the last key to be checked. */
static void test_many_entries(void) {
  enum { kEntries = 100000 };
  char path[4200];
  char error[1024];
  qs_registry_entry* entries;
  size_t count;
  size_t i;
  int pass;
  FILE* f;
  snprintf(path, sizeof path, "%s/many", temp_dir);
  for (pass = 0; pass < 2; ++pass) {
    f = fopen(path, "w");
    CHECK(f != NULL, "cannot write %s", path);
    if (f == NULL) return;
    for (i = 0; i < kEntries; ++i) {
      fprintf(f, "Component%06lu.Class\t{00000000-0000-4000-8000-%012lx}\t/opt/c%lu.so\n",
              (unsigned long)i, (unsigned long)i, (unsigned long)i);
    }
    if (pass == 1) fprintf(f, "Other.Class\t00000000-0000-4000-8000-%012lX\t/x.so\n", 77777ul);
    fclose(f);
    error[0] = '\0';
    if (pass == 0) {
      CHECK(qs_registry_read(path, &entries, &count, error, sizeof error) == 0 && count == kEntries,
            "%d entries: %s", (int)count, error);
      if (count == kEntries) {
        CHECK(strcmp(entries[kEntries - 1].progid, "Component099999.Class") == 0, "%s",
              entries[kEntries - 1].progid);
      }
    } else {
      CHECK(qs_registry_read(path, &entries, &count, error, sizeof error) == -1 && count == 0,
            "a duplicate class id went unnoticed");
      CHECK(strstr(error, "line 100001: ProgID or class id registered twice") != NULL, "%s", error);
    }
    qs_registry_free(entries, count);
  }
}

/* A read that fails is reported with its cause, never taken for the end of
 * the file: a rewrite would then drop the lines after it. /proc/self/mem is
 * a regular file whose first page cannot be read. */
static void test_read_error(void) {
  char error[1024];
  qs_registry_entry* entries;
  size_t count;
  struct stat st;
  CHECK(stat("/proc/self/mem", &st) == 0 && S_ISREG(st.st_mode),
        "no /proc/self/mem to read errors from");
  CHECK(qs_registry_read("/proc/self/mem", &entries, &count, error, sizeof error) == -1,
        "a read error was taken for the end of the file");
  CHECK(strstr(error, "/proc/self/mem") != NULL && strstr(error, strerror(EIO)) != NULL, "%s",
        error);
}

/* What a rewrite keeps of the text around the entry it writes or drops. */
static void test_rewrite_keeps_other_lines(void) {
  static const char kEntry[] =
      "QuorStock.clsStock\t{6f1c2a7e-3b9d-4e52-a8c4-0d7e5b91f3a6}\t/l.so\n";
  char path[4200];
  char error[1024];
  size_t i;
  struct rewrite_case {
    const char* before; /* NULL: no file */
    int add;
    int result;
    const char* after; /* NULL: no file */
  } cases[] = {
      {NULL, 1, 1, kEntry},
      {NULL, 0, 0, NULL},
      {"# mine\r\nOther.X\t{00000000-0000-0000-0000-000000000001}\t/o.so", 1, 1,
       "# mine\r\nOther.X\t{00000000-0000-0000-0000-000000000001}\t/o.so\n" /* then */ "%s"},
      {"quorstock.CLSSTOCK\t{00000000-0000-0000-0000-000000000001}\t/old.so\n\n# end\n", 1, 1,
       "\n# end\n%s"},
      {"Other.X\t{6F1C2A7E-3B9D-4E52-A8C4-0D7E5B91F3A6}\t/o.so\n# end\n", 0, 1, "# end\n"},
      {"# nothing of ours\n", 0, 0, "# nothing of ours\n"},
      {"Other.X\tnot-a-uuid\t/o.so\n", 1, -1, "Other.X\tnot-a-uuid\t/o.so\n"},
  };
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct rewrite_case* c = &cases[i];
    char expected[1024];
    char* text;
    int result;
    snprintf(path, sizeof path, "%s/rewrite-%d/registry", temp_dir, (int)i);
    if (c->before != NULL) {
      char folder[4200];
      snprintf(folder, sizeof folder, "%s/rewrite-%d", temp_dir, (int)i);
      mkdir(folder, 0700);
      write_file(path, c->before);
    }
    error[0] = '\0';
    result =
        qs_registry_rewrite(path, "QuorStock.clsStock", "{6f1c2a7e-3b9d-4e52-a8c4-0d7e5b91f3a6}",
                            c->add ? "/l.so" : NULL, error, sizeof error);
    CHECK(result == c->result, "case %d: %d, want %d (%s)", (int)i, result, c->result, error);
    if (c->result < 0) CHECK(strstr(error, "line 1") != NULL, "case %d: %s", (int)i, error);
    if (c->after != NULL) snprintf(expected, sizeof expected, c->after, kEntry);
    text = read_file(path);
    CHECK(c->after == NULL ? text == NULL : text != NULL && strcmp(text, expected) == 0,
          "case %d: '%s'", (int)i, text ? text : "(no file)");
    free(text);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: registry_file_test TEMP_FOLDER\n");
    return 2;
  }
  if (!make_temp_dir(argv[1], "registry_file_test")) return 2;
  test_duplicates();
  test_many_entries();
  test_read_error();
  test_rewrite_keeps_other_lines();
  remove_temp_dir();
  fprintf(stderr, "%s: %d failure(s)\n", argv[0], failures);
  return failures == 0 ? 0 : 1;
}
