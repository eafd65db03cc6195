/*
 * Misuse of the C interface, from real C: NULL for every pointer parameter
 * of every exported function; released, twice released, made-up and
 * wrong-kind handles; values of every wrong kind and wrong argument counts
 * in calls to every operation of the table, by name and by dispatch id;
 * unknown names and ids; texts that end at an embedded NUL; short buffers
 * where the loader takes a length; calls from another thread, a release
 * from another thread in the middle of a call, and calls back into the
 * object from its own message box. Each gives a status and a message (or
 * the documented answer), never a crash. Also the host's transaction ended
 * without a begin or begun twice, indexes outside what a call showed, and
 * traces that remove or replace themselves or drop their kit from inside.
 * Prints the number of checks.
 *
 * Usage: c_api_misuse_test QUORSTOCK_COMMAND TEMP_FOLDER
 */
#define _POSIX_C_SOURCE 200809L

#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "c_check.h"
#include "c_temp.h"
#include "c_values.h"
#include "quorstock/loader.h"
#include "quorstock/quorstock.h"

/* Incremented by VERIFY for every check, passed or failed; main prints it next to the failure
   count. */
static int checks = 0;
/* Path of the demo database that main builds in the temp folder; each open_kit opens it, and
   snprintf cuts a longer path to fit. */
static char db_path[4200];

/* Wraps CHECK so that each check is also counted; the do-while(0) keeps the macro a single
   statement after an unbraced if. */
#define VERIFY(cond, ...)     \
  do {                        \
    ++checks;                 \
    CHECK(cond, __VA_ARGS__); \
  } while (0)

/* Leaves a message of its own for the thread, so that a refusal is seen to
 * leave one too. */
static void prime(void) {
  int32_t dispid;
  /* The name belongs to no operation, so the lookup is refused and its message, which primed()
     expects to contain the name, becomes the thread's last error; the status is ignored. */
  quorstock_find_operation("(primed)", &dispid);
}

/* True while the primed message is still the last error; any refusal that writes a message of its
   own makes it false. */
static int primed(void) { return strstr(quorstock_last_error(), "(primed)") != NULL; }

