"""Headless Chromium in a network namespace with only `lo`, for the tests that render a page
(tests/prometheus, tests/report).

In the test: `in_netns` runs a script under `unshare --net` and fails the test with Chromium's
stderr when it fails; `Elements` parses the dumped DOM; `netlog_events` and `looked_up` read
Chromium's network log. In the script, inside the namespace: `lo_only`, then `run`.
"""

import html.parser
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

import pytest

BROWSER_LIMIT_S = 90


def in_netns(script, args, workdir, limit_s, env=None):
    """Runs `python3 SCRIPT ARGS...` in a network namespace of its own and fails the test,
    with the tail of WORKDIR/chromium.log, unless it succeeds in LIMIT_S."""
    unshare = shutil.which("unshare")
    assert unshare, "unshare not found: run scripts/install-deps.sh"
    name = os.path.basename(script)
    # A session of its own, so that a hung run ends with the server and the browser in it.
    p = subprocess.Popen([unshare, "--net", "--", sys.executable, script, *map(str, args)],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                         start_new_session=True)
    try:
        out, _ = p.communicate(timeout=limit_s)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, _ = p.communicate()
        pytest.fail(f"{name} did not finish in {limit_s} s: {out}")
    assert p.returncode == 0, out + _tail(os.path.join(workdir, "chromium.log"))


def _tail(path):
    if not os.path.exists(path):
        return ""
    with open(path, errors="replace") as f:
        return f.read()[-3000:]


def lo_only(who):
    """Brings up `lo` and exits unless it is the namespace's only interface."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
    # /sys still shows the parent's devices: ask the namespace's own netlink.
    links = subprocess.run(["ip", "-o", "link", "show"], check=True, capture_output=True,
                           text=True, timeout=10).stdout
    interfaces = sorted(line.split(":")[1].strip() for line in links.splitlines())
    if interfaces != ["lo"]:
        sys.exit(f"{who}: expected only lo in the namespace, found {interfaces}")


def _args(profile, workdir):
    args = [shutil.which("chromium") or "chromium", "--headless", "--disable-gpu",
            "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-default-apps",
            "--disable-extensions", "--disable-breakpad", "--no-pings",
            "--disable-client-side-phishing-detection", "--disable-domain-reliability",
            "--disable-features=AutofillServerCommunication,NetworkTimeServiceQuerying,"
            "OptimizationHints,Translate,MediaRouter",
            # The component updater still asks, even with --disable-component-update:
            # send it to a closed port on loopback.
            "--component-updater=url-source=http://127.0.0.1:9/",
            # Names other than loopback's resolve nowhere, whatever the page asks for.
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            f"--user-data-dir={profile}",
            f"--log-net-log={os.path.join(workdir, 'netlog.json')}",
            "--net-log-capture-mode=Default"]
    # Chromium's own sandbox needs an unprivileged user; root runs it without.
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    return args


def run(who, workdir, flags, url, out_name):
    """Runs Chromium with FLAGS on URL, its stdout to WORKDIR/OUT_NAME and its stderr to
    WORKDIR/chromium.log, its network log to WORKDIR/netlog.json; exits when it fails."""
    profile = tempfile.mkdtemp(prefix="chromium-", dir=workdir)
    args = _args(profile, workdir) + flags + [url]
    with open(os.path.join(workdir, out_name), "wb") as out, \
            open(os.path.join(workdir, "chromium.log"), "wb") as log:
        p = subprocess.run(args, stdout=out, stderr=log, timeout=BROWSER_LIMIT_S,
                           env={**os.environ, "HOME": profile})
    shutil.rmtree(profile, ignore_errors=True)
    if p.returncode != 0:
        sys.exit(f"{who}: chromium exited {p.returncode}")


def read_netlog(workdir):
    with open(os.path.join(workdir, "netlog.json"), encoding="utf-8") as f:
        return json.load(f)


def netlog_events(netlog):
    """(event type name, params) of each event."""
    names = {v: k for k, v in netlog["constants"]["logEventTypes"].items()}
    return [(names.get(ev["type"], ""), ev.get("params", {})) for ev in netlog["events"]]


def looked_up(netlog):
    """The hosts of the name lookups Chromium made."""
    return [params["host"] for kind, params in netlog_events(netlog)
            if kind.startswith("HOST_RESOLVER") and "host" in params]


class Elements(html.parser.HTMLParser):
    """Base of the tests' DOM readers: `elements` in document order, each with the text inside
    it; a subclass's handle_starttag appends to `elements` and pushes open ones on `stack`."""

    def __init__(self):
        super().__init__()
        self.stack, self.elements = [], []

    def handle_endtag(self, tag):
        for i in range(len(self.stack) - 1, -1, -1):
            if self.stack[i]["tag"] == tag:
                del self.stack[i:]
                break

    def handle_data(self, data):
        for el in self.stack:
            el["text"] += data
