#include "schema/schema.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "dataaccess/capabilities.h"
#include "quorstock/failure.h"
#include "stock/options.h"

namespace quorstock {
namespace {

// Codes compare without regard to case, as on the account databases the
// service was written for. Their widths are checked as those databases
// declare them (dataaccess/code_width.h), in characters; each check is
// named "<table>_<column>_check", as PostgreSQL names its own, so that a
// refusal can say which column. (Accounts made before the checks existed
// have none and keep storing longer codes.)
constexpr const char* kSqliteTables[] = {
    R"(CREATE TABLE AccInformation (
         cSysId   TEXT NOT NULL COLLATE NOCASE
                  CONSTRAINT AccInformation_cSysId_check CHECK (length(cSysId) <= 20),
         cName    TEXT NOT NULL COLLATE NOCASE
                  CONSTRAINT AccInformation_cName_check CHECK (length(cName) <= 60),
         cValue   TEXT,
         cDefault TEXT))",
    "CREATE UNIQUE INDEX ux_AccInformation_option ON AccInformation (cSysId, cName)",
    R"(CREATE TABLE Inventory (
         cInvCode     TEXT NOT NULL COLLATE NOCASE PRIMARY KEY
                      CONSTRAINT Inventory_cInvCode_check CHECK (length(cInvCode) <= 60),
         cInvName     TEXT,
         bInvBatch    INTEGER,
         iInvExchRate REAL,
         iTopSum      REAL,
         iLowSum      REAL,
         iSafeNum     REAL))",
    R"(CREATE TABLE CurrentStock (
         AutoID       INTEGER PRIMARY KEY,
         cWhCode      TEXT NOT NULL COLLATE NOCASE
                      CONSTRAINT CurrentStock_cWhCode_check CHECK (length(cWhCode) <= 20),
         cInvCode     TEXT NOT NULL COLLATE NOCASE REFERENCES Inventory (cInvCode)
                      CONSTRAINT CurrentStock_cInvCode_check CHECK (length(cInvCode) <= 60),
         cFree1       TEXT COLLATE NOCASE
                      CONSTRAINT CurrentStock_cFree1_check CHECK (length(cFree1) <= 120),
         cFree2       TEXT COLLATE NOCASE
                      CONSTRAINT CurrentStock_cFree2_check CHECK (length(cFree2) <= 120),
         iQuantity    REAL DEFAULT 0,
         iNum         REAL,
         fOutQuantity REAL,
         fOutNum      REAL,
         fInQuantity  REAL,
         fInNum       REAL))",
    "CREATE INDEX ix_CurrentStock_item ON CurrentStock (cInvCode, cWhCode, cFree1, cFree2)",
    // One stock row per warehouse, item and pair of free attributes, an
    // absent attribute (NULL) and an empty one being the same, as the update
    // finds its row.
    ("CREATE UNIQUE INDEX ux_CurrentStock_key ON CurrentStock (cWhCode, cInvCode, "
     "IFNULL(cFree1,'') COLLATE NOCASE, IFNULL(cFree2,'') COLLATE NOCASE)"),
    R"(CREATE TABLE RdRecords (
         AutoID        INTEGER PRIMARY KEY,
         cInvCode      TEXT COLLATE NOCASE
                       CONSTRAINT RdRecords_cInvCode_check CHECK (length(cInvCode) <= 60),
         iQuantity     REAL,
         iNum          REAL,
         iSOutQuantity REAL,
         iSoutNum      REAL))",
    R"(CREATE TABLE MainBatch (
         AutoID   INTEGER PRIMARY KEY,
         RdID     INTEGER NOT NULL,
         cWhCode  TEXT COLLATE NOCASE
                  CONSTRAINT MainBatch_cWhCode_check CHECK (length(cWhCode) <= 20),
         cInvCode TEXT COLLATE NOCASE
                  CONSTRAINT MainBatch_cInvCode_check CHECK (length(cInvCode) <= 60),
         cFree1   TEXT COLLATE NOCASE
                  CONSTRAINT MainBatch_cFree1_check CHECK (length(cFree1) <= 120),
         cFree2   TEXT COLLATE NOCASE
                  CONSTRAINT MainBatch_cFree2_check CHECK (length(cFree2) <= 120),
         bIsNull  INTEGER NOT NULL DEFAULT 0))",
    // One register row per inbound row; a second host registering the same
    // batch at once meets the key and finds the first one's row instead.
    "CREATE UNIQUE INDEX ux_MainBatch_RdID ON MainBatch (RdID)",
    R"(CREATE TABLE ST_WareHouseWarnInfoView (
         cWhCode  TEXT NOT NULL COLLATE NOCASE
                  CONSTRAINT ST_WareHouseWarnInfoView_cWhCode_check CHECK (length(cWhCode) <= 20),
         cInvCode TEXT NOT NULL COLLATE NOCASE
                  CONSTRAINT ST_WareHouseWarnInfoView_cInvCode_check CHECK (length(cInvCode) <= 60),
         iTopSum  REAL,
         iLowSum  REAL,
         iSafeNum REAL))",
    "CREATE INDEX ix_WarnInfo_item ON ST_WareHouseWarnInfoView (cInvCode, cWhCode)",
};

