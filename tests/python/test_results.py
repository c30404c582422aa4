"""Complete runs through the real library: the typed result, the options and the progress."""

from __future__ import annotations

import ctypes
import dataclasses
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import threading
from typing import Any, Dict, List, Tuple

import pytest

import velomet

# The fake's default answer.
CLIENT = velomet.Client(
    ip="203.0.113.7", isp="Example Fibre", asn="64500", city="Lisbon", country="PT"
)
SERVERS = (("Lisbon", "PT"), ("Porto", "PT"), ("Madrid", "ES"), ("Paris", "FR"), ("London", "GB"))
REAL = {
    "download_mbps",
    "ping_ms",
    "jitter_ms",
    "download_mbps_phase",
    "loaded_ping_ms",
    "loaded_jitter_ms",
    "responsiveness_rpm",
    "responsiveness_foreign_rpm",
    "responsiveness_loaded_rpm",
    "responsiveness_tcp_ms",
    "responsiveness_tls_ms",
    "responsiveness_http_ms",
    "responsiveness_self_ms",
}
INTEGER = {"duration_ms", "target_count", "download_bytes", "download_ms", "loaded_samples",
           "connections", "responsiveness_probes"}

Report = Tuple[str, int, float]


def plain(value: Any) -> Any:
    """A dataclass field as the JSON value it came from."""
    if dataclasses.is_dataclass(value):
        return dataclasses.asdict(value)
    if isinstance(value, tuple):
        return [plain(v) for v in value]
    return value


def assert_fields_equal_document(
    r: velomet.Result, members: List[str], stored: bool = True
) -> None:
    doc: Dict[str, Any] = json.loads(r.raw_json)
    assert list(doc) == members
    for name in members:
        value = getattr(r, name)
        assert plain(value) == doc[name], name
        if name in REAL:
            assert type(value) is float, name
        if name in INTEGER:
            assert type(value) is int, name
    absent = [f.name for f in dataclasses.fields(r) if f.name not in doc and f.name != "raw_json"]
    for name in absent:
        assert getattr(r, name) is None, name
    if stored:
        assert r.raw_json == velomet.result_json()


# The members in the library's order: Result has one field per member (a C test pins it to the
# library's table), velomet_run's without a default; those after loaded_samples_ms only when
# measured.
_ALL_MEMBERS = [f.name for f in dataclasses.fields(velomet.Result) if f.name != "raw_json"]
EX_MEMBERS = _ALL_MEMBERS[:_ALL_MEMBERS.index("loaded_samples_ms") + 1]
FIXED_MEMBERS = [f.name for f in dataclasses.fields(velomet.Result)
                 if f.default is dataclasses.MISSING]
# A run with latency under load grades it.
LOADED_MEMBERS = EX_MEMBERS + ["bufferbloat_grade"]
GRADES = ("A+", "A", "B", "C", "D", "F")


def test_complete_run_fields_equal_the_document(service):
    called = datetime.datetime.now(datetime.timezone.utc)
    r = velomet.run(min_seconds=1, max_seconds=1)
    assert_fields_equal_document(r, LOADED_MEMBERS)
    assert r.bufferbloat_grade in GRADES
    assert r.complete and r.status == "complete"
    assert r.engine == os.environ["VELOMET_WEB_HOST"]
    assert r.client == CLIENT
    assert r.target_count == 5
    assert r.servers == tuple(velomet.Server(city=c, country=k) for c, k in SERVERS)
    assert r.download_mbps > 0 and r.download_mbps_phase > 0
    assert r.download_bytes > 0 and r.download_ms > 0
    assert r.stop in ("stable", "max")
    assert r.connections == 5
    assert r.error is None
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", r.timestamp), r.timestamp
    started = datetime.datetime.fromisoformat(r.timestamp.replace("Z", "+00:00"))
    assert called - datetime.timedelta(milliseconds=1) <= started
    assert started < called + datetime.timedelta(milliseconds=500)  # the start, not the end
    with pytest.raises(dataclasses.FrozenInstanceError):
        r.status = "error"  # type: ignore[misc]


def test_fixed_run_has_only_the_first_members(service):
    r = velomet.run_fixed(1)
    assert_fields_equal_document(r, FIXED_MEMBERS)
    assert r.complete and r.client == CLIENT and r.target_count == 5


