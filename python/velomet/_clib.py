"""ctypes declarations of libvelomet's C interface and the loading of the library."""

from __future__ import annotations

import ctypes
import ctypes.util
import importlib
import os
import shutil
import threading
from typing import List, Optional

#: The options layout this package was written against (VELOMET_OPTIONS_VERSION).
OPTIONS_VERSION = 3
#: velomet_run's length for 0 or less and its longest (VELOMET_RUN_DEFAULT_SECONDS,
#: VELOMET_MAX_SECONDS).
RUN_DEFAULT_SECONDS = 5
MAX_SECONDS = 60

#: Progress callback type: void (*)(const char *phase, int percent, double mbps).
TICK_FN = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_int, ctypes.c_double)

#: Per-call progress callback (options version 2):
#: void (*)(void *user, const char *phase, int percent, double mbps).
PROGRESS_FN = ctypes.CFUNCTYPE(
    None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_double
)


class Options(ctypes.Structure):
    """Mirror of ``struct velomet_options`` in velomet.h, field for field."""

    _fields_ = [
        ("version", ctypes.c_uint),
        ("min_seconds", ctypes.c_int),
        ("max_seconds", ctypes.c_int),
        ("connections", ctypes.c_int),
        ("ip_family", ctypes.c_int),
        ("interface", ctypes.c_char_p),
        ("ca_file", ctypes.c_char_p),
        ("loaded_latency", ctypes.c_int),
        ("stable_stop", ctypes.c_int),
        # Since version 2.
        ("max_bytes", ctypes.c_longlong),
        ("progress", PROGRESS_FN),
        ("progress_user", ctypes.c_void_p),
        # Since version 3.
        ("ca_path", ctypes.c_char_p),
        ("responsiveness", ctypes.c_int),
        ("threads", ctypes.c_int),
    ]


class LibraryNotFound(OSError):
    """libvelomet.so.1 could not be loaded from any of the places the package looks."""


_SONAME = "libvelomet.so.1"

# name: (restype, argtypes)
_SIGNATURES = {
    "velomet_init": (ctypes.c_int, []),
    "velomet_cleanup": (None, []),
    "velomet_cancel": (None, []),
    "velomet_set_tick": (None, [TICK_FN]),
    "velomet_run": (ctypes.c_int, [ctypes.c_int]),
    "velomet_result_json": (ctypes.c_char_p, []),
    "velomet_last_error": (ctypes.c_char_p, []),
    "velomet_version": (ctypes.c_char_p, []),
    "velomet_options_init": (ctypes.c_int, [ctypes.POINTER(Options), ctypes.c_uint]),
    "velomet_run_ex": (ctypes.c_int, [ctypes.POINTER(Options)]),
    "velomet_last_error_code": (ctypes.c_int, []),
}

_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None


def _installed(dir_name: str, file_name: str) -> Optional[str]:
    # Written by `cmake --install` beside the package: where the library and the tool it came
    # with live, relative to the package, so that a moved installation still finds its own.
    try:
        _install = importlib.import_module("._install", __package__)
    except ImportError:
        return None
    rel: str = getattr(_install, dir_name, "")
    if not rel:
        return None
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(here, rel, file_name))


def _installed_path() -> Optional[str]:
    return _installed("LIBDIR_FROM_PACKAGE", _SONAME)


def _candidates() -> List[str]:
    env = os.environ.get("VELOMET_LIBRARY")
    if env:
        # An explicit choice (a build tree, a test library) is the only candidate.
        return [env]
    found: List[str] = []
    installed = _installed_path()
    if installed and os.path.exists(installed):
        found.append(installed)
    found.append(_SONAME)
    other = ctypes.util.find_library("velomet")
    if other:
        found.append(other)
    return found


def _declare(lib: ctypes.CDLL) -> None:
    for name, (restype, argtypes) in _SIGNATURES.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes


def lib() -> ctypes.CDLL:
    """The loaded library with every function declared; loaded on first use."""
    global _lib
    if _lib is not None:
        return _lib
    with _lock:
        if _lib is None:
            errors = []
            for path in _candidates():
                try:
                    loaded = ctypes.CDLL(path)
                    _declare(loaded)
                except (OSError, AttributeError) as e:
                    errors.append(f"{path}: {e}")
                    continue
                _lib = loaded
                break
            else:
                raise LibraryNotFound(
                    "cannot load libvelomet (set VELOMET_LIBRARY to its path): " + "; ".join(errors)
                )
    return _lib


def library_path() -> str:
    """The file the library was loaded from."""
    loaded = lib()
    # dlinfo is not in ctypes; /proc/self/maps names the mapped file for the handle's symbol.
    addr = ctypes.cast(loaded.velomet_version, ctypes.c_void_p).value or 0
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            for line in maps:
                parts = line.split()
                lo, hi = (int(x, 16) for x in parts[0].split("-"))
                if lo <= addr < hi and len(parts) >= 6:
                    return parts[5]
    except OSError:
        pass
    return str(loaded._name)


def text(raw: Optional[bytes]) -> str:
    """A library text as str; the library's texts are UTF-8."""
    return raw.decode("utf-8", errors="replace") if raw else ""


#: The command-line tool that ``python3 -m velomet`` runs, and the Debian package that has it.
TOOL_NAME = "velomet"
TOOL_PACKAGE = "velomet"


def tool_path() -> Optional[str]:
    """The velomet tool to run: the file VELOMET_TOOL names, else the one installed with this
    package, else the first on PATH; None when there is none."""
    env = os.environ.get("VELOMET_TOOL")
    if env:
        # As with VELOMET_LIBRARY, an explicit choice is the only candidate.
        return env
    installed = _installed("BINDIR_FROM_PACKAGE", TOOL_NAME)
    if installed and os.path.isfile(installed) and os.access(installed, os.X_OK):
        return installed
    return shutil.which(TOOL_NAME)
