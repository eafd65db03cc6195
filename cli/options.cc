#include "cli/options.h"

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/json_writer.h"
#include "quorstock/failure.h"
#include "schema/schema.h"

namespace quorstock::cli {
namespace {

constexpr char kOptionsText[] =
    R"(Options (before the command):
  --db TARGET     the account database (default: the environment variable
                  QUORSTOCK_DB); only init creates a missing SQLite file
  --trace         write each SQL statement as one JSON line to standard error
  --press BUTTON  answer every message box with BUTTON (OK, Cancel, Abort,
                  Retry, Ignore, Yes, No); default: the first button
  --strict        exit 4 when an operation showed a failure or a posting
                  operation answered false (call, batch)
  --lang LANG     the messages' language: en, or zh (also classic) for the
                  classic texts; default: QUORSTOCK_LANG, else the locale
                  (LC_ALL, LC_MESSAGES, LANG: zh... the classic texts,
                  any other or none English)
  --busy-timeout MS
                  how long a statement waits for another connection's
                  lock, in milliseconds (default 5000); an atomic step
                  that met one is run again for up to twice as long
  --reference R   the reference the postings carry into the movement
                  ledger; a posting with a reference is applied at most
                  once (batch gives input line n the reference R/n; a
                  line's own "reference" field wins)
  --user U        the user the postings carry into the movement ledger
  --help          this text (COMMAND --help: that command's own)
  --version       the library's and SQLite's versions

Global options may also follow the command and its words (before a "--"),
except where the command has its own option of that name.

Targets: a SQLite file path, sqlite:PATH, odbc:CONNECTION-STRING,
postgresql://USER:PASSWORD@HOST[:PORT]/DATABASE[?PARAMS] (libpq's URI) or
mariadb://USER:PASSWORD@HOST[:PORT][,HOST[:PORT]...]/DATABASE[?OPTIONS].

Exit codes: 0 the command ran; 1 the target cannot be opened, or holds
no account (init excepted); 2 usage error (one line on standard error,
nothing on standard output); 3 an operation or a batch line, init, ledger
enable or registration failed with a failure it passes on, an operation
met a lock it could not have (3197) or a database failure (3146: a
missing table, say) even where it only showed it, check, history or as-of
could not read the account, or something else went wrong inside the
command (failure 51); 4 with --strict an operation showed a failure or a
posting answered false, and batch --atomic stopped and rolled back; 5
check found a broken rule. A failure is JSON on standard output: the
answer line's "error" for call and batch, else the line
{"error":{"number":N,"description":...}}, told on standard error too.

Environment: QUORSTOCK_DB (the default target); QUORSTOCK_LANG (the
messages' language when --lang is not given); LC_ALL, LC_MESSAGES, LANG
(the language when neither is given); QUORSTOCK_REGISTRY (the component
registry file, an absolute path; default $XDG_CONFIG_HOME/quorstock/registry
or ~/.config/quorstock/registry).
)";

constexpr char kCallDetails[] =
    R"(The operation's name is matched without regard to case; help OPERATION
lists its parameters. Arguments: texts as given (an empty argument is the
empty text); doubles with "." and an optional exponent; booleans
true/false/-1/0/1; integers in decimal. Trailing optional arguments may be
left out. Prints one JSON line:
  {"operation":...,"result":...,"written":{...},"messages":[...]}
written: the by-reference parameters on return; messages: every message box
shown ({text, buttons, icon, title}, and number and description when a
failure caused it). A failure the operation passes on, or a lock it could
not have (3197) or a database failure (3146) that it only showed: "error"
instead of "result" and "written", exit 3. --strict (before the command or anywhere after it): exit 4 when a
message of a failure was shown, or a posting operation answered false. After "--" every word is an argument, one
that starts with "--" too.
)";

constexpr char kBatchDetails[] =
    R"(Reads one call per line of standard input, as JSON:
  {"op":"GetQuantity","args":["01","A01","",""]}
and runs them on one connection and one initialised clsStock, writing one
answer line per call as call does. Texts among args are read as call reads
its words; numbers and booleans are taken as they are. "reference" and
"user" (texts, optional) give that line's posting context, in place of
--reference and --user. --reference R gives input line n (blank lines
counted) the reference R/n, so the same input run again posts nothing
twice; an R/n longer than a reference's 100 characters is refused as that
line's error (3163). A line that cannot be called answers
{"error":{"number":N,"description":...},"line":N} and the batch goes on.
Exit 3 when any line answered an error (it could not be called, or its
operation passed a failure on); else 4 with --strict when a call showed a
failure or posted nothing: a posting operation (ModifyCurrentQuantity,
ModifyInVouchSumOut, BatchModifySumOut, SetOutComplete, ModifyMainBatch,
DeleteMainBatch) that answered false; else 0.
--atomic: the whole input is one transaction, committed at its end. The
first failure (a line that cannot be called, a failure passed on or shown,
or a posting operation answering false) rolls it all back, exit 4. The
answers are written once it has ended, then one line that says how:
  {"atomic":true,"committed":true,"committed_lines":N}
  {"atomic":true,"committed":false,"rolled_back_lines":N,"stopped_at_line":L}
and when it was rolled back every answer carries "rolled_back":true.
--retries N (with --atomic): when a lock conflict (failure 3197: another
connection's locks, a deadlock, a cluster's certification) refuses the
transaction, it is rolled back and the whole input run again, up to N more
times. The input is read in full first, only the last run's answers are
written, and the last line holds "runs" too. A begin or commit that fails
without a failed line is exit 3, its failure in the last line as "error":
rolled back ("committed":false) after a lock conflict or a refused commit
the database kept open, else of unknown outcome ("committed":null,
"lines":N, the answers unmarked).
)";

constexpr char kLedgerDetails[] =
    R"(Creates the table StockMovement and writes one opening movement for every
stock row (its six figures) and for every inbound row with issued figures,
so that the movements sum to the balances from the start. From then on
every posting writes one movement in its own atomic step. Prints
{"ledger":"enabled","db":...}; an account that has the ledger already
(3010), or no account tables (3146), answers {"error":{...}}, exit 3.
)";

constexpr char kHandleErrorDetails[] =
    R"(--times and --press may come anywhere after handle-error; after "--"
every word is NUMBER or DESCRIPTION. Prints one line per call:
  {"result":...,"value":...,"messages":[...]}
)";