def test_fixed_run_with_progress_gives_velomet_runs_document(service):
    """With on_progress the run goes through velomet_run_ex (whose callback is the call's own);
    the caller sees velomet_run's document all the same, and a final report that agrees."""
    reports: List[Report] = []
    r = velomet.run_fixed(1, on_progress=lambda *a: reports.append(a))
    assert_fields_equal_document(r, FIXED_MEMBERS, stored=False)
    assert r.complete and r.client == CLIENT and r.target_count == 5
    # The package reads this call's own document, as run_fixed returned it; the library keeps
    # velomet_run_ex's (this thread made no C call: it reads the process's last run): a fixed
    # one-second download, nothing more.
    assert velomet.result_json() == r.raw_json
    from velomet import _clib

    stored = json.loads(_clib.lib().velomet_result_json().decode())
    assert list(stored) == EX_MEMBERS
    assert stored["stop"] == "max" and stored["connections"] == 5
    assert stored["loaded_samples"] == 0 and 1000 <= stored["download_ms"] < 1500
    # velomet_run's "download_mbps" is the phase's rate; the other members as stored.
    assert r.download_mbps == stored["download_mbps_phase"]
    mine = json.loads(r.raw_json)
    assert mine == dict({k: stored[k] for k in FIXED_MEMBERS}, download_mbps=r.download_mbps)
    assert reports[-1] == ("complete", 100, r.download_mbps)
    assert [p for p, _, _ in reports].count("complete") == 1


# velomet_run_ex's document as the library writes it (whole, or its fallback text) against
# velomet_run's that run_fixed(on_progress=...) returns; texts hold quotes only escaped.
_EX_TAIL = (',"download_mbps_phase":91.25,"download_bytes":1,"download_ms":2,"loaded_ping_ms":0.0,'
            '"loaded_jitter_ms":0.0,"loaded_samples":0,"stop":"max","connections":5,"servers":[],'
            '"timestamp":"2026-12-25T08:07:27.123Z","error":null,"client_limited":false,'
            '"loaded_samples_ms":[]}')
_CLIENT_TEXT = ('"client":{"ip":"192.0.2.1","isp":"a,\\"download_mbps\\":1,\\"download_mbps_phase'
                '\\":2","asn":"","city":"","country":""}')
FIXED_DOCUMENT_CASES = [
    ("whole",
     '{"engine":"fast.com","download_mbps":95.5,"ping_ms":3.5,"jitter_ms":0.25,"duration_ms":1200,'
     + _CLIENT_TEXT + ',"target_count":5,"status":"complete"' + _EX_TAIL,
     '{"engine":"fast.com","download_mbps":91.25,"ping_ms":3.5,"jitter_ms":0.25,'
     '"duration_ms":1200,' + _CLIENT_TEXT + ',"target_count":5,"status":"complete"}'),
    ("fallback",
     '{"engine":"fast.com","download_mbps":0.00,"ping_ms":0.00,"jitter_ms":0.00,"duration_ms":7,'
     '"client":{"ip":"","isp":"","asn":"","city":"","country":""},"target_count":0,'
     '"status":"error","download_mbps_phase":0.00,"download_bytes":0,"download_ms":0,'
     '"loaded_ping_ms":0.00,"loaded_jitter_ms":0.00,"loaded_samples":0,"stop":"error",'
     '"connections":5,"servers":[],"timestamp":"2026-12-25T08:07:27.123Z","error":{"code":'
     '"internal","message":"Out of memory"},"client_limited":false,"loaded_samples_ms":[]}',
     '{"engine":"fast.com","download_mbps":0.00,"ping_ms":0.00,"jitter_ms":0.00,"duration_ms":7,'
     '"client":{"ip":"","isp":"","asn":"","city":"","country":""},"target_count":0,'
     '"status":"error"}'),
    ("velomet_run's own", '{"engine":"fast.com","download_mbps":1.5,"status":"idle"}',
     '{"engine":"fast.com","download_mbps":1.5,"status":"idle"}'),
    ("not a document", "", ""),
]


@pytest.mark.parametrize("name,given,expected", FIXED_DOCUMENT_CASES,
                         ids=[c[0] for c in FIXED_DOCUMENT_CASES])
def test_fixed_document_from_run_ex(name, given, expected):
    from velomet import _run

    got = _run._fixed_document(given)
    assert got == expected
    if expected:
        json.loads(got)


def test_version_is_the_library_version():
    assert velomet.__version__ == velomet.library_version()


