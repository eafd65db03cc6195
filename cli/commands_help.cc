// help and version.

#include <sqlite3.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/json_writer.h"

namespace quorstock::cli {

std::string OperationHelp(const OperationSpec& op) {
  std::string form = "Usage: quorstock call " + op.name;
  std::string list;
  for (const ParamSpec& p : op.params) {
    std::string line = "  " + p.name;
    line += std::string(p.name.size() < 24 ? 24 - p.name.size() : 1, ' ');
    line += ParamTypeName(p.type);
    if (p.type == ParamType::kObject) {
      line += ", the command's own database (no word)";
    } else {
      form += p.optional ? " [" + p.name + "]" : " " + p.name;
      if (p.written) line += ", written back";
      if (p.optional) line += ", optional (default " + JsonValue(p.default_value) + ")";
    }
    list += line + "\n";
  }
  char id[16];
  std::snprintf(id, sizeof id, "0x%08x", static_cast<unsigned>(op.dispid));
  return form + "\n\nOperation " + op.name + " (dispatch id " + id + "), parameters in order:\n" +
         (list.empty() ? "  (none)\n" : list) + "Result: " + ParamTypeName(op.result) +
         "\n\nArguments and answer: quorstock help call\n";
}

int HelpCommand(const Options& o) {
  if (o.rest.size() == 1) {
    std::cout << Usage();
    return kExitOk;
  }
  if (o.rest.size() > 2) throw UsageError{"help takes at most one COMMAND or OPERATION"};
  if (const Command* command = FindCommand(o.rest[1])) {
    std::cout << CommandHelp(*command);
    return kExitOk;
  }
  if (const OperationSpec* op = FindOperation(o.rest[1])) {
    std::cout << OperationHelp(*op);
    return kExitOk;
  }
  throw UsageError{"no command or operation '" + o.rest[1] + "' (try quorstock help)"};
}

int VersionCommand(const Options& o) {
  if (o.rest.size() > 1) throw UsageError{"version takes no arguments"};
  Json version = Json::object();
  version["quorstock"] = QUORSTOCK_VERSION_TEXT;
  version["sqlite"] = sqlite3_libversion();
  std::cout << Dump(version) << std::endl;
  return kExitOk;
}

}  // namespace quorstock::cli
