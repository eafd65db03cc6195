"""Finding and loading libBrelStock, and its C interface through ctypes."""

from __future__ import annotations

import ctypes
import ctypes.util
import enum
import os
import threading
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Dict, FrozenSet, List, NoReturn, Optional, Tuple, Union

from . import registry as _registry
from ._errors import Failure, LoadError, NotRegistered

PROGID = "QuorStock.clsStock"
CLSID = "{6f1c2a7e-3b9d-4e52-a8c4-0d7e5b91f3a6}"
ABI_VERSION = 1
SONAME = "libBrelStock.so.1"

OK = 0
#: quorstock_kit_run_transaction: the callback asked for the rollback.
ROLLED_BACK = 13

PathLike = Union[str, "os.PathLike[str]"]


class Kind(enum.IntEnum):
    """Kinds of the C interface's tagged values."""

    EMPTY = 0
    NULL = 1
    BOOLEAN = 2
    INT16 = 3
    INT32 = 4
    DOUBLE = 5
    TEXT = 6
    OBJECT = 7


class Value(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int32), ("integer", ctypes.c_int32),
                ("number", ctypes.c_double), ("text", ctypes.c_char_p),
                ("object", ctypes.c_void_p)]


class _OperationInfo(ctypes.Structure):
    _fields_ = [("dispid", ctypes.c_int32), ("name", ctypes.c_char_p),
                ("param_count", ctypes.c_int32), ("result_kind", ctypes.c_int32)]


class _ParameterInfo(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("kind", ctypes.c_int32),
                ("written", ctypes.c_int32), ("optional", ctypes.c_int32)]


class ShownInfo(ctypes.Structure):
    _fields_ = [("text", ctypes.c_char_p), ("buttons", ctypes.c_int32),
                ("icon", ctypes.c_int32), ("title", ctypes.c_char_p),
                ("number", ctypes.c_int32), ("description", ctypes.c_char_p)]


MessageBoxFn = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_char_p,
                                ctypes.c_int32, ctypes.c_int32, ctypes.c_char_p)
TraceFn = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32)
TransactionFn = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p)


class MovementInfo(ctypes.Structure):
    """quorstock_movement: one movement, valid during the callback only."""

    _fields_ = [("id", ctypes.c_int64), ("time", ctypes.c_char_p), ("kind", ctypes.c_char_p),
                ("warehouse", ctypes.c_char_p), ("item", ctypes.c_char_p),
                ("free1", ctypes.c_char_p), ("free2", ctypes.c_char_p),
                ("row", ctypes.c_int32), ("row_null", ctypes.c_int32),
                ("figures", ctypes.c_double * 6), ("figure_null", ctypes.c_int32 * 6),
                ("reference", ctypes.c_char_p), ("user", ctypes.c_char_p),
                ("opening", ctypes.c_int32)]


MovementFn = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.POINTER(MovementInfo))


class TransactionAnswer(enum.IntEnum):
    """What a transaction callback answers (quorstock_transaction_answer)."""

    ROLLBACK = 0
    COMMIT = 1
    ABANDON = 2


class _ClassObject(ctypes.Structure):
    # The fields this side reads, then the rest of the function table, so
    # that sizeof matches the library's struct and its size can be checked.
    _fields_ = [("size", ctypes.c_uint32), ("abi_version", ctypes.c_uint32),
                ("clsid", ctypes.c_char_p), ("progid", ctypes.c_char_p),
                ("library_path", ctypes.c_char_p)] + \
        [(f"function{i}", ctypes.c_void_p) for i in range(27)]


_P = ctypes.POINTER
_vp = ctypes.c_void_p
_i32 = ctypes.c_int32
_cs = ctypes.c_char_p

