"""Calls that meet a run: each caller gets its own outcome, and a refused call raises BusyError
without disturbing the run in progress. Also run under ThreadSanitizer (see README.md)."""

from __future__ import annotations

import json
import threading
import time
from typing import List, Optional

import pytest

import velomet

BUSY = "A run is already in progress"
SHORT = dict(min_seconds=1, max_seconds=1, stable_stop=False, loaded_latency=False)
FINAL = ("complete", "error", "cancelled")


class Gate:
    """Lets the busy thread call only while the running thread's run is between its first and
    final report; the final report waits until no busy call is in flight, so every call made
    through the gate meets a run in progress."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.in_run = False
        self.inflight = 0

    def on_progress(self, phase: str, percent: int, mbps: float) -> None:
        if phase in FINAL:
            with self.lock:
                self.in_run = False
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                with self.lock:
                    if self.inflight == 0:
                        return
                time.sleep(0.001)
        else:
            with self.lock:
                self.in_run = True

    def enter(self) -> bool:
        with self.lock:
            if not self.in_run:
                return False
            self.inflight += 1
            return True

    def leave(self) -> None:
        with self.lock:
            self.inflight -= 1


def keep_calling(gate: Gate, stop: threading.Event, seen: List[Optional[BaseException]]) -> None:
    """Calls run() and run_fixed() through the gate until `stop`; records what each raised."""
    i = 0
    while not stop.is_set():
        if not gate.enter():
            time.sleep(0.0005)
            continue
        try:
            if i % 2:
                velomet.run_fixed(1)
            else:
                velomet.run(**SHORT)
            seen.append(None)
        except BaseException as e:
            seen.append(e)
        finally:
            gate.leave()
        i += 1


def assert_all_busy(seen: List[Optional[BaseException]]) -> None:
    assert seen, "the other thread never called during a run"
    for e in seen:
        assert isinstance(e, velomet.BusyError), e
        assert e.message == BUSY and e.code == velomet.ErrorCode.BUSY


def test_a_refused_call_raises_busy_and_leaves_the_run_alone(service):
    refused: List[BaseException] = []
    in_download = threading.Event()

    def on_progress(phase: str, percent: int, mbps: float) -> None:
        if phase == "download" and not in_download.is_set():
            in_download.set()

            def other() -> None:
                try:
                    velomet.run(**SHORT)
                except BaseException as e:
                    refused.append(e)
                # This thread's own outcome, whatever the running thread does next.
                refused.append(RuntimeError(velomet.last_error()))

            t = threading.Thread(target=other)
            t.start()
            t.join(10)

    result = velomet.run(on_progress=on_progress, **SHORT)
    assert result.complete
    assert isinstance(refused[0], velomet.BusyError)
    assert refused[0].message == BUSY and refused[0].result is None
    assert str(refused[1]) == BUSY
    # The running call's own outcome stays its own.
    assert velomet.last_error() == "" and velomet.last_error_code() == velomet.ErrorCode.NONE
    assert velomet.last_result().status == "complete"


def test_every_round_against_404_targets_raises_no_data(fake_service):
    fake_service("--target-status", "404").use()
    gate = Gate()
    stop = threading.Event()
    seen: List[Optional[BaseException]] = []
    busy = threading.Thread(target=keep_calling, args=(gate, stop, seen))
    busy.start()
    errors: List[BaseException] = []

    def rounds() -> None:
        for _ in range(5):
            try:
                velomet.run(on_progress=gate.on_progress, **SHORT)
                errors.append(AssertionError("a run against 404 targets completed"))
            except BaseException as e:
                errors.append(e)

    try:
        runner = threading.Thread(target=rounds)
        runner.start()
        runner.join(120)
        assert not runner.is_alive()
    finally:
        stop.set()
        busy.join(30)
    assert len(errors) == 5
    for e in errors:
        assert isinstance(e, velomet.NoDataError), repr(e)
        assert e.message and e.message != BUSY
        assert e.result is not None and e.result.status == "error"
    assert_all_busy(seen)


def read_documents(stop: threading.Event, torn: List[str]) -> None:
    """Reads the document from a thread that never runs; every read must be a whole one."""
    while not stop.is_set():
        doc = velomet.result_json()
        try:
            json.loads(doc)
        except ValueError:
            torn.append(doc)
        time.sleep(0.0005)


@pytest.mark.parametrize("kind", ["complete", "cancel"])
def test_another_thread_calling_in_a_loop(service, kind):
    gate = Gate()
    stop = threading.Event()
    seen: List[Optional[BaseException]] = []
    busy = threading.Thread(target=keep_calling, args=(gate, stop, seen))
    busy.start()
    torn: List[str] = []
    reader = threading.Thread(target=read_documents, args=(stop, torn))
    reader.start()

    def on_progress(phase: str, percent: int, mbps: float) -> None:
        gate.on_progress(phase, percent, mbps)
        if kind == "cancel" and phase == "download" and percent > 30:
            velomet.cancel()

    try:
        for _ in range(3):
            if kind == "complete":
                assert velomet.run(on_progress=on_progress, **SHORT).complete
                assert velomet.last_error_code() == velomet.ErrorCode.NONE
            else:
                with pytest.raises(velomet.CancelledError) as info:
                    velomet.run(on_progress=on_progress, **SHORT)
                assert info.value.message == "Cancelled by user"
                assert velomet.last_error_code() == velomet.ErrorCode.CANCELLED
    finally:
        stop.set()
        busy.join(30)
        reader.join(30)
    assert_all_busy(seen)
    assert not torn
