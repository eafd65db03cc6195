// Hostile values in every parameter of every operation of the operation
// table, on every test engine: quotes, comment markers, brackets, wildcards,
// Unicode and control characters, long texts, embedded NUL, extreme ids and
// doubles that are no ordinary numbers, arguments of the wrong kind or count.
// Each call keeps to the statements the operation runs for ordinary values,
// leaves every table as it was when it shows a failure or refuses, stores
// finite numbers only, and otherwise answers exactly as for an ordinary
// unknown code or id. The command gets malformed words of every parameter
// type.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorstock/dispatch.h"
#include "quorstock/failure.h"
#include "schema/schema.h"
#include "tests/test_support.h"

namespace quorstock::testing {
namespace {

// The fixture's base names a ParamType of its own (the engine).
using PT = quorstock::ParamType;

// Each table's rows as texts (one per cell, sorted), and under "" the names
// of all tables the database holds.
using Rows = std::vector<std::vector<std::string>>;
using Snapshot = std::map<std::string, Rows>;

struct Outcome {
  int refused_by_binding = 0;  // the number BindArguments refused the arguments with
  int thrown = 0;              // the number of a Failure that left the call
  std::string thrown_text;
  Value result;
  std::vector<Value> written;  // the written parameters on return
  std::vector<RecordingMessageBox::Message> messages;
  std::vector<std::string> statements;  // transaction controls left out
  Snapshot after;
  bool changed = false;
  bool failed() const { return thrown != 0 || !messages.empty(); }
};

// A value for one parameter that is none of the values a host normally
// passes.
struct Hostile {
  std::string label;
  Argument argument;
  // The binding must refuse it with this number, before anything runs.
  int binding_number = 0;
  // The ordinary value it must behave like (an unknown code or id, or 0).
  std::optional<Value> control;
  // The server may refuse it with a failure shown: PostgreSQL stores no
  // NUL, and neither PostgreSQL nor MariaDB a byte that is not UTF-8 (the
  // kit refuses a NUL on every ODBC engine before the driver sees it).
  bool server_may_refuse = false;
  // Longer than the narrowest code column: every engine refuses to store it
  // (3163), while a call that only reads takes it for an unknown code.
  bool longer_than_a_column = false;
};

constexpr char kUnknownCode[] = "ZQ9";
constexpr int32_t kUnknownId = 999;

std::vector<Hostile> HostileTexts() {
  const auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Text {
    const char* label;
    std::string text;
    bool server_may_refuse = false;
  };
  const std::vector<Text> texts = {
      {"single quote", "'"},
      {"two single quotes", "''"},
      {"a statement after a quote", "'; DROP TABLE Inventory;--"},
      {"a code and a quote", "A01'"},
      {"a code and a comment", "A01--"},
      {"line comment", "--"},
      {"block comment start", "/*"},
      {"block comment end", "*/"},
      {"closing bracket", "]"},
      {"opening bracket", "["},
      {"a bracketed table name", "[Inventory]"},
      {"double quote", "\""},
      {"semicolon", ";"},
      {"percent", "%"},
      {"underscore", "_"},
      {"a code with a wildcard", "A0_"},
      {"a code prefix with a wildcard", "A%"},
      {"backslash", "\\"},
      {"backslash and quote", "\\'"},
      {"accented letters", "Äöü-é"},
      {"CJK", "仓库一"},
      {"emoji", "📦😀"},
      {"right-to-left mark", "\u200F01"},
      {"right-to-left override", "\u202E10A"},
      {"U+0001", "\x01"},
      {"zero-width space", "\u200B"},
      {"a code and U+0001", "A01\x01"},
      {"a code and a zero-width space", "A01\u200B"},
      {"a code with a combining accent", "A\u030101"},
      {"10,000 letters", std::string(10000, 'x')},
      {"10,000 CJK characters", repeat("库", 10000)},
      {"10,000 quotes", std::string(10000, '\'')},
      {"embedded NUL", std::string("A01\0X", 5), true},
      {"NUL alone", std::string(1, '\0'), true},
      {"bytes that are not UTF-8", "\xff\xfe", true},
      {"an encoded surrogate", "\xed\xa0\x80", true},
  };
  // The narrowest code column (the warehouse) holds 20 characters.
  const auto beyond_every_column = [](const std::string& text) {
    size_t characters = 0;
    for (unsigned char c : text) characters += (c & 0xC0) != 0x80 ? 1 : 0;
    return characters > 20;
  };
  std::vector<Hostile> out;
  for (const auto& t : texts) {
    out.push_back({t.label, Argument{Value(t.text), nullptr}, 0, Value(kUnknownCode),
                   t.server_may_refuse, beyond_every_column(t.text)});
  }
  // The empty text means "none" or "every" for some codes: no control.
  out.push_back({"empty text", Argument{Value(std::string()), nullptr}, 0, std::nullopt, false});
  return out;
}

std::vector<Hostile> HostileDoubles() {
  using L = std::numeric_limits<double>;
  std::vector<Hostile> out;
  const auto add = [&](const char* label, double d, std::optional<Value> control = std::nullopt) {
    out.push_back({label, Argument{Value(d), nullptr}, 0, std::move(control), false});
  };
  add("NaN", L::quiet_NaN());
  add("infinity", L::infinity());
  add("minus infinity", -L::infinity());
  add("minus zero", -0.0, Value(0.0));
  add("1e308", 1e308);
  add("-1e308", -1e308);
  add("the largest double", 1.7976931348623157e308);
  add("the lowest double", -1.7976931348623157e308);
  add("the smallest denormal", L::denorm_min());
  add("1e-300", 1e-300);
  return out;
}

std::vector<Hostile> HostileIds(PT type) {
  std::vector<Hostile> out;
  const bool narrow = type == PT::kInt16;
  const auto add = [&](const char* label, int32_t i) {
    if (narrow) {
      // A check style is 0 or anything else.
      out.push_back({label, Argument{Value(static_cast<int16_t>(i)), nullptr}, 0,
                     Value(static_cast<int16_t>(i == 0 ? 0 : 1)), false});
    } else {
      out.push_back({label, Argument{Value(i), nullptr}, 0, Value(kUnknownId), false});
    }
  };
  add("0", 0);
  add("-1", -1);
  add("the largest 16-bit id", std::numeric_limits<int16_t>::max());
  add("the lowest 16-bit id", std::numeric_limits<int16_t>::min());
  const auto beyond = [&](const char* label, Value v) {
    out.push_back({label, Argument{std::move(v), nullptr}, kOverflow, std::nullopt, false});
  };
  if (narrow) {
    beyond("the largest 32-bit id", Value(std::numeric_limits<int32_t>::max()));
    beyond("the lowest 32-bit id", Value(std::numeric_limits<int32_t>::min()));
  } else {
    add("the largest 32-bit id", std::numeric_limits<int32_t>::max());
    add("the lowest 32-bit id", std::numeric_limits<int32_t>::min());
    beyond("2^31", Value(2147483648.0));
    beyond("-2^31-1", Value(-2147483649.0));
  }
  beyond("NaN", Value(std::numeric_limits<double>::quiet_NaN()));
  beyond("infinity", Value(std::numeric_limits<double>::infinity()));
  return out;
}

// Values of the wrong kind, refused by the binding for every parameter type.
std::vector<Hostile> WrongKinds(PT type, const std::shared_ptr<Kit>& kit) {
  if (type == PT::kObject) {
    return {{"a text where the kit belongs", Argument{Value("kit"), nullptr}, kTypeMismatch},
            {"Null where the kit belongs", Argument{Value::Null(), nullptr}, kTypeMismatch},
            {"nothing where the kit belongs", Argument{}, kTypeMismatch}};
  }
  std::vector<Hostile> out = {
      {"a kit", Argument{Value(), kit}, kTypeMismatch},
      {"Null", Argument{Value::Null(), nullptr}, kInvalidUseOfNull},
  };
  if (type != PT::kText) {
    out.push_back({"a statement as a number", Argument{Value("1; DROP TABLE Inventory"), nullptr},
                   kTypeMismatch});
    out.push_back({"a hexadecimal text", Argument{Value("0x10"), nullptr}, kTypeMismatch});
  }
  return out;
}

// An ordinary value for a parameter, by name where the name tells more than
// the type. A parameter the table gains later gets one by its type.
Value Ordinary(const std::string& op, const ParamSpec& p) {
  if (p.name == "strWhCode" || p.name == "strcWhCode") return Value("01");
  if (p.name == "strInvCode") return Value("A01");
  if (p.name == "strFree1" || p.name == "strFree2") return Value(std::string());
  if (p.name == "cSysId") return Value("AA");
  if (p.name == "cName") return Value("iNumDecDgt");
  // Inbound row 502 has no register row yet, so the register appends one.
  if (p.name == "lngInVouchID") return Value(op == "ModifyMainBatch" ? 502 : 501);
  if (p.name == "dblQuantity") return Value(1.0);
  switch (p.type) {
    case PT::kText:
      return Value("01");
    case PT::kDouble:
      return Value(0.0);
    case PT::kBoolean:
      return Value(false);
    case PT::kInt16:
      return Value(int16_t{0});
    case PT::kInt32:
      return Value(1);
    case PT::kObject:
      break;
  }
  return Value();
}

// Other ordinary values of each type: together with the above, the calls
// whose statements are all the statements an operation runs.
std::vector<Value> OtherOrdinary(PT type) {
  switch (type) {
    case PT::kText:
      return {Value(std::string()), Value(kUnknownCode), Value("B01")};
    case PT::kDouble:
      return {Value(0.0), Value(-1.0), Value(2.5), Value(1000.0)};
    case PT::kBoolean:
      return {Value(true), Value(false)};
    case PT::kInt16:
      return {Value(int16_t{0}), Value(int16_t{1})};
    case PT::kInt32:
      return {Value(kUnknownId), Value(503)};
    case PT::kObject:
      break;
  }
  return {};
}

// The check of stock limits shows a failed sum of the available stock and
// goes on as if none were available, as hosts have always seen it.
bool GoesOnAfterAFailedSum(const OperationSpec& op) { return op.name == "CheckSafeLowTopStock"; }

// The operations that pass their failures on rather than show them.
bool PassesFailuresOn(const OperationSpec& op) {
  return op.name == "GetInformation" || op.params.empty();
}

Value Neutral(PT type) {
  switch (type) {
    case PT::kBoolean:
      return Value(false);
    case PT::kInt16:
      return Value(int16_t{0});
    case PT::kInt32:
      return Value(0);
    case PT::kDouble:
      return Value(0.0);
    case PT::kText:
      return Value(std::string());
    case PT::kObject:
      break;
  }
  return Value();
}

bool SameValue(const Value& a, const Value& b) {
  if (a.kind() == Value::Kind::kDouble && b.kind() == Value::Kind::kDouble) {
    return a.AsDouble() == b.AsDouble() || (std::isnan(a.AsDouble()) && std::isnan(b.AsDouble()));
  }
  return a == b;
}

std::string Show(const Value& v) {
  if (v.IsNull()) return "Null";
  if (v.IsEmpty()) return "Empty";
  if (v.kind() == Value::Kind::kDouble) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v.AsDouble());
    return buf;
  }
  std::string text = v.ToText();
  return text.size() > 60 ? text.substr(0, 60) + "..." : text;
}

class HostileInputTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    if (HasFatalFailure()) return;
    // Thousands of commits on a file nobody needs to survive a crash.
    if (engine_ == EngineKind::kSqlite) Exec("PRAGMA synchronous=OFF");
    Watch(*kit_);
    Seed();
    seed_ = Dump();
  }

  void Watch(Kit& kit) {
    kit.connection().SetTrace([this](const TraceEvent& e) {
      if (capturing_ && !e.control) captured_.push_back(e.sql);
    });
  }

  void Seed() {
    const char* inv =
        "INSERT INTO Inventory (cInvCode, cInvName, bInvBatch, iInvExchRate, iTopSum, iLowSum, "
        "iSafeNum) VALUES (?,?,?,?,?,?,?)";
    Exec(inv, {"A01", "Bolt", 0, kNull, 500.0, 20.0, 50.0});
    Exec(inv, {"B01", "Paint", 1, 4.0, 200.0, 10.0, 30.0});
    Exec(inv, {"C01", "Wire", 1, kNull, kNull, kNull, kNull});
    const char* stock =
        "INSERT INTO CurrentStock (cWhCode, cInvCode, cFree1, cFree2, iQuantity, iNum, "
        "fOutQuantity, fOutNum, fInQuantity, fInNum) VALUES (?,?,?,?,?,?,?,?,?,?)";
    Exec(stock, {"01", "A01", kNull, kNull, 120.0, kNull, 15.0, kNull, 40.0, kNull});
    Exec(stock, {"01", "B01", "red", kNull, 36.0, 9.0, 4.0, 1.0, kNull, kNull});
    Exec(stock, {"01", "C01", kNull, "L", 250.75, kNull, kNull, kNull, kNull, kNull});
    Exec(
        "INSERT INTO ST_WareHouseWarnInfoView (cWhCode, cInvCode, iTopSum, iLowSum, iSafeNum) "
        "VALUES (?,?,?,?,?)",
        {"01", "A01", 150.0, 30.0, 60.0});
    const char* rd =
        "INSERT INTO RdRecords (AutoID, cInvCode, iQuantity, iNum, iSOutQuantity, iSoutNum) "
        "VALUES (?,?,?,?,?,?)";
    Exec(rd, {501, "B01", 40.0, 10.0, 4.0, 1.0});
    Exec(rd, {502, "B01", 12.0, 3.0, kNull, kNull});
    Exec(rd, {503, "C01", 300.0, kNull, 49.25, kNull});
    const char* batch =
        "INSERT INTO MainBatch (RdID, cWhCode, cInvCode, cFree1, cFree2, bIsNull) "
        "VALUES (?,?,?,?,?,?)";
    Exec(batch, {501, "01", "B01", "red", kNull, 0});
    Exec(batch, {503, "01", "C01", kNull, "L", 0});
  }

  void Reseed() {
    for (const char* table :
         {"MainBatch", "RdRecords", "ST_WareHouseWarnInfoView", "CurrentStock", "Inventory"}) {
      Exec(std::string("DELETE FROM ") + table);
    }
    Seed();
  }

  // Every table as text. Generated row numbers are left out: a reseeded
  // server table numbers its rows afresh. Numbers are compared as doubles,
  // whatever type the engine reads them as; a number that is not finite
  // fails the test where it is found.
  Snapshot Dump() {
    Snapshot s;
    Statement catalog(engine_ == EngineKind::kSqlite
                          ? "SELECT name FROM sqlite_master WHERE type="
                          : "SELECT table_name FROM information_schema.tables WHERE table_schema=");
    catalog.Code(engine_ == EngineKind::kSqlite ? "table" : "public");
    auto names = kit_->OpenRecordset(catalog);
    Rows& tables = s[""];
    for (; !names->Eof(); names->MoveNext()) {
      std::string name = names->Fields(0).ToText();
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      tables.push_back({name});
    }
    std::sort(tables.begin(), tables.end());
    for (const std::string& table : AccountTables()) {
      auto rs = kit_->OpenRecordset(Statement("SELECT * FROM ") << table);
      Rows& rows = s[table];
      for (; !rs->Eof(); rs->MoveNext()) {
        std::vector<std::string> row;
        for (int i = 0; i < rs->FieldCount(); ++i) {
          std::string column = rs->FieldName(i);
          for (char& c : column) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (column == "autoid" && table != "RdRecords") continue;
          const Value& v = rs->Fields(i);
          if (v.IsNumeric() || v.kind() == Value::Kind::kBoolean) {
            const double d = v.ToDouble();
            EXPECT_TRUE(std::isfinite(d)) << table << "." << column << " holds " << d;
            char buf[40];
            std::snprintf(buf, sizeof buf, "N:%.17g", d == 0 ? 0.0 : d);
            row.push_back(buf);
          } else if (v.IsNull()) {
            row.push_back("NULL");
          } else {
            row.push_back("T:" + v.ToText());
          }
        }
        rows.push_back(std::move(row));
      }
      std::sort(rows.begin(), rows.end());
    }
    return s;
  }

  // One call through the operation table on the seeded account, with what
  // it returned, wrote, showed and ran and the tables afterwards; the seed
  // is restored when the call changed it.
  Outcome Call(const OperationSpec& op, std::vector<Argument> args) {
    Outcome o;
    std::vector<Argument> probe = args;
    try {
      BindArguments(op, probe);
    } catch (const Failure& f) {
      o.refused_by_binding = f.number();
    }
    box_->messages.clear();
    captured_.clear();
    capturing_ = true;
    try {
      o.result = Invoke(*stock_, op, args);
    } catch (const Failure& f) {
      o.thrown = f.number();
      o.thrown_text = f.description();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "an exception escaped " << op.name << ": " << e.what();
    }
    capturing_ = false;
    o.statements = captured_;
    o.messages = box_->messages;
    for (size_t i = 0; i < op.params.size() && i < args.size(); ++i) {
      if (op.params[i].written) o.written.push_back(args[i].value);
    }
    if (op.name == "Init") {
      EXPECT_TRUE(stock_->Init(kit_));
      box_->messages.clear();
    }
    o.after = Dump();
    o.changed = o.after != seed_;
    if (o.changed) {
      Reseed();
      EXPECT_TRUE(Dump() == seed_) << "the seed did not come back after " << op.name;
    }
    return o;
  }

  std::vector<Argument> OrdinaryArguments(const OperationSpec& op) {
    std::vector<Argument> args;
    for (const auto& p : op.params) {
      args.push_back(p.type == PT::kObject ? Argument{Value(), kit_}
                                           : Argument{Ordinary(op.name, p), nullptr});
    }
    return args;
  }

  bool capturing_ = false;
  std::vector<std::string> captured_;
  Snapshot seed_;
};

