// init, ledger enable and check: creating an account, giving it the movement
// ledger, and reading it for broken rules.

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/json_writer.h"
#include "cli/render.h"
#include "quorstock/failure.h"
#include "quorstock/kit.h"
#include "quorstock/ledger.h"
#include "schema/schema.h"
#include "stock/account_check.h"

namespace quorstock::cli {

// The loop starts at 1 because rest[0] is the command word; --demo and --ledger may come in any
// order and may repeat, and any other word is refused before a database is opened.
int InitCommand(const Options& o) {
  bool demo = false;
  bool ledger = false;
  for (size_t i = 1; i < o.rest.size(); ++i) {
    if (o.rest[i] == "--demo") {
      demo = true;
    } else if (o.rest[i] == "--ledger") {
      ledger = true;
    } else {
      throw UsageError{"init takes only --demo and --ledger, got '" + o.rest[i] + "'"};
    }
  }
  // The second argument is the create flag, named as such in CheckCommand's call; init is the only
  // command here that passes true.
  auto kit = OpenKit(o, true);
  try {
    CreateAccount(kit->connection(), demo, ledger);
  } catch (const Failure& f) {
    // A Failure from CreateAccount becomes an exit code and prints nothing, so the JSON line below
    // is written only when the account was created.
    return FailureExit(f.number(), f.description(), "init", kExitFailed);
  }
  // The "ledger" key appears only when --ledger was given, so `init --demo` writes just the init
  // and demo keys.
  std::cout << "{\"init\":" << JsonString(DisplayTarget(o.db))
            << ",\"demo\":" << (demo ? "true" : "false") << (ledger ? ",\"ledger\":true" : "")
            << "}" << std::endl;
  return kExitOk;
}

int LedgerCommand(const Options& o) {
  // The command takes exactly one word, enable, and is refused before the kit is opened otherwise.
  if (o.rest.size() != 2 || o.rest[1] != "enable") {
    throw UsageError{"ledger takes one word: enable"};
  }
  auto kit = OpenKit(o);
  try {
    EnableLedger(*kit);
  } catch (const Failure& f) {
    return FailureExit(f.number(), f.description(), "ledger enable", kExitFailed);
  }
  std::cout << "{\"ledger\":\"enabled\",\"db\":" << JsonString(DisplayTarget(o.db)) << "}"
            << std::endl;
  return kExitOk;
}

// Reads only: a SQLite file is opened read-only, so that a copy the user may
// not write can be checked and nothing is ever changed.
int CheckCommand(const Options& o) {
  if (o.rest.size() > 2) throw UsageError{"check takes at most one TARGET"};
  // TARGET replaces the database only in a copy, so every other option of o still applies.
  Options target = o;
  if (o.rest.size() == 2) target.db = o.rest[1];
  auto kit = OpenKit(target, /*create=*/false, /*read_only=*/true);
  std::vector<AccountFinding> findings;
  try {
    findings = CheckAccount(kit);
  } catch (const Failure& f) {
    return FailureExit(f.number(), f.description(), "check", kExitFailed);
  }
  bool broken = false;
  // broken becomes true when any finding is not a notice.
  for (const AccountFinding& f : findings) broken = broken || !f.notice;
  // Builds a JSON object in the pairs' own order; an empty vector gives "{}".
  auto object = [](const std::vector<std::pair<std::string, Value>>& pairs) {
    std::string out = "{";
    for (size_t i = 0; i < pairs.size(); ++i) {
      out += (i ? "," : "") + JsonString(pairs[i].first) + ":" + JsonValue(pairs[i].second);
    }
    return out + "}";
  };
  for (const AccountFinding& f : findings) {
    std::cout << "{\"check\":" << JsonString(f.check) << ",\"table\":" << JsonString(f.table)
              << ",\"key\":" << object(f.key) << ",\"values\":" << object(f.values)
              << (f.notice ? ",\"notice\":true}\n" : "}\n");
  }
  // Notices alone leave the account sound.
  if (!broken) {
    std::cout << "{\"ok\":true}" << std::endl;
    return kExitOk;
  }
  // The finding lines end with "\n" rather than std::endl, so they are flushed here before the
  // broken-rules exit code is returned.
  std::cout.flush();
  return kExitBrokenRules;
}

}  // namespace quorstock::cli
