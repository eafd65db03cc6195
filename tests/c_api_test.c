/*
 * The C interface from real C: every call, bad handles, wrong argument
 * counts and types, failures as statuses with messages, the global object
 * per thread, the host's transactions, the statement trace, what a call
 * showed, registration and loading by ProgID.
 *
 * Usage: c_api_test QUORSTOCK_COMMAND TEMP_FOLDER
 */
#define _POSIX_C_SOURCE 200809L

#include <ctype.h>
#include <errno.h>
#include <locale.h>
#include <pthread.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "c_check.h"
#include "c_temp.h"
#include "c_values.h"
#include "quorstock/loader.h"
#include "quorstock/quorstock.h"

/* Evaluates the call exactly once into got_, so a call with side effects runs only once. On a
   mismatch the message carries the call's source text, both status names and the thread's last
   error text, which is often the only place the library's reason for an unexpected status can be
   seen. */
#define CHECK_STATUS(call, expected)                                                          \
  do {                                                                                        \
    quorstock_status got_ = (call);                                                           \
    CHECK(got_ == (expected), "%s: got %s, want %s (%s)", #call, quorstock_status_name(got_), \
          quorstock_status_name(expected), quorstock_last_error());                           \
  } while (0)

/* Path of the demo account that main builds in the temporary folder. Most tests open their kits on
   it and rely on its demo data, such as item A01 in warehouse 01 and receipt rows 501 to 503.
   Tests that change data build files of their own instead. */
static char db_path[4200];

/* ---- a recording message box ---- */

typedef struct recorded_box {
  /* Filled by record_box. count is how many messages the library asked to show since the struct
     was last zeroed. text and title keep only the latest message, cut to their buffer sizes. */
  int count;
  char text[1024];
  char title[256];
  int32_t buttons;
  int32_t icon;
  /* A nonzero answer overrides the per-button default in record_box; test_error_module sets ABORT
     to steer the error module's choice. */
  int32_t answer; /* 0: the first button of the set */
} recorded_box;

/* Message-box callback handed to the library with a recorded_box as user_data. It records the
   latest message and answers at once, without any user, so a test can check both what was shown
   and how the library goes on after each answer. */
static int32_t record_box(void* user_data, const char* text, int32_t buttons, int32_t icon,
                          const char* title) {
  recorded_box* box = (recorded_box*)user_data;
  ++box->count;
  /* snprintf with "%s" copies and truncates safely, so an overlong message cannot overrun the
     fixed buffers. */
  snprintf(box->text, sizeof box->text, "%s", text);
  snprintf(box->title, sizeof box->title, "%s", title);
  box->buttons = buttons;
  box->icon = icon;
  /* A preset answer wins. Otherwise the first button of each set is chosen: an abort/retry/ignore
     box is answered with abort, a yes/no or yes/no/cancel box with yes, and retry/cancel with
     retry. */
  if (box->answer != 0) return box->answer;
  switch (buttons) {
    case QUORSTOCK_BUTTONS_ABORT_RETRY_IGNORE:
      return QUORSTOCK_ANSWER_ABORT;
    case QUORSTOCK_BUTTONS_YES_NO_CANCEL:
    case QUORSTOCK_BUTTONS_YES_NO:
      return QUORSTOCK_ANSWER_YES;
    case QUORSTOCK_BUTTONS_RETRY_CANCEL:
      return QUORSTOCK_ANSWER_RETRY;
    default:
      return QUORSTOCK_ANSWER_OK;
  }
}

/* ---- tests ---- */

static void test_identity_and_status_names(void) {
  int32_t s;
  /* The library must report some version text; its exact value is compared with the project
     version below. */
  CHECK(strcmp(quorstock_version(), "") != 0, "empty version");
  {
    /* The header, the library and the project agree on the version. */
    int major = -1, minor = -1, patch = -1;
    /* The project version must parse as three dot-separated integers, which feed the numeric check
       below. */
    CHECK(sscanf(QUORSTOCK_PROJECT_VERSION, "%d.%d.%d", &major, &minor, &patch) == 3,
          "project version '%s'", QUORSTOCK_PROJECT_VERSION);
    CHECK(strcmp(QUORSTOCK_VERSION, QUORSTOCK_PROJECT_VERSION) == 0 &&
              strcmp(quorstock_version(), QUORSTOCK_PROJECT_VERSION) == 0,
          "header %s, library %s, project %s", QUORSTOCK_VERSION, quorstock_version(),
          QUORSTOCK_PROJECT_VERSION);
    /* The numeric version packs the three parts at 1000 each. A project version 1.2.3 gives
       (1*1000+2)*1000+3 = 1002003, and both the header macro and the library must report that
       number. */
    CHECK(QUORSTOCK_VERSION_NUMBER == (major * 1000 + minor) * 1000 + patch &&
              quorstock_libversion_number() == QUORSTOCK_VERSION_NUMBER,
          "header %ld, library %ld, project %s", (long)QUORSTOCK_VERSION_NUMBER,
          (long)quorstock_libversion_number(), QUORSTOCK_PROJECT_VERSION);
  }
  /* Every status from QUORSTOCK_OK through QUORSTOCK_SHOWN_FAILURE must have its own QUORSTOCK_
     name. The loop relies on the statuses forming one contiguous range of integers. */
  for (s = QUORSTOCK_OK; s <= QUORSTOCK_SHOWN_FAILURE; ++s) {
    CHECK(strncmp(quorstock_status_name(s), "QUORSTOCK_", 10) == 0 &&
              strcmp(quorstock_status_name(s), "QUORSTOCK_UNKNOWN") != 0,
          "status %d has no name", (int)s);
  }
  /* Values outside that range, below or above, fall back to the single unknown name instead of
     failing or returning NULL. */
  CHECK(strcmp(quorstock_status_name(-1), "QUORSTOCK_UNKNOWN") == 0, "-1");
  CHECK(strcmp(quorstock_status_name(99), "QUORSTOCK_UNKNOWN") == 0, "99");
}

static void test_kits(void) {
  /* Starts from a non-NULL pointer, the variable's own address, so the check after the failed open
     proves the library writes NULL rather than leaving the handle untouched. */
  quorstock_kit* kit = (quorstock_kit*)&kit;
  char bad_target[4200];
  /* A target in a folder that does not exist must fail with a message, not yield a handle. */
  snprintf(bad_target, sizeof bad_target, "%s/no/such/folder/x.db", temp_dir);
  CHECK_STATUS(quorstock_kit_open(bad_target, &kit), QUORSTOCK_FAILED);
  CHECK(kit == NULL, "a failed open leaves a handle");
  /* The thread's last error text must explain the failure even though no kit exists to hold it. */
  CHECK(strlen(quorstock_last_error()) > 0, "no message for a target that cannot be opened");
  /* A mistyped name in a folder that exists: refused, and no file made. */
  snprintf(bad_target, sizeof bad_target, "%s/typo.db", temp_dir);
  CHECK_STATUS(quorstock_kit_open(bad_target, &kit), QUORSTOCK_FAILED);
  CHECK(kit == NULL, "a failed open leaves a handle");
  /* The failure carries number 3146. The access check that follows makes sure a mistyped name
     never leaves a new, empty account file behind. */
  CHECK(quorstock_last_error_number() == 3146, "number %d", (int)quorstock_last_error_number());
  CHECK(access(bad_target, F_OK) != 0, "opening %s created it", bad_target);
  /* A missing path or a missing out-pointer is an argument error, which is a different status from
     a failed open. */
  CHECK_STATUS(quorstock_kit_open(NULL, &kit), QUORSTOCK_BAD_ARGUMENT);
  CHECK_STATUS(quorstock_kit_open(db_path, NULL), QUORSTOCK_BAD_ARGUMENT);

  CHECK_STATUS(quorstock_kit_open(db_path, &kit), QUORSTOCK_OK);
  CHECK(kit != NULL, "no kit");
  /* A fresh kit reports an empty error text, so any text seen later comes from a call made on it. */
  CHECK(strcmp(quorstock_kit_error(kit), "") == 0, "a new kit has an error");
  CHECK_STATUS(quorstock_kit_release(kit), QUORSTOCK_OK);
  /* Releasing the same handle twice is detected. The second release answers QUORSTOCK_BAD_HANDLE
     and names the kit in the thread's message. Even a released handle still yields a non-empty
     error text instead of failing. */
  CHECK_STATUS(quorstock_kit_release(kit), QUORSTOCK_BAD_HANDLE);
  CHECK(strstr(quorstock_last_error(), "kit") != NULL, "%s", quorstock_last_error());
  CHECK(strlen(quorstock_kit_error(kit)) > 0, "no text for a released kit");
  /* Releasing NULL is accepted as a no-op, so cleanup code may release unconditionally. */
  CHECK_STATUS(quorstock_kit_release(NULL), QUORSTOCK_OK);
}

/* One row of the table driven by test_calls_by_name. It holds the operation name and up to ten
   arguments, of which count are passed. It then gives either the expected failure status with its
   number, or the expected result kind with a number or text to compare. */
typedef struct call_case {
  const char* name;
  quorstock_value args[10];
  int32_t count;
  quorstock_status status;
  int32_t number;      /* the failure number on a failed call */
  int32_t result_kind; /* on success */
  /* Compared only for QUORSTOCK_INT32 results, after conversion to int32_t; for double results
     only the kind is checked. */
  double result_number;
  /* NULL skips the text comparison. */
  const char* result_text;
} call_case;

/* Runs every call through one stock object. The steps are: a call before Init, Init on the demo
   kit, the case table, written-back arguments by dispatch id, malformed calls, and Init through
   the table with a second kit. */
static void test_calls_by_name(void) {
  quorstock_kit* kit = NULL;
  quorstock_stock* stock = NULL;
  recorded_box box;
  int32_t opened = 0;
  size_t i;
  /* Every case runs on the same initialised object. The first two rows show that operation names
     are matched without regard to case. Rows that set no number, like the NULL-handle ones, expect
     the thread's error number to be 0. */
  call_case cases[] = {
      {.name = "giStrsQuanDecDgt",
       .status = QUORSTOCK_OK,
       .result_kind = QUORSTOCK_INT32,
       .result_number = 2},
      {.name = "GISTRSQUANDECDGT",
       .status = QUORSTOCK_OK,
       .result_kind = QUORSTOCK_INT32,
       .result_number = 2},
      {.name = "GetInformation",
       .args = {text_value("ST"), text_value("sCanUseQuantity")},
       .count = 2,
       .status = QUORSTOCK_OK,
       .result_kind = QUORSTOCK_TEXT,
       .result_text = "ISNULL(iQuantity,0)-ISNULL(fOutQuantity,0)"},
      {.name = "GetInformation",
       .args = {text_value("AA"), text_value("iNumDecDgt")},
       .count = 2,
       .status = QUORSTOCK_OK,
       .result_kind = QUORSTOCK_TEXT,
       .result_text = "2"},
      {.name = "GetQuantity",
       .args = {text_value("01"), text_value(""), text_value(""), text_value("")},
       .count = 4,
       .status = QUORSTOCK_OK,
       .result_kind = QUORSTOCK_DOUBLE},
      /* A failure the operation passes on. */
      {.name = "GetInformation",
       .args = {text_value("AA"), text_value("NoSuchOption")},
       .count = 2,
       .status = QUORSTOCK_FAILED,
       .number = 3021},
      {.name = "NoSuchOperation", .status = QUORSTOCK_UNKNOWN_OPERATION, .number = 438},
      {.name = "GetInformation",
       .args = {text_value("AA")},
       .count = 1,
       .status = QUORSTOCK_WRONG_ARGUMENT_COUNT,
       .number = 450},
      {.name = "giNumDecDgt",
       .args = {text_value("x")},
       .count = 1,
       .status = QUORSTOCK_WRONG_ARGUMENT_COUNT,
       .number = 450},
      /* A NULL handle is no kit at all, wherever it stands. */
      {.name = "GetInformation",
       .args = {text_value("AA"), object_value(NULL)},
       .count = 2,
       .status = QUORSTOCK_BAD_HANDLE},
      /* A value where the kit belongs: 13, as through the operation table. */
      {.name = "Init",
       .args = {text_value("kit")},
       .count = 1,
       .status = QUORSTOCK_TYPE_MISMATCH,
       .number = 13},
      {.name = "Init",
       .args = {int_value(QUORSTOCK_NULL, 0)},
       .count = 1,
       .status = QUORSTOCK_TYPE_MISMATCH,
       .number = 13},
      {.name = "Init", .status = QUORSTOCK_WRONG_ARGUMENT_COUNT, .number = 450},
      {.name = "Init",
       .args = {object_value((quorstock_kit*)0x1234)},
       .count = 1,
       .status = QUORSTOCK_BAD_HANDLE},
      {.name = "GetTopAndLowStock",
       .args = {text_value("A01"), text_value("abc"), double_value(0), double_value(0)},
       .count = 4,
       .status = QUORSTOCK_TYPE_MISMATCH,
       .number = 13},
      {.name = "GetTopAndLowStock",
       .args = {text_value("A01"), int_value(QUORSTOCK_NULL, 0), double_value(0), double_value(0)},
       .count = 4,
       .status = QUORSTOCK_TYPE_MISMATCH,
       .number = 94},
      {.name = "CheckSafeLowTopStock",
       .args = {text_value("01"), text_value("A01"), text_value(""), text_value(""),
                double_value(1), double_value(0), double_value(0),
                int_value(QUORSTOCK_INT16, 40000)},
       .count = 8,
       .status = QUORSTOCK_TYPE_MISMATCH,
       .number = 6},
      {.name = "GetInformation",
       .args = {int_value(99, 0), text_value("x")},
       .count = 2,
       .status = QUORSTOCK_BAD_ARGUMENT},
  };

  /* Zeroed so that count starts at 0 and answer at 0, letting record_box choose the default answer
     for each button set. */
  memset(&box, 0, sizeof box);
  CHECK_STATUS(quorstock_kit_open(db_path, &kit), QUORSTOCK_OK);
  CHECK_STATUS(quorstock_stock_create(&stock), QUORSTOCK_OK);
  /* The recorder must be in place before the first call, so the uninitialised call below shows
     into it rather than into a default box. */
  CHECK_STATUS(quorstock_stock_set_message_box(stock, record_box, &box), QUORSTOCK_OK);

  /* Before Init an operation shows the object-not-set failure and answers 0. */
  {
    quorstock_value args[4];
    quorstock_value result;
    args[0] = text_value("01");
    args[1] = text_value("A01");
    args[2] = text_value("");
    args[3] = text_value("");
    /* Calling before Init still answers QUORSTOCK_OK. The failure is shown through the box
       instead: count 1, an object-not-set text under the title QuorStock in a plain OK box without
       an icon. */
    CHECK_STATUS(quorstock_call(stock, "GetQuantity", args, 4, &result), QUORSTOCK_OK);
    /* The answer of a failed operation is its default, a double 0. */
    CHECK(result.kind == QUORSTOCK_DOUBLE && result.number == 0, "kind %d", (int)result.kind);
    CHECK(box.count == 1 && strstr(box.text, "Object variable") != NULL, "%d %s", box.count,
          box.text);
    CHECK(strcmp(box.title, "QuorStock") == 0 && box.buttons == QUORSTOCK_BUTTONS_OK &&
              box.icon == QUORSTOCK_ICON_NONE,
          "%s",
          box.title);
  }

  /* opened comes back as -1, the boolean true of this interface, meaning the account was opened. */
  CHECK_STATUS(quorstock_stock_init(stock, kit, &opened), QUORSTOCK_OK);
  CHECK(opened == -1, "Init gave %d", (int)opened);
  /* The object holds the kit: the host may drop its handle. */
  CHECK_STATUS(quorstock_kit_release(kit), QUORSTOCK_OK);

  /* Each case starts from a zeroed result with kind -1, a kind no call produces, so a failed call
     that wrote its result is caught. */
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    call_case* c = &cases[i];
    quorstock_value result;
    quorstock_status status;
    memset(&result, 0, sizeof result);
    result.kind = -1;
    /* The argument array is passed as the case holds it; written-back arguments may change it, and
       no case is run twice. */
    status = quorstock_call(stock, c->name, c->args, c->count, &result);
    CHECK(status == c->status, "case %d %s: got %s, want %s (%s)", (int)i, c->name,
          quorstock_status_name(status), quorstock_status_name(c->status), quorstock_last_error());
    /* On a failure the thread's message must be non-empty and carry the case's number. The
       object's own error text must equal it. For example, the NoSuchOperation row leaves 438 and
       the same text in both places. */
    if (status != QUORSTOCK_OK) {
      CHECK(strlen(quorstock_last_error()) > 0, "case %d: no message", (int)i);
      CHECK(quorstock_last_error_number() == c->number, "case %d: number %d, want %d", (int)i,
            (int)quorstock_last_error_number(), (int)c->number);
      CHECK(strcmp(quorstock_stock_error(stock), quorstock_last_error()) == 0,
            "case %d: the object's message '%s' differs", (int)i, quorstock_stock_error(stock));
      /* A failed call must not have written its result, even partly. */
      CHECK(result.kind == -1, "case %d: a failed call wrote its result", (int)i);
      continue;
    }
    CHECK(result.kind == c->result_kind, "case %d: kind %d", (int)i, (int)result.kind);
    /* Integer results are compared by value. Other kinds are left to the text check or, for
       doubles, to the kind alone. */
    if (c->result_kind == QUORSTOCK_INT32) {
      CHECK(result.integer == (int32_t)c->result_number, "case %d: %d", (int)i,
            (int)result.integer);
    }
    if (c->result_text != NULL) {
      CHECK(result.text != NULL && strcmp(result.text, c->result_text) == 0, "case %d: '%s'",
            (int)i, result.text ? result.text : "(null)");
    }
  }

  /* Written-back arguments, by dispatch id; optional ones left out or Empty. */
  {
    /* Looks the operation up by a lower-case name to get its dispatch id, then calls by id. The
       block is skipped if the lookup fails, so a missing entry is reported once rather than as a
       string of faults. */
    int32_t dispid = 0;
    quorstock_value args[9];
    quorstock_value result;
    const quorstock_status found = quorstock_find_operation("gettopandlowstock", &dispid);
    CHECK(found == QUORSTOCK_OK, "GetTopAndLowStock is not in the table");
    if (found == QUORSTOCK_OK) {
      /* Arguments 1 to 3 go in as -1 or as text and must come back as doubles 500, 50 and 20. The
         call writes by-reference arguments back and converts their kind, even the text "-1". The
         first, read-only argument keeps its text. */
      args[0] = text_value("A01");
      args[1] = double_value(-1);
      args[2] = text_value("-1");
      args[3] = double_value(-1);
      CHECK_STATUS(quorstock_call_id(stock, dispid, args, 4, &result), QUORSTOCK_OK);
      CHECK(result.kind == QUORSTOCK_INT16 && result.integer == 0, "result %d", (int)result.kind);
      CHECK(args[0].kind == QUORSTOCK_TEXT && strcmp(args[0].text, "A01") == 0,
            "a read-only argument was written");
      /* 500, 50 and 20 are the demo account's top, safe and low figures for item A01. */
      CHECK(args[1].kind == QUORSTOCK_DOUBLE && args[1].number == 500, "dblTop %g", args[1].number);
      CHECK(args[2].kind == QUORSTOCK_DOUBLE && args[2].number == 50, "dblSafe kind %d",
            (int)args[2].kind);
      CHECK(args[3].kind == QUORSTOCK_DOUBLE && args[3].number == 20, "dblLow %g", args[3].number);
    }
    CHECK_STATUS(quorstock_find_operation("CheckSafeLowTopStock", &dispid), QUORSTOCK_OK);
    {
      /* Nine arguments. The optional eighth is passed as Empty and must come back untouched; the
         seventh and ninth are written back. A quantity of 100000 makes the check answer 1. */
      args[0] = text_value("01");
      args[1] = text_value("A01");
      args[2] = text_value("");
      args[3] = text_value("");
      args[4] = double_value(100000);
      args[5] = double_value(0);
      args[6] = double_value(0);
      args[7] = int_value(QUORSTOCK_EMPTY, 0);
      args[8] = double_value(-1);
      CHECK_STATUS(quorstock_call(stock, "CheckSafeLowTopStock", args, 9, &result), QUORSTOCK_OK);
      CHECK(result.kind == QUORSTOCK_INT16 && result.integer == 1, "result %d",
            (int)result.integer);
      CHECK(args[6].kind == QUORSTOCK_DOUBLE && args[6].number == 500, "dblAllowQuantity %g",
            args[6].number);
      CHECK(args[7].kind == QUORSTOCK_EMPTY, "a read-only optional argument was written");
      CHECK(args[8].kind == QUORSTOCK_DOUBLE && args[8].number >= 0, "dblCurSumQuantity");
      /* The same call with only the seven leading arguments and no result pointer is accepted:
         trailing optional arguments may be left out and the result is optional. */
      CHECK_STATUS(quorstock_call(stock, "CheckSafeLowTopStock", args, 7, NULL), QUORSTOCK_OK);
    }
  }

  /* Malformed calls. */
  {
    quorstock_value result;
    /* A NULL name, a NULL argument array with a nonzero count, and a negative count are all
       argument errors raised before dispatch. */
    CHECK_STATUS(quorstock_call(stock, NULL, NULL, 0, &result), QUORSTOCK_BAD_ARGUMENT);
    CHECK_STATUS(quorstock_call(stock, "GetInformation", NULL, 2, &result), QUORSTOCK_BAD_ARGUMENT);
    CHECK_STATUS(quorstock_call(stock, "giNumDecDgt", NULL, -1, &result), QUORSTOCK_BAD_ARGUMENT);
    /* An unknown dispatch id is named in the message as eight hexadecimal digits, so 0x12345
       appears as 0x00012345. */
    CHECK_STATUS(quorstock_call_id(stock, 0x12345, NULL, 0, &result), QUORSTOCK_UNKNOWN_OPERATION);
    CHECK(strstr(quorstock_last_error(), "0x00012345") != NULL, "%s", quorstock_last_error());
    /* This id reaches the operation giNumDecDgt names, which answers INT32 2 on the demo account. */
    CHECK_STATUS(quorstock_call_id(stock, 0x60030044, NULL, 0, &result), QUORSTOCK_OK);
    CHECK(result.kind == QUORSTOCK_INT32 && result.integer == 2, "giNumDecDgt by id");
  }

  /* Init through the table, with the kit as an Object argument. */
  {
    quorstock_value arg;
    quorstock_value result;
    quorstock_kit* second = NULL;
    quorstock_value lookup[2];
    /* A second kit lets Init be called through the generic table with the kit as an Object
       argument, where it answers a BOOLEAN -1. */
    CHECK_STATUS(quorstock_kit_open(db_path, &second), QUORSTOCK_OK);
    arg = object_value(second);
    CHECK_STATUS(quorstock_call(stock, "init", &arg, 1, &result), QUORSTOCK_OK);
    CHECK(result.kind == QUORSTOCK_BOOLEAN && result.integer == -1, "Init by name %d",
          (int)result.integer);
    /* The kit where a text belongs is the same fault the other way round. */
    lookup[0] = text_value("AA");
    /* The kit passed where GetInformation expects text is refused with type mismatch 13, the
       reverse of the text-for-kit rows of the case table. */
    lookup[1] = object_value(second);
    CHECK_STATUS(quorstock_call(stock, "GetInformation", lookup, 2, &result),
                 QUORSTOCK_TYPE_MISMATCH);
    CHECK(quorstock_last_error_number() == 13, "number %d", (int)quorstock_last_error_number());
    /* Released while the object was last initialised on it, just as the first kit was released
       after Init. */
    CHECK_STATUS(quorstock_kit_release(second), QUORSTOCK_OK);
  }

  /* Clearing the callback drops the object's pointer to box, a local of this function, before the
     function returns. */
  CHECK_STATUS(quorstock_stock_set_message_box(stock, NULL, NULL), QUORSTOCK_OK);
  CHECK_STATUS(quorstock_stock_release(stock), QUORSTOCK_OK);
}

