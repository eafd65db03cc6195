"""Stock: every operation of the library's table as a method, by-reference
results, failures, strict mode, the messages a call showed, message boxes."""

import dataclasses
import inspect
import json
import pydoc
import re
import subprocess

import pytest

import quorstock
from conftest import quiet, quorstock_bin

from quorstock import Answer, Buttons, Failure, Icon, Kind

# An argument of the demo account for each parameter name of the table.
SAMPLES = {
    "strWhCode": "01", "strInvCode": "B01", "strFree1": "red", "strFree2": "",
    "strcWhCode": "01", "lngInVouchID": 501, "dblQuantity": 1.0, "dblNum": 0.25,
    "dblTop": 0.0, "dblSafe": 0.0, "dblLow": 0.0, "dblAllowQuantity": 0.0,
    "dblCurSumQuantity": 0.0, "CheckStyle": 1, "blnAllOut": False,
    "cSysId": "AA", "cName": "iStrsQuanDecDgt",
    "fOutQuantity": 0.5, "fOutNum": 0.0, "fInQuantity": 0.0, "fInNum": 0.0,
    "iOldQuantity": 0.0,
}
PYTHON_TYPE = {Kind.BOOLEAN: bool, Kind.INT16: int, Kind.INT32: int, Kind.DOUBLE: float,
               Kind.TEXT: str}


def test_every_operation_of_the_table_is_a_method_with_its_parameters(library):
    # The command prints the defaults the C table does not carry.
    printed = json.loads(subprocess.run([quorstock_bin(), "ops"], check=True,
                                        capture_output=True, timeout=60).stdout)
    defaults = {op["name"]: {p["name"]: p["default"] for p in op["params"]} for op in printed}
    table = library.operations.values()
    assert set(defaults) == {op.name for op in table}
    for op in table:
        method = getattr(quorstock.Stock, op.name, None)
        assert method is not None, f"Stock has no method {op.name}"
        params = list(inspect.signature(method).parameters.values())[1:]
        assert [p.name for p in params] == [p.name for p in op.params], op.name
        for declared, param in zip(op.params, params):
            if declared.optional:
                assert param.default == defaults[op.name][declared.name], (op.name, declared.name)
            elif not declared.written:
                assert param.default is inspect.Parameter.empty, (op.name, declared.name)
        assert method.__doc__, f"{op.name} has no docstring"
    # Nothing beyond the table under an operation's kind of name.
    own = {name for name, _ in inspect.getmembers(quorstock.Stock, inspect.isfunction)
           if "_" not in name and (name[0].isupper() or name.startswith(("gi", "str")))}
    assert own == {op.name for op in table}


def test_every_operation_answers_with_its_result_type(library, kit):
    stock = quorstock.Stock(kit, strict=True, message_box=quiet)
    problems = []
    for op in library.operations.values():
        args = [kit if p.kind == Kind.OBJECT else SAMPLES[p.name] for p in op.params]
        try:
            answer = getattr(stock, op.name)(*args)
        except Failure as failure:
            problems.append(f"{op.name}: {failure}")
            continue
        expected = PYTHON_TYPE[op.result_kind]
        if op.written:
            fields = [f.name for f in dataclasses.fields(answer)]
            assert fields == ["result"] + [op.params[i].name for i in op.written], op.name
            values = list(answer)
            assert all(type(v) is float for v in values[1:]), (op.name, answer)
            answer = values[0]
        if type(answer) is not expected:
            problems.append(f"{op.name}: {answer!r} is no {expected.__name__}")
    assert not problems


@pytest.mark.parametrize("call, expected", [
    (lambda s: s.GetTopAndLowStock("A01"), (0, 500.0, 50.0, 20.0)),
    # An unknown item leaves the written arguments as they were passed.
    (lambda s: s.GetTopAndLowStock("ZZZ", 1.5, 2.5, 3.5), (0, 1.5, 2.5, 3.5)),
    # A01 has 105 available in 01 and 80.5 in 02; item limits 500 / 20.
    (lambda s: s.CheckSafeLowTopStock("01", "A01", "", "", 400.0, 0.0),
     (1, 500.0, 185.5)),
    (lambda s: s.CheckSafeLowTopStock("01", "A01", "", "", 1.0, 0.0, 7.0),
     (0, 7.0, 185.5)),
    # Warehouse 01's limits for A01: 150 / 30.
    (lambda s: s.CheckSafeLowTopStock("01", "A01", "", "", -90.0, 0.0, CheckStyle=1),
     (-1, 30.0, 105.0)),
    # Row 502 (B01, 4 per unit) received 12 / 3: taking all 12 but 1 of 3
    # leaves 2 of the count.
    (lambda s: s.BatchAllowOut(502, 12.0, 1.0), (True, 12.0, 2.0)),
    # Row 501 received 40 / 10 and issued 4 / 1: over in one unit and under
    # in the other, the figures after the draw come back.
    (lambda s: s.BatchAllowOut(501, 1000.0, 0.0), (False, 1004.0, 1.0)),
])
def test_by_reference_results(stock, call, expected):
    answer = call(stock)
    assert tuple(answer) == expected
    assert answer.result == expected[0]
    assert bool(answer) == bool(expected[0])
    assert stock.shown == []


