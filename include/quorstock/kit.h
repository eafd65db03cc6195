#ifndef QUORSTOCK_KIT_H_
#define QUORSTOCK_KIT_H_

// The data-access kit: the object a host hands to clsStock::Init. It holds
// one database connection and offers statement execution and record sets.
// Thread safety: a kit and its connection may be shared by threads (two
// stock objects of a host on one kit, say); calls on it are serialised, each
// call, atomic step and host transaction (BeginTrans to CommitTrans or
// RollbackTrans, all on the thread that began it) running to its end before
// another thread's starts. A record set is used by one thread at a time.
// Separate kits, in one process or many, work on the same database
// concurrently.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quorstock/messages.h"
#include "quorstock/statement.h"
#include "quorstock/value.h"

namespace quorstock {

// What the next postings on a kit carry into the movement ledger: the
// host's reference for the posting (a voucher line, a request id) and the
// user who made it. An empty reference is none; a posting with a reference
// is applied at most once (see quorstock/ledger.h).
struct PostingContext {
  std::string reference;
  std::string user;
};

// Record-set kinds and option codes of the classic record-set conventions.
// They are accepted for compatibility; only kTable changes behaviour (the
// source is then a table name rather than SQL text).
inline constexpr int kKindTable = 1;
inline constexpr int kKindSnapshot = 4;
inline constexpr int kKindForwardOnly = 8;
inline constexpr int kOptionForwardOnly = 256;
inline constexpr int kOptionSeeChanges = 512;

// How often Kit::RunTransaction runs a host's transaction unless told.
inline constexpr int kDefaultTransactionAttempts = 3;

// One line of the statement trace: the statement as the library built it
// (before any dialect rewrite), its bound values, its wall time and the rows
// it returned or changed. Transaction controls (begin, commit, rollback and
// savepoints, the host's and the atomic steps' own) are traced too, as the
// engine's statement for them, with `control` set.
struct TraceEvent {
  std::string sql;
  // The text the engine ran, when its dialect rewrote `sql`; else empty.
  std::string executed;
  std::vector<Value> params;
  double ms = 0;
  int64_t rows = 0;
  bool control = false;
};
using TraceHook = std::function<void(const TraceEvent&)>;

// The rows of one query, read completely when the record set opens; the
// current record is the first row. Serves both the kit's record sets and
// those opened directly on the connection.
class Recordset {
 public:
  virtual ~Recordset();
  Recordset(const Recordset&) = delete;
  Recordset& operator=(const Recordset&) = delete;

  // Number of rows the query produced.
  int32_t RecordCount() const;
  // True before the first row / after the last; both when there are none.
  bool Bof() const;
  bool Eof() const;
  void MoveNext();

  int FieldCount() const;
  const std::string& FieldName(int index) const;
  // The value of a field of the current record, by position (0 is the first
  // column) or by name without regard to case. Throws Failure(3021) without a
  // current record, Failure(3265) for an unknown name (named in the
  // description) or position.
  const Value& Fields(int index) const;
  const Value& Fields(std::string_view name) const;

  // Appends an empty record that becomes current; SetField fills it (by
  // name, without regard to case); Update stores it with one INSERT into the
  // table of the selection. Only for record sets over a single-table
  // selection ("... From Table ..."); otherwise throws Failure(3251).
  void AddNew();
  void SetField(std::string_view name, Value value);
  void Update();

  // Releases the rows. Further reads throw Failure(3704). Closing twice is
  // harmless; destruction closes.
  void Close();
  bool IsOpen() const;

  // The rows and the connection they came from live in the kit's own
  // representation, which only the connection makes (a record set and its
  // rows are one allocation).
  struct Rep;

 protected:
  Recordset() = default;
};

// `target` as it may be shown: the values of password keys of an ODBC
// connection string, and the password of a "mariadb://" target, replaced by
// "***".
std::string DisplayTarget(const std::string& target);

// The reruns of an atomic step that met a lock conflict may take this many
// busy timeouts in all (see ConnectionOptions::SetBusyTimeout).
inline constexpr int kAtomicRetryPerBusyTimeout = 2;
// The longest busy timeout a connection takes (what the engines' own
// settings hold: about 24 days).
inline constexpr std::chrono::milliseconds kMaxBusyTimeout{2147483647};

// Tuning of a connection; each field carries its default.
struct ConnectionOptions {
  // How long one statement waits for a lock held by another connection
  // before it fails with 3197. It also bounds how long a call waits for
  // another thread of this process that holds the connection.
  std::chrono::milliseconds busy_timeout{5000};
  // How long an atomic step is retried after a lock conflict (3197) before
  // the conflict is reported.
  std::chrono::milliseconds atomic_retry_for{10000};