# Each option reaches the run: what the document (or the failure) shows of it. The fake paces
# every connection to 60 Mbit/s, so the rate shows the number of transfers.
OPTION_CASES = [
    ("one connection", dict(connections=1), lambda r: r.connections == 1 and
     40 < r.download_mbps < 70),
    ("three connections", dict(connections=3), lambda r: r.connections == 3 and
     130 < r.download_mbps < 200),
    # "connections" counts the transfers that carried data: two seconds let all eight start.
    ("eight connections", dict(connections=8, max_seconds=2, stable_stop=False),
     lambda r: r.connections == 8),
    (
        "no stable stop runs to max_seconds",
        dict(min_seconds=1, max_seconds=2, stable_stop=False),
        lambda r: r.stop == "max" and 1900 <= r.download_ms <= 3000,
    ),
    (
        "stable stop ends before max_seconds",
        dict(min_seconds=1, max_seconds=8, stable_stop=True),
        lambda r: r.stop == "stable" and 1000 <= r.download_ms < 7500,
    ),
    (
        "min_seconds holds off the stable stop",
        dict(min_seconds=4, max_seconds=8, stable_stop=True),
        lambda r: r.stop == "stable" and 3900 <= r.download_ms < 7500,
    ),
    (
        "loaded latency off",
        dict(loaded_latency=False),
        lambda r: r.loaded_samples == 0 and r.loaded_ping_ms == 0.0 and r.loaded_jitter_ms == 0.0
        and r.loaded_samples_ms == (),
    ),
    (
        "loaded latency on",
        dict(loaded_latency=True),
        lambda r: r.loaded_samples > 0 and r.loaded_ping_ms > 0.0
        and len(r.loaded_samples_ms) == r.loaded_samples
        and all(0 < at < r.duration_ms and ms > 0 for at, ms in r.loaded_samples_ms),
    ),
    ("IPv4 reaches 127.0.0.1", dict(ip_family=4), lambda r: r.complete),
    ("threads by the cores", dict(threads="auto"), lambda r: r.complete),
    ("four threads", dict(threads=4), lambda r: r.complete),
    ("interface lo", dict(interface="lo"), lambda r: r.complete),
]


@pytest.mark.parametrize(
    "options,check", [c[1:] for c in OPTION_CASES], ids=[c[0] for c in OPTION_CASES]
)
def test_option_reaches_the_run(service, options, check):
    kwargs = dict(min_seconds=1, max_seconds=1)
    kwargs.update(options)
    r = velomet.run(**kwargs)
    assert check(r), r


FAILING_OPTION_CASES = [
    ("IPv6 cannot reach 127.0.0.1", dict(ip_family=6), velomet.NetworkError),
    ("no such interface", dict(interface="velomet-none0"), velomet.NetworkError),
]


@pytest.mark.parametrize(
    "options,error", [c[1:] for c in FAILING_OPTION_CASES], ids=[c[0] for c in FAILING_OPTION_CASES]
)
def test_option_that_cannot_work_fails_the_run(service, options, error):
    with pytest.raises(error) as info:
        velomet.run(min_seconds=1, max_seconds=1, **options)
    assert info.value.result is not None and info.value.result.status == "error"


def test_ca_file_option_is_used(service, tmp_path):
    assert velomet.run(min_seconds=1, max_seconds=1, ca_file=service.ca_file).complete
    # A CA that did not sign the fake's certificate: verification must fail.
    key, other = tmp_path / "other-key.pem", tmp_path / "other-ca.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
         "-out", str(other), "-days", "1", "-subj", "/CN=velomet other CA"],
        check=True, capture_output=True, timeout=60,
    )
    with pytest.raises(velomet.TLSError):
        velomet.run(min_seconds=1, max_seconds=1, ca_file=other)


def test_ca_path_option_is_used(service, tmp_path):
    # A directory in OpenSSL's hashed layout, made by openssl's own tool.
    own, other = tmp_path / "own", tmp_path / "other"
    for d in (own, other):
        d.mkdir()
    shutil.copy(service.ca_file, own / "ca.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
         str(tmp_path / "other-key.pem"), "-out", str(other / "ca.pem"), "-days", "1",
         "-subj", "/CN=velomet other CA"],
        check=True, capture_output=True, timeout=60,
    )
    for d in (own, other):
        subprocess.run(["openssl", "rehash", str(d)], check=True, capture_output=True, timeout=60)
    assert velomet.run(min_seconds=1, max_seconds=1, ca_path=own).complete
    with pytest.raises(velomet.TLSError):
        velomet.run(min_seconds=1, max_seconds=1, ca_path=other)
    # A directory without hashed names trusts nothing: refused before any run.
    with pytest.raises(velomet.InvalidOptions) as info:
        velomet.run(min_seconds=1, max_seconds=1, ca_path=tmp_path)
    assert "ca_path" in info.value.message