constexpr char kHistoryDetails[] =
    R"(Reads only. Prints one line per movement of the ledger, oldest first, as
the movements are read:
  {"id":..,"time":"...Z","kind":"onhand","warehouse":..,"item":..,
   "free1":..,"free2":..,"row":..,"quantity":..,"num":..,"out_quantity":..,
   "out_num":..,"in_quantity":..,"in_num":..,"reference":..,"user":..,
   "opening":false}
(null where the movement has no value). Each option given narrows the
movements: codes compare without regard to case, --row is the inbound row,
--since and --until include their own instant. Times are ISO 8601 in UTC
(2026-12-01, 2026-12-01T18:00:00Z). An account without the ledger (enable
it with quorstock ledger enable), a malformed time or a failure while
reading answers {"error":{"number":N,"description":...}}, exit 3.
)";

constexpr char kAsOfDetails[] =
    R"(Reads only. Prints the on-hand figures of the stock row as of TIME (its
movements up to and including that instant), rounded to the account's
digits:
  {"quantity":..,"num":..,"out_quantity":..,"out_num":..,"in_quantity":..,
   "in_num":..}
An empty or missing FREE1/FREE2 matches every value. TIME is ISO 8601 in
UTC (2026-12-01 is that day's start, 2026-12-01T18:00:00Z). An account
without the ledger (enable it with quorstock ledger enable), a malformed
time or a failure while reading answers {"error":{...}}, exit 3.
)";

constexpr char kCheckDetails[] =
    R"(Reads only (a SQLite file is opened read-only). Prints one line per
broken rule, {"check":...,"table":...,"key":{...},"values":{...}}, and exits
5; a sound account prints {"ok":true} and exits 0. A target that cannot be
opened exits 1; a failure while reading the account exits 3 with
{"error":{"number":N,"description":...}}.
)";