// The movement ledger, made only for an account that asks for it. A
// movement's time is the database's clock, never the host's: hosts on
// several machines post to one ledger. Its codes are stored as the stock
// row's are; a batch draw on a row without a batch register row has no
// warehouse. The reference key makes a posting with a reference unique per
// kind, which is what lets two hosts retrying one reference apply it once;
// NULL references repeat freely.
constexpr const char* kSqliteLedger[] = {
    R"(CREATE TABLE StockMovement (
         AutoID       INTEGER PRIMARY KEY,
         dMoveTime    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
         cKind        TEXT NOT NULL
                      CONSTRAINT StockMovement_cKind_check CHECK (cKind IN ('onhand','issued')),
         cWhCode      TEXT COLLATE NOCASE
                      CONSTRAINT StockMovement_cWhCode_check CHECK (length(cWhCode) <= 20),
         cInvCode     TEXT COLLATE NOCASE
                      CONSTRAINT StockMovement_cInvCode_check CHECK (length(cInvCode) <= 60),
         cFree1       TEXT COLLATE NOCASE
                      CONSTRAINT StockMovement_cFree1_check CHECK (length(cFree1) <= 120),
         cFree2       TEXT COLLATE NOCASE
                      CONSTRAINT StockMovement_cFree2_check CHECK (length(cFree2) <= 120),
         RdID         INTEGER,
         iQuantity    REAL,
         iNum         REAL,
         fOutQuantity REAL,
         fOutNum      REAL,
         fInQuantity  REAL,
         fInNum       REAL,
         cReference   TEXT
                      CONSTRAINT StockMovement_cReference_check CHECK (length(cReference) <= 100),
         cUser        TEXT
                      CONSTRAINT StockMovement_cUser_check CHECK (length(cUser) <= 60),
         bOpening     INTEGER NOT NULL DEFAULT 0))",
    "CREATE INDEX ix_StockMovement_item ON StockMovement (cInvCode, cWhCode, dMoveTime)",
    "CREATE INDEX ix_StockMovement_row ON StockMovement (RdID)",
    "CREATE INDEX ix_StockMovement_time ON StockMovement (dMoveTime)",
    "CREATE UNIQUE INDEX ux_StockMovement_reference ON StockMovement (cReference, cKind)",
};

// clock_timestamp, not now(): the movements of one transaction keep the
// order in which they were made.
constexpr const char* kPostgresLedger[] = {
    R"(CREATE TABLE StockMovement (
         AutoID       integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
         dMoveTime    timestamp NOT NULL DEFAULT (clock_timestamp() AT TIME ZONE 'UTC'),
         cKind        varchar(10) NOT NULL CHECK (cKind IN ('onhand','issued')),
         cWhCode      citext CHECK (char_length(cWhCode) <= 20),
         cInvCode     citext CHECK (char_length(cInvCode) <= 60),
         cFree1       citext CHECK (char_length(cFree1) <= 120),
         cFree2       citext CHECK (char_length(cFree2) <= 120),
         RdID         integer,
         iQuantity    double precision,
         iNum         double precision,
         fOutQuantity double precision,
         fOutNum      double precision,
         fInQuantity  double precision,
         fInNum       double precision,
         cReference   varchar(100),
         cUser        varchar(60),
         bOpening     smallint NOT NULL DEFAULT 0))",
    "CREATE INDEX ix_StockMovement_item ON StockMovement (cInvCode, cWhCode, dMoveTime)",
    "CREATE INDEX ix_StockMovement_row ON StockMovement (RdID)",
    "CREATE INDEX ix_StockMovement_time ON StockMovement (dMoveTime)",
    "CREATE UNIQUE INDEX ux_StockMovement_reference ON StockMovement (cReference, cKind)",
};