// `rows` with every cell that is `from` replaced by `to`, sorted again.
Snapshot Replaced(Snapshot s, const std::string& from, const std::string& to) {
  for (auto& [table, rows] : s) {
    for (auto& row : rows) {
      for (auto& cell : row) {
        if (cell == from) cell = to;
      }
    }
    std::sort(rows.begin(), rows.end());
  }
  return s;
}

// The rows only one of `a` and `b` holds, for a failure message.
std::string Difference(const Snapshot& a, const Snapshot& b) {
  std::string out;
  const auto show = [](const std::vector<std::string>& row) {
    std::string line;
    for (const auto& cell : row) line += (line.empty() ? "" : " | ") + cell.substr(0, 40);
    return line;
  };
  for (const auto& [table, rows] : a) {
    const Rows& other = b.count(table) ? b.at(table) : Rows{};
    for (const auto& row : rows) {
      if (std::find(other.begin(), other.end(), row) == other.end()) {
        out += "  only after the call, " + table + ": " + show(row) + "\n";
      }
    }
    for (const auto& row : other) {
      if (std::find(rows.begin(), rows.end(), row) == rows.end()) {
        out += "  only expected, " + table + ": " + show(row) + "\n";
      }
    }
  }
  return out;
}

std::string CellOf(const Value& v) {
  if (v.kind() == Value::Kind::kText) return "T:" + v.AsText();
  char buf[40];
  std::snprintf(buf, sizeof buf, "N:%.17g", v.ToDouble());
  return buf;
}