/* Each stock entry point must refuse three kinds of bad handle: a released object, an arbitrary
   address, and a live kit cast to a stock object. The library must tell all three apart from a
   live stock object and use none of them. */
static void test_bad_handles(void) {
  quorstock_stock* released = NULL;
  quorstock_kit* kit = NULL;
  quorstock_stock* bad[3];
  int32_t ok = 0;
  size_t i;
  quorstock_value result;
  CHECK_STATUS(quorstock_stock_create(&released), QUORSTOCK_OK);
  CHECK_STATUS(quorstock_stock_release(released), QUORSTOCK_OK);
  CHECK_STATUS(quorstock_kit_open(db_path, &kit), QUORSTOCK_OK);
  bad[0] = released;
  bad[1] = (quorstock_stock*)0x1234;
  bad[2] = (quorstock_stock*)kit; /* a kit is not a stock object */
  for (i = 0; i < 3; ++i) {
    CHECK_STATUS(quorstock_stock_init(bad[i], kit, &ok), QUORSTOCK_BAD_HANDLE);
    CHECK_STATUS(quorstock_stock_set_message_box(bad[i], record_box, NULL), QUORSTOCK_BAD_HANDLE);
    CHECK_STATUS(quorstock_call(bad[i], "giNumDecDgt", NULL, 0, &result), QUORSTOCK_BAD_HANDLE);
    CHECK_STATUS(quorstock_call_id(bad[i], 0x60030044, NULL, 0, &result), QUORSTOCK_BAD_HANDLE);
    CHECK_STATUS(quorstock_stock_release(bad[i]), QUORSTOCK_BAD_HANDLE);
    /* Even for a bad handle the error accessor answers a non-empty text instead of failing. */
    CHECK(strlen(quorstock_stock_error(bad[i])) > 0, "no text for a bad handle");
  }
  CHECK_STATUS(quorstock_call(NULL, "giNumDecDgt", NULL, 0, &result), QUORSTOCK_BAD_HANDLE);
  CHECK_STATUS(quorstock_stock_init(NULL, kit, &ok), QUORSTOCK_BAD_HANDLE);
  /* As with kits, releasing NULL is fine, while creating into a NULL out-pointer is an argument
     error. */
  CHECK_STATUS(quorstock_stock_release(NULL), QUORSTOCK_OK);
  CHECK_STATUS(quorstock_stock_create(NULL), QUORSTOCK_BAD_ARGUMENT);
  {
    quorstock_stock* stock = NULL;
    CHECK_STATUS(quorstock_stock_create(&stock), QUORSTOCK_OK);
    /* A released stock object passed as the kit is refused. The live object's error then names the
       kit as the faulty argument. */
    CHECK_STATUS(quorstock_stock_init(stock, (quorstock_kit*)released, &ok), QUORSTOCK_BAD_HANDLE);
    CHECK(strstr(quorstock_stock_error(stock), "kit") != NULL, "'%s'",
          quorstock_stock_error(stock));
    CHECK_STATUS(quorstock_stock_release(stock), QUORSTOCK_OK);
  }
  CHECK_STATUS(quorstock_kit_release(kit), QUORSTOCK_OK);
}

/* Filled by other_thread and read by the main thread only after pthread_join, which orders the
   writes before the reads, so no lock is needed. */
typedef struct thread_report {
  quorstock_stock* foreign; /* an object of the main thread */
  quorstock_stock* global_first;
  quorstock_stock* global_second;
  /* Status of calling the main thread's object from the other thread. */
  quorstock_status foreign_call;
  char foreign_error[256]; /* the object's message after the foreign call */
  quorstock_status foreign_release;
  /* Object count seen by the other thread right after it made its own global object. */
  int32_t objects_inside;
} thread_report;

/* Runs on a second thread. It asks for its global object twice and counts the objects, then calls
   and releases an object that belongs to the main thread. */
static void* other_thread(void* arg) {
  thread_report* report = (thread_report*)arg;
  quorstock_value result;
  quorstock_global_stock(&report->global_first);
  quorstock_global_stock(&report->global_second);
  report->objects_inside = quorstock_object_count();
  /* A call on another thread's object is expected to be refused. The refusal text is copied before
     the release, since the handle is invalid afterwards. */
  report->foreign_call = quorstock_call(report->foreign, "giNumDecDgt", NULL, 0, &result);
  snprintf(report->foreign_error, sizeof report->foreign_error, "%s",
           quorstock_stock_error(report->foreign));
  /* Release is expected to work from any thread, unlike a call. */
  report->foreign_release = quorstock_stock_release(report->foreign);
  return NULL;
}

/* Checks that each thread has its own global object. Repeated requests on one thread give the same
   handle, and other threads get their own. It ends with its thread or when released, and the next
   request then makes a new one. */
static void test_threads_and_the_global_object(void) {
  quorstock_stock* global = NULL;
  quorstock_stock* again = NULL;
  quorstock_kit* kit = NULL;
  thread_report report;
  pthread_t thread;
  int32_t before;
  int32_t ok = 0;
  quorstock_value result;

  CHECK_STATUS(quorstock_global_stock(&global), QUORSTOCK_OK);
  CHECK_STATUS(quorstock_global_stock(&again), QUORSTOCK_OK);
  /* Two requests on this thread must give one and the same non-NULL object. */
  CHECK(global != NULL && global == again, "one global object per thread");
  CHECK_STATUS(quorstock_kit_open(db_path, &kit), QUORSTOCK_OK);
  CHECK_STATUS(quorstock_stock_init(global, kit, &ok), QUORSTOCK_OK);
  CHECK_STATUS(quorstock_call(global, "giStrsQuanDecDgt", NULL, 0, &result), QUORSTOCK_OK);
  CHECK(result.integer == 2, "global call");

  memset(&report, 0, sizeof report);
  CHECK_STATUS(quorstock_stock_create(&report.foreign), QUORSTOCK_OK);
  /* before counts this thread's global object and report.foreign, both alive while the other
     thread runs. */
  before = quorstock_object_count();
  pthread_create(&thread, NULL, other_thread, &report);
  pthread_join(thread, NULL);
  CHECK(report.global_first != NULL && report.global_first == report.global_second,
        "the other thread's global object");
  /* The other thread got a different object from this thread's global one. */
  CHECK(report.global_first != global, "threads share a global object");
  /* The other thread's first request created exactly one object, so it sees before + 1. */
  CHECK(report.objects_inside == before + 1, "objects %d, before %d", (int)report.objects_inside,
        (int)before);
  CHECK(report.foreign_call == QUORSTOCK_WRONG_THREAD, "foreign call: %s",
        quorstock_status_name(report.foreign_call));
  /* The refusal is recorded on the foreign object itself, not only as the thread's status. */
  CHECK(strstr(report.foreign_error, "another thread") != NULL,
        "the refusal is not kept for the object: '%s'", report.foreign_error);
  /* After the join, the count must drop to before - 1: the other thread's global object ended with
     its thread, and report.foreign was released there. */
  CHECK(report.foreign_release == QUORSTOCK_OK, "release from another thread");
  /* The other thread's global object went with its thread. */
  CHECK(quorstock_object_count() == before - 1, "objects %d", (int)quorstock_object_count());

  /* Releasing the global object early: the next request makes a fresh one. */
  CHECK_STATUS(quorstock_stock_release(global), QUORSTOCK_OK);
  /* Released early, the global handle is dead like any other handle. */
  CHECK_STATUS(quorstock_call(global, "giNumDecDgt", NULL, 0, &result), QUORSTOCK_BAD_HANDLE);
  CHECK_STATUS(quorstock_global_stock(&again), QUORSTOCK_OK);
  /* The next request on this thread builds a new object rather than handing back the released one. */
  CHECK(again != global, "a released global handle came back");
  /* The replacement is released too, so the object count check in main sees zero. */
  CHECK_STATUS(quorstock_stock_release(again), QUORSTOCK_OK);
  CHECK_STATUS(quorstock_kit_release(kit), QUORSTOCK_OK);
  CHECK_STATUS(quorstock_global_stock(NULL), QUORSTOCK_BAD_ARGUMENT);
}

/* Expects every earlier test to have released its objects. The library may be unloaded only when
   no object is alive and no server lock is held. */
static void test_class_object_and_unloading(void) {
  const quorstock_class_object* co = NULL;
  const quorstock_class_object* same = NULL;
  quorstock_stock* stock = NULL;
  CHECK(quorstock_object_count() == 0, "objects left: %d", (int)quorstock_object_count());
  CHECK(quorstock_can_unload() == 1, "cannot unload with nothing alive");

  /* The class object must carry the ABI version and its own size, so a host can check the table's
     layout before using its entries. */
  CHECK_STATUS(quorstock_get_class_object(QUORSTOCK_CLSID, &co), QUORSTOCK_OK);
  CHECK(co != NULL && co->abi_version == QUORSTOCK_ABI_VERSION &&
            co->size == sizeof(quorstock_class_object),
        "class object layout");
  /* The newest entries must point at the same exported functions, showing the table is filled to
     its end. */
  CHECK(co->kit_set_busy_timeout == &quorstock_kit_set_busy_timeout &&
            co->account_init == &quorstock_account_init &&
            co->ledger_enable == &quorstock_ledger_enable,
        "the table's latest entries");
  CHECK(strcmp(co->progid, QUORSTOCK_PROGID) == 0, "%s", co->progid);
  /* library_path must be absolute and name the library file, since registration records it for
     loading by ProgID. */
  CHECK(co->library_path[0] == '/' && strstr(co->library_path, "libBrelStock.so") != NULL, "%s",
        co->library_path);
  /* The class id is accepted without braces and gives back the same single class object. */
  CHECK_STATUS(quorstock_get_class_object("6F1C2A7E-3B9D-4E52-A8C4-0D7E5B91F3A6", &same),
               QUORSTOCK_OK);
  CHECK(same == co, "one class object");
  /* A different class id gives QUORSTOCK_NOT_REGISTERED and sets the out-pointer to NULL; a NULL
     class id is treated the same way. */
  CHECK_STATUS(quorstock_get_class_object("{00000000-0000-0000-0000-000000000000}", &same),
               QUORSTOCK_NOT_REGISTERED);
  CHECK(same == NULL, "a class object for a foreign class id");
  CHECK_STATUS(quorstock_get_class_object(NULL, &same), QUORSTOCK_NOT_REGISTERED);
  CHECK_STATUS(quorstock_get_class_object(QUORSTOCK_CLSID, NULL), QUORSTOCK_BAD_ARGUMENT);

  /* Each live object keeps can_unload at 0, as does each lock_server(1) until lock_server(0)
     undoes it. */
  CHECK_STATUS(co->create_instance(&stock), QUORSTOCK_OK);
  CHECK(quorstock_object_count() == 1 && quorstock_can_unload() == 0, "a live object");
  CHECK_STATUS(co->stock_release(stock), QUORSTOCK_OK);
  CHECK(quorstock_can_unload() == 1, "after release");
  CHECK_STATUS(co->lock_server(1), QUORSTOCK_OK);
  CHECK(quorstock_can_unload() == 0, "a lock keeps the library");
  CHECK_STATUS(co->lock_server(0), QUORSTOCK_OK);
  CHECK(quorstock_can_unload() == 1, "after the lock");
}

