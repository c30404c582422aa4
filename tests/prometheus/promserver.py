"""Debian's Prometheus server over a TSDB backfilled from the fixture history, on loopback.

It scrapes nothing and sends no alerts: it serves the backfilled blocks, the console page and
the alert rules (which it loads and evaluates, so that a rule it cannot run shows up).
"""

import json
import os
import shutil
import socket
import subprocess
import time
import urllib.parse
import urllib.request

import history

SOURCE_DIR = os.environ.get("VELOMET_SOURCE_DIR",
                            os.path.join(os.path.dirname(__file__), "..", ".."))
CONTRIB = os.path.join(SOURCE_DIR, "contrib", "prometheus")
# Debian ships the console libraries as examples; the page is written against them.
CONSOLE_LIBRARIES = "/usr/share/doc/prometheus/examples/console_libraries"
START_LIMIT_S = 60
QUERY_LIMIT_S = 30


def tool(name):
    path = shutil.which(name)
    assert path, f"{name} not found: run scripts/install-deps.sh"
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def backfill(workdir, end):
    """Writes the week before `end` as OpenMetrics and turns it into TSDB blocks."""
    om = os.path.join(workdir, "history.om")
    with open(om, "w", encoding="utf-8") as f:
        f.write(history.openmetrics(end))
    data = os.path.join(workdir, "data")
    subprocess.run([tool("promtool"), "tsdb", "create-blocks-from", "openmetrics",
                    "--max-block-duration=24h", om, data],
                   check=True, stdout=subprocess.DEVNULL, timeout=120)
    return data


class Prometheus:
    """`prometheus` on 127.0.0.1 over `data`, with the page in its console folder."""

    def __init__(self, workdir, data, port=None):
        assert os.path.exists(os.path.join(CONSOLE_LIBRARIES, "prom.lib")), \
            f"no console libraries in {CONSOLE_LIBRARIES}: the prometheus package ships them"
        self.port = port or free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        consoles = os.path.join(workdir, "consoles")
        os.makedirs(consoles, exist_ok=True)
        shutil.copy(os.path.join(CONTRIB, "velomet.html"), consoles)
        config = os.path.join(workdir, "prometheus.yml")
        with open(config, "w", encoding="utf-8") as f:
            f.write("global:\n  evaluation_interval: 1s\n"
                    f"rule_files:\n  - {os.path.join(CONTRIB, 'velomet.rules.yml')}\n")
        self.log = open(os.path.join(workdir, "prometheus.log"), "wb")
        self.proc = subprocess.Popen(
            [tool("prometheus"), f"--config.file={config}", f"--storage.tsdb.path={data}",
             "--storage.tsdb.retention.time=30d", f"--web.listen-address=127.0.0.1:{self.port}",
             f"--web.console.templates={consoles}",
             f"--web.console.libraries={CONSOLE_LIBRARIES}"],
            stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_LIMIT_S
        while True:
            assert self.proc.poll() is None, f"prometheus exited: {self.log_text()}"
            try:
                with urllib.request.urlopen(self.url + "/-/ready", timeout=2) as r:
                    if r.status == 200:
                        break
            except OSError:
                pass
            assert time.monotonic() < deadline, f"prometheus not ready: {self.log_text()}"
            time.sleep(0.2)

    def log_text(self):
        self.log.flush()
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return f.read()[-4000:]

    def get(self, path, **params):
        """(HTTP status, body text) of a GET; errors are answers too."""
        url = self.url + path + ("?" + urllib.parse.urlencode(params, doseq=True) if params else "")
        try:
            with urllib.request.urlopen(url, timeout=QUERY_LIMIT_S) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def api(self, path, **params):
        status, body = self.get("/api/v1/" + path, **params)
        doc = json.loads(body)
        assert status == 200 and doc["status"] == "success", f"{path} {params}: {body[:500]}"
        return doc["data"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