def test_arguments_and_results_are_python_values(stock):
    assert stock.GetQuantity("01", "A01", "", "") == 105.0
    assert stock.GetInformation("ST", "sCanUseQuantity") == \
        "ISNULL(iQuantity,0)-ISNULL(fOutQuantity,0)"
    assert stock.giStrsQuanDecDgt() == 2 and stock.count_digits() == 2
    assert stock.SetOutComplete(504, True) is True
    # A whole float where an integer belongs is the library's to take.
    assert stock.GetAllowOutQuantity(503.0) == 250.75
    assert stock.ModifyCurrentQuantity("01", "A01", "", "", 1, 0)
    assert stock.GetYWQuantity("01", "A01", "", "") == 121.0
    # Non-ASCII codes go in and out as UTF-8.
    assert stock.ModifyCurrentQuantity("01", "A01", "红", "", 3.0, 0.0)
    assert stock.GetYWQuantity("01", "A01", "红", "") == 3.0


@pytest.mark.parametrize("call, number, status", [
    (lambda s, k: s.GetInformation("AA", "NoSuchOption"), 3021, "QUORSTOCK_FAILED"),
    (lambda s, k: s.call("GetQuantity", "01"), 450, "QUORSTOCK_WRONG_ARGUMENT_COUNT"),
    (lambda s, k: s.call("NoSuchOperation"), 438, "QUORSTOCK_UNKNOWN_OPERATION"),
    (lambda s, k: s.GetSumOutQuantity(2**40), 6, "QUORSTOCK_TYPE_MISMATCH"),
    (lambda s, k: s.CheckSafeLowTopStock("01", "A01", "", "", 1.0, 0.0, 0.0, 40000),
     6, "QUORSTOCK_TYPE_MISMATCH"),
    # Before Init the option getters have no account.
    (lambda s, k: quorstock.Stock(library=k.library).giNumDecDgt(), 91, "QUORSTOCK_FAILED"),
])
def test_failures_carry_number_and_description(stock, kit, call, number, status):
    with pytest.raises(Failure) as raised:
        call(stock, kit)
    assert raised.value.number == number
    assert raised.value.status == status
    assert raised.value.description and str(number) in str(raised.value)


def test_texts_the_c_interface_cannot_carry_are_refused_before_the_call(stock):
    with pytest.raises(ValueError, match="null character"):
        stock.GetQuantity("01", "A01\0X", "", "")
    with pytest.raises(TypeError):
        stock.GetSumOutQuantity([501])
    with pytest.raises(ValueError, match="closed"):
        closed = quorstock.Stock(library=stock.library)
        closed.close()
        closed.giNumDecDgt()


def test_shown_messages_and_strict_mode(kit):
    # An item that is not set up: the posting shows a failure and answers False.
    post = ("01", "ZZZ", "", "", 5.0, 0.0)
    lenient = quorstock.Stock(kit, message_box=quiet)
    assert lenient.ModifyCurrentQuantity(*post) is False
    [failure] = lenient.shown
    assert failure.is_failure and failure.description
    assert failure.icon == Icon.INFORMATION and failure.buttons == Buttons.OK
    assert failure.title == "QuorStock"
    # The next call's messages replace them.
    lenient.GetQuantity("01", "A01", "", "")
    assert lenient.shown == []

    strict = quorstock.Stock(kit, strict=True, message_box=quiet)
    with pytest.raises(Failure) as raised:
        strict.ModifyCurrentQuantity(*post)
    assert (raised.value.number, raised.value.description) == \
        (failure.number, failure.description)
    assert raised.value.result is False and raised.value.shown == [failure]
    assert raised.value.status is None
    # A refusal is a message but no failure: strict mode answers it.
    assert strict.ModifyInVouchSumOut(501, 1000.0, 0.0) is False
    [refusal] = strict.shown
    assert (refusal.number, refusal.description) == (0, "")
    assert refusal.text == "批次管理存货，不能负出库！" and refusal.icon == Icon.INFORMATION
    assert strict.GetSumOutQuantity(501) == 4.0


