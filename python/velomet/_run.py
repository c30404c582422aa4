"""Runs of the library from Python: options, progress, cancellation and errors."""

from __future__ import annotations

import ctypes
import json
import operator
import os
import threading
from typing import Callable, List, Optional, Tuple, Union

from . import _clib
from ._clib import PROGRESS_FN, Options, text
from ._errors import ErrorCode, InitError, InvalidOptions, from_code
from ._result import Result, parse

#: on_progress(phase, percent, mbps); see velomet_tick_fn in velomet.h.
ProgressCallback = Callable[[str, int, float], None]
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_BUSY_MESSAGE = "A run is already in progress"
# How often the main thread wakes while it waits, so a signal is handled promptly.
_WAIT_SLICE_S = 0.05


# The phase words of a run's final report.
_FINAL_PHASES = ("complete", "error", "cancelled")


class _RunState:
    """One call of the package: its progress callback and what it asked of the run."""

    def __init__(self, on_progress: Optional[ProgressCallback], hold_final: bool = False) -> None:
        self.on_progress = on_progress
        self.error: Optional[BaseException] = None
        self.cancel_requested = False
        self.abandoned = False
        # With `hold_final`, the final report waits in `held` until the document is read.
        self.hold_final = hold_final
        self.held: Optional[Tuple[str, int, float]] = None

    def report(self, phase: Optional[bytes], percent: int, mbps: float) -> None:
        # Nothing may leave this method: an exception cannot cross into C.
        try:
            if self.cancel_requested:
                # A cancel made before the run started is discarded by the library: repeat it.
                _clib.lib().velomet_cancel()
            word = text(phase)
            if self.hold_final and word in _FINAL_PHASES:
                self.held = (word, int(percent), float(mbps))
                return
            self.deliver(word, int(percent), float(mbps))
        except BaseException as e:  # raised again by run() once the library has returned
            self.failed(e)

    def deliver(self, phase: str, percent: int, mbps: float) -> None:
        if self.on_progress is None or self.error is not None:
            return
        self.on_progress(phase, percent, mbps)

    def failed(self, e: BaseException) -> None:
        if self.error is None:
            self.error = e
            self.cancel_requested = True
        _clib.lib().velomet_cancel()


class _Outcome:
    def __init__(self, rc: int, code: int, message: str, document: str) -> None:
        self.rc = rc
        self.code = code
        self.message = message
        self.document = document


# The outcome of the last call the package made for each Python thread (a run started in the
# main thread executes in a worker, on the main thread's behalf), by the library's rule: after
# a run, its error, code and document; after a refused call (or invalid options) its own error
# beside the library's last document; after a successful init(), the library's last run.
_last = threading.local()
# Set while a held final report is delivered: the run is over for the library, not yet for
# its caller, so a run started from that callback is refused as during the run.
_delivering = threading.local()


def _remember(outcome: _Outcome) -> None:
    took_run = outcome.code not in (ErrorCode.INVALID_OPTIONS, ErrorCode.BUSY)
    _last.outcome = (outcome.code, outcome.message, outcome.document if took_run else None)


def _forget() -> None:
    _last.outcome = None


def _call(call: Callable[[ctypes.CDLL], int]) -> _Outcome:
    lib = _clib.lib()
    rc = call(lib)
    # The library keeps the outcome per OS thread: read it in this one, right after the call.
    return _Outcome(
        rc,
        lib.velomet_last_error_code(),
        text(lib.velomet_last_error()),
        text(lib.velomet_result_json()),
    )


# velomet_run_ex's members begin here, after all of velomet_run's.
_EXTENDED_FROM = ',"download_mbps_phase":'
_RATE_KEY = '"download_mbps":'


def _fixed_document(document: str) -> str:
    """velomet_run's document of a fixed-length run that went through velomet_run_ex: the
    members of velomet_run's document, in their order and as written, with "download_mbps" the
    download phase's rate, which is what velomet_run writes there."""
    # JSON strings hold a quote only escaped, so neither key can match inside a text.
    cut = document.find(_EXTENDED_FROM)
    if cut < 0:
        return document  # not one of velomet_run_ex (a previous document kept)
    start = cut + len(_EXTENDED_FROM)
    phase_rate = document[start : document.find(",", start)]
    head = document[:cut] + "}"
    key = head.find(_RATE_KEY)
    if key < 0:
        return document
    value = key + len(_RATE_KEY)
    fixed = head[:value] + phase_rate + head[head.find(",", value) :]
    try:
        json.loads(fixed)
    except ValueError:
        return document
    return fixed


