"""Kits: the target forms, closing, transactions around a voucher, the
statement trace, and vouchers run again when a lock conflict refuses them."""

import contextlib
import pathlib
import sqlite3
import subprocess
import threading

import pytest

import quorstock
from conftest import quiet, quorstock_bin

from quorstock import Failure


def test_every_target_form_opens(target, library):
    forms = [target]
    if target.startswith("sqlite:"):
        forms += [target[len("sqlite:"):], pathlib.Path(target[len("sqlite:"):])]
    for form in forms:
        with quorstock.open(form, library=library) as kit:
            assert quorstock.Stock(kit).GetQuantity("01", "A01", "", "") == 105.0
        assert kit.closed


def test_a_missing_account_is_not_created(tmp_path, library):
    missing = tmp_path / "missing.db"
    for form in (str(missing), f"sqlite:{missing}"):
        with pytest.raises(Failure) as raised:
            quorstock.open(form, library=library)
        assert (raised.value.number, raised.value.status) == (3146, "QUORSTOCK_FAILED")
    assert not missing.exists()


def test_closing(demo, library):
    before = library.object_count()
    kit = quorstock.open(demo, library=library)
    assert library.object_count() == before + 1
    kit.close()
    kit.close()
    assert library.object_count() == before
    with pytest.raises(ValueError, match="closed"):
        kit.begin()
    with pytest.raises(quorstock.Failure, match="closed"):
        quorstock.Stock(kit)


class Refused(Exception):
    pass


def post_voucher(stock, second_draw):
    """An outbound voucher of two batch rows: each draw on its inbound row and
    off the stock row it came from."""
    if not stock.ModifyInVouchSumOut(501, 6.0, 1.5):
        raise Refused(stock.shown)
    assert stock.ModifyCurrentQuantity("01", "B01", "red", "", -6.0, -1.5)
    if not stock.ModifyInVouchSumOut(502, second_draw, 0.0):
        raise Refused(stock.shown)
    assert stock.ModifyCurrentQuantity("01", "B01", "blue", "", -second_draw, 0.0)


def figures(target, library):
    """What a connection of its own sees of the voucher's rows."""
    with quorstock.open(target, library=library) as kit:
        stock = quorstock.Stock(kit)
        return (stock.GetSumOutQuantity(501), stock.GetYWQuantity("01", "B01", "red", ""),
                stock.GetSumOutQuantity(502), stock.GetYWQuantity("01", "B01", "blue", ""))


BEFORE = (4.0, 36.0, 0.0, 12.0)


def test_a_voucher_is_posted_whole(target, library):
    with quorstock.open(target, library=library) as kit:
        stock = quorstock.Stock(kit, strict=True, message_box=quiet)
        with kit.transaction():
            assert kit.transaction_level == 1
            post_voucher(stock, 2.0)
        assert kit.transaction_level == 0
    assert figures(target, library) == (10.0, 30.0, 2.0, 10.0)


@pytest.mark.parametrize("failing_step, raised", [
    # Row 502 received 12: a draw of 100 is refused (a message, no failure).
    (lambda stock: post_voucher(stock, 100.0), Refused),
    # A failure in strict mode: the item of the last row is not set up.
    (lambda stock: (post_voucher(stock, 2.0),
                    stock.ModifyCurrentQuantity("01", "ZZZ", "", "", 1.0, 0.0)), Failure),
    # Any exception of the host's own.
    (lambda stock: (post_voucher(stock, 2.0), int("not a number")), ValueError),
])
def test_a_voucher_that_fails_leaves_the_account_unchanged(target, library, failing_step,
                                                            raised):
    with quorstock.open(target, library=library) as kit:
        stock = quorstock.Stock(kit, strict=True, message_box=quiet)
        with pytest.raises(raised):
            with kit.transaction():
                failing_step(stock)
        assert kit.transaction_level == 0
        # The same connection sees the rollback, and so does another one.
        assert stock.GetSumOutQuantity(501) == BEFORE[0]
    assert figures(target, library) == BEFORE


def test_transactions_do_not_nest(kit):
    stock = quorstock.Stock(kit, message_box=quiet)
    with pytest.raises(Failure) as raised:
        kit.commit()
    assert raised.value.number == 3146
    kit.rollback()  # nothing open: nothing to do
    with kit.transaction():
        assert stock.ModifyInVouchSumOut(501, 6.0, 1.5)
        with pytest.raises(Failure) as raised:
            with kit.transaction():
                pass
        assert raised.value.number == 3146
        # The outer transaction stays open and still commits.
        assert kit.transaction_level == 1
    assert kit.transaction_level == 0
    assert stock.GetSumOutQuantity(501) == 10.0


