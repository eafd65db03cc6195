"""Stock objects: clsStock through the C interface."""

from __future__ import annotations

import ctypes
import inspect
import re
from dataclasses import astuple, dataclass
from typing import (Any, Callable, Dict, Iterator, List, Optional, Protocol, Sequence, Tuple,
                    Type, TypeVar, Union)

from ._errors import Failure, LoadError
from ._kit import Kit
from ._library import (OK, Kind, Library, MessageBoxFn, Operation, ShownInfo, Value, decode,
                       default_library, encode)
from ._types import Answer, Buttons, Closable, Icon, Shown, _enum


class MessageBox(Protocol):
    """A message box of the host: any callable
    ``box(text, buttons, icon, title) -> Answer | int | str``.

    It is called with the message's text, its button set (Buttons), its icon
    (Icon) and its title, and returns the button pressed: an Answer, its
    number, or its name such as "Cancel". A plain function will do::

        def box(text, buttons, icon, title):
            return buttons.first
    """

    def __call__(self, text: str, buttons: Buttons, icon: Icon,
                 title: str) -> Answer | int | str:
        """Shows the message and returns the button pressed."""


# help() shows a class by its constructor; this one is only ever called.
_box_call = inspect.signature(MessageBox.__call__)
MessageBox.__signature__ = _box_call.replace(  # type: ignore[attr-defined]
    parameters=list(_box_call.parameters.values())[1:])
del _box_call

Argument = Union[bool, int, float, str, Kit]

_INT32 = range(-2**31, 2**31)


def _set(value: Value, argument: Argument, keep: List[bytes]) -> None:
    if isinstance(argument, bool):
        value.kind, value.integer = Kind.BOOLEAN, -1 if argument else 0
    elif isinstance(argument, int):
        if argument in _INT32:
            value.kind, value.integer = Kind.INT32, argument
        else:
            # As a text, so the library converts it exactly and refuses what
            # is out of range for the parameter (6).
            keep.append(str(argument).encode())
            value.kind, value.text = Kind.TEXT, keep[-1]
    elif isinstance(argument, float):
        value.kind, value.number = Kind.DOUBLE, argument
    elif isinstance(argument, str):
        keep.append(encode(argument))
        value.kind, value.text = Kind.TEXT, keep[-1]
    elif isinstance(argument, Kit):
        value.kind, value.object = Kind.OBJECT, argument.handle
    elif argument is None:
        value.kind = Kind.NULL
    else:
        raise TypeError(f"a bool, int, float, str, Kit or None is expected, not "
                        f"{type(argument).__name__}")


# What a parameter of each kind takes, checked before the call. A bool is no
# number here, though Python counts it as an int (True would arrive as -1).
# A float where an integer belongs goes on: whether it is whole is the
# library's to decide, as for every other host. None (the database's NULL)
# is taken by no parameter of the table.
_TAKES: Dict[Kind, Tuple[Tuple[type, ...], str]] = {
    Kind.BOOLEAN: ((bool,), "a bool"),
    Kind.INT16: ((int, float), "an int"),
    Kind.INT32: ((int, float), "an int"),
    Kind.DOUBLE: ((int, float), "an int or a float"),
    Kind.TEXT: ((str,), "a str"),
    Kind.OBJECT: ((Kit,), "a Kit"),
}


class _ArgumentTypeError(TypeError):
    """An argument of the wrong Python type, with what the message names, so
    that the snake_case face can name its own method and parameter."""

    def __init__(self, operation: str, param: str, what: str, argument: Any) -> None:
        self.operation, self.param, self.what, self.argument = operation, param, what, argument
        super().__init__(self.text(operation, param))

    def text(self, method: str, param: str) -> str:
        return (f"{method}: {param} takes {self.what}, not "
                f"{type(self.argument).__name__} {self.argument!r}")


def _check_types(operation: Operation, args: Sequence[Argument]) -> None:
    for param, argument in zip(operation.params, args):
        takes = _TAKES.get(param.kind)
        if takes is None:
            continue
        types, what = takes
        if not isinstance(argument, types) or (isinstance(argument, bool) and bool not in types):
            raise _ArgumentTypeError(operation.name, param.name, what, argument)


_RESULT: Dict[Kind, Callable[[Any], Any]] = {
    Kind.BOOLEAN: bool, Kind.INT16: int, Kind.INT32: int, Kind.DOUBLE: float, Kind.TEXT: str}