def _invoke(call: Callable[[ctypes.CDLL], int], state: _RunState) -> _Outcome:
    """Runs `call` in this thread; for a held final report, delivers it after the call."""
    if getattr(_delivering, "active", False):
        return _Outcome(-1, ErrorCode.BUSY, _BUSY_MESSAGE, "")
    outcome = _call(call)
    if not state.hold_final:
        return outcome
    outcome.document = _fixed_document(outcome.document)
    if state.held is not None:
        phase, percent, mbps = state.held
        if phase == "complete":
            try:
                mbps = float(json.loads(outcome.document)["download_mbps"])
            except (ValueError, KeyError, TypeError):
                pass
        _delivering.active = True
        try:
            state.deliver(phase, percent, mbps)
        except BaseException as e:
            # No cancel: the run is over, and another thread's may have begun.
            if state.error is None:
                state.error = e
        finally:
            _delivering.active = False
    return outcome


def _wait_in_worker(call: Callable[[ctypes.CDLL], int], state: _RunState) -> _Outcome:
    """Runs `call` in a worker thread while this (main) thread stays able to take signals.

    Ctrl-C cancels the run; KeyboardInterrupt is raised once the library has returned.
    """
    box: List[Union[_Outcome, BaseException]] = []
    go = threading.Event()
    done = threading.Event()

    def body() -> None:
        try:
            go.wait()
            if not state.abandoned:
                box.append(_invoke(call, state))
        except BaseException as e:
            box.append(e)
        finally:
            done.set()

    worker = threading.Thread(target=body, name="velomet-run", daemon=True)
    launched = False
    interrupted = False
    while True:
        try:
            if not launched:
                launched = True
                worker.start()
                go.set()
            if done.wait(_WAIT_SLICE_S):
                break
            if interrupted:
                # A cancel that came before the run started was discarded: repeat it until the
                # run is over (a run without a callback of ours has no other way to hear it).
                _clib.lib().velomet_cancel()
        except KeyboardInterrupt:
            if not go.is_set():
                # Interrupted while starting the worker: no run has begun, and none will.
                state.abandoned = True
                go.set()
                raise
            interrupted = True
            state.cancel_requested = True
            _clib.lib().velomet_cancel()
    worker.join()
    got = box[0]
    if isinstance(got, BaseException):
        raise got
    if interrupted:
        _remember(got)
        err: Optional[BaseException] = None
        if got.rc != 0:
            err = _error(got)
        raise KeyboardInterrupt from err
    return got


def _error(outcome: _Outcome) -> BaseException:
    result: Optional[Result] = None
    if outcome.code not in (ErrorCode.INVALID_OPTIONS, ErrorCode.BUSY) and outcome.document:
        try:
            result = parse(outcome.document)
        except ValueError:
            result = None
    return from_code(outcome.code, outcome.message or "the run failed", result)


def _check_callback(on_progress: Optional[ProgressCallback]) -> None:
    if on_progress is not None and not callable(on_progress):
        raise TypeError("on_progress must be callable")


def _execute(call: Callable[[ctypes.CDLL], int], state: _RunState) -> Result:
    if threading.current_thread() is threading.main_thread():
        outcome = _wait_in_worker(call, state)
    else:
        # Signals only reach the main thread: nothing to keep it free for.
        outcome = _invoke(call, state)
    _remember(outcome)
    if state.error is not None:
        raise state.error
    if outcome.rc != 0:
        raise _error(outcome)
    return parse(outcome.document)


def _int_option(name: str, value: object) -> int:
    v = operator.index(value)  # type: ignore[arg-type]
    if not -(2**31) <= v < 2**31:
        raise InvalidOptions(f"Invalid options: {name} is out of range", ErrorCode.INVALID_OPTIONS)
    return v