/* `call` gives `expected`, and a refusal leaves a message of its own. */
#define EXPECT_STATUS(call, expected)                                                          \
  do {                                                                                         \
    quorstock_status got_;                                                                     \
    prime();                                                                                   \
    got_ = (call);                                                                             \
    VERIFY(got_ == (expected), "%s: got %s, want %s (%s)", #call, quorstock_status_name(got_), \
           quorstock_status_name(expected), quorstock_last_error());                           \
    if ((expected) != QUORSTOCK_OK) VERIFY(!primed(), "%s: no message of its own", #call);     \
  } while (0)

/* The loader's functions write their message into the caller's buffer. */
#define EXPECT_LOADER(call, expected, buffer)                                                  \
  do {                                                                                         \
    quorstock_status got_;                                                                     \
    if ((buffer) != NULL) (buffer)[0] = '\0';                                                  \
    got_ = (call);                                                                             \
    VERIFY(got_ == (expected), "%s: got %s, want %s (%s)", #call, quorstock_status_name(got_), \
           quorstock_status_name(expected), (buffer) != NULL ? (buffer) : "");                 \
    if ((buffer) != NULL && (expected) != QUORSTOCK_OK) {                                      \
      VERIFY((buffer)[0] != '\0', "%s: no message", #call);                                    \
    }                                                                                          \
  } while (0)

/* A message box that shows nothing: it counts the messages in the int that user_data points to and
   always answers QUORSTOCK_ANSWER_OK. */
static int32_t first_button(void* user_data, const char* text, int32_t buttons, int32_t icon,
                            const char* title) {
  int* shown = (int*)user_data;
  (void)text;
  (void)buttons;
  (void)icon;
  (void)title;
  /* user_data may be NULL when the count is not wanted. */
  if (shown != NULL) ++*shown;
  return QUORSTOCK_ANSWER_OK;
}

/* A trace that only counts the statements it is given, in the int at user_data when there is one. */
static void count_trace(void* user_data, const char* statement, int32_t control) {
  (void)statement;
  (void)control;
  if (user_data != NULL) ++*(int*)user_data;
}

/* A transaction callback that only counts its calls. */
static int32_t count_run(void* user_data) {
  if (user_data != NULL) ++*(int*)user_data;
  /* Always asks for a commit, so the transaction's outcome never depends on this callback. */
  return QUORSTOCK_TRANSACTION_COMMIT;
}

/* Opens a new kit on the demo database; a failed open counts as a failed check and returns NULL. */
static quorstock_kit* open_kit(void) {
  quorstock_kit* kit = NULL;
  EXPECT_STATUS(quorstock_kit_open(db_path, &kit), QUORSTOCK_OK);
  return kit;
}

/* ---- NULL for every pointer parameter ---- */

static void test_null_pointers(void) {
  quorstock_kit* kit = open_kit();
  quorstock_stock* stock = NULL;
  quorstock_value args[2];
  quorstock_value result;
  int32_t number = 0;
  const quorstock_class_object* object = NULL;
  quorstock_operation_info op;
  quorstock_parameter_info param;
  quorstock_component component;
  char text[512];
  char* none = NULL;
  char registry[4300];

  {
    /* A made-up non-NULL value, so the check below can see that a failed open sets the out-pointer
       back to NULL. */
    quorstock_kit* left = (quorstock_kit*)&number;
    EXPECT_STATUS(quorstock_kit_open(NULL, &left), QUORSTOCK_BAD_ARGUMENT);
    VERIFY(left == NULL, "a failed open left a handle");
  }
  /* With no place to write a handle, the open is refused before the path matters. */
  EXPECT_STATUS(quorstock_kit_open(db_path, NULL), QUORSTOCK_BAD_ARGUMENT);
  EXPECT_STATUS(quorstock_kit_open(NULL, NULL), QUORSTOCK_BAD_ARGUMENT);
  /* Releasing NULL answers OK as a no-op, while the other calls given a NULL handle answer
     BAD_HANDLE or BAD_ARGUMENT. */
  EXPECT_STATUS(quorstock_kit_release(NULL), QUORSTOCK_OK);
  /* Even for a NULL kit the error text is a readable, non-empty string, so a caller can print it
     without a test. */
  VERIFY(quorstock_kit_error(NULL)[0] != '\0', "no text for a NULL kit");

  /* Both functions only write a new handle, so a NULL out-pointer is an argument error, not a
     handle error. */
  EXPECT_STATUS(quorstock_stock_create(NULL), QUORSTOCK_BAD_ARGUMENT);
  EXPECT_STATUS(quorstock_global_stock(NULL), QUORSTOCK_BAD_ARGUMENT);
  EXPECT_STATUS(quorstock_stock_release(NULL), QUORSTOCK_OK);
  VERIFY(quorstock_stock_error(NULL)[0] != '\0', "no text for a NULL stock object");
  EXPECT_STATUS(quorstock_stock_create(&stock), QUORSTOCK_OK);
  /* The stock handle is checked before the kit, and both missing handles answer BAD_HANDLE. */
  EXPECT_STATUS(quorstock_stock_init(NULL, kit, &number), QUORSTOCK_BAD_HANDLE);
  EXPECT_STATUS(quorstock_stock_init(stock, NULL, &number), QUORSTOCK_BAD_HANDLE);
  /* The refusal names which handle was wrong, and it is kept for the object as well. */
  VERIFY(strstr(quorstock_stock_error(stock), "kit") != NULL, "'%s'", quorstock_stock_error(stock));
  /* The out-pointer for Init's result is optional. */
  EXPECT_STATUS(quorstock_stock_init(stock, kit, NULL), QUORSTOCK_OK);
  EXPECT_STATUS(quorstock_stock_set_message_box(NULL, first_button, NULL), QUORSTOCK_BAD_HANDLE);
  EXPECT_STATUS(quorstock_stock_set_message_box(stock, first_button, NULL), QUORSTOCK_OK);
  /* A NULL callback is accepted after one was set, which takes the message box away again. */
  EXPECT_STATUS(quorstock_stock_set_message_box(stock, NULL, NULL), QUORSTOCK_OK);

  /* This call takes no handle, so a NULL is an argument error. */
  EXPECT_STATUS(quorstock_account_init(NULL, 1, 1), QUORSTOCK_BAD_ARGUMENT);
  EXPECT_STATUS(quorstock_ledger_enable(NULL), QUORSTOCK_BAD_HANDLE);
  EXPECT_STATUS(quorstock_kit_begin(NULL), QUORSTOCK_BAD_HANDLE);
  EXPECT_STATUS(quorstock_kit_commit(NULL), QUORSTOCK_BAD_HANDLE);
  EXPECT_STATUS(quorstock_kit_rollback(NULL), QUORSTOCK_BAD_HANDLE);
  /* The handle is checked first: a NULL kit answers BAD_HANDLE even with a good out-pointer, and
     only a good kit with a NULL out-pointer gives BAD_ARGUMENT. */
  EXPECT_STATUS(quorstock_kit_transaction_level(NULL, &number), QUORSTOCK_BAD_HANDLE);
  EXPECT_STATUS(quorstock_kit_transaction_level(kit, NULL), QUORSTOCK_BAD_ARGUMENT);
  EXPECT_STATUS(quorstock_kit_set_trace(NULL, count_trace, NULL), QUORSTOCK_BAD_HANDLE);
  EXPECT_STATUS(quorstock_kit_set_trace(NULL, NULL, NULL), QUORSTOCK_BAD_HANDLE);
  /* No trace to remove; a NULL user_data is the host's to give. */
  EXPECT_STATUS(quorstock_kit_set_trace(kit, NULL, NULL), QUORSTOCK_OK);
  /* Installed with NULL user_data; count_trace checks for that before counting. */
  EXPECT_STATUS(quorstock_kit_set_trace(kit, count_trace, NULL), QUORSTOCK_OK);
  {
    /* Counts the callback's runs, to prove that no refused transaction ran it. */
    int runs = 0;
    EXPECT_STATUS(quorstock_kit_run_transaction(NULL, count_run, &runs, 1), QUORSTOCK_BAD_HANDLE);
    /* A missing callback is refused even though the kit is good. */
    EXPECT_STATUS(quorstock_kit_run_transaction(kit, NULL, NULL, 1), QUORSTOCK_BAD_ARGUMENT);
    /* Zero and negative values of the last argument are refused like a missing callback, before
       the callback is called. */
    EXPECT_STATUS(quorstock_kit_run_transaction(kit, count_run, &runs, 0), QUORSTOCK_BAD_ARGUMENT);
    EXPECT_STATUS(quorstock_kit_run_transaction(kit, count_run, &runs, -1), QUORSTOCK_BAD_ARGUMENT);
    VERIFY(runs == 0, "a refused transaction ran its callback %d times", runs);
  }
  EXPECT_STATUS(quorstock_stock_shown_count(NULL, &number), QUORSTOCK_BAD_HANDLE);
  EXPECT_STATUS(quorstock_stock_shown_count(stock, NULL), QUORSTOCK_BAD_ARGUMENT);
  /* A NULL handle wins over a NULL out-pointer, as with transaction_level above. */
  EXPECT_STATUS(quorstock_stock_shown_at(NULL, 0, NULL), QUORSTOCK_BAD_HANDLE);
  EXPECT_STATUS(quorstock_stock_shown_at(stock, 0, NULL), QUORSTOCK_BAD_ARGUMENT);

  /* GetInformation's two text arguments: a system id and an option name. */
  args[0] = text_value("AA");
  args[1] = text_value("iNumDecDgt");
  /* giNumDecDgt takes no arguments, so NULL and 0 are well formed and only the NULL stock is
     refused. */
  EXPECT_STATUS(quorstock_call(NULL, "giNumDecDgt", NULL, 0, &result), QUORSTOCK_BAD_HANDLE);
  EXPECT_STATUS(quorstock_call(stock, NULL, args, 2, &result), QUORSTOCK_BAD_ARGUMENT);
  /* A count of 2 with no array is refused; the call never reads through the NULL. */
  EXPECT_STATUS(quorstock_call(stock, "GetInformation", NULL, 2, &result), QUORSTOCK_BAD_ARGUMENT);
  /* A NULL result pointer is allowed: the call runs and its result is dropped. */
  EXPECT_STATUS(quorstock_call(stock, "GetInformation", args, 2, NULL), QUORSTOCK_OK);
  EXPECT_STATUS(quorstock_call(stock, "giNumDecDgt", NULL, 0, NULL), QUORSTOCK_OK);
  /* The same handle, array and result checks, here by dispatch id instead of by name. */
  EXPECT_STATUS(quorstock_call_id(NULL, 0x60030044, NULL, 0, &result), QUORSTOCK_BAD_HANDLE);
  EXPECT_STATUS(quorstock_call_id(stock, 0x6003002c, NULL, 2, &result), QUORSTOCK_BAD_ARGUMENT);
  EXPECT_STATUS(quorstock_call_id(stock, 0x6003002c, args, 2, NULL), QUORSTOCK_OK);
  /* A NULL text is the empty text; a NULL kit is no kit. */
  args[0] = text_value(NULL);
  /* With the empty text as system id the call is taken, but the operation fails with the number
     checked next. */
  EXPECT_STATUS(quorstock_call(stock, "GetInformation", args, 2, &result), QUORSTOCK_FAILED);
  VERIFY(quorstock_last_error_number() == 3021, "%d", (int)quorstock_last_error_number());
  /* An Object value holding NULL reaches Init as no kit, which answers BAD_HANDLE as
     quorstock_stock_init(stock, NULL, ...) did above. */
  args[0] = object_value(NULL);
  EXPECT_STATUS(quorstock_call(stock, "Init", args, 1, &result), QUORSTOCK_BAD_HANDLE);

  EXPECT_STATUS(quorstock_find_operation(NULL, &number), QUORSTOCK_BAD_ARGUMENT);
  EXPECT_STATUS(quorstock_find_operation("Init", NULL), QUORSTOCK_BAD_ARGUMENT);
  /* Index 0 is valid, as the next line shows, so only the NULL out-pointer is refused. */
  EXPECT_STATUS(quorstock_operation_info_at(0, NULL), QUORSTOCK_BAD_ARGUMENT);
  EXPECT_STATUS(quorstock_operation_info_at(0, &op), QUORSTOCK_OK);
  EXPECT_STATUS(quorstock_parameter_info_at(0, 0, NULL), QUORSTOCK_BAD_ARGUMENT);
  (void)param;

  /* With no callback and no out-pointer the call is refused; with both, as below, code 5 is
     handled and answered OK. */
  EXPECT_STATUS(quorstock_handle_error(5, NULL, NULL, NULL, NULL), QUORSTOCK_BAD_ARGUMENT);
  EXPECT_STATUS(quorstock_handle_error(5, NULL, first_button, NULL, &number), QUORSTOCK_OK);
  /* -32768 is the lowest 16-bit value; even there a text is given, never NULL. */
  VERIFY(quorstock_login_error_text(-32768) != NULL, "no text for the lowest code");

  /* A NULL class id is treated as an unregistered class, and the out-pointer is set to NULL. */
  EXPECT_STATUS(quorstock_get_class_object(NULL, &object), QUORSTOCK_NOT_REGISTERED);
  VERIFY(object == NULL, "a class object for no class id");
  /* Without an out-pointer the call is refused before the class id is looked at. */
  EXPECT_STATUS(quorstock_get_class_object(QUORSTOCK_CLSID, NULL), QUORSTOCK_BAD_ARGUMENT);
  EXPECT_STATUS(quorstock_get_class_object(NULL, NULL), QUORSTOCK_BAD_ARGUMENT);

  /* NULL registry: the default file, which the environment puts here. */
  snprintf(registry, sizeof registry, "%s/null-registry", temp_dir);
  /* Points the default registry file at a new file in the temp folder, so that registering with a
     NULL path writes there. */
  setenv("QUORSTOCK_REGISTRY", registry, 1);
  /* Registration followed by unregistration leaves the file with nothing registered, which the
     loads below rely on. */
  EXPECT_STATUS(quorstock_register_server(NULL), QUORSTOCK_OK);
  EXPECT_STATUS(quorstock_unregister_server(NULL), QUORSTOCK_OK);

  EXPECT_LOADER(quorstock_registry_path(NULL, 100, text, sizeof text), QUORSTOCK_BAD_ARGUMENT,
                text);
  /* The first pair of arguments is the path buffer and its size; a NULL message buffer of length 0
     is fine when nothing goes wrong. */
  EXPECT_LOADER(quorstock_registry_path(text, sizeof text, NULL, 0), QUORSTOCK_OK, none);
  EXPECT_LOADER(quorstock_load_component(NULL, registry, &component, text, sizeof text),
                QUORSTOCK_BAD_ARGUMENT, text);
  EXPECT_LOADER(quorstock_load_component(QUORSTOCK_PROGID, registry, NULL, text, sizeof text),
                QUORSTOCK_BAD_ARGUMENT, text);
  /* Without a message buffer the loader still answers, here NOT_REGISTERED because the server was
     unregistered above. */
  EXPECT_LOADER(quorstock_load_component(QUORSTOCK_PROGID, registry, &component, NULL, 0),
                QUORSTOCK_NOT_REGISTERED, none);
  EXPECT_LOADER(quorstock_unload_component(NULL, text, sizeof text), QUORSTOCK_BAD_ARGUMENT, text);
  /* A zeroed component was never loaded; unloading it without a message buffer is refused. */
  memset(&component, 0, sizeof component);
  EXPECT_LOADER(quorstock_unload_component(&component, NULL, 0), QUORSTOCK_BAD_ARGUMENT, none);
  /* Later tests set the variable again where they need it. */
  unsetenv("QUORSTOCK_REGISTRY");

  EXPECT_STATUS(quorstock_stock_release(stock), QUORSTOCK_OK);
  EXPECT_STATUS(quorstock_kit_release(kit), QUORSTOCK_OK);
}

/* ---- released, made-up and wrong-kind handles ---- */

/* Every function that takes a stock object, given `bad`. */
static void refuse_as_stock(quorstock_stock* bad, quorstock_kit* kit, const char* what) {
  /* The sentinel 7s, a result kind of -1 and a NULL text show any write made by a refused call. */
  int32_t opened = 7;
  int32_t count = 7;
  quorstock_value result;
  quorstock_shown shown;
  result.kind = -1;
  shown.text = NULL;
  EXPECT_STATUS(quorstock_stock_shown_count(bad, &count), QUORSTOCK_BAD_HANDLE);
  EXPECT_STATUS(quorstock_stock_shown_at(bad, 0, &shown), QUORSTOCK_BAD_HANDLE);
  VERIFY(count == 7 && shown.text == NULL, "%s: a refused read wrote", what);
  EXPECT_STATUS(quorstock_stock_init(bad, kit, &opened), QUORSTOCK_BAD_HANDLE);
  VERIFY(opened == 7, "%s: Init wrote its result", what);
  EXPECT_STATUS(quorstock_stock_set_message_box(bad, first_button, NULL), QUORSTOCK_BAD_HANDLE);
  EXPECT_STATUS(quorstock_call(bad, "giNumDecDgt", NULL, 0, &result), QUORSTOCK_BAD_HANDLE);
  EXPECT_STATUS(quorstock_call_id(bad, 0x60030044, NULL, 0, &result), QUORSTOCK_BAD_HANDLE);
  VERIFY(result.kind == -1, "%s: a refused call wrote its result", what);
  /* Unlike NULL, a bad non-NULL handle makes release answer BAD_HANDLE instead of OK. */
  EXPECT_STATUS(quorstock_stock_release(bad), QUORSTOCK_BAD_HANDLE);
  /* Even for a bad handle the error text is non-empty. */
  VERIFY(quorstock_stock_error(bad)[0] != '\0', "%s: no text", what);
}

/* Every function that takes a kit, given `bad`. */
static void refuse_as_kit(quorstock_kit* bad, quorstock_stock* stock, const char* what) {
  /* The bad kit wrapped as an Object value, to reach Init through quorstock_call as well as
     directly. */
  quorstock_value arg = object_value(bad);
  quorstock_value result;
  /* Sentinel: a refused transaction_level must leave it at 7. */
  int32_t level = 7;
  EXPECT_STATUS(quorstock_kit_begin(bad), QUORSTOCK_BAD_HANDLE);
  EXPECT_STATUS(quorstock_kit_commit(bad), QUORSTOCK_BAD_HANDLE);
  EXPECT_STATUS(quorstock_kit_rollback(bad), QUORSTOCK_BAD_HANDLE);
  EXPECT_STATUS(quorstock_kit_transaction_level(bad, &level), QUORSTOCK_BAD_HANDLE);
  VERIFY(level == 7, "%s: a refused read wrote", what);
  EXPECT_STATUS(quorstock_kit_set_trace(bad, count_trace, NULL), QUORSTOCK_BAD_HANDLE);
  EXPECT_STATUS(quorstock_kit_set_trace(bad, NULL, NULL), QUORSTOCK_BAD_HANDLE);
  EXPECT_STATUS(quorstock_kit_run_transaction(bad, count_run, NULL, 1), QUORSTOCK_BAD_HANDLE);
  EXPECT_STATUS(quorstock_ledger_enable(bad), QUORSTOCK_BAD_HANDLE);
  /* The stock is good here; only the kit handed to it is bad. */
  EXPECT_STATUS(quorstock_stock_init(stock, bad, NULL), QUORSTOCK_BAD_HANDLE);
  EXPECT_STATUS(quorstock_call(stock, "Init", &arg, 1, &result), QUORSTOCK_BAD_HANDLE);
  /* A refusal met inside quorstock_call also becomes the stock object's own error text. */
  VERIFY(strcmp(quorstock_stock_error(stock), quorstock_last_error()) == 0,
         "%s: the refusal is not kept for the object", what);
  EXPECT_STATUS(quorstock_kit_release(bad), QUORSTOCK_BAD_HANDLE);
  VERIFY(quorstock_kit_error(bad)[0] != '\0', "%s: no text", what);
}

/* Every function given a released, wrong-kind or made-up handle answers BAD_HANDLE, and none of
   these handles releases a live object. */
static void test_bad_handles(void) {
  quorstock_kit* kit = open_kit();
  /* Opened and then released below, to have a handle that was once valid. */
  quorstock_kit* released_kit = open_kit();
  quorstock_stock* stock = NULL;
  quorstock_stock* released_stock = NULL;
  quorstock_stock* global = NULL;
  /* Allocated and freed at once, so its address was heap memory that belongs to nothing now. */
  void* block = malloc(64);
  volatile uintptr_t freed = (uintptr_t)block; /* an address, never followed */
  /* Its address is a stack address that no object has. */
  int local = 0;
  int32_t before;
  quorstock_value result;
  free(block);

  EXPECT_STATUS(quorstock_stock_create(&stock), QUORSTOCK_OK);
  EXPECT_STATUS(quorstock_stock_init(stock, kit, NULL), QUORSTOCK_OK);
  EXPECT_STATUS(quorstock_stock_create(&released_stock), QUORSTOCK_OK);
  EXPECT_STATUS(quorstock_stock_release(released_stock), QUORSTOCK_OK);
  EXPECT_STATUS(quorstock_kit_release(released_kit), QUORSTOCK_OK);
  /* Object count once setup is done; a refused release that freed something anyway would lower it
     by the end. */
  before = quorstock_object_count();

  refuse_as_stock(released_stock, kit, "a released stock object");
  refuse_as_stock((quorstock_stock*)kit, kit, "a kit as stock object");
  refuse_as_stock((quorstock_stock*)released_kit, kit, "a released kit as stock object");
  refuse_as_stock((quorstock_stock*)&local, kit, "the address of a local");
  refuse_as_stock((quorstock_stock*)freed, kit, "a freed block");
  /* 1 and all bits set are values no allocation returns. */
  refuse_as_stock((quorstock_stock*)(uintptr_t)1, kit, "1");
  refuse_as_stock((quorstock_stock*)UINTPTR_MAX, kit, "all bits set");

  /* The same bad handles offered where a kit is expected, with a good stock alongside. */
  refuse_as_kit(released_kit, stock, "a released kit");
  refuse_as_kit((quorstock_kit*)stock, stock, "a stock object as kit");
  refuse_as_kit((quorstock_kit*)released_stock, stock, "a released stock object as kit");
  refuse_as_kit((quorstock_kit*)&local, stock, "the address of a local");
  refuse_as_kit((quorstock_kit*)freed, stock, "a freed block");
  refuse_as_kit((quorstock_kit*)UINTPTR_MAX, stock, "all bits set");

  /* Nothing was released by the wrong kind of release. */
  VERIFY(quorstock_object_count() == before, "objects %d, before %d", (int)quorstock_object_count(),
         (int)before);
  /* The live stock and kit still work after all the refusals. */
  EXPECT_STATUS(quorstock_call(stock, "giNumDecDgt", NULL, 0, &result), QUORSTOCK_OK);
  EXPECT_STATUS(quorstock_stock_init(stock, kit, NULL), QUORSTOCK_OK);

  /* Twice released, the global object included. */
  EXPECT_STATUS(quorstock_global_stock(&global), QUORSTOCK_OK);
  EXPECT_STATUS(quorstock_stock_release(global), QUORSTOCK_OK);
  EXPECT_STATUS(quorstock_stock_release(global), QUORSTOCK_BAD_HANDLE);
  EXPECT_STATUS(quorstock_stock_release(stock), QUORSTOCK_OK);
  EXPECT_STATUS(quorstock_stock_release(stock), QUORSTOCK_BAD_HANDLE);
  EXPECT_STATUS(quorstock_kit_release(kit), QUORSTOCK_OK);
  EXPECT_STATUS(quorstock_kit_release(kit), QUORSTOCK_BAD_HANDLE);
  /* Every object this test made has been released. */
  VERIFY(quorstock_object_count() == 0, "objects left: %d", (int)quorstock_object_count());
}

/* A count near 2^31 must be refused, never turned into as many arguments:
 * without a sanitizer (whose own mappings a limit would break) the process
 * is kept to 1 GiB of data meanwhile, so that a regression fails here as
 * QUORSTOCK_OUT_OF_MEMORY instead of starving the machine. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QS_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QS_UNDER_SANITIZER 1
#endif
#endif

/* Calls an operation with a count of INT32_MAX over an array of only 18 values, by id or by name,
   with no result pointer. */
static quorstock_status call_far_too_many(quorstock_stock* stock,
                                          const quorstock_operation_info* info,
                                          quorstock_value* args, int by_id) {
  quorstock_status status;
#ifndef QS_UNDER_SANITIZER
  struct rlimit before;
  struct rlimit limited;
  /* The old limit is restored only if it could be read. */
  const int limit = getrlimit(RLIMIT_DATA, &before) == 0;
  if (limit) {
    limited = before;
    /* 1 << 30 bytes is 1 GiB. */
    limited.rlim_cur = (rlim_t)1 << 30;
    /* A limit already lower than 1 GiB is kept, so the process is never given more than before. */
    if (before.rlim_cur != RLIM_INFINITY && before.rlim_cur < limited.rlim_cur) {
      limited.rlim_cur = before.rlim_cur;
    }
    /* A failure to set the limit is ignored; the call is made either way. */
    setrlimit(RLIMIT_DATA, &limited);
  }
#endif
  /* The count must be refused against the operation's parameter count before any value past the
     array is read. */
  status = by_id ? quorstock_call_id(stock, info->dispid, args, INT32_MAX, NULL)
                 : quorstock_call(stock, info->name, args, INT32_MAX, NULL);
#ifndef QS_UNDER_SANITIZER
  /* Put back at once, so that the later tests run under the old limit. */
  if (limit) setrlimit(RLIMIT_DATA, &before);
#endif
  return status;
}

/* ---- every wrong kind and count, for every operation ---- */

enum special { PLAIN, LIVE_KIT, RELEASED_KIT, NULL_KIT, STOCK_AS_KIT };

/* One wrong or edge value to put into a single parameter; only the fields its kind uses are set. */
typedef struct kind_case {
  const char* label;
  int32_t kind;
  int32_t integer;
  double number;
  const char* text;
  /* One of enum special: which kit, if any, goes into the value's object field. */
  int special;
} kind_case;

/* What a value of `c` in a parameter of `param_kind` must give. */
static quorstock_status expected_status(const kind_case* c, int32_t param_kind, int32_t* number) {
  /* Parameters that read their value as a number; integral is the subset that takes whole numbers
     only. */
  const int numeric = param_kind == QUORSTOCK_DOUBLE || param_kind == QUORSTOCK_INT16 ||
                      param_kind == QUORSTOCK_INT32 || param_kind == QUORSTOCK_BOOLEAN;
  const int integral = param_kind == QUORSTOCK_INT16 || param_kind == QUORSTOCK_INT32;
  *number = 0;
  /* Kinds outside the enumeration, such as -1 and 99, are refused as malformed before the
     parameter is considered. */
  if (c->kind < QUORSTOCK_EMPTY || c->kind > QUORSTOCK_OBJECT) return QUORSTOCK_BAD_ARGUMENT;
  /* A kit value that is released, NULL or a stock object answers BAD_HANDLE whatever the
     parameter's kind. */
  if (c->special == RELEASED_KIT || c->special == NULL_KIT || c->special == STOCK_AS_KIT) {
    return QUORSTOCK_BAD_HANDLE;
  }
  /* An Int16 value outside -32768..32767, such as 40000, is refused with number 6 in any
     parameter. */
  if (c->kind == QUORSTOCK_INT16 && (c->integer < -32768 || c->integer > 32767)) {
    *number = 6;
    return QUORSTOCK_TYPE_MISMATCH;
  }
  *number = 13;
  /* An Object parameter takes only a live kit, and a live kit fits only an Object parameter, so
     Null in an Object parameter and a live kit in an Int32 both give number 13. */
  if ((param_kind == QUORSTOCK_OBJECT) != (c->special == LIVE_KIT)) return QUORSTOCK_TYPE_MISMATCH;
  /* In any parameter that is not an Object, Null gives number 94. */
  if (c->kind == QUORSTOCK_NULL) {
    *number = 94;
    return QUORSTOCK_TYPE_MISMATCH;
  }
  /* An integer parameter takes whole numbers only: 501.5 is no row id,
   * nor is a truth value. */
  if (integral && (c->kind == QUORSTOCK_BOOLEAN ||
                   (c->kind == QUORSTOCK_DOUBLE && isfinite(c->number) &&
                    c->number != floor(c->number)))) {
    /* Here number is still 13: 501.5 or Boolean 5 in an Int32 parameter is refused with 13. */
    return QUORSTOCK_TYPE_MISMATCH;
  }
  /* Reached only by texts in numeric parameters, since an Object parameter returned above. */
  if (c->kind == QUORSTOCK_TEXT && numeric) {
    /* "" (a NULL text) and a word are no numbers. */
    return QUORSTOCK_TYPE_MISMATCH;
  }
  /* The test is written as !(x < 2^31) so that NaN, for which every comparison is false, is
     refused too: NaN, infinity and 1e300 in an Int32 parameter all give number 6. */
  if (integral && c->kind == QUORSTOCK_DOUBLE && !(fabs(c->number) < 2147483648.0)) {
    *number = 6;
    return QUORSTOCK_TYPE_MISMATCH;
  }
  /* A number of 0 makes the check at the error number skip, so any number is accepted here. */
  if (param_kind == QUORSTOCK_TEXT && c->kind == QUORSTOCK_DOUBLE && !isfinite(c->number)) {
    *number = 0; /* no number text: refused (as 5, "not finite") */
    return QUORSTOCK_TYPE_MISMATCH;
  }
  /* The largest and lowest Int32 in an Int16 parameter give number 6; in an Int32 parameter they
     pass. */
  if (param_kind == QUORSTOCK_INT16 && c->kind == QUORSTOCK_INT32 &&
      (c->integer < -32768 || c->integer > 32767)) {
    *number = 6;
    return QUORSTOCK_TYPE_MISMATCH;
  }
  *number = 0;
  /* Everything else is taken, for example Empty in a text parameter, 1e300 in a Double, Boolean 5
     in a Boolean. */
  return QUORSTOCK_OK;
}

/* The operations that pass their failures on: a call they take may still
 * fail (GetInformation of an option that is not there). */
static int passes_failures_on(const quorstock_operation_info* info) {
  /* An operation without parameters is counted among these, so any failure it meets while running
     is accepted. */
  return strcmp(info->name, "GetInformation") == 0 || info->param_count == 0;
}

/* A plain value of a parameter's kind: text "01", number 1, integer 501 or the live kit. */
static quorstock_value ordinary_value(int32_t kind, quorstock_kit* kit) {
  quorstock_value v;
  /* Zeroed so that kinds the switch leaves out, such as Int16 and Boolean, carry 0 in every field. */
  memset(&v, 0, sizeof v);
  v.kind = kind;
  switch (kind) {
    case QUORSTOCK_TEXT:
      v.text = "01";
      break;
    case QUORSTOCK_DOUBLE:
      v.number = 1;
      break;
    case QUORSTOCK_INT32:
      v.integer = 501;
      break;
    case QUORSTOCK_OBJECT:
      v.object = kit;
      break;
    default:
      break;
  }
  return v;
}

static void test_wrong_kinds_and_counts(void) {
  quorstock_kit* kit = open_kit();
  /* Released below, for the released-kit case. */
  quorstock_kit* released_kit = open_kit();
  quorstock_stock* stock = NULL;
  int shown = 0;
  /* Operations are numbered 0 to count-1 for the info lookups. */
  int32_t count = quorstock_operation_count();
  int32_t i;
  int32_t p;
  size_t k;
  int by_id;
  const kind_case cases[] = {
      {.label = "Null", .kind = QUORSTOCK_NULL},
      {.label = "Empty", .kind = QUORSTOCK_EMPTY},
      {.label = "a live kit", .kind = QUORSTOCK_OBJECT, .special = LIVE_KIT},
      {.label = "a released kit", .kind = QUORSTOCK_OBJECT, .special = RELEASED_KIT},
      {.label = "a NULL kit", .kind = QUORSTOCK_OBJECT, .special = NULL_KIT},
      {.label = "a stock object as kit", .kind = QUORSTOCK_OBJECT, .special = STOCK_AS_KIT},
      {.label = "kind 99", .kind = 99},
      {.label = "kind -1", .kind = -1},
      {.label = "kind 8", .kind = 8},
      {.label = "Int16 40000", .kind = QUORSTOCK_INT16, .integer = 40000},
      {.label = "Int16 -40000", .kind = QUORSTOCK_INT16, .integer = -40000},
      {.label = "the largest Int32", .kind = QUORSTOCK_INT32, .integer = INT32_MAX},
      {.label = "the lowest Int32", .kind = QUORSTOCK_INT32, .integer = INT32_MIN},
      {.label = "Boolean 5", .kind = QUORSTOCK_BOOLEAN, .integer = 5},
      {.label = "a word", .kind = QUORSTOCK_TEXT, .text = "abc"},
      {.label = "a NULL text", .kind = QUORSTOCK_TEXT},
      {.label = "NaN", .kind = QUORSTOCK_DOUBLE, .number = NAN},
      {.label = "infinity", .kind = QUORSTOCK_DOUBLE, .number = INFINITY},
      {.label = "1e300", .kind = QUORSTOCK_DOUBLE, .number = 1e300},
      {.label = "501.5", .kind = QUORSTOCK_DOUBLE, .number = 501.5},
  };

  EXPECT_STATUS(quorstock_kit_release(released_kit), QUORSTOCK_OK);
  EXPECT_STATUS(quorstock_stock_create(&stock), QUORSTOCK_OK);
  /* shown counts the messages the operations show while they run with wrong values. */
  EXPECT_STATUS(quorstock_stock_set_message_box(stock, first_button, &shown), QUORSTOCK_OK);
  EXPECT_STATUS(quorstock_stock_init(stock, kit, NULL), QUORSTOCK_OK);

  /* For every operation: each wrong value in each parameter, by name and by id, then the wrong
     counts. */
  for (i = 0; i < count; ++i) {
    quorstock_operation_info info;
    quorstock_parameter_info params[16];
    /* Two entries more than params, so the one-too-many call has a value in its extra slot. */
    quorstock_value args[18];
    quorstock_value result;
    /* The number of non-optional parameters, the least count a call may give. */
    int32_t required = 0;
    int32_t n = 0;
    EXPECT_STATUS(quorstock_operation_info_at(i, &info), QUORSTOCK_OK);
    /* An operation with more parameters than params holds is counted as a failure and skipped. */
    if (info.param_count > 16) {
      VERIFY(0, "%s has %d parameters", info.name, (int)info.param_count);
      continue;
    }
    for (p = 0; p < info.param_count; ++p) {
      EXPECT_STATUS(quorstock_parameter_info_at(i, p, &params[p]), QUORSTOCK_OK);
      if (!params[p].optional) ++required;
    }

    for (p = 0; p < info.param_count; ++p) {
      for (k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
        for (by_id = 0; by_id < 2; ++by_id) {
          const kind_case* c = &cases[k];
          /* want is what this value in this parameter must give, and n the error number expected
             with it (0 for any). */
          const quorstock_status want = expected_status(c, params[p].kind, &n);
          quorstock_status got;
          int32_t q;
          /* All other parameters get plain values, so that only parameter p is wrong. */
          for (q = 0; q < info.param_count; ++q) args[q] = ordinary_value(params[q].kind, kit);
          /* Cleared before the case's fields are copied, so no field of the plain value stays
             behind. */
          memset(&args[p], 0, sizeof args[p]);
          args[p].kind = c->kind;
          args[p].integer = c->integer;
          args[p].number = c->number;
          args[p].text = c->text;
          /* The case's special value picks the kit; the stock cast to a kit is the wrong-kind
             case. */
          args[p].object = c->special == LIVE_KIT       ? kit
                           : c->special == RELEASED_KIT ? released_kit
                           : c->special == STOCK_AS_KIT ? (quorstock_kit*)stock
                                                        : NULL;
          /* Sentinel kind, to prove that a refusal does not write the result. */
          result.kind = -1;
          prime();
          got = by_id ? quorstock_call_id(stock, info.dispid, args, info.param_count, &result)
                      : quorstock_call(stock, info.name, args, info.param_count, &result);
          /* A well-formed call that the operation itself fails is accepted if it left a message of
             its own. */
          if (want == QUORSTOCK_OK && got == QUORSTOCK_FAILED && passes_failures_on(&info)) {
            VERIFY(!primed(), "%s: a failure without a message", info.name);
            continue;
          }
          VERIFY(got == want, "%s %s = %s%s: got %s, want %s (%s)", info.name, params[p].name,
                 c->label, by_id ? " by id" : "", quorstock_status_name(got),
                 quorstock_status_name(want), quorstock_last_error());
          if (got == QUORSTOCK_OK) {
            /* An accepted call gives a result of the kind the operation's info promises. */
            VERIFY(result.kind == info.result_kind, "%s %s = %s: result kind %d", info.name,
                   params[p].name, c->label, (int)result.kind);
            continue;
          }
          VERIFY(!primed(), "%s %s = %s: no message", info.name, params[p].name, c->label);
          /* An expected number of 0 skips this check. */
          VERIFY(n == 0 || quorstock_last_error_number() == n, "%s %s = %s: number %d, want %d",
                 info.name, params[p].name, c->label, (int)quorstock_last_error_number(), (int)n);
          VERIFY(result.kind == -1, "%s: a refused call wrote its result", info.name);
          /* A refusal is also kept as the stock object's own error. */
          VERIFY(strcmp(quorstock_stock_error(stock), quorstock_last_error()) == 0,
                 "%s: the refusal is not kept for the object", info.name);
        }
      }
      /* A call may have initialised the object with another kit. */
      EXPECT_STATUS(quorstock_stock_init(stock, kit, NULL), QUORSTOCK_OK);
    }

    /* Counts: negative, one too many, far too many for the array given (the
     * values beyond the parameters are never read), one too few, and an
     * array that is not there. */
    for (p = 0; p <= info.param_count; ++p) args[p] = ordinary_value(params[p].kind, kit);
    /* Negative counts are malformed and answer BAD_ARGUMENT, not WRONG_ARGUMENT_COUNT. */
    EXPECT_STATUS(quorstock_call(stock, info.name, args, -1, &result), QUORSTOCK_BAD_ARGUMENT);
    EXPECT_STATUS(quorstock_call_id(stock, info.dispid, args, INT32_MIN, &result),
                  QUORSTOCK_BAD_ARGUMENT);
    /* One value more than the operation has parameters gives error number 450. */
    EXPECT_STATUS(quorstock_call(stock, info.name, args, info.param_count + 1, &result),
                  QUORSTOCK_WRONG_ARGUMENT_COUNT);
    VERIFY(quorstock_last_error_number() == 450, "%s: %d", info.name,
           (int)quorstock_last_error_number());
    EXPECT_STATUS(call_far_too_many(stock, &info, args, 0), QUORSTOCK_WRONG_ARGUMENT_COUNT);
    /* The message gives the count that was passed, here INT32_MAX written out. */
    VERIFY(strstr(quorstock_last_error(), "2147483647 given") != NULL, "%s",
           quorstock_last_error());
    EXPECT_STATUS(call_far_too_many(stock, &info, args, 1), QUORSTOCK_WRONG_ARGUMENT_COUNT);
    /* Only an operation with required parameters can be given too few. */
    if (required > 0) {
      EXPECT_STATUS(quorstock_call(stock, info.name, args, required - 1, &result),
                    QUORSTOCK_WRONG_ARGUMENT_COUNT);
      /* A count as large as required with no array is refused before anything is read. */
      EXPECT_STATUS(quorstock_call(stock, info.name, NULL, required, &result),
                    QUORSTOCK_BAD_ARGUMENT);
    }
    /* Gives the object back its kit in case a call above changed it. */
    EXPECT_STATUS(quorstock_stock_init(stock, kit, NULL), QUORSTOCK_OK);
  }
  EXPECT_STATUS(quorstock_stock_release(stock), QUORSTOCK_OK);
  EXPECT_STATUS(quorstock_kit_release(kit), QUORSTOCK_OK);
}

/* ---- unknown operations ---- */

static void test_unknown_operations(void) {
  quorstock_stock* stock = NULL;
  quorstock_value result;
  int32_t dispid = 0;
  size_t i;
  /* Room for 100000 letters and the NUL set below. */
  char* long_name = malloc(100001);
  /* Near misses of a real name: spaces, a control byte, trailing text, a pattern sign, a changed
     first letter and case, and bytes outside ASCII; none may match. */
  const char* names[] = {"",
                         "NoSuchOperation",
                         " GetQuantity",
                         "GetQuantity ",
                         "Get Quantity",
                         "GetQuantity\x01",
                         "GetQuantity;DROP TABLE Inventory",
                         "GetQuant%",
                         "_etQuantity",
                         "GETQUANT\xC4\xB0TY", /* a capital I with a dot */
                         "\xff\xfe",
                         NULL};
  /* The extremes of int32_t and two ids close to the operation ids, none of them belonging to an
     operation. */
  const int32_t ids[] = {0, -1, INT32_MIN, INT32_MAX, 0x60030000 - 1, 0x60030045};
  /* The last slot, NULL in the initialiser, gets the 100000-letter name. */
  names[sizeof names / sizeof names[0] - 1] = long_name;
  memset(long_name, 'A', 100000);
  long_name[100000] = '\0';
  EXPECT_STATUS(quorstock_stock_create(&stock), QUORSTOCK_OK);
  for (i = 0; i < sizeof names / sizeof names[0]; ++i) {
    result.kind = -1;
    /* NULL arguments with count 0 are well formed, so an unknown name is the only reason to
       refuse. */
    EXPECT_STATUS(quorstock_call(stock, names[i], NULL, 0, &result), QUORSTOCK_UNKNOWN_OPERATION);
    VERIFY(quorstock_last_error_number() == 438, "name %d: %d", (int)i,
           (int)quorstock_last_error_number());
    VERIFY(result.kind == -1, "name %d: result written", (int)i);
    /* The lookup refuses the same names as the call. */
    EXPECT_STATUS(quorstock_find_operation(names[i], &dispid), QUORSTOCK_UNKNOWN_OPERATION);
  }
  for (i = 0; i < sizeof ids / sizeof ids[0]; ++i) {
    EXPECT_STATUS(quorstock_call_id(stock, ids[i], NULL, 0, &result), QUORSTOCK_UNKNOWN_OPERATION);
    VERIFY(quorstock_last_error_number() == 438, "id %d", (int)i);
  }
  EXPECT_STATUS(quorstock_stock_release(stock), QUORSTOCK_OK);
  free(long_name);
}

/* ---- texts end at their first NUL; buffers the loader fills ---- */

static void test_texts_and_lengths(void) {
  /* Each of these texts holds a NUL; what follows it must never be read. */
  static const char name[] = "giNumDecDgt\0Junk";
  static const char sys_id[] = "AA\0ZZ";
  static const char option[] = "iNumDecDgt\0'; DROP TABLE Inventory;--";
  char target[4400];
  char buffer[64];
  char registry[4300];
  quorstock_kit* kit = NULL;
  quorstock_stock* stock = NULL;
  quorstock_value args[2];
  quorstock_value result;
  quorstock_component component;
  char* none = NULL;
  size_t sizes[] = {0, 1, 2, 7};
  size_t i;

  /* No function takes a text with a length: every text is read up to its
   * first NUL, and what follows is never seen. */
  memcpy(target, db_path, strlen(db_path));
  /* Copies 15 bytes: a NUL, the 13 characters of the path after it, and the closing NUL, so the
     path ends where db_path ends. */
  memcpy(target + strlen(db_path), "\0/elsewhere.db", 15);
  /* Only db_path is opened; the text after the first NUL is not part of the path. */
  EXPECT_STATUS(quorstock_kit_open(target, &kit), QUORSTOCK_OK);
  EXPECT_STATUS(quorstock_stock_create(&stock), QUORSTOCK_OK);
  EXPECT_STATUS(quorstock_stock_init(stock, kit, NULL), QUORSTOCK_OK);
  EXPECT_STATUS(quorstock_call(stock, name, NULL, 0, &result), QUORSTOCK_OK);
  /* The junk after the NUL in name is ignored, and the demo account's giNumDecDgt answers 2. */
  VERIFY(result.kind == QUORSTOCK_INT32 && result.integer == 2, "giNumDecDgt");
  args[0] = text_value(sys_id);
  args[1] = text_value(option);
  EXPECT_STATUS(quorstock_call(stock, "GetInformation", args, 2, &result), QUORSTOCK_OK);
  /* The same option read through GetInformation of system "AA" gives the text "2". */
  VERIFY(result.kind == QUORSTOCK_TEXT && strcmp(result.text, "2") == 0, "GetInformation");
  EXPECT_STATUS(quorstock_stock_release(stock), QUORSTOCK_OK);
  EXPECT_STATUS(quorstock_kit_release(kit), QUORSTOCK_OK);

  /* Where the loader takes a length it writes no further, and ends the
   * text with a NUL inside it. */
  snprintf(registry, sizeof registry, "%s/short-buffers", temp_dir);
  setenv("QUORSTOCK_REGISTRY", registry, 1);
  /* Lengths 0, 1, 2 and 7 are all too small for the registry path set above. */
  for (i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    size_t b;
    /* Shared by the three checks of one length, so a write past the length in any of them keeps it
       false. */
    int intact = 1;
    /* Fills the buffer with '#' so that any byte written at or beyond the given length shows. */
    memset(buffer, '#', sizeof buffer);
    /* The path does not fit, so the call fails without writing past sizes[i] bytes. */
    EXPECT_LOADER(quorstock_registry_path(buffer, sizes[i], NULL, 0), QUORSTOCK_FAILED, none);
    for (b = sizes[i]; b < sizeof buffer; ++b) intact = intact && buffer[b] == '#';
    VERIFY(intact, "the path ran past %d bytes", (int)sizes[i]);

    memset(buffer, '#', sizeof buffer);
    /* A NULL path buffer makes the call fail, and its message goes into a buffer of only sizes[i]
       bytes. */
    EXPECT_LOADER(quorstock_registry_path(NULL, 10, buffer, sizes[i]), QUORSTOCK_BAD_ARGUMENT,
                  none);
    for (b = sizes[i]; b < sizeof buffer; ++b) intact = intact && buffer[b] == '#';
    VERIFY(intact, "the message ran past %d bytes", (int)sizes[i]);
    /* A message buffer of any non-zero length holds a NUL within it, so the cut message is still a
       C string. */
    VERIFY(sizes[i] == 0 || memchr(buffer, '\0', sizes[i]) != NULL, "no NUL within %d bytes",
           (int)sizes[i]);

    memset(buffer, '#', sizeof buffer);
    /* The registry file named here does not exist, so the load answers NOT_REGISTERED with its
       message cut to fit. */
    EXPECT_LOADER(
        quorstock_load_component(QUORSTOCK_PROGID, registry, &component, buffer, sizes[i]),
        QUORSTOCK_NOT_REGISTERED, none);
    for (b = sizes[i]; b < sizeof buffer; ++b) intact = intact && buffer[b] == '#';
    VERIFY(intact, "the load message ran past %d bytes", (int)sizes[i]);
  }
  unsetenv("QUORSTOCK_REGISTRY");
}

/* ---- the host's transaction, the shown record and the trace ---- */

typedef struct reentering {
  quorstock_kit* kit;
  /* The trace acts on its first call only, with the mode chosen below. */
  int mode; /* 0: removes itself, 1: puts another trace in its place, 2: releases the kit */
  /* Each call to reentering_trace, including those after its first. */
  int calls;
  /* Statements seen by the count_trace that mode 1 puts in its place. */
  int replacement_calls;
  /* What the call made from inside the trace answered. */
  quorstock_status status;
} reentering;

/* A trace that, on its first statement, removes itself, replaces itself or releases its kit. */
static void reentering_trace(void* user_data, const char* statement, int32_t control) {
  reentering* r = (reentering*)user_data;
  (void)statement;
  (void)control;
  /* Later calls are only counted, so the test sees whether the trace was still called after it
     acted. */
  if (++r->calls > 1) return;
  if (r->mode == 0) r->status = quorstock_kit_set_trace(r->kit, NULL, NULL);
  if (r->mode == 1) r->status = quorstock_kit_set_trace(r->kit, count_trace, &r->replacement_calls);
  if (r->mode == 2) r->status = quorstock_kit_release(r->kit);
}

/* Returns -1 if the level cannot be read, which makes the comparisons that use it fail. */
static int32_t level_of(quorstock_kit* kit) {
  int32_t level = -1;
  EXPECT_STATUS(quorstock_kit_transaction_level(kit, &level), QUORSTOCK_OK);
  return level;
}

static void test_transactions_shown_and_traces(void) {
  quorstock_kit* kit = open_kit();
  quorstock_stock* stock = NULL;
  quorstock_value args[3];
  quorstock_value result;
  quorstock_shown shown;
  int32_t count = 0;
  int shown_by_box = 0;
  int mode;
  size_t i;

  /* Ends without a begin: a commit is the connection's failure, a rollback
   * does nothing; a begin inside the transaction fails and leaves it. */
  EXPECT_STATUS(quorstock_kit_commit(kit), QUORSTOCK_FAILED);
  /* The commit's failure carries the connection's error number 3146. */
  VERIFY(quorstock_last_error_number() == 3146, "%d", (int)quorstock_last_error_number());
  /* A rollback with no transaction answers OK and leaves the level at 0. */
  EXPECT_STATUS(quorstock_kit_rollback(kit), QUORSTOCK_OK);
  VERIFY(level_of(kit) == 0, "a transaction from nothing");
  EXPECT_STATUS(quorstock_kit_begin(kit), QUORSTOCK_OK);
  /* A begin within a transaction fails with the same number and leaves the open one alone, at
     level 1. */
  EXPECT_STATUS(quorstock_kit_begin(kit), QUORSTOCK_FAILED);
  VERIFY(quorstock_last_error_number() == 3146, "%d", (int)quorstock_last_error_number());
  VERIFY(level_of(kit) == 1, "the failed begin ended the transaction");
  EXPECT_STATUS(quorstock_kit_commit(kit), QUORSTOCK_OK);
  /* After a commit the transaction is gone, so a second commit fails and the rollback after it
     answers OK. */
  EXPECT_STATUS(quorstock_kit_commit(kit), QUORSTOCK_FAILED);
  EXPECT_STATUS(quorstock_kit_rollback(kit), QUORSTOCK_OK);
  VERIFY(level_of(kit) == 0, "a transaction after its commit");

  /* Indexes outside what the last call showed. */
  EXPECT_STATUS(quorstock_stock_create(&stock), QUORSTOCK_OK);
  /* A new object has shown nothing, so its record is empty. */
  EXPECT_STATUS(quorstock_stock_shown_count(stock, &count), QUORSTOCK_OK);
  VERIFY(count == 0, "a new object showed %d", (int)count);
  EXPECT_STATUS(quorstock_stock_init(stock, kit, NULL), QUORSTOCK_OK);
  EXPECT_STATUS(quorstock_stock_set_message_box(stock, first_button, &shown_by_box), QUORSTOCK_OK);
  args[0].kind = QUORSTOCK_INT32;
  args[0].integer = 999; /* no such row: a failure shown */
  /* Row 999 is missing; the operation shows the failure through the message box and still answers
     OK. */
  EXPECT_STATUS(quorstock_call(stock, "BatchHaveNotOut", args, 1, &result), QUORSTOCK_OK);
  EXPECT_STATUS(quorstock_stock_shown_count(stock, &count), QUORSTOCK_OK);
  /* The record holds the one message, and the box showed it once. */
  VERIFY(count == 1 && shown_by_box == 1, "%d recorded, %d shown", (int)count, shown_by_box);
  {
    /* -1 and count lie just outside the record, count + 1 and the int32 extremes far outside. */
    const int32_t outside[] = {-1, count, count + 1, INT32_MAX, INT32_MIN};
    for (i = 0; i < sizeof outside / sizeof outside[0]; ++i) {
      shown.text = NULL;
      EXPECT_STATUS(quorstock_stock_shown_at(stock, outside[i], &shown), QUORSTOCK_BAD_ARGUMENT);
      VERIFY(shown.text == NULL, "index %d: written", (int)outside[i]);
      VERIFY(strcmp(quorstock_stock_error(stock), quorstock_last_error()) == 0,
             "index %d: the refusal is not kept for the object", (int)outside[i]);
    }
  }
  /* The last valid index reads, with a non-zero number and a description. */
  EXPECT_STATUS(quorstock_stock_shown_at(stock, count - 1, &shown), QUORSTOCK_OK);
  VERIFY(shown.number != 0 && shown.description[0] != '\0', "%d '%s'", (int)shown.number,
         shown.description);

  /* A trace that removes itself, puts another in its place or drops the
   * kit handle from inside: the call goes on, and the trace is called no
   * more. The object keeps its kit in the last case. */
  args[0].integer = 503;
  /* Row 503 with two zero quantities, a call that runs statements under the trace. */
  args[1].kind = QUORSTOCK_DOUBLE;
  args[1].number = 0;
  args[2] = args[1];
  /* Mode 0 removes the trace from inside, mode 1 replaces it, mode 2 releases the kit. */
  for (mode = 0; mode < 3; ++mode) {
    reentering r;
    memset(&r, 0, sizeof r);
    /* A kit of its own for each mode, since mode 2 releases it from within the trace. */
    r.kit = open_kit();
    r.mode = mode;
    /* The object takes the new kit, so the operation's statements run under that kit's trace. */
    EXPECT_STATUS(quorstock_stock_init(stock, r.kit, NULL), QUORSTOCK_OK);
    EXPECT_STATUS(quorstock_kit_set_trace(r.kit, reentering_trace, &r), QUORSTOCK_OK);
    result.kind = -1;
    EXPECT_STATUS(quorstock_call(stock, "ModifyInVouchSumOut", args, 3, &result), QUORSTOCK_OK);
    /* The call went on to the end, though its trace changed under it. */
    VERIFY(result.kind == QUORSTOCK_BOOLEAN && result.integer == -1, "mode %d: %d", mode,
           (int)result.integer);
    VERIFY(r.status == QUORSTOCK_OK, "mode %d: %s", mode, quorstock_status_name(r.status));
    VERIFY(r.calls == 1, "mode %d: called %d times", mode, r.calls);
    /* In mode 1 the replacement took over in the same call and saw the statements after the first. */
    VERIFY(mode != 1 || r.replacement_calls > 1, "the replacement saw %d",
           r.replacement_calls);
    /* A second call proves that the first trace is not called again. */
    EXPECT_STATUS(quorstock_call(stock, "ModifyInVouchSumOut", args, 3, &result), QUORSTOCK_OK);
    VERIFY(r.calls == 1, "mode %d: called %d times", mode, r.calls);
    if (mode == 2) {
      /* In mode 2 the handle is gone, so setting a trace on it is refused. */
      EXPECT_STATUS(quorstock_kit_set_trace(r.kit, count_trace, NULL), QUORSTOCK_BAD_HANDLE);
      continue;
    }
    /* Installed again after removing itself from inside. */
    r.replacement_calls = 0;
    /* Modes 0 and 1: after its removal from inside, the kit takes a new trace normally. */
    EXPECT_STATUS(quorstock_kit_set_trace(r.kit, count_trace, &r.replacement_calls),
                  QUORSTOCK_OK);
    EXPECT_STATUS(quorstock_call(stock, "ModifyInVouchSumOut", args, 3, &result), QUORSTOCK_OK);
    VERIFY(r.replacement_calls > 1, "mode %d: the trace again saw %d", mode,
           r.replacement_calls);
    EXPECT_STATUS(quorstock_kit_set_trace(r.kit, NULL, NULL), QUORSTOCK_OK);
    /* The trace is removed before release, so nothing points at replacement_calls afterwards. */
    EXPECT_STATUS(quorstock_kit_release(r.kit), QUORSTOCK_OK);
  }
  EXPECT_STATUS(quorstock_stock_release(stock), QUORSTOCK_OK);
  EXPECT_STATUS(quorstock_kit_release(kit), QUORSTOCK_OK);
}

/* ---- threads ---- */

typedef struct foreign_calls {
  quorstock_stock* stock;
  quorstock_kit* kit;
  /* Index 0 Init, 1 message box, 2 call by name, 3 call by id, 4 Init of the thread's own object,
     5 shown count, 6 shown entry. */
  quorstock_status statuses[7];
  /* The object's error text, copied on the other thread after its refusals. */
  char error[256];
} foreign_calls;

/* Calls each function of a stock object made on the main thread, and Inits a stock object of its
   own with the same kit. */
static void* call_from_another_thread(void* arg) {
  foreign_calls* f = (foreign_calls*)arg;
  quorstock_value result;
  int32_t opened;
  f->statuses[0] = quorstock_stock_init(f->stock, f->kit, &opened);
  f->statuses[1] = quorstock_stock_set_message_box(f->stock, first_button, NULL);
  f->statuses[2] = quorstock_call(f->stock, "giNumDecDgt", NULL, 0, &result);
  f->statuses[3] = quorstock_call_id(f->stock, 0x60030044, NULL, 0, &result);
  {
    int32_t count = 0;
    quorstock_shown shown;
    f->statuses[5] = quorstock_stock_shown_count(f->stock, &count);
    f->statuses[6] = quorstock_stock_shown_at(f->stock, 0, &shown);
  }
  /* Copied here, on the calling thread, for the main thread to check after the join. */
  snprintf(f->error, sizeof f->error, "%s", quorstock_stock_error(f->stock));
  /* Another thread's own object takes the same kit. */
  {
    quorstock_stock* own = NULL;
    quorstock_stock_create(&own);
    /* The thread's own object may take a kit opened on the main thread. */
    f->statuses[4] = quorstock_stock_init(own, f->kit, NULL);
    quorstock_stock_release(own);
  }
  return NULL;
}

static void* release_from_another_thread(void* arg) {
  /* Releases the stock handed to the thread, while the main thread waits inside that object's
     call. */
  quorstock_stock_release((quorstock_stock*)arg);
  return NULL;
}

typedef struct reentry {
  quorstock_stock* stock;
  /* Above 0 while the box acts, so the box called by an inner call only answers. */
  int depth;
  /* Every message the box is given, the inner call's included. */
  int calls;
  /* Status of the call made from inside the box. */
  quorstock_status inner;
  int release_in_box;      /* release the object while its call shows a message */
  int release_from_thread; /* ... from another thread */
  /* What the release from inside the box answered. */
  quorstock_status release;
} reentry;

/* Shows a message of an object: calls back into it, or releases it. */
static int32_t reentering_box(void* user_data, const char* text, int32_t buttons, int32_t icon,
                              const char* title) {
  /* The reentry passed as user_data when the box was set. */
  reentry* r = (reentry*)user_data;
  quorstock_value result;
  (void)text;
  (void)buttons;
  (void)icon;
  (void)title;
  ++r->calls;
  /* Guards against endless nesting: the inner BatchHaveNotOut shows a message too, and that one is
     only counted. */
  if (r->depth > 0) return QUORSTOCK_ANSWER_OK;
  ++r->depth;
  if (r->release_from_thread) {
    pthread_t thread;
    pthread_create(&thread, NULL, release_from_another_thread, r->stock);
    /* The join keeps the release finished before the box returns into the call. */
    pthread_join(thread, NULL);
  } else if (r->release_in_box) {
    r->release = quorstock_stock_release(r->stock);
  } else {
    /* The same object, on its own thread, in the middle of its call. */
    quorstock_value arg;
    arg.kind = QUORSTOCK_INT32;
    arg.integer = 999;
    /* The same missing row as the outer call, so the inner call shows a failure as well. */
    r->inner = quorstock_call(r->stock, "BatchHaveNotOut", &arg, 1, &result);
  }
  --r->depth;
  return 99; /* no button of any set */
}

/* Calls from a thread that did not make the object are refused; a message box may call back into
   its object or release it, from its own or another thread. */
static void test_threads_and_reentry(void) {
  quorstock_kit* kit = open_kit();
  quorstock_stock* stock = NULL;
  foreign_calls f;
  pthread_t thread;
  int mode;
  size_t i;

  EXPECT_STATUS(quorstock_stock_create(&stock), QUORSTOCK_OK);
  memset(&f, 0, sizeof f);
  f.stock = stock;
  f.kit = kit;
  /* The thread runs to its end before the statuses are read. */
  pthread_create(&thread, NULL, call_from_another_thread, &f);
  pthread_join(thread, NULL);
  for (i = 0; i < 7; ++i) {
    /* Entry 4 is the thread's own object, which must succeed. */
    if (i == 4) continue;
    VERIFY(f.statuses[i] == QUORSTOCK_WRONG_THREAD, "foreign call %d: %s", (int)i,
           quorstock_status_name(f.statuses[i]));
  }
  /* The refusal's text says the object belongs to another thread. */
  VERIFY(strstr(f.error, "another thread") != NULL, "'%s'", f.error);
  VERIFY(f.statuses[4] == QUORSTOCK_OK, "a kit from another thread: %s",
         quorstock_status_name(f.statuses[4]));
  /* The object was not touched: it still has no kit and answers here. */
  EXPECT_STATUS(quorstock_stock_init(stock, kit, NULL), QUORSTOCK_OK);
  /* Released on its own thread, where it answers. */
  EXPECT_STATUS(quorstock_stock_release(stock), QUORSTOCK_OK);

  /* Its message box calls back into the object, releases it, or has
   * another thread release it; the call ends normally each time. */
  for (mode = 0; mode < 3; ++mode) {
    reentry r;
    quorstock_value args[1];
    quorstock_value result;
    memset(&r, 0, sizeof r);
    /* Mode 0 calls back into the object, mode 1 releases it in the box, mode 2 has another thread
       release it. */
    r.release_in_box = mode == 1;
    r.release_from_thread = mode == 2;
    EXPECT_STATUS(quorstock_stock_create(&r.stock), QUORSTOCK_OK);
    EXPECT_STATUS(quorstock_stock_init(r.stock, kit, NULL), QUORSTOCK_OK);
    /* The reentry is handed to the box as its user_data. */
    EXPECT_STATUS(quorstock_stock_set_message_box(r.stock, reentering_box, &r), QUORSTOCK_OK);
    args[0].kind = QUORSTOCK_INT32;
    args[0].integer = 999; /* no such row: the operation shows the failure */
    result.kind = -1;
    /* The call ends normally in every mode, though its object may have been released inside it. */
    EXPECT_STATUS(quorstock_call(r.stock, "BatchHaveNotOut", args, 1, &result), QUORSTOCK_OK);
    /* Boolean 0 for the missing row, although the box answered 99, a button of no set. */
    VERIFY(result.kind == QUORSTOCK_BOOLEAN && result.integer == 0, "mode %d: result %d", mode,
           (int)result.integer);
    /* Mode 0 shows the inner call's message as well. */
    VERIFY(r.calls == (mode == 0 ? 2 : 1), "mode %d: %d messages", mode, r.calls);
    if (mode == 0) {
      int32_t count = 0;
      int32_t index;
      /* The call made in the middle of the outer call was taken on the same thread. */
      VERIFY(r.inner == QUORSTOCK_OK, "a call from the box: %s", quorstock_status_name(r.inner));
      /* The inner call started the record afresh; what is there reads. */
      EXPECT_STATUS(quorstock_stock_shown_count(r.stock, &count), QUORSTOCK_OK);
      /* Of the two messages shown, only the inner call's is left in the record. */
      VERIFY(count == 1, "%d shown", (int)count);
      for (index = 0; index < count; ++index) {
        quorstock_shown shown;
        EXPECT_STATUS(quorstock_stock_shown_at(r.stock, index, &shown), QUORSTOCK_OK);
        VERIFY(shown.text != NULL && shown.title != NULL && shown.description != NULL,
               "message %d", (int)index);
      }
      /* Mode 0 leaves the object alive, so it is released here; modes 1 and 2 released it in the
         box. */
      EXPECT_STATUS(quorstock_stock_release(r.stock), QUORSTOCK_OK);
    } else {
      if (mode == 1) VERIFY(r.release == QUORSTOCK_OK, "release in the box");
      /* After a release inside the call the handle is gone, so the next call answers BAD_HANDLE. */
      EXPECT_STATUS(quorstock_call(r.stock, "giNumDecDgt", NULL, 0, &result), QUORSTOCK_BAD_HANDLE);
    }
  }
  EXPECT_STATUS(quorstock_kit_release(kit), QUORSTOCK_OK);
}

/* argv[1] is the command used to build the demo account, argv[2] the folder for temp files. */
int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: c_api_misuse_test QUORSTOCK_COMMAND TEMP_FOLDER\n");
    /* Exit 2 for misuse and failed setup, 1 for failed checks. */
    return 2;
  }
  if (!make_temp_dir(argv[2], "c_api_misuse_test")) return 2;
  /* The database goes into the temp folder that make_temp_dir has just created. */
  snprintf(db_path, sizeof db_path, "%s/demo.db", temp_dir);
  if (!make_demo_account(argv[1], db_path)) return 2;

  /* Each test releases what it made, so the count below covers all of them. */
  test_null_pointers();
  test_bad_handles();
  test_wrong_kinds_and_counts();
  test_unknown_operations();
  test_texts_and_lengths();
  test_transactions_shown_and_traces();
  test_threads_and_reentry();
  /* No object is left from any test. */
  VERIFY(quorstock_object_count() == 0, "objects left: %d", (int)quorstock_object_count());

  remove_temp_dir();
  /* The counts are printed before the exit status reports whether any check failed. */
  printf("c_api_misuse_test: %d checks, %d failure(s)\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