/* Walks the operation table. Every entry's name must find its own dispatch id. Init must have
   dispid 0x6003001a, a boolean result, and one required, read-only Object parameter named
   QuorData. */
static void test_operation_table(void) {
  int32_t count = quorstock_operation_count();
  int32_t i;
  int32_t dispid = 0;
  int saw_init = 0;
  quorstock_operation_info info;
  quorstock_parameter_info param;
  /* The table holds exactly 31 operations; adding or removing one requires this count to change. */
  CHECK(count == 31, "%d operations, want 31", (int)count);
  for (i = 0; i < count; ++i) {
    CHECK_STATUS(quorstock_operation_info_at(i, &info), QUORSTOCK_OK);
    CHECK_STATUS(quorstock_find_operation(info.name, &dispid), QUORSTOCK_OK);
    /* A name found through the lookup must map back to the very entry it came from, so no two
       entries share a name. */
    CHECK(dispid == info.dispid, "%s", info.name);
    if (strcmp(info.name, "Init") == 0) {
      saw_init = 1;
      CHECK(info.dispid == 0x6003001a && info.param_count == 1 &&
                info.result_kind == QUORSTOCK_BOOLEAN,
            "Init");
      CHECK_STATUS(quorstock_parameter_info_at(i, 0, &param), QUORSTOCK_OK);
      CHECK(strcmp(param.name, "QuorData") == 0 && param.kind == QUORSTOCK_OBJECT &&
                !param.written && !param.optional,
            "QuorData");
      /* Init has one parameter, so index 1 is out of range. */
      CHECK_STATUS(quorstock_parameter_info_at(i, 1, &param), QUORSTOCK_BAD_ARGUMENT);
    }
  }
  CHECK(saw_init, "no Init");
  /* Valid indexes run from 0 to count - 1, so count and -1 are refused, as is a NULL out-pointer. */
  CHECK_STATUS(quorstock_operation_info_at(count, &info), QUORSTOCK_BAD_ARGUMENT);
  CHECK_STATUS(quorstock_operation_info_at(-1, &info), QUORSTOCK_BAD_ARGUMENT);
  CHECK_STATUS(quorstock_operation_info_at(0, NULL), QUORSTOCK_BAD_ARGUMENT);
  /* An unknown name sets the thread's error number 438, the same number an unknown call gives. */
  CHECK_STATUS(quorstock_find_operation("nope", &dispid), QUORSTOCK_UNKNOWN_OPERATION);
  CHECK(quorstock_last_error_number() == 438, "%d", (int)quorstock_last_error_number());
  CHECK_STATUS(quorstock_find_operation(NULL, &dispid), QUORSTOCK_BAD_ARGUMENT);
}

/* Reads the retry settings on a new thread, packed as times * 1000 + count so one int carries
   both; 0 means both start at zero there. */
static void* fresh_thread_retry_count(void* arg) {
  *(int32_t*)arg = quorstock_retry_times() * 1000 + quorstock_retry_count();
  return NULL;
}

/* Drives the error module directly. It checks the box shown for an error number, the choice
   returned for each answer, and the retry counter, which is kept per thread. */
static void test_error_module(void) {
  recorded_box box;
  int32_t err = -1;
  int32_t fresh = -1;
  pthread_t thread;
  memset(&box, 0, sizeof box);
  /* Error 54 shows one box with an exclamation icon and a fixed text and title. */
  CHECK_STATUS(quorstock_handle_error(54, "Bad file mode", record_box, &box, &err), QUORSTOCK_OK);
  /* With record_box's default answer OK, the module answers quorErrresume. */
  CHECK(err == quorErrresume && box.count == 1, "54: %d", (int)err);
  CHECK(strcmp(box.text, "不能以此类访问打开文件") == 0 && strcmp(box.title, "错误信息") == 0 &&
            box.buttons == QUORSTOCK_BUTTONS_OK && box.icon == QUORSTOCK_ICON_EXCLAMATION,
        "54: %s", box.text);
  /* An abort answer makes error 5 return quorErrEnd. A NULL description is accepted; the module's
     own text for 5 is shown. */
  box.answer = QUORSTOCK_ANSWER_ABORT;
  CHECK_STATUS(quorstock_handle_error(5, NULL, record_box, &box, &err), QUORSTOCK_OK);
  CHECK(err == quorErrEnd && strcmp(box.text, "意外错误") == 0, "5: %s", box.text);

  CHECK(quorstock_retry_times() == 0, "giRetryTimes starts at 0");
  /* With two retries allowed and no box given, lock error 3197 is handled by the counter alone. */
  quorstock_set_retry_times(2);
  CHECK_STATUS(quorstock_handle_error(3197, "locked", NULL, NULL, &err), QUORSTOCK_OK);
  /* The first 3197 answers quorErrresume while a retry remains. */
  CHECK(err == quorErrresume, "a retry is left");
  CHECK_STATUS(quorstock_handle_error(3197, "locked", NULL, NULL, &err), QUORSTOCK_OK);
  /* The second 3197 answers quorErrresumenext with the retries used up, leaving the count at 2. */
  CHECK(err == quorErrresumenext, "no retry is left");
  CHECK(quorstock_retry_count() == 2, "%d", (int)quorstock_retry_count());
  /* The counter is per thread: this thread's count of 2 is not seen by a new thread. */
  pthread_create(&thread, NULL, fresh_thread_retry_count, &fresh);
  pthread_join(thread, NULL);
  CHECK(fresh == 0, "another thread starts at 0, got %d", (int)fresh);
  /* Retries are reset so that later tests on this thread start from zero. */
  quorstock_set_retry_times(0);
  /* A NULL answer pointer is refused before anything is shown. */
  CHECK_STATUS(quorstock_handle_error(54, "", NULL, NULL, NULL), QUORSTOCK_BAD_ARGUMENT);

  /* A login code without its own text falls back to a general text that carries the code in
     parentheses; 103 has a text of its own. */
  CHECK(strcmp(quorstock_login_error_text(42), "不明错误(42)。") == 0, "%s",
        quorstock_login_error_text(42));
  CHECK(strcmp(quorstock_login_error_text(103), "口令不对(103)。") == 0, "%s",
        quorstock_login_error_text(103));
}

/* ---- transactions, the trace and what calls showed ---- */

static char command_path[4096];

/* A fresh demo account in its own file. */
static void make_account(const char* path) {
  /* Builds the account with make_demo_account and the command passed to main; a failure is
     counted, but the test goes on. */
  CHECK(make_demo_account(command_path, path), "cannot create %s", path);
}

/* Text buffer filled by dump_row; used is the length written so far and stays below sizeof text. */
typedef struct dump {
  char text[65536];
  size_t used;
} dump;

/* sqlite3_exec callback. It appends one row as name=value pairs joined by '|' and ended by a
   newline, showing a NULL column as the word NULL. */
static int dump_row(void* user_data, int columns, char** values, char** names) {
  dump* d = (dump*)user_data;
  int i;
  for (i = 0; i < columns; ++i) {
    int n = snprintf(d->text + d->used, sizeof d->text - d->used, "%s=%s%s", names[i],
                     values[i] ? values[i] : "NULL", i + 1 < columns ? "|" : "\n");
    /* A negative or truncated write stops the dump. Returning 1 makes sqlite3_exec abort, so a
       full buffer fails the CHECK instead of yielding a cut-off text. */
    if (n < 0 || (size_t)n >= sizeof d->text - d->used) return 1;
    d->used += (size_t)n;
  }
  return 0;
}

/* Every row of every table of the file, read beside the library on a
 * connection of its own (it sees only what is committed). */
static void dump_account(const char* path, dump* d) {
  /* Writes each table as a header line table=<name> followed by its rows in rowid order. Tables
     come in name order, so two dumps of the same data compare equal as strings. */
  sqlite3* db = NULL;
  sqlite3_stmt* tables = NULL;
  d->used = 0;
  d->text[0] = '\0';
  /* Opened read-only on a separate connection, so it sees only committed data and never joins the
     kit's transaction. */
  CHECK(sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, NULL) == SQLITE_OK, "open %s", path);
  CHECK(sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name",
                           -1, &tables, NULL) == SQLITE_OK,
        "%s", sqlite3_errmsg(db));
  /* tables stays NULL when prepare failed; the loop then does nothing, and the CHECK above has
     already reported the failure. */
  while (tables != NULL && sqlite3_step(tables) == SQLITE_ROW) {
    char query[512];
    const char* name = (const char*)sqlite3_column_text(tables, 0);
    char* table_name[1];
    char* table_label[1];
    table_name[0] = (char*)name;
    table_label[0] = (char*)"table";
    /* The name is put in double quotes, so table names that are keywords or mixed case still work. */
    snprintf(query, sizeof query, "SELECT * FROM \"%s\" ORDER BY rowid", name);
    /* The table header goes through dump_row as a one-column row labelled table. */
    dump_row(d, 1, table_name, table_label);
    CHECK(sqlite3_exec(db, query, dump_row, d, NULL) == SQLITE_OK, "%s: %s", query,
          sqlite3_errmsg(db));
  }
  /* sqlite3_finalize and sqlite3_close both accept NULL, so cleanup needs no checks after a failed
     open or prepare. */
  sqlite3_finalize(tables);
  sqlite3_close(db);
}

/* One number read from the file. */
static double read_number(const char* path, const char* query) {
  sqlite3* db = NULL;
  sqlite3_stmt* st = NULL;
  /* -999999 comes back when the file, the query or the first row cannot be read, for example for a
     table that does not exist. Callers compare exactly, so this value simply fails to match. */
  double value = -999999;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, NULL) == SQLITE_OK &&
      sqlite3_prepare_v2(db, query, -1, &st, NULL) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    /* Only the first column of the first row is read. */
    value = sqlite3_column_double(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return value;
}

/* Counters that record_trace fills while the voucher test runs on a kit. */
typedef struct traced {
  int count;
  /* Statements the library flagged with any nonzero control value. */
  int controls;
  int savepoints;
  int commits;
  int misfiled; /* a control reported as a statement, or the other way round */
  /* Non-control statements containing both Update and RdRecords; the match is case-sensitive. */
  int posting_updates;
  /* first and last keep the first and the latest statement text, cut to 63 bytes. */
  char first[64];
  char last[64];
} traced;

/* True when text begins with head, compared byte for byte. */
static int starts_with(const char* text, const char* head) {
  return strncmp(text, head, strlen(head)) == 0;
}

/* Trace callback. It classes each statement by its leading keyword and compares that with the
   control flag the library passed. */
static void record_trace(void* user_data, const char* statement, int32_t control) {
  traced* t = (traced*)user_data;
  const int looks_control = starts_with(statement, "BEGIN") || starts_with(statement, "COMMIT") ||
                            starts_with(statement, "ROLLBACK") ||
                            starts_with(statement, "SAVEPOINT") ||
                            starts_with(statement, "RELEASE");
  /* The first statement is kept only while count is still 0. */
  if (t->count == 0) snprintf(t->first, sizeof t->first, "%s", statement);
  snprintf(t->last, sizeof t->last, "%s", statement);
  ++t->count;
  if (control != 0) ++t->controls;
  /* A control flag of exactly 1 must match a statement starting with a transaction keyword, and
     any other flag a statement that does not; each disagreement counts as misfiled. */
  if ((control == 1) != looks_control) ++t->misfiled;
  if (starts_with(statement, "SAVEPOINT")) ++t->savepoints;
  if (starts_with(statement, "COMMIT")) ++t->commits;
  if (control == 0 && strstr(statement, "Update") != NULL && strstr(statement, "RdRecords") != NULL) {
    ++t->posting_updates;
  }
}

/* One posting of a voucher: the operation, its arguments and count, and the boolean it must
   answer. */
typedef struct voucher_row {
  const char* operation;
  quorstock_value args[6];
  int32_t count;
  int32_t posted; /* what the operation answers: -1 true, 0 false */
} voucher_row;

/* Returns the kit's transaction depth, or -1 if the query fails, which the CHECK reports. */
static int32_t level_of(quorstock_kit* kit) {
  int32_t level = -1;
  CHECK_STATUS(quorstock_kit_transaction_level(kit, &level), QUORSTOCK_OK);
  return level;
}

/* Message `index` of what the object's last call showed; empty texts when
 * it cannot be read. */
static quorstock_shown shown_at(quorstock_stock* stock, int32_t index) {
  /* Fallback when the message cannot be read: empty texts and -1 numbers. The callers' CHECKs then
     fail on content instead of reading an unset record. */
  static const quorstock_shown none = {"", -1, -1, "", -1, ""};
  quorstock_shown shown;
  const quorstock_status status = quorstock_stock_shown_at(stock, index, &shown);
  CHECK(status == QUORSTOCK_OK, "message %d: %s (%s)", (int)index, quorstock_status_name(status),
        quorstock_last_error());
  return status == QUORSTOCK_OK ? shown : none;
}

/* Posts `rows` in turn through the two objects (both on one kit); checks
 * each answer and, for a refused row, the batch message. */
static void post_voucher(quorstock_stock* objects[2], const voucher_row* rows, size_t count) {
  size_t i;
  for (i = 0; i < count; ++i) {
    /* Rows alternate between the two objects, even rows on the first and odd rows on the second,
       so both work inside the kit's one transaction. */
    quorstock_stock* stock = objects[i % 2];
    quorstock_value args[6];
    quorstock_value result;
    quorstock_shown shown;
    int32_t shown_count = -1;
    /* The row's arguments are copied because a call may write back into them, and the same rows
       are posted again in later phases of the test. */
    memcpy(args, rows[i].args, sizeof args);
    /* kind -1 marks the result as unwritten, so the check below sees whether the call answered at
       all. */
    result.kind = -1;
    CHECK_STATUS(quorstock_call(stock, rows[i].operation, args, rows[i].count, &result),
                 QUORSTOCK_OK);
    /* Each posting operation answers a BOOLEAN: -1 when posted, 0 when refused. */
    CHECK(result.kind == QUORSTOCK_BOOLEAN && result.integer == rows[i].posted,
          "row %d (%s): answered %d", (int)i, rows[i].operation, (int)result.integer);
    CHECK_STATUS(quorstock_stock_shown_count(stock, &shown_count), QUORSTOCK_OK);
    /* A posted row shows nothing; a refused one shows exactly one message, the batch refusal with
       number 0. */
    CHECK(shown_count == (rows[i].posted ? 0 : 1), "row %d showed %d", (int)i, (int)shown_count);
    if (!rows[i].posted) {
      shown = shown_at(stock, 0);
      CHECK(strcmp(shown.text, "批次管理存货，不能负出库！") == 0 && shown.number == 0,
            "row %d: '%s' (%d)", (int)i, shown.text, (int)shown.number);
    }
  }
}

/* A voucher of several rows posted in the host's transaction: rolled back
 * after a refused draw it leaves the account as it was, committed it is all
 * there. The two objects share the kit, and so its transaction. */