def _text_option(name: str, value: Optional[PathLike]) -> Optional[bytes]:
    if value is None:
        return None
    raw = os.fsencode(value)
    if b"\0" in raw:
        raise InvalidOptions(
            f"Invalid options: {name} contains a NUL character", ErrorCode.INVALID_OPTIONS
        )
    return raw


def run(
    min_seconds: Optional[int] = None,
    max_seconds: Optional[int] = None,
    connections: Optional[int] = None,
    ip_family: Optional[int] = None,
    interface: Optional[str] = None,
    ca_file: Optional[PathLike] = None,
    loaded_latency: Optional[bool] = None,
    stable_stop: Optional[bool] = None,
    on_progress: Optional[ProgressCallback] = None,
    max_bytes: Optional[int] = None,
    ca_path: Optional[PathLike] = None,
    responsiveness: bool = False,
    threads: Union[int, str] = 1,
) -> Result:
    """Performs one measurement with options (``velomet_run_ex``) and returns its result.

    Options left at ``None`` take the library's defaults: download phase of 5 (``min_seconds``)
    to 30 (``max_seconds``) seconds, 5 ``connections``, ``ip_family`` 0 (either; 4 or 6 to
    restrict), no ``interface``, the system CA store (``ca_file``, a PEM file, and ``ca_path``,
    a hashed CA directory as ``openssl rehash`` makes one, replace it; given both, both count),
    ``loaded_latency`` and ``stable_stop`` on, no ``max_bytes`` cap (a positive number ends the
    download phase once that many bytes arrived, before ``min_seconds`` too, with ``stop``
    "bytes"). ``responsiveness`` measures the download's responsiveness in RPM as well.
    ``threads`` spreads the download's transfers over that many worker threads, 1 (the default:
    the one loop of the measuring thread) to 4, or ``"auto"`` (or 0) for as many as the cores
    the process may run on, at most 4; it helps only on links faster than one core's TLS rate,
    about 8 Gbit/s and more.

    ``on_progress(phase, percent, mbps)`` is called from the thread running the measurement; if
    it raises, the run is cancelled and the exception is raised here once the run has ended. It
    is this call's own callback (options version 2): a callback that a C host installed with
    ``velomet_set_tick`` is left alone, also when this call is refused as busy.

    Called from the main thread, the run executes in a worker thread so that Ctrl-C cancels it;
    ``KeyboardInterrupt`` is raised after the library has returned. Raises an :class:`Error`
    subclass when the run did not complete: :class:`InvalidOptions` (no run took place),
    :class:`BusyError`, :class:`CancelledError`, :class:`NetworkError` and so on.
    """
    opts = _default_options()
    for name, value in (
        ("min_seconds", min_seconds),
        ("max_seconds", max_seconds),
        ("connections", connections),
        ("ip_family", ip_family),
    ):
        if value is not None:
            setattr(opts, name, _int_option(name, value))
    for name, flag in (("loaded_latency", loaded_latency), ("stable_stop", stable_stop)):
        if flag is not None:
            setattr(opts, name, 1 if flag else 0)
    if max_bytes is not None:
        # The library checks the value; only what a long long cannot hold is caught here.
        v = operator.index(max_bytes)
        if not -(2**63) <= v < 2**63:
            raise InvalidOptions(
                "Invalid options: max_bytes is out of range", ErrorCode.INVALID_OPTIONS
            )
        opts.max_bytes = v
    opts.interface = _text_option("interface", interface)
    opts.ca_file = _text_option("ca_file", ca_file)
    opts.ca_path = _text_option("ca_path", ca_path)
    opts.responsiveness = 1 if responsiveness else 0
    if isinstance(threads, str) and threads != "auto":
        raise InvalidOptions(
            "Invalid options: threads must be auto or a number", ErrorCode.INVALID_OPTIONS
        )
    opts.threads = 0 if threads == "auto" else _int_option("threads", threads)
    _check_callback(on_progress)
    return _run_ex(opts, _RunState(on_progress))


def _default_options() -> Options:
    opts = Options()
    if _clib.lib().velomet_options_init(ctypes.byref(opts), _clib.OPTIONS_VERSION) != 0:
        raise InvalidOptions(
            "Invalid options: version not supported by the library", ErrorCode.INVALID_OPTIONS
        )
    return opts


