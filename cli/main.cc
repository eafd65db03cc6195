// quorstock: the command-line host of the stock service. Parses a command
// line, calls the service through the operation table and prints one JSON
// line per answer.
//
// Exit codes: 0 the command ran; 1 the database target cannot be opened
// (or check found a broken rule); 2 usage error; 3 an operation (or init,
// or registration) failed with a failure it passes on, or something other
// than a failure escaped (51).

#include <dlfcn.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/json_writer.h"
#include "cli/last_resort.h"
#include "quorstock/cls_stock.h"
#include "quorstock/dispatch.h"
#include "quorstock/errors.h"
#include "quorstock/failure.h"
#include "quorstock/kit.h"
#include "quorstock/loader.h"
#include "quorstock/quorstock.h"
#include "schema/schema.h"
#include "stock/account_check.h"

namespace quorstock::cli {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitTarget = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFailed = 3;

constexpr char kUsage[] =
    R"(Usage: quorstock [--db TARGET] [--trace] [--press BUTTON] COMMAND [ARGS...]

Commands:
  init [--demo]              create the account tables (and a sample account)
  ops                        list the operations as JSON
  check [TARGET]             read the account (TARGET or --db) and print
                             every broken rule as one JSON line, exit 1;
                             {"ok":true} and exit 0 when there is none
  call OPERATION [ARG ...]   call one operation of clsStock and print its answer
  handle-error NUMBER [DESCRIPTION] [--times N] [--press BUTTON]
                             run the error dispatcher N times (default 1) on
                             one thread for failure NUMBER; one line per call.
                             --times and --press may come anywhere after
                             handle-error; after "--" every word is NUMBER
                             or DESCRIPTION
  login-error-text CODE      print the text of a login or task error code
  register                   enter this command's libBrelStock in the
                             component registry (ProgID QuorStock.clsStock)
  unregister                 remove that entry again
  help                       show this text

Options:
  --db TARGET     the account database: a SQLite file path, sqlite:PATH or
                  odbc:CONNECTION-STRING (default: the environment variable
                  QUORSTOCK_DB); only init creates a missing SQLite file
  --trace         write each SQL statement as one JSON line to standard error
  --press BUTTON  answer every message box with BUTTON (OK, Cancel, Abort,
                  Retry, Ignore, Yes, No); default: the first button

Environment: QUORSTOCK_DB (the default target); QUORSTOCK_REGISTRY (the
component registry file, an absolute path; default
$XDG_CONFIG_HOME/quorstock/registry or ~/.config/quorstock/registry).

Arguments of call: texts as given; doubles with "." and an optional exponent;
booleans true/false/-1/0/1; integers in decimal. Trailing optional arguments
may be left out.
)";

// Collects the messages a command shows, answering as the user asked.
class RecordingBox : public MessageBox {
 public:
  explicit RecordingBox(std::optional<Answer> press) : press_(press) {}
  Answer Show(const std::string& text, Buttons buttons, Icon icon,
              const std::string& title) override {
    lines_.push_back(
        "{\"text\":" + JsonString(text) + ",\"buttons\":" + JsonString(ButtonsName(buttons)) +
        ",\"icon\":" + JsonString(IconName(icon)) + ",\"title\":" + JsonString(title) + "}");
    return press_ ? *press_ : FirstButton(buttons);
  }
  std::string Json() const {
    std::string out = "[";
    for (size_t i = 0; i < lines_.size(); ++i) out += (i ? "," : "") + lines_[i];
    return out + "]";
  }

 private:
  std::optional<Answer> press_;
  std::vector<std::string> lines_;
};

struct Options {
  std::string db;
  bool trace = false;
  std::optional<Answer> press;
  std::vector<std::string> rest;
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  if (const char* env = std::getenv("QUORSTOCK_DB")) o.db = env;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--db" || a == "--press") {
      if (i + 1 >= argc) throw UsageError{a + " needs a value"};
      std::string v = argv[++i];
      if (a == "--db") {
        o.db = v;
      } else {
        Answer answer;
        if (!ParseAnswer(v, &answer)) throw UsageError{"unknown button '" + v + "'"};
        o.press = answer;
      }
    } else if (a == "--trace") {
      o.trace = true;
    } else if (a == "--help" || a == "-h") {
      o.rest = {"help"};
      return o;
    } else if (a.rfind("--", 0) == 0) {
      throw UsageError{"unknown option '" + a + "'"};
    } else {
      break;
    }
  }
  for (; i < argc; ++i) o.rest.emplace_back(argv[i]);
  if (o.rest.empty()) throw UsageError{"no command given (try quorstock help)"};
  return o;
}

