// Faults of the account database underneath the service: another host
// holding the lock, and accounts that are not what they should be (a file
// the user may only read, a directory, random bytes, a truncated file, a
// full disk, a table or a column missing). Whatever the fault, every
// operation either answers as on a sound account or shows a failure that
// names the cause: it never answers 0 (or false) silently, where a host
// would take it for stock.

#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quorstock/dispatch.h"
#include "quorstock/failure.h"
#include "schema/schema.h"
#include "tests/test_support.h"

namespace quorstock::testing {
namespace {

namespace fs = std::filesystem;

// ---- Every operation once, on the demo account ----

// One call: the operation, its arguments (the kit is passed to Init), and
// whether it writes. Reads come first and the postings touch rows the reads
// do not depend on, so a refused posting changes no later answer.
struct Call {
  std::string op;
  std::vector<Value> args;
  bool posting = false;
};

const std::vector<Call>& Calls() {
  static const std::vector<Call> calls = {
      {"Init", {}},
      {"GetInformation", {"AA", "iStrsQuanDecDgt"}},
      {"giStrsQuanDecDgt", {}},
      {"giNumDecDgt", {}},
      {"strSumCurQuantityMethod", {}},
      {"strSumCurNumMethod", {}},
      {"strCurNumMethod", {}},
      {"GetQuantity", {"01", "A01", "", ""}},
      {"GetNum", {"01", "B01", "red", ""}},
      {"GetYWQuantity", {"01", "A01", "", ""}},
      {"GetYWNum", {"01", "B01", "red", ""}},
      {"GetYWSumQuantity", {"A01", "", ""}},
      {"GetSumQuantity", {"A01", "", "", ""}},
      {"StockNotZero", {"01", "A01", "", "", 1.0, 0.0}},
      {"GetTopAndLowStock", {"A01", 0.0, 0.0, 0.0}},
      {"CheckSafeLowTopStock", {"01", "A01", "", "", 1000.0, 0.0, 0.0, int16_t{1}, 0.0}},
      {"GetSumOutQuantity", {int32_t{501}}},
      {"GetSumOutNum", {int32_t{501}}},
      {"GetAllowOutQuantity", {int32_t{501}}},
      {"GetAllowOutNum", {int32_t{501}}},
      {"BatchHaveNotOut", {int32_t{502}}},
      {"BatchAllowEditQuantity", {int32_t{501}, 10.0, 0.0}},
      {"SumOutIsPositive", {int32_t{501}, 1.0, 0.0}},
      {"IsOutComplete", {int32_t{504}}},
      {"BatchAllowOut", {int32_t{501}, 2.0, 1.0}},
      {"ModifyCurrentQuantity", {"01", "A01", "", "", 5.0, 0.0}, true},
      {"ModifyInVouchSumOut", {int32_t{502}, 1.0, 0.0}, true},
      {"BatchModifySumOut", {int32_t{503}, 1.0, 0.0}, true},
      {"SetOutComplete", {int32_t{503}, false}, true},
      {"ModifyMainBatch", {"01", "B01", "red", "", int32_t{501}}, true},
      {"DeleteMainBatch", {int32_t{504}}, true},
  };
  return calls;
}

std::string Text(const Value& v) {
  if (v.IsNull()) return "Null";
  if (v.IsEmpty()) return "Empty";
  return v.ToText();
}

// What one call answered: its result and written arguments, and every
// failure it showed or passed on.
struct Outcome {
  Value result;
  std::vector<Value> written;
  std::vector<std::string> failures;
  bool passed_on = false;
  int number = 0;  // of the failure passed on
};

std::string Describe(const Outcome& o) {
  std::string text = Text(o.result);
  for (const Value& w : o.written) text += ", " + Text(w);
  for (const std::string& f : o.failures) text += " [" + f + "]";
  return text;
}

std::vector<Outcome> RunCalls(const std::shared_ptr<Kit>& kit) {
  auto box = std::make_shared<RecordingMessageBox>();
  clsStock stock;
  stock.SetMessageBox(box);
  std::vector<Outcome> outcomes;
  for (const Call& call : Calls()) {
    const OperationSpec* op = FindOperation(call.op);
    if (op == nullptr) throw std::logic_error("no operation " + call.op);
    std::vector<Argument> args;
    if (call.op == "Init") args.push_back(Argument{Value(), kit});
    for (const Value& v : call.args) args.push_back(Argument{v, nullptr});
    Outcome o;
    try {
      o.result = Invoke(stock, *op, args);
    } catch (const Failure& f) {
      o.failures.push_back(f.description());
      o.passed_on = true;
      o.number = f.number();
    }
    for (size_t i = 0; i < op->params.size() && i < args.size(); ++i) {
      if (op->params[i].written) o.written.push_back(args[i].value);
    }
    for (const auto& m : box->messages) o.failures.insert(o.failures.begin(), m.text);
    box->messages.clear();
    outcomes.push_back(std::move(o));
  }
  return outcomes;
}

bool Contains(const std::string& text, const std::string& word) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return lower(text).find(lower(word)) != std::string::npos;
}

bool NamesCause(const Outcome& o, const std::vector<std::string>& causes) {
  for (const std::string& f : o.failures) {
    for (const std::string& cause : causes) {
      if (!cause.empty() && Contains(f, cause)) return true;
    }
  }
  return false;
}

// The problems of `faulty` against the answers of a sound account: any
// answer that differs must come with a failure naming one of `causes`.
std::vector<std::string> SilentAnswers(const std::vector<Outcome>& sound,
                                       const std::vector<Outcome>& faulty,
                                       const std::vector<std::string>& causes) {
  std::vector<std::string> problems;
  for (size_t i = 0; i < Calls().size(); ++i) {
    const Outcome& s = sound[i];
    const Outcome& f = faulty[i];
    const bool same = !f.passed_on && f.result == s.result && f.written == s.written;
    if (same || NamesCause(f, causes)) continue;
    problems.push_back(Calls()[i].op + " answered " + Describe(f) +
                       " where a sound account gives " + Describe(s));
  }
  return problems;
}

void Report(const std::vector<std::string>& problems, const std::string& what) {
  for (const std::string& p : problems) ADD_FAILURE() << what << ": " << p;
}

std::string CausesText(const std::vector<std::string>& causes) {
  std::string text;
  for (const auto& c : causes) text += (text.empty() ? "'" : " or '") + c + "'";
  return text;
}

// A demo account in a new file, closed again (so a WAL account is
// checkpointed into the file and its side files are gone).
void MakeDemoFile(const std::string& path, const std::string& journal_mode = "wal") {
  ConnectionOptions create;
  create.create_if_missing = true;
  auto kit = Kit::Open(path, create);
  if (journal_mode != "wal") kit->Execute(Statement("PRAGMA journal_mode=" + journal_mode));
  CreateAccount(kit->connection(), /*demo=*/true);
}

// The answers of a sound SQLite demo account.
const std::vector<Outcome>& SoundAnswers() {
  static const std::vector<Outcome> sound = [] {
    TempDir dir;
    MakeDemoFile(dir.File("sound.db"));
    return RunCalls(Kit::Open(dir.File("sound.db")));
  }();
  return sound;
}

// Every row of every account table, as sorted texts.
std::vector<std::string> Dump(const std::string& target) {
  auto kit = Kit::Open(target);
  std::vector<std::string> rows;
  for (const std::string& table : AccountTables()) {
    auto rs = kit->OpenRecordset(Statement("SELECT * FROM ") << table);
    for (; !rs->Eof(); rs->MoveNext()) {
      std::string row = table;
      for (int c = 0; c < rs->FieldCount(); ++c) row += "|" + Text(rs->Fields(c));
      rows.push_back(row);
    }
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The sound answers themselves: no failure, and the postings go through.
TEST(FaultBaselineTest, TheSoundAccountAnswersEveryCallWithoutAFailure) {
  const std::vector<Outcome>& sound = SoundAnswers();
  for (size_t i = 0; i < Calls().size(); ++i) {
    EXPECT_TRUE(sound[i].failures.empty()) << Calls()[i].op << ": " << Describe(sound[i]);
    if (Calls()[i].posting) {
      EXPECT_EQ(sound[i].result, Value(true)) << Calls()[i].op;
    }
  }
}

// ---- Another host holds the lock ----

bool IsLockConflict(const std::string& text) {
  // The on-hand posting has its own message for it.
  return Contains(text, "lock") || text.find("加锁") != std::string::npos;
}

// How another host holds the account: on SQLite a connection of its own
// (not through this library) in an open transaction; on PostgreSQL a second
// connection in an open transaction.
struct Holder {
  const char* name;
  EngineKind engine;
  const char* journal_mode;  // SQLite only
  std::vector<const char*> statements;
  // Whether the holder keeps readers out too.
  bool blocks_reads;
};

const Holder kHolders[] = {
    {"WriteLock",
     EngineKind::kSqlite,
     "wal",
     {"BEGIN IMMEDIATE", "UPDATE CurrentStock SET iQuantity=iQuantity"},
     false},
    {"ExclusiveLock",
     EngineKind::kSqlite,
     "delete",
     {"BEGIN EXCLUSIVE", "UPDATE CurrentStock SET iQuantity=iQuantity"},
     true},
    {"TablesLocked",
     EngineKind::kPostgres,
     "",
     {"LOCK TABLE CurrentStock, RdRecords, MainBatch IN ACCESS EXCLUSIVE MODE"},
     true},
    {"RowsLocked",
     EngineKind::kPostgres,
     "",
     {"SELECT AutoID FROM CurrentStock FOR UPDATE", "SELECT AutoID FROM RdRecords FOR UPDATE",
      "SELECT AutoID FROM MainBatch FOR UPDATE"},
     false},
};

class LockTest : public ::testing::TestWithParam<EngineKind> {};

TEST_P(LockTest, PostingsMeetingAHeldLockAreRefusedWithTheConflictAndGoThroughOnceItIsGone) {
  int conflicts = 0;
  for (const Holder& holder : kHolders) {
    if (holder.engine != GetParam() && !(IsPostgres(holder.engine) && IsPostgres(GetParam()))) {
      continue;
    }
    SCOPED_TRACE(holder.name);
    ScratchDatabase database(GetParam());
    const std::string& target = database.target();
    {
      ConnectionOptions create;
      create.create_if_missing = true;
      auto kit = Kit::Open(target, create);
      if (GetParam() == EngineKind::kSqlite) {
        kit->Execute(Statement(std::string("PRAGMA journal_mode=") + holder.journal_mode));
      }
      CreateAccount(kit->connection(), /*demo=*/true);
    }
    const std::vector<std::string> before = Dump(target);
    ConnectionOptions impatient;
    impatient.busy_timeout = std::chrono::milliseconds(100);
    impatient.atomic_retry_for = std::chrono::milliseconds(300);
    auto kit = Kit::Open(target, impatient);

    // The other host takes its lock.
    sqlite3* raw = nullptr;
    std::shared_ptr<Kit> other;
    if (GetParam() == EngineKind::kSqlite) {
      ASSERT_EQ(sqlite3_open_v2(target.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      for (const char* sql : holder.statements) {
        ASSERT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
      }
    } else {
      other = Kit::Open(target);
      other->connection().BeginTrans();
      for (const std::string sql : holder.statements) {
        if (sql.rfind("SELECT", 0) == 0) {
          other->OpenRecordset(Statement(sql));
        } else {
          other->Execute(Statement(sql));
        }
      }
    }
    auto release = [&] {
      if (raw != nullptr) {
        sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(raw);
        raw = nullptr;
      }
      if (other) {
        other->connection().RollbackTrans();
        other.reset();
      }
    };

    // Opening meanwhile works, or meets the same conflict.
    const int opening = FailureNumber([&] { Kit::Open(target, impatient); });
    EXPECT_TRUE(opening == 0 || opening == kLockConflict) << opening;
    // A generous bound, only so that a call that waits forever fails the
    // test instead of hanging it.
    auto calls = std::async(std::launch::async, [&] { return RunCalls(kit); });
    if (calls.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      ADD_FAILURE() << "the calls still wait for the lock after two minutes";
    }
    release();
    const std::vector<Outcome> locked = calls.get();
    EXPECT_EQ(Dump(target), before) << "written while another host held the lock";

    const std::vector<Outcome> released = RunCalls(kit);
    for (size_t i = 0; i < Calls().size(); ++i) {
      const Call& call = Calls()[i];
      const Outcome& o = locked[i];
      int met = 0;
      for (const std::string& f : o.failures) met += IsLockConflict(f) ? 1 : 0;
      conflicts += met;
      if (o.passed_on) {
        EXPECT_EQ(o.number, kLockConflict) << call.op;
      }
      EXPECT_TRUE(released[i].failures.empty())
          << call.op << " after the lock was released: " << Describe(released[i]);
      if (call.posting) {
        EXPECT_EQ(o.result, Value(false)) << call.op;
        EXPECT_GT(met, 0) << call.op << ": " << Describe(o);
        EXPECT_EQ(released[i].result, Value(true)) << call.op;
        continue;
      }
      const bool same = !o.passed_on && o.result == released[i].result &&
                        o.written == released[i].written && o.failures.empty();
      if (!holder.blocks_reads) {
        EXPECT_TRUE(same) << call.op << " read under a write lock: " << Describe(o);
      } else if (!same) {
        EXPECT_GT(met, 0) << call.op << " answered " << Describe(o) << " instead of "
                          << Describe(released[i]) << " without the conflict";
      }
    }
  }
  RecordProperty("lock_conflicts", conflicts);
  std::cout << "lock conflicts met: " << conflicts << "\n";
}

INSTANTIATE_ENGINE_TESTS(LockTest);

// ---- Accounts that are not what they should be ----

// Opens `target` and runs every call: the open fails with a failure naming
// one of `causes`, or the answers follow SilentAnswers.
std::vector<std::string> OpenAndCall(const std::string& target,
                                     const std::vector<std::string>& causes) {
  std::shared_ptr<Kit> kit;
  try {
    kit = Kit::Open(target);
  } catch (const Failure& f) {
    Outcome o;
    o.failures.push_back(f.description());
    if (f.number() == kDatabaseError && NamesCause(o, causes)) return {};
    return {"opening failed with " + std::to_string(f.number()) + " '" + f.description() +
            "', which names none of " + CausesText(causes)};
  }
  return SilentAnswers(SoundAnswers(), RunCalls(kit), causes);
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(DamagedAccountTest, ADirectoryRandomBytesOrATruncatedFileFailNamingTheProblem) {
  TempDir dir;
  const std::string sound = dir.File("sound.db");
  MakeDemoFile(sound);
  const std::string image = ReadBytes(sound);
  ASSERT_GT(image.size(), 8192u);
  std::mt19937 random(20240613);
  auto random_bytes = [&](size_t n) {
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xff);
    return bytes;
  };

  fs::create_directory(dir.File("folder.db"));
  Report(OpenAndCall(dir.File("folder.db"), {"directory"}), "a directory");

  WriteBytes(dir.File("random.db"), random_bytes(image.size()));
  Report(OpenAndCall(dir.File("random.db"), {"not a database"}), "random bytes");

  // The file header of a real account over random pages.
  WriteBytes(dir.File("header.db"), image.substr(0, 100) + random_bytes(image.size() - 100));
  Report(OpenAndCall(dir.File("header.db"), {"malformed", "not a database"}),
         "a header over random bytes");

  // Cut at every page boundary and inside pages; an empty file is an empty
  // database, which has none of the account's tables.
  int truncations = 0;
  for (size_t page = 0; page * 4096 < image.size(); ++page) {
    for (size_t size : {page * 4096, page * 4096 + 100}) {
      const std::string path = dir.File("cut" + std::to_string(size) + ".db");
      WriteBytes(path, image.substr(0, size));
      Report(OpenAndCall(path, {"malformed", "not a database", "no such table"}),
             "cut at " + std::to_string(size) + " bytes");
      ++truncations;
    }
  }
  RecordProperty("truncations", truncations);
}

// The account file may only be read. As root, whom the file's mode does not
// stop, the calls run in a child process that has given up root.
struct ReadOnlyCase {
  const char* name;
  const char* journal_mode;
  bool folder_writable;
  // Opening fails with the protection named; otherwise reads answer.
  bool open_fails;
};

TEST(ReadOnlyAccountTest, ReadsAnswerAndPostingsShowTheWriteProtection) {
  const ReadOnlyCase cases[] = {
      {"rollback journal", "delete", false, false},
      {"WAL, writable folder", "wal", true, false},
      // Reading a WAL account needs its shared-memory file, which nobody
      // may create here.
      {"WAL, protected folder", "wal", false, true},
  };
  const bool root = geteuid() == 0;
  const uid_t reader = 65534;  // nobody
  for (const ReadOnlyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("account.db");
    MakeDemoFile(path, c.journal_mode);
    const std::vector<std::string> before = Dump(path);
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    if (root && c.folder_writable) {
      ASSERT_EQ(chown(dir.path().c_str(), reader, reader), 0);
    }
    if (!root && !c.folder_writable) {
      fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    }

    const std::vector<Outcome>& sound = SoundAnswers();  // made before giving up root
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (root && (setgid(reader) != 0 || setuid(reader) != 0)) _exit(90);
      if (access(path.c_str(), R_OK) != 0) _exit(77);
      std::vector<std::string> problems;
      try {
        if (c.open_fails) {
          try {
            Kit::Open(path);
            problems.push_back("the account opened");
          } catch (const Failure& f) {
            if (!Contains(f.description(), "readonly")) problems.push_back(f.description());
          }
        } else {
          const std::vector<Outcome> answers = RunCalls(Kit::Open(path));
          for (size_t i = 0; i < Calls().size(); ++i) {
            const Outcome& o = answers[i];
            const Outcome& s = sound[i];
            // A posting with nothing to write (the batch is registered
            // already) may answer as on a sound account.
            const bool as_sound = o.failures.empty() && o.result == s.result;
            if (Calls()[i].posting) {
              if (!as_sound && (o.result != Value(false) || !NamesCause(o, {"readonly"}))) {
                problems.push_back(Calls()[i].op + ": " + Describe(o));
              }
            } else if (!o.failures.empty() || o.result != s.result || o.written != s.written) {
              problems.push_back(Calls()[i].op + " answered " + Describe(o) + " instead of " +
                                 Describe(s));
            }
          }
        }
      } catch (const std::exception& e) {
        problems.push_back(e.what());
      }
      for (const std::string& p : problems)
        std::fprintf(stderr, "read-only account: %s\n", p.c_str());
      std::fflush(stderr);
      _exit(problems.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    fs::permissions(dir.path(), fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the unprivileged user cannot reach " << path;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the problems above";
    EXPECT_EQ(Dump(path), before);
  }
}

// A table or a column of the account is missing. On every engine.
struct Removal {
  std::string table;
  std::string column;  // empty: the whole table
};

class MissingPartTest : public ::testing::TestWithParam<EngineKind> {};

// SQLite drops a column only when no key or index uses it (MariaDB neither
// when a generated column or a foreign key does), so the table is made anew
// without it.
void RemoveByCopy(Kit& kit, const Removal& r, EngineKind engine) {
  kit.Execute(Statement(engine == EngineKind::kSqlite ? "PRAGMA foreign_keys=OFF"
                                                      : "SET foreign_key_checks = 0"));
  // A table renamed into place must match the keys that point at it.
  if (engine == EngineKind::kMariaDb) {
    kit.Execute(Statement("ALTER TABLE CurrentStock DROP FOREIGN KEY fk_CurrentStock_item"));
  }
  if (r.column.empty()) {
    kit.Execute(Statement("DROP TABLE " + r.table));
    return;
  }
  std::string kept;
  auto rs = kit.OpenRecordset(Statement("SELECT * FROM " + r.table + " WHERE 1=0"));
  for (int c = 0; c < rs->FieldCount(); ++c) {
    if (rs->FieldName(c) != r.column) kept += (kept.empty() ? "" : ",") + rs->FieldName(c);
  }
  kit.Execute(Statement("CREATE TABLE shrunk AS SELECT " + kept + " FROM " + r.table));
  kit.Execute(Statement("DROP TABLE " + r.table));
  kit.Execute(Statement("ALTER TABLE shrunk RENAME TO " + r.table));
}

TEST_P(MissingPartTest, EveryAnswerThatChangesShowsTheMissingTableOrColumn) {
  std::vector<Removal> removals;
  for (const std::string& table : AccountTables()) removals.push_back({table, ""});
  const std::map<std::string, std::vector<std::string>> columns = {
      {"AccInformation", {"cSysId", "cName", "cValue", "cDefault"}},
      {"Inventory", {"cInvCode", "bInvBatch", "iInvExchRate", "iTopSum", "iLowSum", "iSafeNum"}},
      {"CurrentStock",
       {"cWhCode", "cInvCode", "cFree1", "cFree2", "iQuantity", "iNum", "fOutQuantity", "fOutNum",
        "fInQuantity", "fInNum"}},
      {"RdRecords", {"AutoID", "cInvCode", "iQuantity", "iNum", "iSOutQuantity", "iSoutNum"}},
      {"MainBatch", {"RdID", "cWhCode", "cInvCode", "cFree1", "cFree2", "bIsNull"}},
      {"ST_WareHouseWarnInfoView", {"cWhCode", "cInvCode", "iTopSum", "iLowSum", "iSafeNum"}},
  };
  for (const auto& [table, names] : columns) {
    for (const std::string& column : names) removals.push_back({table, column});
  }
  std::vector<Outcome> sound;
  {
    ScratchDatabase database(GetParam());
    ConnectionOptions create;
    create.create_if_missing = true;
    auto kit = Kit::Open(database.target(), create);
    CreateAccount(kit->connection(), /*demo=*/true);
    sound = RunCalls(kit);
  }
  for (const Removal& r : removals) {
    const std::string what = r.column.empty() ? r.table : r.table + "." + r.column;
    SCOPED_TRACE(what);
    ScratchDatabase database(GetParam());
    {
      ConnectionOptions create;
      create.create_if_missing = true;
      auto kit = Kit::Open(database.target(), create);
      CreateAccount(kit->connection(), /*demo=*/true);
      if (!IsPostgres(GetParam())) {
        RemoveByCopy(*kit, r, GetParam());
      } else if (r.column.empty()) {
        kit->Execute(Statement("DROP TABLE " + r.table + " CASCADE"));
      } else {
        kit->Execute(Statement("ALTER TABLE " + r.table + " DROP COLUMN " + r.column + " CASCADE"));
      }
    }
    // A refused key between the tables names the table.
    Report(SilentAnswers(sound, RunCalls(Kit::Open(database.target())), {r.table, r.column}),
           "without " + what);
  }
  RecordProperty("removals", static_cast<int>(removals.size()));
}

INSTANTIATE_ENGINE_TESTS(MissingPartTest);

// ---- A full disk ----

// A small file system of its own, mounted while the object lives; needs
// root and a system that lets it mount.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& where) : where_(where) {
    mounted_ = mount("tmpfs", where.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string where_;
  bool mounted_ = false;
};

TEST(FullDiskTest, PostingsThatAnsweredTrueAreAllInTheAccount) {
  for (const char* journal_mode : {"wal", "delete"}) {
    SCOPED_TRACE(journal_mode);
    TempDir dir;
    const std::string disk_path = dir.File("disk");
    fs::create_directory(disk_path);
    SmallDisk disk(disk_path);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here (needs root)";
    const std::string path = disk_path + "/account.db";
    MakeDemoFile(path, journal_mode);
    // Room that is given back before the account is read again, so that
    // reading it does not depend on the space left.
    WriteBytes(disk_path + "/ballast", std::string(64 * 1024, 'b'));

    auto box = std::make_shared<RecordingMessageBox>();
    auto service = std::make_unique<clsStock>();
    clsStock& stock = *service;
    stock.SetMessageBox(box);
    ASSERT_TRUE(stock.Init(Kit::Open(path)));
    // Each posting makes a stock row with a long attribute (345 bytes in
    // the column's 120 characters), until the disk is full and some way
    // beyond.
    std::map<std::string, double> posted;
    double a02 = 80.5;
    int refused = 0;
    int calls = 0;
    std::string filler;
    for (int i = 0; i < 115; ++i) filler += "€";
    for (int i = 0; i < 4000 && refused < 40; ++i) {
      const std::string free1 = std::to_string(i) + filler;
      ++calls;
      if (stock.ModifyCurrentQuantity("01", "A01", free1, "", 1 + i, 0)) {
        posted[free1] = 1 + i;
        EXPECT_TRUE(box->messages.empty()) << box->messages.front().text;
      } else {
        ++refused;
        ASSERT_FALSE(box->messages.empty());
        EXPECT_TRUE(Contains(box->messages.back().text, "full")) << box->messages.back().text;
      }
      box->messages.clear();
      if (refused > 0) {
        // Once full, changes of an existing row too.
        ++calls;
        if (stock.ModifyCurrentQuantity("02", "A01", "", "", 1, 0)) {
          a02 += 1;
        } else {
          EXPECT_TRUE(Contains(box->messages.back().text, "full")) << box->messages.back().text;
        }
        box->messages.clear();
        // A read on the full disk answers or shows why not.
        const double seen = stock.GetYWQuantity("02", "A01", "", "");
        if (box->messages.empty()) {
          EXPECT_EQ(seen, a02);
        } else {
          EXPECT_EQ(seen, 0);
        }
        box->messages.clear();
      }
    }
    ASSERT_GT(refused, 0) << "the disk never filled";
    ASSERT_FALSE(posted.empty());
    service.reset();
    fs::remove(disk_path + "/ballast");

    auto kit = Kit::Open(path);
    std::map<std::string, double> stored;
    auto rs = kit->OpenRecordset(
        Statement("SELECT cFree1, iQuantity FROM CurrentStock WHERE cInvCode='A01' AND "
                  "cWhCode='01' AND cFree1 IS NOT NULL"));
    for (; !rs->Eof(); rs->MoveNext()) stored[rs->Fields(0).ToText()] = rs->Fields(1).ToDouble();
    EXPECT_EQ(stored, posted);
    EXPECT_EQ(kit->OpenRecordset(Statement("SELECT iQuantity FROM CurrentStock WHERE cWhCode='02'"))
                  ->Fields(0)
                  .ToDouble(),
              a02);
    RecordProperty(std::string("postings_") + journal_mode, calls);
    RecordProperty(std::string("refused_") + journal_mode, refused);
    std::cout << journal_mode << ": " << calls << " postings, " << posted.size()
              << " new rows kept, " << refused << " refused on the full disk\n";
  }
}

}  // namespace
}  // namespace quorstock::testing
