"""Run inside a fresh network namespace (`unshare -n`): brings up `lo`, checks that it is the
only interface, serves the backfilled TSDB with Prometheus on 127.0.0.1 and lets headless
Chromium render the console page. Leaves the rendered DOM, Chromium's network log and its
stderr in WORKDIR for the test to read.

    python3 browse.py WORKDIR DATA
"""

import os
import shutil
import subprocess
import sys
import tempfile

import promserver

BROWSER_LIMIT_S = 90
# Enough virtual time for the page's scripts and the graphs' queries to finish; network
# fetches pause it, so a slow server does not cut them short.
VIRTUAL_TIME_MS = 20000


def main():
    workdir, data = sys.argv[1], sys.argv[2]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
    # /sys still shows the parent's devices: ask the namespace's own netlink.
    links = subprocess.run(["ip", "-o", "link", "show"], check=True, capture_output=True,
                           text=True, timeout=10).stdout
    interfaces = sorted(line.split(":")[1].strip() for line in links.splitlines())
    if interfaces != ["lo"]:
        sys.exit(f"browse.py: expected only lo in the namespace, found {interfaces}")
    server = promserver.Prometheus(workdir, data)
    try:
        profile = tempfile.mkdtemp(prefix="chromium-", dir=workdir)
        args = [promserver.tool("chromium"), "--headless", "--disable-gpu", "--no-first-run",
                "--no-default-browser-check", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-default-apps",
                "--disable-extensions", "--disable-breakpad", "--metrics-recording-only",
                "--disable-client-side-phishing-detection", "--disable-domain-reliability",
                "--no-pings",
                "--disable-features=AutofillServerCommunication,NetworkTimeServiceQuerying,"
                "OptimizationHints,Translate,MediaRouter",
                # The component updater still asks, even with --disable-component-update:
                # send it to a closed port on loopback.
                "--component-updater=url-source=http://127.0.0.1:9/",
                f"--user-data-dir={profile}", "--window-size=1280,2000",
                # Names other than loopback's resolve nowhere, whatever the page asks for.
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                f"--log-net-log={os.path.join(workdir, 'netlog.json')}",
                "--net-log-capture-mode=Default",
                f"--virtual-time-budget={VIRTUAL_TIME_MS}", "--dump-dom",
                server.url + "/consoles/velomet.html"]
        # Chromium's own sandbox needs an unprivileged user; root runs it without.
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        with open(os.path.join(workdir, "dom.html"), "wb") as dom, \
                open(os.path.join(workdir, "chromium.log"), "wb") as log:
            p = subprocess.run(args, stdout=dom, stderr=log, timeout=BROWSER_LIMIT_S,
                               env={**os.environ, "HOME": profile})
        shutil.rmtree(profile, ignore_errors=True)
        with open(os.path.join(workdir, "url.txt"), "w", encoding="utf-8") as f:
            f.write(server.url)
        if p.returncode != 0:
            sys.exit(f"browse.py: chromium exited {p.returncode}")
    finally:
        server.stop()


if __name__ == "__main__":
    main()