#: Failure number of a call on an object that is closed (failure.h).
kObjectClosed = 3704


def _get(value: Value) -> Any:
    kind = value.kind
    if kind == Kind.BOOLEAN:
        return value.integer != 0
    if kind in (Kind.INT16, Kind.INT32):
        return int(value.integer)
    if kind == Kind.DOUBLE:
        return float(value.number)
    if kind == Kind.TEXT:
        return decode(value.text)
    return None


class _Written:
    """Results with written-back arguments: unpack as a tuple
    (``result, *written = ...``); the truth value is that of ``result``."""

    result: Any

    def __iter__(self) -> Iterator[Any]:
        return iter(astuple(self))

    def __bool__(self) -> bool:
        return bool(self.result)


@dataclass(frozen=True)
class TopAndLowStock(_Written):
    """GetTopAndLowStock: ``result`` is always 0; the item's maximum, safety
    and minimum stock."""

    result: int
    dblTop: float
    dblSafe: float
    dblLow: float


@dataclass(frozen=True)
class SafeLowTopCheck(_Written):
    """CheckSafeLowTopStock: ``result`` 1 above the maximum, -1 below the
    minimum, 0 otherwise; ``dblAllowQuantity`` the limit crossed (as passed in
    when none is); ``dblCurSumQuantity`` the available quantity checked."""

    result: int
    dblAllowQuantity: float
    dblCurSumQuantity: float


@dataclass(frozen=True)
class BatchAllowOutResult(_Written):
    """BatchAllowOut: ``result`` whether the draw fits the inbound row;
    ``dblQuantity`` and ``dblNum`` as the operation wrote them back."""

    result: bool
    dblQuantity: float
    dblNum: float


#: The result of each operation with written-back arguments.
_WRITTEN: Dict[str, Type[_Written]] = {"GetTopAndLowStock": TopAndLowStock,
                                       "CheckSafeLowTopStock": SafeLowTopCheck,
                                       "BatchAllowOut": BatchAllowOutResult}

#: The classic methods, by operation name, and their signatures.
_CLASSIC: Dict[str, Callable[..., Any]] = {}
_SIGNATURES: Dict[str, inspect.Signature] = {}

_F = TypeVar("_F", bound=Callable[..., Any])


def _operation(method: _F) -> _F:
    """Marks a method as the operation of its own name."""
    _CLASSIC[method.__name__] = method
    _SIGNATURES[method.__name__] = inspect.signature(method)
    return method


