"""The per-user component registry, read as the C loader reads it.

One entry per line, ``ProgID<TAB>class id<TAB>absolute library path``; the
rules are those of ``quorstock/loader.h``, and a file the library's parser
refuses is refused here with the same message.
"""

from __future__ import annotations

import os
import pwd
import re
import stat
from typing import Dict, Optional, Tuple

from ._errors import NotRegistered, RegistryError

__all__ = ["RegistryError", "NotRegistered", "registry_path", "find_component"]

_PROGID = re.compile(r"[A-Za-z][A-Za-z0-9._]{0,38}")
_CLSID = re.compile(r"(\{)?([0-9A-Fa-f]{8}(?:-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12})(?(1)\})")
# DEL counts: it is as invisible in a listing as the C0 codes.
_CONTROL = re.compile(rb"[\x00-\x08\x0a-\x1f\x7f]")
# ASCII only, as the library compares: str.lower() would also fold, say, the
# Kelvin sign into a "k" and find an entry the library does not.
_ASCII_LOWER = {c: c + 32 for c in range(ord("A"), ord("Z") + 1)}


def _lower(text: str) -> str:
    return text.translate(_ASCII_LOWER)


def registry_path() -> str:
    """The registry file: ``$QUORSTOCK_REGISTRY``, else
    ``$XDG_CONFIG_HOME/quorstock/registry``, else
    ``~/.config/quorstock/registry``. A relative ``QUORSTOCK_REGISTRY`` or home
    folder is refused with RegistryError (it would name another file in every
    working folder); a relative ``XDG_CONFIG_HOME`` is ignored."""
    path = os.environ.get("QUORSTOCK_REGISTRY")
    if path:
        if not path.startswith("/"):
            raise RegistryError(f"QUORSTOCK_REGISTRY is not an absolute path: {path}")
        return path
    xdg = os.environ.get("XDG_CONFIG_HOME", "")
    if xdg.startswith("/"):
        return os.path.join(xdg, "quorstock", "registry")
    home = os.environ.get("HOME")
    if not home:
        try:
            home = pwd.getpwuid(os.getuid()).pw_dir
        except KeyError:
            home = ""
    if not home:
        raise RegistryError("no registry file: set QUORSTOCK_REGISTRY, XDG_CONFIG_HOME or HOME")
    if not home.startswith("/"):
        raise RegistryError(f"the home folder is not an absolute path: {home}")
    return os.path.join(home, ".config", "quorstock", "registry")


def _entry(raw: bytes) -> Optional[Tuple[str, str, str, str]]:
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


def _kind(mode: int) -> str:
    if stat.S_ISDIR(mode):
        return "a directory"
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "not a regular file"


def _read(path: str) -> Optional[bytes]:
    """The file's bytes; None when it does not exist. Only a regular file is
    read: opening a FIFO would wait for a writer, and a device or a folder is
    never a registry someone meant. Checked before the open and again on the
    open file, which O_NONBLOCK keeps from waiting on a FIFO planted between
    the two."""
    try:
        mode = os.stat(path).st_mode
        if stat.S_ISREG(mode):
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    except OSError as e:
        raise RegistryError(f"registry file {path}: {e.strerror}") from None
    if not stat.S_ISREG(mode):
        raise RegistryError(f"registry file {path}: {_kind(mode)}, not a regular file")
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISREG(mode):
            with os.fdopen(fd, "rb", closefd=False) as f:
                return f.read()
    except OSError as e:
        raise RegistryError(f"registry file {path}: read error: {e.strerror}") from None
    finally:
        os.close(fd)
    raise RegistryError(f"registry file {path}: {_kind(mode)}, not a regular file")


def find_component(progid: str, path: str) -> Tuple[str, str]:
    """(class id, library path) of `progid` (without regard to case) in the
    registry file `path`. NotRegistered when the file is missing or has no
    such entry; RegistryError for a file that is malformed, unreadable or not
    a regular file."""
    data = _read(path)
    found = None
    progids: Dict[str, int] = {}
    clsids: Dict[str, int] = {}
    for number, raw in enumerate((data or b"").split(b"\n"), start=1):
        try:
            entry = _entry(raw)
        except ValueError as e:
            raise RegistryError(f"registry file {path}, line {number}: {e}") from None
        if entry is None:
            continue
        entry_progid, digits, clsid, library = entry
        key = _lower(entry_progid)
        if key in progids or digits in clsids:
            raise RegistryError(f"registry file {path}, line {number}: "
                                "ProgID or class id registered twice")
        progids[key] = number
        clsids[digits] = number
        if key == _lower(progid):
            found = (clsid, library)
    if found is None:
        where = path if data is not None else f"{path}, which does not exist"
        raise NotRegistered(f"{progid} is not registered in {where}")
    return found
