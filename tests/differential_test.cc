// Random sequences of postings, draws, take-backs, option changes and
// queries, run in step on every test engine: each answer (result, written
// arguments, messages shown) is compared between the engines, and the sums
// against a small model of the account. A divergence fails the test with
// its sequence minimised to the calls that still show it, printed as a
// replay script for the command.
//
// QUORSTOCK_DIFF_SEED=N repeats a run (every report names its seed);
// QUORSTOCK_DIFF_ROUNDS=N runs N sequences instead of the default;
// QUORSTOCK_DIFF_STRICT=1 counts answers on the binary side of an exact
// half (see Reading) as divergences too, instead of only listing them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/number_text.h"
#include "quorstock/cls_stock.h"
#include "quorstock/dispatch.h"
#include "quorstock/failure.h"
#include "quorstock/kit.h"
#include "schema/schema.h"
#include "stock/account_check.h"
#include "tests/code_fold.h"
#include "tests/test_support.h"

namespace quorstock::testing {
namespace {

using Json = nlohmann::json;

// ---- Minimisation ----

// Delta debugging: removes ever smaller chunks from `items` while `fails`
// still holds, down to single elements, so that no one element of the
// answer can be dropped. `fails(items)` must hold on entry; order is kept.
template <class T>
std::vector<T> Minimise(std::vector<T> items,
                        const std::function<bool(const std::vector<T>&)>& fails) {
  size_t parts = 2;
  while (items.size() >= 2) {
    const size_t chunk = (items.size() + parts - 1) / parts;
    bool reduced = false;
    for (size_t start = 0; start < items.size(); start += chunk) {
      std::vector<T> rest(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(start));
      rest.insert(
          rest.end(),
          items.begin() + static_cast<std::ptrdiff_t>(std::min(start + chunk, items.size())),
          items.end());
      if (fails(rest)) {
        items = std::move(rest);
        parts = std::max<size_t>(parts - 1, 2);
        reduced = true;
        break;
      }
    }
    if (reduced) continue;
    if (chunk == 1) break;
    parts = std::min(parts * 2, items.size());
  }
  return items;
}

// ---- Exact amounts ----

// Every generated amount has at most four decimals and at most 15
// significant digits, so the model keeps amounts exactly as integers of
// ten-thousandths.
using Fixed = int64_t;
constexpr int kFixedDecimals = 4;
constexpr Fixed kOne = 10000;

void NoOverflow(bool overflowed) {
  if (overflowed) throw std::overflow_error("model amount beyond 64 bits");
}
Fixed Plus(Fixed a, Fixed b) {
  Fixed r;
  NoOverflow(__builtin_add_overflow(a, b, &r));
  return r;
}
Fixed Minus(Fixed a, Fixed b) {
  Fixed r;
  NoOverflow(__builtin_sub_overflow(a, b, &r));
  return r;
}
Fixed Times(Fixed a, Fixed b) {
  Fixed r;
  NoOverflow(__builtin_mul_overflow(a, b, &r));
  return r;
}
Fixed Abs(Fixed a) { return a < 0 ? Minus(0, a) : a; }

std::string FixedText(Fixed f) {
  const bool negative = f < 0;
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(f) : static_cast<uint64_t>(f);
  std::string whole = std::to_string(magnitude / kOne);
  std::string decimals = std::to_string(magnitude % kOne);
  decimals.insert(0, kFixedDecimals - decimals.size(), '0');
  while (!decimals.empty() && decimals.back() == '0') decimals.pop_back();
  return (negative && magnitude != 0 ? "-" : "") + whole + (decimals.empty() ? "" : "." + decimals);
}

// The double nearest the amount, as a statement or an answer holds it.
double FixedToDouble(Fixed f) { return std::strtod(FixedText(f).c_str(), nullptr); }

// The amount a double argument stands for: its 15-digit text read exactly.
Fixed FixedOf(double x) {
  const std::string text = NumberText(x);
  Fixed whole = 0;
  Fixed decimals = 0;
  int places = -1;
  bool negative = false;
  for (char c : text) {
    if (c == '-') {
      negative = true;
    } else if (c == '.') {
      places = 0;
    } else if (c >= '0' && c <= '9') {
      if (places < 0) {
        whole = Plus(Times(whole, 10), c - '0');
      } else if (++places <= kFixedDecimals) {
        decimals = decimals * 10 + (c - '0');
      } else {
        throw std::invalid_argument("amount beyond the model's decimals: " + text);
      }
    } else {
      throw std::invalid_argument("amount beyond the model's range: " + text);
    }
  }
  for (int p = std::max(places, 0); p < kFixedDecimals; ++p) decimals *= 10;
  const Fixed f = Plus(Times(whole, kOne), decimals);
  return negative ? Minus(0, f) : f;
}

Fixed RoundHalfAway(Fixed f, Fixed step) {
  const Fixed magnitude = Abs(f);
  const Fixed rounded = Plus(magnitude, step / 2) / step * step;
  return f < 0 ? -rounded : rounded;
}

// Halves towards zero.
Fixed RoundHalfDown(Fixed f, Fixed step) {
  const Fixed magnitude = Abs(f);
  Fixed rounded = magnitude / step * step;
  if (magnitude - rounded > step / 2) rounded += step;
  return f < 0 ? -rounded : rounded;
}

// The amount read through its 15 significant digits, halves away from zero.
Fixed FifteenDigits(Fixed f) {
  int length = 0;
  for (Fixed m = Abs(f); m > 0; m /= 10) ++length;
  Fixed step = 1;
  for (int i = 15; i < length; ++i) step *= 10;
  return RoundHalfAway(f, step);
}

Fixed DigitStep(int digits) {
  Fixed step = 1;
  for (int i = std::clamp(digits, 0, kFixedDecimals); i < kFixedDecimals; ++i) step *= 10;
  return step;
}

// What the service shows for an exact amount at `digits` decimals: read
// through its 15 significant digits, then rounded, halves away from zero
// both times (`away`). The database adds figures in binary, and a sum that
// cancels (42.75 - 21.92 + 5.79 + 7.125 - 33.18) lands a hair to either
// side of its exact value; when that value lies exactly on a half of the
// last digit shown, the service may show it rounded towards zero instead
// (`down`). Elsewhere the two are the same.
struct Reading {
  Fixed away;
  Fixed down;
};
Reading Read(Fixed f, int digits) {
  f = FifteenDigits(f);
  return {RoundHalfAway(f, DigitStep(digits)), RoundHalfDown(f, DigitStep(digits))};
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// ---- The universe every sequence starts from ----

// The option texts of the three availability formulas an account may hold.
const char* const kFormulas[] = {
    "ISNULL(iQuantity,0)",
    "ISNULL(iQuantity,0)-ISNULL(fOutQuantity,0)+ISNULL(fInQuantity,0)",
    "ISNULL(iQuantity,0)-ISNULL(fOutQuantity,0)",
};
constexpr int kDefaultFormula = 2;

const Value kNullValue = Value::Null();

struct ItemRow {
  std::string code;
  int batch;
  Value rate, top, low, safe;
};
struct WarnRow {
  std::string wh, inv;
  Value top, low, safe;
};
struct StockSeed {
  std::string wh, inv;
  Value f1, f2, q, n, out_q, out_n, in_q, in_n;
};
struct InboundSeed {
  int32_t id;
  std::string inv;
  Value q, n, out_q, out_n;
};
struct BatchSeed {
  int32_t id;
  std::string wh, inv;
  Value f1, f2;
  int flag;
};

// Codes at and over their columns' widths (20, 60 and 120 characters): in
// single bytes, in three-byte characters, and over the width only by one
// trailing blank of each kind, which one server would cut off and store
// under the code at the width.
std::string Repeat(const std::string& unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}
const std::string kWideWarehouse = "wh-twenty-chars-1234";
const std::string kWideWarehouseCjk = Repeat("仓", 20);
const std::string kWideItem = "I" + Repeat("0123456789", 5) + "ABCDEFGHI";
const std::string kWideItemCjk = Repeat("品", 60);
const std::string kWideFree = Repeat("free-attr-", 12);
const char* const kBlanks[] = {" ", "\t", "\n", "\v", "\f", "\r"};

// Free attributes in both cases of letters beyond ASCII: pairs that
// PostgreSQL and MariaDB both take as one code (É/é, Ж/ж), that only
// PostgreSQL does (ẞ/ß, Ƀ/ƀ) and that only MariaDB does (σ/ς). SQLite
// folds ASCII letters only. Where engines fold a call's codes differently
// their answers are not compared with each other, only with the model of
// each engine.
const std::vector<std::string> kCasePairCodes = {
    "Été", "éTÉ", "Жa", "жA", "ẞ1", "ß1", "Ƀ", "ƀ", "σ", "ς",
};

// Characters, as the engines count a column's width.
size_t Characters(const std::string& utf8) {
  size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A plain item with item and warehouse limits; B01 batch-managed with a
// conversion rate; C01 batch-managed in one unit, without limits; D01 plain
// with a rate and limits of 0. Stock rows hold NULL and empty free
// attributes alike. Row 705 is large enough for draws whose sums sit at the
// 15th digit; 706 was received negative.
const std::vector<ItemRow> kItems = {
    {"A01", 0, kNullValue, 500.0, 20.0, 50.0},
    {"B01", 1, 4.0, 200.0, 10.0, 30.0},
    {"C01", 1, kNullValue, kNullValue, kNullValue, kNullValue},
    {"D01", 0, 2.5, 0.0, 0.0, 0.0},
    {kWideItem, 0, kNullValue, kNullValue, kNullValue, kNullValue},
    {kWideItemCjk, 0, kNullValue, kNullValue, kNullValue, kNullValue},
};
const std::vector<WarnRow> kWarnRows = {
    {"01", "A01", 150.0, 30.0, 60.0},
    {"02", "A01", 100.0, 10.0, 20.0},
    {"01", "B01", 50.0, kNullValue, kNullValue},
};
const std::vector<StockSeed> kStockSeeds = {
    {"01", "A01", kNullValue, kNullValue, 120.0, kNullValue, 15.0, kNullValue, 40.0, kNullValue},
    {"02", "A01", "", kNullValue, 80.5, kNullValue, kNullValue, kNullValue, kNullValue, kNullValue},
    {"01", "B01", "red", kNullValue, 36.0, 9.0, 4.0, 1.0, kNullValue, kNullValue},
    {"01", "B01", kNullValue, kNullValue, 12.0, 3.0, kNullValue, kNullValue, 8.0, 2.0},
    {"01", "C01", kNullValue, "L", 250.75, kNullValue, kNullValue, kNullValue, kNullValue,
     kNullValue},
    {"03", "D01", "red", "", 7.125, 2.5, 0.0, 0.0, 0.0, 0.0},
};
const std::vector<InboundSeed> kInboundSeeds = {
    {701, "B01", 40.0, 10.0, 4.0, 1.0},
    {702, "B01", 12.0, 3.0, kNullValue, kNullValue},
    {703, "C01", 300.0, kNullValue, 49.25, kNullValue},
    {704, "C01", 20.0, kNullValue, 20.0, kNullValue},
    {705, "C01", 200000000000000.0, kNullValue, kNullValue, kNullValue},
    {706, "B01", -8.0, -2.0, kNullValue, kNullValue},
};
const std::vector<BatchSeed> kBatchSeeds = {
    {701, "01", "B01", "red", kNullValue, 0},      {702, "01", "B01", kNullValue, kNullValue, 0},
    {703, "01", "C01", kNullValue, "L", 0},        {704, "01", "C01", kNullValue, "L", 1},
    {705, "02", "C01", kNullValue, kNullValue, 0},
};
constexpr int32_t kLargeRow = 705;
constexpr int32_t kUnknownRow = 799;

std::string SqlLiteral(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kEmpty:
    case Value::Kind::kNull:
      return "NULL";
    case Value::Kind::kText: {
      std::string quoted = "'";
      for (char c : v.AsText()) quoted += c == '\'' ? std::string("''") : std::string(1, c);
      return quoted + "'";
    }
    case Value::Kind::kDouble:
      return NumberText(v.AsDouble());
    default:
      return v.ToText();
  }
}

std::string Insert(const std::string& head, std::initializer_list<Value> values) {
  std::string sql = "INSERT INTO " + head + " VALUES (";
  bool first = true;
  for (const Value& v : values) {
    sql += (first ? "" : ",") + SqlLiteral(v);
    first = false;
  }
  return sql + ")";
}

// The universe as SQL that both the tests and a replay script run on an
// account that `init` made.
const std::vector<std::string>& UniverseStatements() {
  static const std::vector<std::string> statements = [] {
    std::vector<std::string> sql;
    for (const auto& i : kItems) {
      sql.push_back(Insert("Inventory (cInvCode,bInvBatch,iInvExchRate,iTopSum,iLowSum,iSafeNum)",
                           {i.code, i.batch, i.rate, i.top, i.low, i.safe}));
    }
    for (const auto& w : kWarnRows) {
      sql.push_back(Insert("ST_WareHouseWarnInfoView (cWhCode,cInvCode,iTopSum,iLowSum,iSafeNum)",
                           {w.wh, w.inv, w.top, w.low, w.safe}));
    }
    for (const auto& s : kStockSeeds) {
      sql.push_back(
          Insert("CurrentStock (cWhCode,cInvCode,cFree1,cFree2,iQuantity,iNum,fOutQuantity,fOutNum,"
                 "fInQuantity,fInNum)",
                 {s.wh, s.inv, s.f1, s.f2, s.q, s.n, s.out_q, s.out_n, s.in_q, s.in_n}));
    }
    for (const auto& r : kInboundSeeds) {
      sql.push_back(Insert("RdRecords (AutoID,cInvCode,iQuantity,iNum,iSOutQuantity,iSoutNum)",
                           {r.id, r.inv, r.q, r.n, r.out_q, r.out_n}));
    }
    for (const auto& b : kBatchSeeds) {
      sql.push_back(Insert("MainBatch (RdID,cWhCode,cInvCode,cFree1,cFree2,bIsNull)",
                           {b.id, b.wh, b.inv, b.f1, b.f2, b.flag}));
    }
    return sql;
  }();
  return statements;
}

// ---- Calls ----

// An option change is no operation of the service: the account's row is
// updated, as an administrator would.
constexpr char kSetOption[] = "SetOption";

struct Call {
  std::string op;
  std::vector<Value> args;
};

// Whether engines `a` and `b` fold every character of the call's codes
// alike, so that their answers must agree.
bool FoldAlike(EngineKind a, EngineKind b, const Call& call) {
  std::set<char32_t> apart;
  for (const CasePair& p : CasePairs()) {
    if (p.OneCodeOn(a) != p.OneCodeOn(b)) apart.insert({p.first, p.second});
  }
  for (const Value& v : call.args) {
    if (v.kind() != Value::Kind::kText) continue;
    const std::string& text = v.AsText();
    for (size_t i = 0; i < text.size();) {
      const auto lead = static_cast<unsigned char>(text[i]);
      const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
      for (size_t k = 1; k < length && i + k < text.size(); ++k) {
        c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      }
      if (apart.count(c) > 0) return false;
      i += length;
    }
  }
  return true;
}

Json ToJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kEmpty:
    case Value::Kind::kNull:
      return nullptr;
    case Value::Kind::kBoolean:
      return v.AsBool();
    case Value::Kind::kInt16:
      return v.AsInt16();
    case Value::Kind::kInt32:
      return v.AsInt32();
    case Value::Kind::kDouble:
      return v.AsDouble();
    case Value::Kind::kText:
      return v.AsText();
  }
  return nullptr;
}

// JSON with doubles in their shortest exact form, as the command writes
// them.
std::string Dump(const Json& json) {
  if (json.is_number_float()) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, json.get<double>());
    return std::string(buf, end);
  }
  if (json.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < json.size(); ++i) out += (i ? "," : "") + Dump(json[i]);
    return out + "]";
  }
  if (json.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : json.items()) {
      out += (first ? "" : ",") + Json(key).dump() + ":" + Dump(value);
      first = false;
    }
    return out + "}";
  }
  return json.dump();
}