  // The one setting a host usually means by "how long may a lock hold me
  // up": the statement's wait `timeout`, and the atomic step's reruns
  // kAtomicRetryPerBusyTimeout times that (the defaults above keep that
  // ratio). Set atomic_retry_for after it to tune the reruns apart.
  void SetBusyTimeout(std::chrono::milliseconds timeout) {
    busy_timeout = timeout;
    atomic_retry_for = timeout * kAtomicRetryPerBusyTimeout;
  }
  // Whether opening a SQLite file that does not exist creates it, empty.
  // Off, so that a mistyped path fails instead of leaving behind an empty
  // database that answers every question with 0; only what sets up a new
  // account turns it on. Server databases are never created by opening.
  bool create_if_missing = false;
  // Whether a SQLite file is opened for reading only: nothing is ever
  // written to it (a file the user may not write opens all the same). Server
  // databases are opened as always; what runs on them is the caller's.
  bool read_only = false;
};

struct EngineCapabilities;  // the library's own (not installed)

// The open database connection underneath a kit (the connection object the
// library reaches through the kit). Statements run in autocommit unless the
// host opened a transaction with BeginTrans.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Opens a target: a SQLite file path, "sqlite:PATH",
  // "odbc:CONNECTION-STRING" or
  // "mariadb://USER:PASSWORD@HOST:PORT[,HOST:PORT...]/DATABASE[?OPTIONS]"
  // (the hosts are tried in order; after a lost connection the call that
  // met it fails, and the next call outside a transaction connects again
  // along the list). Throws Failure with the engine's message when
  // it cannot be opened (with the system's reason, such as "Is a
  // directory", where there is one), and Failure(3146) for a SQLite file that
  // does not exist unless options.create_if_missing is set, or that is cut
  // short inside a page.
  static std::shared_ptr<Connection> Open(const std::string& target,
                                          ConnectionOptions options = {});
  ~Connection();

  // Runs a statement that returns no rows; returns the rows it changed.
  int64_t Execute(const Statement& statement, int options = -1);
  // Runs a query and returns its rows.
  std::unique_ptr<Recordset> OpenRecordset(const Statement& statement);

  // The host's own transaction on this connection. The library's atomic
  // steps nest inside it as savepoints.
  void BeginTrans();
  void CommitTrans();
  void RollbackTrans();
  bool InTransaction() const;
  // The host's transactions open on the connection: 1 from BeginTrans until
  // the CommitTrans or RollbackTrans that ends it (also when the database
  // has meanwhile undone it on its own), else 0. They do not nest: a second
  // BeginTrans fails. Any thread may ask.
  int TransactionLevel() const;

  // Runs `step` as one atomic and isolated unit: in its own write transaction
  // (taking the write lock up front where the engine allows), or in a savepoint
  // when a transaction is already open (the host's, or an enclosing step's).
  // Reads that a step's decision rests on are made with Statement::UpdateLock,
  // so the rows stay locked until the step, or the host's transaction around
  // it, ends. On any failure the step's writes are undone and the failure
  // rethrown; but on a Galera node without binary logging, which cannot undo a
  // write to a savepoint on its peers, a step inside a transaction that fails
  // after its first write ends the whole transaction instead and fails with
  // 3197, as does every later statement of the transaction and its COMMIT, so
  // that the owner of the transaction runs it again whole. A duplicate key
  // (3022: another host inserted the row the step found missing) is retried a
  // few times; a lock conflict (3197) outside a transaction is retried with
  // back-off for options().atomic_retry_for, inside one it is reported at once
  // and the host's transaction is left for the host to roll back. `step` must
  // only touch the database: it may run more than once.
  void RunAtomic(const std::function<void()>& step);

  // The host's whole transaction, run again on a lock conflict: see
  // Kit::RunTransaction.
  bool RunTransaction(const std::function<bool()>& body, int attempts);

  // A locking read whose rows the step needs only locked, not read (an
  // UpdateLock statement). Skipped where the step's write lock already
  // covers every read (SQLite).
  void LockRows(const Statement& statement);

  void SetTrace(TraceHook hook);
  const ConnectionOptions& options() const;
  // Changes the lock waits of the calls that follow as
  // ConnectionOptions::SetBusyTimeout does at open. PostgreSQL waits at
  // least 1 ms, MariaDB whole seconds, at least one. Refuses with
  // Failure(5), changing nothing, a negative timeout or one beyond
  // kMaxBusyTimeout, and inside a transaction (the host's, or a step's):
  // some servers undo a session setting with the transaction it was made
  // in. Throws the server's failure when it refuses the setting; the
  // options are then as before.
  void SetBusyTimeout(std::chrono::milliseconds timeout);
  // The engine's name: "sqlite", "postgresql" (native), "odbc-postgresql",
  // "odbc-sqlserver" or "mariadb". For messages and logs; the library
  // itself decides nothing by it.
  std::string EngineName() const;

  // The engine, the options, the trace hook and the turn that serialises
  // the threads live in the kit's own representation, which only Open
  // makes.
  struct Rep;
  explicit Connection(std::unique_ptr<Rep> rep);