static void test_voucher_in_one_transaction(void) {
  char path[4300];
  quorstock_kit* kit = NULL;
  quorstock_stock* objects[2] = {NULL, NULL};
  traced t;
  dump before;
  dump after;
  size_t i;
  /* Six rows: two draws on current stock and four on receipt rows. The last asks 35 from row 501,
     where 40 - 4 - 2 = 34 remain after row 1, so it alone is refused. */
  const voucher_row voucher[] = {
      {"ModifyCurrentQuantity",
       {text_value("01"), text_value("B01"), text_value("red"), text_value(""), double_value(-2),
        double_value(-0.5)},
       6,
       -1},
      {"ModifyInVouchSumOut", {int_value(QUORSTOCK_INT32, 501), double_value(2), double_value(0.5)},
       3, -1},
      {"ModifyCurrentQuantity",
       {text_value("01"), text_value("C01"), text_value(""), text_value("L"), double_value(-10),
        double_value(0)},
       6,
       -1},
      {"ModifyInVouchSumOut", {int_value(QUORSTOCK_INT32, 503), double_value(10), double_value(0)},
       3, -1},
      /* Uses row 502 up: its register flag is set too. */
      {"ModifyInVouchSumOut", {int_value(QUORSTOCK_INT32, 502), double_value(12), double_value(3)},
       3, -1},
      /* Beyond what is left of 501 (40 - 4 - 2). */
      {"ModifyInVouchSumOut", {int_value(QUORSTOCK_INT32, 501), double_value(35), double_value(0)},
       3, 0},
  };
  const size_t rows = sizeof voucher / sizeof voucher[0];
  /* Values once the first five rows are committed. Row 501 had issued 4 and now 4 + 2 = 6. Row 503
     gains 10 to reach 59.25. Row 502, drawn 12, gets bIsNull 1, while row 501's stays 0. */
  const struct {
    const char* query;
    double value;
  } committed[] = {
      {"SELECT iQuantity FROM CurrentStock WHERE cInvCode='B01' AND cFree1='red'", 34},
      {"SELECT iNum FROM CurrentStock WHERE cInvCode='B01' AND cFree1='red'", 8.5},
      {"SELECT iQuantity FROM CurrentStock WHERE cInvCode='C01'", 240.75},
      {"SELECT iSOutQuantity FROM RdRecords WHERE AutoID=501", 6},
      {"SELECT iSoutNum FROM RdRecords WHERE AutoID=501", 1.5},
      {"SELECT iSOutQuantity FROM RdRecords WHERE AutoID=503", 59.25},
      {"SELECT iSOutQuantity FROM RdRecords WHERE AutoID=502", 12},
      {"SELECT bIsNull FROM MainBatch WHERE RdID=502", 1},
      {"SELECT bIsNull FROM MainBatch WHERE RdID=501", 0},
  };

  snprintf(path, sizeof path, "%s/voucher.db", temp_dir);
  make_account(path);
  dump_account(path, &before);
  CHECK_STATUS(quorstock_kit_open(path, &kit), QUORSTOCK_OK);
  for (i = 0; i < 2; ++i) {
    CHECK_STATUS(quorstock_stock_create(&objects[i]), QUORSTOCK_OK);
    CHECK_STATUS(quorstock_stock_init(objects[i], kit, NULL), QUORSTOCK_OK);
  }
  memset(&t, 0, sizeof t);
  /* The trace is set after Init, so it records only the transaction phases below. */
  CHECK_STATUS(quorstock_kit_set_trace(kit, record_trace, &t), QUORSTOCK_OK);

  /* With the refusal: rolled back. */
  CHECK(level_of(kit) == 0, "a transaction before the begin");
  /* The host opens the transaction, and every posting must keep it at level 1, even the refused
     one. */
  CHECK_STATUS(quorstock_kit_begin(kit), QUORSTOCK_OK);
  CHECK(level_of(kit) == 1, "level %d after the begin", (int)level_of(kit));
  post_voucher(objects, voucher, rows);
  /* A refused posting must not end the host's transaction; the level stays 1. */
  CHECK(level_of(kit) == 1, "the refusal ended the transaction");
  /* Nothing is committed before the host commits: no step committed its own. */
  dump_account(path, &after);
  /* The separate read-only connection still sees the account as it was, so no step committed on
     its own. */
  CHECK(strcmp(before.text, after.text) == 0, "visible before the commit:\n%s", after.text);
  CHECK_STATUS(quorstock_kit_rollback(kit), QUORSTOCK_OK);
  /* The host's rollback returns the level to 0 and the file to its earlier dump. */
  CHECK(level_of(kit) == 0, "level %d after the rollback", (int)level_of(kit));
  dump_account(path, &after);
  CHECK(strcmp(before.text, after.text) == 0, "the rollback left\n%s\ninstead of\n%s", after.text,
        before.text);

  /* What the trace saw: the host's begin, the steps as savepoints inside it
   * with their statements, no commit, and the host's rollback. */
  CHECK(strcmp(t.first, "BEGIN IMMEDIATE") == 0, "first '%s'", t.first);
  /* The trace must start with the host's BEGIN IMMEDIATE and end with its ROLLBACK. */
  CHECK(strcmp(t.last, "ROLLBACK") == 0, "last '%s'", t.last);
  /* There must be at least one savepoint per row but one (five for six rows) and no COMMIT, so the
     steps nest inside the host's transaction instead of ending it. */
  CHECK(t.savepoints >= (int)rows - 1 && t.commits == 0, "%d savepoints, %d commits",
        t.savepoints, t.commits);
  /* Three postings touched receipt rows, those of rows 501, 503 and 502. Nothing may be misfiled,
     and at least one traced statement must be something other than a control. */
  CHECK(t.posting_updates == 3 && t.misfiled == 0 && t.controls < t.count,
        "%d postings, %d misfiled of %d", t.posting_updates, t.misfiled, t.count);
  /* Removed, it sees nothing more. */
  CHECK_STATUS(quorstock_kit_set_trace(kit, NULL, NULL), QUORSTOCK_OK);
  /* Counting restarts at zero, so any statement seen after removal would show. */
  t.count = 0;
  {
    quorstock_value args[4];
    args[0] = text_value("01");
    args[1] = text_value("A01");
    args[2] = text_value("");
    args[3] = text_value("");
    /* A plain read through the second object; with the trace removed it must reach no callback. */
    CHECK_STATUS(quorstock_call(objects[1], "GetQuantity", args, 4, NULL), QUORSTOCK_OK);
  }
  CHECK(t.count == 0, "a removed trace saw %d statements", t.count);

  /* Without the refusal: committed, all of it. */
  CHECK_STATUS(quorstock_kit_begin(kit), QUORSTOCK_OK);
  /* All rows but the refused last one, then the host commits, so every value in committed must
     appear in the file. */
  post_voucher(objects, voucher, rows - 1);
  CHECK_STATUS(quorstock_kit_commit(kit), QUORSTOCK_OK);
  CHECK(level_of(kit) == 0, "level %d after the commit", (int)level_of(kit));
  /* Each value is read through a new connection, that is, from what was committed. */
  for (i = 0; i < sizeof committed / sizeof committed[0]; ++i) {
    const double got = read_number(path, committed[i].query);
    CHECK(got == committed[i].value, "%s: %g, want %g", committed[i].query, got,
          committed[i].value);
  }

  /* A transaction the host leaves open when it drops the handle is rolled
   * back: the objects still on the kit go on without it. */
  dump_account(path, &before);
  /* Begins again and posts the first two rows, then drops the kit with the transaction still open. */
  CHECK_STATUS(quorstock_kit_begin(kit), QUORSTOCK_OK);
  post_voucher(objects, voucher, 2);
  /* Releasing the host's handle rolls the open transaction back, so the dump must equal the one
     taken before the begin. */
  CHECK_STATUS(quorstock_kit_release(kit), QUORSTOCK_OK);
  dump_account(path, &after);
  CHECK(strcmp(before.text, after.text) == 0, "an abandoned transaction was kept");
  /* The objects still hold the kit and now post outside any host transaction, so the posting
     commits by itself. */
  post_voucher(objects, voucher, 1);
  /* Row 0's draw of 2 takes B01 red from 34 to 32. */
  CHECK(read_number(path, committed[0].query) == 32, "a posting after the release");
  for (i = 0; i < 2; ++i) CHECK_STATUS(quorstock_stock_release(objects[i]), QUORSTOCK_OK);
}

/* ---- the host's transaction run again on lock conflicts ---- */

typedef struct retried {
  /* State shared by test_transaction_run_again_on_conflicts and its callback post_one, passed as
     user_data. */
  quorstock_stock* stock;
  sqlite3* reader; /* while it reads, no commit can write (a rollback-journal account) */
  int release_at;  /* the call that lets the reader go first; 0: none */
  /* How many times run_transaction called post_one in the current case. */
  int calls;
  const char* item; /* posted to */
  /* Returned by post_one when the posting succeeded, telling run_transaction how to end the
     attempt. */
  int32_t answer;   /* once the posting went through */
} retried;

/* Ends the reader's transaction and closes it, so commits can write again; does nothing when no
   reader is held. */
static void release_reader(retried* r) {
  if (r->reader == NULL) return;
  CHECK(sqlite3_exec(r->reader, "COMMIT", NULL, NULL, NULL) == SQLITE_OK, "%s",
        sqlite3_errmsg(r->reader));
  sqlite3_close(r->reader);
  r->reader = NULL;
}

/* Transaction body for quorstock_kit_run_transaction. It posts one unit of r->item to warehouse 01
   and answers r->answer, or asks for a rollback if the call failed or the posting answered false. */
static int32_t post_one(void* user_data) {
  retried* r = (retried*)user_data;
  quorstock_value args[6];
  quorstock_value result;
  /* The counter rises before the posting. With release_at 2 the reader is freed at the start of
     the second attempt, after the first attempt's commit met the lock. */
  if (++r->calls == r->release_at) release_reader(r);
  args[0] = text_value("01");
  args[1] = text_value(r->item);
  args[2] = text_value("");
  args[3] = text_value("");
  args[4] = double_value(1);
  args[5] = double_value(0);
  /* A false answer means the object refused and showed why, so the body asks for a rollback. */
  if (quorstock_call(r->stock, "ModifyCurrentQuantity", args, 6, &result) != QUORSTOCK_OK ||
      !result.integer) {
    return QUORSTOCK_TRANSACTION_ROLLBACK;
  }
  /* Any value the host chooses goes back to run_transaction unchanged, including the interface's
     boolean -1. */
  return r->answer;
}

/* Each case runs a one-posting transaction. It checks the status, the number of attempts, and the
   change in the amount of A01 on hand in warehouse 01. */
static void test_transaction_run_again_on_conflicts(void) {
  /* Sum of A01 on hand in warehouse 01; each committed posting adds 1. */
  static const char kOnHand[] =
      "SELECT SUM(iQuantity) FROM CurrentStock WHERE cWhCode='01' AND cInvCode='A01'";
  /* Worked example: in the first case the reader holds commits off, so the first attempt's commit
     fails. The second call frees the reader and commits, giving 2 calls and +1. With release_at 0
     and 2 attempts both commits fail, and the status is QUORSTOCK_FAILED with 3197. */
  const struct {
    const char* name;
    int conflict;   /* a reader holds every commit off */
    int release_at; /* until this call */
    /* The most times run_transaction may call post_one. */
    int32_t attempts;
    const char* item;
    int32_t answer;
    quorstock_status status;
    int32_t number; /* of the failure, for QUORSTOCK_FAILED */
    /* Expected calls of post_one, and the expected change on hand: 1 when committed, 0 otherwise. */
    int calls;
    double posted;
  } cases[] = {
      {"committed after a conflict", 1, 2, 3, "A01", QUORSTOCK_TRANSACTION_COMMIT, QUORSTOCK_OK,
       0, 2, 1},
      {"conflict outlasting the attempts", 1, 0, 2, "A01", QUORSTOCK_TRANSACTION_COMMIT,
       QUORSTOCK_FAILED, 3197, 2, 0},
      {"committed at once", 0, 0, 3, "A01", QUORSTOCK_TRANSACTION_COMMIT, QUORSTOCK_OK, 0, 1, 1},
      /* A boolean of the interface commits as well. */
      {"committed by -1", 0, 0, 3, "A01", -1, QUORSTOCK_OK, 0, 1, 1},
      {"rolled back by the host", 0, 0, 3, "A01", QUORSTOCK_TRANSACTION_ROLLBACK,
       QUORSTOCK_ROLLED_BACK, 0, 1, 0},
      {"abandoned by the host", 0, 0, 3, "A01", QUORSTOCK_TRANSACTION_ABANDON,
       QUORSTOCK_ROLLED_BACK, 0, 1, 0},
      /* The item is not set up: the object shows the failure, answers false,
       * and the callback rolls back; no conflict, so no second call. */
      {"refused posting", 0, 0, 3, "X99", QUORSTOCK_TRANSACTION_COMMIT, QUORSTOCK_ROLLED_BACK, 0,
       1, 0},
  };
  char path[4300];
  quorstock_kit* kit = NULL;
  retried r;
  size_t i;
  recorded_box box;
  sqlite3* db = NULL;

  snprintf(path, sizeof path, "%s/retried.db", temp_dir);
  make_account(path);
  /* Readers keep a commit from writing only without the write-ahead log. */
  CHECK(sqlite3_open(path, &db) == SQLITE_OK &&
            sqlite3_exec(db, "PRAGMA journal_mode=DELETE", NULL, NULL, NULL) == SQLITE_OK,
        "journal mode: %s", sqlite3_errmsg(db));
  /* The journal mode is stored in the file, so the kit opened next uses it too. */
  sqlite3_close(db);
  CHECK_STATUS(quorstock_kit_open(path, &kit), QUORSTOCK_OK);
  memset(&r, 0, sizeof r);
  memset(&box, 0, sizeof box);
  CHECK_STATUS(quorstock_stock_create(&r.stock), QUORSTOCK_OK);
  CHECK_STATUS(quorstock_stock_init(r.stock, kit, NULL), QUORSTOCK_OK);
  /* The recorder catches the message a refused posting shows. */
  CHECK_STATUS(quorstock_stock_set_message_box(r.stock, record_box, &box), QUORSTOCK_OK);

  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* The amount on hand before the case; each case is checked against this. */
    const double before = read_number(path, kOnHand);
    quorstock_status status;
    /* Reset for each case; set only when the case needs a reader. */
    r.reader = NULL;
    if (cases[i].conflict) {
      /* BEGIN plus a read leaves the reader holding a shared lock, which in delete-journal mode
         keeps the kit's commit from writing. */
      CHECK(sqlite3_open(path, &r.reader) == SQLITE_OK &&
                sqlite3_exec(r.reader, "BEGIN; SELECT count(*) FROM CurrentStock;", NULL, NULL,
                             NULL) == SQLITE_OK,
            "%s: the reader: %s", cases[i].name, sqlite3_errmsg(r.reader));
    }
    r.release_at = cases[i].release_at;
    r.calls = 0;
    r.item = cases[i].item;
    r.answer = cases[i].answer;
    status = quorstock_kit_run_transaction(kit, post_one, &r, cases[i].attempts);
    CHECK(status == cases[i].status, "%s: %s (%s)", cases[i].name, quorstock_status_name(status),
          quorstock_last_error());
    /* Only a failed run is checked for its number; rollbacks carry none. */
    if (cases[i].status == QUORSTOCK_FAILED) {
      CHECK(quorstock_last_error_number() == cases[i].number, "%s: failure %d", cases[i].name,
            (int)quorstock_last_error_number());
    }
    CHECK(r.calls == cases[i].calls, "%s: called %d times", cases[i].name, r.calls);
    /* Whatever the outcome, run_transaction must leave no transaction open. */
    CHECK(level_of(kit) == 0, "%s: a transaction left open", cases[i].name);
    /* Frees a reader still held when the attempts ran out. */
    release_reader(&r);
    CHECK(read_number(path, kOnHand) == before + cases[i].posted, "%s: %g on hand, was %g",
          cases[i].name, read_number(path, kOnHand), before);
  }

  /* Inside the host's own transaction: refused, the transaction left open. */
  r.calls = 0;
  /* The counter is reset and the body would commit, so any call of it would show. */
  r.answer = QUORSTOCK_TRANSACTION_COMMIT;
  CHECK_STATUS(quorstock_kit_begin(kit), QUORSTOCK_OK);
  /* Called while the host's own transaction is open, run_transaction refuses with 3146 and a
     message about nesting. It never calls the body and leaves the host's transaction at level 1. */
  CHECK_STATUS(quorstock_kit_run_transaction(kit, post_one, &r, 3), QUORSTOCK_FAILED);
  CHECK(quorstock_last_error_number() == 3146 && strstr(quorstock_last_error(), "nest") != NULL,
        "%d %s", (int)quorstock_last_error_number(), quorstock_last_error());
  CHECK(r.calls == 0 && level_of(kit) == 1, "%d calls, level %d", r.calls, (int)level_of(kit));
  CHECK_STATUS(quorstock_kit_rollback(kit), QUORSTOCK_OK);

  CHECK_STATUS(quorstock_stock_release(r.stock), QUORSTOCK_OK);
  CHECK_STATUS(quorstock_kit_release(kit), QUORSTOCK_OK);
}

/* ---- the busy timeout ---- */

/* Another connection's write lock, held on a thread of its own until the
 * test has its answer or a grace has passed: far beyond a short busy
 * timeout, within the default one, so that a setting that did not take lets
 * the posting through instead of failing it. */
typedef struct lock_holder {
  /* Database file the holder opens on its own connection. */
  const char* path;
  /* mutex guards held, done and ok. changed is signalled both when the lock has been tried and
     when the test is done. */
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  /* Set once the other connection has tried for its lock; ok tells whether it got it. */
  int held;
  /* Set by the test once it has its answer, letting the holder end early. */
  int done;
  int ok;
} lock_holder;

/* Takes a write lock on its own connection with BEGIN IMMEDIATE and reports the outcome. It keeps
   the lock until done is set or four seconds pass, then rolls back. */
