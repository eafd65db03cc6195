"""Kits: the target forms, closing, transactions around a voucher, the
statement trace."""

import pathlib

import pytest

import quorstock
from conftest import quiet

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
    with pytest.raises(ValueError, match="closed"):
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

    # Closing the kit removes its trace, also from inside the trace; the
    # object goes on without it.
    calls = []

    def closing(statement, control):
        calls.append(statement)
        kit.close()

    kit.set_trace(closing)
    assert stock.GetQuantity("01", "A01", "", "") == 105.0
    assert len(calls) == 1 and kit.closed
    assert stock.GetQuantity("01", "A01", "", "") == 105.0
    assert len(calls) == 1
