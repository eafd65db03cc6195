"""The exceptions of the package."""

from __future__ import annotations

from typing import Any, Optional, Sequence


class Failure(Exception):
    """A failure of the library: its number and description.

    ``status`` names the C interface's status (``"QUORSTOCK_FAILED"``, ...)
    when a call was refused or passed a failure on, and is ``None`` when the
    failure was only shown by a call in strict mode. ``shown`` holds every
    message the call showed, ``result`` what the call returned (strict mode).
    """

    def __init__(self, number: int, description: str, status: Optional[str] = None,
                 shown: Sequence[Any] = (), result: Any = None) -> None:
        super().__init__(number, description)
        self.number = number
        self.description = description
        self.status = status
        self.shown = list(shown)
        self.result = result

    def __str__(self) -> str:
        return f"{self.description} ({self.number})" if self.number else self.description


class LoadError(OSError):
    """The library cannot be found or loaded, or serves another interface."""


class RegistryError(LoadError):
    """The component registry is malformed or unreadable, or names no such
    component."""


class NotRegistered(RegistryError):
    """The registry (or its missing file) holds no entry of the ProgID."""