TEST_P(HostileInputTest, EveryParameterOfEveryOperationWithstandsHostileValues) {
  // An account without tables, for the kit parameter.
  ScratchDatabase empty_database(engine_);
  ConnectionOptions create;
  create.create_if_missing = true;
  auto empty_kit = Kit::Open(empty_database.target(), create);
  Watch(*empty_kit);

  std::map<std::string, int> tried;
  int total = 0;
  int refused_by_binding = 0;  // refused before the operation ran
  int shown = 0;               // the operation showed (or passed on) a failure
  int compared = 0;            // answered exactly as for an ordinary value
  for (const OperationSpec& op : Operations()) {
    SCOPED_TRACE(op.name);
    tried[op.name] = 0;
    const std::vector<Argument> ordinary = OrdinaryArguments(op);

    // The statements of ordinary calls, and their outcomes, which hostile
    // values are compared with.
    std::set<std::string> statements;
    std::map<std::pair<size_t, std::string>, Outcome> ordinary_outcomes;
    auto remember = [&](const Outcome& o) {
      statements.insert(o.statements.begin(), o.statements.end());
    };
    remember(Call(op, ordinary));
    for (size_t i = 0; i < op.params.size(); ++i) {
      for (const Value& v : OtherOrdinary(op.params[i].type)) {
        std::vector<Argument> args = ordinary;
        args[i].value = v;
        Outcome o = Call(op, args);
        remember(o);
        ordinary_outcomes.emplace(std::make_pair(i, CellOf(v)), std::move(o));
      }
    }

    auto check = [&](size_t param, const Hostile& h, std::vector<Argument> args) {
      SCOPED_TRACE((param < op.params.size() ? op.params[param].name : std::string("count")) +
                   ": " + h.label);
      ++tried[op.name];
      ++total;
      const Outcome o = Call(op, args);
      for (const std::string& sql : o.statements) {
        EXPECT_TRUE(statements.count(sql)) << "a statement no ordinary call runs: " << sql;
      }
      EXPECT_TRUE(o.after.at("") == seed_.at("")) << "tables were dropped or added";
      if (h.binding_number != 0) {
        ++refused_by_binding;
        EXPECT_EQ(o.refused_by_binding, h.binding_number);
        EXPECT_EQ(o.thrown, h.binding_number) << o.thrown_text;
        EXPECT_FALSE(o.thrown_text.empty());
        EXPECT_TRUE(o.statements.empty()) << "a refused call ran " << o.statements.front();
        EXPECT_FALSE(o.changed);
        return;
      }
      ASSERT_EQ(o.refused_by_binding, 0);
      if (o.thrown != 0) {
        EXPECT_TRUE(PassesFailuresOn(op)) << "Failure " << o.thrown << " left the operation";
        EXPECT_FALSE(o.thrown_text.empty());
      }
      for (const auto& m : o.messages) EXPECT_FALSE(m.text.empty()) << "an empty message";
      if (o.failed()) {
        if (o.thrown == 0 && !GoesOnAfterAFailedSum(op)) {
          EXPECT_TRUE(SameValue(o.result, Neutral(op.result)))
              << "a failure was shown, yet the result is " << Show(o.result) << ": "
              << o.messages.front().text;
        }
        EXPECT_FALSE(o.changed) << "a failure was shown, yet the tables changed: "
                                << (o.messages.empty() ? o.thrown_text : o.messages.front().text);
      }
      if (o.result.kind() == Value::Kind::kBoolean && !o.result.AsBool()) {
        EXPECT_FALSE(o.changed) << "refused, yet the tables changed";
      }
      if (o.result.kind() == Value::Kind::kDouble) {
        EXPECT_TRUE(std::isfinite(o.result.AsDouble())) << Show(o.result);
      }
      size_t w = 0;
      for (size_t i = 0; i < op.params.size(); ++i) {
        if (!op.params[i].written) continue;
        const Value& out = o.written[w++];
        if (out.kind() == Value::Kind::kDouble && !std::isfinite(out.AsDouble())) {
          EXPECT_TRUE(i == param && SameValue(out, args[i].value))
              << op.params[i].name << " written as " << Show(out);
        }
      }
      shown += o.failed() ? 1 : 0;
      if (!h.control) return;
      const bool refused_by_server =
          h.server_may_refuse && engine_ != EngineKind::kSqlite && o.failed();
      if (refused_by_server) return;
      const int number = o.messages.empty() ? o.thrown : o.messages.front().number;
      if (h.longer_than_a_column && number == kValueTooLong) return;
      ++compared;
      const auto found = ordinary_outcomes.find({param, CellOf(*h.control)});
      const Outcome& c = found != ordinary_outcomes.end() ? found->second : Call(op, [&] {
        std::vector<Argument> a = ordinary;
        a[param].value = *h.control;
        return a;
      }());
      EXPECT_EQ(o.thrown, c.thrown) << o.thrown_text << " / " << c.thrown_text;
      EXPECT_TRUE(SameValue(o.result, c.result))
          << "result " << Show(o.result) << ", for " << Show(*h.control) << " " << Show(c.result);
      ASSERT_EQ(o.written.size(), c.written.size());
      for (size_t i = 0; i < o.written.size(); ++i) {
        EXPECT_TRUE(
            SameValue(o.written[i], c.written[i]) ||
            (SameValue(o.written[i], args[param].value) && SameValue(c.written[i], *h.control)))
            << "written " << Show(o.written[i]) << ", for " << Show(*h.control) << " "
            << Show(c.written[i]);
      }
      EXPECT_EQ(o.messages.size(), c.messages.size())
          << (o.messages.empty() ? c.messages.front().text : o.messages.front().text);
      // A code or id the call stores is stored as given.
      const PT type = op.params[param].type;
      const Snapshot expected =
          type == PT::kText || type == PT::kInt32
              ? Replaced(c.after, CellOf(*h.control), CellOf(args[param].value))
              : c.after;
      EXPECT_TRUE(o.after == expected)
          << "the tables differ from those after a call with " << Show(*h.control) << ":\n"
          << Difference(o.after, expected);
    };

    for (size_t i = 0; i < op.params.size(); ++i) {
      const ParamSpec& p = op.params[i];
      std::vector<Hostile> hostile = WrongKinds(p.type, kit_);
      std::vector<Hostile> more;
      switch (p.type) {
        case PT::kText:
          more = HostileTexts();
          break;
        case PT::kDouble:
          more = HostileDoubles();
          break;
        case PT::kInt16:
        case PT::kInt32:
          more = HostileIds(p.type);
          break;
        case PT::kBoolean:
          break;
        case PT::kObject:
          more.push_back({"a kit of a database without account tables",
                          Argument{Value(), empty_kit}, 0, std::nullopt, false});
          break;
      }
      hostile.insert(hostile.end(), more.begin(), more.end());
      for (const Hostile& h : hostile) {
        std::vector<Argument> args = ordinary;
        args[i] = h.argument;
        check(i, h, args);
      }
    }

    // One argument too many, and one too few.
    std::vector<Argument> too_many = ordinary;
    too_many.push_back(Argument{Value(1), nullptr});
    check(op.params.size(), Hostile{"one argument too many", {}, kWrongArgCount}, too_many);
    size_t required = 0;
    for (const auto& p : op.params) required += p.optional ? 0 : 1;
    if (required > 0) {
      std::vector<Argument> too_few(ordinary.begin(), ordinary.begin() + (required - 1));
      check(op.params.size(), Hostile{"one argument too few", {}, kWrongArgCount}, too_few);
    }
  }

  std::string line = "hostile inputs on " + EngineKindName(engine_) + ": " + std::to_string(total) +
                     " calls over " + std::to_string(tried.size()) + " operations, " +
                     std::to_string(refused_by_binding) + " refused by the binding, " +
                     std::to_string(shown) + " showing a failure, " + std::to_string(compared) +
                     " answered as for an ordinary value (";
  bool first = true;
  for (const auto& [name, n] : tried) {
    line += (first ? "" : ", ") + name + " " + std::to_string(n);
    first = false;
  }
  std::cout << line << ")" << std::endl;
}

