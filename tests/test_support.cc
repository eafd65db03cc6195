#include "tests/test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "dataaccess/sqlite/str_function.h"
#include "quorstock/failure.h"
#include "schema/schema.h"

namespace quorstock::testing {

Answer RecordingMessageBox::Show(const std::string& text, Buttons buttons, Icon icon,
                                 const std::string& title) {
  messages.push_back(Message{text, buttons, icon, title});
  return answer ? *answer : FirstButton(buttons);
}

Answer RecordingMessageBox::ShowFailure(const std::string& text, Buttons buttons, Icon icon,
                                        const std::string& title, const Failure& cause) {
  messages.push_back(Message{text, buttons, icon, title, cause.number(), cause.description()});
  return answer ? *answer : FirstButton(buttons);
}

int FailureNumber(const std::function<void()>& f) {
  try {
    f();
  } catch (const Failure& failure) {
    return failure.number();
  }
  return 0;
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

CommandRun RunQuorstock(const std::string& args,
                        const std::vector<std::pair<std::string, std::string>>& env) {
  const char* bin = std::getenv("QUORSTOCK_BIN");
  if (bin == nullptr) throw std::runtime_error("QUORSTOCK_BIN names the command under test");
  TempDir dir;
  const std::string err_file = dir.File("stderr.txt");
  std::string command;
  for (const auto& [name, value] : env) command += name + "=" + ShellQuote(value) + " ";
  command += ShellQuote(bin) + " " + args + " 2>" + ShellQuote(err_file);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  const int status = pclose(pipe);
  std::stringstream err;
  err << std::ifstream(err_file).rdbuf();
  return CommandRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, err.str()};
}

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::filesystem::path base = std::filesystem::temp_directory_path();
  if (const char* env = std::getenv("QUORSTOCK_TEST_TMP")) base = env;
  std::random_device rd;
  path_ = base / ("qs-" + std::to_string(rd()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;  // a leftover temp folder is no reason to fail a test
  std::filesystem::remove_all(path_, ignored);
}

Latin1Ctype::Latin1Ctype() {
  previous_ = std::setlocale(LC_CTYPE, nullptr);
  if (const char* locpath = std::getenv("LOCPATH")) previous_locpath_ = locpath;
  const auto takes_e_acute_for_a_letter = [] { return std::isalpha(0xE9) != 0; };
  for (const char* name : {"de_DE.ISO-8859-1", "en_US.ISO-8859-1", "fr_FR.ISO-8859-1"}) {
    if (std::setlocale(LC_CTYPE, name) != nullptr && takes_e_acute_for_a_letter()) {
      active_ = true;
      return;
    }
  }
  // Only the character classes matter; localedef warns about the other
  // categories left out and exits 1, but writes the locale.
  std::ofstream(dir_.File("latin1.def")) << "LC_CTYPE\ncopy \"i18n\"\nEND LC_CTYPE\n";
  const std::string command = "localedef -c -i " + ShellQuote(dir_.File("latin1.def")) +
                              " -f ISO-8859-1 " + ShellQuote(dir_.File("xx_XX.ISO-8859-1")) +
                              " >/dev/null 2>&1";
  if (std::system(command.c_str()) == -1) return;
  setenv("LOCPATH", dir_.path().c_str(), 1);
  active_ = std::setlocale(LC_CTYPE, "xx_XX.ISO-8859-1") != nullptr && takes_e_acute_for_a_letter();
  if (!active_) std::setlocale(LC_CTYPE, previous_.c_str());
}

Latin1Ctype::~Latin1Ctype() {
  std::setlocale(LC_CTYPE, previous_.c_str());
  if (previous_locpath_) {
    setenv("LOCPATH", previous_locpath_->c_str(), 1);
  } else {
    unsetenv("LOCPATH");
  }
}

StartingGate::StartingGate() {
  if (pipe(gate_) != 0) throw std::runtime_error("no pipe for the starting gate");
}

StartingGate::~StartingGate() {
  Start();
  Wait();
}

pid_t StartingGate::Fork(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    close(gate_[1]);
    char go;
    // The parent writes nothing: the end of the pipe is the start.
    if (read(gate_[0], &go, 1) != 0) _exit(100);
    body();
    _exit(0);
  }
  if (pid > 0) children_.push_back(pid);
  return pid;
}

void StartingGate::Start() {
  for (int& end : gate_) {
    if (end >= 0) close(end);
    end = -1;
  }
}

std::vector<int> StartingGate::Wait() {
  std::vector<int> statuses;
  for (pid_t pid : children_) {
    int status = -1;
    if (waitpid(pid, &status, 0) != pid) ADD_FAILURE() << "child " << pid << " was lost";
    statuses.push_back(status);
  }
  children_.clear();
  return statuses;
}

std::vector<EngineKind> TestEngines() {
  std::vector<EngineKind> engines = {EngineKind::kSqlite};
  for (const auto& [kind, variable] : {std::pair{EngineKind::kPostgres, "QUORSTOCK_TEST_PG_URL"},
                                       std::pair{EngineKind::kPostgresOdbc, "QUORSTOCK_TEST_PG"}}) {
    const char* pg = std::getenv(variable);
    if (pg != nullptr && *pg != '\0') {
      engines.push_back(kind);
    } else if (std::getenv("QUORSTOCK_REQUIRE_PG") != nullptr) {
      std::fprintf(stderr, "QUORSTOCK_REQUIRE_PG is set but %s is not\n", variable);
      std::abort();
    }
  }
  const char* mariadb = std::getenv("QUORSTOCK_TEST_MARIADB");
  if (mariadb != nullptr && *mariadb != '\0') {
    engines.push_back(EngineKind::kMariaDb);
  } else if (std::getenv("QUORSTOCK_REQUIRE_MARIADB") != nullptr) {
    std::fprintf(stderr, "QUORSTOCK_REQUIRE_MARIADB is set but QUORSTOCK_TEST_MARIADB is not\n");
    std::abort();
  }
  return engines;
}

std::string EngineKindName(EngineKind kind) {
  switch (kind) {
    case EngineKind::kSqlite:
      return "SQLite";
    case EngineKind::kPostgres:
      return "PostgreSQL";
    case EngineKind::kPostgresOdbc:
      return "PostgreSQLOverODBC";
    case EngineKind::kMariaDb:
      return "MariaDB";
  }
  return "?";
}

std::vector<StrCall> StrProbeCalls() {
  std::mt19937_64 random(20240611);
  auto below = [&](uint64_t n) { return static_cast<int64_t>(random() % n); };
  auto sign = [&] { return below(2) == 0 ? 1.0 : -1.0; };
  auto read = [](const std::string& text) {
    double x = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), x);
    return result.ec == std::errc() ? x : std::numeric_limits<double>::infinity();
  };
  std::vector<double> values;
  auto add_with_neighbours = [&](double x) {
    const double s = sign();
    values.push_back(s * std::nextafter(x, 0.0));
    values.push_back(s * x);
    values.push_back(s * std::nextafter(x, std::numeric_limits<double>::infinity()));
  };
  for (int i = 0; i < 1000; ++i) values.push_back(std::bit_cast<double>(random()));
  for (int i = 0; i < 1000; ++i) {
    // Quantities of 2 to 6 decimals from 10^-4 to 10^17.
    const double units = static_cast<double>(below(1'000'000'000'000'000LL));
    values.push_back(units / std::pow(10.0, static_cast<double>(below(20))) * sign());
  }
  for (int i = 0; i < 1000; ++i) {
    // j / 2^k with j odd: the exact value j * 5^k / 10^k has its last
    // digit 5 at the 16th significant place when j * 5^k has 16 digits.
    const int k = 1 + static_cast<int>(below(22));
    const double power_of_five = std::pow(5.0, k);
    const auto low = static_cast<int64_t>(std::ceil(1e15 / power_of_five));
    const auto high = static_cast<int64_t>(std::floor(1e16 / power_of_five));
    if (high <= low + 1) continue;
    const int64_t j = (low + below(static_cast<uint64_t>(high - low))) | 1;
    values.push_back(std::ldexp(static_cast<double>(j), -k) * sign());
  }
  for (int i = 0; i < 300; ++i) {
    // Whole ties: 16-digit odd numbers ending in 5, below 2^53.
    const int64_t whole = 1'000'000'000'000'005LL + 10 * below(800'000'000'000'000LL);
    values.push_back(static_cast<double>(whole) * sign());
  }
  for (int i = 0; i < 600; ++i) {
    // Beyond 2^53 no double is a tie, but the nearest one to a midpoint
    // lies on either side of it, closer than the shortest text can tell.
    const int64_t digits = 100'000'000'000'000LL + below(900'000'000'000'000LL);
    const int exponent = -32 + static_cast<int>(below(326));
    add_with_neighbours(read(std::to_string(digits) + "5e" + std::to_string(exponent)));
  }
  for (int exponent = -20; exponent <= 308; ++exponent) {
    add_with_neighbours(read("1e" + std::to_string(exponent)));
  }
  for (int i = 0; i < 100; ++i) {
    // The 15th digit at the 31st place: from 10^-17 on a value can round
    // to one unit of the 16th place, and 5 * 10^-17 is where it starts to.
    const int64_t digits = 100'000'000'000'000LL + below(900'000'000'000'000LL);
    values.push_back(read(std::to_string(digits) + "e-31") * sign());
  }
  add_with_neighbours(read("4.99999999999999e-17"));
  add_with_neighbours(read("5e-17"));
  add_with_neighbours(std::numeric_limits<double>::max());
  add_with_neighbours(std::numeric_limits<double>::denorm_min());

  std::vector<StrCall> calls;
  for (double x : values) {
    if (!std::isfinite(x)) continue;
    // 330 columns hold every double at 16 places.
    const int width = below(2) == 0 ? 1 + static_cast<int>(below(40)) : 330;
    calls.push_back(StrCall{x, width, static_cast<int>(below(19)) - 1});
  }
  return calls;
}

void ExpectServerStrAgrees(const std::vector<StrCall>& calls, Recordset& rs) {
  int mismatches = 0;
  for (const StrCall& call : calls) {
    ASSERT_FALSE(rs.Eof());
    const std::optional<std::string> expected = SqlServerStr(call.x, call.width, call.places);
    const Value& server = rs.Fields(0);
    const std::string got = server.IsNull() ? "NULL" : server.ToText();
    if (got != expected.value_or("NULL") && ++mismatches <= 10) {
      ADD_FAILURE() << std::setprecision(17) << "STR(" << call.x << "," << call.width << ","
                    << call.places << "): server '" << got << "', embedded '"
                    << expected.value_or("NULL") << "'";
    }
    rs.MoveNext();
  }
  EXPECT_TRUE(rs.Eof());
  EXPECT_EQ(mismatches, 0);
}

namespace {

std::string PostgresServer() {
  const char* pg = std::getenv("QUORSTOCK_TEST_PG");
  if (pg == nullptr || *pg == '\0') throw Failure(kDatabaseError, "QUORSTOCK_TEST_PG is not set");
  std::string server = pg;
  if (server.back() != ';') server += ';';
  return "odbc:" + server;
}

// The PostgreSQL test server's native target without a database, ending
// in "/".
std::string PostgresUrl() {
  const char* server = std::getenv("QUORSTOCK_TEST_PG_URL");
  if (server == nullptr || *server == '\0') {
    throw Failure(kDatabaseError, "QUORSTOCK_TEST_PG_URL is not set");
  }
  std::string target = server;
  if (target.back() != '/') target += '/';
  return target;
}

// The MariaDB test server's target without a database, ending in "/".
std::string MariaDbServer() {
  const char* server = std::getenv("QUORSTOCK_TEST_MARIADB");
  if (server == nullptr || *server == '\0') {
    throw Failure(kDatabaseError, "QUORSTOCK_TEST_MARIADB is not set");
  }
  std::string target = server;
  if (target.back() != '/') target += '/';
  return target;
}

}  // namespace

ScratchDatabase::ScratchDatabase(EngineKind kind) : kind_(kind) {
  if (kind_ == EngineKind::kSqlite) {
    target_ = dir_.File("account.db");
    return;
  }
  static std::atomic<int> counter{0};
  std::random_device rd;
  name_ = "qs_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
          std::to_string(rd() % 100000);
  if (kind_ == EngineKind::kMariaDb) {
    Kit::Open(MariaDbServer())->Execute(Statement("CREATE DATABASE ") << name_);
    target_ = MariaDbServer() + name_;
    return;
  }
  if (kind_ == EngineKind::kPostgres) {
    Kit::Open(PostgresUrl() + "postgres")->Execute(Statement("CREATE DATABASE ") << name_);
    target_ = PostgresUrl() + name_;
    return;
  }
  auto admin = Kit::Open(PostgresServer() + "Database=postgres");
  admin->Execute(Statement("CREATE DATABASE ") << name_);
  target_ = PostgresServer() + "Database=" + name_;
}

ScratchDatabase::~ScratchDatabase() {
  if (kind_ == EngineKind::kSqlite) return;
  try {
    if (kind_ == EngineKind::kMariaDb) {
      Kit::Open(MariaDbServer())->Execute(Statement("DROP DATABASE IF EXISTS ") << name_);
      return;
    }
    auto admin = Kit::Open(kind_ == EngineKind::kPostgres ? PostgresUrl() + "postgres"
                                                          : PostgresServer() + "Database=postgres");
    admin->Execute(Statement("DROP DATABASE IF EXISTS ") << name_ << " WITH (FORCE)");
  } catch (const Failure&) {
    // The cluster is thrown away after the run; a leftover database is
    // harmless and no reason to fail a test from a destructor.
  }
}

void AccountTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  engine_ = info->value_param() != nullptr ? GetParam() : EngineKind::kSqlite;
  database_ = std::make_unique<ScratchDatabase>(engine_);
  target_ = database_->target();
  ConnectionOptions new_account;
  new_account.create_if_missing = true;
  kit_ = Kit::Open(target_, new_account);
  CreateAccount(kit_->connection(), false);
  // QUORSTOCK_SQL_LOG collects every statement the service builds (on the
  // SQLite runs; the text is the same for every engine) so that the test
  // command can check them against a T-SQL parser afterwards.
  if (const char* log = std::getenv("QUORSTOCK_SQL_LOG"); log && engine_ == EngineKind::kSqlite) {
    kit_->connection().SetTrace([this, path = std::string(log)](const TraceEvent& e) {
      if (arranging_ || e.control) return;
      std::ofstream(path, std::ios::app) << nlohmann::json{{"sql", e.sql}}.dump() << "\n";
    });
  }
  box_ = std::make_shared<RecordingMessageBox>();
  stock_ = std::make_unique<clsStock>();
  stock_->SetMessageBox(box_);
  ASSERT_TRUE(stock_->Init(kit_));
}

