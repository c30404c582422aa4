"""Exceptions for failed runs, one class per library error code."""

from __future__ import annotations

import enum
from typing import Dict, Optional, Type

from ._result import Result


class ErrorCode(enum.IntEnum):
    """The library's ``velomet_error_code`` values."""

    NONE = 0
    INIT = 1
    NETWORK = 2
    TLS = 3
    REFUSED = 4
    ANSWER = 5
    NO_DATA = 6
    CANCELLED = 7
    BUSY = 8
    INVALID_OPTIONS = 9
    INTERNAL = 10


class Error(Exception):
    """A run that did not complete.

    ``message`` is the library's last error, ``code`` its error code (an :class:`ErrorCode`, or
    the plain int for a code newer than this package) and ``result`` the run's document with what
    was measured before it ended, or ``None`` when no run took place (invalid options, busy).
    """

    def __init__(self, message: str, code: int, result: Optional[Result] = None) -> None:
        super().__init__(message)
        self.message = message
        self.code = code
        self.result = result


class InitError(Error):
    """libcurl's global initialisation failed."""


class NetworkError(Error):
    """A transfer failed: name, connection, timeout or size cap."""


class TLSError(Error):
    """TLS set-up or certificate verification failed."""


class RefusedError(Error):
    """The service refused both the built-in and the scraped token."""


class AnswerError(Error):
    """An answer of the service was unusable."""


class NoDataError(Error):
    """No latency sample or no download byte was measured."""


class CancelledError(Error):
    """The run was cancelled (:func:`velomet.cancel`, or a progress callback that raised)."""


class BusyError(Error):
    """Another run was in progress in this process."""


class InvalidOptions(Error, ValueError):
    """The options were refused before any run took place; the message names the field."""


class InternalError(Error):
    """Out of memory, or libcurl could not make a handle."""


_BY_CODE: Dict[int, Type[Error]] = {
    ErrorCode.INIT: InitError,
    ErrorCode.NETWORK: NetworkError,
    ErrorCode.TLS: TLSError,
    ErrorCode.REFUSED: RefusedError,
    ErrorCode.ANSWER: AnswerError,
    ErrorCode.NO_DATA: NoDataError,
    ErrorCode.CANCELLED: CancelledError,
    ErrorCode.BUSY: BusyError,
    ErrorCode.INVALID_OPTIONS: InvalidOptions,
    ErrorCode.INTERNAL: InternalError,
}


def from_code(code: int, message: str, result: Optional[Result]) -> Error:
    """The exception for a library error code; unknown codes give a plain :class:`Error`."""
    try:
        known: int = ErrorCode(code)
    except ValueError:
        known = code
    return _BY_CODE.get(code, Error)(message, known, result)
