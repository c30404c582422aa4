"""The tool's machine-readable outputs: Prometheus text checked by promtool and read back by
prometheus_client's parser, OpenMetrics read by prometheus_client's OpenMetrics parser, CSV and
TSV read back by Python's csv module, JSON lines followed live, the atomic --output file, quiet
cron-style runs and the systemd units. velomet-demo runs against velomet-fake-service on
loopback only.

Paths come from the environment ctest sets: VELOMET_DEMO, VELOMET_FAKE_SERVICE,
METRICS_FROM_DOCUMENT, VELOMET_TOOL_DIR (where the real `velomet` is) and VELOMET_SOURCE_DIR.
"""

import csv
import io
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest
from fake_service_process import FakeService, closed_port
from prometheus_client.openmetrics.parser import (
    text_string_to_metric_families as openmetrics_families)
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
    # The cancelled run waits for the download phase's line, which only --progress yes prints
    # without a terminal.
    extra = ["--progress", "yes"] if kind == "cancelled" else []
    args = demo_args(svc, *run_flags, *extra, *flags)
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


def samples(text, flavour="prometheus"):
    """{(name, sorted labels): value}, each family with HELP and TYPE gauge. OpenMetrics text
    ends with # EOF and names a unit where its name ends in one."""
    found = {}
    if flavour == "openmetrics":
        assert text.endswith("\n# EOF\n"), text[-200:]
        families = list(openmetrics_families(text))
        for family in families:
            suffix = next((u for u in ("bytes_per_second", "seconds", "bytes")
                           if family.name.endswith("_" + u)), "")
            assert family.unit == suffix, family
    else:
        families = list(text_string_to_metric_families(text))
    for family in families:
        assert family.type == "gauge", family
        assert family.documentation, family
        for s in family.samples:
            key = (s.name, tuple(sorted(s.labels.items())))
            assert key not in found, key
            found[key] = s.value
    return found


def metrics_of(document, timestamp, *flags):
    p = subprocess.run([METRICS_FROM_DOCUMENT, *flags, repr(timestamp)], input=document.encode(),
                       capture_output=True, timeout=30)
    assert p.returncode == 0, p.stderr
    return p.stdout.decode()


def expected_samples(doc, timestamp, last_success=None):
    """What the document says, in base units; measured values for a complete run only."""
    want = {
        ("velomet_run_success", ()): 1.0 if doc["status"] == "complete" else 0.0,
        ("velomet_last_run_timestamp_seconds", ()): timestamp,
        ("velomet_run_duration_seconds", ()): doc["duration_ms"] / 1000.0,
    }
    if doc["status"] == "complete":
        last_success = timestamp
    if last_success is not None:
        want[("velomet_last_success_timestamp_seconds", ())] = last_success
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
        if "bufferbloat_grade" in doc:
            grades = ["A+", "A", "B", "C", "D", "F"]
            want[("velomet_bufferbloat_grade", ())] = float(grades.index(doc["bufferbloat_grade"]))
    client = {k: doc["client"][k] for k in ("isp", "asn", "country", "city")}
    if any(client.values()):
        want[("velomet_info", tuple(sorted(client.items())))] = 1.0
    return want


FLAVOURS = ["prometheus", "openmetrics"]


def check_metrics(text, flavour):
    """The text passes its format's checker; returns its samples."""
    if flavour == "prometheus":
        promtool_check(text)
    return samples(text, flavour)