class Stock(Closable):
    """A clsStock object of the C interface.

    ``Stock(kit)`` creates the object and hands it the kit (Init); without a
    kit, call Init yourself. Every operation of clsStock is a method twice:
    under its own name with its own parameters (``GetQuantity(strWhCode,
    strInvCode, strFree1, strFree2)``), and in snake case with plain
    parameter names, the free attributes defaulting to the empty text
    (``get_quantity(warehouse, item, free1="", free2="")``). Operations with
    written-back arguments return a small dataclass holding the result and
    every written argument.

    Arguments are checked against the operation's parameter kinds before
    the call: a str where a text belongs, an int or a float where a number
    or an integer belongs (not a bool: whether a float is whole the library
    decides), a bool where a boolean belongs, a Kit where the object
    belongs. Anything else, None included, is a TypeError.

    Failures: most operations show a failure in the message box and return
    their neutral result (0, "" or False); ``shown`` then lists the messages
    of the last call, failures with their number and description. In strict
    mode (``strict=True``) a call that showed a failure raises it as Failure
    (its ``result`` and ``shown`` attached). GetInformation and the option
    getters always raise, as does every call the C interface refuses (a
    value out of range, a wrong argument count) and every call after the
    object's kit was closed (3704).

    `message_box` answers the messages (see MessageBox); without one the
    library's default writes them to standard error and presses the first
    button. An exception the box raises is raised by the call that showed the
    message once the call is over (the message meanwhile gets the first
    button). A stock object answers on the thread that created it only.

    `language` chooses the texts of its messages: "en" for English,
    "classic" for the classic texts; None (the default) follows the kit,
    which follows the environment variable QUORSTOCK_LANG. Failure numbers
    are the same in both.
    """

    def __init__(self, kit: Optional[Kit] = None, *, strict: bool = False,
                 message_box: Optional[MessageBox] = None,
                 library: Optional[Library] = None,
                 language: Optional[str] = None) -> None:
        if library is None:
            library = kit.library if kit is not None else default_library()
        if strict and "quorstock_stock_shown_count" in library.missing:
            raise LoadError(f"{library.path} cannot tell the messages a call showed "
                            "(quorstock_stock_shown_count): no strict mode")
        self.library = library
        self.strict = strict
        self.shown: List[Shown] = []
        self.kit: Optional[Kit] = None
        self._box: Optional[MessageBox] = None
        self._box_callback: Optional[object] = None
        self._box_error: Optional[BaseException] = None
        self._in_box = False
        self._kept: List[object] = []
        handle = ctypes.c_void_p()
        library.check(library.quorstock_stock_create(ctypes.byref(handle)))
        self._handle: Optional[int] = handle.value
        try:
            if language is not None:
                library.check(library.quorstock_stock_set_language(
                    handle.value, encode(language)))
            if message_box is not None:
                self.set_message_box(message_box)
            if kit is not None:
                self.Init(kit)
        except BaseException:
            self.close()
            raise

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else f"on {self.kit!r}"
        return f"<quorstock.Stock {state}>"

    @property
    def handle(self) -> int:
        if self._handle is None:
            raise ValueError("the stock object is closed")
        return self._handle

    def close(self) -> None:
        """Releases the object and its reference to its kit."""
        if self._handle is not None:
            self.library.quorstock_stock_release(self._handle)
            self._handle = None
        # The box's callback stays with this object: closed from inside the
        # box, the call that runs it is not over yet.
        self.kit = None

    def set_message_box(self, box: Optional[MessageBox]) -> None:
        """Routes the object's messages to `box`; None restores the library's
        default."""
        handle = self.handle
        if self._in_box:
            # Replaced from inside the box: the running callback must outlive
            # the call.
            self._kept.append(self._box_callback)
        if box is None:
            self.library.check(self.library.quorstock_stock_set_message_box(
                handle, MessageBoxFn(0), None))
            self._box = self._box_callback = None
            return

        fn = box

        def show(_user_data: object, text: bytes, buttons: int, icon: int,
                 title: bytes) -> int:
            try:
                button_set = Buttons(buttons)
            except ValueError:
                button_set = Buttons.OK
            self._in_box = True
            try:
                answer = fn(decode(text), button_set, _enum(Icon, icon), decode(title))
                if isinstance(answer, str):
                    return int(Answer[answer.upper()])
                return int(answer)
            except BaseException as e:  # noqa: BLE001 - raised after the call
                if self._box_error is None:
                    self._box_error = e
                return int(button_set.first)
            finally:
                self._in_box = False

        callback = MessageBoxFn(show)
        self.library.check(self.library.quorstock_stock_set_message_box(handle, callback, None))
        self._box, self._box_callback = box, callback

    @property
    def message_box(self) -> Optional[MessageBox]:
        return self._box

    # ---- calls ----

    def _read_shown(self) -> List[Shown]:
        if "quorstock_stock_shown_count" in self.library.missing:
            return []
        count = ctypes.c_int32()
        self.library.check(self.library.quorstock_stock_shown_count(self.handle,
                                                                    ctypes.byref(count)))
        shown = []
        for index in range(count.value):
            info = ShownInfo()
            self.library.check(self.library.quorstock_stock_shown_at(self.handle, index,
                                                                     ctypes.byref(info)))
            shown.append(Shown._make(decode(info.text), info.buttons, info.icon,
                                     decode(info.title), info.number, decode(info.description)))
        return shown

    def call(self, name: str, *args: Argument) -> Any:
        """Calls the operation `name` (without regard to case) with `args` in
        parameter order (trailing optional ones may be left out) and returns
        what its method returns. An argument count the operation does not
        take is refused by the library (Failure 450)."""
        operation = self.library.operation(name)
        method = _CLASSIC.get(operation.name)
        if method is not None:
            try:
                _SIGNATURES[operation.name].bind(self, *args)
            except TypeError:
                pass
            else:
                return method(self, *args)
        answer, written = self._run(operation, args)
        return (answer, *written) if operation.written else answer

    def _call(self, name: str, *args: Argument) -> Any:
        """The classic methods' way in: `args` complete, the result shaped
        by the operation's result kind and written-back arguments."""
        operation = self.library.operation(name)
        answer, written = self._run(operation, args)
        if operation.written:
            return _WRITTEN[operation.name](answer, *written)
        return answer

    def _run(self, operation: Operation,
             args: Sequence[Argument]) -> Tuple[Any, Tuple[Any, ...]]:
        _check_types(operation, args)
        handle = self.handle
        if self.kit is not None and self.kit._in_trace:
            raise RuntimeError("the kit is in the middle of a statement: its trace may not "
                               "use its stock objects")
        # The library would still answer on the connection the object keeps;
        # an answer after the host closed the kit is a mistake. Init with an
        # open kit puts the object back to work.
        if (operation.name != "Init" and self.kit is not None and self.kit.closed) or \
                any(isinstance(argument, Kit) and argument.closed for argument in args):
            raise Failure(kObjectClosed, "Operation is not allowed when the object is closed.",
                          "QUORSTOCK_FAILED")
        values = (Value * max(len(args), 1))()
        keep: List[bytes] = []
        for value, argument in zip(values, args):
            _set(value, argument, keep)
        result = Value()
        self._box_error = None
        status = self.library.quorstock_call_id(handle, operation.dispid, values, len(args),
                                                ctypes.byref(result))
        if status != OK:
            failure = Failure(self.library.quorstock_last_error_number(),
                              decode(self.library.quorstock_last_error()),
                              self.library.status_name(status))
        # The box may have closed the object in the meantime.
        self.shown = self._read_shown() if self._handle is not None else []
        if status != OK:
            failure.shown = list(self.shown)
        if self._box_error is not None:
            error, self._box_error = self._box_error, None
            raise error
        if self.kit is not None:
            self.kit.raise_trace_error()
        if status != OK:
            raise failure
        answer = _get(result)
        convert = _RESULT.get(operation.result_kind)
        if convert is not None and answer is not None:
            answer = convert(answer)
        if isinstance(args[0] if args else None, Kit) and operation.name == "Init":
            self.kit = args[0]  # type: ignore[assignment]
        written = tuple(_get(values[i]) for i in operation.written if i < len(args))
        if self.strict:
            for message in self.shown:
                if message.is_failure:
                    raise Failure(message.number, message.description, None, self.shown,
                                  answer)
        return answer, written

    # ---- the service object ----

    @_operation
    def Init(self, QuorData: Kit) -> bool:
        """Hands the object the kit and opens the account's option table
        through it. Returns True when the table opened, False after showing
        the failure; the kit is kept either way, and a second Init lets go of
        the previous one."""
        return bool(self._call("Init", QuorData))

    @_operation
    def GetInformation(self, cSysId: str, cName: str) -> str:
        """One account option as text: the value of the option (cSysId,
        cName), or its default when the value is NULL. Raises Failure: 3021
        when there is no such option, 91 before Init."""
        return str(self._call("GetInformation", cSysId, cName))

    @_operation
    def strSumCurQuantityMethod(self) -> str:
        """The expression that sums the available quantity, as the account's
        availability formula (option ST/sCanUseQuantity) chooses it; "" when
        the option holds none of the known formulas. Raises Failure like
        GetInformation."""
        return str(self._call("strSumCurQuantityMethod"))

    @_operation
    def strSumCurNumMethod(self) -> str:
        """The expression that sums the available count (see
        strSumCurQuantityMethod). Raises Failure like GetInformation."""
        return str(self._call("strSumCurNumMethod"))

    @_operation
    def strCurNumMethod(self) -> str:
        """The per-row expression of the available count (see
        strSumCurQuantityMethod). Raises Failure like GetInformation."""
        return str(self._call("strCurNumMethod"))

    @_operation
    def giStrsQuanDecDgt(self) -> int:
        """The account's decimal digits of quantities (option
        AA/iStrsQuanDecDgt). Raises Failure like GetInformation, 13 for an
        option text that is no number, 6 beyond 16 bits."""
        return int(self._call("giStrsQuanDecDgt"))

    @_operation
    def giNumDecDgt(self) -> int:
        """The account's decimal digits of counts (option AA/iNumDecDgt).
        Raises Failure like giStrsQuanDecDgt."""
        return int(self._call("giNumDecDgt"))

    def quantity_digits(self) -> int:
        """Alias of giStrsQuanDecDgt: decimal digits of quantities."""
        return self.giStrsQuanDecDgt()

    def count_digits(self) -> int:
        """Alias of giNumDecDgt: decimal digits of counts."""
        return self.giNumDecDgt()

    # ---- on-hand stock (an empty free attribute matches every value) ----

    @_operation
    def GetQuantity(self, strWhCode: str, strInvCode: str, strFree1: str,
                    strFree2: str) -> float:
        """The available quantity of the item in one warehouse, by the
        account's availability formula and rounded to its digits (0 for an
        empty item code; 0 after showing a failure)."""
        return float(self._call("GetQuantity", strWhCode, strInvCode, strFree1, strFree2))

    @_operation
    def GetNum(self, strWhCode: str, strInvCode: str, strFree1: str, strFree2: str) -> float:
        """The available count of the item in one warehouse (0 after showing a
        failure)."""
        return float(self._call("GetNum", strWhCode, strInvCode, strFree1, strFree2))

    @_operation
    def GetYWQuantity(self, strWhCode: str, strInvCode: str, strFree1: str,
                      strFree2: str) -> float:
        """The on-hand quantity of the item in one warehouse (the stock rows'
        quantity alone, without commitments; 0 after showing a failure)."""
        return float(self._call("GetYWQuantity", strWhCode, strInvCode, strFree1, strFree2))

    @_operation
    def GetYWNum(self, strWhCode: str, strInvCode: str, strFree1: str, strFree2: str) -> float:
        """The on-hand count of the item in one warehouse (0 after showing a
        failure)."""
        return float(self._call("GetYWNum", strWhCode, strInvCode, strFree1, strFree2))

    @_operation
    def GetYWSumQuantity(self, strInvCode: str, strFree1: str, strFree2: str) -> float:
        """The on-hand quantity of the item over all warehouses (0 after
        showing a failure)."""
        return float(self._call("GetYWSumQuantity", strInvCode, strFree1, strFree2))

    @_operation
    def GetSumQuantity(self, strInvCode: str, strFree1: str, strFree2: str,
                       strcWhCode: str = "") -> float:
        """The available quantity of the item over all warehouses, or in
        warehouse `strcWhCode` when given (0 after showing a failure)."""
        return float(self._call("GetSumQuantity", strInvCode, strFree1, strFree2, strcWhCode))

    @_operation
    def StockNotZero(self, strWhCode: str, strInvCode: str, strFree1: str, strFree2: str,
                     dblQuantity: float, dblNum: float) -> bool:
        """Whether taking `dblQuantity` from the available quantity in the
        warehouse still leaves stock (more than 0); False when there is no
        stock row or after showing a failure."""
        return bool(self._call("StockNotZero", strWhCode, strInvCode, strFree1, strFree2,
                                dblQuantity, dblNum))

    @_operation
    def ModifyCurrentQuantity(self, strWhCode: str, strInvCode: str, strFree1: str,
                              strFree2: str, dblQuantity: float, dblNum: float,
                              fOutQuantity: float = 0.0, fOutNum: float = 0.0,
                              fInQuantity: float = 0.0, fInNum: float = 0.0,
                              iOldQuantity: float = 0.0) -> bool:
        """Adds the figures to the stock row of warehouse, item and free
        attributes (on hand, committed outgoing, expected incoming), inserting
        the row when missing, in one atomic step. True when posted; False
        after showing a failure (an item that is not set up, a lock
        conflict)."""
        return bool(self._call("ModifyCurrentQuantity", strWhCode, strInvCode, strFree1,
                                strFree2, dblQuantity, dblNum, fOutQuantity, fOutNum,
                                fInQuantity, fInNum, iOldQuantity))

    @_operation
    def GetTopAndLowStock(self, strInvCode: str, dblTop: float = 0.0, dblSafe: float = 0.0,
                          dblLow: float = 0.0) -> TopAndLowStock:
        """The item's maximum, safety and minimum stock, written into dblTop,
        dblSafe and dblLow (left as passed for an unknown item). The result
        is always 0."""
        return self._call("GetTopAndLowStock", strInvCode, dblTop, dblSafe, dblLow)

    @_operation
    def CheckSafeLowTopStock(self, strWhCode: str, strInvCode: str, strFree1: str,
                             strFree2: str, dblQuantity: float, dblNum: float,
                             dblAllowQuantity: float = 0.0, CheckStyle: int = 0,
                             dblCurSumQuantity: float = 0.0) -> SafeLowTopCheck:
        """Checks the available quantity plus `dblQuantity` against the item's
        limits (CheckStyle 0) or the warehouse's limits for the item
        (CheckStyle not 0). The result is 1 above the maximum, -1 below the
        minimum, 0 otherwise; dblAllowQuantity is written the limit crossed,
        dblCurSumQuantity the available quantity checked."""
        return self._call("CheckSafeLowTopStock", strWhCode, strInvCode, strFree1, strFree2,
                          dblQuantity, dblNum, dblAllowQuantity, CheckStyle,
                          dblCurSumQuantity)

    # ---- inbound rows and batches ----

    @_operation
    def GetSumOutQuantity(self, lngInVouchID: int) -> float:
        """The quantity issued from the inbound row so far (0 for an unknown
        row or after showing a failure)."""
        return float(self._call("GetSumOutQuantity", lngInVouchID))

    @_operation
    def GetSumOutNum(self, lngInVouchID: int) -> float:
        """The count issued from the inbound row so far."""
        return float(self._call("GetSumOutNum", lngInVouchID))

    @_operation
    def GetAllowOutQuantity(self, lngInVouchID: int) -> float:
        """The quantity the inbound row may still issue: received less
        issued."""
        return float(self._call("GetAllowOutQuantity", lngInVouchID))

    @_operation
    def GetAllowOutNum(self, lngInVouchID: int) -> float:
        """The count the inbound row may still issue."""
        return float(self._call("GetAllowOutNum", lngInVouchID))

    @_operation
    def BatchHaveNotOut(self, lngInVouchID: int) -> bool:
        """Whether nothing has been issued from the inbound row yet (at the
        account's digits). An unknown row is a failure: shown, False."""
        return bool(self._call("BatchHaveNotOut", lngInVouchID))

    @_operation
    def BatchAllowEditQuantity(self, lngInVouchID: int, dblQuantity: float,
                               dblNum: float) -> bool:
        """Whether the inbound row's quantity may be changed to
        `dblQuantity`: not below what it has issued."""
        return bool(self._call("BatchAllowEditQuantity", lngInVouchID, dblQuantity, dblNum))

    @_operation
    def SumOutIsPositive(self, lngInVouchID: int, dblQuantity: float, dblNum: float) -> bool:
        """Whether taking `dblQuantity` back from the row's issued quantity
        leaves it at 0 or more."""
        return bool(self._call("SumOutIsPositive", lngInVouchID, dblQuantity, dblNum))

    @_operation
    def IsOutComplete(self, lngInVouchID: int) -> bool:
        """Whether the inbound row is used up: everything received issued."""
        return bool(self._call("IsOutComplete", lngInVouchID))

    @_operation
    def BatchAllowOut(self, lngInVouchID: int, dblQuantity: float,
                      dblNum: float) -> BatchAllowOutResult:
        """Whether a draw of dblQuantity and dblNum fits the inbound row
        (False for an unknown row).

        Without a unit conversion rate only the quantity counts; dblQuantity
        comes back as passed, dblNum as the row's issued count after the
        draw. With a rate both units count: when the draw uses up exactly one
        of them, the other argument is written what would be left of its
        unit; when it is over in one unit and under in the other, both are
        written the row's issued figures after the draw (False); otherwise
        both come back as passed."""
        return self._call("BatchAllowOut", lngInVouchID, dblQuantity, dblNum)

    @_operation
    def ModifyInVouchSumOut(self, lngInVouchID: int, dblQuantity: float,
                            dblNum: float) -> bool:
        """Posts a draw on the inbound row (adds to its issued figures) and
        sets its used-up flag, in one atomic step. False, with a message that
        is no failure, when the draw would issue more than the row received;
        False after showing a failure."""
        return bool(self._call("ModifyInVouchSumOut", lngInVouchID, dblQuantity, dblNum))

    @_operation
    def BatchModifySumOut(self, lngInVouchID: int, dblQuantity: float,
                          dblNum: float) -> bool:
        """ModifyInVouchSumOut after checking `dblQuantity` against the
        quantity the row may still issue: False, showing nothing, when it is
        more."""
        return bool(self._call("BatchModifySumOut", lngInVouchID, dblQuantity, dblNum))

    @_operation
    def SetOutComplete(self, lngInVouchID: int, blnAllOut: bool) -> bool:
        """Sets the used-up flag of the row's batch register entry. True when
        written."""
        return bool(self._call("SetOutComplete", lngInVouchID, blnAllOut))

    @_operation
    def ModifyMainBatch(self, strWhCode: str, strInvCode: str, strFree1: str, strFree2: str,
                        lngInVouchID: int) -> bool:
        """Registers the inbound row's batch in the batch register, unless it
        is registered already. True when registered (or already there)."""
        return bool(self._call("ModifyMainBatch", strWhCode, strInvCode, strFree1, strFree2,
                                lngInVouchID))

    @_operation
    def DeleteMainBatch(self, lngInVouchID: int) -> bool:
        """Removes the inbound row's batch register entry. True when the
        delete ran (also when there was none)."""
        return bool(self._call("DeleteMainBatch", lngInVouchID))


