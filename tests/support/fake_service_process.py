"""The fake service program (velomet-fake-service) as a process on 127.0.0.1, for the Python
tests of the package and of the tool. VELOMET_FAKE_SERVICE names the program.
"""

from __future__ import annotations

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from typing import IO, List


def closed_port() -> str:
    """A loopback host:port where nothing listens, for runs that must fail to connect."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"127.0.0.1:{s.getsockname()[1]}"


class FakeService:
    """A velomet-fake-service process on 127.0.0.1 (or ::1 with listen="[::1]:0") with a fresh
    CA in its own directory."""

    def __init__(self, *args: str, listen: str = "127.0.0.1:0") -> None:
        program = os.environ.get("VELOMET_FAKE_SERVICE", "")
        if not program or not os.access(program, os.X_OK):
            raise RuntimeError("VELOMET_FAKE_SERVICE must name the velomet-fake-service program")
        self.dir = tempfile.mkdtemp(prefix="velomet-py-")
        self._err = open(os.path.join(self.dir, "server.err"), "w+")
        self.proc = subprocess.Popen(
            [program, "--listen", listen, "--dir", self.dir, "--max-seconds", "600", *args],
            stdout=subprocess.PIPE,
            stderr=self._err,
            text=True,
        )
        assert self.proc.stdout is not None
        self.out = LineReader(self.proc.stdout)
        line = self.out.wait_for(r"^listening ", 10.0)
        m = re.match(r"^listening ((?:127\.0\.0\.1|\[::1\]):\d+) ca=(\S+)", line or "")
        if not m:
            self._err.seek(0)
            err = self._err.read()
            self.stop()
            raise RuntimeError(f"the fake service did not start: {line!r} {err}")
        self.host_port = m.group(1)
        self.ca_file = m.group(2)

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self._err.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class LineReader:
    """Collects a stream's lines in a thread, so a test can wait (bounded) for one."""

    def __init__(self, stream: IO[str]) -> None:
        self.lines: List[str] = []
        self._cond = threading.Condition()
        self._eof = False
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream: IO[str]) -> None:
        for line in stream:
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def wait_for(self, pattern: str, timeout_s: float) -> str:
        """The first line matching `pattern`, or "" after timeout_s or at the end."""
        deadline = time.monotonic() + timeout_s
        with self._cond:
            while True:
                for line in self.lines:
                    if re.search(pattern, line):
                        return line
                left = deadline - time.monotonic()
                if self._eof or left <= 0:
                    return ""
                self._cond.wait(left)

    def text(self, timeout_s: float = 10.0) -> str:
        """Everything, once the stream has ended (bounded)."""
        self._thread.join(timeout_s)
        with self._cond:
            return "".join(self.lines)