void Indented(std::ostringstream& out, const std::string& head, const char* text) {
  constexpr size_t kColumn = 29;
  out << "  " << head;
  if (head.size() + 2 >= kColumn) {
    out << "\n" << std::string(kColumn, ' ');
  } else {
    out << std::string(kColumn - 2 - head.size(), ' ');
  }
  std::istringstream lines(text);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!first) out << std::string(kColumn, ' ');
    out << line << "\n";
    first = false;
  }
}

// Sets the global option `name` that takes a value (--db, --lang, --press).
void SetValueOption(Options& o, const std::string& name, const std::string& value) {
  if (name == "--db") {
    o.db = value;
  } else if (name == "--reference") {
    o.reference = value;
  } else if (name == "--user") {
    o.user = value;
  } else if (name == "--lang") {
    Language language;
    if (!ParseCommandLanguage(value, &language)) {
      throw UsageError{"unknown language '" + value + "' (en, zh or classic)"};
    }
    o.language = language;
  } else if (name == "--busy-timeout") {
    const std::optional<int64_t> ms = ParseInteger(value, 0, kMaxBusyTimeout.count());
    if (!ms) {
      throw UsageError{"--busy-timeout needs milliseconds from 0 to " +
                       std::to_string(kMaxBusyTimeout.count()) + ", got '" + value + "'"};
    }
    o.busy_timeout = std::chrono::milliseconds(*ms);
  } else {
    Answer answer;
    if (!ParseAnswer(value, &answer)) throw UsageError{"unknown button '" + value + "'"};
    o.press = answer;
  }
}

bool IsValueOption(const std::string& a) {
  return a == "--db" || a == "--press" || a == "--lang" || a == "--busy-timeout" ||
         a == "--reference" || a == "--user";
}

// The first of the locale variables that is set and not empty, as POSIX
// orders them for the messages category.
const char* MessagesLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

// history's filters, whose values may be anything (a reference "--db").
bool IsHistoryOption(const std::string& a) {
  for (const char* own : {"--warehouse", "--item", "--row", "--reference", "--since", "--until"}) {
    if (a == own) return true;
  }
  return false;
}

// The global options among the command's words. Taken up to a "--",
// which stays for the command, and except where the command has an option
// of that name (handle-error's --press, --times) or a value that follows
// its own option. --help and --version stay: COMMAND --help is the
// command's help. `db_given`/`press_given`: set before the command.
void TakeTrailingOptions(Options& o, bool db_given, bool press_given) {
  const std::string& command = o.rest[0];
  std::vector<std::string> kept = {command};
  for (size_t i = 1; i < o.rest.size(); ++i) {
    const std::string& a = o.rest[i];
    const bool own = (command == "handle-error" && (a == "--press" || a == "--times")) ||
                     (command == "history" && IsHistoryOption(a));
    if (a == "--") {
      kept.insert(kept.end(), o.rest.begin() + static_cast<std::ptrdiff_t>(i), o.rest.end());
      break;
    }
    if (own || (command == "batch" && a == "--retries")) {
      kept.push_back(a);
      if (i + 1 < o.rest.size()) kept.push_back(o.rest[++i]);
    } else if (a == "--trace") {
      o.trace = true;
    } else if (a == "--strict") {
      o.strict = true;
    } else if (IsValueOption(a)) {
      const std::string form = a == "--db"             ? "--db TARGET"
                               : a == "--press"        ? "--press BUTTON"
                               : a == "--lang"         ? "--lang LANG"
                               : a == "--busy-timeout" ? "--busy-timeout MS"
                               : a == "--reference"    ? "--reference R"
                                                       : "--user U";
      if (i + 1 >= o.rest.size()) {
        throw UsageError{a + " needs a value: quorstock " + form + " " + command + " ..., or " +
                         command + " ... " + form};
      }
      const std::string before_db = o.db;
      const std::optional<Answer> before_press = o.press;
      SetValueOption(o, a, o.rest[++i]);
      if ((a == "--db" && db_given && o.db != before_db) ||
          (a == "--press" && press_given && o.press != before_press)) {
        throw UsageError{a + " given twice, before and after " + command + "; give it once"};
      }
    } else {
      kept.push_back(a);
    }
  }
  o.rest = std::move(kept);
}

