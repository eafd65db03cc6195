#ifndef QUORSTOCK_QUORSTOCK_H_
#define QUORSTOCK_QUORSTOCK_H_

/*
 * The C interface of the QuorStock component (library file libBrelStock.so),
 * for hosts in any language with a C foreign-function interface: C, Python
 * through ctypes, and the like. Plain C99 (C89 with <stdint.h>); no C++
 * exception ever leaves a function of this header.
 *
 * Status and messages. Every function that can fail returns a
 * quorstock_status. On anything but QUORSTOCK_OK the failure's number and
 * message are kept twice: for the calling thread (quorstock_last_error,
 * quorstock_last_error_number) and, when the call was made on a live stock
 * object (quorstock_stock_init, quorstock_stock_set_message_box,
 * quorstock_call, quorstock_call_id, quorstock_stock_shown_count,
 * quorstock_stock_shown_at, quorstock_stock_set_strict), for that object
 * (quorstock_stock_error, quorstock_stock_error_number), a call refused
 * with QUORSTOCK_WRONG_THREAD included. A successful call clears neither,
 * except an object's own in strict mode. Operations that catch their own
 * failures (most of them) show them in the object's message box and
 * succeed with their neutral result, exactly as in C++; an object in
 * strict mode (quorstock_stock_set_strict) answers such a call with
 * QUORSTOCK_SHOWN_FAILURE instead, so that one status tells every failure.
 *
 * Handles. quorstock_kit and quorstock_stock are opaque handles: never
 * dereference them. A released, foreign or made-up handle is refused with
 * QUORSTOCK_BAD_HANDLE, never a crash; a released handle is never handed out
 * again. A NULL handle is refused too, except by the release functions,
 * which accept NULL and do nothing.
 *
 * Texts. Every text is UTF-8 and NUL-terminated. Texts passed in are owned
 * by the caller and read only during the call. Texts handed out are owned by
 * the library; each function states how long its texts stay valid. A NULL
 * text passed as an argument value is the empty text.
 *
 * Threads. A stock object belongs to the thread that created it (apartment
 * model): calls from other threads are refused with QUORSTOCK_WRONG_THREAD.
 * Releasing is allowed from any thread. A kit is used by one thread at a
 * time. Everything else may be called from any thread.
 */

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QUORSTOCK_API __attribute__((visibility("default")))
#else
#define QUORSTOCK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Identity ---- */

#define QUORSTOCK_PROGID "QuorStock.clsStock"
#define QUORSTOCK_CLSID "{6f1c2a7e-3b9d-4e52-a8c4-0d7e5b91f3a6}"
/* Raised when the layout of quorstock_class_object or quorstock_value
 * changes incompatibly. */
#define QUORSTOCK_ABI_VERSION 1

/* The version of this header: major.minor.patch, and as the number
 * major*1000000 + minor*1000 + patch for compile-time checks. The build
 * refuses a header that disagrees with the project's version. */
#define QUORSTOCK_VERSION "1.0.0"
#define QUORSTOCK_VERSION_NUMBER 1000000

/* The version of the library loaded, e.g. "1.0.0"; static storage. */
QUORSTOCK_API const char* quorstock_version(void);
/* The same as a number, as QUORSTOCK_VERSION_NUMBER counts it: compare the
 * two to find a host built against another header than the library. */
QUORSTOCK_API int32_t quorstock_libversion_number(void);

/* ---- Status ---- */

typedef enum quorstock_status {
  QUORSTOCK_OK = 0,
  /* A failure with a number and a description: a target that cannot be
   * opened, a failure an operation passes on (GetInformation and the option
   * getters), a registry file that cannot be written. */
  QUORSTOCK_FAILED = 1,
  QUORSTOCK_BAD_HANDLE = 2,           /* NULL, released, or not a handle of that kind */
  QUORSTOCK_BAD_ARGUMENT = 3,         /* a NULL pointer or an unknown kind or value */
  QUORSTOCK_UNKNOWN_OPERATION = 4,    /* no operation of that name or dispatch id (438) */
  QUORSTOCK_WRONG_ARGUMENT_COUNT = 5, /* too few or too many arguments (450) */
  QUORSTOCK_TYPE_MISMATCH = 6,        /* an argument that does not convert (13, 6, 94) */
  QUORSTOCK_WRONG_THREAD = 7,         /* a stock object called off its thread */
  QUORSTOCK_NOT_REGISTERED = 8,       /* no registry entry for that ProgID or class id */
  QUORSTOCK_REGISTRY_ERROR = 9,       /* the registry file is malformed or unreadable */
  QUORSTOCK_LOAD_ERROR = 10,          /* the registered library does not load */
  QUORSTOCK_OUT_OF_MEMORY = 11,
  QUORSTOCK_INTERNAL_ERROR = 12, /* anything else; the message says what */
  /* quorstock_kit_run_transaction: the callback asked for the rollback,
   * which was done; no failure of its own is recorded. */
  QUORSTOCK_ROLLED_BACK = 13,
  /* Strict mode only (quorstock_stock_set_strict): the operation ran and
   * answered, but showed a failure or a refusal in the message box on the
   * way; its number and message are kept as for any other failure. */
  QUORSTOCK_SHOWN_FAILURE = 14
} quorstock_status;