class TestMetrics:
    @pytest.mark.parametrize("flavour", FLAVOURS)
    @pytest.mark.parametrize("kind", RUNS)
    def test_document_of_a_run_converts_to_its_values(self, service, kind, flavour):
        status, out, err = run_kind(service, kind, "--json")
        assert status == RUNS[kind][2], err
        doc = json.loads(out)
        assert doc["status"] == RUNS[kind][3]
        timestamp = 1798000000.125
        flags = ["--openmetrics"] if flavour == "openmetrics" else []
        # A failed run carries the last success over; a complete one is its own.
        flags += ["--last-success", "1797990000.5"]
        text = metrics_of(out, timestamp, *flags)
        found = check_metrics(text, flavour)
        assert found == pytest.approx(expected_samples(doc, timestamp, 1797990000.5), rel=1e-12)
        if kind == "complete":
            # The samples behind the loaded figures exist in a complete default run.
            assert ("velomet_latency_seconds", (("state", "loaded"),)) in found

    # stdout for one kind, --output for the others: the systemd unit uses the file.
    @pytest.mark.parametrize("flavour", FLAVOURS)
    @pytest.mark.parametrize("kind,via_file",
                             [("complete", False), ("failed", True), ("cancelled", True)])
    def test_tool_writes_valid_metrics(self, service, tmp_path, kind, via_file, flavour):
        target = tmp_path / "velomet.prom"
        flags = ["--format", flavour]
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
        found = check_metrics(text, flavour)
        assert found[("velomet_run_success", ())] == (1.0 if kind == "complete" else 0.0)
        assert before - 0.01 <= found[("velomet_last_run_timestamp_seconds", ())] <= after + 0.01
        assert (found.get(("velomet_download_bytes_per_second", ()), 0) > 0) == (kind == "complete")
        # No file replaced, so a run that did not complete has no last success to carry.
        assert (("velomet_last_success_timestamp_seconds", ()) in found) == (kind == "complete")
        if kind != "failed":
            assert found[("velomet_info", tuple(sorted(CLIENT.items())))] == 1.0

    @pytest.mark.parametrize("flavour", FLAVOURS)
    def test_failed_run_carries_the_last_success_over(self, service, tmp_path, flavour):
        target = tmp_path / "velomet.prom"
        key = ("velomet_last_success_timestamp_seconds", ())
        status, _, err = run_kind(service, "complete", "--format", flavour, "--output", str(target))
        assert status == 0, err
        first = check_metrics(target.read_text(), flavour)
        assert first[key] == first[("velomet_last_run_timestamp_seconds", ())]
        for kind in ("failed", "cancelled"):
            status, _, err = run_kind(service, kind, "--format", flavour, "--output", str(target))
            assert status == RUNS[kind][2], err
            later = check_metrics(target.read_text(), flavour)
            assert later[("velomet_run_success", ())] == 0.0
            assert later[key] == first[key]
            assert later[("velomet_last_run_timestamp_seconds", ())] > first[key]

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
        assert samples(metrics_of(json.dumps(doc, ensure_ascii=False), 1.5, "--openmetrics"),
                       "openmetrics") == found
        info = [dict(labels) for name, labels in found if name == "velomet_info"]
        assert info == [{"isp": value, "asn": "64500", "country": "PT", "city": value}]

    @pytest.mark.parametrize("document", ["", "not json", "[1,2]", '{"status":"complete"'])
    def test_unreadable_document_still_reports_failure(self, document):
        text = metrics_of(document, 2.0)
        promtool_check(text)
        assert samples(text) == {("velomet_run_success", ()): 0.0,
                                 ("velomet_last_run_timestamp_seconds", ()): 2.0}


def rfc3339_utc(text):
    """Seconds since the epoch of "2026-12-25T08:07:27.123Z"; fails on any other form."""
    m = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z", text)
    assert m, text
    import calendar
    y, mo, d, h, mi, sec, ms = (int(g) for g in m.groups())
    return calendar.timegm((y, mo, d, h, mi, sec)) + ms / 1000.0