static void* hold_lock(void* arg) {
  lock_holder* h = (lock_holder*)arg;
  sqlite3* db = NULL;
  struct timespec until;
  int ok = sqlite3_open(h->path, &db) == SQLITE_OK &&
           sqlite3_exec(db, "BEGIN IMMEDIATE", NULL, NULL, NULL) == SQLITE_OK;
  /* The deadline is absolute on CLOCK_REALTIME, the clock pthread_cond_timedwait uses with default
     attributes. */
  clock_gettime(CLOCK_REALTIME, &until);
  /* Four seconds is far beyond the 100 ms timeout set below. */
  until.tv_sec += 4;
  pthread_mutex_lock(&h->mutex);
  h->held = 1;
  h->ok = ok;
  /* Broadcast after setting held, so the test waiting on the same condition can go on. */
  pthread_cond_broadcast(&h->changed);
  while (!h->done) {
    /* A timeout or any other error ends the wait, so the lock is dropped even if the test never
       sets done. */
    if (pthread_cond_timedwait(&h->changed, &h->mutex, &until) != 0) break;
  }
  pthread_mutex_unlock(&h->mutex);
  /* Rolling back releases the lock before the connection closes. */
  sqlite3_exec(db, "ROLLBACK", NULL, NULL, NULL);
  sqlite3_close(db);
  return NULL;
}

/* Checks the busy-timeout setting's argument rules and its refusal inside a transaction. It then
   checks its effect on a posting made while another connection holds the write lock. */
static void test_busy_timeout(void) {
  char path[4300];
  quorstock_kit* kit = NULL;
  quorstock_stock* stock = NULL;
  quorstock_value args[6];
  quorstock_value result;
  quorstock_status status;
  lock_holder holder;
  pthread_t thread;
  recorded_box box;

  memset(&box, 0, sizeof box);
  snprintf(path, sizeof path, "%s/busy.db", temp_dir);
  make_account(path);
  CHECK_STATUS(quorstock_kit_open(path, &kit), QUORSTOCK_OK);
  /* A negative timeout is an argument error, and a NULL kit a bad handle. */
  CHECK_STATUS(quorstock_kit_set_busy_timeout(kit, -1), QUORSTOCK_BAD_ARGUMENT);
  CHECK_STATUS(quorstock_kit_set_busy_timeout(NULL, 100), QUORSTOCK_BAD_HANDLE);
  CHECK_STATUS(quorstock_kit_begin(kit), QUORSTOCK_OK);
  /* Inside an open transaction the setting is refused with number 5; it takes effect after the
     rollback. */
  CHECK_STATUS(quorstock_kit_set_busy_timeout(kit, 100), QUORSTOCK_FAILED);
  CHECK(quorstock_last_error_number() == 5, "inside a transaction: %d %s",
        (int)quorstock_last_error_number(), quorstock_last_error());
  CHECK_STATUS(quorstock_kit_rollback(kit), QUORSTOCK_OK);
  CHECK_STATUS(quorstock_kit_set_busy_timeout(kit, 100), QUORSTOCK_OK);
  CHECK_STATUS(quorstock_stock_create(&stock), QUORSTOCK_OK);
  CHECK_STATUS(quorstock_stock_init(stock, kit, NULL), QUORSTOCK_OK);
  CHECK_STATUS(quorstock_stock_set_message_box(stock, record_box, &box), QUORSTOCK_OK);
  /* Strict mode makes the shown lock failure come back as QUORSTOCK_SHOWN_FAILURE, with the number
     kept on the object. */
  CHECK_STATUS(quorstock_stock_set_strict(stock, 1), QUORSTOCK_OK);

  memset(&holder, 0, sizeof holder);
  holder.path = path;
  pthread_mutex_init(&holder.mutex, NULL);
  pthread_cond_init(&holder.changed, NULL);
  pthread_create(&thread, NULL, hold_lock, &holder);
  /* Waits until the holder has tried for its lock; the loop guards against spurious wakeups. */
  pthread_mutex_lock(&holder.mutex);
  while (!holder.held) pthread_cond_wait(&holder.changed, &holder.mutex);
  pthread_mutex_unlock(&holder.mutex);
  /* Without the other connection's lock the posting below would prove nothing. */
  CHECK(holder.ok, "the other connection did not get its lock");

  args[0] = text_value("01");
  args[1] = text_value("A01");
  args[2] = text_value("");
  args[3] = text_value("");
  args[4] = double_value(1);
  args[5] = double_value(0);
  /* Posts one unit of A01 while the lock is held; the call must give up within the short timeout. */
  status = quorstock_call(stock, "ModifyCurrentQuantity", args, 6, &result);
  /* The object keeps the lock failure's number 3197. */
  CHECK(status == QUORSTOCK_SHOWN_FAILURE && quorstock_stock_error_number(stock) == 3197,
        "a posting against a held lock: %s, failure %d", quorstock_status_name(status),
        (int)quorstock_stock_error_number(stock));

  /* Setting done under the mutex and broadcasting wakes the holder at once, so the test does not
     wait out the four seconds. */
  pthread_mutex_lock(&holder.mutex);
  holder.done = 1;
  pthread_cond_broadcast(&holder.changed);
  pthread_mutex_unlock(&holder.mutex);
  pthread_join(thread, NULL);
  pthread_mutex_destroy(&holder.mutex);
  pthread_cond_destroy(&holder.changed);

  /* With the lock gone the same posting goes through, so the earlier failure came from the lock
     alone. */
  CHECK_STATUS(quorstock_call(stock, "ModifyCurrentQuantity", args, 6, &result), QUORSTOCK_OK);
  CHECK(result.integer != 0, "the posting once the lock is gone");
  CHECK_STATUS(quorstock_stock_release(stock), QUORSTOCK_OK);
  CHECK_STATUS(quorstock_kit_release(kit), QUORSTOCK_OK);
}

/* What the last call showed, with the default box and with the host's. */
static void test_shown_messages(void) {
  /* Runs twice, without and with the host's box. The record of shown messages must be the same
     either way; only the box's count is extra. */
  char empty[4300];
  quorstock_kit* kit = NULL;
  quorstock_kit* no_account = NULL;
  FILE* f;
  int with_box;
  snprintf(empty, sizeof empty, "%s/empty.db", temp_dir);
  /* An empty file opens as a kit, but it holds no account, so Init on it fails. */
  f = fopen(empty, "w");
  CHECK(f != NULL, "cannot create %s", empty);
  if (f != NULL) fclose(f);
  CHECK_STATUS(quorstock_kit_open(db_path, &kit), QUORSTOCK_OK);
  CHECK_STATUS(quorstock_kit_open(empty, &no_account), QUORSTOCK_OK);

  for (with_box = 0; with_box < 2; ++with_box) {
    quorstock_stock* stock = NULL;
    recorded_box box;
    quorstock_shown shown;
    quorstock_value args[4];
    quorstock_value result;
    int32_t count = -1;
    /* opened starts at 7, so the check sees Init write 0 for a failed open. */
    int32_t opened = 7;
    memset(&box, 0, sizeof box);
    CHECK_STATUS(quorstock_stock_create(&stock), QUORSTOCK_OK);
    if (with_box) {
      CHECK_STATUS(quorstock_stock_set_message_box(stock, record_box, &box), QUORSTOCK_OK);
    }

    /* A failure: its number and description beside the text. */
    args[0] = text_value("01");
    args[1] = text_value("A01");
    args[2] = text_value("");
    args[3] = text_value("");
    /* The object is not yet initialised, so GetQuantity shows error 91, whose text equals its
       description. */
    CHECK_STATUS(quorstock_call(stock, "GetQuantity", args, 4, &result), QUORSTOCK_OK);
    CHECK_STATUS(quorstock_stock_shown_count(stock, &count), QUORSTOCK_OK);
    CHECK(count == 1, "box %d: %d shown", with_box, (int)count);
    shown = shown_at(stock, 0);
    /* The record keeps the failure's number and description beside the shown text. */
    CHECK(shown.number == 91 &&
              strcmp(shown.description, "Object variable or With block variable not set") == 0 &&
              strcmp(shown.text, shown.description) == 0,
          "box %d: %d '%s' '%s'", with_box, (int)shown.number, shown.description, shown.text);
    CHECK(strcmp(shown.title, "QuorStock") == 0 && shown.buttons == QUORSTOCK_BUTTONS_OK &&
              shown.icon == QUORSTOCK_ICON_NONE,
          "box %d: '%s' %d %d", with_box, shown.title, (int)shown.buttons, (int)shown.icon);
    /* With the host's box, the same text reached record_box once; without it, only the record is
       checked. */
    CHECK(!with_box || (box.count == 1 && strcmp(box.text, shown.text) == 0),
          "the host's box got %d: '%s'", box.count, box.text);

    /* Init clears the record, and keeps its own failure. */
    CHECK_STATUS(quorstock_stock_init(stock, no_account, &opened), QUORSTOCK_OK);
    /* An empty file does not count as an opened account, so Init writes 0 into opened. */
    CHECK(opened == 0, "an empty file opened as an account");
    CHECK_STATUS(quorstock_stock_shown_count(stock, &count), QUORSTOCK_OK);
    CHECK(count == 1, "box %d: Init showed %d", with_box, (int)count);
    shown = shown_at(stock, 0);
    CHECK(shown.number == 3146 && strstr(shown.description, "AccInformation") != NULL,
          "box %d: %d '%s'", with_box, (int)shown.number, shown.description);
    /* A successful Init on the demo kit leaves nothing recorded. */
    CHECK_STATUS(quorstock_stock_init(stock, kit, &opened), QUORSTOCK_OK);
    CHECK_STATUS(quorstock_stock_shown_count(stock, &count), QUORSTOCK_OK);
    /* opened is -1 for the good account, and the record is empty. */
    CHECK(opened == -1 && count == 0, "box %d: a good Init kept %d", with_box, (int)count);

    /* The batch refusal is a message without a failure. */
    args[0] = int_value(QUORSTOCK_INT32, 502);
    /* Draws 1000 from row 502, far beyond what it holds, so the posting is refused. */
    args[1] = double_value(1000);
    args[2] = double_value(0);
    CHECK_STATUS(quorstock_call(stock, "ModifyInVouchSumOut", args, 3, &result), QUORSTOCK_OK);
    /* The refused draw answers false although the call's status is OK. */
    CHECK(result.integer == 0, "a draw beyond the batch went through");
    CHECK_STATUS(quorstock_stock_shown_count(stock, &count), QUORSTOCK_OK);
    CHECK(count == 1, "box %d: %d shown", with_box, (int)count);
    shown = shown_at(stock, 0);
    /* The refusal is a message without a failure: number 0, an empty description and an
       information icon. */
    CHECK(strcmp(shown.text, "批次管理存货，不能负出库！") == 0 && shown.number == 0 &&
              strcmp(shown.description, "") == 0 && shown.icon == QUORSTOCK_ICON_INFORMATION &&
              shown.buttons == QUORSTOCK_BUTTONS_OK,
          "box %d: '%s' %d '%s' icon %d", with_box, shown.text, (int)shown.number,
          shown.description, (int)shown.icon);
    /* The host's box counted every message so far: the GetQuantity failure, the failed Init and
       the refusal make 3. */
    CHECK(!with_box || box.count == 3, "the host's box got %d messages", box.count);

    /* The next call clears it: one that shows nothing, one refused before
     * it ran. */
    CHECK_STATUS(quorstock_call(stock, "giNumDecDgt", NULL, 0, &result), QUORSTOCK_OK);
    CHECK_STATUS(quorstock_stock_shown_count(stock, &count), QUORSTOCK_OK);
    CHECK(count == 0, "box %d: %d kept", with_box, (int)count);
    /* Another refused draw records a message again. The next call is refused for its argument
       count before it runs, and it must clear the record without adding to it. */
    CHECK_STATUS(quorstock_call(stock, "ModifyInVouchSumOut", args, 3, &result), QUORSTOCK_OK);
    CHECK_STATUS(quorstock_call(stock, "ModifyInVouchSumOut", args, 1, &result),
                 QUORSTOCK_WRONG_ARGUMENT_COUNT);
    CHECK_STATUS(quorstock_stock_shown_count(stock, &count), QUORSTOCK_OK);
    CHECK(count == 0, "box %d: a refused call kept %d", with_box, (int)count);
    CHECK_STATUS(quorstock_stock_release(stock), QUORSTOCK_OK);
  }
  CHECK_STATUS(quorstock_kit_release(no_account), QUORSTOCK_OK);
  CHECK_STATUS(quorstock_kit_release(kit), QUORSTOCK_OK);
}

/* The header's value constructors: one kind each, every other field zero. */
static void test_value_constructors(void) {
  /* Each row expects one kind with its field set, every other field zero or NULL, and the text
     pointer passed through unchanged. Any true input to quorstock_bool, whether 1 or 7, gives -1. */
  static const char kText[] = "A01";
  struct {
    const char* label;
    quorstock_value got;
    int32_t kind;
    int32_t integer;
    double number;
    const char* text;
  } rows[7];
  size_t i;
  rows[0].label = "text";
  rows[0].got = quorstock_text(kText);
  rows[0].kind = QUORSTOCK_TEXT;
  rows[0].integer = 0;
  rows[0].number = 0;
  rows[0].text = kText;
  rows[1].label = "long";
  rows[1].got = quorstock_long(-70000);
  rows[1].kind = QUORSTOCK_INT32;
  rows[1].integer = -70000;
  rows[1].number = 0;
  rows[1].text = NULL;
  rows[2].label = "double";
  rows[2].got = quorstock_double(2.5);
  rows[2].kind = QUORSTOCK_DOUBLE;
  rows[2].integer = 0;
  rows[2].number = 2.5;
  rows[2].text = NULL;
  rows[3].label = "bool 1";
  rows[3].got = quorstock_bool(1);
  rows[3].kind = QUORSTOCK_BOOLEAN;
  rows[3].integer = -1;
  rows[3].number = 0;
  rows[3].text = NULL;
  rows[4].label = "bool 7";
  rows[4].got = quorstock_bool(7);
  rows[4].kind = QUORSTOCK_BOOLEAN;
  rows[4].integer = -1;
  rows[4].number = 0;
  rows[4].text = NULL;
  rows[5].label = "bool 0";
  rows[5].got = quorstock_bool(0);
  rows[5].kind = QUORSTOCK_BOOLEAN;
  rows[5].integer = 0;
  rows[5].number = 0;
  rows[5].text = NULL;
  rows[6].label = "null";
  rows[6].got = quorstock_null();
  rows[6].kind = QUORSTOCK_NULL;
  rows[6].integer = 0;
  rows[6].number = 0;
  rows[6].text = NULL;
  for (i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    const quorstock_value* v = &rows[i].got;
    CHECK(v->kind == rows[i].kind && v->integer == rows[i].integer &&
              v->number == rows[i].number && v->text == rows[i].text && v->object == NULL,
          "%s: kind %d integer %d number %g", rows[i].label, (int)v->kind, (int)v->integer,
          v->number);
  }
}

/* Strict mode: a call that showed a failure or a refusal answers
 * QUORSTOCK_SHOWN_FAILURE with that failure as the object's error, which
 * every call clears; without it the statuses are as they always were. The
 * rows run in order on one object. */