 private:
  // What the library's own layers ask of the engine, which a host has no
  // use for.
  friend EngineCapabilities CapabilitiesOf(const Connection& connection);

  std::unique_ptr<Rep> rep_;
};

// The kit object: opens the connection and offers the calls the stock
// service makes. Kits are shared (counted) between the host and every
// clsStock object it was handed to.
class Kit {
 public:
  // Opens `target` (see Connection::Open). Throws Failure.
  static std::shared_ptr<Kit> Open(const std::string& target, ConnectionOptions options = {});
  // The kit's language starts as QUORSTOCK_LANG names it (classic when the
  // variable is unset or names no language).
  explicit Kit(std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)), language_(LanguageFromEnvironment()) {}

  // The language of the messages of the stock objects on this kit that have
  // none of their own (see clsStock::SetLanguage). Any thread may set or
  // read it; a message being shown keeps the language it started with.
  void SetLanguage(Language language) { language_.store(language, std::memory_order_relaxed); }
  Language language() const { return language_.load(std::memory_order_relaxed); }

  // Runs a statement that returns no rows; `options` is accepted and ignored.
  int64_t Execute(const Statement& statement, int options = 0);
  // Opens a record set on SQL text, or with kind kKindTable on a table name
  // (ASCII letters, digits and "_", not starting with a digit, whatever the
  // process locale; anything else throws Failure(3078)).
  std::unique_ptr<Recordset> OpenRecordset(const Statement& source, int kind = 0, int options = 0);
  Connection& connection() { return *connection_; }
  // How long a lock may hold up the calls that follow: see
  // Connection::SetBusyTimeout (the same refusals).
  void SetBusyTimeout(std::chrono::milliseconds timeout) { connection_->SetBusyTimeout(timeout); }

  // The posting context of the postings that follow, on every stock object
  // on this kit. Any thread may set or read it.
  void SetPostingContext(PostingContext context) {
    std::lock_guard<std::mutex> lock(context_mutex_);
    context_ = std::move(context);
  }
  PostingContext posting_context() const {
    std::lock_guard<std::mutex> lock(context_mutex_);
    return context_;
  }

  // Whether the account has the movement ledger, as far as the kit knows:
  // kUnknown until it is first needed (quorstock/ledger.h finds it out once
  // and keeps it here).
  enum class LedgerState : int { kUnknown, kAbsent, kPresent };
  LedgerState ledger_state() const { return ledger_state_.load(std::memory_order_acquire); }
  void set_ledger_state(LedgerState state) {
    ledger_state_.store(state, std::memory_order_release);
  }

  // The host's whole transaction, run again when it meets a lock conflict.
  // A transaction that meets another's locks or writes is refused with 3197
  // (a lock wait beyond the busy timeout, a deadlock, a serialization or a
  // cluster certification failure) at any statement or at its commit, and
  // only running all of it again can save it.
  //
  // Begins a transaction on the connection, runs `body` in it and commits
  // when the body returns true. The body posts through clsStock objects on
  // this kit (or runs statements on it) and returns false to refuse the
  // voucher (a draw that does not fit, a posting that answered false). It
  // must not begin or end transactions, and it may run more than once: it
  // should change nothing outside the database that it does not set up
  // afresh each time.
  //
  // An attempt that met a lock conflict is rolled back and the body run
  // again, after a short randomised pause, up to `attempts` times in all.
  // The attempt met one when the begin, the body or the commit threw
  // Failure(3197), and also when a statement of the attempt failed with
  // 3197 that the body never saw: a clsStock operation shows the conflict
  // and answers false. Such an attempt is never committed, whether the body
  // then returned true or false or threw a Failure.
  //
  // Returns true when an attempt committed; false when the body returned
  // false in an attempt without a conflict (rolled back, not run again).
  // Throws, with the attempt rolled back: Failure(3197) when the last
  // attempt met a conflict; anything else the begin or the body threw, at
  // once; a commit's failure other than 3197, at once, for whether that
  // commit took effect is unknown, and a transaction that may be committed
  // is never run again. Refuses with Failure(3146) inside a transaction
  // open on this thread (transactions do not nest: it is left as it was) and
  // with Failure(5) for fewer than one attempt. However it ends, no
  // transaction of its own is left open; what the attempts showed in
  // message boxes stays shown.
  bool RunTransaction(const std::function<bool()>& body,
                      int attempts = kDefaultTransactionAttempts) {
    return connection_->RunTransaction(body, attempts);
  }

 private:
  std::shared_ptr<Connection> connection_;
  std::atomic<Language> language_;
  mutable std::mutex context_mutex_;
  PostingContext context_;
  std::atomic<LedgerState> ledger_state_{LedgerState::kUnknown};
};

}  // namespace quorstock

#endif  // QUORSTOCK_KIT_H_