/* "QUORSTOCK_OK", ...; static storage. "QUORSTOCK_UNKNOWN" for other values. */
QUORSTOCK_API const char* quorstock_status_name(int32_t status);

/* The message and failure number of the last failed call on this thread;
 * "" and 0 when none has failed yet. The text stays valid until the next
 * failing call on this thread. Failure numbers are those of
 * quorstock/failure.h (e.g. 3021 no current record, 13 type mismatch, 450
 * wrong argument count, 438 unknown operation); statuses without a failure
 * of their own carry 0. */
QUORSTOCK_API const char* quorstock_last_error(void);
QUORSTOCK_API int32_t quorstock_last_error_number(void);

/* ---- Values ---- */

typedef struct quorstock_kit quorstock_kit;
typedef struct quorstock_stock quorstock_stock;

typedef enum quorstock_kind {
  QUORSTOCK_EMPTY = 0,   /* never assigned: an optional argument left out */
  QUORSTOCK_NULL = 1,    /* the database's NULL */
  QUORSTOCK_BOOLEAN = 2, /* integer: 0 false, anything else true; written as -1 or 0 */
  QUORSTOCK_INT16 = 3,   /* integer, -32768..32767 */
  QUORSTOCK_INT32 = 4,   /* integer */
  QUORSTOCK_DOUBLE = 5,  /* number */
  QUORSTOCK_TEXT = 6,    /* text */
  QUORSTOCK_OBJECT = 7   /* object: a kit handle */
} quorstock_kind;

/* A tagged value: `kind` says which one field holds the value. The other
 * fields are ignored on input and zeroed on output. */
typedef struct quorstock_value {
  int32_t kind;
  int32_t integer;
  double number;
  const char* text;
  quorstock_kit* object;
} quorstock_value;

/* Value constructors: a value of one kind, every other field zeroed.
 * Inline where the compiler has inline functions (C99, C++, GNU C89),
 * plain static functions elsewhere. quorstock_long is the platform's Long
 * (QUORSTOCK_INT32); quorstock_bool stores -1 or 0, as the library writes
 * booleans. The text is not copied: it must outlive the call it is passed
 * to. */
#if (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L) || defined(__cplusplus)
#define QUORSTOCK_INLINE static inline
#elif defined(__GNUC__)
#define QUORSTOCK_INLINE static __inline__
#else
#define QUORSTOCK_INLINE static
#endif

QUORSTOCK_INLINE quorstock_value quorstock_value_of_kind(int32_t kind) {
  quorstock_value v;
  v.kind = kind;
  v.integer = 0;
  v.number = 0.0;
  v.text = NULL;
  v.object = NULL;
  return v;
}
QUORSTOCK_INLINE quorstock_value quorstock_text(const char* text) {
  quorstock_value v = quorstock_value_of_kind(QUORSTOCK_TEXT);
  v.text = text;
  return v;
}
QUORSTOCK_INLINE quorstock_value quorstock_long(int32_t integer) {
  quorstock_value v = quorstock_value_of_kind(QUORSTOCK_INT32);
  v.integer = integer;
  return v;
}
QUORSTOCK_INLINE quorstock_value quorstock_double(double number) {
  quorstock_value v = quorstock_value_of_kind(QUORSTOCK_DOUBLE);
  v.number = number;
  return v;
}
QUORSTOCK_INLINE quorstock_value quorstock_bool(int truth) {
  quorstock_value v = quorstock_value_of_kind(QUORSTOCK_BOOLEAN);
  v.integer = truth ? -1 : 0;
  return v;
}
QUORSTOCK_INLINE quorstock_value quorstock_null(void) {
  return quorstock_value_of_kind(QUORSTOCK_NULL);
}

/* ---- Kits ---- */

