"""Python interface to libvelomet: download speed, latency and jitter against Netflix's public
speed-test service.

Pure Python over the library's C interface (ctypes). The library is ``libvelomet.so.1``: the one
installed with this package, or the file named by the ``VELOMET_LIBRARY`` environment variable.

>>> import velomet
>>> r = velomet.run(max_seconds=10)
>>> print(f"{r.download_mbps:.1f} Mbit/s, {r.ping_ms:.1f} ms")
"""

from ._clib import LibraryNotFound, library_path
from ._errors import (
    AnswerError,
    BusyError,
    CancelledError,
    Error,
    ErrorCode,
    InitError,
    InternalError,
    InvalidOptions,
    NetworkError,
    NoDataError,
    RefusedError,
    TLSError,
)
from ._result import Client, Result, ResultError, Server
from ._run import (
    ProgressCallback,
    cancel,
    cleanup,
    init,
    last_error,
    last_error_code,
    last_result,
    library_version,
    result_json,
    run,
    run_fixed,
)

#: The package's version; the library it wraps has the same one.
from ._version import __version__

__all__ = [
    "AnswerError",
    "BusyError",
    "CancelledError",
    "Client",
    "Error",
    "ErrorCode",
    "InitError",
    "InternalError",
    "InvalidOptions",
    "LibraryNotFound",
    "NetworkError",
    "NoDataError",
    "ProgressCallback",
    "RefusedError",
    "Result",
    "ResultError",
    "Server",
    "TLSError",
    "__version__",
    "cancel",
    "cleanup",
    "init",
    "last_error",
    "last_error_code",
    "last_result",
    "library_path",
    "library_version",
    "result_json",
    "run",
    "run_fixed",
]