// The call as a line of `quorstock batch` input.
std::string BatchLine(const Call& call) {
  Json args = Json::array();
  for (const Value& v : call.args) args.push_back(ToJson(v));
  return "{\"op\":" + Json(call.op).dump() + ",\"args\":" + Dump(args) + "}";
}

std::string SetOptionSql(const Call& call) {
  return "UPDATE AccInformation SET cValue=" + SqlLiteral(call.args[2]) +
         " WHERE cSysId=" + SqlLiteral(call.args[0]) + " AND cName=" + SqlLiteral(call.args[1]);
}

// A script that replays `calls` with the command on a fresh SQLite account
// (the universe's SQL runs as it is on PostgreSQL too).
std::string ReplayScript(const std::vector<Call>& calls) {
  std::ostringstream out;
  out << "DB=$(mktemp -u --suffix=.db) && quorstock --db \"$DB\" init && sqlite3 \"$DB\" <<'SQL'\n";
  for (const auto& sql : UniverseStatements()) out << sql << ";\n";
  out << "SQL\n";
  bool in_batch = false;
  for (const Call& call : calls) {
    if (call.op == kSetOption) {
      if (in_batch) out << "CALLS\n";
      in_batch = false;
      out << "sqlite3 \"$DB\" \"" << SetOptionSql(call) << "\"\n";
      continue;
    }
    if (!in_batch) out << "quorstock --db \"$DB\" batch <<'CALLS'\n";
    in_batch = true;
    out << BatchLine(call) << "\n";
  }
  if (in_batch) out << "CALLS\n";
  return out.str();
}