def test_message_box_sees_every_message_and_its_exception_is_raised_after_the_call(kit):
    seen = []

    def box(text, buttons, icon, title):
        seen.append((text, buttons, icon, title))
        return "ok"

    stock = quorstock.Stock(kit, message_box=box)
    assert stock.ModifyInVouchSumOut(501, 1000.0, 0.0) is False
    assert seen == [("批次管理存货，不能负出库！", Buttons.OK, Icon.INFORMATION, "QuorStock")]

    def broken(text, buttons, icon, title):
        raise KeyError("host")

    stock.set_message_box(broken)
    with pytest.raises(KeyError, match="host"):
        stock.ModifyInVouchSumOut(501, 1000.0, 0.0)
    # The call itself ran to its end and the object still answers.
    assert stock.GetSumOutQuantity(501) == 4.0
    assert Buttons.YES_NO.first == Answer.YES

    # A box that replaces itself, and one that closes its object: the call
    # that shows the message still ends normally.
    stock.set_message_box(lambda *message: stock.set_message_box(quiet) or Answer.OK)
    assert stock.ModifyInVouchSumOut(501, 1000.0, 0.0) is False
    assert stock.message_box is quiet
    stock.set_message_box(lambda *message: stock.close() or Answer.OK)
    assert stock.ModifyInVouchSumOut(501, 1000.0, 0.0) is False
    with pytest.raises(ValueError, match="closed"):
        stock.GetSumOutQuantity(501)


def test_objects_are_released(library, demo):
    before = library.object_count()
    with quorstock.open(demo, library=library) as kit:
        stock = quorstock.Stock(kit, message_box=quiet)
    # The object keeps the kit's connection after the kit's handle is gone,
    # until it is closed itself.
    assert kit.closed and library.object_count() == before + 1
    stock.close()
    stock.close()
    assert library.object_count() == before


@pytest.mark.parametrize("name, args, expected", [
    ("GetQuantity", ("01", "A01", "", ""), 105.0),
    ("getquantity", ("01", "A01", "", ""), 105.0),
    ("GetSumQuantity", ("A01", "", ""), 185.5),
    ("IsOutComplete", (501,), False),
    ("giStrsQuanDecDgt", (), 2),
    ("GetTopAndLowStock", ("A01",), quorstock.TopAndLowStock(0, 500.0, 50.0, 20.0)),
    ("BatchAllowOut", (502, 12.0, 1.0), quorstock.BatchAllowOutResult(True, 12.0, 2.0)),
])
def test_call_answers_as_the_method_does(stock, name, args, expected):
    answer = stock.call(name, *args)
    assert answer == expected and type(answer) is type(expected)
    assert answer == getattr(stock, stock.library.operation(name).name)(*args)


@pytest.mark.parametrize("call", [
    lambda s, k: s.GetQuantity("01", "A01", "", 3),
    lambda s, k: s.GetQuantity(b"01", "A01", "", ""),
    lambda s, k: s.GetQuantity(k, "A01", "", ""),
    lambda s, k: s.call("GetQuantity", "01", 1.5, "", ""),
    lambda s, k: s.get_quantity(warehouse="01", item=["A01"]),
    # Where an integer belongs: no bool, no text.
    lambda s, k: s.GetSumOutQuantity(True),
    lambda s, k: s.GetSumOutQuantity("501"),
    lambda s, k: s.CheckSafeLowTopStock("01", "A01", "", "", 1.0, 0.0, 0.0, False),
    # Where a number belongs: no bool, no text.
    lambda s, k: s.ModifyCurrentQuantity("01", "A01", "", "", True, 0.0),
    lambda s, k: s.ModifyCurrentQuantity("01", "A01", "", "", 5.0, 0.0, iOldQuantity="0"),
    # Where a bool belongs: a bool.
    lambda s, k: s.SetOutComplete(504, 1),
    lambda s, k: s.Init("account.db"),
    # No parameter takes NULL.
    lambda s, k: s.GetInformation(None, None),
    lambda s, k: s.GetSumQuantity("A01", "", "", None),
    lambda s, k: s.GetSumOutQuantity(None),
    lambda s, k: s.Init(None),
])
def test_wrong_python_types_raise_type_error_before_the_call(kit, call):
    statements = []
    kit.set_trace(lambda statement, control: statements.append(statement))
    seen = []
    stock = quorstock.Stock(kit, message_box=lambda *message: seen.append(message) or 1)
    statements.clear()
    with pytest.raises(TypeError):
        call(stock, kit)
    assert statements == [] and seen == [] and stock.shown == []