# ---- the snake_case face ----

#: Plain names of the operations' parameters; a name not listed loses its
#: type prefix and goes to snake case.
_PLAIN = {
    "QuorData": "kit", "cSysId": "sys_id", "cName": "name",
    "strWhCode": "warehouse", "strcWhCode": "warehouse", "strInvCode": "item",
    "strFree1": "free1", "strFree2": "free2",
    "dblQuantity": "quantity", "dblNum": "count",
    "fOutQuantity": "out_quantity", "fOutNum": "out_count",
    "fInQuantity": "in_quantity", "fInNum": "in_count", "iOldQuantity": "old_quantity",
    "dblTop": "top", "dblSafe": "safe", "dblLow": "low",
    "dblAllowQuantity": "allow_quantity", "CheckStyle": "check_style",
    "dblCurSumQuantity": "checked_quantity",
    "lngInVouchID": "row", "blnAllOut": "all_out",
}
#: Parameters that default to the empty text, which matches every value.
_EMPTY_BY_DEFAULT = ("free1", "free2")


def snake_case(name: str) -> str:
    """GetYWQuantity -> get_yw_quantity."""
    name = re.sub(r"([A-Z]+)([A-Z][a-z])", r"\1_\2", name)
    return re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", name).lower()


def _plain(name: str) -> str:
    return _PLAIN.get(name) or snake_case(re.sub(r"^(strc|str|dbl|lng|bln|[cfi])(?=[A-Z])", "",
                                                 name))


