#include "schema/schema.h"

#include "quorstock/failure.h"
#include "stock/options.h"

namespace quorstock {
namespace {

constexpr int kTableExists = 3010;

// Codes compare without regard to case, as on the account databases the
// service was written for.
constexpr const char* kSqliteTables[] = {
    R"(CREATE TABLE AccInformation (
         cSysId   TEXT NOT NULL COLLATE NOCASE,
         cName    TEXT NOT NULL COLLATE NOCASE,
         cValue   TEXT,
         cDefault TEXT))",
    "CREATE UNIQUE INDEX ux_AccInformation_option ON AccInformation (cSysId, cName)",
    R"(CREATE TABLE Inventory (
         cInvCode     TEXT NOT NULL COLLATE NOCASE PRIMARY KEY,
         cInvName     TEXT,
         bInvBatch    INTEGER,
         iInvExchRate REAL,
         iTopSum      REAL,
         iLowSum      REAL,
         iSafeNum     REAL))",
    R"(CREATE TABLE CurrentStock (
         AutoID       INTEGER PRIMARY KEY,
         cWhCode      TEXT NOT NULL COLLATE NOCASE,
         cInvCode     TEXT NOT NULL COLLATE NOCASE REFERENCES Inventory (cInvCode),
         cFree1       TEXT COLLATE NOCASE,
         cFree2       TEXT COLLATE NOCASE,
         iQuantity    REAL DEFAULT 0,
         iNum         REAL,
         fOutQuantity REAL,
         fOutNum      REAL,
         fInQuantity  REAL,
         fInNum       REAL))",
    "CREATE INDEX ix_CurrentStock_item ON CurrentStock (cInvCode, cWhCode, cFree1, cFree2)",
    R"(CREATE TABLE RdRecords (
         AutoID        INTEGER PRIMARY KEY,
         cInvCode      TEXT COLLATE NOCASE,
         iQuantity     REAL,
         iNum          REAL,
         iSOutQuantity REAL,
         iSoutNum      REAL))",
    R"(CREATE TABLE MainBatch (
         AutoID   INTEGER PRIMARY KEY,
         RdID     INTEGER NOT NULL,
         cWhCode  TEXT COLLATE NOCASE,
         cInvCode TEXT COLLATE NOCASE,
         cFree1   TEXT COLLATE NOCASE,
         cFree2   TEXT COLLATE NOCASE,
         bIsNull  INTEGER NOT NULL DEFAULT 0))",
    "CREATE INDEX ix_MainBatch_RdID ON MainBatch (RdID)",
    R"(CREATE TABLE ST_WareHouseWarnInfoView (
         cWhCode  TEXT NOT NULL COLLATE NOCASE,
         cInvCode TEXT NOT NULL COLLATE NOCASE,
         iTopSum  REAL,
         iLowSum  REAL,
         iSafeNum REAL))",
    "CREATE INDEX ix_WarnInfo_item ON ST_WareHouseWarnInfoView (cInvCode, cWhCode)",
};

void Exec(Connection& c, const char* sql) { c.Execute(Statement(sql)); }

void Insert(Connection& c, const char* head, std::initializer_list<Value> values) {
  Statement st(head);
  st << " VALUES (";
  bool first = true;
  for (const Value& v : values) {
    st << (first ? "" : ",");
    st.Bind(v);
    first = false;
  }
  st << ")";
  c.Execute(st);
}

void InsertOptions(Connection& c) {
  const char* head = "INSERT INTO AccInformation (cSysId, cName, cValue, cDefault)";
  Insert(c, head, {"AA", "iStrsQuanDecDgt", Value::Null(), "2"});
  Insert(c, head, {"AA", "iNumDecDgt", Value::Null(), "2"});
  Insert(c, head,
         {"ST", "sCanUseQuantity", Value::Null(), DefaultAvailabilityFormula().option_value});
}