INSTANTIATE_ENGINE_TESTS(HostileInputTest);

// A word of the command for an ordinary value.
std::string Word(const Value& v) {
  if (v.kind() == Value::Kind::kBoolean) return v.AsBool() ? "true" : "false";
  if (v.kind() == Value::Kind::kDouble) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v.AsDouble());
    return buf;
  }
  return v.ToText();
}

// Words beyond what the command's parameter types take, in the first
// parameter of each type in the table: a malformed word is a usage error
// (exit 2, one line naming the parameter), never a crash; a word that is a
// number after all is taken or refused the same way.
TEST(HostileCommandTest, MalformedWordsOfEveryParameterTypeAreUsageErrors) {
  TempDir dir;
  const std::string db = dir.File("account.db");
  ASSERT_EQ(RunQuorstock("--db " + ShellQuote(db) + " init --demo").code, 0);
  const std::string digits(100000, '9');
  const std::string zeros(100000, '0');
  const std::vector<std::string> not_numbers = {"nan",
                                                "NaN",
                                                "inf",
                                                "-inf",
                                                "infinity",
                                                "0x10",
                                                "-0x1",
                                                "1e",
                                                "1e+",
                                                ".",
                                                "-",
                                                "--",
                                                "--5",
                                                "+-5",
                                                "",
                                                " 1",
                                                "1 ",
                                                "1,5",
                                                "1.2.3",
                                                "1e5.5",
                                                "1_000",
                                                "\xd9\xa1" /* Arabic 1 */,
                                                "1;DROP TABLE Inventory",
                                                "'1'"};
  struct Kind {
    PT type;
    std::vector<std::string> malformed;
    std::vector<std::string> extreme;  // taken, or refused as malformed
  };
  std::vector<Kind> kinds = {
      {PT::kInt32,
       {"4294967296", "2147483648", "-2147483649", "99999999999999999999", digits, "1e3", "1.5",
        "1.0"},
       {"-0", "+5", zeros + "1"}},
      {PT::kInt16, {"32768", "-32769", "65535", "2147483647", digits}, {"-0"}},
      {PT::kDouble,
       {"1e999", "-1e999", digits, "-" + digits},
       {"1e-999", "-0", "+5", "1e-320", "0." + zeros + "1", zeros + "1", "1e" + digits}},
      {PT::kBoolean, {"yes", "2", "truex", "0x1", "-2", "1.0"}, {}},
      {PT::kText, {}, {"-x", "--db", "--trace", "--press", "-", "--", ""}},
  };
  int runs = 0;
  for (Kind& kind : kinds) {
    if (kind.type != PT::kText) {
      kind.malformed.insert(kind.malformed.end(), not_numbers.begin(), not_numbers.end());
    }
    const OperationSpec* op = nullptr;
    size_t index = 0;
    for (const auto& candidate : Operations()) {
      for (size_t i = 0; i < candidate.params.size() && op == nullptr; ++i) {
        if (candidate.params[i].type == kind.type) {
          op = &candidate;
          index = i;
        }
      }
      if (op != nullptr) break;
    }
    ASSERT_NE(op, nullptr) << ParamTypeName(kind.type);
    const ParamSpec& p = op->params[index];
    const auto run = [&](const std::string& word) {
      // After "--" every word is an argument, even one that reads like an
      // option.
      std::string args = "--db " + ShellQuote(db) + " call " + op->name + " --";
      for (size_t i = 0; i < op->params.size(); ++i) {
        if (op->params[i].type == PT::kObject) continue;
        args += " " + ShellQuote(i == index ? word : Word(Ordinary(op->name, op->params[i])));
      }
      ++runs;
      return RunQuorstock(args);
    };
    for (const std::string& word : kind.malformed) {
      SCOPED_TRACE(op->name + " " + p.name + " '" + word.substr(0, 40) + "'");
      const CommandRun r = run(word);
      EXPECT_EQ(r.code, 2) << r.out << r.err.substr(0, 200);
      EXPECT_TRUE(r.out.empty()) << r.out;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err.substr(0, 200);
      EXPECT_NE(r.err.find("argument " + p.name + " must be " + ParamTypeName(p.type)),
                std::string::npos)
          << r.err.substr(0, 200);
    }
    for (const std::string& word : kind.extreme) {
      SCOPED_TRACE(op->name + " " + p.name + " '" + word.substr(0, 40) + "'");
      const CommandRun r = run(word);
      if (r.code == 2) {
        EXPECT_NE(r.err.find("argument " + p.name), std::string::npos) << r.err.substr(0, 200);
      } else {
        EXPECT_EQ(r.code, 0) << r.err.substr(0, 200);
        EXPECT_EQ(r.out.rfind("{\"operation\":\"" + op->name + "\"", 0), 0u) << r.out;
      }
    }
  }
  std::cout << "hostile command words: " << runs << " runs" << std::endl;
}