// ---- The generator ----

// Argument kinds; an entry of the repertoire is an operation, how often it
// is drawn, and the kinds of its arguments.
enum class Arg {
  kWh,       // a warehouse
  kWhOrAll,  // a warehouse, or the empty text for all
  kItem,     // an item code: known (in any case), unknown or empty
  kFree1,    // empty, "red" in either case, or a value no row holds
  kFree2,    // empty or "L"
  kOnHand,   // a receipt or an issue
  kCount,    // a count beside a quantity
  kFigure,   // a committed or expected change, mostly 0
  kCheck,    // a quantity a check adds
  kRow,      // an inbound row (rarely one that does not exist)
  kDraw,     // a draw or a take-back on the row of the first argument
  kZero,     // 0.0
  kBool,
  kStyle,   // CheckStyle 0 or 1
  kOption,  // the three arguments of an option change
};

struct Entry {
  const char* op;
  int weight;
  std::vector<Arg> args;
};

const std::vector<Entry>& Repertoire() {
  using A = Arg;
  static const std::vector<Entry> table = {
      {"ModifyCurrentQuantity",
       18,
       {A::kWh, A::kItem, A::kFree1, A::kFree2, A::kOnHand, A::kCount, A::kFigure, A::kFigure,
        A::kFigure, A::kFigure}},
      {"ModifyInVouchSumOut", 10, {A::kRow, A::kDraw, A::kCount}},
      {"BatchModifySumOut", 8, {A::kRow, A::kDraw, A::kCount}},
      {"BatchAllowOut", 7, {A::kRow, A::kDraw, A::kCount}},
      {"GetAllowOutQuantity", 3, {A::kRow}},
      {"GetAllowOutNum", 2, {A::kRow}},
      {"GetSumOutQuantity", 3, {A::kRow}},
      {"GetSumOutNum", 2, {A::kRow}},
      {"IsOutComplete", 2, {A::kRow}},
      {"BatchHaveNotOut", 2, {A::kRow}},
      {"BatchAllowEditQuantity", 2, {A::kRow, A::kDraw, A::kCount}},
      {"SumOutIsPositive", 2, {A::kRow, A::kDraw, A::kCount}},
      {"GetQuantity", 5, {A::kWh, A::kItem, A::kFree1, A::kFree2}},
      {"GetNum", 3, {A::kWh, A::kItem, A::kFree1, A::kFree2}},
      {"GetYWQuantity", 3, {A::kWh, A::kItem, A::kFree1, A::kFree2}},
      {"GetYWNum", 2, {A::kWh, A::kItem, A::kFree1, A::kFree2}},
      {"GetSumQuantity", 4, {A::kItem, A::kFree1, A::kFree2, A::kWhOrAll}},
      {"GetYWSumQuantity", 2, {A::kItem, A::kFree1, A::kFree2}},
      {"StockNotZero", 3, {A::kWh, A::kItem, A::kFree1, A::kFree2, A::kCheck, A::kCount}},
      {"CheckSafeLowTopStock",
       3,
       {A::kWh, A::kItem, A::kFree1, A::kFree2, A::kCheck, A::kCount, A::kZero, A::kStyle,
        A::kZero}},
      {"GetTopAndLowStock", 1, {A::kItem, A::kZero, A::kZero, A::kZero}},
      {"SetOutComplete", 1, {A::kRow, A::kBool}},
      {"ModifyMainBatch", 1, {A::kWh, A::kItem, A::kFree1, A::kFree2, A::kRow}},
      {"DeleteMainBatch", 1, {A::kRow}},
      {kSetOption, 5, {A::kOption}},
  };
  return table;
}

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  std::vector<Call> Sequence() {
    std::vector<Call> calls;
    const size_t length = 40 + Below(41);
    for (size_t i = 0; i < length; ++i) {
      if (i == length / 2) AppendCheckpoint(calls);
      calls.push_back(Next());
    }
    AppendCheckpoint(calls);
    return calls;
  }

  Call Next() {
    int total = 0;
    for (const auto& r : Repertoire()) total += r.weight;
    int pick = static_cast<int>(Below(static_cast<uint64_t>(total)));
    for (const auto& r : Repertoire()) {
      if ((pick -= r.weight) >= 0) continue;
      Call call{r.op, {}};
      for (Arg kind : r.args) Append(kind, call.args);
      DropTrailingDefaults(call);
      return call;
    }
    throw std::logic_error("weights");
  }

 private:
  uint64_t Below(uint64_t n) { return rng_() % n; }
  bool Chance(int percent) { return Below(100) < static_cast<uint64_t>(percent); }
  template <class T>
  T OneOf(const std::vector<T>& options) {
    return options[Below(options.size())];
  }

  // Small decimals of two places, whole numbers, now and then a large value
  // and halves that are exact in binary (ties at the account's digits).
  Fixed Amount() {
    const uint64_t kind = Below(100);
    if (kind < 45) return static_cast<Fixed>(1 + Below(10000)) * 100;
    if (kind < 75) return static_cast<Fixed>(1 + Below(500)) * kOne;
    if (kind < 80) {
      return static_cast<Fixed>(100000 + Below(1000000000 - 100000)) * kOne +
             static_cast<Fixed>(Below(100)) * 100;
    }
    static const std::vector<Fixed> kTies = {5000, 25000, 1250, 13750, 625, 30625, 105000};
    return OneOf(kTies);
  }
  // A code at its width, or now and then over it: by one trailing blank
  // or by one more of its last character.
  std::string Wide(const std::string& at_width) {
    const uint64_t kind = Below(4);
    if (kind < 2) return at_width;
    if (kind == 2) return at_width + kBlanks[Below(std::size(kBlanks))];
    size_t last = at_width.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(at_width[last]) & 0xC0) == 0x80) --last;
    return at_width + at_width.substr(last);
  }
  Fixed Signed(Fixed f, int positive_percent) { return Chance(positive_percent) ? f : -f; }
  void AppendAmount(Fixed f, std::vector<Value>& args) { args.emplace_back(FixedToDouble(f)); }

  void Append(Arg kind, std::vector<Value>& args) {
    switch (kind) {
      case Arg::kWh:
        args.emplace_back(Chance(8) ? Wide(OneOf<std::string>({kWideWarehouse, kWideWarehouseCjk}))
                                    : OneOf<std::string>({"01", "01", "02", "02", "03"}));
        return;
      case Arg::kWhOrAll:
        args.emplace_back(OneOf<std::string>({"", "", "01", "02", "03"}));
        return;
      case Arg::kItem:
        args.emplace_back(OneOf<std::string>({"A01", "A01", "A01", "A01", "A01", "B01", "B01",
                                              "B01", "B01", "B01", "C01", "C01", "C01", "C01",
                                              "D01", "D01", "D01", "b01", "Z99", ""}));
        if (Chance(6)) args.back() = Wide(OneOf<std::string>({kWideItem, kWideItemCjk}));
        return;
      case Arg::kFree1:
        args.emplace_back(
            OneOf<std::string>({"", "", "", "", "", "", "red", "red", "red", "RED", "blue"}));
        if (Chance(4)) args.back() = Wide(kWideFree);
        if (Chance(10)) args.back() = OneOf<std::string>(kCasePairCodes);
        return;
      case Arg::kFree2:
        args.emplace_back(Chance(85) ? "" : "L");
        return;
      case Arg::kOnHand:
        AppendAmount(Signed(Amount(), 65), args);
        return;
      case Arg::kCount:
        AppendAmount(Chance(40) ? 0 : Signed(static_cast<Fixed>(Below(2000)) * 100, 80), args);
        return;
      case Arg::kFigure:
        AppendAmount(Chance(80) ? 0 : Signed(static_cast<Fixed>(1 + Below(5000)) * 100, 70), args);
        return;
      case Arg::kCheck:
        AppendAmount(Signed(Amount(), 70), args);
        return;
      case Arg::kRow:
        // The large row twice as often: its ties need several draws in a row.
        args.emplace_back(Chance(5) ? kUnknownRow
                                    : OneOf<int32_t>({701, 702, 703, 704, 705, 705, 706}));
        return;
      case Arg::kDraw: {
        // The large row takes amounts whose sums stay exact in binary, so
        // that what the engines add is what the model adds.
        if (args[0].AsInt32() == kLargeRow) {
          static const std::vector<Fixed> kLarge = {999999999999995000, 1000000000000000000, kOne,
                                                    5000};
          const Fixed f = OneOf(kLarge);
          AppendAmount((f > 10 * kOne || Chance(80)) ? f : -f, args);
          return;
        }
        AppendAmount(Signed(Amount(), 75), args);
        return;
      }
      case Arg::kZero:
        args.emplace_back(0.0);
        return;
      case Arg::kBool:
        args.emplace_back(Chance(50));
        return;
      case Arg::kStyle:
        args.emplace_back(static_cast<int16_t>(Below(2)));
        return;
      case Arg::kOption: {
        const uint64_t which = Below(5);
        args.emplace_back(which < 4 ? "AA" : "ST");
        if (which < 4) {
          args.emplace_back(which < 2 ? "iStrsQuanDecDgt" : "iNumDecDgt");
          args.emplace_back(std::to_string(Below(5)));
        } else {
          args.emplace_back("sCanUseQuantity");
          args.emplace_back(kFormulas[Below(3)]);
        }
        return;
      }
    }
  }

  // Optional arguments equal to their defaults are left off, as a host
  // would write the call.
  static void DropTrailingDefaults(Call& call) {
    const OperationSpec* op = FindOperation(call.op);
    if (op == nullptr) return;
    while (!call.args.empty()) {
      const ParamSpec& p = op->params[call.args.size() - 1];
      if (!p.optional || p.written ||
          !(ConvertArgument(call.args.back(), p.type) == p.default_value)) {
        break;
      }
      call.args.pop_back();
    }
  }

  // Every sum the model keeps, read back.
  static void AppendCheckpoint(std::vector<Call>& calls) {
    for (const char* inv : {"A01", "B01", "C01", "D01"}) {
      calls.push_back({"GetSumQuantity", {inv, "", ""}});
      calls.push_back({"GetSumQuantity", {inv, "red", ""}});
      calls.push_back({"GetYWSumQuantity", {inv, "", ""}});
      for (const char* wh : {"01", "02", "03"}) {
        for (const char* op : {"GetQuantity", "GetNum", "GetYWQuantity", "GetYWNum"}) {
          calls.push_back({op, {wh, inv, "", ""}});
        }
      }
    }
    for (const auto& row : kInboundSeeds) {
      for (const char* op :
           {"GetSumOutQuantity", "GetSumOutNum", "GetAllowOutQuantity", "GetAllowOutNum"}) {
        calls.push_back({op, {row.id}});
      }
    }
  }

  std::mt19937_64 rng_;
};