def _summary(doc: Optional[str], plain: Dict[str, str]) -> str:
    """The first sentence of a classic docstring, in the plain names."""
    text = " ".join((doc or "").split("\n\n", 1)[0].split())
    text = re.split(r"\.(?:\s|$)", text, maxsplit=1)[0]
    return re.sub(r"\w+", lambda word: plain.get(word.group(), word.group()), text)


def _snake_method(name: str, classic: Callable[..., Any]) -> Callable[..., Any]:
    signature = _SIGNATURES[name]
    params: List[inspect.Parameter] = []
    keyword_only = False
    for param in list(signature.parameters.values())[1:]:
        plain = _plain(param.name)
        default = param.default
        if default is inspect.Parameter.empty and plain in _EMPTY_BY_DEFAULT:
            default = ""
        # A required parameter after one with a default can only be named.
        if params and params[-1].default is not inspect.Parameter.empty and \
                default is inspect.Parameter.empty:
            keyword_only = True
        kind = inspect.Parameter.KEYWORD_ONLY if keyword_only else \
            inspect.Parameter.POSITIONAL_OR_KEYWORD
        params.append(inspect.Parameter(plain, kind, default=default,
                                        annotation=param.annotation))
    self_param = list(signature.parameters.values())[0]
    own = inspect.Signature([self_param] + params, return_annotation=signature.return_annotation)
    names = [p.name for p in params]

    def method(self: "Stock", *args: Any, **kwargs: Any) -> Any:
        bound = own.bind(self, *args, **kwargs)
        bound.apply_defaults()
        try:
            return classic(self, *(bound.arguments[n] for n in names))
        except _ArgumentTypeError as e:
            if e.operation != name:
                raise
            # Name the method and parameter the caller used, not the classic ones.
            raise TypeError(e.text(method.__name__, _plain(e.param))) from None

    method.__name__ = snake_case(name)
    method.__qualname__ = f"Stock.{method.__name__}"
    method.__module__ = Stock.__module__
    method.__signature__ = own  # type: ignore[attr-defined]
    renamed = {old: new.name for old, new in zip(list(signature.parameters)[1:], params)}
    method.__doc__ = f"{_summary(classic.__doc__, renamed)}; see {name}."
    return method


for _name, _classic in _CLASSIC.items():
    _method = _snake_method(_name, _classic)
    if hasattr(Stock, _method.__name__):
        raise AssertionError(f"Stock.{_method.__name__} is taken")
    setattr(Stock, _method.__name__, _method)
del _name, _classic, _method