namespace {

// Binds `values` in order at each "?" of `sql`.
Statement WithValues(const std::string& sql, std::initializer_list<Value> values) {
  Statement st;
  auto next = values.begin();
  for (char c : sql) {
    if (c == '?') {
      st.Bind(*next++);
    } else {
      st << std::string_view(&c, 1);
    }
  }
  return st;
}

}  // namespace

std::string ForEngine(EngineKind engine, const std::string& sql) {
  if (engine != EngineKind::kMariaDb || sql.rfind("DROP INDEX ", 0) != 0) return sql;
  // MariaDB names the table an index belongs to; ours carry it in their name.
  const std::string index = sql.substr(11);
  const size_t from = index.find('_') + 1;
  return sql + " ON " + index.substr(from, index.find('_', from) - from);
}

void AccountTest::Exec(const std::string& sql, std::initializer_list<Value> values) {
  arranging_ = true;
  try {
    kit_->Execute(WithValues(ForEngine(engine_, sql), values));
  } catch (...) {
    arranging_ = false;
    throw;
  }
  arranging_ = false;
}

void AccountTest::SetOption(const std::string& sys, const std::string& name, Value value,
                            Value default_value) {
  Exec("DELETE FROM AccInformation WHERE cSysId=? AND cName=?", {sys, name});
  Exec("INSERT INTO AccInformation (cSysId, cName, cValue, cDefault) VALUES (?,?,?,?)",
       {sys, name, value, default_value});
}

void AccountTest::TearDown() {
  // Every connection closes before the database is dropped.
  stock_.reset();
  kit_.reset();
  database_.reset();
}

Value AccountTest::Scalar(const std::string& sql, std::initializer_list<Value> values) {
  arranging_ = true;
  try {
    Value v = kit_->OpenRecordset(WithValues(sql, values))->Fields(0);
    arranging_ = false;
    return v;
  } catch (...) {
    arranging_ = false;
    throw;
  }
}

std::vector<std::string> AccountTest::TakeMessages() {
  std::vector<std::string> texts;
  for (const auto& m : box_->messages) texts.push_back(m.text);
  box_->messages.clear();
  return texts;
}

void DemoAccountFileTest::SetUp() {
  db_ = dir_.File("demo.db");
  ASSERT_EQ(RunQuorstock("--db " + ShellQuote(db_) + " init --demo").code, 0);
}

void CreateStockMovementForTest(Connection& connection) {
  // The ledger as enabling makes it, without the opening movements: a test
  // writes the movements it needs.
  CreateLedger(connection, "");
  connection.Execute(Statement("DELETE FROM StockMovement"));
}

}  // namespace quorstock::testing