// Mistyped and misshapen targets: a scheme is matched without regard to case;
// one we do not know, or a text that reads like a connection string, is
// refused before anything is opened or created, and no refusal, file name
// or printed target holds the password, whatever the target's form.
TEST(HostileTargetTest, MistypedTargetsCreateNothingAndShowNoSecret) {
  TempDir dir;
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  struct Case {
    std::string target;
    bool opens;
    std::string creates;  // the file an opening target makes
  };
  const std::vector<Case> cases = {
      {"odcb:Driver={PostgreSQL Unicode};Server=h;Uid=u;Pwd=secret;", false, ""},
      {"postgresql://u:secret@127.0.0.1:1/db?connect_timeout=1", false, ""},
      {"PostgreSQL://u:secret%zz@127.0.0.1:1/db", false, ""},
      {"postgres://u@127.0.0.1:1/db?password=secret&connect_timeout=1", false, ""},
      {"postgresql://u:secret@x@127.0.0.1:1/db", false, ""},
      {"postgresql://u:secret/x@127.0.0.1:1/db", false, ""},
      {"mysql://u:secret@h/db", false, ""},
      {"x:Pwd=secret", false, ""},
      {"Driver={PostgreSQL Unicode};Server=h;Uid=u;Pwd=secret;", false, ""},
      {"sqlite:Uid=u;Password=secret", false, ""},
      {"ODBC:Driver={no such driver};Pwd=secret", false, ""},
      {"Odbc:DSN=nosuch;PWD={sec;ret}", false, ""},
      {"MariaDB://u:secret@127.0.0.1:1/db?connect_timeout=1", false, ""},
      {"SQLite:upper.db", true, "upper.db"},
      {"sqlite:lower.db", true, "lower.db"},
      {"plain.db", true, "plain.db"},
  };
  ConnectionOptions create;
  create.create_if_missing = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string shown;
    try {
      auto kit = Kit::Open(c.target, create);
      EXPECT_TRUE(c.opens);
    } catch (const Failure& f) {
      EXPECT_FALSE(c.opens) << f.description();
      shown = f.description();
    }
    EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("sec;ret"), std::string::npos) << shown;
    EXPECT_EQ(DisplayTarget(c.target).find("secret"), std::string::npos);
    std::vector<std::string> made;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      made.push_back(entry.path().filename().string());
    }
    if (c.creates.empty()) {
      EXPECT_TRUE(made.empty()) << made.front();
    } else {
      EXPECT_EQ(made, std::vector<std::string>{c.creates});
    }
    for (const std::string& name : made) std::filesystem::remove(dir.path() / name);
  }
  // A file whose name starts like a scheme is still a file.
  Kit::Open("sqlite:odd:name.db", create);
  EXPECT_NO_THROW(Kit::Open("odd:name.db", ConnectionOptions{}));
  std::filesystem::current_path(before);

  // The command prints the refusal (its JSON answer, and the text on
  // standard error) and nothing else.
  const CommandRun r =
      RunQuorstock("--db " + ShellQuote("odcb:Driver={x};Pwd=secret") + " init --demo");
  EXPECT_NE(r.code, 0);
  EXPECT_TRUE(r.out.starts_with("{\"error\":{\"number\":3146,")) << r.out;
  EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("unknown target scheme 'odcb:'"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
}

