"""The tool's machine-readable outputs: Prometheus text checked by promtool and read back by
prometheus_client's parser, JSON lines followed live, the atomic --output file and the systemd
units. velomet-demo runs against velomet-fake-service on 127.0.0.1 only.

Paths come from the environment ctest sets: VELOMET_DEMO, VELOMET_FAKE_SERVICE,
METRICS_FROM_DOCUMENT, VELOMET_TOOL_DIR (where the real `velomet` is) and VELOMET_SOURCE_DIR.
"""

import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import threading
import time

import pytest
from fake_service_process import FakeService
from prometheus_client.parser import text_string_to_metric_families

DEMO = os.environ["VELOMET_DEMO"]
METRICS_FROM_DOCUMENT = os.environ["METRICS_FROM_DOCUMENT"]
TOOL_DIR = os.environ["VELOMET_TOOL_DIR"]
SOURCE_DIR = os.environ["VELOMET_SOURCE_DIR"]

RUN_LIMIT_S = 60
CLIENT = {"isp": "Example Fibre", "asn": "64500", "country": "PT", "city": "Lisbon"}


@pytest.fixture(scope="module")
def service():
    """The fake service on an ephemeral loopback port: (host:port, CA file)."""
    svc = FakeService("--scenario", "bench", "--pace-mbps-per-conn", "40")
    yield svc.host_port, svc.ca_file
    svc.stop()


