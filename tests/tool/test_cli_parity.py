"""One table of cases against both command lines: velomet-demo (the C tool pointed at the fake
service) and python3 -m velomet (pointed at the same fake through the test library's seam).
Each case runs in both; what they print and their exit statuses must agree, with measured
numbers and times masked, since two runs never measure the same.

Paths come from the environment ctest sets: VELOMET_DEMO, VELOMET_FAKE_SERVICE, VELOMET_LIBRARY
(libvelomet_testing.so) and VELOMET_SOURCE_DIR.
"""

import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest
from fake_service_process import FakeService, closed_port

DEMO = os.environ["VELOMET_DEMO"]
SOURCE_DIR = os.environ["VELOMET_SOURCE_DIR"]
LIMIT_S = 60

# The Python program: the seam first, then the package's __main__ as `-m velomet` runs it. It
# stands for the demo, which trusts only the simulation's CA: SSL_CERT_FILE and SSL_CERT_DIR
# from the environment are dropped as the demo ignores them.
PY_WRAPPER = (
    "import sys, ctypes, os, runpy\n"
    "for name in ('SSL_CERT_FILE', 'SSL_CERT_DIR'): os.environ.pop(name, None)\n"
    "lib = ctypes.CDLL(os.environ['VELOMET_LIBRARY'])\n"
    "lib.velomet_testing_use_service.argtypes = [ctypes.c_char_p] * 3\n"
    "hp = sys.argv[1].encode(); lib.velomet_testing_use_service(hp, hp, sys.argv[2].encode())\n"
    "sys.argv = ['velomet'] + sys.argv[3:]\n"
    "runpy.run_module('velomet', run_name='__main__', alter_sys=True)\n"
)


@pytest.fixture(scope="module")
def service():
    svc = FakeService("--scenario", "bench", "--pace-mbps-per-conn", "40")
    yield svc
    svc.stop()



def commands(host_port, ca_file, flags):
    c = [DEMO, "--service", host_port, "--ca", ca_file, *flags]
    env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE_DIR, "python"))
    py = [sys.executable, "-c", PY_WRAPPER, host_port, ca_file, *flags]
    return {"c": (c, os.environ), "python": (py, env)}


def run(cmd, env, signal_at_download=None):
    if signal_at_download is None:
        p = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=LIMIT_S,
                           stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout, p.stderr
    # Signalled once the download phase has begun; stderr shows it with --progress yes.
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, stdin=subprocess.DEVNULL)
    err = ""
    try:
        deadline = time.monotonic() + LIMIT_S
        while time.monotonic() < deadline:
            line = p.stderr.readline()
            err += line
            if not line or ": download: " in line:
                break
        p.send_signal(signal_at_download)
        out, rest = p.communicate(timeout=LIMIT_S)
        err += rest
    finally:
        p.kill()
        p.wait()
    return p.returncode, out, err


TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")
NUMBER = re.compile(r"[-+]?\d+(\.\d+)?(e[-+]?\d+)?")


def masked(text):
    """What two runs have in common: the programs' names made one, the demo's notes about the
    simulation left out, times and numbers masked."""
    text = text.replace("velomet-demo", "velomet")
    lines = [l for l in text.split("\n") if "local simulation" not in l.lower()]
    text = "\n".join(lines)
    return NUMBER.sub("N", TIME.sub("T", text))


def jsonl_shape(text):
    """Progress lines vary in number: each phase once, in order, then the result line."""
    shapes = []
    for line in masked(text).splitlines():
        if not shapes or shapes[-1] != line:
            shapes.append(line)
    return shapes


def help_of_c(text):
    """The demo's help less its demo-only lines."""
    drop = ("--service", "--ca FILE", "This demo build", "--service and --ca are required",
            "certificate")
    lines = text.replace("velomet-demo", "velomet").split("\n")
    return "\n".join(l for l in lines if not any(d in l for d in drop))


