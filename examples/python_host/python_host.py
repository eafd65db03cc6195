#!/usr/bin/env python3
"""A host in Python that knows only the ProgID.

It finds the QuorStock component in the per-user component registry, loads
the library through ctypes and calls operations of clsStock by name on an
account database:

    quorstock register          # once, by the installer
    python3 python_host.py /path/to/account.db
"""

import ctypes
import os
import pwd
import re
import sys

PROGID = "QuorStock.clsStock"
ABI_VERSION = 1

EMPTY, NULL, BOOLEAN, INT16, INT32, DOUBLE, TEXT, OBJECT = range(8)
OK = 0


class RegistryError(Exception):
    pass


def registry_path():
    """The registry file, chosen as the component library chooses it."""
    path = os.environ.get("QUORSTOCK_REGISTRY")
    if path:
        # Relative paths would name another file in every working folder.
        if not path.startswith("/"):
            raise RegistryError(f"QUORSTOCK_REGISTRY is not an absolute path: {path}")
        return path
    xdg = os.environ.get("XDG_CONFIG_HOME", "")
    if xdg.startswith("/"):
        return os.path.join(xdg, "quorstock", "registry")
    home = os.environ.get("HOME") or pwd.getpwuid(os.getuid()).pw_dir
    if not home.startswith("/"):
        raise RegistryError(f"the home folder is not an absolute path: {home}")
    return os.path.join(home, ".config", "quorstock", "registry")


_PROGID = re.compile(r"[A-Za-z][A-Za-z0-9._]{0,38}")
_CLSID = re.compile(r"(\{)?([0-9A-Fa-f]{8}(?:-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12})(?(1)\})")
_CONTROL = re.compile(rb"[\x00-\x08\x0a-\x1f]")


def _entry(raw):
    """(ProgID, class id digits, class id, path) of one line, None for a blank
    line or a comment; ValueError naming the problem for anything else. The
    same rules, in the same order, as the library's own parser."""
    raw = raw.removesuffix(b"\r")
    if b"\0" in raw:
        raise ValueError("a NUL byte in the line")
    if not raw or raw.startswith(b"#"):
        return None
    if _CONTROL.search(raw):
        raise ValueError("a control character in the line")
    try:
        line = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError("not UTF-8 text") from None
    fields = line.split("\t")
    if len(fields) != 3:
        raise ValueError("expected three fields separated by tabs: ProgID, class id, "
                         "library path")
    progid, clsid, path = fields
    if not _PROGID.fullmatch(progid):
        raise ValueError("the ProgID is not a letter followed by letters, digits, '.' or '_' "
                         "(39 at most)")
    match = _CLSID.fullmatch(clsid)
    if not match:
        raise ValueError("the class id is not a UUID")
    if not path.startswith("/"):
        raise ValueError("the library path is not absolute")
    return progid, match.group(2).lower(), clsid, path