@pytest.fixture(scope="module")
def some_document(fake_service) -> str:
    """A stored document other than the idle one, for checks that it stays."""
    fake_service("--scenario", "demo").use()
    velomet.run_fixed(1)
    return velomet.result_json()


INVALID_CASES: List[Tuple[str, Dict[str, Any]]] = [
    ("min_seconds", dict(min_seconds=0)),
    ("min_seconds", dict(min_seconds=61, max_seconds=61)),
    ("max_seconds", dict(min_seconds=5, max_seconds=4)),
    ("max_seconds", dict(max_seconds=61)),
    ("connections", dict(connections=0)),
    ("connections", dict(connections=9)),
    ("ip_family", dict(ip_family=5)),
    ("ca_file", dict(ca_file="/nonexistent/velomet-ca.pem")),
    ("max_bytes", dict(max_bytes=-1)),
    ("threads", dict(threads=5)),
    ("threads", dict(threads=-1)),
    ("threads", dict(threads="all")),
    # Caught before the library: values that a C int cannot hold, texts with NUL.
    ("min_seconds", dict(min_seconds=2**32 + 5)),
    ("interface", dict(interface="lo\0x")),
]


@pytest.mark.parametrize("field,options", INVALID_CASES,
                         ids=[f"{f}={list(o.values())[-1]!r}" for f, o in INVALID_CASES])
def test_invalid_option_raises_without_a_run(service, some_document, field, options):
    before = velomet.result_json()
    assert json.loads(before)["status"] != "idle"  # a real run's document
    reports: List[Report] = []
    with pytest.raises(velomet.InvalidOptions) as info:
        velomet.run(on_progress=lambda *a: reports.append(a), **options)
    e = info.value
    assert e.message.startswith(f"Invalid options: {field}"), e.message
    assert e.code == velomet.ErrorCode.INVALID_OPTIONS
    assert e.result is None
    assert reports == []
    assert velomet.result_json() == before


def test_max_bytes_ends_the_download_phase(service):
    cap = 2_000_000
    r = velomet.run(min_seconds=5, max_seconds=10, loaded_latency=False, max_bytes=cap)
    assert r.complete and r.stop == "bytes"
    assert r.download_bytes is not None and cap <= r.download_bytes < cap + 5 * 64 * 1024
    assert r.download_ms is not None and r.download_ms < 5000


def test_option_of_wrong_type_is_a_type_error():
    with pytest.raises(TypeError):
        velomet.run(max_seconds=1.5)  # type: ignore[arg-type]


def phases(reports: List[Report]) -> List[str]:
    out: List[str] = []
    for phase, _, _ in reports:
        if not out or out[-1] != phase:
            out.append(phase)
    return out


@pytest.mark.parametrize("fixed", [False, True], ids=["run", "run_fixed"])
def test_progress_arrives_in_order_from_the_running_thread(service, fixed):
    reports: List[Report] = []
    threads = set()

    def on_progress(phase: str, percent: int, mbps: float) -> None:
        threads.add(threading.get_ident())
        reports.append((phase, percent, mbps))

    if fixed:
        r = velomet.run_fixed(2, on_progress=on_progress)
    else:
        r = velomet.run(min_seconds=1, max_seconds=1, on_progress=on_progress)
    assert phases(reports) == ["resolving", "ping", "download", "complete"]
    percents = [p for _, p, _ in reports]
    assert percents == sorted(percents) and percents[0] == 0
    assert all(isinstance(p, int) and isinstance(m, float) for _, p, m in reports)
    assert all(m == 0.0 for ph, _, m in reports if ph in ("resolving", "ping"))
    assert any(m > 0.0 for ph, _, m in reports if ph == "download")
    assert all(30 <= p <= 99 for ph, p, _ in reports if ph == "download")
    assert reports[-1] == ("complete", 100, pytest.approx(r.download_mbps))
    # The run happens off the main thread, in one thread.
    assert len(threads) == 1 and threading.main_thread().ident not in threads