// A small account to try the service on: two warehouses (01, 02); A01 a
// plain item with item limits and per-warehouse limits; B01 batch-managed
// with an exchange rate (tracked in both units); C01 batch-managed in one
// unit only; inbound rows 501..504 with their batch register.
void InsertDemo(Connection& c) {
  const Value null = Value::Null();
  const char* inv =
      "INSERT INTO Inventory (cInvCode, cInvName, bInvBatch, iInvExchRate, iTopSum, iLowSum, "
      "iSafeNum)";
  Insert(c, inv, {"A01", "Steel bolt M8", 0, null, 500.0, 20.0, 50.0});
  Insert(c, inv, {"B01", "Paint, 5 l tin", 1, 4.0, 200.0, 10.0, 30.0});
  Insert(c, inv, {"C01", "Copper wire", 1, null, null, null, null});
  Insert(c, inv, {"D01", "Packing crate", 0, 0.0, 0.0, 0.0, 0.0});

  const char* stock =
      "INSERT INTO CurrentStock (cWhCode, cInvCode, cFree1, cFree2, iQuantity, iNum, "
      "fOutQuantity, fOutNum, fInQuantity, fInNum)";
  Insert(c, stock, {"01", "A01", null, null, 120.0, null, 15.0, null, 40.0, null});
  Insert(c, stock, {"02", "A01", null, null, 80.5, null, null, null, null, null});
  Insert(c, stock, {"01", "B01", "red", null, 36.0, 9.0, 4.0, 1.0, null, null});
  Insert(c, stock, {"01", "B01", "blue", null, 12.0, 3.0, null, null, 8.0, 2.0});
  Insert(c, stock, {"01", "C01", null, "L", 250.75, null, null, null, null, null});

  const char* warn =
      "INSERT INTO ST_WareHouseWarnInfoView (cWhCode, cInvCode, iTopSum, iLowSum, iSafeNum)";
  Insert(c, warn, {"01", "A01", 150.0, 30.0, 60.0});
  Insert(c, warn, {"02", "A01", 100.0, 10.0, 20.0});

  const char* rd =
      "INSERT INTO RdRecords (AutoID, cInvCode, iQuantity, iNum, iSOutQuantity, iSoutNum)";
  Insert(c, rd, {501, "B01", 40.0, 10.0, 4.0, 1.0});
  Insert(c, rd, {502, "B01", 12.0, 3.0, null, null});
  Insert(c, rd, {503, "C01", 300.0, null, 49.25, null});
  Insert(c, rd, {504, "C01", 20.0, null, 20.0, null});

  const char* batch =
      "INSERT INTO MainBatch (RdID, cWhCode, cInvCode, cFree1, cFree2, bIsNull)";
  Insert(c, batch, {501, "01", "B01", "red", null, 0});
  Insert(c, batch, {502, "01", "B01", "blue", null, 0});
  Insert(c, batch, {503, "01", "C01", null, "L", 0});
  Insert(c, batch, {504, "01", "C01", null, "L", 1});
}

}  // namespace

const std::vector<std::string>& AccountTables() {
  static const std::vector<std::string> tables = {
      "AccInformation", "Inventory", "CurrentStock", "RdRecords", "MainBatch",
      "ST_WareHouseWarnInfoView"};
  return tables;
}

std::vector<std::string> ExistingAccountTables(Connection& connection) {
  std::vector<std::string> existing;
  for (const auto& table : AccountTables()) {
    try {
      connection.OpenRecordset(Statement("SELECT 1 FROM ") << table << " WHERE 1=0");
      existing.push_back(table);
    } catch (const Failure&) {
      // The probe fails exactly when the table is missing.
    }
  }
  return existing;
}

void CreateAccount(Connection& connection, bool demo) {
  auto existing = ExistingAccountTables(connection);
  if (!existing.empty()) {
    std::string names;
    for (const auto& t : existing) names += (names.empty() ? "" : ", ") + t;
    throw Failure(kTableExists, "The database already holds account tables (" + names +
                                    "); nothing was changed.");
  }
  connection.RunAtomic([&] {
    for (const char* ddl : kSqliteTables) Exec(connection, ddl);
    InsertOptions(connection);
    if (demo) InsertDemo(connection);
  });
}

}  // namespace quorstock
