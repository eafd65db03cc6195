#ifndef QUORSTOCK_CLI_OPTIONS_H_
#define QUORSTOCK_CLI_OPTIONS_H_

// The command line of quorstock: its global options, exit codes and the
// table of commands that both the help text and the dispatch read.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorstock/kit.h"
#include "quorstock/message_box.h"
#include "quorstock/messages.h"

namespace quorstock::cli {

// Exit codes: 0 the command ran; 1 the database target cannot be opened;
// 2 usage error; 3 an operation (or init, or registration, or check's
// reading) failed with a failure it passes on, or something other than a
// failure escaped (51); 4 with --strict, an operation showed a failure (and
// batch --atomic stopped and rolled back); 5 check found a broken rule.
constexpr int kExitOk = 0;
constexpr int kExitTarget = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFailed = 3;
constexpr int kExitShowedFailure = 4;
constexpr int kExitBrokenRules = 5;

struct Options {
  std::string db;
  bool trace = false;
  bool strict = false;
  std::optional<Answer> press;
  // --lang; without it QUORSTOCK_LANG, then the locale (CommandLanguage).
  // Always set once ParseOptions returns.
  std::optional<Language> language;
  // --busy-timeout: how long a statement waits for another connection's
  // lock (the atomic steps' reruns take twice as long); the library's
  // default without it.
  std::optional<std::chrono::milliseconds> busy_timeout;
  // --reference, --user: the posting context of the command's postings.
  std::string reference;
  std::string user;
  std::vector<std::string> rest;  // the command and its words
};

// The command's language without --lang: QUORSTOCK_LANG when it names one;
// else the locale's messages category as POSIX orders it (LC_ALL, then
// LC_MESSAGES, then LANG; the first set and not empty): the classic texts for
// a Chinese locale ("zh..."), English for any other, and for none. The
// libraries keep the classic texts unless asked: only the command, which
// speaks to a person at a terminal, follows the locale.
Language CommandLanguage();
// --lang's and QUORSTOCK_LANG's names: ParseLanguage's, and "zh" for the
// classic texts.
bool ParseCommandLanguage(std::string_view name, Language* language);

// Reads the global options up to the command. --help and --version stand
// for the commands help and version. Throws UsageError.
Options ParseOptions(int argc, char** argv);

// Opens the target of `o`. Only init may create a missing SQLite file, or
// open one that holds none of the account tables (an empty file); for any
// other command such a database is no account and refused, as a missing
// file is: Failure(3146).
std::shared_ptr<Kit> OpenKit(const Options& o, bool create = false, bool read_only = false);

struct Command {
  const char* name;
  const char* synopsis;  // the command's words after its name
  const char* summary;   // for the list of commands
  const char* details;   // for `help COMMAND`; may be empty
  int (*run)(const Options&);
};

const std::vector<Command>& Commands();
const Command* FindCommand(std::string_view name);

// The whole help text, and the help of one command.
std::string Usage();
std::string CommandHelp(const Command& command);

}  // namespace quorstock::cli

#endif  // QUORSTOCK_CLI_OPTIONS_H_