// Only init may create the database file: any other command on a mistyped
// path would otherwise answer from a new, empty file and leave it behind.
std::shared_ptr<Kit> OpenKit(const Options& o, bool create = false, bool read_only = false) {
  if (o.db.empty()) throw UsageError{"no database: give --db TARGET or set QUORSTOCK_DB"};
  ConnectionOptions options;
  options.create_if_missing = create;
  options.read_only = read_only;
  auto kit = Kit::Open(o.db, options);  // a Failure here is exit code 1
  if (o.trace) {
    kit->connection().SetTrace([](const TraceEvent& e) {
      std::string params = "[";
      for (size_t i = 0; i < e.params.size(); ++i) {
        params += (i ? "," : "") + JsonValue(e.params[i]);
      }
      params += "]";
      std::cerr << "{\"sql\":" << JsonString(e.sql) << ",\"params\":" << params
                << ",\"ms\":" << JsonDouble(e.ms) << ",\"rows\":" << e.rows
                << (e.control ? ",\"control\":true}\n" : "}\n");
    });
  }
  return kit;
}

std::string OpsJson() {
  std::string out = "[";
  bool first_op = true;
  for (const auto& op : Operations()) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%08x", static_cast<unsigned>(op.dispid));
    out += std::string(first_op ? "" : ",") + "{\"dispid\":" + JsonString(id) +
           ",\"name\":" + JsonString(op.name) + ",\"params\":[";
    first_op = false;
    for (size_t i = 0; i < op.params.size(); ++i) {
      const auto& p = op.params[i];
      out += std::string(i ? "," : "") + "{\"name\":" + JsonString(p.name) +
             ",\"type\":" + JsonString(ParamTypeName(p.type)) +
             ",\"written\":" + (p.written ? "true" : "false") +
             ",\"optional\":" + (p.optional ? "true" : "false") +
             ",\"default\":" + (p.optional ? JsonValue(p.default_value) : "null") + "}";
    }
    out += "],\"result\":" + JsonString(ParamTypeName(op.result)) + "}";
  }
  return out + "]";
}

int Call(const Options& o) {
  if (o.rest.size() < 2) throw UsageError{"call needs an operation name"};
  const OperationSpec* op = FindOperation(o.rest[1]);
  if (op == nullptr) throw UsageError{"unknown operation '" + o.rest[1] + "'"};
  // Words fill the parameters in order; the kit parameter takes none, it is
  // the command's own. Words left over stay texts for the binding to count.
  std::vector<Argument> args;
  size_t word = 2;
  for (const auto& p : op->params) {
    if (p.type == ParamType::kObject) {
      args.push_back(Argument{});
    } else if (word < o.rest.size()) {
      args.push_back(Argument{ParseArgument(o.rest[word++], p), nullptr});
    } else {
      break;  // the rest are optional and take their defaults, or missing
    }
  }
  for (; word < o.rest.size(); ++word) args.push_back(Argument{Value(o.rest[word]), nullptr});

  auto kit = OpenKit(o);
  for (size_t i = 0; i < args.size() && i < op->params.size(); ++i) {
    if (op->params[i].type == ParamType::kObject) args[i].object = kit;
  }
  try {
    BindArguments(*op, args);
  } catch (const Failure& f) {
    throw UsageError{f.description()};
  }
  auto box = std::make_shared<RecordingBox>(o.press);
  clsStock stock;
  stock.SetMessageBox(box);
  if (op->name != "Init") stock.Init(kit);

  std::string line = "{\"operation\":" + JsonString(op->name);
  int code = kExitOk;
  try {
    Value result = op->invoke(stock, args);
    line += ",\"result\":" + JsonValue(result) + ",\"written\":{";
    bool first = true;
    for (size_t i = 0; i < op->params.size(); ++i) {
      if (!op->params[i].written) continue;
      line += std::string(first ? "" : ",") + JsonString(op->params[i].name) + ":" +
              JsonValue(args[i].value);
      first = false;
    }
    line += "}";
  } catch (const Failure& f) {
    line += ",\"error\":{\"number\":" + std::to_string(f.number()) +
            ",\"description\":" + JsonString(f.description()) + "}";
    code = kExitFailed;
  }
  line += ",\"messages\":" + box->Json() + "}";
  std::cout << line << std::endl;
  return code;
}