def _run_ex(opts: Options, state: _RunState) -> Result:
    def report(_user: Optional[int], phase: Optional[bytes], percent: int, mbps: float) -> None:
        state.report(phase, percent, mbps)

    # Kept alive by this frame for the whole call; the library keeps no pointer after it.
    progress = PROGRESS_FN(report)
    opts.progress = progress
    return _execute(lambda lib: int(lib.velomet_run_ex(ctypes.byref(opts))), state)


def run_fixed(seconds: int, on_progress: Optional[ProgressCallback] = None) -> Result:
    """Performs one measurement of about ``seconds`` seconds (``velomet_run``).

    ``seconds`` of 0 or less means 5, more than 60 means 60. The document has no run-with-options
    fields: those of :class:`Result` are ``None``. Progress, cancellation and errors as in
    :func:`run`.

    ``velomet_run`` has no per-call callback, so with ``on_progress`` the same run goes through
    ``velomet_run_ex``, whose per-call callback touches no callback a C host installed with
    ``velomet_set_tick``: a download phase of exactly ``seconds`` (after resolution and the
    latency probe, where ``velomet_run`` counts those in), no early stop, no latency under load,
    5 transfers. The :class:`Result`, its ``raw_json`` and the final report are those of
    ``velomet_run``; the library's stored document (:func:`result_json`) is that of
    ``velomet_run_ex``.
    """
    n = _int_option("seconds", seconds)
    _check_callback(on_progress)
    if on_progress is None:
        return _execute(lambda lib: int(lib.velomet_run(n)), _RunState(None))
    length = _clib.RUN_DEFAULT_SECONDS if n <= 0 else min(n, _clib.MAX_SECONDS)
    opts = _default_options()
    opts.min_seconds = opts.max_seconds = length
    opts.stable_stop = 0
    opts.loaded_latency = 0
    return _run_ex(opts, _RunState(on_progress, hold_final=True))


def cancel() -> None:
    """Asks the run in progress to stop; returns at once. Safe from any thread."""
    _clib.lib().velomet_cancel()


def init() -> None:
    """Initialises the library (runs do this when needed). During a run it undoes a
    :func:`cleanup` made during that run. Afterwards this thread reads the library's last
    finished run (:func:`last_error`, :func:`last_result`) until it makes a run of its own."""
    outcome = _call(lambda lib: int(lib.velomet_init()))
    if outcome.rc == 0:
        _forget()
    else:
        _last.outcome = (outcome.code, outcome.message, None)
        raise InitError(outcome.message, ErrorCode.INIT)


def cleanup() -> None:
    """Releases libcurl's global state; during a run, when that run ends."""
    _clib.lib().velomet_cleanup()


def library_version() -> str:
    """The loaded library's version, such as "1.1.0"."""
    return text(_clib.lib().velomet_version())


def result_json() -> str:
    """The document of this thread's last :func:`run` or :func:`run_fixed` as JSON text, whatever
    other threads ran since; after a refused call, an :func:`init` or none, the library's last
    (status "idle" before any run).

    Always a whole document, whichever thread reads it and whenever."""
    got = getattr(_last, "outcome", None)
    if got is not None and got[2]:
        return str(got[2])
    return text(_clib.lib().velomet_result_json())


def last_result() -> Result:
    """The document :func:`result_json` returns, parsed."""
    return parse(result_json())


def last_error() -> str:
    """The last error of this thread's last :func:`run` or :func:`run_fixed` (or of a failed
    :func:`init`), empty when it succeeded; whatever other threads did since. A thread that made
    no run since its last successful :func:`init`, or none at all, reads that of the library's
    last finished run."""
    got = getattr(_last, "outcome", None)
    if got is not None:
        return str(got[1])
    return text(_clib.lib().velomet_last_error())


def last_error_code() -> int:
    """The code (:class:`ErrorCode`) of the error that :func:`last_error` returns."""
    got = getattr(_last, "outcome", None)
    code = int(got[0]) if got is not None else int(_clib.lib().velomet_last_error_code())
    try:
        return ErrorCode(code)
    except ValueError:
        return int(code)
