"""Kits: open account databases and their transactions."""

from __future__ import annotations

import contextlib
import ctypes
import functools
import os
from types import TracebackType
from typing import Any, Callable, Dict, Iterator, List, Optional, Type, TypeVar

from ._errors import Failure
from ._ledger import Balance, Movement
from ._types import Closable
from ._library import (OK, ROLLED_BACK, Library, MovementFn, MovementInfo, PathLike, TraceFn,
                       TransactionAnswer, TransactionFn, decode, default_library, encode)

T = TypeVar("T")

#: Movements handed over per call of the library by Kit.history: the memory
#: a reading takes, however long the ledger.
_HISTORY_WINDOW = 1024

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
    also after the kit itself is closed, but refuse every call from then on
    (Failure 3704) until Init hands them an open kit. Use it as a context
    manager, or call close(). `busy_timeout`: see set_busy_timeout.
    """

    def __init__(self, target: PathLike, *, library: Optional[Library] = None,
                 trace: Optional[Trace] = None, busy_timeout: Optional[int] = None) -> None:
        if busy_timeout is not None:
            _check_busy_timeout(busy_timeout)
        self.library = library if library is not None else default_library()
        self.target = os.fspath(target)
        self._trace: Optional[Trace] = None
        self._trace_callback: Optional[object] = None
        self._trace_error: Optional[BaseException] = None
        self._in_trace = False
        self._kept: List[object] = []
        self._context = ("", "")
        handle = ctypes.c_void_p()
        self.library.check(self.library.quorstock_kit_open(encode(self.target),
                                                           ctypes.byref(handle)))
        self._handle: Optional[int] = handle.value
        if busy_timeout is not None:
            try:
                self.set_busy_timeout(busy_timeout)
            except BaseException:
                self.close()
                raise
        if trace is not None:
            self.set_trace(trace)

    def set_busy_timeout(self, milliseconds: int) -> None:
        """How long a lock held by another connection may hold up the calls
        that follow: a statement waits up to `milliseconds` for it, then fails
        with 3197; a posting's atomic step that met one is run again for up to
        twice as long. A kit opens with 5000. PostgreSQL waits at least 1 ms,
        MariaDB whole seconds. TypeError for anything but an int, ValueError
        outside 0 to 2147483647; Failure 5 inside a transaction on the kit."""
        _check_busy_timeout(milliseconds)
        self._checked(self.library.quorstock_kit_set_busy_timeout(self.handle, milliseconds))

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
    def context(self, reference: Optional[str] = None,
                user: Optional[str] = None) -> Iterator["Kit"]:
        """The posting context of the postings made in the block, on every
        stock object on the kit: the host's reference for the posting and
        the user who made it (None or "" for none), as the movement ledger
        records them. A posting with a reference is applied at most once:
        made again with the same reference, target and figures (a retry
        after a commit whose outcome was unknown) it answers True and
        changes nothing; with other ones it is refused with Failure 3213.
        The context before the block comes back when it ends."""
        previous = self._context
        self._set_context(reference or "", user or "")
        try:
            yield self
        finally:
            if self._handle is not None:
                self._set_context(*previous)

    def _set_context(self, reference: str, user: str) -> None:
        self._checked(self.library.quorstock_kit_set_context(self.handle, encode(reference),
                                                             encode(user)))
        self._context = (reference, user)

    def transaction(self, retries: int = 0) -> "Transaction":
        """The host's transaction, in two forms.

        ``with kit.transaction():`` runs the block in a transaction: it is
        committed when the block ends normally and rolled back when an
        exception leaves it (the exception goes on). A commit that fails
        rolls back what is still open and raises its Failure. Inside an open
        transaction it raises Failure 3146 (transactions do not nest).

        ``@kit.transaction(retries=N)`` on a function makes each call of it
        ``kit.run_transaction(function, attempts=N + 1)``: run again, whole,
        up to N more times when a lock conflict refuses it. A ``with`` block
        cannot be run again, so ``with kit.transaction(retries=N)`` with N
        above 0 raises TypeError.
        """
        return Transaction(self, retries)

    def run_transaction(self, fn: Callable[[], T], attempts: int = 3) -> T:
        """Calls ``fn()`` in a transaction and commits it, running all of it
        again when a lock conflict refuses it; returns what ``fn`` returned.

        A transaction that meets another's locks or writes is refused with
        Failure 3197 (a lock wait beyond the busy timeout, a deadlock, a
        serialization or a cluster certification failure) at any statement
        or at its commit, and only running all of it again can save it. An
        attempt that met one is rolled back and ``fn`` called again after a
        short random pause, up to `attempts` times in all. It met one also
        when ``fn`` never saw it: a stock object shows the conflict and
        answers False, and the attempt is not committed, however ``fn``
        went on. So ``fn`` may run more than once: it should post through
        stock objects on this kit and change nothing else that it does not
        set up afresh on each call, and it must not begin or end
        transactions.

        An exception ``fn`` raises refuses the voucher: the attempt is rolled
        back and the exception raised, unless the attempt met a conflict
        (then ``fn`` runs again). KeyboardInterrupt and the like are raised
        at once. When the last attempt met a conflict, Failure 3197 is raised
        (from what that attempt raised, if anything). A commit that fails
        otherwise raises its Failure and is never run again, since whether
        it took effect is unknown. Inside an open transaction it raises
        Failure 3146 without calling ``fn``. However it ends, no transaction
        of its own is left open.
        """
        if isinstance(attempts, bool) or not isinstance(attempts, int) or attempts < 1:
            raise ValueError(f"attempts must be a whole number from 1, not {attempts!r}")
        handle = self.handle
        last: Dict[str, Any] = {}

        def body(_user_data: object) -> int:
            last.clear()
            try:
                last["result"] = fn()
            except Exception as e:  # noqa: BLE001 - raised once the transaction is over
                last["error"] = e
                return int(TransactionAnswer.ROLLBACK)
            except BaseException as e:  # noqa: BLE001 - the same, and never run again
                last["error"] = e
                return int(TransactionAnswer.ABANDON)
            return int(TransactionAnswer.COMMIT)

        callback = TransactionFn(body)
        status = self.library.quorstock_kit_run_transaction(handle, callback, None,
                                                            min(attempts, 2**31 - 1))
        error = last.get("error")
        if status == OK:
            self.raise_trace_error()
            return last["result"]  # type: ignore[no-any-return]
        if status == ROLLED_BACK and error is not None:
            raise error
        try:
            self.library.fail(status)
        except Failure as failure:
            raise failure from error

    # ---- the movement ledger ----

    def enable_ledger(self) -> None:
        """Gives the account the movement ledger, as ``quorstock ledger
        enable`` does: the table StockMovement and one opening movement per
        stock row and per inbound row with issued figures, carrying the user
        of the kit's posting context. Failure 3010 when the account has the
        ledger already, 3146 without the account tables; nothing is changed
        then. Enable it while no other host posts: a kit opened before
        writes movements only once it opens the account again."""
        self._checked(self.library.quorstock_ledger_enable(self.handle))

    def as_of(self, time: str, warehouse: str, item: str, free1: str = "",
              free2: str = "") -> Balance:
        """The on-hand figures of `warehouse` and `item` as of `time` (an ISO
        8601 text in UTC: ``"2026-12-01"``, ``"2026-12-01T18:00:00Z"``), its
        movements up to and including that instant summed and rounded to the
        account's digits. An empty free attribute matches every value.
        Failure 5 for a malformed time, 3146 for an account without the
        ledger."""
        out = (ctypes.c_double * 6)()
        self._checked(self.library.quorstock_ledger_as_of(
            self.handle, encode(time), encode(warehouse), encode(item), encode(free1),
            encode(free2), out))
        return Balance(*out)

    def history(self, warehouse: Optional[str] = None, item: Optional[str] = None,
                row: Optional[int] = None, reference: Optional[str] = None,
                since: Optional[str] = None,
                until: Optional[str] = None) -> Iterator[Movement]:
        """The movements, oldest first, that every filter given matches:
        warehouse, item (codes compared as the account compares them), the
        inbound row, the posting's reference, and times `since` and `until`
        (ISO 8601 as in as_of, each including its own instant).

        A generator that reads a window of movements at a time, so a long
        ledger never sits in memory; the kit may be used between movements.
        A malformed time or an account without the ledger raises Failure
        here, before the first movement."""
        if row is not None and (isinstance(row, bool) or not isinstance(row, int)):
            raise TypeError(f"row must be an int, not {type(row).__name__}")
        texts = [None if t is None else encode(t)
                 for t in (warehouse, item, reference, since, until)]
        row_arg = None if row is None else ctypes.byref(ctypes.c_int32(row))

        def window(after: int) -> List[Movement]:
            got: List[Movement] = []

            def each(_user_data: object, info: Any) -> int:
                got.append(_movement(info.contents))
                return 1 if len(got) >= _HISTORY_WINDOW else 0

            w, i, ref, s, u = texts
            self._checked(self.library.quorstock_ledger_history(
                self.handle, w, i, row_arg, ref, s, u, after, MovementFn(each), None))
            return got

        first = window(0)

        def read(movements: List[Movement]) -> Iterator[Movement]:
            while True:
                yield from movements
                if len(movements) < _HISTORY_WINDOW:
                    return
                movements = window(movements[-1].id)

        return read(first)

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


def _text(value: Optional[bytes]) -> Optional[str]:
    return None if value is None else decode(value)


def _movement(info: MovementInfo) -> Movement:
    figures = [None if info.figure_null[i] else info.figures[i] for i in range(6)]
    return Movement(info.id, decode(info.time), decode(info.kind), _text(info.warehouse),
                    _text(info.item), _text(info.free1), _text(info.free2),
                    None if info.row_null else info.row, *figures, _text(info.reference),
                    _text(info.user), bool(info.opening))


class Transaction:
    """What ``kit.transaction(retries=N)`` returns: a context manager (N = 0
    only) and a decorator; see Kit.transaction."""

    def __init__(self, kit: Kit, retries: int = 0) -> None:
        if isinstance(retries, bool) or not isinstance(retries, int) or retries < 0:
            raise ValueError(f"retries must be a whole number from 0, not {retries!r}")
        self.kit = kit
        self.retries = retries
        self._level = 0

    def __enter__(self) -> Kit:
        if self.retries:
            raise TypeError("a with block cannot be run again: decorate a function with "
                            "@kit.transaction(retries=N), or call "
                            "kit.run_transaction(fn, attempts=N + 1)")
        self.kit.begin()
        self._level = self.kit.transaction_level
        return self.kit

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        kit = self.kit
        if exc is not None:
            if kit.transaction_level >= self._level:
                try:
                    kit.rollback()
                except Failure as failure:
                    raise failure from exc
            return
        try:
            kit.commit()
        except Failure:
            if kit.transaction_level >= self._level:
                with contextlib.suppress(Failure):
                    kit.rollback()
            raise

    def __call__(self, fn: Callable[..., T]) -> Callable[..., T]:
        @functools.wraps(fn)
        def run(*args: Any, **kwargs: Any) -> T:
            return self.kit.run_transaction(lambda: fn(*args, **kwargs),
                                            attempts=self.retries + 1)
        return run


def _check_busy_timeout(milliseconds: object) -> None:
    if isinstance(milliseconds, bool) or not isinstance(milliseconds, int):
        raise TypeError("busy_timeout is a whole number of milliseconds, not "
                        f"{type(milliseconds).__name__}")
    if not 0 <= milliseconds <= 2147483647:
        raise ValueError(f"busy_timeout is from 0 to 2147483647 milliseconds, not {milliseconds}")


def open(target: PathLike, *, library: Optional[Library] = None,  # noqa: A001
         trace: Optional[Trace] = None, busy_timeout: Optional[int] = None) -> Kit:
    """Opens the account database `target` (a SQLite file path,
    ``sqlite:PATH`` or ``odbc:CONNECTION-STRING``) on `library` (default: the
    one load() found). ``with quorstock.open("account.db") as kit:`` closes it
    at the end of the block. `busy_timeout`: how long, in milliseconds, a
    statement waits for another connection's lock (default 5000; see
    Kit.set_busy_timeout). Raises Failure when the target cannot be opened
    (3146 for a SQLite file that does not exist)."""
    return Kit(target, library=library, trace=trace, busy_timeout=busy_timeout)