// PostgreSQL folds unquoted names to lower case, so every spelling the
// statements use resolves to the same table and column. STR stands in for
// SQL Server's function of that name and writes exactly the embedded one's
// text (dataaccess/sqlite/str_function.cc): rounded half away from zero on
// the value's 15-significant-digit form, itself rounded once from the exact
// binary value, halves away from zero; right-justified, decimals dropped to
// fit, asterisks when the whole part does not fit, NULL for NULL and for
// what is no finite number.
constexpr const char* kPostgresTables[] = {
    // Codes compare without regard to case and otherwise exactly: citext
    // folds both sides to lower case and compares the bytes. (A
    // case-insensitive ICU collation would also ignore control and zero-width
    // characters, so that 'A01' and 'A01' followed by U+0001 were one code.)
    "CREATE EXTENSION IF NOT EXISTS citext",
    R"(CREATE TABLE AccInformation (
         cSysId   citext NOT NULL CHECK (char_length(cSysId) <= 20),
         cName    citext NOT NULL CHECK (char_length(cName) <= 60),
         cValue   varchar(255),
         cDefault varchar(255)))",
    "CREATE UNIQUE INDEX ux_AccInformation_option ON AccInformation (cSysId, cName)",
    R"(CREATE TABLE Inventory (
         cInvCode     citext NOT NULL CHECK (char_length(cInvCode) <= 60) PRIMARY KEY,
         cInvName     varchar(255),
         bInvBatch    smallint,
         iInvExchRate double precision,
         iTopSum      double precision,
         iLowSum      double precision,
         iSafeNum     double precision))",
    R"(CREATE TABLE CurrentStock (
         AutoID       integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
         cWhCode      citext NOT NULL CHECK (char_length(cWhCode) <= 20),
         cInvCode     citext NOT NULL CHECK (char_length(cInvCode) <= 60)
                      REFERENCES Inventory (cInvCode),
         cFree1       citext CHECK (char_length(cFree1) <= 120),
         cFree2       citext CHECK (char_length(cFree2) <= 120),
         iQuantity    double precision DEFAULT 0,
         iNum         double precision,
         fOutQuantity double precision,
         fOutNum      double precision,
         fInQuantity  double precision,
         fInNum       double precision))",
    "CREATE INDEX ix_CurrentStock_item ON CurrentStock (cInvCode, cWhCode, cFree1, cFree2)",
    ("CREATE UNIQUE INDEX ux_CurrentStock_key ON CurrentStock (cWhCode, cInvCode, "
     "COALESCE(cFree1,''), COALESCE(cFree2,''))"),
    R"(CREATE TABLE RdRecords (
         AutoID        integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
         cInvCode      citext CHECK (char_length(cInvCode) <= 60),
         iQuantity     double precision,
         iNum          double precision,
         iSOutQuantity double precision,
         iSoutNum      double precision))",
    R"(CREATE TABLE MainBatch (
         AutoID   integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
         RdID     integer NOT NULL,
         cWhCode  citext CHECK (char_length(cWhCode) <= 20),
         cInvCode citext CHECK (char_length(cInvCode) <= 60),
         cFree1   citext CHECK (char_length(cFree1) <= 120),
         cFree2   citext CHECK (char_length(cFree2) <= 120),
         bIsNull  smallint NOT NULL DEFAULT 0))",
    // One register row per inbound row; a second host registering the same
    // batch at once meets the key and finds the first one's row instead.
    "CREATE UNIQUE INDEX ux_MainBatch_RdID ON MainBatch (RdID)",
    R"(CREATE TABLE ST_WareHouseWarnInfoView (
         cWhCode  citext NOT NULL CHECK (char_length(cWhCode) <= 20),
         cInvCode citext NOT NULL CHECK (char_length(cInvCode) <= 60),
         iTopSum  double precision,
         iLowSum  double precision,
         iSafeNum double precision))",
    "CREATE INDEX ix_WarnInfo_item ON ST_WareHouseWarnInfoView (cInvCode, cWhCode)",
    R"(CREATE OR REPLACE FUNCTION STR(x double precision, width integer DEFAULT 10,
                                      places integer DEFAULT 0) RETURNS text
       LANGUAGE plpgsql IMMUTABLE AS $str$
       DECLARE
         d integer;
         v numeric;
         r numeric;
         s text;
         bits bigint;
         m bigint;
         f bigint;
         e integer;
         p integer;
         digits text;
         n integer;
         exact boolean;
       BEGIN
         IF x IS NULL OR width IS NULL OR places IS NULL OR width < 1 OR width > 8000
            OR x IN ('NaN', 'Infinity', '-Infinity') THEN
           RETURN NULL;
         END IF;
         -- The cast writes 15 significant digits, correctly rounded but an
         -- exact tie to even. When those digits read back as x they lie
         -- within half an ulp of it, closer than any tie, and are the form;
         -- otherwise the exact binary value m * 2^e decides, halves away
         -- from zero. (Near the top of the range the digits read back
         -- beyond it.)
         v := x::numeric;
         exact := abs(x) < 1e308;
         IF exact THEN exact := v::double precision = x; END IF;
         IF NOT exact THEN
           bits := ('x' || encode(float8send(x), 'hex'))::bit(64)::bigint;
           m := bits & 4503599627370495;
           e := ((bits >> 52) & 2047)::integer;
           IF e = 0 THEN
             e := -1074;
           ELSE
             m := m | 4503599627370496;
             e := e - 1075;
           END IF;
           WHILE m % 2 = 0 LOOP
             m := m / 2;
             e := e + 1;
           END LOOP;
           -- The digits of m * 2^e, or for e < 0 of m * 5^-e with the point
           -- -e places from the right; each factor is exact.
           v := m;
           p := GREATEST(-e, 0);
           WHILE e >= 62 LOOP
             v := v * 4611686018427387904;
             e := e - 62;
           END LOOP;
           WHILE e <= -27 LOOP
             v := v * 7450580596923828125;
             e := e + 27;
           END LOOP;
           f := 1;
           WHILE e > 0 LOOP
             f := f * 2;
             e := e - 1;
           END LOOP;
           WHILE e < 0 LOOP
             f := f * 5;
             e := e + 1;
           END LOOP;
           v := v * f;
           digits := v::text;
           n := length(digits);
           IF n > 15 THEN
             r := left(digits, 15)::numeric;
             IF substr(digits, 16, 1) >= '5' THEN r := r + 1; END IF;
             v := (r::text || 'e' || (n - 15 - p)::text)::numeric;
           ELSE
             v := (digits || 'e' || (-p)::text)::numeric;
           END IF;
           IF bits < 0 THEN v := -v; END IF;
         END IF;
         d := LEAST(GREATEST(places, 0), 16);
         LOOP
           r := round(v, d);
           IF r = 0 THEN r := abs(r); END IF;
           s := r::text;
           IF length(s) <= width THEN RETURN lpad(s, width); END IF;
           IF d = 0 THEN RETURN repeat('*', width); END IF;
           d := d - 1;
         END LOOP;
       END
       $str$)",
};