def test_trace_sees_every_statement(kit):
    seen = []
    kit.set_trace(lambda statement, control: seen.append((statement, control)))
    stock = quorstock.Stock(kit, message_box=quiet)
    with kit.transaction():
        stock.GetQuantity("01", "A01", "", "")
    assert any("CurrentStock" in s and not control for s, control in seen)
    controls = [s for s, control in seen if control]
    assert len(controls) >= 2 and "commit" in controls[-1].lower()
    # Bound codes are placeholders, never the values.
    assert not any("A01" in s for s, _ in seen)

    kit.set_trace(None)
    seen.clear()
    stock.GetQuantity("01", "A01", "", "")
    assert seen == []


def test_trace_errors_are_raised_after_the_call(kit):
    stock = quorstock.Stock(kit, message_box=quiet)

    def failing(statement, control):
        raise LookupError(statement)

    kit.set_trace(failing)
    with pytest.raises(LookupError):
        stock.GetQuantity("01", "A01", "", "")

    # The trace may not use the kit or its objects in the middle of a statement.
    kit.set_trace(lambda statement, control: stock.giNumDecDgt())
    with pytest.raises(RuntimeError, match="middle of a statement"):
        stock.GetQuantity("01", "A01", "", "")

    # Closing the kit removes its trace, also from inside the trace; the call
    # under way ends normally, the next is refused.
    calls = []

    def closing(statement, control):
        calls.append(statement)
        kit.close()

    kit.set_trace(closing)
    assert stock.GetQuantity("01", "A01", "", "") == 105.0
    assert len(calls) == 1 and kit.closed
    with pytest.raises(quorstock.Failure, match="closed"):
        stock.GetQuantity("01", "A01", "", "")
    assert len(calls) == 1


# ---- the host's transaction run again on lock conflicts ----

class Obstacle:
    """Another connection in the way of every attempt to post the voucher
    until released: on SQLite a reader whose open read keeps the commit from
    writing (an account without the write-ahead log), on PostgreSQL a
    transaction holding a stock row of the voucher locked. Made before the
    kit under test opens: the journal mode changes only on the sole
    connection."""

    def __init__(self, target, library):
        self._reader = self._kit = None
        if target.startswith("sqlite:"):
            path = target[len("sqlite:"):]
            with contextlib.closing(sqlite3.connect(path, isolation_level=None)) as db:
                assert db.execute("PRAGMA journal_mode=DELETE").fetchone()[0] == "delete"
            self._reader = sqlite3.connect(path, isolation_level=None)
            self._reader.execute("BEGIN")
            self._reader.execute("SELECT count(*) FROM CurrentStock").fetchall()
        else:
            self._kit = quorstock.open(target, library=library)
            self._kit.begin()
            assert quorstock.Stock(self._kit, message_box=quiet).ModifyCurrentQuantity(
                "01", "B01", "red", "", 1.0, 0.0)

    def release(self):
        if self._reader is not None:
            self._reader.execute("COMMIT")
            self._reader.close()
        if self._kit is not None:
            self._kit.close()  # rolls its transaction back
        self._reader = self._kit = None


@pytest.fixture
def obstacle(target, library):
    obstacle = Obstacle(target, library)
    yield obstacle
    obstacle.release()


def test_a_voucher_refused_by_a_conflict_runs_again_whole(target, library, obstacle):
    calls = []
    with quorstock.open(target, library=library) as kit:
        # Strict: the conflict the object shows raises Failure 3197 in the
        # function (it would run again all the same if the function went on).
        stock = quorstock.Stock(kit, strict=True, message_box=quiet)

        @kit.transaction(retries=2)
        def post(second_draw):
            calls.append(second_draw)
            if len(calls) == 2:
                obstacle.release()
            post_voucher(stock, second_draw)
            return "posted"

        assert post(2.0) == "posted"
        assert calls == [2.0, 2.0]
        assert kit.transaction_level == 0
    assert figures(target, library) == (10.0, 30.0, 2.0, 10.0)


def test_a_conflict_outlasting_the_attempts_raises_3197(target, library, obstacle):
    calls = []
    with quorstock.open(target, library=library) as kit:
        stock = quorstock.Stock(kit, message_box=quiet)  # not strict: False, not raised

        def post():
            calls.append(1)
            post_voucher(stock, 2.0)

        with pytest.raises(Failure) as raised:
            kit.run_transaction(post, attempts=2)
        assert raised.value.number == 3197
        assert len(calls) == 2
        assert kit.transaction_level == 0
    obstacle.release()
    assert figures(target, library) == BEFORE


