#ifndef QUORSTOCK_TESTS_TEST_SUPPORT_H_
#define QUORSTOCK_TESTS_TEST_SUPPORT_H_

// Fixtures for tests on real account databases.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorstock/cls_stock.h"
#include "quorstock/kit.h"
#include "quorstock/message_box.h"

namespace quorstock::testing {

inline const Value kNull = Value::Null();

// A message box that records what it was asked to show and answers with a
// preset button (the first button of the set by default).
class RecordingMessageBox : public MessageBox {
 public:
  struct Message {
    std::string text;
    Buttons buttons;
    Icon icon;
    std::string title;
    int number = 0;  // the failure that caused the message; 0 for none
    std::string description;
  };
  Answer Show(const std::string& text, Buttons buttons, Icon icon,
              const std::string& title) override;
  Answer ShowFailure(const std::string& text, Buttons buttons, Icon icon,
                     const std::string& title, const Failure& cause) override;
  std::vector<Message> messages;
  std::optional<Answer> answer;
};

// The number of the Failure that `f` throws, or 0 when it returns.
int FailureNumber(const std::function<void()>& f);

// One run of the quorstock command under test (named by QUORSTOCK_BIN).
struct CommandRun {
  int code;
  std::string out;
  std::string err;
};
// Runs it with `args` (shell words, quoted by the caller) and the `env`
// assignments set for this run only.
CommandRun RunQuorstock(const std::string& args,
                        const std::vector<std::pair<std::string, std::string>>& env = {});
// `text` as one single-quoted shell word.
std::string ShellQuote(const std::string& text);

// A fresh folder under the build tree (or the system temp folder), removed
// with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// While it lives, LC_CTYPE is a single-byte ISO-8859-1 locale, in which
// <cctype> takes bytes such as 0xE9 for letters: what a host in such a locale
// does to every name check that trusts <cctype>. When no such locale is
// installed it is built with localedef into a temp folder (through LOCPATH).
// active() is false when neither works; the locale is then left as it was.
class Latin1Ctype {
 public:
  Latin1Ctype();
  ~Latin1Ctype();
  Latin1Ctype(const Latin1Ctype&) = delete;
  Latin1Ctype& operator=(const Latin1Ctype&) = delete;
  bool active() const { return active_; }

 private:
  TempDir dir_;
  std::string previous_;
  std::optional<std::string> previous_locpath_;
  bool active_ = false;
};

// Processes forked to run at the same moment: each child waits until
// Start() and then runs its body, which ends the child with _exit (100 when
// it never got the start). The object starts and waits for any child left.
class StartingGate {
 public:
  StartingGate();
  ~StartingGate();
  StartingGate(const StartingGate&) = delete;
  StartingGate& operator=(const StartingGate&) = delete;
  // The child's process id, or -1 when it cannot be forked.
  pid_t Fork(const std::function<void()>& body);
  // Lets every child go at once.
  void Start();
  // Waits for every child: their wait statuses, in the order forked.
  std::vector<int> Wait();