/* Opens a kit on `target`: a SQLite file path, "sqlite:PATH",
 * "odbc:CONNECTION-STRING", "postgresql://USER:PASSWORD@HOST[:PORT]/DATABASE"
 * (libpq's URI; "postgres://" too) or
 * "mariadb://USER:PASSWORD@HOST[:PORT]/DATABASE". The database must exist:
 * a missing SQLite file fails (3146) and is never created here;
 * quorstock_account_init (or `quorstock init`) creates accounts.
 * On success *kit is a new handle the caller releases with
 * quorstock_kit_release; on failure *kit is NULL and the status is
 * QUORSTOCK_FAILED. */
QUORSTOCK_API quorstock_status quorstock_kit_open(const char* target, quorstock_kit** kit);
/* Drops the caller's handle. Stock objects initialised with the kit keep it
 * open until they are released; a transaction still open on it is rolled
 * back, since nobody could end it any more. NULL: nothing to do. */
QUORSTOCK_API quorstock_status quorstock_kit_release(quorstock_kit* kit);
/* "" for a live kit: a failed call that passed a kit is kept for the thread
 * and, where it had one, for its stock object, never for the kit. A text
 * naming the problem for a bad handle. Valid until the kit's release. */
QUORSTOCK_API const char* quorstock_kit_error(const quorstock_kit* kit);
/* The language of the messages of the stock objects on the kit that have
 * none of their own: "en" (or "english") for English, "classic" or "" for
 * the classic texts, the default. A kit starts in the language the
 * environment variable QUORSTOCK_LANG names when it is opened (classic when
 * unset or unknown). Failure numbers are the same in both. Any other name,
 * or NULL, is QUORSTOCK_BAD_ARGUMENT and changes nothing. */
QUORSTOCK_API quorstock_status quorstock_kit_set_language(quorstock_kit* kit, const char* language);
/* The posting context of the postings that follow on every stock object on
 * the kit, for an account with the movement ledger: the host's reference
 * for the posting and the user who made it (UTF-8; NULL or "" for none).
 * A posting with a reference is applied at most once: posted again with the
 * same reference, target and figures (a retry after a commit whose outcome
 * was unknown) it answers as it did and changes nothing; with other ones it
 * is refused with failure 3213. A reference is up to 100 characters, a user
 * up to 60. Any thread may set it. */
QUORSTOCK_API quorstock_status quorstock_kit_set_context(quorstock_kit* kit, const char* reference,
                                                         const char* user);
/* How long a lock held by another connection may hold up the calls that
 * follow on the kit: a statement waits up to `milliseconds` for it (and a
 * call for another thread of the host that holds the kit), then fails with
 * 3197; a posting's atomic step that met one is run again for up to twice
 * as long before the conflict is shown. A kit opens with 5000 (10000 for
 * the reruns). PostgreSQL waits at least 1 ms, MariaDB whole seconds, at
 * least one. A negative number is QUORSTOCK_BAD_ARGUMENT; inside a
 * transaction on the kit it is QUORSTOCK_FAILED with failure 5 (set it
 * between transactions); either changes nothing. */
QUORSTOCK_API quorstock_status quorstock_kit_set_busy_timeout(quorstock_kit* kit,
                                                              int32_t milliseconds);

/* ---- Transactions on a kit (the host's own) ---- */

/* BeginTrans, CommitTrans and RollbackTrans of the kit's connection: the
 * host's transaction, in which the operations of every stock object on the
 * kit run their atomic steps as savepoints, so that a rollback undoes all
 * of them. A transaction is the kit's, whichever stock objects post in it;
 * it is ended on the thread that began it, and meanwhile other threads wait
 * for the kit (up to the busy timeout, then 3197). On SQLite the begin takes
 * the write lock at once (3197 when another connection holds it too long).
 * Transactions do not nest: a begin inside one fails (3146) and leaves it
 * open. A commit without an open transaction fails (3146); a rollback
 * without one does nothing. A commit the database refuses leaves the
 * transaction open when the database kept it (roll it back) and ended when
 * it did not; quorstock_kit_transaction_level tells which. Failures are
 * QUORSTOCK_FAILED, kept for the thread only. */
QUORSTOCK_API quorstock_status quorstock_kit_begin(quorstock_kit* kit);
QUORSTOCK_API quorstock_status quorstock_kit_commit(quorstock_kit* kit);
QUORSTOCK_API quorstock_status quorstock_kit_rollback(quorstock_kit* kit);
/* Nesting depth of the host's transactions on the kit: 0 when none is open,
 * 1 from a successful quorstock_kit_begin until the commit or rollback that
 * ends it (also when the database has meanwhile undone it on its own, as
 * SQLite does after some failures: it still wants its commit, which then
 * fails, or its rollback). Any thread may ask. */
QUORSTOCK_API quorstock_status quorstock_kit_transaction_level(const quorstock_kit* kit,
                                                               int32_t* level);

