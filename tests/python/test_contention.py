"""Calls that meet a run: each caller gets its own outcome, and a refused call raises BusyError
without disturbing the run in progress. Also run under ThreadSanitizer (see README.md)."""

from __future__ import annotations

import json
import threading
import time
from typing import Any, Callable, List, Optional, Tuple, TypeVar

import pytest

import velomet
from velomet import _clib

T = TypeVar("T")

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


# A 2 s phase: beside two busy Python threads on a loaded two-core machine, a 1 s phase once
# brought no byte at all.
BESIDE_BUSY = dict(SHORT, min_seconds=2, max_seconds=2)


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
                assert velomet.run(on_progress=on_progress, **BESIDE_BUSY).complete
                assert velomet.last_error_code() == velomet.ErrorCode.NONE
            else:
                with pytest.raises(velomet.CancelledError) as info:
                    velomet.run(on_progress=on_progress, **BESIDE_BUSY)
                assert info.value.message == "Cancelled by user"
                assert velomet.last_error_code() == velomet.ErrorCode.CANCELLED
    finally:
        stop.set()
        busy.join(30)
        reader.join(30)
    assert_all_busy(seen)
    assert not torn


def in_thread(f: Callable[[], T]) -> T:
    """f() in a new thread; its result, or what it raised."""
    box: List[Any] = []

    def body() -> None:
        try:
            box.append((True, f()))
        except BaseException as e:
            box.append((False, e))

    t = threading.Thread(target=body)
    t.start()
    t.join(120)
    assert box, "the thread did not finish"
    ok, value = box[0]
    if not ok:
        raise value
    return value  # type: ignore[no-any-return]


def fresh_view() -> Tuple[int, str, str]:
    """What a thread that never called reads: code, message, document."""
    return in_thread(
        lambda: (velomet.last_error_code(), velomet.last_error(), velomet.result_json())
    )


def hook_after_calls(monkeypatch: pytest.MonkeyPatch, after: Callable[[], None]) -> None:
    """Runs `after` once, in the caller's thread, right after the first velomet_run or
    velomet_run_ex returns and before the package reads that call's outcome."""
    real = _clib.lib()
    armed = [True]

    class Hooked:
        def __getattr__(self, name: str) -> Any:
            return getattr(real, name)

        def _after(self, rc: int) -> int:
            if armed[0]:
                armed[0] = False
                after()
            return rc

        def velomet_run_ex(self, opts: Any) -> int:
            return self._after(real.velomet_run_ex(opts))

        def velomet_run(self, seconds: int) -> int:
            return self._after(real.velomet_run(seconds))

    hooked = Hooked()
    monkeypatch.setattr(_clib, "lib", lambda: hooked)


@pytest.mark.parametrize("call", ["run", "run_fixed"])
def test_a_call_returns_its_own_document_when_another_run_ends_first(service, monkeypatch, call):
    # Another thread's whole run fits between this call's return and the reading of its outcome.
    other: List[velomet.Result] = []

    def other_run() -> None:
        other.append(in_thread(lambda: velomet.run(connections=3, **SHORT)))

    hook_after_calls(monkeypatch, other_run)
    if call == "run":
        mine = velomet.run(connections=5, **SHORT)
        assert mine.connections == 5
    else:
        mine = velomet.run_fixed(1)
        assert mine.connections is None
    assert mine.complete
    assert other and other[0].complete and other[0].connections == 3
    assert velomet.last_result() == mine
    # A thread that never called reads the last finished run: the other one.
    code, message, doc = fresh_view()
    assert code == velomet.ErrorCode.NONE and message == ""
    assert velomet._result.parse(doc) == other[0]


def test_back_to_back_runs_each_return_their_own_document(service):
    # One thread's runs complete; another's fail at once (no such interface) and start as soon
    # as the first thread's run ends: no gate keeps the second out of the first's window.
    stop = threading.Event()
    failures: List[BaseException] = []

    def fail_fast() -> None:
        while not stop.is_set():
            try:
                velomet.run(interface="velomet-none0", **SHORT)
            except velomet.BusyError:
                pass
            except velomet.Error as e:
                failures.append(e)
                assert e.result is not None and e.result.status == "error", e.result

    other = threading.Thread(target=fail_fast)
    other.start()
    try:
        for _ in range(3):
            while True:
                try:
                    mine = velomet.run(connections=4, **SHORT)
                    break
                except velomet.BusyError:
                    time.sleep(0.001)
            assert mine.complete and mine.connections == 4, mine
            assert velomet.last_error_code() == velomet.ErrorCode.NONE
            assert velomet.last_result() == mine
    finally:
        stop.set()
        other.join(60)
    assert failures, "the failing thread never ran"
    for e in failures:
        assert isinstance(e, velomet.NetworkError), repr(e)


def test_main_initialises_and_a_worker_runs(fake_service):
    fake_service("--target-status", "404").use()
    velomet.init()
    assert velomet.last_error_code() == fresh_view()[0]
    with pytest.raises(velomet.NoDataError) as info:
        in_thread(lambda: velomet.run(**SHORT))
    # The main thread made no run since its init(): it reads the worker's.
    assert velomet.last_error() == info.value.message
    assert velomet.last_error_code() == velomet.ErrorCode.NO_DATA
    assert info.value.result is not None
    assert velomet.last_result() == info.value.result
    assert velomet.last_result().status == "error"


def test_a_refused_call_reads_busy_beside_the_last_document(service):
    before = in_thread(lambda: velomet.run(connections=2, **SHORT))
    seen: List[Tuple[int, str, str]] = []

    def on_progress(phase: str, percent: int, mbps: float) -> None:
        if phase == "download" and not seen:

            def refused() -> Tuple[int, str, str]:
                with pytest.raises(velomet.BusyError):
                    velomet.run_fixed(1)
                return (velomet.last_error_code(), velomet.last_error(), velomet.result_json())

            seen.append(in_thread(refused))

    mine = velomet.run(connections=3, on_progress=on_progress, **SHORT)
    assert mine.complete and mine.connections == 3
    code, message, doc = seen[0]
    assert code == velomet.ErrorCode.BUSY and message == BUSY
    # The process's last document at that moment: the run before.
    assert velomet._result.parse(doc) == before
    # The refused call did not become the process's outcome.
    code, message, doc = fresh_view()
    assert code == velomet.ErrorCode.NONE and message == ""
    assert velomet._result.parse(doc) == mine


def test_a_nested_refused_call_leaves_the_outer_run_its_outcome(fake_service):
    fake_service("--target-status", "404").use()
    nested: List[BaseException] = []

    def on_progress(phase: str, percent: int, mbps: float) -> None:
        if not nested:
            try:
                velomet.run(**SHORT)
            except BaseException as e:
                nested.append(e)

    with pytest.raises(velomet.NoDataError) as info:
        velomet.run(on_progress=on_progress, **SHORT)
    assert isinstance(nested[0], velomet.BusyError)
    assert velomet.last_error() == info.value.message
    assert velomet.last_error_code() == velomet.ErrorCode.NO_DATA
    assert velomet.last_result() == info.value.result
    code, message, doc = fresh_view()
    assert code == velomet.ErrorCode.NO_DATA and message == info.value.message
    assert velomet._result.parse(doc) == info.value.result