class TestJsonLines:
    REPORT_KEYS = ["type", "time", "phase", "percent", "mbps"]
    FINAL = {"complete": "complete", "failed": "error", "cancelled": "cancelled"}

    @pytest.mark.parametrize("kind", RUNS)
    def test_reports_in_order_then_the_document(self, service, kind):
        status, out, err = run_kind(service, kind, "--jsonl")
        assert status == RUNS[kind][2], err
        lines = out.splitlines()
        assert out.endswith("\n") and len(lines) >= 3, out
        before = time.time()
        before_result = [json.loads(line) for line in lines[:-1]]
        doc = json.loads(lines[-1])
        # Progress lines, then one latency line per sample the document lists, then the result.
        kinds = [r["type"] for r in before_result]
        latency = [r for r in before_result if r["type"] == "latency"]
        assert kinds == ["progress"] * (len(kinds) - len(latency)) + ["latency"] * len(latency)
        listed = doc["loaded_samples_ms"]
        assert len(latency) == len(listed) == doc["loaded_samples"]
        if kind == "complete":
            assert listed, doc
        started = rfc3339_utc(doc["timestamp"])
        for line, (at, ms) in zip(latency, listed):
            assert list(line) == ["type", "time", "ms"], line
            assert type(line["ms"]) is float and line["ms"] == ms > 0
            # The tool's clock at the call, the library's at the run's start: a moment apart.
            assert rfc3339_utc(line["time"]) == pytest.approx(started + at / 1000, abs=0.05)
        reports = before_result[:len(before_result) - len(latency)]
        assert doc["status"] == RUNS[kind][3] and "engine" in doc
        # The document is the result line's body after its type and time.
        assert list(doc)[:2] == ["type", "time"] and doc["type"] == "result", lines[-1]
        assert lines[-1].startswith('{"type":"result","time":"')
        for r in reports:
            assert list(r) == self.REPORT_KEYS and r["type"] == "progress", r
        times = [rfc3339_utc(r["time"]) for r in reports] + [rfc3339_utc(doc["time"])]
        assert all(a <= b for a, b in zip(times, times[1:])), times
        assert before - RUN_LIMIT_S < times[0] and times[-1] <= before + 0.01
        # The samples were taken during the download: written after it, timed within it.
        download = [rfc3339_utc(r["time"]) for r in reports if r["phase"] == "download"]
        for line in latency:
            assert download[0] - 0.05 <= rfc3339_utc(line["time"]) <= times[-2], line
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
        assert all(r["mbps"] == 0 for r in reports if r["phase"] in ("resolving", "ping"))
        if kind == "complete":
            assert reports[-1]["percent"] == 100
            assert reports[-1]["mbps"] == pytest.approx(doc["download_mbps"], abs=0.001)
            assert any(r["mbps"] > 0 for r in reports if r["phase"] == "download")

    def test_report_draws_each_latency_line(self, service, tmp_path):
        p = subprocess.run(demo_args(service, "--min", "2", "--max", "2", "--jsonl"),
                           capture_output=True, text=True, timeout=RUN_LIMIT_S)
        assert p.returncode == 0, p.stderr
        out = p.stdout
        latency = [line for line in out.splitlines() if '"type":"latency"' in line]
        assert len(latency) >= 4, out
        (tmp_path / "run.jsonl").write_text(out)
        env = {**os.environ, "PYTHONPATH": os.path.join(SOURCE_DIR, "python")}
        p = subprocess.run([sys.executable, "-m", "velomet.report", str(tmp_path / "run.jsonl"),
                            "-o", str(tmp_path / "run.html")], capture_output=True, text=True,
                           env=env, timeout=RUN_LIMIT_S)
        assert p.returncode == 0, p.stderr
        page = (tmp_path / "run.html").read_text()
        assert 'id="run-chart"' in page
        assert page.count('<circle class="point loaded-sample"') == len(latency)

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
                    text.startswith("# HELP velomet_run_success")
                    and text.endswith("} 1\n# EOF\n"))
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

    def test_tool_refuses_a_directory_before_the_run(self, service, tmp_path):
        target = tmp_path / "busy.prom"
        target.mkdir()
        (target / "keep").write_text("")
        started = time.monotonic()
        status, out, err = run_kind(service, "complete", "--json", "--output", str(target))
        assert status == 2
        assert out == "" and err.startswith(f"velomet-demo: --output: is a directory: {target}\n")
        assert time.monotonic() - started < 1.0  # no run of a second took place
        assert sorted(f.name for f in tmp_path.iterdir()) == ["busy.prom"]

    @pytest.mark.parametrize("flavour", FLAVOURS)
    def test_cron_run_leaves_stderr_empty(self, service, tmp_path, flavour):
        """As cron runs it: no terminal anywhere, only the file says anything."""
        target = tmp_path / "velomet.prom"
        p = subprocess.run(demo_args(service, "-t", "1", "--format", flavour,
                                     "--output", str(target)),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_LIMIT_S,
                           start_new_session=True)
        assert p.returncode == 0, p.stderr
        assert p.stdout == b"" and p.stderr == b""
        assert check_metrics(target.read_text(), flavour)[("velomet_run_success", ())] == 1.0

    def test_full_disk_keeps_the_old_file(self, service, tmp_path):
        """A write that fails for want of space says so, keeps the old file, leaves no other."""
        if os.geteuid() != 0 or not shutil.which("unshare"):
            pytest.skip("needs root for a small tmpfs in a mount namespace")
        disk = tmp_path / "disk"
        disk.mkdir()
        # The tool runs inside a private mount namespace, on a 64 kB tmpfs filled to the brim.
        script = (
            'set -e; mount -t tmpfs -o size=64k tmpfs "$1"; shift; '
            'printf "old\\n" > "$1/velomet.prom"; '
            'dd if=/dev/zero of="$1/fill" bs=4k 2>/dev/null || true; dir=$1; shift; '
            'rc=0; "$@" || rc=$?; echo "rc=$rc"; '
            'cat "$dir/velomet.prom"; ls -A "$dir"')
        args = demo_args(service, "-t", "1", "--format", "prometheus",
                         "--output", str(disk / "velomet.prom"))
        p = subprocess.run(["unshare", "--mount", "sh", "-c", script, "sh", str(disk), str(disk),
                            *args], capture_output=True, text=True, timeout=RUN_LIMIT_S)
        if "mount:" in p.stderr and "rc=" not in p.stdout:
            pytest.skip("cannot mount a tmpfs here: " + p.stderr)
        assert p.stdout.splitlines() == ["rc=1", "old", "fill", "velomet.prom"], p.stdout + p.stderr
        assert p.stderr == (f"velomet-demo: cannot write {disk / 'velomet.prom'}: "
                            "No space left on device\n")

    def test_service_command_writes_metrics(self, service, tmp_path):
        """The unit's own command line, run by the demo build with the file put elsewhere."""
        text = unit_text("velomet-textfile.service.in")
        command = re.search(r"^ExecStart=@VELOMET_BINDIR@/velomet (.*)$", text, re.M).group(1)
        # VELOMET_ARGS is empty unless /etc/default/velomet sets it: systemd drops the word.
        args = [a for a in command.split() if a != "$VELOMET_ARGS"]
        out_at = args.index("--output") + 1
        assert args[out_at] == "/var/lib/prometheus/node-exporter/velomet.prom"
        args[out_at] = str(tmp_path / "velomet.prom")
        log_at = args.index("--log") + 1
        assert args[log_at] == "/var/lib/velomet/history.jsonl"
        args[log_at] = str(tmp_path / "history.jsonl")
        p = subprocess.run(demo_args(service, "-t", "1", *args), capture_output=True, text=True,
                           timeout=RUN_LIMIT_S)
        assert p.returncode == 0, p.stderr
        assert p.stdout == ""
        promtool_check((tmp_path / "velomet.prom").read_text())
        assert json.loads((tmp_path / "history.jsonl").read_text())["status"] == "complete"


