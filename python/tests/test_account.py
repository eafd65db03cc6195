"""Accounts made from Python: quorstock.init and kit.enable_ledger make
what the command's init and ledger enable make, and refuse what they
refuse with the same failure."""

import json
import sqlite3
import subprocess

import pytest

import quorstock
from conftest import quorstock_bin


def rows_per_table(path):
    """Every table of the file with its number of rows."""
    db = sqlite3.connect(path)
    try:
        names = [r[0] for r in db.execute(
            "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")]
        return {name: db.execute(f'SELECT COUNT(*) FROM "{name}"').fetchone()[0]
                for name in names}
    finally:
        db.close()


def command(*args):
    """The command's exit code and its JSON lines."""
    run = subprocess.run([quorstock_bin(), *args], capture_output=True, text=True, timeout=120)
    return run.returncode, [json.loads(line) for line in run.stdout.splitlines()]


@pytest.mark.parametrize("demo,ledger", [(False, False), (True, False), (False, True),
                                         (True, True)])
def test_init_makes_what_the_command_makes(tmp_path, library, demo, ledger):
    made = str(tmp_path / "python.db")
    quorstock.init(made, demo=demo, ledger=ledger, library=library)
    by_command = str(tmp_path / "command.db")
    code, _ = command("--db", by_command, "init", *(["--demo"] if demo else []),
                      *(["--ledger"] if ledger else []))
    assert code == 0
    assert rows_per_table(made) == rows_per_table(by_command)
    assert ("StockMovement" in rows_per_table(made)) == ledger
    with quorstock.open(made, library=library) as kit:
        stock = quorstock.Stock(kit, strict=True)
        assert stock.GetQuantity("01", "A01", "", "") == (105 if demo else 0)


def test_refusals_are_the_commands(demo, library):
    """init on an account and a second ledger enable: Failure 3010 with the
    description the command prints, and nothing changed."""
    before = rows_per_table(demo)
    with pytest.raises(quorstock.Failure) as refused:
        quorstock.init(demo, demo=True, library=library)
    code, answer = command("--db", demo, "init")
    assert code == 3
    assert answer == [{"error": {"number": 3010, "description": refused.value.description}}]
    assert refused.value.number == 3010 and "Inventory" in refused.value.description
    assert rows_per_table(demo) == before

    with quorstock.open(demo, library=library) as kit:
        kit.enable_ledger()
        enabled = rows_per_table(demo)
        assert enabled["StockMovement"] > 0
        with pytest.raises(quorstock.Failure) as twice:
            kit.enable_ledger()
    code, answer = command("--db", demo, "ledger", "enable")
    assert code == 3
    assert answer == [{"error": {"number": 3010, "description": twice.value.description}}]
    assert rows_per_table(demo) == enabled


def test_the_ledger_enabled_from_python_records_postings(demo, library):
    with quorstock.open(demo, library=library) as kit:
        kit.enable_ledger()
        stock = quorstock.Stock(kit, strict=True)
        with kit.context(reference="V-1"):
            assert stock.ModifyCurrentQuantity("01", "A01", "", "", 5.0, 0.0)
        assert [m.quantity for m in kit.history(reference="V-1")] == [5.0]


def test_bad_arguments(tmp_path, library):
    with pytest.raises(TypeError, match="demo must be a bool"):
        quorstock.init(str(tmp_path / "x.db"), demo="yes", library=library)
    with pytest.raises(quorstock.Failure):
        quorstock.init(str(tmp_path / "no" / "such" / "folder.db"), library=library)