/* The host's whole transaction, run again on a lock conflict. A transaction
 * that meets another's locks or writes is refused with 3197 (a lock wait
 * beyond the busy timeout, a deadlock, a serialization or a cluster
 * certification failure) at any statement or at its commit, and only
 * running all of it again can save it.
 *
 * quorstock_kit_run_transaction begins a transaction on the kit, calls
 * `body` with `user_data`, and ends the transaction as the callback answers:
 * QUORSTOCK_TRANSACTION_COMMIT commits it; QUORSTOCK_TRANSACTION_ROLLBACK
 * rolls it back (the host refuses the voucher: a draw that does not fit, a
 * call that answered false or failed). Any value but these two and
 * QUORSTOCK_TRANSACTION_ABANDON commits as well, so that a boolean of this
 * interface (-1) or of C (1) does. QUORSTOCK_TRANSACTION_ABANDON rolls it
 * back and runs it no more, conflict or not (the user cancelled, say).
 *
 * An attempt that met a lock conflict (the begin or the commit failed with
 * 3197, or a call of the callback met one: a stock operation shows it and
 * answers false) is rolled back and the callback called again, after a
 * short randomised pause, up to `attempts` times in all, whatever it
 * answered, unless it abandoned. So it must not begin or end transactions,
 * and it should change nothing outside the database that it does not set
 * up afresh on each call. It runs on the calling thread, must return
 * normally (no longjmp, no C++ exception), and may call every function of
 * this header but the kit's transaction functions.
 *
 * Returns QUORSTOCK_OK when an attempt committed; QUORSTOCK_ROLLED_BACK when
 * the callback asked for the rollback in an attempt without a conflict, or
 * abandoned (this thread's last error is then as the callback's calls left
 * it); QUORSTOCK_FAILED with 3197 when the last attempt met a conflict, with
 * the begin's or the commit's failure when another one ended the attempt
 * (a commit that failed otherwise is never run again: whether it took
 * effect is unknown), and with 3146 inside a transaction open on the kit,
 * which is left as it was. A NULL `body` or `attempts` below 1 is
 * QUORSTOCK_BAD_ARGUMENT. However it ends, no transaction of its own is left
 * open. Failures are kept for the thread only. */
typedef enum quorstock_transaction_answer {
  QUORSTOCK_TRANSACTION_ROLLBACK = 0,
  QUORSTOCK_TRANSACTION_COMMIT = 1,
  QUORSTOCK_TRANSACTION_ABANDON = 2
} quorstock_transaction_answer;
typedef int32_t (*quorstock_transaction_fn)(void* user_data);
QUORSTOCK_API quorstock_status quorstock_kit_run_transaction(quorstock_kit* kit,
                                                             quorstock_transaction_fn body,
                                                             void* user_data, int32_t attempts);

/* ---- Statement trace ---- */

/* Called for every statement the kit runs, with its text as the library
 * built it and sends it (bound values are "?" placeholders; an engine may
 * rewrite the dialect underneath) and 1 for a transaction control (begin,
 * commit, rollback, savepoints: the host's and the atomic steps' own), else
 * 0. The text is valid during the call only. Runs on the thread that runs
 * the statement, in the middle of the library's work: it must return
 * normally (no longjmp, no C++ exception), and of the kit's functions it
 * may only call quorstock_kit_set_trace and quorstock_kit_release. */
typedef void (*quorstock_trace_fn)(void* user_data, const char* statement, int32_t control);
/* Installs `trace` with `user_data` on the kit, for the statements of every
 * stock object using it; NULL removes it (from inside the trace too). Set
 * it while no other thread uses the kit. Releasing the kit handle removes
 * it as well: the library never calls it after that. The library keeps
 * `user_data` as it is and never frees it. */
QUORSTOCK_API quorstock_status quorstock_kit_set_trace(quorstock_kit* kit, quorstock_trace_fn trace,
                                                       void* user_data);

/* ---- Movement ledger ---- */

/* The questions the movement ledger answers (see the C++ header
 * quorstock/ledger_queries.h). Times are ISO 8601 texts in UTC
 * ("2026-12-01", "2026-12-01T18:00:00Z"); a malformed one fails with 5, an
 * account without the ledger with 3146, its message naming
 * `quorstock ledger enable`. */

/* The on-hand figures of a stock row as of `time`, rounded to the account's
 * digits, into out[0..5]: quantity, count, committed out quantity and
 * count, expected in quantity and count. NULL or empty free attributes
 * match every value. out is left as it was on failure. */
QUORSTOCK_API quorstock_status quorstock_ledger_as_of(quorstock_kit* kit, const char* time,
                                                      const char* warehouse, const char* item,
                                                      const char* free1, const char* free2,
                                                      double out[6]);