# name: (result, arguments); a function missing from the file is bound as
# one that raises LoadError when called.
_FUNCTIONS = {
    "quorstock_version": (_cs, []),
    "quorstock_libversion_number": (_i32, []),
    "quorstock_status_name": (_cs, [_i32]),
    "quorstock_last_error": (_cs, []),
    "quorstock_last_error_number": (_i32, []),
    "quorstock_get_class_object": (_i32, [_cs, _P(_P(_ClassObject))]),
    "quorstock_kit_open": (_i32, [_cs, _P(_vp)]),
    "quorstock_kit_release": (_i32, [_vp]),
    "quorstock_kit_error": (_cs, [_vp]),
    "quorstock_kit_set_context": (_i32, [_vp, _cs, _cs]),
    "quorstock_kit_set_busy_timeout": (_i32, [_vp, _i32]),
    "quorstock_kit_begin": (_i32, [_vp]),
    "quorstock_kit_commit": (_i32, [_vp]),
    "quorstock_kit_rollback": (_i32, [_vp]),
    "quorstock_kit_transaction_level": (_i32, [_vp, _P(_i32)]),
    "quorstock_kit_set_trace": (_i32, [_vp, TraceFn, _vp]),
    "quorstock_kit_run_transaction": (_i32, [_vp, TransactionFn, _vp, _i32]),
    "quorstock_ledger_as_of": (_i32, [_vp, _cs, _cs, _cs, _cs, _cs, _P(ctypes.c_double)]),
    "quorstock_ledger_history": (_i32, [_vp, _cs, _cs, _P(_i32), _cs, _cs, _cs, ctypes.c_int64,
                                        MovementFn, _vp]),
    "quorstock_ledger_enable": (_i32, [_vp]),
    "quorstock_account_init": (_i32, [_cs, _i32, _i32]),
    "quorstock_stock_create": (_i32, [_P(_vp)]),
    "quorstock_stock_release": (_i32, [_vp]),
    "quorstock_stock_init": (_i32, [_vp, _vp, _P(_i32)]),
    "quorstock_stock_set_message_box": (_i32, [_vp, MessageBoxFn, _vp]),
    "quorstock_stock_error": (_cs, [_vp]),
    "quorstock_stock_set_language": (_i32, [_vp, _cs]),
    "quorstock_stock_shown_count": (_i32, [_vp, _P(_i32)]),
    "quorstock_stock_shown_at": (_i32, [_vp, _i32, _P(ShownInfo)]),
    "quorstock_call_id": (_i32, [_vp, _i32, _P(Value), _i32, _P(Value)]),
    "quorstock_find_operation": (_i32, [_cs, _P(_i32)]),
    "quorstock_operation_count": (_i32, []),
    "quorstock_operation_info_at": (_i32, [_i32, _P(_OperationInfo)]),
    "quorstock_parameter_info_at": (_i32, [_i32, _i32, _P(_ParameterInfo)]),
    "quorstock_object_count": (_i32, []),
    "quorstock_can_unload": (_i32, []),
}


def decode(text: Optional[bytes]) -> str:
    # Lossless: a text the account holds in another encoding comes back as it
    # was when handed in again.
    return "" if text is None else text.decode("utf-8", "surrogateescape")


def encode(text: str) -> bytes:
    data = text.encode("utf-8", "surrogateescape")
    if b"\0" in data:
        # The C interface ends a text at its first NUL: "A01\0X" would name A01.
        raise ValueError("embedded null character in a text argument")
    return data


@dataclass(frozen=True)
class Parameter:
    """A parameter of an operation as the library's table lists it."""

    name: str
    kind: Kind
    written: bool
    optional: bool


@dataclass(frozen=True)
class Operation:
    """An operation of clsStock as the library's table lists it."""

    dispid: int
    name: str
    params: Tuple[Parameter, ...]
    result_kind: Kind

    @property
    def written(self) -> Tuple[int, ...]:
        """Indexes of the parameters the operation writes back."""
        return tuple(i for i, p in enumerate(self.params) if p.written)