// MariaDB keeps each table in a file of its own, so on Linux the table names
// are case-sensitive: the statements reach the server with every table name
// in the spelling below (the dialect rewrite sees to it). The server's
// default character set may be latin1, so every table says its own.
//
// Codes compare without regard to case and otherwise by character:
// utf8mb4_general_nopad_ci folds case and gives every control and zero-width
// character a weight of its own (the UCA collations ignore them, so that
// 'A01' and 'A01' followed by U+0001 would be one code), and keeps trailing
// blanks significant as SQLite and PostgreSQL do. It also takes accented
// and unaccented Latin letters for one (e = é) and gives every character
// beyond the Basic Multilingual Plane one weight: codes that differ only so
// collide on MariaDB.
//
// Galera replicates only tables with a primary key, so every table has one.
// NULL and empty free attributes count as one value in the stock row's key
// through generated columns, invisible to SELECT *.
#define QS_MARIADB_TABLE_OPTIONS \
  " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_nopad_ci"
constexpr const char* kMariaDbTables[] = {
    R"(CREATE TABLE AccInformation (
         cSysId   varchar(20) NOT NULL,
         cName    varchar(60) NOT NULL,
         cValue   varchar(255) COLLATE utf8mb4_bin,
         cDefault varchar(255) COLLATE utf8mb4_bin,
         PRIMARY KEY (cSysId, cName)))" QS_MARIADB_TABLE_OPTIONS,
    R"(CREATE TABLE Inventory (
         cInvCode     varchar(60) NOT NULL PRIMARY KEY,
         cInvName     varchar(255) COLLATE utf8mb4_bin,
         bInvBatch    smallint,
         iInvExchRate double,
         iTopSum      double,
         iLowSum      double,
         iSafeNum     double))" QS_MARIADB_TABLE_OPTIONS,
    R"(CREATE TABLE CurrentStock (
         AutoID       int NOT NULL AUTO_INCREMENT PRIMARY KEY,
         cWhCode      varchar(20) NOT NULL,
         cInvCode     varchar(60) NOT NULL,
         cFree1       varchar(120),
         cFree2       varchar(120),
         iQuantity    double DEFAULT 0,
         iNum         double,
         fOutQuantity double,
         fOutNum      double,
         fInQuantity  double,
         fInNum       double,
         cFree1Key    varchar(120) AS (IFNULL(cFree1, '')) VIRTUAL INVISIBLE,
         cFree2Key    varchar(120) AS (IFNULL(cFree2, '')) VIRTUAL INVISIBLE,
         KEY ix_CurrentStock_item (cInvCode, cWhCode, cFree1, cFree2),
         UNIQUE KEY ux_CurrentStock_key (cWhCode, cInvCode, cFree1Key, cFree2Key),
         CONSTRAINT fk_CurrentStock_item FOREIGN KEY (cInvCode) REFERENCES Inventory (cInvCode)))" QS_MARIADB_TABLE_OPTIONS,
    R"(CREATE TABLE RdRecords (
         AutoID        int NOT NULL AUTO_INCREMENT PRIMARY KEY,
         cInvCode      varchar(60),
         iQuantity     double,
         iNum          double,
         iSOutQuantity double,
         iSoutNum      double))" QS_MARIADB_TABLE_OPTIONS,
    R"(CREATE TABLE MainBatch (
         AutoID   int NOT NULL AUTO_INCREMENT PRIMARY KEY,
         RdID     int NOT NULL,
         cWhCode  varchar(20),
         cInvCode varchar(60),
         cFree1   varchar(120),
         cFree2   varchar(120),
         bIsNull  smallint NOT NULL DEFAULT 0,
         UNIQUE KEY ux_MainBatch_RdID (RdID)))" QS_MARIADB_TABLE_OPTIONS,
    R"(CREATE TABLE ST_WareHouseWarnInfoView (
         AutoID   int NOT NULL AUTO_INCREMENT PRIMARY KEY INVISIBLE,
         cWhCode  varchar(20) NOT NULL,
         cInvCode varchar(60) NOT NULL,
         iTopSum  double,
         iLowSum  double,
         iSafeNum double,
         KEY ix_WarnInfo_item (cInvCode, cWhCode)))" QS_MARIADB_TABLE_OPTIONS,
    // SQL Server's STR, writing exactly the embedded one's text (see the
    // PostgreSQL STR above). The server offers no exact decimal form of a
    // double: a cast to text or DECIMAL goes through the shortest text that
    // reads back as it, so the 15-digit form is made from that text where it
    // is one, and otherwise from the exact binary value.
    R"(CREATE FUNCTION STR(x double, width int, places int) RETURNS varchar(8000)
       CHARSET utf8mb4 DETERMINISTIC NO SQL
       BEGIN
         DECLARE a double;
         DECLARE m double;
         DECLARE e int;
         DECLARE p int;
         DECLARE q int;
         DECLARE n int;
         DECLARE i int;
         DECLARE d int;
         DECLARE t varchar(400);
         DECLARE s varchar(8000);
         DECLARE r varchar(8000);
         DECLARE limb varchar(80);
         DECLARE f decimal(65,0);
         DECLARE carry decimal(65,0);
         IF x IS NULL OR width IS NULL OR places IS NULL OR width < 1 OR width > 8000 THEN
           RETURN NULL;
         END IF;
         -- |x| is taken as the digits t times 10^q: its 15-digit form.
         SET a = ABS(x);
         IF a < 1e-17 THEN
           -- The form is at most 10^-17: zero at up to 16 places.
           SET t = '0';
           SET q = 0;
         ELSE
           -- The shortest text that reads back as x, written plainly or
           -- with an exponent.
           SET s = CAST(a AS char);
           SET i = LOCATE('e', s);
           SET q = IF(i > 0, CAST(SUBSTRING(s, i + 1) AS signed), 0);
           IF i > 0 THEN SET s = LEFT(s, i - 1); END IF;
           SET i = LOCATE('.', s);
           IF i > 0 THEN
             SET q = q - (CHAR_LENGTH(s) - i);
             SET s = CONCAT(LEFT(s, i - 1), SUBSTRING(s, i + 1));
           END IF;
           SET s = TRIM(LEADING '0' FROM s);
           SET t = TRIM(TRAILING '0' FROM s);
           SET q = q + CHAR_LENGTH(s) - CHAR_LENGTH(t);
           -- That text lies within half an ulp of x, closer than half a unit
           -- of the 15th digit: with 15 digits or fewer it is the form.
           -- Otherwise the exact binary value decides, halves away from zero.
           IF CHAR_LENGTH(t) > 15 THEN
             -- a = m * 2^e with m a whole number of 53 bits, found by
             -- division by a power of two, which is exact; LOG2 may be one
             -- off next to a power of two.
             SET e = FLOOR(LOG2(a)) - 52;
             SET m = a / POW(2, e);
             IF m >= 9007199254740992 THEN
               SET m = m / 2;
               SET e = e + 1;
             ELSEIF m < 4503599627370496 THEN
               SET m = m * 2;
               SET e = e - 1;
             END IF;
             -- The digits of m * 2^e, or for e < 0 of m * 5^-e with the
             -- point p places from the right, multiplied out in text.
             SET s = CAST(CAST(m AS unsigned) AS char);
             SET p = GREATEST(-e, 0);
             WHILE e <> 0 DO
               -- Factors that are exact whole numbers: a shift, and powers
               -- of five below 2^53.
               IF e > 0 THEN
                 SET n = LEAST(e, 60);
                 SET f = 1 << n;
                 SET e = e - n;
               ELSE
                 SET n = LEAST(-e, 22);
                 SET f = CAST(POW(5, n) AS unsigned);
                 SET e = e + n;
               END IF;
               -- Forty digits at a time from the right: a limb times a
               -- factor below 2^60, plus the carry, stays within 65 digits.
               SET r = '';
               SET carry = 0;
               SET i = CHAR_LENGTH(s);
               WHILE i > 0 DO
                 SET limb = CAST(CAST(SUBSTRING(s, GREATEST(i - 39, 1), LEAST(i, 40))
                                      AS decimal(65,0)) * f + carry AS char);
                 SET n = GREATEST(CHAR_LENGTH(limb) - 40, 0);
                 SET r = CONCAT(LPAD(SUBSTRING(limb, n + 1), 40, '0'), r);
                 SET carry = CAST(CONCAT('0', LEFT(limb, n)) AS decimal(65,0));
                 SET i = i - 40;
               END WHILE;
               SET s = TRIM(LEADING '0' FROM CONCAT(carry, r));
             END WHILE;
             SET t = CAST(CAST(LEFT(s, 15) AS unsigned) + (SUBSTRING(s, 16, 1) >= '5') AS char);
             SET q = CHAR_LENGTH(s) - LEAST(CHAR_LENGTH(s), 15) - p;
           END IF;
         END IF;
         -- The form with d places, as the whole number r of 10^-d units,
         -- rounded half away from zero; fewer places when it does not fit.
         -- Each width rounds the form itself, never an earlier rounding.
         SET d = LEAST(GREATEST(places, 0), 16);
         SET n = CHAR_LENGTH(t);
         LOOP
           IF q >= -d THEN
             SET r = CONCAT(t, REPEAT('0', q + d));
           ELSEIF n + q < -d THEN
             -- Below a tenth of 10^-d.
             SET r = '0';
           ELSE
             SET r = CAST(CAST(CONCAT('0', LEFT(t, n + q + d)) AS unsigned)
                          + (SUBSTRING(t, n + q + d + 1, 1) >= '5') AS char);
           END IF;
           IF CHAR_LENGTH(r) <= d THEN SET r = LPAD(r, d + 1, '0'); END IF;
           SET s = IF(d = 0, r, CONCAT(LEFT(r, CHAR_LENGTH(r) - d), '.', RIGHT(r, d)));
           -- What rounds to zero is written without a sign.
           IF x < 0 AND TRIM(LEADING '0' FROM r) <> '' THEN SET s = CONCAT('-', s); END IF;
           IF CHAR_LENGTH(s) <= width THEN RETURN LPAD(s, width, ' '); END IF;
           IF d = 0 THEN RETURN REPEAT('*', width); END IF;
           SET d = d - 1;
         END LOOP;
       END)",
};