/* One movement, valid during the callback only. NULL texts are NULL
 * columns; figures[i] is meaningful where figure_null[i] is 0 (the order
 * of quorstock_ledger_as_of's out). */
typedef struct quorstock_movement {
  int64_t id;
  const char* time; /* "YYYY-MM-DDTHH:MM:SS.ffffffZ" */
  const char* kind; /* "onhand" or "issued" */
  const char* warehouse;
  const char* item;
  const char* free1;
  const char* free2;
  int32_t row; /* the inbound row, where row_null is 0 */
  int32_t row_null;
  double figures[6];
  int32_t figure_null[6];
  const char* reference;
  const char* user;
  int32_t opening;
} quorstock_movement;
/* Returns 0 to go on, anything else to stop (the call then answers OK). */
typedef int32_t (*quorstock_movement_fn)(void* user_data, const quorstock_movement* movement);

/* Calls `each` once per movement, oldest first, read a window at a time
 * (flat memory however many there are). Each filter that is not NULL must
 * match: warehouse, item, inbound row (*row), reference, since and until
 * (both including their own instant); movements with an id above `after`
 * only (0: all), so that a reading the callback stopped can read on after
 * the last id it saw. The callback may not release the kit. */
QUORSTOCK_API quorstock_status quorstock_ledger_history(quorstock_kit* kit, const char* warehouse,
                                                        const char* item, const int32_t* row,
                                                        const char* reference, const char* since,
                                                        const char* until, int64_t after,
                                                        quorstock_movement_fn each,
                                                        void* user_data);

/* ---- Accounts ---- */

/* Creates an account on `target` (a target of quorstock_kit_open), as
 * `quorstock init` does: a missing SQLite file is created, then the account
 * tables, their indexes and the default option rows (2 quantity digits, 2
 * count digits, on hand less committed outgoing as the availability);
 * `demo` non-zero adds the small sample account, `ledger` non-zero the
 * movement ledger with the opening movements of the sample's figures. All
 * or nothing: a database that holds any of the tables already is refused
 * with 3010, naming them, and left as it was. Failures are QUORSTOCK_FAILED
 * (QUORSTOCK_BAD_ARGUMENT for a NULL target), kept for the thread. Open the
 * account with quorstock_kit_open afterwards. */
QUORSTOCK_API quorstock_status quorstock_account_init(const char* target, int32_t demo,
                                                      int32_t ledger);
/* Gives the account on `kit` the movement ledger, as `quorstock ledger
 * enable` does: the table StockMovement and one opening movement per stock
 * row and per inbound row with issued figures, carrying the user of the
 * kit's posting context. Refused (QUORSTOCK_FAILED) with 3010 when the
 * account has the ledger already, 3146 without the account tables; nothing
 * is changed then. Enable it while no other host posts: a kit opened before
 * writes movements only once the account is opened again. */
QUORSTOCK_API quorstock_status quorstock_ledger_enable(quorstock_kit* kit);

/* ---- Stock objects ---- */

/* Button sets, icons and answers of a message box, with the platform's
 * numeric values. Passed as int32_t, whatever size the compiler gives an
 * enum. */
typedef enum quorstock_buttons {
  QUORSTOCK_BUTTONS_OK = 0,
  QUORSTOCK_BUTTONS_OK_CANCEL = 1,
  QUORSTOCK_BUTTONS_ABORT_RETRY_IGNORE = 2,
  QUORSTOCK_BUTTONS_YES_NO_CANCEL = 3,
  QUORSTOCK_BUTTONS_YES_NO = 4,
  QUORSTOCK_BUTTONS_RETRY_CANCEL = 5
} quorstock_buttons;
typedef enum quorstock_icon {
  QUORSTOCK_ICON_NONE = 0,
  QUORSTOCK_ICON_CRITICAL = 16,
  QUORSTOCK_ICON_QUESTION = 32,
  QUORSTOCK_ICON_EXCLAMATION = 48,
  QUORSTOCK_ICON_INFORMATION = 64
} quorstock_icon;
typedef enum quorstock_answer {
  QUORSTOCK_ANSWER_OK = 1,
  QUORSTOCK_ANSWER_CANCEL = 2,
  QUORSTOCK_ANSWER_ABORT = 3,
  QUORSTOCK_ANSWER_RETRY = 4,
  QUORSTOCK_ANSWER_IGNORE = 5,
  QUORSTOCK_ANSWER_YES = 6,
  QUORSTOCK_ANSWER_NO = 7
} quorstock_answer;