@pytest.mark.parametrize("body, raised", [
    (lambda stock: post_voucher(stock, 100.0), Refused),
    (lambda stock: (post_voucher(stock, 2.0),
                    stock.ModifyCurrentQuantity("01", "ZZZ", "", "", 1.0, 0.0)), Failure),
    # Raised at once, whatever else happened.
    (lambda stock: (post_voucher(stock, 2.0), _interrupt()), KeyboardInterrupt),
])
def test_without_a_conflict_a_refused_voucher_runs_once(demo, library, body, raised):
    calls = []
    with quorstock.open(demo, library=library) as kit:
        stock = quorstock.Stock(kit, strict=True, message_box=quiet)

        def post():
            calls.append(1)
            body(stock)

        with pytest.raises(raised):
            kit.run_transaction(post, attempts=3)
        assert len(calls) == 1
        assert kit.transaction_level == 0
    assert figures(demo, library) == BEFORE


def _interrupt():
    raise KeyboardInterrupt


def test_run_transaction_refusals(kit):
    calls = []
    with pytest.raises(TypeError, match="cannot be run again"):
        with kit.transaction(retries=1):
            calls.append(1)
    for attempts in (0, -1, 1.5, True):
        with pytest.raises(ValueError):
            kit.run_transaction(lambda: calls.append(1), attempts=attempts)
    with pytest.raises(ValueError):
        kit.transaction(retries=-1)
    with kit.transaction():
        with pytest.raises(Failure) as raised:
            kit.run_transaction(lambda: calls.append(1))
        assert raised.value.number == 3146
        assert kit.transaction_level == 1
    assert calls == []


def test_postings_carry_the_context_and_a_reference_applies_once(demo, library):
    subprocess.run([quorstock_bin(), "--db", demo, "ledger", "enable"], check=True,
                   stdout=subprocess.DEVNULL, timeout=120)
    with quorstock.open(demo, library=library) as kit:
        stock = quorstock.Stock(kit)
        with kit.context(reference="V1", user="ann"):
            for _ in range(2):  # the retry answers True and posts nothing
                assert stock.ModifyCurrentQuantity("01", "A01", "", "", -5.0, 0.0)
            with kit.context(user="bob"):
                assert stock.ModifyCurrentQuantity("01", "A01", "", "", -1.0, 0.0)
            assert not stock.ModifyCurrentQuantity("01", "A01", "", "", -4.0, 0.0)
            assert stock.shown[-1].number == 3213
        assert stock.ModifyCurrentQuantity("01", "A01", "", "", -2.0, 0.0)
        assert stock.GetQuantity("01", "A01", "", "") == 97.0
    with contextlib.closing(sqlite3.connect(demo)) as db:
        rows = db.execute("SELECT cReference, cUser, iQuantity FROM StockMovement "
                          "WHERE bOpening=0 ORDER BY AutoID").fetchall()
    assert rows == [("V1", "ann", -5.0), (None, "bob", -1.0), (None, None, -2.0)]


# ---- the busy timeout ----

def test_a_short_busy_timeout_fails_against_a_held_lock(demo, library):
    for wrong, error in (("100", TypeError), (1.5, TypeError), (True, TypeError),
                         (-1, ValueError), (2 ** 31, ValueError)):
        with pytest.raises(error):
            quorstock.open(demo, library=library, busy_timeout=wrong)
    # Another connection's write lock, let go after a grace far beyond the
    # short timeout's waits but within the default one: a setting that did
    # not take would let the posting through.
    holder = sqlite3.connect(demo, isolation_level=None, check_same_thread=False)
    guard = threading.Lock()

    def release():
        with guard:
            if holder.in_transaction:
                holder.execute("ROLLBACK")

    holder.execute("BEGIN IMMEDIATE")
    grace = threading.Timer(4.0, release)
    grace.start()
    try:
        with quorstock.open(demo, library=library, busy_timeout=100) as kit:
            stock = quorstock.Stock(kit, strict=True, message_box=quiet)
            with pytest.raises(Failure) as raised:
                stock.ModifyCurrentQuantity("01", "A01", "", "", 1.0, 0.0)
            assert raised.value.number == 3197
            grace.cancel()
            release()
            assert stock.ModifyCurrentQuantity("01", "A01", "", "", 1.0, 0.0)
            # Set between transactions only.
            kit.begin()
            with pytest.raises(Failure) as raised:
                kit.set_busy_timeout(50)
            assert raised.value.number == 5
            kit.rollback()
            kit.set_busy_timeout(50)
    finally:
        grace.cancel()
        release()
        holder.close()
