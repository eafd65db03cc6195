"""Stock objects: clsStock through the C interface."""

from __future__ import annotations

import ctypes
from dataclasses import astuple, dataclass
from typing import Any, Callable, Iterator, List, Optional, Tuple, Union

from ._errors import Failure, LoadError
from ._kit import Kit
from ._library import (OK, Kind, Library, MessageBoxFn, ShownInfo, Value, decode,
                       default_library, encode)
from ._types import Answer, Buttons, Closable, Icon, Shown, _enum

#: A message box of the host: called with the text, the button set, the icon
#: and the title; returns the button pressed (an Answer, its number, or its
#: name such as "Cancel").
MessageBox = Callable[[str, Buttons, Icon, str], Union[Answer, int, str]]

Argument = Union[bool, int, float, str, Kit, None]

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


class Stock(Closable):
    """A clsStock object of the C interface.

    ``Stock(kit)`` creates the object and hands it the kit (Init); without a
    kit, call Init yourself. Every operation of clsStock is a method under
    its own name and takes bool, int, float and str arguments (None is the
    database's NULL). Operations with written-back arguments return a small
    dataclass holding the result and every written argument.

    Failures: most operations show a failure in the message box and return
    their neutral result (0, "" or False); ``shown`` then lists the messages
    of the last call, failures with their number and description. In strict
    mode (``strict=True``) a call that showed a failure raises it as Failure
    (its ``result`` and ``shown`` attached). GetInformation and the option
    getters always raise, as does every call the C interface refuses (a
    wrong argument, a closed kit).

    `message_box` answers the messages (see MessageBox); without one the
    library's default writes them to standard error and presses the first
    button. An exception the box raises is raised by the call that showed the
    message once the call is over (the message meanwhile gets the first
    button). A stock object answers on the thread that created it only.
    """

    def __init__(self, kit: Optional[Kit] = None, *, strict: bool = False,
                 message_box: Optional[MessageBox] = None,
                 library: Optional[Library] = None) -> None:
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

    def call(self, name: str, *args: Argument) -> Tuple[Any, Tuple[Any, ...]]:
        """Calls the operation `name` (without regard to case) with `args` in
        parameter order (trailing optional ones may be left out). Returns the
        result and the written-back arguments in parameter order."""
        operation = self.library.operation(name)
        handle = self.handle
        if self.kit is not None and self.kit._in_trace:
            raise RuntimeError("the kit is in the middle of a statement: its trace may not use "
                               "its stock objects")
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
        if isinstance(args[0] if args else None, Kit) and operation.name == "Init":
            self.kit = args[0]  # type: ignore[assignment]
        written = tuple(_get(values[i]) for i in operation.written if i < len(args))
        if self.strict:
            for message in self.shown:
                if message.is_failure:
                    raise Failure(message.number, message.description, None, self.shown,
                                  answer)
        return answer, written

    def _value(self, name: str, *args: Argument) -> Any:
        return self.call(name, *args)[0]

    # ---- the service object ----

    def Init(self, QuorData: Kit) -> bool:
        """Hands the object the kit and opens the account's option table
        through it. Returns True when the table opened, False after showing
        the failure; the kit is kept either way, and a second Init lets go of
        the previous one."""
        return bool(self._value("Init", QuorData))

    def GetInformation(self, cSysId: Optional[str], cName: Optional[str]) -> str:
        """One account option as text: the value of the option (cSysId,
        cName), or its default when the value is NULL. Raises Failure: 3021
        when there is no such option, 94 when both texts are None, 91 before
        Init."""
        return str(self._value("GetInformation", cSysId, cName))

    def strSumCurQuantityMethod(self) -> str:
        """The expression that sums the available quantity, as the account's
        availability formula (option ST/sCanUseQuantity) chooses it; "" when
        the option holds none of the known formulas. Raises Failure like
        GetInformation."""
        return str(self._value("strSumCurQuantityMethod"))

    def strSumCurNumMethod(self) -> str:
        """The expression that sums the available count (see
        strSumCurQuantityMethod). Raises Failure like GetInformation."""
        return str(self._value("strSumCurNumMethod"))

    def strCurNumMethod(self) -> str:
        """The per-row expression of the available count (see
        strSumCurQuantityMethod). Raises Failure like GetInformation."""
        return str(self._value("strCurNumMethod"))

    def giStrsQuanDecDgt(self) -> int:
        """The account's decimal digits of quantities (option
        AA/iStrsQuanDecDgt). Raises Failure like GetInformation, 13 for an
        option text that is no number, 6 beyond 16 bits."""
        return int(self._value("giStrsQuanDecDgt"))

    def giNumDecDgt(self) -> int:
        """The account's decimal digits of counts (option AA/iNumDecDgt).
        Raises Failure like giStrsQuanDecDgt."""
        return int(self._value("giNumDecDgt"))

    def quantity_digits(self) -> int:
        """Alias of giStrsQuanDecDgt: decimal digits of quantities."""
        return self.giStrsQuanDecDgt()

    def count_digits(self) -> int:
        """Alias of giNumDecDgt: decimal digits of counts."""
        return self.giNumDecDgt()

    # ---- on-hand stock (an empty free attribute matches every value) ----

    def GetQuantity(self, strWhCode: str, strInvCode: str, strFree1: str,
                    strFree2: str) -> float:
        """The available quantity of the item in one warehouse, by the
        account's availability formula and rounded to its digits (0 for an
        empty item code; 0 after showing a failure)."""
        return float(self._value("GetQuantity", strWhCode, strInvCode, strFree1, strFree2))

    def GetNum(self, strWhCode: str, strInvCode: str, strFree1: str, strFree2: str) -> float:
        """The available count of the item in one warehouse (0 after showing a
        failure)."""
        return float(self._value("GetNum", strWhCode, strInvCode, strFree1, strFree2))

    def GetYWQuantity(self, strWhCode: str, strInvCode: str, strFree1: str,
                      strFree2: str) -> float:
        """The on-hand quantity of the item in one warehouse (the stock rows'
        quantity alone, without commitments; 0 after showing a failure)."""
        return float(self._value("GetYWQuantity", strWhCode, strInvCode, strFree1, strFree2))

    def GetYWNum(self, strWhCode: str, strInvCode: str, strFree1: str, strFree2: str) -> float:
        """The on-hand count of the item in one warehouse (0 after showing a
        failure)."""
        return float(self._value("GetYWNum", strWhCode, strInvCode, strFree1, strFree2))

    def GetYWSumQuantity(self, strInvCode: str, strFree1: str, strFree2: str) -> float:
        """The on-hand quantity of the item over all warehouses (0 after
        showing a failure)."""
        return float(self._value("GetYWSumQuantity", strInvCode, strFree1, strFree2))

    def GetSumQuantity(self, strInvCode: str, strFree1: str, strFree2: str,
                       strcWhCode: str = "") -> float:
        """The available quantity of the item over all warehouses, or in
        warehouse `strcWhCode` when given (0 after showing a failure)."""
        return float(self._value("GetSumQuantity", strInvCode, strFree1, strFree2, strcWhCode))

    def StockNotZero(self, strWhCode: str, strInvCode: str, strFree1: str, strFree2: str,
                     dblQuantity: float, dblNum: float) -> bool:
        """Whether taking `dblQuantity` from the available quantity in the
        warehouse still leaves stock (more than 0); False when there is no
        stock row or after showing a failure."""
        return bool(self._value("StockNotZero", strWhCode, strInvCode, strFree1, strFree2,
                                dblQuantity, dblNum))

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
        return bool(self._value("ModifyCurrentQuantity", strWhCode, strInvCode, strFree1,
                                strFree2, dblQuantity, dblNum, fOutQuantity, fOutNum,
                                fInQuantity, fInNum, iOldQuantity))

    def GetTopAndLowStock(self, strInvCode: str, dblTop: float = 0.0, dblSafe: float = 0.0,
                          dblLow: float = 0.0) -> TopAndLowStock:
        """The item's maximum, safety and minimum stock, written into dblTop,
        dblSafe and dblLow (left as passed for an unknown item). The result
        is always 0."""
        result, written = self.call("GetTopAndLowStock", strInvCode, dblTop, dblSafe, dblLow)
        return TopAndLowStock(result, *written)

    def CheckSafeLowTopStock(self, strWhCode: str, strInvCode: str, strFree1: str,
                             strFree2: str, dblQuantity: float, dblNum: float,
                             dblAllowQuantity: float = 0.0, CheckStyle: int = 0,
                             dblCurSumQuantity: float = 0.0) -> SafeLowTopCheck:
        """Checks the available quantity plus `dblQuantity` against the item's
        limits (CheckStyle 0) or the warehouse's limits for the item
        (CheckStyle not 0). The result is 1 above the maximum, -1 below the
        minimum, 0 otherwise; dblAllowQuantity is written the limit crossed,
        dblCurSumQuantity the available quantity checked."""
        result, written = self.call("CheckSafeLowTopStock", strWhCode, strInvCode, strFree1,
                                    strFree2, dblQuantity, dblNum, dblAllowQuantity,
                                    CheckStyle, dblCurSumQuantity)
        return SafeLowTopCheck(result, *written)

    # ---- inbound rows and batches ----

    def GetSumOutQuantity(self, lngInVouchID: int) -> float:
        """The quantity issued from the inbound row so far (0 for an unknown
        row or after showing a failure)."""
        return float(self._value("GetSumOutQuantity", lngInVouchID))

    def GetSumOutNum(self, lngInVouchID: int) -> float:
        """The count issued from the inbound row so far."""
        return float(self._value("GetSumOutNum", lngInVouchID))

    def GetAllowOutQuantity(self, lngInVouchID: int) -> float:
        """The quantity the inbound row may still issue: received less
        issued."""
        return float(self._value("GetAllowOutQuantity", lngInVouchID))

    def GetAllowOutNum(self, lngInVouchID: int) -> float:
        """The count the inbound row may still issue."""
        return float(self._value("GetAllowOutNum", lngInVouchID))

    def BatchHaveNotOut(self, lngInVouchID: int) -> bool:
        """Whether nothing has been issued from the inbound row yet (at the
        account's digits). An unknown row is a failure: shown, False."""
        return bool(self._value("BatchHaveNotOut", lngInVouchID))

    def BatchAllowEditQuantity(self, lngInVouchID: int, dblQuantity: float,
                               dblNum: float) -> bool:
        """Whether the inbound row's quantity may be changed to
        `dblQuantity`: not below what it has issued."""
        return bool(self._value("BatchAllowEditQuantity", lngInVouchID, dblQuantity, dblNum))

    def SumOutIsPositive(self, lngInVouchID: int, dblQuantity: float, dblNum: float) -> bool:
        """Whether taking `dblQuantity` back from the row's issued quantity
        leaves it at 0 or more."""
        return bool(self._value("SumOutIsPositive", lngInVouchID, dblQuantity, dblNum))

    def IsOutComplete(self, lngInVouchID: int) -> bool:
        """Whether the inbound row is used up: everything received issued."""
        return bool(self._value("IsOutComplete", lngInVouchID))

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
        result, written = self.call("BatchAllowOut", lngInVouchID, dblQuantity, dblNum)
        return BatchAllowOutResult(result, *written)

    def ModifyInVouchSumOut(self, lngInVouchID: int, dblQuantity: float,
                            dblNum: float) -> bool:
        """Posts a draw on the inbound row (adds to its issued figures) and
        sets its used-up flag, in one atomic step. False, with a message that
        is no failure, when the draw would issue more than the row received;
        False after showing a failure."""
        return bool(self._value("ModifyInVouchSumOut", lngInVouchID, dblQuantity, dblNum))

    def BatchModifySumOut(self, lngInVouchID: int, dblQuantity: float,
                          dblNum: float) -> bool:
        """ModifyInVouchSumOut after checking `dblQuantity` against the
        quantity the row may still issue: False, showing nothing, when it is
        more."""
        return bool(self._value("BatchModifySumOut", lngInVouchID, dblQuantity, dblNum))

    def SetOutComplete(self, lngInVouchID: int, blnAllOut: bool) -> bool:
        """Sets the used-up flag of the row's batch register entry. True when
        written."""
        return bool(self._value("SetOutComplete", lngInVouchID, blnAllOut))

    def ModifyMainBatch(self, strWhCode: str, strInvCode: str, strFree1: str, strFree2: str,
                        lngInVouchID: int) -> bool:
        """Registers the inbound row's batch in the batch register, unless it
        is registered already. True when registered (or already there)."""
        return bool(self._value("ModifyMainBatch", strWhCode, strInvCode, strFree1, strFree2,
                                lngInVouchID))

    def DeleteMainBatch(self, lngInVouchID: int) -> bool:
        """Removes the inbound row's batch register entry. True when the
        delete ran (also when there was none)."""
        return bool(self._value("DeleteMainBatch", lngInVouchID))