// ---- The model ----

// With QUORSTOCK_DIFF_STRICT set, an answer on the binary side of an exact
// half (see Reading) is a divergence like any other, so that such cases
// can be minimised too.
bool Strict() {
  static const bool strict = std::getenv("QUORSTOCK_DIFF_STRICT") != nullptr;
  return strict;
}

Fixed FixedOrZero(const Value& v) { return v.IsNull() ? 0 : FixedOf(v.ToDouble()); }

struct ModelStockRow {
  std::string wh, inv;  // upper case
  std::string f1, f2;   // as first posted; NULL and empty alike
  Fixed q = 0, n = 0, out_q = 0, out_n = 0, in_q = 0, in_n = 0;
};

struct ModelInboundRow {
  Fixed received = 0;
  std::optional<Fixed> received_num;
  Fixed issued = 0, issued_num = 0;
};

// A plain account of the sums: on-hand and the committed and expected
// figures per stock row, issued figures per inbound row, changed by the
// postings that answered true. It checks sums and the rule that decides
// which draws post, nothing else.
class Model {
 public:
  // Free attributes compare as `engine` compares them; the other codes
  // the sequences use fold alike on every engine.
  explicit Model(EngineKind engine) : engine_(engine) {
    for (const auto& i : kItems) batch_items_[Upper(i.code)] = i.batch != 0;
    for (const auto& w : kWarnRows) warehouse_limits_.insert({Upper(w.wh), Upper(w.inv)});
    for (const auto& s : kStockSeeds) {
      rows_.push_back({Upper(s.wh), Upper(s.inv), s.f1.IsNull() ? "" : s.f1.AsText(),
                       s.f2.IsNull() ? "" : s.f2.AsText(), FixedOrZero(s.q), FixedOrZero(s.n),
                       FixedOrZero(s.out_q), FixedOrZero(s.out_n), FixedOrZero(s.in_q),
                       FixedOrZero(s.in_n)});
    }
    for (const auto& r : kInboundSeeds) {
      ModelInboundRow row;
      row.received = FixedOrZero(r.q);
      if (!r.n.IsNull()) row.received_num = FixedOrZero(r.n);
      row.issued = FixedOrZero(r.out_q);
      row.issued_num = FixedOrZero(r.out_n);
      inbound_[r.id] = row;
    }
  }

  // Follows `call` as it was answered; the text of the first disagreement
  // between answer and model, if any.
  std::optional<std::string> Follow(const Call& call, const Json& answer);
  // Whether the exact figures of the last call lay on a half, so that
  // either side was a right answer.
  bool on_half() const { return on_half_; }
  // Answers that took the binary side of an exact half, and the first.
  size_t halves() const { return halves_; }
  const std::string& first_half() const { return first_half_; }
  // Whether a draw or take-back was posted while the account showed fewer
  // quantity digits than it does now: the guard let through what rounded
  // to zero then, and the account check judges at today's digits.
  bool PostedAtCoarserDigits() const { return coarsest_posting_digits_ < quantity_digits_; }

 private:
  struct Selection {
    std::optional<std::string> wh;  // none: every warehouse
    std::string inv, f1, f2;        // an empty attribute selects every value
  };
  enum class Sum { kOnHand, kOnHandNum, kAvailable, kAvailableNum, kBatch, kBatchNum };