/* A message box of the host: shows `text` with a button set
 * (quorstock_buttons), an icon (quorstock_icon) and a title, and returns
 * the button pressed (quorstock_answer). Texts are valid during the call
 * only. It runs on the thread of the call that shows
 * the message and must return normally (no longjmp, no C++ exception). */
typedef int32_t (*quorstock_message_box_fn)(void* user_data, const char* text, int32_t buttons,
                                            int32_t icon, const char* title);

/* Creates a clsStock object (the default message box writes to standard
 * error and presses the first button). The caller releases it with
 * quorstock_stock_release. */
QUORSTOCK_API quorstock_status quorstock_stock_create(quorstock_stock** stock);
/* Releases the object and its reference to its kit. NULL: nothing to do.
 * An object that is in a call on its thread goes when the call returns. */
QUORSTOCK_API quorstock_status quorstock_stock_release(quorstock_stock* stock);
/* This thread's global application object: created on first use, the same
 * handle on every later call on the thread, released when the thread ends.
 * The caller does not own it; releasing it early is allowed, and the next
 * call then creates a fresh one. */
QUORSTOCK_API quorstock_status quorstock_global_stock(quorstock_stock** stock);
/* Init: hands the object the kit. *result (may be NULL) is -1 when the
 * account's option table opened, 0 when not (the failure was shown). */
QUORSTOCK_API quorstock_status quorstock_stock_init(quorstock_stock* stock, quorstock_kit* kit,
                                                    int32_t* result);
/* Routes the object's messages to `box` with `user_data`; NULL restores the
 * default. The library keeps `user_data` as it is and never frees it. */
QUORSTOCK_API quorstock_status quorstock_stock_set_message_box(quorstock_stock* stock,
                                                               quorstock_message_box_fn box,
                                                               void* user_data);
/* The last failure of a call on this object, from whichever thread it came;
 * "" when none. Valid until the next call on the object, from any thread, or
 * its release. */
QUORSTOCK_API const char* quorstock_stock_error(const quorstock_stock* stock);
/* Its failure number, as quorstock_last_error_number numbers them; 0 when
 * none, when the failure has no number of its own, and for a bad handle. */
QUORSTOCK_API int32_t quorstock_stock_error_number(const quorstock_stock* stock);

/* Strict mode (off when an object is created): `on` != 0 turns it on, 0
 * off. In strict mode the object's error is cleared at the start of each
 * quorstock_call, quorstock_call_id and quorstock_stock_init, so that it
 * always tells that call's outcome, and such a call that showed a message
 * in the message box (a failure the operation caught, or a refusal such as
 * the batch-draw one) returns QUORSTOCK_SHOWN_FAILURE rather than
 * QUORSTOCK_OK. The object's error and the thread's last error then hold
 * the first failure shown (its number and description) or, when none of
 * the messages was a failure, the first message (its text, number 0); the
 * others stay readable through quorstock_stock_shown_at. Unlike every other
 * failed status, QUORSTOCK_SHOWN_FAILURE writes *result and the written
 * arguments as QUORSTOCK_OK does: the operation ran, and its neutral answer
 * and anything it posted stand. Every other status is the same in both
 * modes. On the object's thread only, as its calls. */
QUORSTOCK_API quorstock_status quorstock_stock_set_strict(quorstock_stock* stock, int32_t on);
/* The object's own language, which wins over its kit's: "en" (or
 * "english"), "classic"; "" drops it, and the object follows its kit again.
 * Any other name, or NULL, is QUORSTOCK_BAD_ARGUMENT and changes nothing. */
QUORSTOCK_API quorstock_status quorstock_stock_set_language(quorstock_stock* stock,
                                                            const char* language);

/* ---- Calls by name or dispatch id ---- */

/* Calls one operation of clsStock: by name without regard to case, or by
 * its dispatch id. `args` holds `count` values in parameter order (NULL when
 * count is 0); trailing optional parameters may be left out or passed Empty.
 * Arguments convert as the platform converts (a text "2.5" to a double, a
 * double to an Int16 rounding halves to even); the Init parameter takes an
 * Object, and only it does: any other kind there, or an Object anywhere
 * else, is QUORSTOCK_TYPE_MISMATCH with 13, the number the operation table
 * gives C++ callers for the same call. A NULL or dead kit handle is
 * QUORSTOCK_BAD_HANDLE.
 * On QUORSTOCK_OK, *result (may be NULL) holds the result, and every element
 * of `args` that the operation writes back is overwritten with its new value
 * (the caller keeps its own pointers to texts it owns). Texts in *result and
 * in written elements belong to the object and stay valid until the next
 * call on it, or its release. On any other status nothing is written. */
QUORSTOCK_API quorstock_status quorstock_call(quorstock_stock* stock, const char* name,
                                              quorstock_value* args, int32_t count,
                                              quorstock_value* result);