// A hint for a target written as a server URL the library does not read:
// the form that reaches that server. The library's refusal lists the
// forms there are.
std::string TargetHint(std::string_view target) {
  auto starts = [&](std::string_view scheme) {
    if (target.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(target[i])) != scheme[i]) return false;
    }
    return true;
  };
  if (!starts("mysql://")) return {};
  return " (MariaDB is reached as mariadb://USER:PASSWORD@HOST[:PORT]/DATABASE)";
}

}  // namespace

Options ParseOptions(int argc, char** argv) {
  Options o;
  if (const char* env = std::getenv("QUORSTOCK_DB")) o.db = env;
  bool db_given = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (IsValueOption(a)) {
      if (i + 1 >= argc) throw UsageError{a + " needs a value"};
      SetValueOption(o, a, argv[++i]);
      if (a == "--db") db_given = true;
    } else if (a == "--trace") {
      o.trace = true;
    } else if (a == "--strict") {
      o.strict = true;
    } else if (a == "--help" || a == "-h") {
      o.rest = {"help"};
      return o;
    } else if (a == "--version") {
      o.rest = {"version"};
      return o;
    } else if (a.rfind("--", 0) == 0) {
      throw UsageError{"unknown option '" + a + "'"};
    } else {
      break;
    }
  }
  for (; i < argc; ++i) o.rest.emplace_back(argv[i]);
  if (o.rest.empty()) throw UsageError{"no command given (try quorstock help)"};
  TakeTrailingOptions(o, db_given, o.press.has_value());
  if (!o.language) o.language = CommandLanguage();
  return o;
}

bool ParseCommandLanguage(std::string_view name, Language* language) {
  if (name.size() == 2 && std::tolower(static_cast<unsigned char>(name[0])) == 'z' &&
      std::tolower(static_cast<unsigned char>(name[1])) == 'h') {
    *language = Language::kClassic;
    return true;
  }
  return ParseLanguage(name, language);
}

Language CommandLanguage() {
  Language language = Language::kEnglish;
  // An empty QUORSTOCK_LANG is unset, as an empty locale variable is; an
  // unknown name is passed over as the library passes over it.
  const char* chosen = std::getenv("QUORSTOCK_LANG");
  if (chosen != nullptr && *chosen != '\0' && ParseCommandLanguage(chosen, &language)) {
    return language;
  }
  const char* locale = MessagesLocale();
  const bool chinese = locale != nullptr &&
                       std::tolower(static_cast<unsigned char>(locale[0])) == 'z' &&
                       std::tolower(static_cast<unsigned char>(locale[1])) == 'h';
  return chinese ? Language::kClassic : Language::kEnglish;
}

// Whether the database holds any of the account tables. One probe answers
// for an account; only a database without CurrentStock asks after the rest.
namespace {

bool HoldsAnAccount(Connection& connection) {
  try {
    connection.OpenRecordset(Statement("SELECT 1 FROM CurrentStock WHERE 1=0"));
    return true;
  } catch (const Failure&) {
    return !ExistingAccountTables(connection).empty();
  }
}

}  // namespace

