"""Kits: open account databases and their transactions."""

from __future__ import annotations

import contextlib
import ctypes
import os
from typing import Callable, Iterator, List, Optional

from ._errors import Failure
from ._types import Closable
from ._library import Library, PathLike, TraceFn, decode, default_library, encode

#: A trace receives every statement the library runs on the kit, as the
#: library built it, and whether it is a transaction control (begin, commit,
#: savepoint).
Trace = Callable[[str, bool], None]


class Kit(Closable):
    """An open account database (``quorstock_kit``).

    `target` is anything the ``quorstock`` command takes: a SQLite file path,
    ``sqlite:PATH`` or ``odbc:CONNECTION-STRING``. The database must exist; a
    missing SQLite file is Failure 3146 and is not created. Stock objects
    initialised with the kit keep the connection open until they are closed,
    also after the kit itself is closed. Use it as a context manager, or call
    close().
    """

    def __init__(self, target: PathLike, *, library: Optional[Library] = None,
                 trace: Optional[Trace] = None) -> None:
        self.library = library if library is not None else default_library()
        self.target = os.fspath(target)
        self._trace: Optional[Trace] = None
        self._trace_callback: Optional[object] = None
        self._trace_error: Optional[BaseException] = None
        self._in_trace = False
        self._kept: List[object] = []
        handle = ctypes.c_void_p()
        self.library.check(self.library.quorstock_kit_open(encode(self.target),
                                                           ctypes.byref(handle)))
        self._handle: Optional[int] = handle.value
        if trace is not None:
            self.set_trace(trace)

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else "open"
        return f"<quorstock.Kit {self.target!r} {state}>"

    @property
    def handle(self) -> int:
        """The C handle; ValueError once the kit is closed."""
        handle = self._live()
        if self._in_trace:
            raise RuntimeError("the kit is in the middle of a statement: its trace may not use it")
        return handle

    def _live(self) -> int:
        if self._handle is None:
            raise ValueError("the kit is closed")
        return self._handle

    def _let_go(self) -> None:
        # A trace that removes itself is still running: its callback must
        # outlive the call.
        if self._in_trace:
            self._kept.append(self._trace_callback)
        self._trace = self._trace_callback = None

    @property
    def closed(self) -> bool:
        return self._handle is None

    def close(self) -> None:
        """Drops this handle. Stock objects initialised with the kit keep its
        connection; a trace stops here, so that the library never calls a
        function Python has let go of."""
        if self._handle is None:
            return
        # Releasing the handle removes the trace; the callback is let go of
        # only once the library no longer holds it.
        self.library.quorstock_kit_release(self._handle)
        self._handle = None
        self._let_go()

    # ---- transactions ----

    def _checked(self, status: int) -> None:
        self.library.check(status)
        self.raise_trace_error()

    def begin(self) -> None:
        """Opens the host's transaction on the kit (BeginTrans): the atomic
        steps of every stock object on the kit run in it as savepoints, so a
        rollback undoes all of them. Transactions do not nest: a begin inside
        one raises Failure 3146 and leaves it open."""
        self._checked(self.library.quorstock_kit_begin(self.handle))

    def commit(self) -> None:
        """Commits the open transaction (CommitTrans); Failure 3146 without
        one. A commit the database refuses may leave the transaction open:
        transaction_level tells."""
        self._checked(self.library.quorstock_kit_commit(self.handle))

    def rollback(self) -> None:
        """Rolls the open transaction back (RollbackTrans); without one,
        nothing happens."""
        self._checked(self.library.quorstock_kit_rollback(self.handle))

    @property
    def transaction_level(self) -> int:
        """1 while a transaction is open on the kit (until the commit or
        rollback that ends it), else 0."""
        level = ctypes.c_int32()
        self._checked(self.library.quorstock_kit_transaction_level(self.handle,
                                                                   ctypes.byref(level)))
        return level.value

    @contextlib.contextmanager
    def transaction(self) -> Iterator["Kit"]:
        """``with kit.transaction():`` runs the block in a transaction: it is
        committed when the block ends normally and rolled back when an
        exception leaves it (the exception goes on). A commit that fails
        rolls back what is still open and raises its Failure. Inside an open
        transaction it raises Failure 3146 (transactions do not nest)."""
        self.begin()
        level = self.transaction_level
        try:
            yield self
        except BaseException as exc:
            if self.transaction_level >= level:
                try:
                    self.rollback()
                except Failure as failure:
                    raise failure from exc
            raise
        try:
            self.commit()
        except Failure:
            if self.transaction_level >= level:
                with contextlib.suppress(Failure):
                    self.rollback()
            raise

    # ---- trace ----

    def set_trace(self, trace: Optional[Trace]) -> None:
        """Calls `trace(statement, control)` for every statement the library
        runs on the kit (the text as the library built it, bound values as
        "?"; control True for begin, commit, rollback and savepoints); None
        stops tracing. The trace runs in the middle of the library's work: it
        may not use the kit or its stock objects (RuntimeError). An exception
        it raises is raised by the call that ran the statement, once that
        call is over."""
        handle = self._live()
        if trace is None:
            self.library.check(self.library.quorstock_kit_set_trace(handle, TraceFn(0), None))
            self._let_go()
            return

        fn = trace

        def call(_user_data: object, statement: bytes, control: int) -> None:
            self._in_trace = True
            try:
                fn(decode(statement), bool(control))
            except BaseException as e:  # noqa: BLE001 - raised after the call
                if self._trace_error is None:
                    self._trace_error = e
            finally:
                self._in_trace = False

        callback = TraceFn(call)
        self.library.check(self.library.quorstock_kit_set_trace(handle, callback, None))
        # Kept until replaced or the kit is closed: the library holds its address.
        self._let_go()
        self._trace, self._trace_callback = trace, callback

    @property
    def trace(self) -> Optional[Trace]:
        return self._trace

    def raise_trace_error(self) -> None:
        error, self._trace_error = self._trace_error, None
        if error is not None:
            raise error


def open(target: PathLike, *, library: Optional[Library] = None,  # noqa: A001
         trace: Optional[Trace] = None) -> Kit:
    """Opens the account database `target` (a SQLite file path,
    ``sqlite:PATH`` or ``odbc:CONNECTION-STRING``) on `library` (default: the
    one load() found). ``with quorstock.open("account.db") as kit:`` closes it
    at the end of the block. Raises Failure when the target cannot be opened
    (3146 for a SQLite file that does not exist)."""
    return Kit(target, library=library, trace=trace)