  bool SameFree(const std::string& a, const std::string& b) const {
    return SameCode(engine_, a, b);
  }
  bool ItemKnown(const std::string& inv) const { return batch_items_.count(Upper(inv)) > 0; }
  bool IsBatch(const std::string& inv) const {
    auto it = batch_items_.find(Upper(inv));
    return it != batch_items_.end() && it->second;
  }
  static Fixed Figure(const ModelStockRow& r, Sum sum, int formula) {
    switch (sum) {
      case Sum::kOnHand:
        return r.q;
      case Sum::kOnHandNum:
        return r.n;
      case Sum::kBatch:
        return Plus(Minus(r.q, r.out_q), r.in_q);
      case Sum::kBatchNum:
        return Plus(Minus(r.n, r.out_n), r.in_n);
      case Sum::kAvailable:
        return formula == 0   ? r.q
               : formula == 1 ? Plus(Minus(r.q, r.out_q), r.in_q)
                              : Minus(r.q, r.out_q);
      case Sum::kAvailableNum:
        return formula == 0   ? r.n
               : formula == 1 ? Plus(Minus(r.n, r.out_n), r.in_n)
                              : Minus(r.n, r.out_n);
    }
    return 0;
  }
  Fixed Total(const Selection& s, Sum sum) const {
    Fixed total = 0;
    for (const auto& r : rows_) {
      if (s.wh && r.wh != Upper(*s.wh)) continue;
      if (r.inv != Upper(s.inv)) continue;
      if (!s.f1.empty() && !SameFree(r.f1, s.f1)) continue;
      if (!s.f2.empty() && !SameFree(r.f2, s.f2)) continue;
      total = Plus(total, Figure(r, sum, formula_));
    }
    return total;
  }
  Sum AvailableFor(const std::string& inv, bool num) const {
    if (IsBatch(inv)) return num ? Sum::kBatchNum : Sum::kBatch;
    return num ? Sum::kAvailableNum : Sum::kAvailable;
  }
  void Post(const Call& call);

  EngineKind engine_;
  int coarsest_posting_digits_ = std::numeric_limits<int>::max();
  int quantity_digits_ = 2;
  int num_digits_ = 2;
  int formula_ = kDefaultFormula;
  std::map<std::string, bool> batch_items_;
  std::set<std::pair<std::string, std::string>> warehouse_limits_;
  std::vector<ModelStockRow> rows_;
  std::map<int32_t, ModelInboundRow> inbound_;
  bool on_half_ = false;
  size_t halves_ = 0;
  std::string first_half_;
};

const Value& ArgAt(const Call& call, size_t i, const Value& fallback) {
  return i < call.args.size() ? call.args[i] : fallback;
}
std::string Text(const Call& call, size_t i) {
  static const Value kEmptyText = std::string();
  return ArgAt(call, i, kEmptyText).AsText();
}
Fixed AmountArg(const Call& call, size_t i) {
  static const Value kZeroValue = 0.0;
  return FixedOf(ArgAt(call, i, kZeroValue).ToDouble());
}

void Model::Post(const Call& call) {
  if (call.op == "ModifyCurrentQuantity") {
    const std::string wh = Upper(Text(call, 0)), inv = Upper(Text(call, 1));
    const std::string f1 = Text(call, 2), f2 = Text(call, 3);
    auto row = std::find_if(rows_.begin(), rows_.end(), [&](const ModelStockRow& r) {
      return r.wh == wh && r.inv == inv && SameFree(r.f1, f1) && SameFree(r.f2, f2);
    });
    if (row == rows_.end()) row = rows_.insert(rows_.end(), ModelStockRow{wh, inv, f1, f2});
    row->q = Plus(row->q, AmountArg(call, 4));
    row->n = Plus(row->n, AmountArg(call, 5));
    row->out_q = Plus(row->out_q, AmountArg(call, 6));
    row->out_n = Plus(row->out_n, AmountArg(call, 7));
    row->in_q = Plus(row->in_q, AmountArg(call, 8));
    row->in_n = Plus(row->in_n, AmountArg(call, 9));
    return;
  }
  coarsest_posting_digits_ = std::min(coarsest_posting_digits_, quantity_digits_);
  auto row = inbound_.find(call.args[0].ToInt32());
  if (row == inbound_.end()) return;
  row->second.issued = Plus(row->second.issued, AmountArg(call, 1));
  row->second.issued_num = Plus(row->second.issued_num, AmountArg(call, 2));
}