class Library:
    """A loaded libBrelStock.

    ``path`` is the file the library was loaded from (as the library itself
    reports it), ``found_by`` how it was found: ``"path"``,
    ``"QUORSTOCK_LIBRARY"``, ``"recorded"`` (at the package's build),
    ``"registry"`` or ``"system"``.
    """

    def __init__(self, name: str, found_by: str, clsid: str = CLSID) -> None:
        try:
            self._dll = ctypes.CDLL(name)
        except OSError as e:
            raise LoadError(f"cannot load {name}: {_dl_reason(name, e)}") from None
        if not hasattr(self._dll, "quorstock_get_class_object"):
            raise LoadError(f"{name} is no libBrelStock: it has no quorstock_get_class_object")
        self.found_by = found_by
        #: Functions of the C interface this file lacks (an older library).
        self.missing: FrozenSet[str] = frozenset(f for f in _FUNCTIONS
                                                 if not hasattr(self._dll, f))
        for function, (restype, argtypes) in _FUNCTIONS.items():
            try:
                bound = getattr(self._dll, function)
            except AttributeError:
                setattr(self, function, _missing(name, function))
                continue
            bound.restype = restype
            bound.argtypes = argtypes
            setattr(self, function, bound)
        co = _P(_ClassObject)()
        if self.quorstock_get_class_object(clsid.encode(), ctypes.byref(co)) != OK or not co:
            raise LoadError(f"{name} does not serve class id {clsid}")
        if co.contents.abi_version != ABI_VERSION or \
                co.contents.size < ctypes.sizeof(_ClassObject):
            raise LoadError(f"{name} serves interface version {co.contents.abi_version}, "
                            f"this package needs {ABI_VERSION}")
        self.clsid: str = decode(co.contents.clsid)
        self.progid: str = decode(co.contents.progid)
        self.path: str = decode(co.contents.library_path)
        self.version: str = decode(self.quorstock_version())
        # major * 1000000 + minor * 1000 + patch, for comparisons.
        self.version_number: int = self.quorstock_libversion_number()
        self._operations: Optional[Dict[str, Operation]] = None
        self._lock = threading.Lock()

    if TYPE_CHECKING:
        # The C functions, bound in __init__ under their own names.
        def __getattr__(self, name: str) -> Any: ...

    def __repr__(self) -> str:
        return f"<quorstock.Library {self.version} {self.path!r} found by {self.found_by}>"

    # ---- status and failures ----

    def status_name(self, status: int) -> str:
        return decode(self.quorstock_status_name(status))

    def fail(self, status: int, **extra: object) -> NoReturn:
        """Raises the calling thread's last failure for a call that answered
        `status`."""
        raise Failure(self.quorstock_last_error_number(), decode(self.quorstock_last_error()),
                      self.status_name(status), **extra)  # type: ignore[arg-type]

    def check(self, status: int) -> None:
        if status != OK:
            self.fail(status)

    # ---- the operation table ----

    @property
    def operations(self) -> Dict[str, Operation]:
        """The operation table, keyed by name in lower case, in interface
        order."""
        with self._lock:
            if self._operations is None:
                table: Dict[str, Operation] = {}
                for index in range(self.quorstock_operation_count()):
                    info = _OperationInfo()
                    self.check(self.quorstock_operation_info_at(index, ctypes.byref(info)))
                    params: List[Parameter] = []
                    for p in range(info.param_count):
                        param = _ParameterInfo()
                        self.check(self.quorstock_parameter_info_at(index, p,
                                                                    ctypes.byref(param)))
                        params.append(Parameter(decode(param.name), Kind(param.kind),
                                                bool(param.written), bool(param.optional)))
                    name = decode(info.name)
                    table[name.lower()] = Operation(info.dispid, name, tuple(params),
                                                    Kind(info.result_kind))
                self._operations = table
            return self._operations

    def operation(self, name: str) -> Operation:
        try:
            return self.operations[name.lower()]
        except KeyError:
            raise Failure(438, f"{self.path} has no operation {name}",
                          "QUORSTOCK_UNKNOWN_OPERATION") from None

    def object_count(self) -> int:
        """Live stock objects and kit handles of this library."""
        return int(self.quorstock_object_count())

    def can_unload(self) -> bool:
        return bool(self.quorstock_can_unload())


def _dl_reason(name: str, error: OSError) -> str:
    # The loader's message starts with the name it was given: once is enough.
    reason = str(error)
    return reason[len(name) + 2:] if reason.startswith(name + ": ") else reason