def closed_port():
    """A loopback port where nothing listens, for runs that must fail."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"127.0.0.1:{s.getsockname()[1]}"


def demo_args(service, *args):
    return [DEMO, "--service", service[0], "--ca", service[1], *args]


def wait_for_line(stream, word, deadline):
    """Reads `stream` until a line containing `word`; False at EOF or after `deadline`."""
    while time.monotonic() < deadline:
        line = stream.readline()
        if not line:
            return False
        if word in line:
            return True
    return False


# How each kind of run is made: flags, which service, exit status, the document's status.
RUNS = {
    "complete": (["-t", "1"], "fake", 0, "complete"),
    "failed": (["-t", "1"], "closed", 1, "error"),
    "cancelled": (["--min", "20", "--max", "30"], "fake", 130, "cancelled"),
}


def run_kind(service, kind, *flags):
    """Runs the demo for a complete, failed or cancelled run; returns (status, stdout, stderr)."""
    run_flags, where, _, _ = RUNS[kind]
    svc = service if where == "fake" else (closed_port(), service[1])
    args = demo_args(svc, *run_flags, *flags)
    if kind != "cancelled":
        p = subprocess.run(args, capture_output=True, text=True, timeout=RUN_LIMIT_S)
        return p.returncode, p.stdout, p.stderr
    # Cancelled once the download has begun, as Ctrl-C would; stderr names each phase.
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert wait_for_line(p.stderr, "download:", time.monotonic() + RUN_LIMIT_S)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=RUN_LIMIT_S)
    finally:
        p.kill()
        p.wait()
    return p.returncode, out, err


def promtool_check(text):
    p = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                       text=True, timeout=30)
    assert p.returncode == 0, f"promtool: {p.stdout}{p.stderr}\n{text}"


def samples(text):
    """{(name, sorted labels): value}, each family with HELP and TYPE gauge."""
    found = {}
    for family in text_string_to_metric_families(text):
        assert family.type == "gauge", family
        assert family.documentation, family
        for s in family.samples:
            key = (s.name, tuple(sorted(s.labels.items())))
            assert key not in found, key
            found[key] = s.value
    return found


def metrics_of(document, timestamp):
    p = subprocess.run([METRICS_FROM_DOCUMENT, repr(timestamp)], input=document.encode(),
                       capture_output=True, timeout=30)
    assert p.returncode == 0, p.stderr
    return p.stdout.decode()


def expected_samples(doc, timestamp):
    """What the document says, in base units; measured values for a complete run only."""
    want = {
        ("velomet_run_success", ()): 1.0 if doc["status"] == "complete" else 0.0,
        ("velomet_last_run_timestamp_seconds", ()): timestamp,
        ("velomet_run_duration_seconds", ()): doc["duration_ms"] / 1000.0,
    }
    if doc["status"] == "complete":
        idle, loaded = (("state", "idle"),), (("state", "loaded"),)
        want[("velomet_download_bytes_per_second", ())] = doc["download_mbps"] * 125000.0
        want[("velomet_download_phase_bytes_per_second", ())] = (
            doc["download_mbps_phase"] * 125000.0)
        want[("velomet_download_bytes", ())] = float(doc["download_bytes"])
        want[("velomet_latency_seconds", idle)] = doc["ping_ms"] / 1000.0
        want[("velomet_jitter_seconds", idle)] = doc["jitter_ms"] / 1000.0
        if doc["loaded_samples"] > 0:
            want[("velomet_latency_seconds", loaded)] = doc["loaded_ping_ms"] / 1000.0
            want[("velomet_jitter_seconds", loaded)] = doc["loaded_jitter_ms"] / 1000.0
    client = {k: doc["client"][k] for k in ("isp", "asn", "country", "city")}
    if any(client.values()):
        want[("velomet_info", tuple(sorted(client.items())))] = 1.0
    return want


class TestMetrics:
    @pytest.mark.parametrize("kind", RUNS)
    def test_document_of_a_run_converts_to_its_values(self, service, kind):
        status, out, err = run_kind(service, kind, "--json")
        assert status == RUNS[kind][2], err
        doc = json.loads(out)
        assert doc["status"] == RUNS[kind][3]
        timestamp = 1798000000.125
        text = metrics_of(out, timestamp)
        promtool_check(text)
        assert samples(text) == pytest.approx(expected_samples(doc, timestamp), rel=1e-12)
        if kind == "complete":
            # The samples behind the loaded figures exist in a complete default run.
            assert ("velomet_latency_seconds", (("state", "loaded"),)) in samples(text)

    # stdout for one kind, --output for the others: the systemd unit uses the file.
    @pytest.mark.parametrize("kind,via_file",
                             [("complete", False), ("failed", True), ("cancelled", True)])
    def test_tool_writes_valid_metrics(self, service, tmp_path, kind, via_file):
        target = tmp_path / "velomet.prom"
        flags = ["--format", "openmetrics" if via_file else "prometheus"]
        if via_file:
            flags += ["--output", str(target)]
        before = time.time()
        status, out, err = run_kind(service, kind, *flags)
        after = time.time()
        assert status == RUNS[kind][2], err
        if via_file:
            assert out == ""
            text = target.read_text()
        else:
            text = out
        promtool_check(text)
        found = samples(text)
        assert found[("velomet_run_success", ())] == (1.0 if kind == "complete" else 0.0)
        assert before - 0.01 <= found[("velomet_last_run_timestamp_seconds", ())] <= after + 0.01
        assert (found.get(("velomet_download_bytes_per_second", ()), 0) > 0) == (kind == "complete")
        if kind != "failed":
            assert found[("velomet_info", tuple(sorted(CLIENT.items())))] == 1.0

    @pytest.mark.parametrize("value", [
        'Fibre "Quoted" Net',
        "Back\\slash\\",
        "two\nlines",
        "S\u00e3o Miguel \u00d1 \u6771\u4eac \U0001f600",
        '\\"\n\\n',
        "",
    ])
    def test_label_values_survive(self, value):
        doc = {"engine": "fast.com", "download_mbps": 12.5, "ping_ms": 3.25, "jitter_ms": 0.5,
               "duration_ms": 6200,
               "client": {"ip": "198.51.100.1", "isp": value, "asn": "64500", "city": value,
                          "country": "PT"},
               "target_count": 1, "status": "complete", "download_mbps_phase": 11.0,
               "download_bytes": 7812500, "download_ms": 5000, "loaded_ping_ms": 9.75,
               "loaded_jitter_ms": 1.5, "loaded_samples": 20, "stop": "stable",
               "connections": 5, "servers": [{"city": value, "country": "PT"}]}
        text = metrics_of(json.dumps(doc, ensure_ascii=False), 1.5)
        promtool_check(text)
        found = samples(text)
        assert found == expected_samples(doc, 1.5)
        info = [dict(labels) for name, labels in found if name == "velomet_info"]
        assert info == [{"isp": value, "asn": "64500", "country": "PT", "city": value}]

    @pytest.mark.parametrize("document", ["", "not json", "[1,2]", '{"status":"complete"'])
    def test_unreadable_document_still_reports_failure(self, document):
        text = metrics_of(document, 2.0)
        promtool_check(text)
        assert samples(text) == {("velomet_run_success", ()): 0.0,
                                 ("velomet_last_run_timestamp_seconds", ()): 2.0}


class TestJsonLines:
    REPORT_KEYS = {"phase", "percent", "mbps", "elapsed_s"}
    FINAL = {"complete": "complete", "failed": "error", "cancelled": "cancelled"}

    @pytest.mark.parametrize("kind", RUNS)
    def test_reports_in_order_then_the_document(self, service, kind):
        status, out, err = run_kind(service, kind, "--jsonl")
        assert status == RUNS[kind][2], err
        lines = out.splitlines()
        assert out.endswith("\n") and len(lines) >= 3, out
        reports = [json.loads(line) for line in lines[:-1]]
        doc = json.loads(lines[-1])
        assert doc["status"] == RUNS[kind][3] and "engine" in doc
        for r in reports:
            assert set(r) == self.REPORT_KEYS, r
        phases = [r["phase"] for r in reports]
        runs = [p for i, p in enumerate(phases) if i == 0 or phases[i - 1] != p]
        final = self.FINAL[kind]
        assert runs[-1] == final and phases.count(final) == 1, phases
        order = ["resolving", "ping", "download"]
        assert runs[:-1] == order[:len(runs) - 1], phases
        if kind != "failed":
            assert runs[:-1] == order, phases
        body = reports[:-1]
        assert all(a["percent"] <= b["percent"] for a, b in zip(body, body[1:])), phases
        assert all(a["elapsed_s"] <= b["elapsed_s"] for a, b in zip(reports, reports[1:]))
        assert all(r["mbps"] == 0 for r in reports if r["phase"] in ("resolving", "ping"))
        if kind == "complete":
            assert reports[-1]["percent"] == 100
            assert reports[-1]["mbps"] == pytest.approx(doc["download_mbps"], abs=0.001)
            assert any(r["mbps"] > 0 for r in reports if r["phase"] == "download")

    def test_lines_arrive_while_the_run_goes(self, service):
        p = subprocess.Popen(demo_args(service, "-t", "2", "--jsonl", "--no-progress"),
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        arrivals = []
        try:
            for line in p.stdout:
                arrivals.append((time.monotonic(), json.loads(line)))
            assert p.wait(timeout=RUN_LIMIT_S) == 0
        finally:
            p.kill()
            p.wait()
        first_download = next(t for t, r in arrivals if r.get("phase") == "download")
        # A block-buffered pipe would deliver everything at exit.
        assert arrivals[-1][0] - first_download > 1.0


class TestOutputFile:
    def test_reader_never_sees_a_partial_file(self, service, tmp_path):
        target = tmp_path / "velomet.prom"
        doc = json.dumps({"status": "complete", "duration_ms": 1000, "download_mbps": 1.0,
                          "ping_ms": 1.0, "jitter_ms": 1.0,
                          "client": {"isp": "x" * 3000, "asn": "", "city": "", "country": ""}})
        expected = metrics_of(doc, 3.0)
        stop = threading.Event()
        seen = {"reads": 0, "bad": []}

        def reader():
            while not stop.is_set():
                try:
                    text = target.read_text()
                except FileNotFoundError:
                    continue
                seen["reads"] += 1
                whole = text == expected or (
                    text.startswith("# HELP velomet_run_success") and text.endswith("} 1\n"))
                if not whole:
                    seen["bad"].append(text[-80:])

        thread = threading.Thread(target=reader)
        thread.start()
        try:
            # The helper replaces the file as fast as it can, then whole runs of the tool do.
            p = subprocess.run([METRICS_FROM_DOCUMENT, "3.0", "--output", str(target), "500"],
                               input=doc.encode(), capture_output=True, timeout=60)
            assert p.returncode == 0, p.stderr
            for _ in range(2):
                status, _, err = run_kind(service, "complete", "--format", "openmetrics",
                                          "--output", str(target))
                assert status == 0, err
        finally:
            stop.set()
            thread.join()
        assert seen["bad"] == []
        assert seen["reads"] > 100
        assert [f.name for f in tmp_path.iterdir()] == ["velomet.prom"]
        assert stat.S_IMODE(target.stat().st_mode) == 0o644

    def test_file_is_mode_0644_whatever_the_umask_and_replaces_a_read_only_one(self, tmp_path):
        target = tmp_path / "m.prom"
        target.write_text("old\n")
        target.chmod(0o400)
        old_umask = os.umask(0o077)
        try:
            p = subprocess.run([METRICS_FROM_DOCUMENT, "4.0", "--output", str(target), "1"],
                               input=b"{}", capture_output=True, timeout=30)
        finally:
            os.umask(old_umask)
        assert p.returncode == 0, p.stderr
        assert stat.S_IMODE(target.stat().st_mode) == 0o644
        assert target.read_text().startswith("# HELP velomet_run_success")

    def test_failed_write_leaves_no_temporary_file(self, tmp_path):
        # A directory in the way of the rename: the write fails after the temporary file exists.
        target = tmp_path / "busy.prom"
        target.mkdir()
        (target / "keep").write_text("")
        p = subprocess.run([METRICS_FROM_DOCUMENT, "5.0", "--output", str(target), "1"],
                           input=b"{}", capture_output=True, timeout=30)
        assert p.returncode == 1
        assert b"busy.prom" in p.stderr
        assert sorted(f.name for f in tmp_path.iterdir()) == ["busy.prom"]

    def test_tool_reports_a_file_it_cannot_replace(self, service, tmp_path):
        target = tmp_path / "busy.prom"
        target.mkdir()
        (target / "keep").write_text("")
        status, out, err = run_kind(service, "complete", "--json", "--output", str(target))
        assert status == 1
        assert out == "" and f"cannot write {target}" in err, err
        assert sorted(f.name for f in tmp_path.iterdir()) == ["busy.prom"]

    def test_service_command_writes_metrics(self, service, tmp_path):
        """The unit's own command line, run by the demo build with the file put elsewhere."""
        text = unit_text("velomet-textfile.service.in")
        command = re.search(r"^ExecStart=@VELOMET_BINDIR@/velomet (.*)$", text, re.M).group(1)
        args = command.split()
        out_at = args.index("--output") + 1
        assert args[out_at] == "/var/lib/prometheus/node-exporter/velomet.prom"
        args[out_at] = str(tmp_path / "velomet.prom")
        p = subprocess.run(demo_args(service, "-t", "1", *args), capture_output=True, text=True,
                           timeout=RUN_LIMIT_S)
        assert p.returncode == 0, p.stderr
        assert p.stdout == ""
        promtool_check((tmp_path / "velomet.prom").read_text())


def unit_text(name):
    with open(os.path.join(SOURCE_DIR, "contrib", "systemd", name), encoding="utf-8") as f:
        return f.read()


class TestSystemdUnits:
    def test_units_pass_systemd_analyze_verify(self, tmp_path):
        if not shutil.which("systemd-analyze"):
            pytest.skip("systemd-analyze is not installed: the units were not verified")
        # As installed, with ExecStart pointing at a tool that exists.
        service = unit_text("velomet-textfile.service.in").replace("@VELOMET_BINDIR@", TOOL_DIR)
        (tmp_path / "velomet-textfile.service").write_text(service)
        (tmp_path / "velomet-textfile.timer").write_text(unit_text("velomet-textfile.timer"))
        # --man=no: the manual page is not installed in a build tree.
        p = subprocess.run(["systemd-analyze", "verify", "--man=no",
                            str(tmp_path / "velomet-textfile.service"),
                            str(tmp_path / "velomet-textfile.timer")],
                           capture_output=True, text=True, timeout=60)
        assert p.returncode == 0 and p.stderr == "" and p.stdout == "", p.stdout + p.stderr
