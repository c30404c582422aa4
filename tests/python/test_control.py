"""Stopping runs: an exception in the progress callback, Ctrl-C, velomet.cancel(), and a second
run while one is in progress."""

from __future__ import annotations

import ctypes
import os
import signal
import threading
import time
from typing import List, Optional, Tuple

import pytest

import velomet
from fakes import seam_library

Report = Tuple[str, int, float]
# Runs long enough that only a cancel ends them early.
LONG = dict(min_seconds=5, max_seconds=5, stable_stop=False)


class Boom(Exception):
    pass


@pytest.mark.parametrize("phase", ["resolving", "ping", "download"])
def test_exception_in_callback_cancels_and_is_raised(service, phase):
    seen: List[Report] = []
    raised = Boom(phase)
    t_raise: List[float] = []

    def on_progress(ph: str, percent: int, mbps: float) -> None:
        seen.append((ph, percent, mbps))
        if ph == phase:
            t_raise.append(time.monotonic())
            raise raised

    with pytest.raises(Boom) as info:
        velomet.run(on_progress=on_progress, **LONG)
    returned = time.monotonic()
    assert info.value is raised
    # Not called again after it raised; the run ended as cancelled, well before its length.
    assert seen[-1][0] == phase
    assert velomet.last_result().status == "cancelled"
    assert velomet.last_error_code() == velomet.ErrorCode.CANCELLED
    assert returned - t_raise[0] < 2.0


def run_one_second(fixed: bool, on_progress) -> velomet.Result:
    if fixed:
        return velomet.run_fixed(1, on_progress=on_progress)
    return velomet.run(min_seconds=1, max_seconds=1, on_progress=on_progress)


@pytest.mark.parametrize("fixed", [False, True], ids=["run", "run_fixed"])
def test_exception_in_final_report_is_not_lost(service, fixed):
    def on_progress(phase: str, percent: int, mbps: float) -> None:
        if phase == "complete":
            raise Boom("late")

    with pytest.raises(Boom, match="late"):
        run_one_second(fixed, on_progress)
    assert velomet.last_result().status == "complete"


def test_exception_in_fixed_final_report_cancels_no_other_run(service):
    """run_fixed(on_progress=...) hands its final report over once the library's run is over:
    by then another thread's run may be in progress, and an exception must not cancel it."""
    other_downloading = threading.Event()
    box: List[object] = []

    def other() -> None:
        def progress(phase: str, percent: int, mbps: float) -> None:
            if phase == "download":
                other_downloading.set()

        try:
            box.append(velomet.run(min_seconds=1, max_seconds=1, on_progress=progress))
        except BaseException as e:  # reported by the test
            box.append(e)

    t = threading.Thread(target=other)

    def on_progress(phase: str, percent: int, mbps: float) -> None:
        if phase == "complete":
            t.start()
            assert other_downloading.wait(10)
            raise Boom("late")

    try:
        with pytest.raises(Boom, match="late"):
            velomet.run_fixed(1, on_progress=on_progress)
    finally:
        if t.ident is not None:
            t.join(15)
    assert isinstance(box[0], velomet.Result) and box[0].complete, box


@pytest.mark.parametrize("phase", ["resolving", "download"])
def test_sigint_cancels_and_raises_keyboard_interrupt(service, phase):
    seen: List[Report] = []
    sent: List[float] = []

    def on_progress(ph: str, percent: int, mbps: float) -> None:
        seen.append((ph, percent, mbps))
        if ph == phase and not sent:
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

    with pytest.raises(KeyboardInterrupt) as info:
        velomet.run(on_progress=on_progress, **LONG)
    elapsed = time.monotonic() - sent[0]
    # The library had returned: its final report came, and the document is the cancelled one.
    assert seen[-1] == ("cancelled", 0, 0.0)
    cause = info.value.__cause__
    assert isinstance(cause, velomet.CancelledError)
    assert cause.result is not None and cause.result.status == "cancelled"
    assert cause.message == "Cancelled by user"
    if phase == "download":
        assert elapsed < 1.0
    else:
        # Resolution is not cancellable midway; the request made then still stops the run.
        assert elapsed < 3.0
    # The library is usable at once for the next run.
    assert velomet.run(min_seconds=1, max_seconds=1).complete


def test_cancel_from_another_thread(service):
    def on_progress(phase: str, percent: int, mbps: float) -> None:
        if phase == "download":
            threading.Thread(target=velomet.cancel).start()

    with pytest.raises(velomet.CancelledError) as info:
        velomet.run(on_progress=on_progress, **LONG)
    assert info.value.message == "Cancelled by user"
    assert info.value.result is not None and info.value.result.status == "cancelled"


