"""python3 -m velomet: one measurement and the tool's summary, in a child process aimed at the
fake through the test seam."""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
from typing import List

import pytest

import velomet
from fakes import FakeService, LineReader

HERE = os.path.dirname(os.path.abspath(__file__))


def cli(service: FakeService, args: List[str], **kw) -> subprocess.Popen:
    # The child calls the seam, then runs the package's __main__ as `-m velomet` would. The
    # seam's CA is the store: SSL_CERT_FILE and SSL_CERT_DIR would replace it, so they go.
    code = (
        "import os, sys, runpy, fakes; fakes.use_service(sys.argv[1], sys.argv[2]); "
        "[os.environ.pop(n, None) for n in ('SSL_CERT_FILE', 'SSL_CERT_DIR')]; "
        "sys.argv = ['velomet'] + sys.argv[3:]; "
        "runpy.run_module('velomet', run_name='__main__', alter_sys=True)"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")]))
    return subprocess.Popen(
        [sys.executable, "-c", code, service.host_port, service.ca_file, *args],
        **{"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, "text": True, "env": env, **kw},
    )


def finish(p: subprocess.Popen, timeout: float = 30):
    out, err = p.communicate(timeout=timeout)
    return p.returncode, out, err


def test_summary(service):
    rc, out, err = finish(cli(service, ["--min", "1", "--max", "1"]))
    assert rc == 0, err
    lines = out.splitlines()
    assert lines[0] == "Result"
    for expected in ("  ISP:       Example Fibre (AS64500)", "  Location:  Lisbon, PT",
                     "  Client IP: 203.0.113.7",
                     "  Servers:   5 in Lisbon PT, Porto PT, Madrid ES, Paris FR, London GB"):
        assert expected in lines, out
    assert any(line.startswith("  Download:  ") and " Mbit/s" in line for line in lines)
    # Not a terminal: a complete run says nothing on stderr.
    assert err == ""


def test_progress_lines_json_and_error(service):
    rc, out, err = finish(cli(service, ["-t", "1", "--json", "--progress", "yes"]))
    assert rc == 0
    assert [l.split(": ")[1] for l in err.splitlines()] == ["resolving", "ping", "download"]
    assert json.loads(out)["status"] == "complete"
    rc, out, err = finish(cli(service, ["--connections", "9"]))
    assert rc == 2 and out == ""
    assert err == ("velomet: -c/--connections: must be a whole number from 1 to 8: 9\n"
                   "Try 'velomet --help' for more information.\n"), err


def test_sigint_prints_the_partial_result(service):
    p = cli(service, ["-t", "5", "--progress", "yes"])
    progress = LineReader(p.stderr)
    try:
        assert progress.wait_for(r": download: ", 15), progress.lines
        p.send_signal(signal.SIGINT)
        p.wait(10)
        # stderr belongs to the reader; the summary is small enough for the pipe.
        out = p.stdout.read()
        p.stdout.close()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(5)
    assert p.returncode == 130
    assert out.splitlines()[0] == "Result (cancelled, partial)"
    assert "velomet: cancelled\n" in progress.text()


def test_version():
    p = subprocess.run([sys.executable, "-m", "velomet", "--version"], capture_output=True,
                       text=True, timeout=30)
    assert p.returncode == 0
    assert p.stdout == f"velomet {velomet.library_version()}\n"
    assert velomet.library_version() == velomet.__version__


def test_readme_example(service):
    readme = open(os.path.join(HERE, "..", "..", "README.md"), encoding="utf-8").read()
    example = readme.split("## Python\n", 1)[1].split("```python\n", 1)[1].split("```", 1)[0]
    # Shortened to a one-second download for the suite.
    assert "velomet.run(max_seconds=10," in example
    example = example.replace("max_seconds=10,", "min_seconds=1, max_seconds=1,")
    code = "import sys, fakes; fakes.use_service(sys.argv[1], sys.argv[2])\n" + example
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")]))
    p = subprocess.run([sys.executable, "-c", code, service.host_port, service.ca_file],
                       capture_output=True, env=env, timeout=30)
    assert p.returncode == 0, p.stderr
    out = p.stdout.decode()  # bytes: the progress line's carriage returns stay
    assert "\rdownload " in out and "\rcomplete   100%" in out
    last = out.split("\n")[-3:]
    assert re.fullmatch(r"\d+\.\d Mbit/s, ping \d+\.\d ms, Example Fibre", last[0]), last
    assert last[1:] == ["targets in Lisbon PT, Porto PT, Madrid ES, Paris FR, London GB", ""]


def test_terminal_gets_a_live_line_that_fits(service):
    """stderr a terminal of 40 columns: the line is redrawn in place within them, then blanked."""
    import fcntl
    import pty
    import struct
    import termios
    import tty

    master, slave = pty.openpty()
    tty.setraw(slave)
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("hhhh", 24, 40, 0, 0))
    p = cli(service, ["-t", "2"], stderr=slave)
    os.close(slave)
    chunks = []

    def drain() -> None:  # read as it comes, so a full terminal buffer never blocks the child
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: the other side has closed
                return
            if not chunk:
                return
            chunks.append(chunk)

    import threading

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    try:
        out, _ = p.communicate(timeout=30)
        reader.join(10)
    finally:
        os.close(master)
    err = b"".join(chunks)
    assert p.returncode == 0, err
    text = err.decode()
    drawn = text.split("\r")[1:]
    assert any(d.startswith("download ") and "Mbit/s" in d for d in drawn), text
    assert all(len(d) < 40 for d in drawn), drawn
    assert drawn[-1] == "" and drawn[-2].strip() == "", drawn[-3:]
    assert out.startswith("Result\n") and "\r" not in out


def test_ca_store_from_the_environment(service, tmp_path, monkeypatch):
    """SSL_CERT_FILE and SSL_CERT_DIR as the C tool reads them (tests/tool/cli_env_test.cpp):
    the run's ca_file and ca_path, --ca-file over both, a value that cannot work refused."""
    from velomet.__main__ import BadArgs, parse

    hashed = tmp_path / "hashed"
    hashed.mkdir()
    (hashed / "ca.pem").write_bytes(open(service.ca_file, "rb").read())
    subprocess.run(["openssl", "rehash", str(hashed)], check=True, capture_output=True, timeout=60)
    missing = str(tmp_path / "none.pem")
    cases = [
        (None, None, [], (None, None)),
        (service.ca_file, None, [], (service.ca_file, None)),
        (None, str(hashed), [], (None, str(hashed))),
        (service.ca_file, "/nonexistent:" + str(hashed), [],
         (service.ca_file, "/nonexistent:" + str(hashed))),
        ("", "", [], (None, None)),
        (missing, str(tmp_path), ["--ca-file", service.ca_file], (service.ca_file, None)),
        (missing, None, [], "SSL_CERT_FILE: cannot read " + missing + ": No such file or directory"),
        (None, str(tmp_path), [],
         "SSL_CERT_DIR: no directory of hashed CA certificates (openssl rehash) in "
         + str(tmp_path)),
    ]
    for file, path, flags, want in cases:
        for name, value in (("SSL_CERT_FILE", file), ("SSL_CERT_DIR", path)):
            if value is None:
                monkeypatch.delenv(name, raising=False)
            else:
                monkeypatch.setenv(name, value)
        if isinstance(want, str):
            with pytest.raises(BadArgs) as info:
                parse(flags)
            assert str(info.value) == want
        else:
            o, rc = parse(flags)
            assert rc is None and (o.ca_file, o.ca_path) == want