int Init(const Options& o) {
  bool demo = false;
  for (size_t i = 1; i < o.rest.size(); ++i) {
    if (o.rest[i] == "--demo") {
      demo = true;
    } else {
      throw UsageError{"init takes only --demo, got '" + o.rest[i] + "'"};
    }
  }
  auto kit = OpenKit(o, true);
  try {
    CreateAccount(kit->connection(), demo);
  } catch (const Failure& f) {
    std::cerr << "quorstock: init: " << f.description() << "\n";
    return kExitFailed;
  }
  std::cout << "{\"init\":" << JsonString(DisplayTarget(o.db))
            << ",\"demo\":" << (demo ? "true" : "false") << "}" << std::endl;
  return kExitOk;
}

// Reads only: a SQLite file is opened read-only, so that a copy the user may
// not write can be checked and nothing is ever changed.
int CheckCommand(const Options& o) {
  if (o.rest.size() > 2) throw UsageError{"check takes at most one TARGET"};
  Options target = o;
  if (o.rest.size() == 2) target.db = o.rest[1];
  auto kit = OpenKit(target, /*create=*/false, /*read_only=*/true);
  std::vector<AccountFinding> findings;
  try {
    findings = CheckAccount(kit);
  } catch (const Failure& f) {
    std::cout << "{\"error\":{\"number\":" << f.number()
              << ",\"description\":" << JsonString(f.description()) << "}}" << std::endl;
    return kExitFailed;
  }
  if (findings.empty()) {
    std::cout << "{\"ok\":true}" << std::endl;
    return kExitOk;
  }
  auto object = [](const std::vector<std::pair<std::string, Value>>& pairs) {
    std::string out = "{";
    for (size_t i = 0; i < pairs.size(); ++i) {
      out += (i ? "," : "") + JsonString(pairs[i].first) + ":" + JsonValue(pairs[i].second);
    }
    return out + "}";
  };
  for (const AccountFinding& f : findings) {
    std::cout << "{\"check\":" << JsonString(f.check) << ",\"table\":" << JsonString(f.table)
              << ",\"key\":" << object(f.key) << ",\"values\":" << object(f.values) << "}\n";
  }
  std::cout.flush();
  constexpr int kExitUnsound = 1;
  return kExitUnsound;
}

int HandleErrorCommand(const Options& o) {
  constexpr char kForm[] = "handle-error takes NUMBER [DESCRIPTION] [--times N] [--press BUTTON]";
  std::vector<std::string> positional;
  int64_t times = 1;
  std::optional<Answer> press = o.press;
  bool options_end = false;
  for (size_t i = 1; i < o.rest.size(); ++i) {
    const std::string& a = o.rest[i];
    if (options_end || a.rfind("--", 0) != 0) {
      positional.push_back(a);
    } else if (a == "--") {
      options_end = true;  // a DESCRIPTION that itself starts with "--" follows
    } else if (a == "--times" || a == "--press") {
      if (i + 1 >= o.rest.size()) throw UsageError{a + " needs a value"};
      const std::string& v = o.rest[++i];
      if (a == "--times") {
        auto n = ParseInteger(v, 1, INT32_MAX);
        if (!n) throw UsageError{"--times must be a positive integer, got '" + v + "'"};
        times = *n;
      } else {
        Answer answer;
        if (!ParseAnswer(v, &answer)) throw UsageError{"unknown button '" + v + "'"};
        press = answer;
      }
    } else {
      // Never a DESCRIPTION: a mistyped or misplaced option would otherwise
      // be shown as the failure's text.
      throw UsageError{"unknown option '" + a + "' of handle-error; " + kForm};
    }
  }
  if (positional.empty() || positional.size() > 2) throw UsageError{kForm};
  auto number = ParseInteger(positional[0], INT32_MIN, INT32_MAX);
  if (!number) throw UsageError{"NUMBER must be an integer, got '" + positional[0] + "'"};
  const std::string description = positional.size() > 1 ? positional[1] : "";
  for (int64_t i = 0; i < times; ++i) {
    RecordingBox box(press);
    const ErrType answer = HandleError(static_cast<int32_t>(*number), description, box);
    std::cout << "{\"result\":" << JsonString(ErrTypeName(answer))
              << ",\"value\":" << static_cast<int32_t>(answer) << ",\"messages\":" << box.Json()
              << "}" << std::endl;
  }
  return kExitOk;
}

