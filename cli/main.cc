// quorstock: the command-line host of the stock service. Parses a command
// line, calls the service through the operation table and prints one JSON
// line per answer. The commands live in cli/commands_*.cc, the options,
// exit codes and the table of commands in cli/options.h.

#include <iostream>
#include <string>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/last_resort.h"
#include "cli/options.h"
#include "cli/render.h"
#include "quorstock/failure.h"

namespace quorstock::cli {
namespace {

int Run(int argc, char** argv) {
  try {
    Options o = ParseOptions(argc, argv);
    const Command* command = FindCommand(o.rest[0]);
    if (command == nullptr) {
      throw UsageError{"unknown command '" + o.rest[0] + "' (try quorstock help)"};
    }
    if (o.rest.size() == 2 && o.rest[1] == "--help") {
      std::cout << CommandHelp(*command);
      return kExitOk;
    }
    try {
      return command->run(o);
    } catch (const Failure& f) {
      // Only opening the target fails outside an operation's own answer.
      return FailureExit(f.number(), f.description(), "", kExitTarget);
    }
  } catch (const UsageError& e) {
    std::cerr << "quorstock: " << e.message << "\n";
    return kExitUsage;
  }
}

}  // namespace
}  // namespace quorstock::cli

int main(int argc, char** argv) {
  return quorstock::cli::RunToTheEnd([&] { return quorstock::cli::Run(argc, argv); }, std::cout,
                                     std::cerr);
}
