"""What the movement ledger answers through the kit: the on-hand figures as
of a time, and the movements oldest first, a window at a time."""

import sqlite3

import pytest

import quorstock
from conftest import init_demo
from quorstock import _kit

# The ledger's table as the library defines it on SQLite; the account's own
# creation of it is not what is tested here.
LEDGER_DDL = """
CREATE TABLE StockMovement (
  AutoID       INTEGER PRIMARY KEY,
  dMoveTime    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  cKind        TEXT NOT NULL CHECK (length(cKind) <= 10),
  cWhCode      TEXT COLLATE NOCASE CHECK (length(cWhCode) <= 20),
  cInvCode     TEXT COLLATE NOCASE CHECK (length(cInvCode) <= 60),
  cFree1       TEXT COLLATE NOCASE CHECK (length(cFree1) <= 120),
  cFree2       TEXT COLLATE NOCASE CHECK (length(cFree2) <= 120),
  RdID         INTEGER,
  iQuantity    REAL, iNum REAL, fOutQuantity REAL, fOutNum REAL,
  fInQuantity  REAL, fInNum REAL,
  cReference   TEXT CHECK (length(cReference) <= 100),
  cUser        TEXT CHECK (length(cUser) <= 60),
  bOpening     INTEGER NOT NULL DEFAULT 0);
CREATE INDEX ix_StockMovement_item ON StockMovement (cInvCode, cWhCode, dMoveTime);
CREATE INDEX ix_StockMovement_row ON StockMovement (RdID);
CREATE INDEX ix_StockMovement_time ON StockMovement (dMoveTime);
CREATE UNIQUE INDEX ux_StockMovement_reference ON StockMovement (cReference, cKind);
"""

# time, kind, warehouse, item, free1, free2, row, six figures, reference, user, opening
MOVEMENTS = [
    ("2026-11-30T08:00:00.000Z", "onhand", "01", "A01", None, None, None,
     10.0, 2.0, None, None, None, None, None, None, 1),
    ("2026-12-01T09:00:00.000Z", "onhand", "01", "a01", "red", None, None,
     0.1, None, 1.5, None, None, None, "V-1", "ann", 0),
    ("2026-12-01T09:30:00.000Z", "onhand", "01", "A01", "blue", None, None,
     0.2, None, None, None, 4.0, 1.0, "V-2", "ann", 0),
    ("2026-12-01T10:00:00.000Z", "issued", "01", "A01", None, None, 501,
     3.0, None, None, None, None, None, "V-3", None, 0),
    ("2026-12-02T00:00:00.000Z", "onhand", "02", "A01", None, None, None,
     -4.0, None, None, None, None, None, None, "bob", 0),
]


@pytest.fixture
def ledger(demo, library):
    """A demo account with the ledger and MOVEMENTS, ids 1 to 5."""
    with sqlite3.connect(demo) as db:
        db.executescript(LEDGER_DDL)
        db.executemany("INSERT INTO StockMovement (dMoveTime, cKind, cWhCode, cInvCode, cFree1, "
                       "cFree2, RdID, iQuantity, iNum, fOutQuantity, fOutNum, fInQuantity, "
                       "fInNum, cReference, cUser, bOpening) "
                       "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", MOVEMENTS)
    db.close()
    with quorstock.open(demo, library=library) as kit:
        yield kit


@pytest.mark.parametrize("time, free1, expected", [
    ("2026-11-30", "", (0, 0, 0, 0, 0, 0)),
    ("2026-11-30T08:00:00Z", "", (10, 2, 0, 0, 0, 0)),
    # 10 + 0.1 + 0.2, rounded to the account's 2 digits; the issued movement
    # and the other warehouse's are no on-hand figures of 01/A01.
    ("2026-12-01T18:00:00Z", "", (10.3, 2, 1.5, 0, 4, 1)),
    ("2026-12-01T18:00:00Z", "RED", (0.1, 0, 1.5, 0, 0, 0)),
])
def test_as_of_sums_the_movements_up_to_the_time(ledger, time, free1, expected):
    assert ledger.as_of(time, "01", "A01", free1) == quorstock.Balance(*expected)


def test_history_reads_every_column_oldest_first(ledger):
    movements = list(ledger.history())
    assert [m.id for m in movements] == [1, 2, 3, 4, 5]
    assert movements[0] == quorstock.Movement(
        1, "2026-11-30T08:00:00.000000Z", "onhand", "01", "A01", None, None, None, 10.0, 2.0,
        None, None, None, None, None, None, True)
    issued = movements[3]
    assert (issued.kind, issued.row, issued.quantity, issued.num) == ("issued", 501, 3.0, None)
    assert (issued.reference, issued.user, issued.opening) == ("V-3", None, False)


@pytest.mark.parametrize("filters, ids", [
    ({"warehouse": "02"}, [5]),
    ({"item": "a01", "warehouse": "01"}, [1, 2, 3, 4]),
    ({"row": 501}, [4]),
    ({"reference": "V-2"}, [3]),
    ({"since": "2026-12-01T09:30:00Z", "until": "2026-12-01T10:00:00Z"}, [3, 4]),
    ({"item": "Z99"}, []),
])
def test_history_filters(ledger, filters, ids):
    assert [m.id for m in ledger.history(**filters)] == ids


def test_history_reads_on_window_after_window(ledger, monkeypatch):
    monkeypatch.setattr(_kit, "_HISTORY_WINDOW", 2)
    seen = []
    for movement in ledger.history(warehouse="01"):
        seen.append(movement.id)
        # The kit is free between movements.
        ledger.as_of("2026-12-31", "01", "A01")
    assert seen == [1, 2, 3, 4]


def test_history_may_be_left_early(ledger):
    reading = ledger.history()
    assert next(reading).id == 1
    reading.close()
    assert ledger.as_of("2026-12-31", "02", "A01").quantity == -4


def test_refusals(ledger, library, tmp_path):
    with pytest.raises(quorstock.Failure) as raised:
        ledger.history(since="last month")
    assert raised.value.number == 5
    with pytest.raises(quorstock.Failure) as raised:
        ledger.as_of("1 Dec", "01", "A01")
    assert raised.value.number == 5
    with pytest.raises(TypeError):
        ledger.history(row="501")

    plain = str(tmp_path / "plain.db")
    init_demo(plain)
    with quorstock.open(plain, library=library) as kit:
        for call in (lambda: kit.history(), lambda: kit.as_of("2026-12-01", "01", "A01")):
            with pytest.raises(quorstock.Failure) as raised:
                call()
            assert raised.value.number == 3146
            assert "ledger enable" in str(raised.value)