static void test_strict_mode(void) {
  /* Indexes into kits and paths; KITS is their count. */
  enum { GOOD, NO_ACCOUNT, NO_STOCK_TABLE, KITS };
  typedef struct strict_row {
    const char* label;
    int32_t strict;
    int kit;               /* the kit Init is given when `operation` is NULL */
    const char* operation; /* NULL: quorstock_stock_init */
    int32_t count;
    quorstock_status status;
    int32_t result;  /* the answer, written for QUORSTOCK_SHOWN_FAILURE too */
    /* -1 stands for any nonzero number from the engine, equal to the one the first such row saw. */
    int32_t number;  /* the object's error afterwards */
    /* Part of the expected error text; an empty string means the text must be empty. */
    const char* message;
  } strict_row;
  static const char kRefusal[] = "批次管理存货，不能负出库！";
  /* Rows run in order on one object. The refused draw sets error 0 with the refusal text, and the
     next successful call clears it. With strict off, a data-access failure still sets the object's
     error, which then stays through a later success. */
  const strict_row rows[] = {
      {"init", 1, GOOD, NULL, 0, QUORSTOCK_OK, -1, 0, ""},
      {"refused draw", 1, GOOD, "ModifyInVouchSumOut", 3, QUORSTOCK_SHOWN_FAILURE, 0, 0,
       kRefusal},
      {"success clears it", 1, GOOD, "giNumDecDgt", 0, QUORSTOCK_OK, 2, 0, ""},
      {"init on no account", 1, NO_ACCOUNT, NULL, 0, QUORSTOCK_SHOWN_FAILURE, 0, 3146,
       "AccInformation"},
      {"init again clears it", 1, NO_STOCK_TABLE, NULL, 0, QUORSTOCK_OK, -1, 0, ""},
      {"data access failure", 1, NO_STOCK_TABLE, "GetQuantity", 4, QUORSTOCK_SHOWN_FAILURE, 0,
       -1, "CurrentStock"},
      {"off: data access failure", 0, NO_STOCK_TABLE, "GetQuantity", 4, QUORSTOCK_OK, 0, -1,
       "CurrentStock"},
      {"off: the error stays", 0, NO_STOCK_TABLE, "giNumDecDgt", 0, QUORSTOCK_OK, 2, -1,
       "CurrentStock"},
      {"init for the draw", 1, GOOD, NULL, 0, QUORSTOCK_OK, -1, 0, ""},
      {"off: refused draw", 0, GOOD, "ModifyInVouchSumOut", 3, QUORSTOCK_OK, 0, 0, ""},
  };
  char paths[KITS][4300];
  quorstock_kit* kits[KITS];
  quorstock_stock* stock = NULL;
  const quorstock_class_object* co = NULL;
  int32_t data_access_number = 0;
  size_t i;
  FILE* f;
  snprintf(paths[GOOD], sizeof paths[GOOD], "%s", db_path);
  snprintf(paths[NO_ACCOUNT], sizeof paths[NO_ACCOUNT], "%s/strict_empty.db", temp_dir);
  snprintf(paths[NO_STOCK_TABLE], sizeof paths[NO_STOCK_TABLE], "%s/strict_no_stock.db",
           temp_dir);
  /* An empty file stands for a file without any account. */
  f = fopen(paths[NO_ACCOUNT], "w");
  CHECK(f != NULL, "cannot create %s", paths[NO_ACCOUNT]);
  if (f != NULL) fclose(f);
  /* A full account with the stock table dropped makes each stock read fail inside the engine. */
  make_account(paths[NO_STOCK_TABLE]);
  {
    sqlite3* db = NULL;
    CHECK(sqlite3_open(paths[NO_STOCK_TABLE], &db) == SQLITE_OK &&
              sqlite3_exec(db, "DROP TABLE CurrentStock", NULL, NULL, NULL) == SQLITE_OK,
          "cannot drop the stock table: %s", sqlite3_errmsg(db));
    sqlite3_close(db);
  }
  for (i = 0; i < KITS; ++i) CHECK_STATUS(quorstock_kit_open(paths[i], &kits[i]), QUORSTOCK_OK);

  /* The object is made and steered through the class object's table, as a host that loaded by
     ProgID would do. */
  CHECK_STATUS(quorstock_get_class_object(QUORSTOCK_CLSID, &co), QUORSTOCK_OK);
  CHECK_STATUS(co->create_instance(&stock), QUORSTOCK_OK);
  CHECK_STATUS(co->stock_set_strict(stock, 1), QUORSTOCK_OK);
  for (i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    const strict_row* row = &rows[i];
    quorstock_value args[4];
    quorstock_value result;
    quorstock_status status;
    int32_t number;
    const char* message;
    /* These defaults suit ModifyInVouchSumOut, where 1000 from row 502 is refused; GetQuantity
       rows replace them with four texts. */
    args[0] = quorstock_long(502);
    args[1] = quorstock_double(1000);
    args[2] = quorstock_double(0);
    /* A NULL operation, meaning an Init row, compares as "" so strcmp never gets NULL. */
    if (strcmp(row->operation ? row->operation : "", "GetQuantity") == 0) {
      args[0] = quorstock_text("01");
      args[1] = quorstock_text("A01");
      args[2] = quorstock_text("");
      args[3] = quorstock_text("");
    }
    /* result starts as INT32 99, so each row's check sees what the call or Init actually wrote. */
    result = quorstock_long(99);
    /* Strict mode is set per row, so rows can switch it off and on in sequence. */
    CHECK_STATUS(quorstock_stock_set_strict(stock, row->strict), QUORSTOCK_OK);
    if (row->operation == NULL) {
      /* Init writes its opened flag straight into result.integer: -1 for an opened account, 0
         otherwise. */
      status = quorstock_stock_init(stock, kits[row->kit], &result.integer);
    } else {
      status = quorstock_call(stock, row->operation, args, row->count, &result);
    }
    /* The number is read through the class object's table; the text through the exported function. */
    number = co->stock_error_number(stock);
    message = quorstock_stock_error(stock);
    /* A data-access failure carries whatever number the engine gave; it
     * only has to be one, and the same while nothing clears it. */
    if (row->number == -1 && data_access_number == 0) data_access_number = number;
    CHECK(status == row->status, "%s: %s, want %s (%s)", row->label, quorstock_status_name(status),
          quorstock_status_name(row->status), message);
    CHECK(result.integer == row->result, "%s: answered %d", row->label, (int)result.integer);
    /* A row with -1 accepts any nonzero number, but it must equal the first data-access number
       while nothing has cleared the error. */
    CHECK(row->number == -1 ? number == data_access_number && number != 0
                            : number == row->number,
          "%s: error number %d", row->label, (int)number);
    /* An empty expected text demands an empty error; otherwise the expected text must appear
       within it. */
    CHECK(row->message[0] == '\0' ? message[0] == '\0' : strstr(message, row->message) != NULL,
          "%s: error '%s', want '%s'", row->label, message, row->message);
    /* A shown failure also becomes the thread's error, with the same number and text as the
       object. */
    if (status == QUORSTOCK_SHOWN_FAILURE) {
      CHECK(quorstock_last_error_number() == number && strcmp(quorstock_last_error(), message) == 0,
            "%s: the thread's error %d '%s'", row->label, (int)quorstock_last_error_number(),
            quorstock_last_error());
    }
  }
  /* Refusals before the call ran are the same in both modes. */
  CHECK_STATUS(quorstock_call(stock, "NoSuchOperation", NULL, 0, NULL),
               QUORSTOCK_UNKNOWN_OPERATION);
  /* A call refused before it ran still leaves its number, 438, on the object. */
  CHECK(quorstock_stock_error_number(stock) == 438, "unknown operation: %d",
        (int)quorstock_stock_error_number(stock));
  CHECK_STATUS(quorstock_stock_set_strict(NULL, 1), QUORSTOCK_BAD_HANDLE);
  /* A NULL handle answers error number 0 rather than failing. */
  CHECK(quorstock_stock_error_number(NULL) == 0, "a NULL handle has an error number");
  CHECK_STATUS(quorstock_stock_release(stock), QUORSTOCK_OK);
  for (i = 0; i < KITS; ++i) CHECK_STATUS(quorstock_kit_release(kits[i]), QUORSTOCK_OK);
}

/* The batch refusal as a stock object on `kit` in `language` shows it
 * (NULL: the object keeps none of its own). */
static const char* refusal_text(quorstock_kit* kit, const char* language, char* text,
                                size_t size) {
  /* Uses a new object each time, so a language set on it affects only this draw; the kit's
     language stays as the test left it. */
  quorstock_stock* stock = NULL;
  quorstock_value args[3];
  quorstock_value result;
  text[0] = '\0';
  CHECK_STATUS(quorstock_stock_create(&stock), QUORSTOCK_OK);
  /* NULL leaves the object's language unset, so the kit's setting decides. */
  if (language != NULL) CHECK_STATUS(quorstock_stock_set_language(stock, language), QUORSTOCK_OK);
  CHECK_STATUS(quorstock_stock_init(stock, kit, NULL), QUORSTOCK_OK);
  args[0] = int_value(QUORSTOCK_INT32, 502);
  args[1] = double_value(1000);
  args[2] = double_value(0);
  CHECK_STATUS(quorstock_call(stock, "ModifyInVouchSumOut", args, 3, &result), QUORSTOCK_OK);
  /* The refusal is the first shown message; its text is copied out before the object is released. */
  snprintf(text, size, "%s", shown_at(stock, 0).text);
  CHECK_STATUS(quorstock_stock_release(stock), QUORSTOCK_OK);
  return text;
}

static void test_languages(void) {
  static const char classic[] = "批次管理存货，不能负出库！";
  /* Unknown codes and NULL are refused by both setters. */
  static const char* const refused[] = {"xx", "zh", NULL};
  quorstock_kit* kit = NULL;
  quorstock_stock* stock = NULL;
  char text[256];
  size_t i;
  CHECK_STATUS(quorstock_kit_open(db_path, &kit), QUORSTOCK_OK);
  CHECK_STATUS(quorstock_stock_create(&stock), QUORSTOCK_OK);
  for (i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    /* Refused settings must leave the kit and the object unchanged, which the default text below
       confirms. */
    CHECK_STATUS(quorstock_kit_set_language(kit, refused[i]), QUORSTOCK_BAD_ARGUMENT);
    CHECK_STATUS(quorstock_stock_set_language(stock, refused[i]), QUORSTOCK_BAD_ARGUMENT);
  }
  CHECK_STATUS(quorstock_kit_set_language(NULL, "en"), QUORSTOCK_BAD_HANDLE);
  CHECK_STATUS(quorstock_stock_release(stock), QUORSTOCK_OK);

  /* With nothing set, the classic text is shown. */
  CHECK(strcmp(refusal_text(kit, NULL, text, sizeof text), classic) == 0, "default: '%s'", text);
  CHECK_STATUS(quorstock_kit_set_language(kit, "en"), QUORSTOCK_OK);
  refusal_text(kit, NULL, text, sizeof text);
  /* With the kit set to en, the text mentions batch and starts with an ASCII byte. */
  CHECK(strstr(text, "batch") != NULL && (unsigned char)text[0] < 0x80, "kit en: '%s'", text);
  /* An object's own setting overrides the kit's, so classic wins over en here. */
  CHECK(strcmp(refusal_text(kit, "classic", text, sizeof text), classic) == 0,
        "the object's classic over the kit's en: '%s'", text);
  /* An empty object setting means no setting of its own, so the kit's en applies. */
  refusal_text(kit, "", text, sizeof text);
  CHECK(strstr(text, "batch") != NULL, "\"\" follows the kit: '%s'", text);
  /* An empty kit setting restores the default. */
  CHECK_STATUS(quorstock_kit_set_language(kit, ""), QUORSTOCK_OK);
  CHECK(strcmp(refusal_text(kit, NULL, text, sizeof text), classic) == 0, "kit back: '%s'", text);
  /* Language codes match without regard to case, so EN works like en. */
  refusal_text(kit, "EN", text, sizeof text);
  CHECK(strstr(text, "batch") != NULL, "the object's en: '%s'", text);
  CHECK_STATUS(quorstock_kit_release(kit), QUORSTOCK_OK);
}

/* The posting context on an account with the ledger: a draw posted twice
 * with one reference is applied once, another draw with it is refused with
 * its own number, and "" or NULL is no reference. */
static void test_posting_context(void) {
  char path[4200];
  char command[8800];
  quorstock_kit* kit = NULL;
  quorstock_stock* stock = NULL;
  quorstock_value args[3];
  quorstock_value result;
  int i;
  snprintf(path, sizeof path, "%s/ledger.db", temp_dir);
  /* Builds a demo account with the ledger through the command, quoting both paths for the shell. */
  snprintf(command, sizeof command, "'%s' --db '%s' init --demo --ledger >/dev/null", command_path,
           path);
  CHECK(system(command) == 0, "cannot create %s", path);
  /* Setting a context on a NULL kit is a bad handle. */
  CHECK_STATUS(quorstock_kit_set_context(NULL, "V1", "ann"), QUORSTOCK_BAD_HANDLE);
  CHECK_STATUS(quorstock_kit_open(path, &kit), QUORSTOCK_OK);
  CHECK_STATUS(quorstock_stock_create(&stock), QUORSTOCK_OK);
  CHECK_STATUS(quorstock_stock_init(stock, kit, NULL), QUORSTOCK_OK);
  /* Sets reference V1 with user ann on the kit; postings through objects on this kit carry it. */
  CHECK_STATUS(quorstock_kit_set_context(kit, "V1", "ann"), QUORSTOCK_OK);
  args[0] = int_value(QUORSTOCK_INT32, 501);
  args[1] = double_value(2);
  args[2] = double_value(0);
  /* The same draw of 2 from row 501 under V1 is posted twice; both answer true, but only the first
     is applied. */
  for (i = 0; i < 2; ++i) {
    CHECK_STATUS(quorstock_call(stock, "ModifyInVouchSumOut", args, 3, &result), QUORSTOCK_OK);
    CHECK(result.kind == QUORSTOCK_BOOLEAN && result.integer != 0, "posting %d answered false", i);
  }
  /* A different draw, 3 instead of 2, under the same reference is refused. */
  args[1] = double_value(3);
  CHECK_STATUS(quorstock_call(stock, "ModifyInVouchSumOut", args, 3, &result), QUORSTOCK_OK);
  CHECK(result.kind == QUORSTOCK_BOOLEAN && result.integer == 0, "a reused reference posted");
  /* The refusal shows number 3213. */
  CHECK(shown_at(stock, 0).number == 3213, "number %d", (int)shown_at(stock, 0).number);
  /* An empty reference with a NULL user means no reference, so the draw of 3 is applied. */
  CHECK_STATUS(quorstock_kit_set_context(kit, "", NULL), QUORSTOCK_OK);
  CHECK_STATUS(quorstock_call(stock, "ModifyInVouchSumOut", args, 3, &result), QUORSTOCK_OK);
  CHECK(result.kind == QUORSTOCK_BOOLEAN && result.integer != 0, "without reference: refused");
  /* Only the first argument, row 501, is passed to ask how much may still be drawn from it. */
  CHECK_STATUS(quorstock_call(stock, "GetAllowOutQuantity", args, 1, &result), QUORSTOCK_OK);
  /* 40 received, 4 issued before, then 2 once and 3. */
  CHECK(result.kind == QUORSTOCK_DOUBLE && result.number == 31, "allowed %g", result.number);
  CHECK_STATUS(quorstock_stock_release(stock), QUORSTOCK_OK);
  CHECK_STATUS(quorstock_kit_release(kit), QUORSTOCK_OK);
}

/* Writes text to path, replacing any content. A failure raises failures directly, since this runs
   outside CHECK. */
static void write_file(const char* path, const char* text) {
  FILE* f = fopen(path, "w");
  if (f == NULL) {
    ++failures;
    fprintf(stderr, "cannot write %s\n", path);
    return;
  }
  fputs(text, f);
  fclose(f);
}

