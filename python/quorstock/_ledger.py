"""What the movement ledger answers: balances as of a time and movements."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional


@dataclass(frozen=True)
class Balance:
    """The on-hand figures of a stock row, rounded to the account's digits
    (quantities to the quantity digits, counts to the count digits)."""

    quantity: float
    num: float
    out_quantity: float
    out_num: float
    in_quantity: float
    in_num: float


@dataclass(frozen=True)
class Movement:
    """One movement as stored; None for a NULL column.

    `kind` is ``"onhand"`` (a change of a stock row's figures) or
    ``"issued"`` (of an inbound row's issued figures: `row` is that row,
    `quantity` and `num` the deltas, the others None). `time` is UTC,
    ``YYYY-MM-DDTHH:MM:SS.ffffffZ``. `opening` marks the movements written
    when the ledger was enabled."""

    id: int
    time: str
    kind: str
    warehouse: Optional[str]
    item: Optional[str]
    free1: Optional[str]
    free2: Optional[str]
    row: Optional[int]
    quantity: Optional[float]
    num: Optional[float]
    out_quantity: Optional[float]
    out_num: Optional[float]
    in_quantity: Optional[float]
    in_num: Optional[float]
    reference: Optional[str]
    user: Optional[str]
    opening: bool