QUORSTOCK_API quorstock_status quorstock_call_id(quorstock_stock* stock, int32_t dispid,
                                                 quorstock_value* args, int32_t count,
                                                 quorstock_value* result);

/* The dispatch id of an operation name (without regard to case). */
QUORSTOCK_API quorstock_status quorstock_find_operation(const char* name, int32_t* dispid);

/* ---- What the last call showed ---- */

/* Every message the object's last call (quorstock_call, quorstock_call_id,
 * quorstock_stock_init) showed, in order, whatever the message box did with
 * it: the text, buttons, icon, title, and for a message shown because of a
 * failure its number and description (number 0 and description "" for a
 * message that is no failure, such as the batch-draw refusal). Recorded
 * with the default message box as with the host's, which still receives
 * every message. Cleared at the start of each such call on a live object on
 * its own thread (a call refused before it ran, for a bad argument say,
 * leaves the record empty). Texts valid until the next call on the object
 * or its release. On the object's thread only, as its calls. An index
 * outside 0..count-1 is QUORSTOCK_BAD_ARGUMENT. */
typedef struct quorstock_shown {
  const char* text;
  int32_t buttons;
  int32_t icon;
  const char* title;
  int32_t number;
  const char* description;
} quorstock_shown;
QUORSTOCK_API quorstock_status quorstock_stock_shown_count(const quorstock_stock* stock,
                                                           int32_t* count);
QUORSTOCK_API quorstock_status quorstock_stock_shown_at(const quorstock_stock* stock,
                                                        int32_t index, quorstock_shown* shown);

/* The operation table, in interface order. Texts are static storage, valid
 * while the library is loaded. `kind` fields use quorstock_kind (the Object
 * kind for the kit parameter). */
typedef struct quorstock_operation_info {
  int32_t dispid;
  const char* name;
  int32_t param_count;
  int32_t result_kind;
} quorstock_operation_info;
typedef struct quorstock_parameter_info {
  const char* name;
  int32_t kind;
  int32_t written;  /* 1 when the operation writes the argument back */
  int32_t optional; /* 1 when it may be left out */
} quorstock_parameter_info;
QUORSTOCK_API int32_t quorstock_operation_count(void);
QUORSTOCK_API quorstock_status quorstock_operation_info_at(int32_t index,
                                                           quorstock_operation_info* info);
QUORSTOCK_API quorstock_status quorstock_parameter_info_at(int32_t index, int32_t param,
                                                           quorstock_parameter_info* info);

/* ---- Error module ---- */

/* ErrType: how the caller of quorstock_handle_error goes on. */
typedef enum quorstock_err_type {
  quorErrresume = 0,     /* try the failed statement again */
  quorErrresumenext = 1, /* skip it and go on */
  quorErrEnd = 2,        /* give up */
  quorErrUnknow = 3      /* the button pressed was none of the above */
} quorstock_err_type;

/* HandleError for the failure (`number`, `description`; NULL is the empty
 * text) being handled by the caller: shows its message in `box` (NULL: the
 * default box on standard error) and stores how to go on in *err_type.
 * Uses and counts this thread's retries. */
QUORSTOCK_API quorstock_status quorstock_handle_error(int32_t number, const char* description,
                                                      quorstock_message_box_fn box, void* user_data,
                                                      int32_t* err_type);
/* giRetryTimes of this thread (0 when the thread starts), and the retries
 * HandleError has counted on it. */
QUORSTOCK_API int16_t quorstock_retry_times(void);
QUORSTOCK_API void quorstock_set_retry_times(int16_t times);
QUORSTOCK_API int16_t quorstock_retry_count(void);
/* LoginErrorText: the text of a login or task error code. Thread-local
 * storage, valid until the next call of this function on the thread. */
QUORSTOCK_API const char* quorstock_login_error_text(int16_t code);

/* ---- Component hosting ---- */

/* The class object: the component's identity and its whole interface as a
 * table of functions, so that a host that loaded the library by path needs
 * one symbol only. Static storage, valid while the library is loaded. */