// Making or opening an account where the system refuses it says why: a
// folder one may not write, and a folder on the way one may not enter,
// which SQLite reports as a missing file.
TEST(HostileTargetTest, AFolderTheSystemRefusesIsNamedAsSuch) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path locked = dir.path() / "locked";  // r-x: no new files
  const fs::path closed = dir.path() / "closed";  // ---: nothing inside reachable
  fs::create_directory(locked);
  fs::create_directories(closed / "ro");
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  // Root may write anywhere: the command runs as nobody there, for whom
  // the closed folder is as closed as for its owner.
  std::string prefix;
  if (geteuid() == 0) {
    fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(locked, fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setpriv";
    prefix = "--reuid=65534 --regid=65534 --clear-groups ";
  }
  fs::permissions(closed, fs::perms::none);
  const char* bin = std::getenv("QUORSTOCK_BIN");
  ASSERT_NE(bin, nullptr);
  struct Case {
    const char* label;
    fs::path file;
    const char* command;
  } cases[] = {
      {"init in a folder one may not write", locked / "a.db", "init --demo"},
      {"init below a folder one may not enter", closed / "ro" / "n.db", "init --demo"},
      {"a call below a folder one may not enter", closed / "ro" / "n.db",
       "call GetQuantity 01 A01 '' ''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string command = (prefix.empty() ? "" : "setpriv " + prefix) + ShellQuote(bin) +
                                " --db " + ShellQuote(c.file.string()) + " " + c.command +
                                " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    EXPECT_NE(pclose(pipe), 0);
    EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
    EXPECT_EQ(out.find("No such file"), std::string::npos) << out;
    EXPECT_EQ(out.find("no such file"), std::string::npos) << out;
  }
  fs::permissions(closed, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(locked / "a.db"));
  EXPECT_FALSE(fs::exists(closed / "ro" / "n.db"));
}

}  // namespace
}  // namespace quorstock::testing