std::optional<std::string> Model::Follow(const Call& call, const Json& answer) {
  const std::string& op = call.op;
  on_half_ = false;
  if (op == kSetOption) {
    const std::string name = call.args[1].AsText();
    const std::string value = call.args[2].AsText();
    if (name == "iStrsQuanDecDgt") quantity_digits_ = std::stoi(value);
    if (name == "iNumDecDgt") num_digits_ = std::stoi(value);
    for (int f = 0; f < 3; ++f) {
      if (name == "sCanUseQuantity" && value == kFormulas[f]) formula_ = f;
    }
    return std::nullopt;
  }
  if (answer.contains("error")) return std::nullopt;
  const Json& result = answer.at("result");
  auto took_half = [&](const std::string& what) {
    if (halves_++ == 0) first_half_ = BatchLine(call) + " " + what;
  };
  auto expect_amount = [&](const Json& got, Fixed exact, int digits) -> std::optional<std::string> {
    const Reading r = Read(exact, digits);
    on_half_ = r.down != r.away;
    if (got.is_number() && got.get<double>() == FixedToDouble(r.away)) return std::nullopt;
    if (!Strict() && got.is_number() && got.get<double>() == FixedToDouble(r.down)) {
      took_half("answered " + Dump(got) + " for " + FixedText(exact));
      return std::nullopt;
    }
    return "answered " + Dump(got) + ", the model has " + FixedText(r.away) +
           (r.down != r.away ? " (or " + FixedText(r.down) + ")" : "") + " from " +
           FixedText(exact);
  };
  // `exact` is the answer for the exact figures; `possible` every answer
  // that a binary sum on an exact half may give.
  auto expect_flag = [&](bool exact, const std::set<bool>& possible) -> std::optional<std::string> {
    on_half_ = possible.size() > 1;
    if (result.is_boolean() &&
        (result.get<bool>() == exact || (!Strict() && possible.count(result.get<bool>()) > 0))) {
      if (result.get<bool>() != exact) took_half("answered " + Dump(result));
      return std::nullopt;
    }
    return "answered " + Dump(result) + ", the model expects " + (exact ? "true" : "false");
  };
  const int qd = quantity_digits_, nd = num_digits_;

  // Postings.
  if (op == "ModifyCurrentQuantity") {
    const bool fits = Characters(Text(call, 0)) <= 20 && Characters(Text(call, 1)) <= 60 &&
                      Characters(Text(call, 2)) <= 120 && Characters(Text(call, 3)) <= 120;
    const bool known = fits && ItemKnown(Text(call, 1));
    auto mismatch = expect_flag(known, {known});
    if (result == true) Post(call);
    return mismatch;
  }
  if (op == "ModifyInVouchSumOut" || op == "BatchModifySumOut") {
    auto row = inbound_.find(call.args[0].ToInt32());
    const Fixed q = AmountArg(call, 1);
    // The check against the allowed quantity, then the guard; the first
    // of each pair for the exact figures, the second where a half falls
    // the other way.
    std::pair<bool, bool> below_allowed = {true, true};
    if (op == "BatchModifySumOut") {
      if (row == inbound_.end()) {
        below_allowed = {q <= 0, q <= 0};
      } else {
        const Reading allowed = Read(Minus(Abs(row->second.received), row->second.issued), qd);
        below_allowed = {q <= allowed.away, q <= allowed.down};
      }
    }
    std::pair<bool, bool> fits = {true, true};
    if (row != inbound_.end()) {
      const Reading left = Read(Minus(Minus(Abs(row->second.received), row->second.issued), q), qd);
      fits = {left.away >= 0, left.down >= 0};
      // A take-back returns no more than was issued.
      if (q < 0) {
        const Reading after = Read(Plus(row->second.issued, q), qd);
        fits = {fits.first && after.away >= 0, fits.second && after.down >= 0};
      }
    }
    const bool exact = below_allowed.first && fits.first;
    std::set<bool> possible;
    for (bool a : {below_allowed.first, below_allowed.second}) {
      for (bool b : {fits.first, fits.second}) possible.insert(a && b);
    }
    auto mismatch = expect_flag(exact, possible);
    if (result == true) Post(call);
    return mismatch;
  }

  // Sums of stock rows.
  auto in_warehouse = [&](Sum sum, int digits) {
    return expect_amount(
        result, Total({Text(call, 0), Text(call, 1), Text(call, 2), Text(call, 3)}, sum), digits);
  };
  if (op == "GetQuantity") {
    if (Text(call, 1).empty()) return expect_amount(result, 0, qd);
    return in_warehouse(AvailableFor(Text(call, 1), false), qd);
  }
  if (op == "GetNum") return in_warehouse(AvailableFor(Text(call, 1), true), nd);
  if (op == "GetYWQuantity") return in_warehouse(Sum::kOnHand, qd);
  if (op == "GetYWNum") return in_warehouse(Sum::kOnHandNum, nd);
  if (op == "GetYWSumQuantity") {
    return expect_amount(
        result, Total({std::nullopt, Text(call, 0), Text(call, 1), Text(call, 2)}, Sum::kOnHand),
        qd);
  }
  if (op == "GetSumQuantity") {
    const std::string wh = Text(call, 3);
    const Selection s{wh.empty() ? std::nullopt : std::optional<std::string>(wh), Text(call, 0),
                      Text(call, 1), Text(call, 2)};
    return expect_amount(result, Total(s, AvailableFor(Text(call, 0), false)), qd);
  }
  if (op == "StockNotZero") {
    // The sum is read through its 15 digits and the quantity taken off
    // exactly; a sum that is exactly the quantity may come out a hair
    // either side.
    const Fixed left =
        Minus(FifteenDigits(Total({Text(call, 0), Text(call, 1), Text(call, 2), Text(call, 3)},
                                  AvailableFor(Text(call, 1), false))),
              AmountArg(call, 4));
    return expect_flag(left > 0,
                       left == 0 ? std::set<bool>{false, true} : std::set<bool>{left > 0});
  }
  if (op == "CheckSafeLowTopStock") {
    const bool per_warehouse = call.args[7].ToInt16() != 0;
    const bool has_limits =
        per_warehouse ? warehouse_limits_.count({Upper(Text(call, 0)), Upper(Text(call, 1))}) > 0
                      : ItemKnown(Text(call, 1));
    const Json& current = answer.at("written").at("dblCurSumQuantity");
    // Without limits the check ends before it sums, leaving the argument
    // as passed.
    if (!has_limits) return expect_amount(current, AmountArg(call, 8), kFixedDecimals);
    const Selection s{per_warehouse ? std::optional<std::string>(Text(call, 0)) : std::nullopt,
                      Text(call, 1), Text(call, 2), Text(call, 3)};
    return expect_amount(current, Total(s, Sum::kAvailable), qd);
  }

  // Issued figures of inbound rows; a row that does not exist answers 0.
  if (op == "GetSumOutQuantity" || op == "GetSumOutNum" || op == "GetAllowOutQuantity" ||
      op == "GetAllowOutNum") {
    auto it = inbound_.find(call.args[0].ToInt32());
    if (it == inbound_.end()) return expect_amount(result, 0, qd);
    const ModelInboundRow& row = it->second;
    if (op == "GetSumOutQuantity") return expect_amount(result, row.issued, qd);
    if (op == "GetSumOutNum") return expect_amount(result, row.issued_num, nd);
    if (op == "GetAllowOutQuantity") {
      return expect_amount(result, Minus(Abs(row.received), row.issued), qd);
    }
    // A received count of NULL leaves nothing to subtract from.
    if (!row.received_num) return expect_amount(result, 0, nd);
    return expect_amount(result, Minus(Abs(*row.received_num), row.issued_num), nd);
  }
  return std::nullopt;
}

// ---- Running sequences ----

// One engine's account, kept for the whole test and set back to the
// universe before each sequence: the same rows and options as a fresh
// account, without a database to create each time.
class EngineAccount {
 public:
  explicit EngineAccount(EngineKind kind) : kind_(kind), database_(kind) {
    ConnectionOptions options;
    options.create_if_missing = true;
    kit_ = Kit::Open(database_.target(), options);
    CreateAccount(kit_->connection(), false);
  }
  EngineKind kind() const { return kind_; }
  std::string name() const { return EngineKindName(kind_); }
  const std::string& target() const { return database_.target(); }
  const std::shared_ptr<Kit>& kit() const { return kit_; }

  void Reset() {
    Connection& c = kit_->connection();
    c.BeginTrans();
    try {
      for (const char* table :
           {"CurrentStock", "MainBatch", "RdRecords", "ST_WareHouseWarnInfoView", "Inventory"}) {
        c.Execute(Statement("DELETE FROM ") << table);
      }
      c.Execute(Statement("UPDATE AccInformation SET cValue=NULL"));
      for (const auto& sql : UniverseStatements()) c.Execute(Statement(sql));
      c.CommitTrans();
    } catch (...) {
      c.RollbackTrans();
      throw;
    }
  }

 private:
  EngineKind kind_;
  ScratchDatabase database_;
  std::shared_ptr<Kit> kit_;
};

// One engine running a sequence: its account, a fresh service object and
// its own model.
struct Lane {
  explicit Lane(EngineAccount& a) : account(a), model(a.kind()) {
    account.Reset();
    box = std::make_shared<RecordingMessageBox>();
    stock = std::make_unique<clsStock>();
    stock->SetMessageBox(box);
    if (!stock->Init(account.kit())) throw std::runtime_error("Init failed on " + account.name());
  }
  ~Lane() {
    if (account.kit()->connection().TransactionLevel() != 0) {
      ADD_FAILURE() << "a sequence left a transaction open on " << account.name();
      account.kit()->connection().RollbackTrans();
    }
  }

  Json Perform(const Call& call) {
    box->messages.clear();
    Json answer = Json::object();
    if (call.op == kSetOption) {
      Statement st("UPDATE AccInformation SET cValue=");
      st.Bind(call.args[2]);
      st << " WHERE cSysId=";
      st.Code(call.args[0].AsText());
      st << " AND cName=";
      st.Code(call.args[1].AsText());
      account.kit()->Execute(st);
      answer["result"] = "set";
      return answer;
    }
    const OperationSpec* op = FindOperation(call.op);
    if (op == nullptr) throw std::logic_error("no operation " + call.op);
    std::vector<Argument> args;
    for (const Value& v : call.args) args.push_back(Argument{v, nullptr});
    try {
      answer["result"] = ToJson(Invoke(*stock, *op, args));
      Json written = Json::object();
      for (size_t i = 0; i < op->params.size(); ++i) {
        if (op->params[i].written) written[op->params[i].name] = ToJson(args[i].value);
      }
      if (!written.empty()) answer["written"] = written;
    } catch (const Failure& f) {
      answer["error"] = {{"number", f.number()}, {"description", f.description()}};
    }
    Json messages = Json::array();
    for (const auto& m : box->messages) {
      messages.push_back({{"text", m.text}, {"number", m.number}});
    }
    answer["messages"] = messages;
    return answer;
  }