// The reference compares exactly (a host's voucher numbers are its own).
constexpr const char* kMariaDbLedger[] = {
    R"(CREATE TABLE StockMovement (
         AutoID       int NOT NULL AUTO_INCREMENT PRIMARY KEY,
         dMoveTime    datetime(6) NOT NULL DEFAULT (UTC_TIMESTAMP(6)),
         cKind        varchar(10) NOT NULL CHECK (cKind IN ('onhand','issued')),
         cWhCode      varchar(20),
         cInvCode     varchar(60),
         cFree1       varchar(120),
         cFree2       varchar(120),
         RdID         int,
         iQuantity    double,
         iNum         double,
         fOutQuantity double,
         fOutNum      double,
         fInQuantity  double,
         fInNum       double,
         cReference   varchar(100) COLLATE utf8mb4_nopad_bin,
         cUser        varchar(60) COLLATE utf8mb4_nopad_bin,
         bOpening     smallint NOT NULL DEFAULT 0,
         KEY ix_StockMovement_item (cInvCode, cWhCode, dMoveTime),
         KEY ix_StockMovement_row (RdID),
         KEY ix_StockMovement_time (dMoveTime),
         UNIQUE KEY ux_StockMovement_reference (cReference, cKind)))" QS_MARIADB_TABLE_OPTIONS,
};
#undef QS_MARIADB_TABLE_OPTIONS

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

  const char* batch = "INSERT INTO MainBatch (RdID, cWhCode, cInvCode, cFree1, cFree2, bIsNull)";
  Insert(c, batch, {501, "01", "B01", "red", null, 0});
  Insert(c, batch, {502, "01", "B01", "blue", null, 0});
  Insert(c, batch, {503, "01", "C01", null, "L", 0});
  Insert(c, batch, {504, "01", "C01", null, "L", 1});
}