class TestRunLog:
    """--log: one whole JSON line per run, on top of the chosen output, under flock."""

    def test_every_run_is_one_line_beside_the_format(self, service, tmp_path):
        log = tmp_path / "history.jsonl"
        os.umask(0o077)
        try:
            for kind in RUNS:
                status, out, err = run_kind(service, kind, "--format", "csv", "--log", str(log))
                assert status == RUNS[kind][2], err
                assert len(read_table(out, False)) == 1, out  # the CSV is still printed
                assert "cannot log" not in err
        finally:
            os.umask(0o022)
        assert stat.S_IMODE(log.stat().st_mode) == 0o644
        lines = log.read_text(encoding="utf-8").split("\n")
        assert lines[-1] == "" and len(lines) == len(RUNS) + 1, lines
        docs = [json.loads(line) for line in lines[:-1]]
        assert [d["status"] for d in docs] == [r[3] for r in RUNS.values()]
        assert docs[0]["error"] is None and docs[0]["download_mbps"] > 0
        assert [d["error"]["code"] for d in docs[1:]] == ["network", "cancelled"]
        assert all("timestamp" in d for d in docs)

    def test_parallel_runs_write_whole_lines(self, service, tmp_path):
        log = tmp_path / "history.jsonl"
        log.write_text('{"status":"complete","old":true}\n' + '{"torn":')
        procs = [subprocess.Popen(demo_args(service, "-t", "1", "--format", "json", "--log",
                                            str(log)), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE) for _ in range(3)]
        for p in procs:
            _, err = p.communicate(timeout=RUN_LIMIT_S)
            assert p.returncode == 0, err
        lines = log.read_text(encoding="utf-8").split("\n")
        # A file left with half a line gets the new lines on lines of their own.
        assert lines[0] == '{"status":"complete","old":true}' and lines[1] == '{"torn":'
        assert [json.loads(line)["status"] for line in lines[2:-1]] == ["complete"] * 3
        assert lines[-1] == ""

    @pytest.mark.parametrize("held_s,status", [(1.0, 0), (None, 1)], ids=["released", "held"])
    def test_locked_log_waits_a_bounded_time(self, service, tmp_path, held_s, status):
        import fcntl
        log = tmp_path / "history.jsonl"
        log.write_text('{"old":1}\n')
        holder = open(log, "a")
        fcntl.flock(holder, fcntl.LOCK_EX)
        releaser = threading.Timer(held_s, holder.close) if held_s else None
        try:
            p = subprocess.Popen(demo_args(service, "-t", "1", "--format", "json", "--log",
                                           str(log)), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
            if releaser:
                releaser.start()
            out, err = p.communicate(timeout=RUN_LIMIT_S)
        finally:
            if releaser:
                releaser.join()
            holder.close()
        assert p.returncode == status, err
        assert json.loads(out)["status"] == "complete"  # the output does not depend on the log
        lines = log.read_text().splitlines()
        if status == 0:
            assert err == "" and len(lines) == 2 and json.loads(lines[1])["status"] == "complete"
        else:
            assert err == (f"velomet-demo: cannot log to {log}: locked by another process: "
                           "Resource temporarily unavailable\n")
            assert lines == ['{"old":1}']

    def test_full_disk_leaves_no_torn_line(self, service, tmp_path):
        """The line starts in the log's last page and runs out of room: it comes out again."""
        if os.geteuid() != 0 or not shutil.which("unshare"):
            pytest.skip("needs root for a small tmpfs in a mount namespace")
        disk = tmp_path / "disk"
        disk.mkdir()
        old = '{"status":"complete","pad":"' + "x" * (4096 - 200 - 30) + '"}\n'
        (tmp_path / "old.jsonl").write_text(old)
        # $0 the log, $1 the tmpfs, $2 the old log's copy, then the tool's command line.
        script = ('set -e; mount -t tmpfs -o size=64k tmpfs "$1"; cp "$2" "$0"; '
                  'dd if=/dev/zero of="$1/fill" bs=4k 2>/dev/null || true; shift 2; '
                  'rc=0; "$@" || rc=$?; echo "rc=$rc"; cat "$0"')
        log = disk / "history.jsonl"
        args = demo_args(service, "-t", "1", "--format", "json", "--log", str(log))
        p = subprocess.run(["unshare", "--mount", "sh", "-c", script, str(log), str(disk),
                            str(tmp_path / "old.jsonl"), *args],
                           capture_output=True, text=True, timeout=RUN_LIMIT_S)
        if "mount:" in p.stderr and "rc=" not in p.stdout:
            pytest.skip("cannot mount a tmpfs here: " + p.stderr)
        result, rc, rest = p.stdout.partition("rc=1\n")
        assert rc and json.loads(result)["status"] == "complete", p.stdout + p.stderr
        assert rest == old, rest[-300:]
        assert p.stderr == (f"velomet-demo: cannot log to {log}: cannot append: "
                            "No space left on device\n")


COLUMNS = ["timestamp", "status", "download_mbps", "download_mbps_phase", "ping_ms",
           "jitter_ms", "loaded_ping_ms", "loaded_jitter_ms", "download_bytes", "duration_ms",
           "stop", "connections", "client_ip", "isp", "asn", "city", "country", "servers",
           "error_code", "error_message", "bufferbloat_grade", "responsiveness_rpm",
           "responsiveness_foreign_rpm", "responsiveness_loaded_rpm", "responsiveness_class",
           "responsiveness_confidence", "responsiveness_probes"]
AWKWARD_ISP = 'Fibre, "Quoted" & S\u00e3o Jo\u00e3o \u6771\u4eac'
AWKWARD_CITY = "Ponta Delgada, A\u00e7ores"


@pytest.fixture(scope="module")
def awkward_service():
    """A service whose client texts hold commas, quotes and UTF-8."""
    svc = FakeService("--scenario", "bench", "--pace-mbps-per-conn", "40",
                      "--client-isp", AWKWARD_ISP, "--client-city", AWKWARD_CITY)
    yield svc.host_port, svc.ca_file
    svc.stop()


def read_table(text, tsv):
    if tsv:
        return list(csv.reader(io.StringIO(text), delimiter="\t", quoting=csv.QUOTE_NONE))
    return list(csv.reader(io.StringIO(text, newline="")))


def expect_record(row, doc, started, ended):
    """One record holds the document's values, column by column."""
    got = dict(zip(COLUMNS, row))
    assert len(row) == len(COLUMNS), row
    assert started - 0.01 <= rfc3339_utc(got["timestamp"]) <= ended
    if "timestamp" in doc:
        assert got["timestamp"] == doc["timestamp"]
    for key in ("download_mbps", "download_mbps_phase", "ping_ms", "jitter_ms",
                "loaded_ping_ms", "loaded_jitter_ms", "download_bytes", "duration_ms",
                "connections"):
        assert float(got[key]) == doc[key], key
    assert got["status"] == doc["status"] and got["stop"] == doc["stop"]
    client = doc["client"]
    assert [got["client_ip"], got["isp"], got["asn"], got["city"], got["country"]] == [
        client["ip"], client["isp"], client["asn"], client["city"], client["country"]]
    assert got["servers"] == ";".join(f"{s['city']} {s['country']}" for s in doc["servers"])
    return got


def shown_text(text):
    """A text as the tool shows it: C0 controls, DEL and C1 controls as \\xNN per byte."""
    return "".join("".join(f"\\x{b:02X}" for b in c.encode()) if ord(c) < 0x20 or
                   0x7F <= ord(c) <= 0x9F else c for c in text)


class TestTable:
    @pytest.mark.parametrize("tsv", [False, True], ids=["csv", "tsv"])
    def test_header_then_a_record_of_the_document(self, awkward_service, tmp_path, tsv):
        fmt = "tsv" if tsv else "csv"
        log = tmp_path / "runs.csv"
        started = time.time()
        # As cron would log: the first run with --header, the next ones appended.
        with open(log, "wb") as f:
            p = subprocess.run(demo_args(awkward_service, "-t", "1", "--format", fmt,
                                         "--header"), stdout=f, stderr=subprocess.PIPE,
                               timeout=RUN_LIMIT_S)
        assert p.returncode == 0 and p.stderr == b"", p.stderr
        with open(log, "ab") as f:
            p = subprocess.run(demo_args(awkward_service, "-t", "1", "--format", fmt),
                               stdout=f, timeout=RUN_LIMIT_S)
        assert p.returncode == 0
        p = subprocess.run(demo_args(awkward_service, "-t", "1", "--json"), capture_output=True,
                           timeout=RUN_LIMIT_S)
        ended = time.time()
        doc = json.loads(p.stdout)
        rows = read_table(log.read_bytes().decode("utf-8"), tsv)
        assert rows[0] == COLUMNS and len(rows) == 3, rows
        for row in rows[1:]:
            got = dict(zip(COLUMNS, row))
            assert got["isp"] == AWKWARD_ISP and got["city"] == AWKWARD_CITY
            assert got["status"] == "complete" and got["error_code"] == ""
            assert got["error_message"] == "" and got["stop"] == "max"
            assert float(got["download_mbps"]) > 0
            assert started - 0.01 <= rfc3339_utc(got["timestamp"]) <= ended
        if not tsv:
            # Quoted exactly where RFC 4180 needs it.
            assert '"Fibre, ""Quoted"" & S' in log.read_text(encoding="utf-8")

    @pytest.mark.parametrize("kind", RUNS)
    def test_record_matches_the_document_of_the_same_run(self, service, tmp_path, kind):
        """--output writes the record; the JSON of that same run comes from another format."""
        target = tmp_path / "run.csv"
        started = time.time()
        status, out, err = run_kind(service, kind, "--format", "csv", "--output", str(target))
        ended = time.time()
        assert status == RUNS[kind][2], err
        rows = read_table(target.read_text(encoding="utf-8"), False)
        assert len(rows) == 1, rows
        got = dict(zip(COLUMNS, rows[0]))
        assert got["status"] == RUNS[kind][3]
        assert started - 0.01 <= rfc3339_utc(got["timestamp"]) <= ended
        if kind == "complete":
            assert got["error_code"] == "" and got["error_message"] == ""
        elif kind == "failed":
            assert got["error_code"] == "network", got
            assert got["error_message"] and got["error_message"] in err, (got, err)
        else:
            assert got["error_code"] == "cancelled", got
        # A run that did not complete is a gap in the log, not a run at 0.0 Mbit/s.
        measured = [got[k] for k in ("download_mbps", "download_mbps_phase", "ping_ms",
                                     "jitter_ms", "loaded_ping_ms", "loaded_jitter_ms",
                                     "download_bytes")]
        if kind == "complete":
            assert "" not in measured, got
        else:
            assert measured == [""] * 7, got

    def test_record_holds_every_value_of_the_document(self, service):
        # The document of a run printed both ways: CSV from --format csv is only comparable
        # to the JSON of the same run, so the JSON lines' result line is read as the document.
        started = time.time()
        status, out, err = run_kind(service, "complete", "--jsonl")
        assert status == 0, err
        doc = json.loads(out.splitlines()[-1])
        ended = time.time()
        p = subprocess.run([METRICS_FROM_DOCUMENT, "--csv", repr(started)],
                           input=out.splitlines()[-1].encode(), capture_output=True, timeout=30)
        assert p.returncode == 0, p.stderr
        rows = read_table(p.stdout.decode(), False)
        expect_record(rows[0], doc, started, ended)


    @pytest.mark.parametrize("text", ["a,b", 'say "hi"', "two\nlines", "cr\r\nlf", "tab\there",
                                      "S\u00e3o \u6771\u4eac \U0001f600", "", " lead",
                                      "\x1b]0;title\x07\x1b[2J", "del\x7f c1\u009b"])
    def test_any_text_reads_back(self, text):
        """Printable text reads back as it is; control characters, which a terminal showing the
        record would act on, read back as \\xNN, each byte of their UTF-8 form."""
        doc = {"status": "error", "download_mbps": 0, "ping_ms": 1.25, "jitter_ms": None,
               "duration_ms": 12, "client": {"ip": "", "isp": text, "asn": "", "city": text,
                                             "country": "PT"},
               "servers": [{"city": text, "country": "PT"}, {"city": "", "country": "ES"}],
               "timestamp": "2026-12-25T08:07:27.123Z",
               "error": {"code": "tls", "message": text}}
        p = subprocess.run([METRICS_FROM_DOCUMENT, "--csv", "5.0"],
                           input=json.dumps(doc, ensure_ascii=False).encode(),
                           capture_output=True, timeout=30)
        assert p.returncode == 0, p.stderr
        rows = read_table(p.stdout.decode("utf-8"), False)
        assert len(rows) == 1, rows
        got = dict(zip(COLUMNS, rows[0]))
        assert len(rows[0]) == len(COLUMNS)
        shown = shown_text(text)
        assert got["isp"] == shown and got["city"] == shown and got["error_message"] == shown
        assert got["servers"] == (f"{shown} PT;ES" if text else "PT;ES")
        assert got["timestamp"] == doc["timestamp"] and got["error_code"] == "tls"
        # Missing and null members are empty fields; so are a failed run's measurements, not
        # 0.0, whatever the document holds.
        assert got["jitter_ms"] == "" and got["stop"] == ""
        assert got["ping_ms"] == "" and got["download_mbps"] == "" and got["duration_ms"] == "12"

    # The second start lies past the end of a 32-bit time_t.
    @pytest.mark.parametrize("start,stamp", [("1798186047.25", "2026-12-25T08:07:27.250Z"),
                                             ("4102444800.5", "2100-01-01T00:00:00.500Z")])
    def test_document_without_error_and_timestamp_uses_the_tool_facts(self, start, stamp):
        p = subprocess.run([METRICS_FROM_DOCUMENT, "--csv", start],
                           input=b'{"status":"complete"}', capture_output=True, timeout=30)
        got = dict(zip(COLUMNS, read_table(p.stdout.decode(), False)[0]))
        assert got["timestamp"] == stamp
        assert got["error_code"] == "" and got["status"] == "complete"

    @pytest.mark.parametrize("limited", [True, False, None], ids=["true", "false", "absent"])
    def test_summary_names_the_cpu_only_for_a_client_limited_run(self, limited):
        doc = {"engine": "fast.com", "download_mbps": 91.5, "ping_ms": 3.25, "jitter_ms": 0.5,
               "duration_ms": 7250, "client": {"ip": "192.0.2.7", "isp": "Example Fibre",
                                               "asn": "64500", "city": "Lisbon", "country": "PT"},
               "target_count": 2, "status": "complete", "download_mbps_phase": 88.25,
               "download_bytes": 60000000, "download_ms": 5400, "stop": "stable",
               "connections": 5, "error": None}
        if limited is not None:
            doc["client_limited"] = limited
        p = subprocess.run([METRICS_FROM_DOCUMENT, "--summary", "0"], input=json.dumps(doc),
                           capture_output=True, text=True, timeout=30)
        assert p.returncode == 0, p.stderr
        assert p.stdout.startswith("Result\n") and "Example Fibre (AS64500)" in p.stdout
        assert ("by this computer's CPU" in p.stdout) == (limited is True)


def unit_text(name):
    with open(os.path.join(SOURCE_DIR, "contrib", "systemd", name), encoding="utf-8") as f:
        return f.read()


class TestSystemdUnits:
    def test_units_pass_systemd_analyze_verify(self, tmp_path):
        # scripts/install-deps.sh installs systemd: a missing checker is a failure, not a skip.
        assert shutil.which("systemd-analyze"), "systemd-analyze is not installed"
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