  // The rows no operation reads back (the batch register and its flags)
  // beside the figures, in an order of their own.
  std::vector<std::string> AccountRows() {
    std::vector<std::string> rows;
    auto collect = [&](const std::string& label, const std::string& sql) {
      auto rs = account.kit()->OpenRecordset(Statement(sql));
      for (; !rs->Eof(); rs->MoveNext()) {
        std::string row = label;
        for (int i = 0; i < rs->FieldCount(); ++i) {
          const Value& v = rs->Fields(i);
          row += " " + (v.IsNull()      ? std::string("NULL")
                        : v.IsNumeric() ? Dump(v.ToDouble())
                                        : Json(v.ToText()).dump());
        }
        rows.push_back(row);
      }
    };
    collect("MainBatch", "SELECT RdID,cWhCode,cInvCode,cFree1,cFree2,bIsNull FROM MainBatch");
    collect("RdRecords", "SELECT AutoID,iQuantity,iNum,iSOutQuantity,iSoutNum FROM RdRecords");
    collect("CurrentStock",
            "SELECT cWhCode,cInvCode,cFree1,cFree2,iQuantity,iNum,fOutQuantity,fOutNum,"
            "fInQuantity,fInNum FROM CurrentStock");
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  EngineAccount& account;
  std::shared_ptr<RecordingMessageBox> box;
  std::unique_ptr<clsStock> stock;
  Model model;
};

struct Divergence {
  enum class Kind { kEngines, kModel };
  Kind kind;
  std::string engine;  // the engine that differs from the first one, or from the model
  std::string op;      // the call, or "account rows" after the sequence
  std::string aspect;  // what differs
  size_t index = 0;    // of the call in its sequence
  std::string detail;

  bool SameAs(const Divergence& other) const {
    return kind == other.kind && engine == other.engine && op == other.op && aspect == other.aspect;
  }
  std::string Title() const {
    return (kind == Kind::kEngines ? engine + " differs from the first engine"
                                   : engine + " differs from the model") +
           " in " + op + " (" + aspect + ")";
  }
};

std::string Lines(const std::vector<std::string>& rows) {
  std::string out;
  for (const auto& r : rows) out += "        " + r + "\n";
  return out;
}

// Answers on the binary side of an exact half (see Reading): per engine
// against the model, and per pair of engines that split; how many and the
// first.
struct Halves {
  size_t count = 0;
  std::string first;
};

// Runs `calls` in step on fresh accounts of `accounts` (the first is the
// reference) and returns the first divergence, or with `wanted` the first
// one like it; `halves` collects the answers on the binary side of a half.
std::optional<Divergence> RunInStep(const std::vector<EngineAccount*>& accounts,
                                    const std::vector<Call>& calls,
                                    const Divergence* wanted = nullptr,
                                    std::map<std::string, Halves>* halves = nullptr) {
  std::vector<std::unique_ptr<Lane>> lanes;
  for (EngineAccount* a : accounts) lanes.push_back(std::make_unique<Lane>(*a));
  auto count_halves = [&] {
    for (auto& lane : lanes) {
      if (halves == nullptr || lane->model.halves() == 0) continue;
      Halves& h = (*halves)[lane->account.name() + " and the model"];
      if (h.count == 0) h.first = lane->model.first_half();
      h.count += lane->model.halves();
    }
  };
  auto found = [&](const Divergence& d) {
    if (wanted != nullptr && !d.SameAs(*wanted)) return false;
    count_halves();
    return true;
  };
  // Engines that folded some posting's codes differently keep different
  // rows; their stored rows are not compared.
  std::vector<bool> rows_comparable(lanes.size(), true);
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& call = calls[i];
    if (call.op == "ModifyCurrentQuantity" || call.op == "ModifyMainBatch") {
      for (size_t l = 1; l < lanes.size(); ++l) {
        if (!FoldAlike(lanes[0]->account.kind(), lanes[l]->account.kind(), call)) {
          rows_comparable[l] = false;
        }
      }
    }
    std::vector<Json> answers;
    for (auto& lane : lanes) answers.push_back(lane->Perform(call));
    bool all_on_half = true;
    for (size_t l = 0; l < lanes.size(); ++l) {
      auto mismatch = lanes[l]->model.Follow(call, answers[l]);
      all_on_half = all_on_half && !mismatch && lanes[l]->model.on_half();
      if (mismatch) {
        Divergence d{Divergence::Kind::kModel,
                     lanes[l]->account.name(),
                     call.op,
                     "sum or draw",
                     i,
                     *mismatch + "\n        " + lanes[l]->account.name() + ": " + Dump(answers[l])};
        if (found(d)) return d;
      }
    }
    for (size_t l = 1; l < lanes.size(); ++l) {
      if (answers[l] == answers[0]) continue;
      // Each engine's model has judged its answer.
      if (!FoldAlike(lanes[0]->account.kind(), lanes[l]->account.kind(), call)) {
        rows_comparable[l] = false;
        continue;
      }
      // Both sides of an exact half, each a right answer by the model: the
      // engines added the rows in binary in orders of their own.
      if (all_on_half && !Strict() && answers[l].at("messages") == answers[0].at("messages")) {
        if (halves != nullptr) {
          Halves& h =
              (*halves)[lanes[0]->account.name() + " and " + lanes[l]->account.name() + " split"];
          if (h.count++ == 0) {
            h.first = BatchLine(call) + " " + Dump(answers[0]) + " / " + Dump(answers[l]);
          }
        }
        continue;
      }
      std::string aspect;
      for (const char* key : {"result", "written", "error", "messages"}) {
        if (answers[l].value(key, Json()) != answers[0].value(key, Json())) {
          aspect = key;
          break;
        }
      }
      Divergence d{Divergence::Kind::kEngines,
                   lanes[l]->account.name(),
                   call.op,
                   aspect,
                   i,
                   lanes[0]->account.name() + ": " + Dump(answers[0]) + "\n        " +
                       lanes[l]->account.name() + ": " + Dump(answers[l])};
      if (found(d)) return d;
    }
  }
  const std::vector<std::string> reference = lanes[0]->AccountRows();
  for (size_t l = 1; l < lanes.size(); ++l) {
    if (!rows_comparable[l]) continue;
    const std::vector<std::string> rows = lanes[l]->AccountRows();
    if (rows == reference) continue;
    Divergence d{Divergence::Kind::kEngines,
                 lanes[l]->account.name(),
                 "account rows",
                 "stored rows",
                 calls.size(),
                 lanes[0]->account.name() + ":\n" + Lines(reference) + "      " +
                     lanes[l]->account.name() + ":\n" + Lines(rows)};
    if (found(d)) return d;
  }
  // An account that only the service wrote breaks none of the rules the
  // account check holds it to.
  for (auto& lane : lanes) {
    for (const AccountFinding& f : CheckAccount(lane->account.kit())) {
      if (f.notice) continue;
      if ((f.check == "issued_below_zero" || f.check == "issued_above_received") &&
          lane->model.PostedAtCoarserDigits()) {
        continue;
      }
      std::string detail = f.check + " in " + f.table + ":";
      for (const auto& [column, value] : f.key) detail += " " + column + "=" + value.ToText();
      for (const auto& [column, value] : f.values) {
        detail += " " + column + "=" + (value.IsNull() ? "NULL" : value.ToText());
      }
      Divergence d{Divergence::Kind::kModel,
                   lane->account.name(),
                   "account check",
                   f.check,
                   calls.size(),
                   detail};
      if (found(d)) return d;
    }
  }
  count_halves();
  return std::nullopt;
}

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::stoull(text);
}

constexpr uint64_t kDefaultSeed = 20240917;
constexpr uint64_t kDefaultRounds = 30;
// Minimising takes many runs; a run that finds more kinds of divergence
// than this reports the rest unminimised.
constexpr size_t kMinimisedPerRun = 4;

uint64_t SequenceSeed(uint64_t seed, uint64_t sequence) {
  return seed * 0x9E3779B97F4A7C15ULL + sequence;
}

std::string Numbered(const std::vector<Call>& calls) {
  std::string out;
  for (size_t i = 0; i < calls.size(); ++i) {
    out += "      " + std::to_string(i + 1) + ". " + BatchLine(calls[i]) + "\n";
  }
  return out;
}