// The opening movements: the balances as they stand when the ledger begins,
// so that the movements of every row sum to its figures from the start.
// Issued figures belong to the inbound row; its warehouse and free
// attributes are those of its batch register row, when it has one.
void WriteOpeningMovements(Connection& c, const std::string& user) {
  const Value who = user.empty() ? Value::Null() : Value(user);
  Statement onhand(
      "INSERT INTO StockMovement (cKind, cWhCode, cInvCode, cFree1, cFree2, iQuantity, iNum, "
      "fOutQuantity, fOutNum, fInQuantity, fInNum, cUser, bOpening) "
      "SELECT 'onhand', cWhCode, cInvCode, cFree1, cFree2, iQuantity, iNum, fOutQuantity, "
      "fOutNum, fInQuantity, fInNum, ");
  onhand.Bind(who);
  onhand << ", 1 FROM CurrentStock ORDER BY AutoID";
  c.Execute(onhand);
  Statement issued(
      "INSERT INTO StockMovement (cKind, cWhCode, cInvCode, cFree1, cFree2, RdID, iQuantity, "
      "iNum, cUser, bOpening) "
      "SELECT 'issued', MainBatch.cWhCode, RdRecords.cInvCode, MainBatch.cFree1, "
      "MainBatch.cFree2, RdRecords.AutoID, RdRecords.iSOutQuantity, RdRecords.iSoutNum, ");
  issued.Bind(who);
  issued << ", 1 FROM RdRecords LEFT JOIN MainBatch ON MainBatch.RdID=RdRecords.AutoID "
            "WHERE ISNULL(RdRecords.iSOutQuantity,0)<>0 OR ISNULL(RdRecords.iSoutNum,0)<>0 "
            "ORDER BY RdRecords.AutoID";
  c.Execute(issued);
}

