-- Account tables for SQL Server, as the stock service reads and writes them.
-- `quorstock init` creates SQLite and PostgreSQL accounts itself; on SQL
-- Server an account usually exists already, and this script documents what
-- the service expects of it (or creates a fresh one for trying it out):
--   sqlcmd -S server -d database -i schema/sqlserver_account.sql
-- Names compare without regard to case under the server's usual *_CI_AS
-- collation, which the statements rely on. STR, ISNULL and LTRIM are the
-- server's own functions.

CREATE TABLE AccInformation (
  cSysId   nvarchar(20)  NOT NULL,
  cName    nvarchar(60)  NOT NULL,
  cValue   nvarchar(255) NULL,
  cDefault nvarchar(255) NULL
);
CREATE UNIQUE INDEX ux_AccInformation_option ON AccInformation (cSysId, cName);

CREATE TABLE Inventory (
  cInvCode     nvarchar(60)  NOT NULL PRIMARY KEY,
  cInvName     nvarchar(255) NULL,
  bInvBatch    bit           NULL,
  iInvExchRate float         NULL,
  iTopSum      float         NULL,
  iLowSum      float         NULL,
  iSafeNum     float         NULL
);

CREATE TABLE CurrentStock (
  AutoID       int IDENTITY(1,1) NOT NULL PRIMARY KEY,
  cWhCode      nvarchar(20)  NOT NULL,
  cInvCode     nvarchar(60)  NOT NULL REFERENCES Inventory (cInvCode),
  cFree1       nvarchar(120) NULL,
  cFree2       nvarchar(120) NULL,
  iQuantity    float         NULL DEFAULT 0,
  iNum         float         NULL,
  fOutQuantity float         NULL,
  fOutNum      float         NULL,
  fInQuantity  float         NULL,
  fInNum       float         NULL,
  cFree1Key    AS ISNULL(cFree1, N''),
  cFree2Key    AS ISNULL(cFree2, N'')
);
CREATE INDEX ix_CurrentStock_item ON CurrentStock (cInvCode, cWhCode, cFree1, cFree2);
-- One stock row per warehouse, item and pair of free attributes, an absent
-- attribute (NULL) and an empty one being the same. The service's insert of a
-- missing row relies on it: a second host inserting the same row at once
-- meets this key, and the service then updates the row instead. An existing
-- account gains it with the two computed columns and this index once its
-- duplicate rows have been merged.
CREATE UNIQUE INDEX ux_CurrentStock_key ON CurrentStock (cWhCode, cInvCode, cFree1Key, cFree2Key);

CREATE TABLE RdRecords (
  AutoID        int           NOT NULL PRIMARY KEY,
  cInvCode      nvarchar(60)  NULL,
  iQuantity     float         NULL,
  iNum          float         NULL,
  iSOutQuantity float         NULL,
  iSoutNum      float         NULL
);

CREATE TABLE MainBatch (
  AutoID   int IDENTITY(1,1) NOT NULL PRIMARY KEY,
  RdID     int           NOT NULL,
  cWhCode  nvarchar(20)  NULL,
  cInvCode nvarchar(60)  NULL,
  cFree1   nvarchar(120) NULL,
  cFree2   nvarchar(120) NULL,
  bIsNull  tinyint       NOT NULL DEFAULT 0
);
-- One register row per inbound row: two hosts registering the same batch
-- at once leave one.
CREATE UNIQUE INDEX ux_MainBatch_RdID ON MainBatch (RdID);

-- In a full account this is a view over the warehouse limit tables; a table
-- with the same columns serves the service equally.
CREATE TABLE ST_WareHouseWarnInfoView (
  cWhCode  nvarchar(20) NOT NULL,
  cInvCode nvarchar(60) NOT NULL,
  iTopSum  float        NULL,
  iLowSum  float        NULL,
  iSafeNum float        NULL
);
CREATE INDEX ix_WarnInfo_item ON ST_WareHouseWarnInfoView (cInvCode, cWhCode);

INSERT INTO AccInformation (cSysId, cName, cValue, cDefault) VALUES
  (N'AA', N'iStrsQuanDecDgt', NULL, N'2'),
  (N'AA', N'iNumDecDgt', NULL, N'2'),
  (N'ST', N'sCanUseQuantity', NULL, N'ISNULL(iQuantity,0)-ISNULL(fOutQuantity,0)');

-- Optional: the movement ledger. An account without this table runs
-- exactly the statements it always ran; with it, every posting writes one
-- movement in its own atomic step, and a posting with a reference is applied
-- at most once (the unique key below). `quorstock init --ledger` and
-- `quorstock ledger enable` make it on the other engines; here, run this part
-- and the two opening statements after it once, in one transaction.
CREATE TABLE StockMovement (
  AutoID       int IDENTITY(1,1) NOT NULL PRIMARY KEY,
  dMoveTime    datetime2     NOT NULL DEFAULT SYSUTCDATETIME(),
  cKind        varchar(10)   NOT NULL CHECK (cKind IN ('onhand', 'issued')),
  cWhCode      nvarchar(20)  NULL,
  cInvCode     nvarchar(60)  NULL,
  cFree1       nvarchar(120) NULL,
  cFree2       nvarchar(120) NULL,
  RdID         int           NULL,
  iQuantity    float         NULL,
  iNum         float         NULL,
  fOutQuantity float         NULL,
  fOutNum      float         NULL,
  fInQuantity  float         NULL,
  fInNum       float         NULL,
  cReference   nvarchar(100) COLLATE Latin1_General_BIN2 NULL,
  cUser        nvarchar(60)  NULL,
  bOpening     smallint      NOT NULL DEFAULT 0
);
CREATE INDEX ix_StockMovement_item ON StockMovement (cInvCode, cWhCode, dMoveTime);
CREATE INDEX ix_StockMovement_row ON StockMovement (RdID);
CREATE INDEX ix_StockMovement_time ON StockMovement (dMoveTime);
-- One movement per reference and kind; movements without a reference
-- repeat freely.
CREATE UNIQUE INDEX ux_StockMovement_reference ON StockMovement (cReference, cKind)
  WHERE cReference IS NOT NULL;
-- The opening movements: the balances as they stand, so that every row's
-- movements sum to its figures from the start.
INSERT INTO StockMovement (cKind, cWhCode, cInvCode, cFree1, cFree2, iQuantity, iNum,
                           fOutQuantity, fOutNum, fInQuantity, fInNum, bOpening)
  SELECT 'onhand', cWhCode, cInvCode, cFree1, cFree2, iQuantity, iNum, fOutQuantity, fOutNum,
         fInQuantity, fInNum, 1 FROM CurrentStock ORDER BY AutoID;
INSERT INTO StockMovement (cKind, cWhCode, cInvCode, cFree1, cFree2, RdID, iQuantity, iNum,
                           bOpening)
  SELECT 'issued', MainBatch.cWhCode, RdRecords.cInvCode, MainBatch.cFree1, MainBatch.cFree2,
         RdRecords.AutoID, RdRecords.iSOutQuantity, RdRecords.iSoutNum, 1
  FROM RdRecords LEFT JOIN MainBatch ON MainBatch.RdID = RdRecords.AutoID
  WHERE ISNULL(RdRecords.iSOutQuantity, 0) <> 0 OR ISNULL(RdRecords.iSoutNum, 0) <> 0
  ORDER BY RdRecords.AutoID;