TEST(DifferentialTest, EnginesAndTheModelAgreeOnRandomSequences) {
  const uint64_t seed = EnvNumber("QUORSTOCK_DIFF_SEED", kDefaultSeed);
  const uint64_t rounds = EnvNumber("QUORSTOCK_DIFF_ROUNDS", kDefaultRounds);
  std::vector<std::unique_ptr<EngineAccount>> owned;
  std::vector<EngineAccount*> all;
  for (EngineKind kind : TestEngines()) {
    owned.push_back(std::make_unique<EngineAccount>(kind));
    all.push_back(owned.back().get());
  }
  std::string engines;
  for (auto* a : all) engines += (engines.empty() ? "" : ", ") + a->name();

  const auto start = std::chrono::steady_clock::now();
  // Each kind of divergence is minimised once; later sequences that show it
  // again are only counted.
  struct Kind {
    Divergence divergence;
    std::vector<uint64_t> sequences;
  };
  std::vector<Kind> kinds;
  std::map<std::string, Halves> halves;
  size_t calls_run = 0;
  for (uint64_t sequence = 0; sequence < rounds; ++sequence) {
    Generator generator(SequenceSeed(seed, sequence));
    const std::vector<Call> calls = generator.Sequence();
    calls_run += calls.size();
    const std::optional<Divergence> first = RunInStep(all, calls, nullptr, &halves);
    if (!first) continue;
    auto kind = std::find_if(kinds.begin(), kinds.end(),
                             [&](const Kind& k) { return k.divergence.SameAs(*first); });
    if (kind != kinds.end()) {
      kind->sequences.push_back(sequence);
      continue;
    }
    kinds.push_back({*first, {sequence}});
    std::ostringstream report;
    report << "seed " << seed << ", sequence " << sequence << " of " << rounds << " ("
           << calls.size() << " calls): " << first->Title() << " at call " << first->index + 1
           << "\n";
    if (kinds.size() > kMinimisedPerRun) {
      ADD_FAILURE() << report.str() << "      (too many kinds to minimise in one run)\n        "
                    << first->detail;
      continue;
    }
    // The engines that show it: the model's engine alone, or the first and
    // the one that differs from it.
    std::vector<EngineAccount*> involved;
    for (EngineAccount* a : all) {
      const bool reference = a == all.front() && first->kind == Divergence::Kind::kEngines;
      if (reference || a->name() == first->engine) involved.push_back(a);
    }
    std::vector<Call> prefix(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                first->index + 1, calls.size())));
    size_t runs = 0;
    const auto minimise_start = std::chrono::steady_clock::now();
    const std::vector<Call> minimal =
        Minimise<Call>(prefix, [&](const std::vector<Call>& candidate) {
          ++runs;
          return RunInStep(involved, candidate, &*first).has_value();
        });
    const std::optional<Divergence> shown = RunInStep(involved, minimal, &*first);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - minimise_start).count();
    report << "    minimised from " << prefix.size() << " to " << minimal.size() << " calls in "
           << runs << " runs (" << seconds << " s); at call " << (shown ? shown->index + 1 : 0)
           << ":\n        " << (shown ? shown->detail : first->detail) << "\n    calls:\n"
           << Numbered(minimal) << "    replay:\n"
           << ReplayScript(minimal);
    ADD_FAILURE() << report.str();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "differential: seed " << seed << ", " << rounds << " sequences, " << calls_run
            << " calls on " << engines << ", " << seconds << " s\n";
  for (const Kind& k : kinds) {
    std::cout << "  " << k.divergence.Title() << ": " << k.sequences.size()
              << " sequence(s), first " << k.sequences.front() << "\n";
  }
  for (const auto& [pair, h] : halves) {
    std::cout << "  " << pair << " on the two sides of an exact half: " << h.count
              << " answer(s), first: " << h.first << "\n";
  }
}

// The replay lines are what the command reads: the same calls through
// `quorstock batch` answer as they did in process.
TEST(DifferentialTest, TheReplayLinesAnswerTheSameThroughTheCommand) {
  Generator generator(SequenceSeed(kDefaultSeed, 0));
  std::vector<Call> calls;
  while (calls.size() < 40) {
    Call call = generator.Next();
    if (call.op != kSetOption) calls.push_back(std::move(call));
  }
  EngineAccount account(EngineKind::kSqlite);
  std::vector<Json> in_process;
  {
    Lane lane(account);
    for (const Call& call : calls) in_process.push_back(lane.Perform(call));
  }
  account.Reset();
  TempDir dir;
  {
    std::ofstream input(dir.File("calls.jsonl"));
    for (const Call& call : calls) input << BatchLine(call) << "\n";
  }
  const CommandRun run = RunQuorstock("--lang zh --db " + ShellQuote(account.target()) + " batch < " +
                                      ShellQuote(dir.File("calls.jsonl")));
  ASSERT_EQ(run.code, 0) << run.err;
  std::istringstream lines(run.out);
  std::string line;
  size_t i = 0;
  for (; std::getline(lines, line) && i < calls.size(); ++i) {
    SCOPED_TRACE(BatchLine(calls[i]) + " answered " + line);
    const Json got = Json::parse(line);
    const Json& want = in_process[i];
    EXPECT_EQ(got.value("result", Json()), want.value("result", Json()));
    EXPECT_EQ(got.value("written", Json::object()), want.value("written", Json::object()));
    Json messages = Json::array();
    for (const Json& m : got.at("messages")) {
      messages.push_back({{"text", m.at("text")}, {"number", m.value("number", 0)}});
    }
    EXPECT_EQ(messages, want.at("messages"));
  }
  EXPECT_EQ(i, calls.size());
}

// ---- The minimiser on its own ----

TEST(MinimiserTest, LeavesOnlyTheElementsTheFailureNeeds) {
  // Whether `wanted` occurs in the list in this order, not necessarily
  // side by side.
  auto contains_in_order = [](std::vector<int> wanted) {
    return [wanted](const std::vector<int>& list) {
      size_t next = 0;
      for (int x : list) {
        if (next < wanted.size() && x == wanted[next]) ++next;
      }
      return next == wanted.size();
    };
  };
  struct Case {
    const char* label;
    int size;
    std::function<bool(const std::vector<int>&)> fails;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {"one culprit", 100, contains_in_order({42}), {42}},
      {"a cause and its effect far apart", 100, contains_in_order({3, 97}), {3, 97}},
      {"three culprits in order", 80, contains_in_order({5, 40, 41}), {5, 40, 41}},
      {"two side by side at the end", 50, contains_in_order({48, 49}), {48, 49}},
      {"the whole list",
       9,
       [](const std::vector<int>& l) { return l.size() == 9; },
       {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"the last element alone", 1, contains_in_order({0}), {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<int> list(static_cast<size_t>(c.size));
    for (int i = 0; i < c.size; ++i) list[static_cast<size_t>(i)] = i;
    // Every candidate is the list with elements left out, in order.
    auto checked = [&](const std::vector<int>& candidate) {
      EXPECT_TRUE(std::is_sorted(candidate.begin(), candidate.end()));
      return c.fails(candidate);
    };
    EXPECT_EQ(Minimise<int>(list, checked), c.expected);
  }
}

// A failure that needs several elements whichever are chosen: the answer is
// one of the smallest, and no element of it can go.
TEST(MinimiserTest, AnswersAreOneMinimalWhenSeveralWouldDo) {
  auto three_multiples_of_ten = [](const std::vector<int>& l) {
    return std::count_if(l.begin(), l.end(), [](int x) { return x % 10 == 0; }) >= 3;
  };
  std::vector<int> list(60);
  for (int i = 0; i < 60; ++i) list[static_cast<size_t>(i)] = i;
  const std::vector<int> minimal = Minimise<int>(list, three_multiples_of_ten);
  ASSERT_EQ(minimal.size(), 3u);
  for (int x : minimal) EXPECT_EQ(x % 10, 0);
}

}  // namespace
}  // namespace quorstock::testing