def _missing(name: str, function: str):  # type: ignore[no-untyped-def]
    def call(*_args: object) -> NoReturn:
        raise LoadError(f"{name} has no {function}: the library is older than this package")
    return call


# ---- finding the library ----

_default: Optional[Library] = None
_default_lock = threading.Lock()


def load_component(progid: str = PROGID, registry: Optional[PathLike] = None) -> Library:
    """Loads the library that the component registry names for `progid`, as
    the C loader does. `registry` is the registry file (an absolute path);
    None: ``QUORSTOCK_REGISTRY`` or the per-user default. Raises NotRegistered
    when there is no entry, RegistryError for a malformed file and LoadError
    when the library does not load or serves another class id or interface
    version."""
    if registry is None:
        path = _registry.registry_path()
    else:
        path = os.fspath(registry)
        if not path.startswith("/"):
            raise LoadError(f"the registry path is not absolute: {path}")
    clsid, library = _registry.find_component(progid, path)
    try:
        return Library(library, "registry", clsid)
    except LoadError as e:
        raise LoadError(f"{progid}: {e}") from None


def recorded_libraries() -> Tuple[str, ...]:
    """The libraries the package's build recorded (quorstock/_paths.py,
    written into a wheel made beside a QuorStock build: where that build
    installs the library, then its build tree), in the order load() tries
    them; empty for a package used from the source tree."""
    try:
        from . import _paths  # type: ignore[attr-defined]
    except ImportError:
        return ()
    return tuple(_paths.LIBRARIES)


def _system(tried: List[str]) -> Library:
    found = ctypes.util.find_library("BrelStock")
    searched = [] if found else ["find_library('BrelStock') found nothing"]
    for name in ([found] if found else []) + [SONAME]:
        try:
            return Library(name, "system")
        except LoadError as e:
            searched.append(str(e))
    tried.append(f"the system's library search ({'; '.join(searched)})")
    raise LoadError("libBrelStock not found; tried " + "; ".join(tried))


def load(path: Optional[PathLike] = None) -> Library:
    """Loads libBrelStock and makes it the one that open() and Stock() use by
    default.

    Looks, in this order: at `path`; at the environment variable
    ``QUORSTOCK_LIBRARY`` (an absolute path, or a bare file name that the
    system's library search finds); at the libraries the package's build
    recorded (recorded_libraries(): the first that exists); in the component
    registry under the ProgID ``QuorStock.clsStock`` (see load_component);
    and in the system's library search (``ctypes.util.find_library``, then
    ``libBrelStock.so.1``). The first place that names a library decides:
    when that library does not load, LoadError is raised rather than the
    next place tried. Recorded files that are not there, and a registry
    without an entry (or no registry file), pass on; a malformed registry
    raises RegistryError.
    """
    global _default
    if path is not None:
        library = Library(os.fspath(path), "path")
    elif os.environ.get("QUORSTOCK_LIBRARY"):
        name = os.environ["QUORSTOCK_LIBRARY"]
        if "/" in name and not name.startswith("/"):
            raise LoadError(f"QUORSTOCK_LIBRARY is not an absolute path: {name}")
        library = Library(name, "QUORSTOCK_LIBRARY")
    else:
        recorded = recorded_libraries()
        present = [name for name in recorded if os.path.exists(name)]
        if present:
            library = Library(present[0], "recorded")
        else:
            try:
                library = load_component()
            except NotRegistered as e:
                # Raised outside the handler: the registry's own miss is one
                # of the places tried, not the cause of the failure.
                tried = ["a path (none given)", "QUORSTOCK_LIBRARY (not set)",
                         "the libraries recorded at build ("
                         + (", ".join(recorded) + ": not there" if recorded else "none")
                         + ")",
                         f"the component registry ({e})"]
            else:
                tried = []
            if tried:
                library = _system(tried)
    with _default_lock:
        _default = library
    return library


def default_library() -> Library:
    """The library load() made the default, loading one as load() does on
    first use."""
    with _default_lock:
        library = _default
    return library if library is not None else load()
