#ifndef QUORSTOCK_CLI_COMMANDS_H_
#define QUORSTOCK_CLI_COMMANDS_H_

// The commands of quorstock, one group per file: commands_account.cc
// (init, check), commands_ledger.cc (history, as-of), commands_calls.cc (ops, call, batch), commands_errors.cc
// (handle-error, login-error-text), commands_registry.cc (register,
// unregister), commands_help.cc (help, version).

#include <string>
#include <string_view>

#include "cli/options.h"
#include "quorstock/dispatch.h"

namespace quorstock::cli {

int InitCommand(const Options& o);
int CheckCommand(const Options& o);
int LedgerCommand(const Options& o);
int HistoryCommand(const Options& o);
int AsOfCommand(const Options& o);
int OpsCommand(const Options& o);
int CallCommand(const Options& o);
int BatchCommand(const Options& o);
int HandleErrorCommand(const Options& o);
int LoginErrorTextCommand(const Options& o);
int RegisterCommand(const Options& o);
int UnregisterCommand(const Options& o);
int HelpCommand(const Options& o);
int VersionCommand(const Options& o);

// The help of one operation: its call form and parameters, from the table.
std::string OperationHelp(const OperationSpec& op);
// The operation's one line of help; empty for a name without one.
std::string_view OperationLine(std::string_view name);
// "; did you mean: A, B" with the operations nearest to `asked` (edit
// distance without regard to case), or empty when none is near.
std::string OperationSuggestion(std::string_view asked);

}  // namespace quorstock::cli

#endif  // QUORSTOCK_CLI_COMMANDS_H_