// Only init may create the database file: any other command on a mistyped
// path would otherwise answer from a new, empty file and leave it behind.
std::shared_ptr<Kit> OpenKit(const Options& o, bool create, bool read_only) {
  if (o.db.empty()) throw UsageError{"no database: give --db TARGET or set QUORSTOCK_DB"};
  ConnectionOptions options;
  options.create_if_missing = create;
  options.read_only = read_only;
  if (o.busy_timeout) options.SetBusyTimeout(*o.busy_timeout);
  std::shared_ptr<Kit> kit;
  try {
    kit = Kit::Open(o.db, options);  // a Failure here is exit code 1
  } catch (const Failure& f) {
    const std::string hint = TargetHint(o.db);
    if (hint.empty()) throw;
    throw Failure(f.number(), f.description() + hint);
  }
  if (!create && !HoldsAnAccount(kit->connection())) {
    std::string tables;
    for (const std::string& t : AccountTables()) tables += (tables.empty() ? "" : ", ") + t;
    throw Failure(kDatabaseError, "cannot open database '" + DisplayTarget(o.db) +
                                      "': it holds no account (none of the tables " + tables +
                                      "; quorstock init creates them)");
  }
  if (o.language) kit->SetLanguage(*o.language);
  if (!o.reference.empty() || !o.user.empty()) kit->SetPostingContext({o.reference, o.user});
  if (o.trace) {
    kit->connection().SetTrace([](const TraceEvent& e) {
      std::string params = "[";
      for (size_t i = 0; i < e.params.size(); ++i) {
        params += (i ? "," : "") + JsonValue(e.params[i]);
      }
      params += "]";
      std::cerr << "{\"sql\":" << JsonString(e.sql)
                << (e.executed.empty() ? "" : ",\"executed\":" + JsonString(e.executed))
                << ",\"params\":" << params << ",\"ms\":" << JsonDouble(e.ms)
                << ",\"rows\":" << e.rows << (e.control ? ",\"control\":true}\n" : "}\n");
    });
  }
  return kit;
}

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"init", "[--demo] [--ledger]",
       "create the account tables (and a sample account,\nand the movement ledger)", "",
       InitCommand},
      {"ledger", "enable",
       "give an existing account the movement ledger,\nwith an opening movement per balance",
       kLedgerDetails, LedgerCommand},
      {"ops", "", "list the operations as JSON", "", OpsCommand},
      {"check", "[TARGET]",
       "read the account (TARGET or --db) and print\nevery broken rule as one JSON line, exit "
       "5;\n{\"ok\":true} and exit 0 when there is none",
       kCheckDetails, CheckCommand},
      {"history", "[--warehouse W] [--item I] [--row ID] [--reference R] [--since T] [--until T]",
       "print the ledger's movements, oldest first,\none JSON line each", kHistoryDetails,
       HistoryCommand},
      {"as-of", "TIME WAREHOUSE ITEM [FREE1 [FREE2]]",
       "print the on-hand figures as of TIME from the\nledger", kAsOfDetails, AsOfCommand},
      {"call", "[--strict] OPERATION [ARG ...]",
       "call one operation of clsStock and print its answer", kCallDetails, CallCommand},
      {"batch", "[--atomic [--retries N]] [--strict]",
       "call the operations given as JSON lines on\nstandard input, one answer line each",
       kBatchDetails, BatchCommand},
      {"handle-error", "NUMBER [DESCRIPTION] [--times N] [--press BUTTON]",
       "run the error dispatcher N times (default 1) on\none thread for failure NUMBER; one "
       "line per call",
       kHandleErrorDetails, HandleErrorCommand},
      {"login-error-text", "CODE", "print the text of a login or task error code", "",
       LoginErrorTextCommand},
      {"register", "",
       "enter this command's libBrelStock in the\ncomponent registry (ProgID "
       "QuorStock.clsStock)",
       "", RegisterCommand},
      {"unregister", "", "remove that entry again", "", UnregisterCommand},
      {"help", "[COMMAND | OPERATION]",
       "show this text, one command's help, or an\noperation's parameters", "", HelpCommand},
      {"version", "", "print the library's and SQLite's versions as\nJSON", "", VersionCommand},
  };
  return commands;
}

const Command* FindCommand(std::string_view name) {
  for (const Command& c : Commands()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

std::string Usage() {
  std::ostringstream out;
  out << "Usage: quorstock [--db TARGET] [--trace] [--press BUTTON] [--strict] [--lang LANG] "
         "[--busy-timeout MS] [--reference R] [--user U] COMMAND [ARGS...]\n\nCommands:\n";
  for (const Command& c : Commands()) {
    std::string head = c.name;
    if (*c.synopsis) head += std::string(" ") + c.synopsis;
    Indented(out, head, c.summary);
  }
  out << "\n" << kOptionsText;
  return out.str();
}

std::string CommandHelp(const Command& command) {
  std::string summary = command.summary;
  for (char& c : summary) {
    if (c == '\n') c = ' ';
  }
  std::string out = std::string("Usage: quorstock [OPTIONS] ") + command.name;
  if (*command.synopsis) out += std::string(" ") + command.synopsis;
  out += "\n\n" + summary + ".\n";
  if (*command.details) out += std::string("\n") + command.details;
  out += "\nOptions, targets, exit codes and environment: quorstock help\n";
  return out;
}

}  // namespace quorstock::cli
