#ifndef QUORSTOCK_TESTS_C_TEMP_H_
#define QUORSTOCK_TESTS_C_TEMP_H_

/* The scratch folder of a C test, under the folder ctest hands it, and the
   demo account some of them work on. The folder stays behind when a check
   failed, for a look at what the test left. Include after c_check.h. */

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static char temp_dir[4096];

/* Makes PARENT/TEST.PID; 0 (with the reason on stderr) when it cannot. */
static inline int make_temp_dir(const char* parent, const char* test) {
  snprintf(temp_dir, sizeof temp_dir, "%s/%s.%ld", parent, test, (long)getpid());
  mkdir(parent, 0700);
  if (mkdir(temp_dir, 0700) != 0) {
    perror(temp_dir);
    return 0;
  }
  return 1;
}

/* Has the command under test make a demo account in the file `path`; 0 when
   it cannot. */
static inline int make_demo_account(const char* command_path, const char* path) {
  char command[8800];
  snprintf(command, sizeof command, "'%s' --db '%s' init --demo >/dev/null", command_path, path);
  if (system(command) != 0) {
    fprintf(stderr, "cannot create the demo account: %s\n", command);
    return 0;
  }
  return 1;
}

static inline void remove_temp_dir(void) {
  char command[4200];
  snprintf(command, sizeof command, "rm -rf '%s'", temp_dir);
  if (failures == 0 && system(command) != 0) fprintf(stderr, "note: %s failed\n", command);
}

#endif /* QUORSTOCK_TESTS_C_TEMP_H_ */