 private:
  int gate_[2] = {-1, -1};
  std::vector<pid_t> children_;
};

// The engines an account test runs on: SQLite always; PostgreSQL natively
// when QUORSTOCK_TEST_PG_URL holds a "postgresql://USER:PASSWORD@HOST:PORT/"
// target without a database, of a server the tests may create databases on,
// and PostgreSQL over ODBC when QUORSTOCK_TEST_PG holds an ODBC connection
// string (without a database) of such a server; MariaDB when
// QUORSTOCK_TEST_MARIADB holds a "mariadb://USER:PASSWORD@HOST:PORT/" target
// without a database. With QUORSTOCK_REQUIRE_PG (QUORSTOCK_REQUIRE_MARIADB)
// set a missing server is an error rather than a skipped engine.
enum class EngineKind { kSqlite, kPostgres, kPostgresOdbc, kMariaDb };
std::vector<EngineKind> TestEngines();
std::string EngineKindName(EngineKind kind);
// Whether the engine is PostgreSQL's, natively or over ODBC: the same
// server, schema and SQL.
inline bool IsPostgres(EngineKind kind) {
  return kind == EngineKind::kPostgres || kind == EngineKind::kPostgresOdbc;
}
inline void PrintTo(EngineKind kind, std::ostream* os) { *os << EngineKindName(kind); }

// `sql` as `engine` takes it: "DROP INDEX ux_Table_..." names its table on
// MariaDB. Other statements pass unchanged.
std::string ForEngine(EngineKind engine, const std::string& sql);

// Calls of STR(x, width, places) that probe a server's STR against the
// embedded one: doubles of every magnitude, quantities of a few decimals,
// exact binary ties at the 16th significant digit, the doubles nearest
// 16-digit midpoints with their neighbours on either side, powers of ten
// with theirs, and 15-digit values at the smallest magnitude that shows at
// 16 places; widths narrow and wide enough for any double, places from -1
// to 17. The same calls on every run.
struct StrCall {
  double x;
  int width;
  int places;
};
std::vector<StrCall> StrProbeCalls();
// Reads one STR text (or NULL) per call from `rs`, in order, and fails on
// each that differs from the embedded one's, showing the first ten.
void ExpectServerStrAgrees(const std::vector<StrCall>& calls, Recordset& rs);

// A fresh, empty database on one engine: a file in a temp folder, or a
// database of its own on the test server, dropped again with the object.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(EngineKind kind);
  ~ScratchDatabase();
  // The kit target of the database (a file path, "odbc:...",
  // "postgresql://..." or "mariadb://...").
  const std::string& target() const { return target_; }

 private:
  EngineKind kind_;
  TempDir dir_;
  std::string name_;
  std::string target_;
};

// A new account database (the tables and the default option rows, no demo
// rows) with a kit and an initialised clsStock whose messages are recorded.
// Used with TEST_F it runs on SQLite; used with TEST_P and
// INSTANTIATE_ENGINE_TESTS the same cases run on every test engine.
class AccountTest : public ::testing::TestWithParam<EngineKind> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs one statement with bound values, for arranging rows.
  void Exec(const std::string& sql, std::initializer_list<Value> values = {});
  void SetOption(const std::string& sys, const std::string& name, Value value,
                 Value default_value = Value::Null());
  // The first column of the first row of a query.
  Value Scalar(const std::string& sql, std::initializer_list<Value> values = {});
  // Each message shown so far, as its text; then forgets them.
  std::vector<std::string> TakeMessages();

  // While set, statements are the test's own arrangements and stay out of
  // the statement log.
  bool arranging_ = false;
  TempDir dir_;
  EngineKind engine_ = EngineKind::kSqlite;
  std::unique_ptr<ScratchDatabase> database_;
  // The kit target of the account: what another process opens to share it.
  std::string target_;
  std::shared_ptr<Kit> kit_;
  std::shared_ptr<RecordingMessageBox> box_;
  std::unique_ptr<clsStock> stock_;
};

// The movement ledger, empty (no opening movements), on the account behind
// `connection` (SQLite, PostgreSQL or MariaDB), for tests of the questions
// the ledger answers.
void CreateStockMovementForTest(Connection& connection);

// The demo account the command under test makes, in a file of its own: for
// the tests of the command itself.
class DemoAccountFileTest : public ::testing::Test {
 protected:
  void SetUp() override;

  TempDir dir_;
  std::string db_;  // the account file
};

}  // namespace quorstock::testing

#define INSTANTIATE_ENGINE_TESTS(Suite)                                             \
  INSTANTIATE_TEST_SUITE_P(                                                         \
      Engines, Suite, ::testing::ValuesIn(::quorstock::testing::TestEngines()),     \
      [](const ::testing::TestParamInfo<::quorstock::testing::EngineKind>& param) { \
        return ::quorstock::testing::EngineKindName(param.param);                   \
      })

#endif  // QUORSTOCK_TESTS_TEST_SUPPORT_H_