def test_package_constants_are_the_headers():
    """The package cannot include the C header: its copies of the header's numbers must agree."""
    from velomet import _clib

    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "..", "include", "velomet.h"), encoding="utf-8") as f:
        header = dict(re.findall(r"^#define VELOMET_([A-Z_]+) ([0-9]+)", f.read(), re.M))
    assert _clib.OPTIONS_VERSION == int(header["OPTIONS_VERSION"])
    assert _clib.RUN_DEFAULT_SECONDS == int(header["RUN_DEFAULT_SECONDS"])
    assert _clib.MAX_SECONDS == int(header["MAX_SECONDS"])


# The offsets tests/c/options_layout.h pins on the C struct for each ABI, and the size of
# version 3: version 1 ends with stable_stop, version 2 adds max_bytes, progress and
# progress_user (after 4 bytes of padding on armhf, where a long long is 8-byte aligned),
# version 3 ca_path, responsiveness and threads.
_LAYOUTS = {
    "LP64": ((24, 32, 40, 44, 48, 56, 64, 72, 80, 84), 88),
    "i386": ((20, 24, 28, 32, 36, 44, 48, 52, 56, 60), 64),
    "armhf": ((20, 24, 28, 32, 40, 48, 52, 56, 60, 64), 72),
}


def _abi():
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    if ctypes.sizeof(ctypes.c_void_p) == 8:
        return "LP64"
    if multiarch.startswith("i386-"):
        return "i386"
    if multiarch == "arm-linux-gnueabihf":
        return "armhf"
    pytest.fail(f"no pinned velomet_options layout for {multiarch or 'this ABI'}")


RESPONSIVENESS_MEMBERS = ["responsiveness_rpm", "responsiveness_foreign_rpm",
                          "responsiveness_loaded_rpm", "responsiveness_class",
                          "responsiveness_confidence", "responsiveness_tcp_ms",
                          "responsiveness_tls_ms", "responsiveness_http_ms",
                          "responsiveness_self_ms", "responsiveness_probes"]


def test_responsiveness_fields_equal_the_document(service):
    r = velomet.run(min_seconds=1, max_seconds=4, responsiveness=True)
    assert_fields_equal_document(r, LOADED_MEMBERS + RESPONSIVENESS_MEMBERS)
    assert r.responsiveness_rpm > 0 and r.responsiveness_probes > 0
    assert r.responsiveness_class in ("Poor", "Fair", "Good", "Excellent")
    assert r.responsiveness_confidence in ("low", "medium", "high")


def test_options_mirror_has_the_header_layout():
    from velomet import _clib

    moving, size = _LAYOUTS[_abi()]
    names = ("interface", "ca_file", "loaded_latency", "stable_stop", "max_bytes", "progress",
             "progress_user", "ca_path", "responsiveness", "threads")
    expected = {"version": 0, "min_seconds": 4, "max_seconds": 8, "connections": 12,
                "ip_family": 16, **dict(zip(names, moving))}
    got = {name: getattr(_clib.Options, name).offset for name, _ in _clib.Options._fields_}
    assert got == expected
    assert ctypes.sizeof(_clib.Options) == size
    assert _clib.OPTIONS_VERSION == 3


def test_readme_example(service):
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "..", "README.md"), encoding="utf-8") as f:
        readme = f.read()
    example = readme.split("## Python\n", 1)[1].split("```python\n", 1)[1].split("```", 1)[0]
    # Shortened to a one-second download for the suite.
    assert "velomet.run(max_seconds=10," in example
    example = example.replace("max_seconds=10,", "min_seconds=1, max_seconds=1,")
    code = "import sys, fakes; fakes.use_service(sys.argv[1], sys.argv[2])\n" + example
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))
    p = subprocess.run([sys.executable, "-c", code, service.host_port, service.ca_file],
                       capture_output=True, env=env, timeout=30)
    assert p.returncode == 0, p.stderr
    out = p.stdout.decode()  # bytes: the progress line's carriage returns stay
    assert "\rdownload " in out and "\rcomplete   100%" in out
    last = out.split("\n")[-3:]
    assert re.fullmatch(r"\d+\.\d Mbit/s, ping \d+\.\d ms, Example Fibre", last[0]), last
    assert last[1:] == ["targets in Lisbon PT, Porto PT, Madrid ES, Paris FR, London GB", ""]