// The account's DDL in one dialect: the tables (with what they need, such
// as the STR function on the servers) and the movement ledger.
struct SchemaDdl {
  std::span<const char* const> tables;
  std::span<const char* const> ledger;
};

// None where accounts are made with the SQL script instead
// (schema/sqlserver_account.sql).
std::optional<SchemaDdl> SchemaFor(Dialect dialect) {
  switch (dialect) {
    case Dialect::kSqlite:
      return SchemaDdl{kSqliteTables, kSqliteLedger};
    case Dialect::kPostgreSql:
      return SchemaDdl{kPostgresTables, kPostgresLedger};
    case Dialect::kMariaDb:
      return SchemaDdl{kMariaDbTables, kMariaDbLedger};
    case Dialect::kSqlServer:
      break;
  }
  return std::nullopt;
}

// The statement that takes back what `ddl` made: a table or a function. An
// index goes with its table and needs none (empty).
std::string UndoOf(std::string_view ddl) {
  constexpr std::string_view kCreate = "CREATE ";
  constexpr std::string_view kOrReplace = "OR REPLACE ";
  if (!ddl.starts_with(kCreate)) return {};
  ddl.remove_prefix(kCreate.size());
  if (ddl.starts_with(kOrReplace)) ddl.remove_prefix(kOrReplace.size());
  for (const std::string_view kind : {std::string_view("TABLE "), std::string_view("FUNCTION ")}) {
    if (!ddl.starts_with(kind)) continue;
    ddl.remove_prefix(kind.size());
    return "DROP " + std::string(kind) + std::string(ddl.substr(0, ddl.find_first_of(" (")));
  }
  return {};
}

// Where DDL commits on its own, the objects cannot be made inside the
// transaction: they are made one by one, then `rows` runs as one atomic
// step, and should anything fail, what was made is dropped again (newest
// first) and the failure passed on.
void CreateOneByOne(Connection& connection, const std::vector<const char*>& ddl,
                    const std::function<void()>& rows) {
  std::vector<std::string> made;
  try {
    for (const char* statement : ddl) {
      Exec(connection, statement);
      if (std::string undo = UndoOf(statement); !undo.empty()) made.push_back(std::move(undo));
    }
    connection.RunAtomic(rows);
  } catch (...) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      try {
        connection.Execute(Statement(it->c_str()));
      } catch (const Failure&) {
        // Best effort: the failure that stopped the set-up is the one to
        // report.
      }
    }
    throw;
  }
}

}  // namespace

const std::vector<std::string>& AccountTables() {
  static const std::vector<std::string> tables = {"AccInformation", "Inventory",
                                                  "CurrentStock",   "RdRecords",
                                                  "MainBatch",      "ST_WareHouseWarnInfoView"};
  return tables;
}