@pytest.mark.parametrize("call, message", [
    (lambda s: s.modify_current_quantity("01", "A01", quantity="5", count=0.0),
     "modify_current_quantity: quantity takes an int or a float, not str '5'"),
    (lambda s: s.get_quantity("01", "A01", free1=1),
     "get_quantity: free1 takes a str, not int 1"),
    (lambda s: s.batch_allow_out(row=501, quantity=True, count=0.0),
     "batch_allow_out: quantity takes an int or a float, not bool True"),
    (lambda s: s.ModifyCurrentQuantity("01", "A01", "", "", "5", 0.0),
     "ModifyCurrentQuantity: dblQuantity takes an int or a float, not str '5'"),
    (lambda s: s.call("GetQuantity", "01", "A01", 1, ""),
     "GetQuantity: strFree1 takes a str, not int 1"),
])
def test_type_errors_name_the_parameter_as_the_caller_named_it(stock, call, message):
    with pytest.raises(TypeError) as raised:
        call(stock)
    assert str(raised.value) == message


def test_numbers_of_the_right_python_type_reach_the_library(stock):
    # An int for a double, a float for an integer: the library takes them,
    # or refuses what it cannot use itself.
    assert stock.StockNotZero("01", "A01", "", "", 5, 0) is True
    assert stock.GetSumOutQuantity(501.0) == 4.0
    with pytest.raises(Failure) as raised:
        stock.GetSumOutQuantity(501.5)
    assert (raised.value.number, raised.value.status) == (13, "QUORSTOCK_TYPE_MISMATCH")


def test_a_stock_whose_kit_was_closed_raises_failure(library, demo):
    kit = quorstock.open(demo, library=library)
    stock = quorstock.Stock(kit, message_box=quiet)
    kit.close()
    for call in (lambda: stock.GetQuantity("01", "A01", "", ""), lambda: stock.giNumDecDgt(),
                 lambda: stock.get_sum_out_quantity(501), lambda: stock.Init(kit)):
        with pytest.raises(Failure) as raised:
            call()
        assert raised.value.number == 3704, raised.value
    # Init with an open kit puts the object back to work.
    with quorstock.open(demo, library=library) as other:
        assert stock.Init(other) is True
        assert stock.GetQuantity("01", "A01", "", "") == 105.0
    stock.close()


PLAIN = {
    "QuorData": "kit", "cSysId": "sys_id", "cName": "name", "strWhCode": "warehouse",
    "strcWhCode": "warehouse", "strInvCode": "item", "strFree1": "free1", "strFree2": "free2",
    "dblQuantity": "quantity", "dblNum": "count", "lngInVouchID": "row",
}


def test_every_operation_has_a_snake_case_method(library):
    for op in library.operations.values():
        name = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", re.sub(r"([A-Z]+)([A-Z][a-z])", r"\1_\2",
                                                            op.name)).lower()
        method = getattr(quorstock.Stock, name, None)
        assert method is not None, f"Stock has no method {name} for {op.name}"
        params = list(inspect.signature(method).parameters.values())[1:]
        assert len(params) == len(op.params), name
        for declared, param in zip(op.params, params):
            if declared.name in PLAIN:
                assert param.name == PLAIN[declared.name], (name, declared.name)
            assert param.name.islower() and param.name.isidentifier(), (name, param.name)
            if param.name in ("free1", "free2"):
                assert param.default == "", (name, param.name)
        doc = method.__doc__ or ""
        assert doc and "\n" not in doc and op.name in doc, (name, doc)
        assert name + "(self" in pydoc.render_doc(method, renderer=pydoc.plaintext), name
    assert [p.name for p in inspect.signature(quorstock.Stock.get_quantity).parameters.values()] \
        == ["self", "warehouse", "item", "free1", "free2"]


def test_snake_case_methods_answer_as_the_classic_ones(stock):
    assert stock.get_quantity(warehouse="01", item="A01") == 105.0
    assert stock.get_quantity("01", "A01") == stock.GetQuantity("01", "A01", "", "")
    assert stock.get_sum_quantity("A01", warehouse="02") == 80.5
    assert stock.get_top_and_low_stock(item="A01") == stock.GetTopAndLowStock("A01")
    assert tuple(stock.check_safe_low_top_stock("01", "A01", quantity=-90.0, count=0.0,
                                                check_style=1)) == (-1, 30.0, 105.0)
    assert stock.modify_current_quantity("01", "A01", quantity=2.0, count=0.0) is True
    assert stock.get_yw_quantity("01", "A01") == 122.0
    assert stock.get_information(sys_id="AA", name="iStrsQuanDecDgt") == "2"
    with pytest.raises(TypeError):
        stock.get_quantity(warehouse="01", item="A01", strFree1="")
    with pytest.raises(TypeError):
        stock.modify_current_quantity("01", "A01", "", "", 2.0, 0.0)
