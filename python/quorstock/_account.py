"""Accounts: creating the account tables, as ``quorstock init`` does."""

from __future__ import annotations

import os
from typing import Optional

from ._library import Library, PathLike, default_library, encode


def init(target: PathLike, demo: bool = False, ledger: bool = False, *,
         library: Optional[Library] = None) -> None:
    """Creates an account on `target` (a SQLite file path, ``sqlite:PATH``
    or ``odbc:CONNECTION-STRING``, as quorstock.open takes), as ``quorstock
    init`` does: a missing SQLite file is created, then the account tables,
    their indexes and the default option rows (2 quantity digits, 2 count
    digits, on hand less committed outgoing as the availability). `demo`
    adds a small sample account, `ledger` the movement ledger with the
    opening movements of the sample's figures.

    All or nothing: a database that holds any of the account tables already
    raises Failure 3010, naming them, and is left as it was. Open the
    account with quorstock.open afterwards."""
    for name, flag in (("demo", demo), ("ledger", ledger)):
        if not isinstance(flag, bool):
            raise TypeError(f"{name} must be a bool, not {type(flag).__name__}")
    lib = library if library is not None else default_library()
    lib.check(lib.quorstock_account_init(encode(os.fspath(target)), int(demo), int(ledger)))