int LoginErrorTextCommand(const Options& o) {
  if (o.rest.size() != 2) throw UsageError{"login-error-text takes one CODE"};
  auto code = ParseInteger(o.rest[1], INT16_MIN, INT16_MAX);
  if (!code)
    throw UsageError{"CODE must be an integer from -32768 to 32767, got '" + o.rest[1] + "'"};
  std::cout << "{\"code\":" << *code
            << ",\"text\":" << JsonString(LoginErrorText(static_cast<int16_t>(*code))) << "}"
            << std::endl;
  return kExitOk;
}

constexpr char kComponentLibrary[] = "libBrelStock.so.1";

// Registers the libBrelStock installed beside this command (found on its
// run path), through the library's own entry points, as any installer
// would. The library is loaded only here: every other command has the
// service linked in, and loading a second copy at every start cost a short
// call a third of its time.
int RegisterCommand(const Options& o, bool add) {
  if (o.rest.size() != 1) throw UsageError{o.rest[0] + " takes no arguments"};
  char registry[4096];
  char error[1024];
  if (quorstock_registry_path(registry, sizeof registry, error, sizeof error) != QUORSTOCK_OK) {
    std::cerr << "quorstock: " << o.rest[0] << ": " << error << "\n";
    return kExitFailed;
  }
  void* library = dlopen(kComponentLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::cerr << "quorstock: " << o.rest[0] << ": " << dlerror() << "\n";
    return kExitFailed;
  }
  using Registration = quorstock_status (*)(const char*);
  using LastError = const char* (*)();
  using GetClassObject = quorstock_status (*)(const char*, const quorstock_class_object**);
  const auto registration = reinterpret_cast<Registration>(
      dlsym(library, add ? "quorstock_register_server" : "quorstock_unregister_server"));
  const auto last_error = reinterpret_cast<LastError>(dlsym(library, "quorstock_last_error"));
  const auto get_class_object =
      reinterpret_cast<GetClassObject>(dlsym(library, "quorstock_get_class_object"));
  if (registration == nullptr || last_error == nullptr || get_class_object == nullptr) {
    std::cerr << "quorstock: " << o.rest[0] << ": " << kComponentLibrary
              << " lacks the registration entry points\n";
    return kExitFailed;
  }
  if (registration(registry) != QUORSTOCK_OK) {
    std::cerr << "quorstock: " << o.rest[0] << ": " << last_error() << "\n";
    return kExitFailed;
  }
  const quorstock_class_object* component = nullptr;
  get_class_object(QUORSTOCK_CLSID, &component);
  std::cout << "{\"" << (add ? "registered" : "unregistered")
            << "\":" << JsonString(QUORSTOCK_PROGID) << ",\"clsid\":" << JsonString(QUORSTOCK_CLSID)
            << ",\"library\":" << JsonString(component ? component->library_path : "")
            << ",\"registry\":" << JsonString(registry) << "}" << std::endl;
  return kExitOk;
}

int Run(int argc, char** argv) {
  try {
    Options o = ParseOptions(argc, argv);
    const std::string& command = o.rest[0];
    try {
      if (command == "help") {
        std::cout << kUsage;
        return kExitOk;
      }
      if (command == "ops") {
        if (o.rest.size() > 1) throw UsageError{"ops takes no arguments"};
        std::cout << OpsJson() << std::endl;
        return kExitOk;
      }
      if (command == "call") return Call(o);
      if (command == "init") return Init(o);
      if (command == "check") return CheckCommand(o);
      if (command == "handle-error") return HandleErrorCommand(o);
      if (command == "login-error-text") return LoginErrorTextCommand(o);
      if (command == "register" || command == "unregister") {
        return RegisterCommand(o, command == "register");
      }
      throw UsageError{"unknown command '" + command + "' (try quorstock help)"};
    } catch (const Failure& f) {
      // Only opening the target fails outside an operation's own answer.
      std::cerr << "quorstock: " << f.description() << "\n";
      return kExitTarget;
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