# name: (flags, where, signal, exit status, how to compare stdout)
CASES = {
    "summary": (["-t", "1"], "fake", None, 0, masked),
    "summary_no_loaded_latency": (["-t", "1", "--no-loaded-latency", "-c", "2"], "fake", None, 0,
                                  masked),
    "json": (["-t", "1", "--json"], "fake", None, 0, masked),
    "jsonl": (["-t", "1", "--jsonl"], "fake", None, 0, jsonl_shape),
    "csv": (["-t", "1", "--format", "csv", "--header"], "fake", None, 0, masked),
    "tsv": (["-t1", "--format=tsv"], "fake", None, 0, masked),
    "prometheus": (["-t", "1", "--format", "prometheus"], "fake", None, 0, masked),
    "openmetrics": (["-t", "1", "--format", "openmetrics"], "fake", None, 0, masked),
    "progress_lines": (["-t", "1", "--progress", "yes", "--json"], "fake", None, 0, masked),
    "failed_summary": (["-t", "1"], "closed", None, 1, masked),
    "failed_csv": (["-t", "1", "--format", "csv"], "closed", None, 1, masked),
    "failed_openmetrics": (["-t", "1", "--format", "openmetrics"], "closed", None, 1, masked),
    "sigint": (["-t", "20", "--progress", "yes"], "fake", signal.SIGINT, 130, masked),
    "sigterm_json": (["-t", "20", "--progress", "yes", "--json"], "fake", signal.SIGTERM, 143,
                     masked),
    "sighup_csv": (["-t", "20", "--progress", "yes", "--format", "csv"], "fake", signal.SIGHUP,
                   129, masked),
    "data_cap": (["--max-bytes", "2M", "--min", "20", "--max", "30"], "fake", None, 0, masked),
    "data_cap_csv": (["--max-bytes=3000k", "--format", "csv"], "fake", None, 0, masked),
    "version": (["--version"], "fake", None, 0, masked),
    "help": (["--help"], "fake", None, 0, None),
}
BAD_FLAGS = [
    ["-t", "0"], ["--seconds", "5x"], ["-t"], ["--min=61"], ["--min", "10", "--max", "5"],
    ["-t", "5", "--max", "10"], ["-c", "9"], ["-c2.5"], ["-46"], ["-I", ""], ["-I", "e" * 255],
    ["--ca-file="], ["--ca-file", "/nonexistent/ca.pem"], ["--ca-file", "/etc/hostname"],
    ["--max-bytes", "5T"], ["--format", "xml"], ["--json", "--format", "openmetrics"],
    ["--jsonl", "--json"], ["--header"], ["--progress", "always"], ["--output", "/dev/null"],
    ["--output", "/"], ["--output", "/nonexistent/v.prom"], ["--jsonl", "--output", "x.jsonl"],
    ["--output="], ["--bogus"], ["--json=yes"], ["-x"], ["extra"], ["--", "-t", "1"],
    ["--con", "3", "--bogus"], ["-t", " 5"], ["--ca-file", "/"], ["--max-bytes", "1.5M"],
    ["-I"],
]


@pytest.mark.parametrize("name", CASES)
def test_both_programs_agree(service, name):
    flags, where, sig, status, compare = CASES[name]
    host_port = service.host_port if where == "fake" else closed_port()
    got = {}
    for program, (cmd, env) in commands(host_port, service.ca_file, flags).items():
        rc, out, err = run(cmd, env, sig)
        assert rc == status, (program, rc, out, err)
        got[program] = (out, err)
    (c_out, c_err), (py_out, py_err) = got["c"], got["python"]
    if compare is None:
        assert help_of_c(c_out) == py_out
    else:
        assert compare(c_out) == compare(py_out)
    # stderr: nothing for a complete run without --progress yes, else the same lines.
    assert masked(c_err) == masked(py_err)
    if status == 0 and "yes" not in flags:
        assert c_err == "" and py_err == ""


@pytest.mark.parametrize("flags", BAD_FLAGS, ids=lambda f: " ".join(f)[:40])
def test_bad_flags_get_the_same_line(service, flags):
    got = []
    for cmd, env in commands(service.host_port, service.ca_file, flags).values():
        rc, out, err = run(cmd, env)
        got.append((rc, out, err.replace("velomet-demo", "velomet")))
    assert got[0] == got[1]
    rc, out, err = got[0]
    assert rc == 2 and out == ""
    first, second, rest = err.split("\n", 2)
    assert first.startswith("velomet: ") and second == "Try 'velomet --help' for more information."
    assert rest == ""


def test_missing_library_is_one_line():
    env = dict(os.environ, VELOMET_LIBRARY="/nonexistent/libvelomet.so.1",
               PYTHONPATH=os.path.join(SOURCE_DIR, "python"))
    p = subprocess.run([sys.executable, "-m", "velomet", "-t", "1"], env=env, capture_output=True,
                       text=True, timeout=LIMIT_S)
    assert p.returncode == 1 and p.stdout == ""
    assert p.stderr.count("\n") == 1 and p.stderr.startswith("velomet: error: cannot load")
    assert "Traceback" not in p.stderr


