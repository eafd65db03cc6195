"""Message boxes and the messages a call showed."""

from __future__ import annotations

import enum
from dataclasses import dataclass
from typing import Any, Type, TypeVar


_Self = TypeVar("_Self", bound="Closable")


class Closable:
    """A handle of the library: closed at the end of a ``with`` block, and
    when collected if nobody closed it."""

    def close(self) -> None:
        raise NotImplementedError

    def __enter__(self: _Self) -> _Self:
        return self

    def __exit__(self, *_exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # noqa: BLE001 - interpreter shutdown
            pass


class Buttons(enum.IntEnum):
    """The button set of a message."""

    OK = 0
    OK_CANCEL = 1
    ABORT_RETRY_IGNORE = 2
    YES_NO_CANCEL = 3
    YES_NO = 4
    RETRY_CANCEL = 5

    @property
    def first(self) -> "Answer":
        """The first button: what a user pressing Enter answers."""
        return _FIRST[self]


class Icon(enum.IntEnum):
    NONE = 0
    CRITICAL = 16
    QUESTION = 32
    EXCLAMATION = 48
    INFORMATION = 64


class Answer(enum.IntEnum):
    """The button pressed."""

    OK = 1
    CANCEL = 2
    ABORT = 3
    RETRY = 4
    IGNORE = 5
    YES = 6
    NO = 7


_FIRST = {Buttons.OK: Answer.OK, Buttons.OK_CANCEL: Answer.OK,
          Buttons.ABORT_RETRY_IGNORE: Answer.ABORT, Buttons.YES_NO_CANCEL: Answer.YES,
          Buttons.YES_NO: Answer.YES, Buttons.RETRY_CANCEL: Answer.RETRY}


def _enum(cls: Type[enum.IntEnum], value: int) -> Any:
    # A value the enum does not know (a newer library) stays a plain int.
    try:
        return cls(value)
    except ValueError:
        return value


@dataclass(frozen=True)
class Shown:
    """A message a call showed. ``number`` and ``description`` are those of
    the failure that made the call show it; 0 and "" for a message that is no
    failure (a refusal, a warning)."""

    text: str
    buttons: Buttons
    icon: Icon
    title: str
    number: int = 0
    description: str = ""

    @property
    def is_failure(self) -> bool:
        return self.number != 0

    @classmethod
    def _make(cls, text: str, buttons: int, icon: int, title: str, number: int,
              description: str) -> "Shown":
        return cls(text, _enum(Buttons, buttons), _enum(Icon, icon), title, number, description)