def find_component(progid, path):
    """(class id, library path) of `progid`; RegistryError for a bad file."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        raise RegistryError(f"{progid} is not registered in {path}") from None
    found = None
    progids, clsids = set(), set()
    for number, raw in enumerate(data.split(b"\n"), start=1):
        try:
            entry = _entry(raw)
        except ValueError as e:
            raise RegistryError(f"registry file {path}, line {number}: {e}") from None
        if entry is None:
            continue
        entry_progid, digits, clsid, library = entry
        if entry_progid.lower() in progids or digits in clsids:
            raise RegistryError(f"registry file {path}, line {number}: "
                                "ProgID or class id registered twice")
        progids.add(entry_progid.lower())
        clsids.add(digits)
        if entry_progid.lower() == progid.lower():
            found = (clsid, library)
    if found is None:
        raise RegistryError(f"{progid} is not registered in {path}")
    return found


class Value(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int32), ("integer", ctypes.c_int32),
                ("number", ctypes.c_double), ("text", ctypes.c_char_p),
                ("object", ctypes.c_void_p)]


def text(s):
    return Value(kind=TEXT, text=s.encode("utf-8"))


def double(x):
    return Value(kind=DOUBLE, number=x)


def py(value):
    if value.kind in (BOOLEAN, INT16, INT32):
        return value.integer
    if value.kind == DOUBLE:
        return value.number
    if value.kind == TEXT:
        return value.text.decode("utf-8")
    return None


CreateInstance = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_void_p))
MessageBox = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32,
                              ctypes.c_int32, ctypes.c_char_p)


class ClassObject(ctypes.Structure):
    # The leading fields of quorstock_class_object; the rest is reached by
    # name through the loaded library.
    _fields_ = [("size", ctypes.c_uint32), ("abi_version", ctypes.c_uint32),
                ("clsid", ctypes.c_char_p), ("progid", ctypes.c_char_p),
                ("library_path", ctypes.c_char_p), ("create_instance", CreateInstance)]


def load(progid):
    clsid, path = find_component(progid, registry_path())
    lib = ctypes.CDLL(path)
    lib.quorstock_get_class_object.argtypes = [ctypes.c_char_p,
                                               ctypes.POINTER(ctypes.POINTER(ClassObject))]
    co = ctypes.POINTER(ClassObject)()
    if lib.quorstock_get_class_object(clsid.encode(), ctypes.byref(co)) != OK:
        raise RegistryError(f"{path} does not serve class id {clsid}")
    if co.contents.abi_version != ABI_VERSION:
        raise RegistryError(f"{path} serves interface version {co.contents.abi_version}")
    for name, res, args in [
        ("quorstock_kit_open", ctypes.c_int, [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]),
        ("quorstock_kit_release", ctypes.c_int, [ctypes.c_void_p]),
        ("quorstock_stock_release", ctypes.c_int, [ctypes.c_void_p]),
        ("quorstock_stock_init", ctypes.c_int,
         [ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int32)]),
        ("quorstock_stock_set_message_box", ctypes.c_int,
         [ctypes.c_void_p, MessageBox, ctypes.c_void_p]),
        ("quorstock_stock_error", ctypes.c_char_p, [ctypes.c_void_p]),
        ("quorstock_call", ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p,
                                          ctypes.POINTER(Value), ctypes.c_int32,
                                          ctypes.POINTER(Value)]),
        ("quorstock_status_name", ctypes.c_char_p, [ctypes.c_int32]),
        ("quorstock_last_error", ctypes.c_char_p, []),
        ("quorstock_last_error_number", ctypes.c_int32, []),
        ("quorstock_object_count", ctypes.c_int32, []),
    ]:
        function = getattr(lib, name)
        function.restype = res
        function.argtypes = args
    return lib, co.contents


@MessageBox
def console_box(_user_data, message, buttons, icon, title):
    print(f"message [{title.decode()}] {message.decode()} (buttons {buttons}, icon {icon})")
    return {0: 1, 1: 1, 2: 3, 3: 6, 4: 6, 5: 4}.get(buttons, 1)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: python_host.py ACCOUNT_DATABASE")
    try:
        lib, co = load(PROGID)
    except (RegistryError, OSError) as e:
        sys.exit(f"python_host: {e}")
    print(f"loaded {co.progid.decode()} {co.clsid.decode()} from {co.library_path.decode()}")

    kit = ctypes.c_void_p()
    if lib.quorstock_kit_open(sys.argv[1].encode(), ctypes.byref(kit)) != OK:
        sys.exit(f"python_host: {lib.quorstock_last_error().decode()}")
    stock = ctypes.c_void_p()
    co.create_instance(ctypes.byref(stock))
    lib.quorstock_stock_set_message_box(stock, console_box, None)
    opened = ctypes.c_int32()
    lib.quorstock_stock_init(stock, kit, ctypes.byref(opened))
    print(f"Init -> {opened.value}")
    lib.quorstock_kit_release(kit)  # the object keeps its own reference

    ok = True

    def call(label, name, *values):
        nonlocal ok
        args = (Value * len(values))(*values)
        result = Value()
        status = lib.quorstock_call(stock, name.encode(), args, len(values), ctypes.byref(result))
        if status != OK:
            print(f"{label} failed: {lib.quorstock_status_name(status).decode()} "
                  f"{lib.quorstock_last_error_number()} "
                  f"{lib.quorstock_stock_error(stock).decode()}")
            return None
        answer = py(result)
        print(f"{label} -> {'%g' % answer if isinstance(answer, float) else answer}")
        return args

    ok &= call("giStrsQuanDecDgt", "giStrsQuanDecDgt") is not None
    ok &= call("GetInformation(ST, sCanUseQuantity)", "GetInformation", text("ST"),
               text("sCanUseQuantity")) is not None
    ok &= call("GetQuantity(01, A01)", "getquantity", text("01"), text("A01"), text(""),
               text("")) is not None

    # Written-back arguments: the limits land in args[1..3].
    args = call("GetTopAndLowStock(A01)", "GetTopAndLowStock", text("A01"), double(0),
                double(0), double(0))
    if args is None:
        ok = False
    else:
        print("written dblTop=%g dblSafe=%g dblLow=%g" % (py(args[1]), py(args[2]),
                                                          py(args[3])))

    call("GetInformation(AA, NoSuchOption)", "GetInformation", text("AA"), text("NoSuchOption"))

    lib.quorstock_stock_release(stock)
    print(f"live objects {lib.quorstock_object_count()}")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