static void test_registration_and_loading(void) {
  char registry[4200];
  char text[8192];
  char error[1024];
  quorstock_component component;
  quorstock_stock* stock = NULL;
  const quorstock_class_object* own = NULL;
  FILE* f;
  size_t n;
  size_t i;
  /* Each malformed registry must fail to load with a message naming the line and the fault, and
     must also block registration. A line needs exactly three tab-separated fields and a full UUID,
     with braces optional. Paths must be absolute. ProgIDs may not start with a digit and must be
     unique without regard to case. Control bytes, DEL included, are refused. */
  struct malformed {
    const char* content;
    const char* message;
  } malformed[] = {
      {"QuorStock.clsStock {6f1c2a7e-3b9d-4e52-a8c4-0d7e5b91f3a6} /usr/lib/x.so\n",
       "line 1: expected three fields"},
      {"# comment\n\nQuorStock.clsStock\t{6f1c2a7e}\t/usr/lib/x.so\n",
       "line 3: the class id is not a UUID"},
      {"9Quor\t{6f1c2a7e-3b9d-4e52-a8c4-0d7e5b91f3a6}\t/usr/lib/x.so\n", "line 1: the ProgID"},
      {"QuorStock.clsStock\t6f1c2a7e-3b9d-4e52-a8c4-0d7e5b91f3a6\tlib/x.so\n",
       "line 1: the library path is not absolute"},
      {"A.b\t{6f1c2a7e-3b9d-4e52-a8c4-0d7e5b91f3a6}\t/x.so\textra\n", "line 1: expected three"},
      {"A.b\t{00000000-0000-0000-0000-000000000001}\t/x.so\n"
       "a.B\t{00000000-0000-0000-0000-000000000002}\t/y.so\n",
       "line 2: ProgID or class id registered twice"},
      {"A.b\t{00000000-0000-0000-0000-000000000001}\t/lib\033x.so\n",
       "line 1: a control character in the line"},
      {"A.b\t{00000000-0000-0000-0000-000000000001}\t/lib\177x.so\n",
       "line 1: a control character in the line"},
  };

  /* An absolute QUORSTOCK_REGISTRY wins, while an empty one is ignored. Next, an absolute
     XDG_CONFIG_HOME gives <xdg>/quorstock/registry, and a relative or empty one falls back to
     HOME/.config/quorstock/registry. A relative QUORSTOCK_REGISTRY or HOME is an error. */
  struct location {
    const char* registry; /* the environment; NULL: unset */
    const char* xdg;
    const char* home;
    quorstock_status status;
    const char* expected; /* the path, or part of the message */
  } locations[] = {
      {"/etc/qs/registry", "/xdg", "/home/someone", QUORSTOCK_OK, "/etc/qs/registry"},
      {"", "/xdg", "/home/someone", QUORSTOCK_OK, "/xdg/quorstock/registry"},
      {NULL, "relative", "/home/someone", QUORSTOCK_OK, "/home/someone/.config/quorstock/registry"},
      {NULL, "", "/home/someone", QUORSTOCK_OK, "/home/someone/.config/quorstock/registry"},
      {"qs/registry", "/xdg", "/home/someone", QUORSTOCK_FAILED,
       "QUORSTOCK_REGISTRY is not an absolute path: qs/registry"},
      {NULL, "relative", "home/someone", QUORSTOCK_FAILED,
       "the home folder is not an absolute path: home/someone"},
  };

  /* registry-folder does not exist yet, so the first load finds nothing registered. */
  snprintf(registry, sizeof registry, "%s/registry-folder/registry", temp_dir);
  CHECK_STATUS(
      quorstock_load_component(QUORSTOCK_PROGID, registry, &component, error, sizeof error),
      QUORSTOCK_NOT_REGISTERED);
  /* The error buffer holds the reason when loading fails. */
  CHECK(strstr(error, "not registered") != NULL, "%s", error);

  /* Registration creates the registry file, and here its folder too. */
  CHECK_STATUS(quorstock_register_server(registry), QUORSTOCK_OK);
  f = fopen(registry, "r");
  CHECK(f != NULL, "no registry file");
  if (f != NULL) {
    n = fread(text, 1, sizeof text - 1, f);
    text[n] = '\0';
    fclose(f);
    /* Compares the written line's first 58 bytes with the ProgID, a tab, the class id and a tab. */
    CHECK(strncmp(text, QUORSTOCK_PROGID "\t" QUORSTOCK_CLSID "\t/", 58) == 0, "%s", text);
  }

  /* By ProgID, without regard to case; a success leaves no message. */
  error[0] = '\0';
  /* The ProgID matches without regard to case. */
  CHECK_STATUS(
      quorstock_load_component("quorstock.CLSSTOCK", registry, &component, error, sizeof error),
      QUORSTOCK_OK);
  CHECK(error[0] == '\0', "a message after a successful load: %s", error);
  CHECK_STATUS(quorstock_get_class_object(QUORSTOCK_CLSID, &own), QUORSTOCK_OK);
  /* The loaded class object must be this process's own, so the loader reached the library already
     in the process. */
  CHECK(component.class_object == own, "the loader reached another copy of the library");
  CHECK_STATUS(component.class_object->create_instance(&stock), QUORSTOCK_OK);
  /* Unloading is refused while an object made through the component is alive. */
  CHECK_STATUS(quorstock_unload_component(&component, error, sizeof error), QUORSTOCK_FAILED);
  /* The refusal names live objects as its reason. */
  CHECK(strstr(error, "live objects") != NULL, "%s", error);
  CHECK_STATUS(component.class_object->stock_release(stock), QUORSTOCK_OK);
  CHECK_STATUS(quorstock_unload_component(&component, error, sizeof error), QUORSTOCK_OK);
  /* A successful unload clears component.library. */
  CHECK(component.library == NULL, "still loaded");
  CHECK_STATUS(quorstock_load_component(NULL, registry, &component, error, sizeof error),
               QUORSTOCK_BAD_ARGUMENT);

  /* After unregistering, the ProgID is no longer found. */
  CHECK_STATUS(quorstock_unregister_server(registry), QUORSTOCK_OK);
  CHECK_STATUS(
      quorstock_load_component(QUORSTOCK_PROGID, registry, &component, error, sizeof error),
      QUORSTOCK_NOT_REGISTERED);

  /* Entries that lead nowhere. */
  write_file(registry, "QuorStock.clsStock\t" QUORSTOCK_CLSID "\t/no/such/libBrelStock.so.1\n");
  /* An entry pointing at a missing library fails to load and names the path. */
  CHECK_STATUS(
      quorstock_load_component(QUORSTOCK_PROGID, registry, &component, error, sizeof error),
      QUORSTOCK_LOAD_ERROR);
  CHECK(strstr(error, "/no/such/libBrelStock.so.1") != NULL, "%s", error);
  /* An entry pointing at this library under a class id it does not serve is refused after the
     library is reached. */
  snprintf(text, sizeof text, "Other.Thing\t{00000000-0000-0000-0000-0000000000aa}\t%s\n",
           own->library_path);
  write_file(registry, text);
  CHECK_STATUS(quorstock_load_component("Other.Thing", registry, &component, error, sizeof error),
               QUORSTOCK_LOAD_ERROR);
  CHECK(strstr(error, "does not serve class id") != NULL, "%s", error);

  for (i = 0; i < sizeof malformed / sizeof malformed[0]; ++i) {
    write_file(registry, malformed[i].content);
    CHECK_STATUS(
        quorstock_load_component(QUORSTOCK_PROGID, registry, &component, error, sizeof error),
        QUORSTOCK_REGISTRY_ERROR);
    CHECK(strstr(error, malformed[i].message) != NULL, "case %d: %s", (int)i, error);
    /* Each message also names the registry file. */
    CHECK(strstr(error, registry) != NULL, "case %d: the file is not named", (int)i);
    /* Registration reads the existing file before rewriting it, so a malformed file blocks it with
       the same message. */
    CHECK_STATUS(quorstock_register_server(registry), QUORSTOCK_REGISTRY_ERROR);
    CHECK(strstr(quorstock_last_error(), malformed[i].message) != NULL, "case %d: %s", (int)i,
          quorstock_last_error());
  }

  /* A relative registry would be another file in every working folder. */
  CHECK_STATUS(quorstock_register_server("relative/registry"), QUORSTOCK_BAD_ARGUMENT);
  CHECK(strstr(quorstock_last_error(), "not absolute") != NULL, "%s", quorstock_last_error());
  CHECK_STATUS(quorstock_unregister_server("relative/registry"), QUORSTOCK_BAD_ARGUMENT);
  CHECK_STATUS(quorstock_load_component(QUORSTOCK_PROGID, "relative/registry", &component, error,
                                        sizeof error),
               QUORSTOCK_BAD_ARGUMENT);
  CHECK(strstr(error, "not absolute") != NULL, "%s", error);

  /* The default location follows the environment. */
  for (i = 0; i < sizeof locations / sizeof locations[0]; ++i) {
    const struct location* l = &locations[i];
    const char* names[3] = {"QUORSTOCK_REGISTRY", "XDG_CONFIG_HOME", "HOME"};
    const char* values[3];
    size_t v;
    values[0] = l->registry;
    values[1] = l->xdg;
    values[2] = l->home;
    /* Sets or unsets the three variables for the case; overwrite 1 replaces the values an earlier
       case left. */
    for (v = 0; v < 3; ++v) {
      if (values[v] == NULL) {
        unsetenv(names[v]);
      } else {
        setenv(names[v], values[v], 1);
      }
    }
    text[0] = '\0';
    error[0] = '\0';
    CHECK(quorstock_registry_path(text, sizeof text, error, sizeof error) == l->status,
          "location %d: %s", (int)i, error);
    /* Success is judged on the path, failure on the message. */
    CHECK(strstr(l->status == QUORSTOCK_OK ? text : error, l->expected) != NULL,
          "location %d: '%s' / '%s'", (int)i, text, error);
    /* When the default location is invalid, registering or loading with a NULL registry fails as a
       registry error. */
    if (l->status != QUORSTOCK_OK) {
      CHECK_STATUS(quorstock_register_server(NULL), QUORSTOCK_REGISTRY_ERROR);
      CHECK_STATUS(
          quorstock_load_component(QUORSTOCK_PROGID, NULL, &component, error, sizeof error),
          QUORSTOCK_REGISTRY_ERROR);
    }
  }
  /* With a valid location, an 8-byte buffer is too short for the path, so the call fails rather
     than truncate it. */
  setenv("HOME", "/home/someone", 1);
  CHECK_STATUS(quorstock_registry_path(text, 8, error, sizeof error), QUORSTOCK_FAILED);
}

/* What is not a regular file is no registry: the loader and the rewrite
 * refuse it at once, naming it. A FIFO would otherwise keep both waiting for
 * a writer; the alarm turns such a hang into a failed run. */
static void test_registry_that_is_not_a_file(void) {
  char path[4200];
  char error[1024];
  quorstock_component component;
  size_t i;
  struct odd_file {
    const char* name; /* in the temporary folder, or an absolute path */
    int kind;         /* 'p': a FIFO, 'd': a directory, 0: as it is */
    int rewrite;      /* whether register may be tried on it */
    const char* message;
  } cases[] = {
      {"registry-fifo", 'p', 1, "a FIFO, not a regular file"},
      {"registry-folder.d", 'd', 1, "a directory, not a regular file"},
      /* Read only: a rewrite gone wrong must not replace a system file. */
      {"/dev/null", 0, 0, "a device, not a regular file"},
  };
  /* The default action of SIGALRM ends the process, so a call blocked opening a FIFO fails the run
     within 60 seconds instead of hanging it. */
  alarm(60);
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct odd_file* c = &cases[i];
    /* /dev/null is used as it stands; the other names are made in the temporary folder. */
    if (c->name[0] == '/') {
      snprintf(path, sizeof path, "%s", c->name);
    } else {
      snprintf(path, sizeof path, "%s/%s", temp_dir, c->name);
    }
    /* The FIFO and the directory are made only once, since each case has its own name. */
    if (c->kind == 'p') CHECK(mkfifo(path, 0600) == 0, "mkfifo %s", path);
    if (c->kind == 'd') CHECK(mkdir(path, 0700) == 0, "mkdir %s", path);
    error[0] = '\0';
    CHECK_STATUS(
        quorstock_load_component(QUORSTOCK_PROGID, path, &component, error, sizeof error),
        QUORSTOCK_REGISTRY_ERROR);
    /* The message must give the file's kind and its path. */
    CHECK(strstr(error, c->message) != NULL && strstr(error, path) != NULL, "%s: %s", c->name,
          error);
    /* Registration is not tried on /dev/null. */
    if (!c->rewrite) continue;
    CHECK_STATUS(quorstock_register_server(path), QUORSTOCK_REGISTRY_ERROR);
    CHECK(strstr(quorstock_last_error(), c->message) != NULL, "%s: %s", c->name,
          quorstock_last_error());
    /* Unregistering rewrites the file too, so it is refused the same way. */
    CHECK_STATUS(quorstock_unregister_server(path), QUORSTOCK_REGISTRY_ERROR);
  }
  alarm(0);
}

/* Names planted beside the registry, where a rewrite puts its lock and its
 * temporary file, must not lead the rewrite into other files: the temporary
 * is made afresh, never opened, and the lock is not reached through a link.
 * The plants use the names an earlier rewrite chose (".tmp" and the process
 * id, ".lock"). */
static void test_rewrite_ignores_planted_names(void) {
  char registry[4200];
  char victim[4300];
  char planted[4300];
  char text[256];
  size_t i;
  struct plant {
    const char* suffix; /* after the registry's name */
    int hard_link;      /* else a symbolic link */
    int victim_exists;
    quorstock_status status;
  } cases[] = {
      {".tmp%ld", 1, 1, QUORSTOCK_OK},
      {".tmp%ld", 0, 0, QUORSTOCK_OK},
      {".lock", 0, 0, QUORSTOCK_REGISTRY_ERROR},
      {".lock", 0, 1, QUORSTOCK_REGISTRY_ERROR},
  };
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct plant* c = &cases[i];
    FILE* f;
    size_t n = 0;
    /* Each case uses its own registry name, so plants from one case cannot reach the next. */
    snprintf(registry, sizeof registry, "%s/planted-%d", temp_dir, (int)i);
    snprintf(victim, sizeof victim, "%s.victim", registry);
    snprintf(planted, sizeof planted, "%s", registry);
    /* The suffix is used as a format: .tmp%ld gets this process id, and .lock has no conversion,
       so the argument is ignored. */
    snprintf(planted + strlen(planted), sizeof planted - strlen(planted), c->suffix,
             (long)getpid());
    if (c->victim_exists) write_file(victim, "not the registry\n");
    if (c->hard_link) {
      /* A hard link makes the temporary name an existing file that is the victim; a symbolic link
         may point at a victim that does not exist yet. */
      CHECK(link(victim, planted) == 0, "case %d: link: %s", (int)i, strerror(errno));
    } else {
      CHECK(symlink(victim, planted) == 0, "case %d: symlink: %s", (int)i, strerror(errno));
    }
    /* The .tmp plants are passed by and registration succeeds. A symbolic link at the lock name is
       refused with a message mentioning a symbolic link. */
    CHECK_STATUS(quorstock_register_server(registry), c->status);
    if (c->status != QUORSTOCK_OK) {
      CHECK(strstr(quorstock_last_error(), "symbolic link") != NULL, "case %d: %s", (int)i,
            quorstock_last_error());
    }
    f = fopen(victim, "r");
    if (f != NULL) {
      n = fread(text, 1, sizeof text - 1, f);
      fclose(f);
    }
    text[n] = '\0';
    /* The victim must keep its text when it existed, and must not have been created when it did
       not. */
    CHECK(c->victim_exists ? strcmp(text, "not the registry\n") == 0 : f == NULL,
          "case %d: the planted name led the rewrite to %s: '%s'", (int)i, victim, text);
  }
}

/* Switches LC_CTYPE to ISO-8859-1, where <ctype.h> takes the byte 0xE9 for a
 * letter; builds the locale with localedef (through LOCPATH) when none is
 * installed. 0 when neither works, the locale unchanged. */
static int use_latin1_ctype(void) {
  /* Installed single-byte locales are tried first. Each must also class the byte 0xE9 as a letter
     to be of use here. */
  static const char* const installed[] = {"de_DE.ISO-8859-1", "en_US.ISO-8859-1",
                                          "fr_FR.ISO-8859-1"};
  char folder[4200];
  char definition[4300];
  char command[8800];
  size_t i;
  for (i = 0; i < sizeof installed / sizeof installed[0]; ++i) {
    if (setlocale(LC_CTYPE, installed[i]) != NULL && isalpha(0xE9)) return 1;
  }
  snprintf(folder, sizeof folder, "%s/locale", temp_dir);
  snprintf(definition, sizeof definition, "%s/latin1.def", folder);
  /* mkdir errors are ignored; a folder left by an earlier attempt will do. */
  mkdir(folder, 0700);
  /* Only the character classes matter; localedef warns about the categories
   * left out and exits 1, but writes the locale. */
  write_file(definition, "LC_CTYPE\ncopy \"i18n\"\nEND LC_CTYPE\n");
  snprintf(command, sizeof command,
           "localedef -c -i '%s' -f ISO-8859-1 '%s/xx_XX.ISO-8859-1' >/dev/null 2>&1", definition,
           folder);
  /* Only a failure to start the shell gives -1; the setlocale below decides whether localedef
     produced a usable locale. */
  if (system(command) == -1) return 0;
  /* LOCPATH makes setlocale look for the locale in the folder just written. */
  setenv("LOCPATH", folder, 1);
  if (setlocale(LC_CTYPE, "xx_XX.ISO-8859-1") != NULL && isalpha(0xE9)) return 1;
  /* On failure LC_CTYPE goes back to C, so a failed attempt leaves the process as it was. */
  setlocale(LC_CTYPE, "C");
  return 0;
}

/* A host in a single-byte locale reads the registry as every other host: a
 * ProgID with a byte beyond ASCII is malformed, not a new name. */
static void test_registry_names_ignore_the_locale(void) {
  char registry[4200];
  char error[1024];
  quorstock_component component;
  /* The locale switch comes first, so the registry below is parsed under a single-byte LC_CTYPE. */
  const int latin1 = use_latin1_ctype();
  CHECK(latin1, "no ISO-8859-1 locale, not even one built with localedef");
  snprintf(registry, sizeof registry, "%s/registry-latin1", temp_dir);
  write_file(registry, "Caf\xE9.Stock\t{00000000-0000-0000-0000-0000000000e9}\t/x.so\n");
  CHECK_STATUS(
      quorstock_load_component(QUORSTOCK_PROGID, registry, &component, error, sizeof error),
      QUORSTOCK_REGISTRY_ERROR);
  CHECK(strstr(error, "line 1: the ProgID") != NULL, "%s", error);
  /* Loading by a name with another high byte is also refused as a registry error, the file being
     malformed. */
  CHECK_STATUS(quorstock_load_component("Caf\xC9.Stock", registry, &component, error, sizeof error),
               QUORSTOCK_REGISTRY_ERROR);
  /* Restores LC_CTYPE and removes LOCPATH, so later tests run in the C locale. */
  setlocale(LC_CTYPE, "C");
  unsetenv("LOCPATH");
}

/* ---- the movement ledger ---- */

typedef struct seen_movements {
  /* Filled by see_movement: the ids of the first eight movements, and fields of the last one seen. */
  int count;
  int64_t ids[8];
  char last_time[64];
  /* The last movement's row id and its null flag, and the null flags of figures 0 and 2. */
  int32_t last_row, last_row_null, quantity_null, out_quantity_null;
  /* When nonzero, the callback asks to stop once count reaches it. */
  int stop_after;
} seen_movements;