std::vector<std::string> ExistingAccountTables(Connection& connection) {
  std::vector<std::string> existing;
  for (const auto& table : AccountTables()) {
    try {
      connection.OpenRecordset(Statement("SELECT 1 FROM ") << table << " WHERE 1=0");
      existing.push_back(table);
    } catch (const Failure& failure) {
      // Only a missing table makes the probe fail on a sound connection;
      // anything else (a lost connection above all) is no answer about the
      // table. Each engine names the condition its own way: SQLite in
      // words, the servers by SQLSTATE (42S02 on SQL Server and MariaDB,
      // 42P01 on PostgreSQL).
      const std::string& d = failure.description();
      if (d.find("no such table") == std::string::npos && d.find("[42S02]") == std::string::npos &&
          d.find("[42P01]") == std::string::npos) {
        throw;
      }
    }
  }
  return existing;
}

void CreateAccount(Connection& connection, bool demo, bool ledger) {
  auto existing = ExistingAccountTables(connection);
  if (ledger && LedgerTableExists(connection)) existing.push_back("StockMovement");
  if (!existing.empty()) {
    std::string names;
    for (const auto& t : existing) names += (names.empty() ? "" : ", ") + t;
    throw Failure(kTableExists, "The database already holds account tables (" + names +
                                    "); nothing was changed.");
  }
  const EngineCapabilities engine = CapabilitiesOf(connection);
  const std::optional<SchemaDdl> schema = SchemaFor(engine.dialect);
  if (!schema) {
    throw Failure(kDatabaseError,
                  "Accounts on this server are created with the SQL script "
                  "schema/sqlserver_account.sql; init only creates SQLite, "
                  "PostgreSQL and MariaDB accounts.");
  }
  std::vector<const char*> ddl(schema->tables.begin(), schema->tables.end());
  if (ledger) ddl.insert(ddl.end(), schema->ledger.begin(), schema->ledger.end());
  auto rows = [&] {
    InsertOptions(connection);
    if (demo) InsertDemo(connection);
    if (ledger) WriteOpeningMovements(connection, "");
  };
  if (engine.ddl_commits) {
    CreateOneByOne(connection, ddl, rows);
    return;
  }
  connection.RunAtomic([&] {
    for (const char* statement : ddl) Exec(connection, statement);
    rows();
  });
}

bool LedgerTableExists(Connection& connection) {
  Statement probe;
  switch (CapabilitiesOf(connection).dialect) {
    case Dialect::kSqlite:
      probe << "SELECT name FROM sqlite_master WHERE type='table' AND lower(name)='stockmovement'";
      break;
    case Dialect::kPostgreSql:
      probe << "SELECT table_name FROM information_schema.tables "
               "WHERE table_schema=current_schema() AND table_name='stockmovement'";
      break;
    case Dialect::kMariaDb:
      probe << "SELECT table_name FROM information_schema.tables "
               "WHERE table_schema=DATABASE() AND table_name='StockMovement'";
      break;
    case Dialect::kSqlServer:
      probe << "SELECT name FROM sys.tables WHERE name='StockMovement'";
      break;
  }
  return connection.OpenRecordset(probe)->RecordCount() > 0;
}

void CreateLedger(Connection& connection, const std::string& user) {
  const auto existing = ExistingAccountTables(connection);
  for (const char* needed : {"CurrentStock", "RdRecords", "MainBatch"}) {
    if (std::find(existing.begin(), existing.end(), needed) == existing.end()) {
      throw Failure(kDatabaseError, std::string("The database holds no account (table ") + needed +
                                        " is missing): the ledger was not enabled. Create the "
                                        "account first (init).");
    }
  }
  if (LedgerTableExists(connection)) {
    throw Failure(kTableExists,
                  "The ledger is enabled on this account already (table StockMovement exists); "
                  "nothing was changed.");
  }
  const EngineCapabilities engine = CapabilitiesOf(connection);
  const std::optional<SchemaDdl> schema = SchemaFor(engine.dialect);
  if (!schema) {
    throw Failure(kDatabaseError,
                  "On this server the ledger is made with the optional part of the SQL script "
                  "schema/sqlserver_account.sql; the ledger was not enabled.");
  }
  const std::vector<const char*> ddl(schema->ledger.begin(), schema->ledger.end());
  auto openings = [&] { WriteOpeningMovements(connection, user); };
  if (engine.ddl_commits) {
    CreateOneByOne(connection, ddl, openings);
    return;
  }
  connection.RunAtomic([&] {
    for (const char* statement : ddl) Exec(connection, statement);
    openings();
  });
}

}  // namespace quorstock