typedef struct quorstock_class_object {
  uint32_t size; /* sizeof(quorstock_class_object) as the library was built */
  uint32_t abi_version;
  const char* clsid;
  const char* progid;
  const char* library_path; /* the file the library was loaded from */
  quorstock_status (*create_instance)(quorstock_stock** stock);
  /* lock != 0 keeps the library from reporting that it can unload; 0 undoes one lock. */
  quorstock_status (*lock_server)(int32_t lock);

  const char* (*version)(void);
  const char* (*status_name)(int32_t status);
  const char* (*last_error)(void);
  int32_t (*last_error_number)(void);
  quorstock_status (*kit_open)(const char* target, quorstock_kit** kit);
  quorstock_status (*kit_release)(quorstock_kit* kit);
  const char* (*kit_error)(const quorstock_kit* kit);
  quorstock_status (*stock_release)(quorstock_stock* stock);
  quorstock_status (*global_stock)(quorstock_stock** stock);
  quorstock_status (*stock_init)(quorstock_stock* stock, quorstock_kit* kit, int32_t* result);
  quorstock_status (*stock_set_message_box)(quorstock_stock* stock, quorstock_message_box_fn box,
                                            void* user_data);
  const char* (*stock_error)(const quorstock_stock* stock);
  quorstock_status (*call)(quorstock_stock* stock, const char* name, quorstock_value* args,
                           int32_t count, quorstock_value* result);
  quorstock_status (*call_id)(quorstock_stock* stock, int32_t dispid, quorstock_value* args,
                              int32_t count, quorstock_value* result);
  quorstock_status (*find_operation)(const char* name, int32_t* dispid);
  int32_t (*operation_count)(void);
  quorstock_status (*operation_info_at)(int32_t index, quorstock_operation_info* info);
  quorstock_status (*parameter_info_at)(int32_t index, int32_t param,
                                        quorstock_parameter_info* info);
  quorstock_status (*handle_error)(int32_t number, const char* description,
                                   quorstock_message_box_fn box, void* user_data,
                                   int32_t* err_type);
  int16_t (*retry_times)(void);
  void (*set_retry_times)(int16_t times);
  int16_t (*retry_count)(void);
  const char* (*login_error_text)(int16_t code);
  int32_t (*object_count)(void);
  int32_t (*can_unload)(void);
  /* Added later, at the end, so that `size` tells a host whether they are
   * there. */
  quorstock_status (*kit_begin)(quorstock_kit* kit);
  quorstock_status (*kit_commit)(quorstock_kit* kit);
  quorstock_status (*kit_rollback)(quorstock_kit* kit);
  quorstock_status (*kit_transaction_level)(const quorstock_kit* kit, int32_t* level);
  quorstock_status (*kit_set_trace)(quorstock_kit* kit, quorstock_trace_fn trace,
                                    void* user_data);
  quorstock_status (*stock_shown_count)(const quorstock_stock* stock, int32_t* count);
  quorstock_status (*stock_shown_at)(const quorstock_stock* stock, int32_t index,
                                     quorstock_shown* shown);
  quorstock_status (*kit_run_transaction)(quorstock_kit* kit, quorstock_transaction_fn body,
                                          void* user_data, int32_t attempts);
  quorstock_status (*stock_set_strict)(quorstock_stock* stock, int32_t on);
  int32_t (*stock_error_number)(const quorstock_stock* stock);
  quorstock_status (*kit_set_busy_timeout)(quorstock_kit* kit, int32_t milliseconds);
  quorstock_status (*account_init)(const char* target, int32_t demo, int32_t ledger);
  quorstock_status (*ledger_enable)(quorstock_kit* kit);
} quorstock_class_object;

/* The class object for `clsid` (QUORSTOCK_CLSID, with or without braces, any
 * case); QUORSTOCK_NOT_REGISTERED for another class id. */
QUORSTOCK_API quorstock_status quorstock_get_class_object(const char* clsid,
                                                          const quorstock_class_object** object);

/* Live objects: stock objects (global ones included) and kit handles. */
QUORSTOCK_API int32_t quorstock_object_count(void);
/* 1 when no object is alive and no lock is held, so that the library may be
 * unloaded; else 0. */
QUORSTOCK_API int32_t quorstock_can_unload(void);

/* Self-registration: writes (or replaces) the component's entry (ProgID,
 * class id, the path of this library file) in the component registry file
 * `registry` (an absolute path; NULL: the per-user default, see
 * quorstock/loader.h), creating the file and its folder when missing.
 * Unregistration removes the entry; other entries stay as they are. The
 * file keeps its mode, and a registry that is a symbolic link stays one: the
 * file it leads to is rewritten. An empty or relative `registry` is refused
 * with QUORSTOCK_BAD_ARGUMENT; a malformed registry file is refused unchanged
 * with QUORSTOCK_REGISTRY_ERROR, and so is a library path the file cannot
 * hold (see quorstock/loader.h). */
QUORSTOCK_API quorstock_status quorstock_register_server(const char* registry);
QUORSTOCK_API quorstock_status quorstock_unregister_server(const char* registry);

#ifdef __cplusplus
}
#endif

#endif /* QUORSTOCK_QUORSTOCK_H_ */