/* Ledger callback; a nonzero return asks quorstock_ledger_history to stop reading. */
static int32_t see_movement(void* user_data, const quorstock_movement* m) {
  seen_movements* seen = (seen_movements*)user_data;
  /* ids keeps only the first eight, while count goes on counting. */
  if (seen->count < 8) seen->ids[seen->count] = m->id;
  ++seen->count;
  snprintf(seen->last_time, sizeof seen->last_time, "%s", m->time);
  seen->last_row = m->row;
  seen->last_row_null = m->row_null;
  /* For the issued movement, figure 0 is stored and figure 2 left NULL, which the test checks as 0
     and 1. */
  seen->quantity_null = m->figure_null[0];
  seen->out_quantity_null = m->figure_null[2];
  return seen->stop_after != 0 && seen->count >= seen->stop_after;
}

static void test_ledger_questions(void) {
  char path[4200];
  snprintf(path, sizeof path, "%s/ledger_questions.db", temp_dir);
  CHECK(make_demo_account(command_path, path), "no account at %s", path);
  quorstock_kit* kit = NULL;
  CHECK_STATUS(quorstock_kit_open(path, &kit), QUORSTOCK_OK);
  /* Filled with -1, so a failed call that wrote to out would be seen. */
  double out[6] = {-1, -1, -1, -1, -1, -1};
  /* Without the ledger: refused, the way to enable it named, out untouched. */
  CHECK_STATUS(quorstock_ledger_as_of(kit, "2026-12-01", "01", "A01", NULL, NULL, out),
               QUORSTOCK_FAILED);
  CHECK(strstr(quorstock_last_error(), "quorstock ledger enable") != NULL, "%s",
        quorstock_last_error());
  CHECK(out[0] == -1, "out written on failure");

  sqlite3* db = NULL;
  CHECK(sqlite3_open(path, &db) == SQLITE_OK, "cannot open %s", path);
  /* Creates the ledger table directly and inserts three movements. Two are for A01: 10.125 on hand
     with 2 out on 30 Nov, and -4 on 1 Dec at 10:00. The third is B01 issued from row 501 at 11:00. */
  const char* arrange =
      "CREATE TABLE StockMovement (AutoID INTEGER PRIMARY KEY, dMoveTime TEXT NOT NULL,"
      " cKind TEXT NOT NULL, cWhCode TEXT COLLATE NOCASE, cInvCode TEXT COLLATE NOCASE,"
      " cFree1 TEXT COLLATE NOCASE, cFree2 TEXT COLLATE NOCASE, RdID INTEGER, iQuantity REAL,"
      " iNum REAL, fOutQuantity REAL, fOutNum REAL, fInQuantity REAL, fInNum REAL,"
      " cReference TEXT, cUser TEXT, bOpening INTEGER NOT NULL DEFAULT 0);"
      "INSERT INTO StockMovement (dMoveTime, cKind, cWhCode, cInvCode, iQuantity, fOutQuantity,"
      " cReference) VALUES ('2026-11-30T10:00:00.000Z', 'onhand', '01', 'A01', 10.125, 2, 'V-1'),"
      " ('2026-12-01T10:00:00.000Z', 'onhand', '01', 'A01', -4, NULL, 'V-2');"
      "INSERT INTO StockMovement (dMoveTime, cKind, cWhCode, cInvCode, RdID, iQuantity)"
      " VALUES ('2026-12-01T11:00:00.000Z', 'issued', '01', 'B01', 501, 3);";
  CHECK(sqlite3_exec(db, arrange, NULL, NULL, NULL) == SQLITE_OK, "%s", sqlite3_errmsg(db));
  sqlite3_close(db);

  /* As of the bare date, only the 30 Nov movement counts. The item matches a01 without regard to
     case, and "" matches the movement stored with no first free item. The 10.125 comes back as
     10.13. */
  CHECK_STATUS(quorstock_ledger_as_of(kit, "2026-12-01", "01", "a01", "", NULL, out), QUORSTOCK_OK);
  CHECK(out[0] == 10.13 && out[1] == 0 && out[2] == 2, "as of: %g %g %g", out[0], out[1], out[2]);
  /* Up to noon on 1 Dec the -4 is included: 10.125 - 4 = 6.125, shown as 6.13. */
  CHECK_STATUS(quorstock_ledger_as_of(kit, "2026-12-01T12:00:00Z", "01", "A01", NULL, NULL, out),
               QUORSTOCK_OK);
  CHECK(out[0] == 6.13, "as of noon: %g", out[0]);
  /* A time that does not parse fails. */
  CHECK_STATUS(quorstock_ledger_as_of(kit, "1 Dec", "01", "A01", NULL, NULL, out),
               QUORSTOCK_FAILED);
  /* The parse failure carries number 5. */
  CHECK(quorstock_last_error_number() == 5, "number %d", (int)quorstock_last_error_number());
  /* The warehouse is required. */
  CHECK_STATUS(quorstock_ledger_as_of(kit, "2026-12-01", NULL, "A01", NULL, NULL, out),
               QUORSTOCK_BAD_ARGUMENT);

  seen_movements seen;
  memset(&seen, 0, sizeof seen);
  /* With no filters and from id 0, all three movements arrive in id order. */
  CHECK_STATUS(
      quorstock_ledger_history(kit, NULL, NULL, NULL, NULL, NULL, NULL, 0, see_movement, &seen),
      QUORSTOCK_OK);
  /* ids 1 and 3 at the ends confirm the order. */
  CHECK(seen.count == 3 && seen.ids[0] == 1 && seen.ids[2] == 3, "history: %d", seen.count);
  /* Times come back normalised with six fractional digits. */
  CHECK(strcmp(seen.last_time, "2026-12-01T11:00:00.000000Z") == 0, "%s", seen.last_time);
  CHECK(seen.last_row == 501 && seen.last_row_null == 0 && seen.quantity_null == 0 &&
            seen.out_quantity_null == 1,
        "issued movement read wrong");
  const int32_t row = 501;
  memset(&seen, 0, sizeof seen);
  /* Filtering on row 501 gives only the issued movement. */
  CHECK_STATUS(
      quorstock_ledger_history(kit, NULL, NULL, &row, NULL, NULL, NULL, 0, see_movement, &seen),
      QUORSTOCK_OK);
  CHECK(seen.count == 1 && seen.ids[0] == 3, "by row: %d", seen.count);
  memset(&seen, 0, sizeof seen);
  /* Warehouse, item, reference V-2 and the date together select movement 2. */
  CHECK_STATUS(quorstock_ledger_history(kit, "01", "A01", NULL, "V-2", "2026-12-01", NULL, 0,
                                        see_movement, &seen),
               QUORSTOCK_OK);
  /* Movement 2 has no row id, so its row null flag is set. */
  CHECK(seen.count == 1 && seen.ids[0] == 2 && seen.last_row_null == 1, "filtered: %d", seen.count);
  memset(&seen, 0, sizeof seen);
  /* The callback stops after two, and the stop is not an error. */
  seen.stop_after = 2;
  CHECK_STATUS(
      quorstock_ledger_history(kit, NULL, NULL, NULL, NULL, NULL, NULL, 0, see_movement, &seen),
      QUORSTOCK_OK);
  CHECK(seen.count == 2, "the callback's stop was not heeded: %d", seen.count);
  memset(&seen, 0, sizeof seen);
  /* Starting after id 2 yields only id 3. */
  CHECK_STATUS(
      quorstock_ledger_history(kit, NULL, NULL, NULL, NULL, NULL, NULL, 2, see_movement, &seen),
      QUORSTOCK_OK);
  CHECK(seen.count == 1 && seen.ids[0] == 3, "read on after id 2: %d", seen.count);
  /* An unparseable date in the filter fails. */
  CHECK_STATUS(
      quorstock_ledger_history(kit, NULL, NULL, NULL, NULL, "soon", NULL, 0, see_movement, &seen),
      QUORSTOCK_FAILED);
  /* A NULL callback is an argument error. */
  CHECK_STATUS(quorstock_ledger_history(kit, NULL, NULL, NULL, NULL, NULL, NULL, 0, NULL, NULL),
               QUORSTOCK_BAD_ARGUMENT);
  CHECK_STATUS(quorstock_kit_release(kit), QUORSTOCK_OK);
}

/* ---- accounts made through the interface ---- */

/* The rows of each table an account holds, as one text. */
static void count_rows(const char* path, char* counts, size_t size) {
  /* Builds table=count pairs, each followed by a space. A missing table reads as -999999, so both
     present and absent tables show in the comparison. */
  static const char* const tables[] = {"AccInformation", "Inventory",
                                       "CurrentStock",   "RdRecords",
                                       "MainBatch",      "ST_WareHouseWarnInfoView",
                                       "StockMovement"};
  size_t i, used = 0;
  counts[0] = '\0';
  /* Stops once the buffer is full. A truncated write pushes used to size or beyond, which ends the
     loop. */
  for (i = 0; i < sizeof tables / sizeof tables[0] && used < size; ++i) {
    char query[128];
    int n;
    snprintf(query, sizeof query, "SELECT COUNT(*) FROM %s", tables[i]);
    /* Each count is read on a connection of its own. */
    n = snprintf(counts + used, size - used, "%s=%g ", tables[i], read_number(path, query));
    if (n < 0) return;
    used += (size_t)n;
  }
}

/* init and ledger enable through the C interface make what the command
 * makes, and refuse a second time, changing nothing. */
static void test_accounts(void) {
  /* The four combinations of demo data and ledger, with the command options that make the same
     account. */
  static const struct {
    int32_t demo;
    int32_t ledger;
    const char* options;
  } cases[] = {{0, 0, ""}, {1, 0, "--demo"}, {0, 1, "--ledger"}, {1, 1, "--demo --ledger"}};
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char made[4200], by_command[4200], command[9000], want[1024], got[1024];
    snprintf(made, sizeof made, "%s/made%d.db", temp_dir, (int)i);
    snprintf(by_command, sizeof by_command, "%s/by_command%d.db", temp_dir, (int)i);
    snprintf(command, sizeof command, "'%s' --db '%s' init %s >/dev/null", command_path,
             by_command, cases[i].options);
    /* The command makes the account to compare against. */
    CHECK(system(command) == 0, "%s", command);
    /* The account made through the interface must hold as many rows per table as the command's. */
    CHECK_STATUS(quorstock_account_init(made, cases[i].demo, cases[i].ledger), QUORSTOCK_OK);
    count_rows(by_command, want, sizeof want);
    count_rows(made, got, sizeof got);
    /* A mismatch prints both texts side by side. */
    CHECK(strcmp(want, got) == 0, "init %s: %s, the command's %s", cases[i].options, got, want);
    /* Made again: refused, naming the tables, nothing changed. */
    CHECK_STATUS(quorstock_account_init(made, cases[i].demo, cases[i].ledger), QUORSTOCK_FAILED);
    /* A second init on the same file is refused with 3010 and names CurrentStock; the counts must
       not change. */
    CHECK(quorstock_last_error_number() == 3010 &&
              strstr(quorstock_last_error(), "CurrentStock") != NULL,
          "%d %s", (int)quorstock_last_error_number(), quorstock_last_error());
    count_rows(made, got, sizeof got);
    CHECK(strcmp(want, got) == 0, "a refused init changed %s", got);
  }
  {
    char no_folder[4200];
    snprintf(no_folder, sizeof no_folder, "%s/no/such/folder.db", temp_dir);
    /* A file in a missing folder cannot be made. */
    CHECK_STATUS(quorstock_account_init(no_folder, 1, 0), QUORSTOCK_FAILED);
  }

  {
    /* The demos without the ledger: one enabled here, one by the command. */
    char path[4200], by_command[4200], command[9000], before[1024], after[1024];
    quorstock_kit* kit = NULL;
    /* made1.db and by_command1.db are case 1's demo accounts without the ledger. */
    snprintf(path, sizeof path, "%s/made1.db", temp_dir);
    snprintf(by_command, sizeof by_command, "%s/by_command1.db", temp_dir);
    snprintf(command, sizeof command, "'%s' --db '%s' ledger enable >/dev/null", command_path,
             by_command);
    /* The command enables the ledger on its copy for comparison. */
    CHECK(system(command) == 0, "%s", command);
    CHECK_STATUS(quorstock_kit_open(path, &kit), QUORSTOCK_OK);
    CHECK_STATUS(quorstock_ledger_enable(kit), QUORSTOCK_OK);
    count_rows(by_command, before, sizeof before);
    count_rows(path, after, sizeof after);
    /* Both must match after enabling, and the ledger must not be empty. */
    CHECK(strcmp(before, after) == 0 && strstr(after, "StockMovement=0 ") == NULL,
          "ledger enable: %s, the command's %s", after, before);
    /* Enabling twice is refused with 3010 and a message saying already, changing nothing. */
    CHECK_STATUS(quorstock_ledger_enable(kit), QUORSTOCK_FAILED);
    CHECK(quorstock_last_error_number() == 3010 &&
              strstr(quorstock_last_error(), "already") != NULL,
          "%d %s", (int)quorstock_last_error_number(), quorstock_last_error());
    count_rows(path, after, sizeof after);
    CHECK(strcmp(before, after) == 0, "a second enable changed %s", after);
    CHECK_STATUS(quorstock_kit_release(kit), QUORSTOCK_OK);
  }
}

/* Builds the temporary folder and the demo account, then runs each test in turn. After most tests
   it checks that no stock object was left alive, since later tests count objects from zero. */
int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: c_api_test QUORSTOCK_COMMAND TEMP_FOLDER\n");
    return 2;
  }
  /* Setup failures exit with 2, while test failures exit with 1. */
  if (!make_temp_dir(argv[2], "c_api_test")) return 2;
  snprintf(command_path, sizeof command_path, "%s", argv[1]);
  snprintf(db_path, sizeof db_path, "%s/demo.db", temp_dir);
  /* Every test that opens db_path needs this account. */
  if (!make_demo_account(argv[1], db_path)) return 2;

  test_identity_and_status_names();
  /* Each check names the test that left objects behind. */
  CHECK(quorstock_object_count() == 0, "test_identity_and_status_names left %d objects",
        (int)quorstock_object_count());
  test_kits();
  CHECK(quorstock_object_count() == 0, "test_kits left %d objects", (int)quorstock_object_count());
  test_calls_by_name();
  CHECK(quorstock_object_count() == 0, "test_calls_by_name left %d objects",
        (int)quorstock_object_count());
  test_bad_handles();
  CHECK(quorstock_object_count() == 0, "test_bad_handles left %d objects",
        (int)quorstock_object_count());
  test_threads_and_the_global_object();
  CHECK(quorstock_object_count() == 0, "test_threads_and_the_global_object left %d objects",
        (int)quorstock_object_count());
  test_class_object_and_unloading();
  CHECK(quorstock_object_count() == 0, "test_class_object_and_unloading left %d objects",
        (int)quorstock_object_count());
  test_operation_table();
  CHECK(quorstock_object_count() == 0, "test_operation_table left %d objects",
        (int)quorstock_object_count());
  test_error_module();
  CHECK(quorstock_object_count() == 0, "test_error_module left %d objects",
        (int)quorstock_object_count());
  test_voucher_in_one_transaction();
  CHECK(quorstock_object_count() == 0, "test_voucher_in_one_transaction left %d objects",
        (int)quorstock_object_count());
  test_shown_messages();
  CHECK(quorstock_object_count() == 0, "test_shown_messages left %d objects",
        (int)quorstock_object_count());
  /* Only builds values and makes no objects, so no count check follows. */
  test_value_constructors();
  test_strict_mode();
  CHECK(quorstock_object_count() == 0, "test_strict_mode left %d objects",
        (int)quorstock_object_count());
  test_languages();
  CHECK(quorstock_object_count() == 0, "test_languages left %d objects",
        (int)quorstock_object_count());
  test_posting_context();
  CHECK(quorstock_object_count() == 0, "test_posting_context left %d objects",
        (int)quorstock_object_count());
  test_transaction_run_again_on_conflicts();
  CHECK(quorstock_object_count() == 0, "test_transaction_run_again_on_conflicts left %d objects",
        (int)quorstock_object_count());
  test_busy_timeout();
  CHECK(quorstock_object_count() == 0, "test_busy_timeout left %d objects",
        (int)quorstock_object_count());
  test_ledger_questions();
  CHECK(quorstock_object_count() == 0, "test_ledger_questions left %d objects",
        (int)quorstock_object_count());
  test_accounts();
  CHECK(quorstock_object_count() == 0, "test_accounts left %d objects",
        (int)quorstock_object_count());
  test_registration_and_loading();
  CHECK(quorstock_object_count() == 0, "test_registration_and_loading left %d objects",
        (int)quorstock_object_count());
  /* The locale test sets LC_CTYPE back to C and removes LOCPATH at its end, before the other
     registry tests run. */
  test_registry_names_ignore_the_locale();
  test_registry_that_is_not_a_file();
  test_rewrite_ignores_planted_names();

  /* The temporary folder is removed whatever the outcome. */
  remove_temp_dir();
  /* failures is the counter CHECK raises; the exit status is 0 only when it stayed at 0. */
  fprintf(stderr, "%s: %d failure(s)\n", argv[0], failures);
  return failures == 0 ? 0 : 1;
}