def start_package_run(reports: List[Report], box: List[object], downloading: threading.Event):
    def on_progress(phase: str, percent: int, mbps: float) -> None:
        reports.append((phase, percent, mbps))
        if phase == "download":
            downloading.set()

    def body() -> None:
        try:
            box.append(velomet.run(min_seconds=2, max_seconds=2, on_progress=on_progress))
        except BaseException as e:  # reported by the test
            box.append(e)

    t = threading.Thread(target=body)
    t.start()
    return t


def start_c_run(reports: List[Report], box: List[object], downloading: threading.Event):
    # A run that the package did not start: straight through the C interface.
    lib = seam_library()
    tick_type = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_int, ctypes.c_double)

    def on_tick(phase: bytes, percent: int, mbps: float) -> None:
        reports.append((phase.decode(), percent, mbps))
        if phase == b"download":
            downloading.set()

    tick = tick_type(on_tick)
    lib.velomet_set_tick.argtypes = [tick_type]
    lib.velomet_run.argtypes = [ctypes.c_int]

    def body() -> None:
        lib.velomet_set_tick(tick)
        box.append(lib.velomet_run(3))
        lib.velomet_set_tick(tick_type(0))  # the library must not keep calling a dead one
        box.append(tick)  # alive until then

    t = threading.Thread(target=body)
    t.start()
    return t


@pytest.mark.parametrize("first", [start_package_run, start_c_run], ids=["package", "c"])
@pytest.mark.parametrize("second_from", ["main", "thread"])
def test_second_concurrent_run_is_busy(service, first, second_from):
    reports: List[Report] = []
    box: List[object] = []
    downloading = threading.Event()
    t = first(reports, box, downloading)
    try:
        assert downloading.wait(10)
        got: List[Optional[BaseException]] = []

        def second() -> None:
            try:
                velomet.run(min_seconds=1, max_seconds=1, on_progress=lambda *a: None)
                got.append(None)
            except BaseException as e:
                got.append(e)

        if second_from == "main":
            second()
        else:
            other = threading.Thread(target=second)
            other.start()
            other.join(10)
        e = got[0]
        assert isinstance(e, velomet.BusyError), e
        assert e.message == "A run is already in progress"
        assert e.code == velomet.ErrorCode.BUSY and e.result is None
        at_refusal = len(reports)
    finally:
        t.join(15)
    assert not t.is_alive()
    # The first run went on undisturbed, its progress reports included: a refused call takes
    # no callback away, not even a C host's.
    assert any(phase == "download" for phase, _, _ in reports[at_refusal:]), reports
    if first is start_package_run:
        assert isinstance(box[0], velomet.Result) and box[0].complete
        assert reports[-1][0] == "complete"
    else:
        assert box[0] == 0


@pytest.mark.parametrize("fixed,phase", [(False, "ping"), (True, "ping"), (True, "complete")],
                         ids=["run", "run_fixed", "run_fixed_final_report"])
def test_run_from_inside_the_callback_is_busy(service, fixed, phase):
    got: List[BaseException] = []

    def on_progress(ph: str, percent: int, mbps: float) -> None:
        if ph == phase and not got:
            try:
                velomet.run_fixed(1)
            except velomet.BusyError as e:
                got.append(e)

    assert run_one_second(fixed, on_progress).complete
    assert len(got) == 1 and got[0].message == "A run is already in progress"


def test_fixed_run_leaves_a_hosts_callback_alone(service):
    """run_fixed(on_progress=...) installs no process-wide callback: one that a C host set
    with velomet_set_tick hears none of that run and is still there for the host's own runs."""
    lib = seam_library()
    tick_type = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_int, ctypes.c_double)
    lib.velomet_set_tick.argtypes = [tick_type]
    lib.velomet_run.argtypes = [ctypes.c_int]
    host: List[Report] = []
    tick = tick_type(lambda phase, percent, mbps: host.append((phase.decode(), percent, mbps)))
    lib.velomet_set_tick(tick)
    try:
        mine: List[Report] = []
        r = velomet.run_fixed(1, on_progress=lambda *a: mine.append(a))
        assert r.complete and mine[-1][0] == "complete"
        assert host == []
        # The host's own run, in another thread as a host's would be, still reaches it.
        box: List[int] = []
        t = threading.Thread(target=lambda: box.append(lib.velomet_run(1)))
        t.start()
        t.join(15)
        assert box == [0]
        assert host and host[0][0] == "resolving" and host[-1][0] == "complete"
    finally:
        lib.velomet_set_tick(tick_type(0))