def test_man_page_names_every_flag_of_the_help():
    """The help comes from the flag table; the man page must not fall behind it."""
    env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE_DIR, "python"))
    p = subprocess.run([sys.executable, "-m", "velomet", "--help"], env=env, capture_output=True,
                       text=True, timeout=LIMIT_S)
    assert p.returncode == 0
    flags = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*|-[a-zA-Z0-9])\b", p.stdout))
    assert {"--max-bytes", "--progress", "--header", "-t", "-6"} <= flags, flags
    with open(os.path.join(SOURCE_DIR, "tools", "velomet.1.in"), encoding="utf-8") as f:
        man = f.read().replace("\\-", "-")
    missing = [flag for flag in sorted(flags) if not re.search(re.escape(flag) + r"(?![\w-])",
                                                             re.sub(r"\\f[BIR]", "", man))]
    assert missing == []


SUMMARY_DOC = {
    "engine": "fast.com", "download_mbps": 91.5, "ping_ms": 3.25, "jitter_ms": 0.5,
    "duration_ms": 7250, "client": {"ip": "192.0.2.7", "isp": "Example Fibre", "asn": "64500",
                                    "city": "Lisbon", "country": "PT"},
    "target_count": 2, "status": "complete", "download_mbps_phase": 88.25,
    "download_bytes": 60000000, "download_ms": 5400, "loaded_ping_ms": 9.5,
    "loaded_jitter_ms": 1.25, "loaded_samples": 12, "stop": "stable", "connections": 5,
    "servers": [{"city": "Lisbon", "country": "PT"}, {"city": "Madrid", "country": "ES"}],
    "timestamp": "2026-12-25T08:07:27.123Z", "error": None}


@pytest.mark.parametrize("limited", [True, False, None])
def test_summary_of_a_document_is_the_same_in_both(limited):
    """The summary of one document, client_limited true, false or absent: both programs print
    the same text, and only a client-limited run says that the computer was the bottleneck."""
    doc = dict(SUMMARY_DOC)
    if limited is not None:
        doc["client_limited"] = limited
    text = json.dumps(doc)
    c = subprocess.run([os.environ["METRICS_FROM_DOCUMENT"], "--summary", "0"], input=text,
                       capture_output=True, text=True, timeout=LIMIT_S)
    env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE_DIR, "python"))
    py = subprocess.run([sys.executable, "-c",
                         "import json, sys\nfrom velomet.__main__ import summary\n"
                         "print(summary(json.load(sys.stdin)))"],
                        input=text, env=env, capture_output=True, text=True, timeout=LIMIT_S)
    assert c.returncode == 0 and py.returncode == 0, c.stderr + py.stderr
    assert c.stdout.rstrip("\n") == py.stdout.rstrip("\n")
    assert ("by this computer's CPU" in c.stdout) == (limited is True)


def test_python_limits_are_the_headers():
    """The Python CLI cannot include the C header: its one copy of the limits and defaults must
    be the header's."""
    with open(os.path.join(SOURCE_DIR, "include", "velomet.h"), encoding="utf-8") as f:
        header = dict(re.findall(r"^#define VELOMET_([A-Z_]+) ([0-9]+)", f.read(), re.M))
    names = ["MIN_SECONDS", "MAX_SECONDS", "MAX_CONNECTIONS", "MAX_INTERFACE_LENGTH",
             "DEFAULT_MIN_SECONDS", "DEFAULT_MAX_SECONDS", "DEFAULT_CONNECTIONS"]
    env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE_DIR, "python"))
    py = subprocess.run([sys.executable, "-c",
                         "import velomet.__main__ as m\n"
                         f"print(' '.join(str(getattr(m, n)) for n in {names!r}))"],
                        env=env, capture_output=True, text=True, timeout=LIMIT_S)
    assert py.returncode == 0, py.stderr
    assert py.stdout.split() == [header[n] for n in names]


def test_environment_ca_store_is_left_to_the_real_tools(service):
    """The demo and its Python stand-in ignore SSL_CERT_FILE and SSL_CERT_DIR: pointing them
    at a store without the simulation's CA changes nothing."""
    extra = {"SSL_CERT_FILE": "/nonexistent/ca.pem", "SSL_CERT_DIR": "/nonexistent"}
    got = []
    for cmd, env in commands(service.host_port, service.ca_file, ["-t", "1", "--json"]).values():
        rc, out, err = run(cmd, dict(env, **extra))
        got.append((rc, masked(out), masked(err)))
    assert got[0] == got[1]
    assert got[0][0] == 0, got[0]
