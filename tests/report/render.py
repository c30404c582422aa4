"""Run inside a fresh network namespace (`unshare -n`): brings up `lo`, checks that it is the
only interface and lets headless Chromium render a local HTML file. Writes the rendered DOM,
Chromium's network log and, when asked, a screenshot.

    python3 render.py PAGE WORKDIR [SCREENSHOT WIDTH HEIGHT]
"""

import os
import shutil
import subprocess
import sys
import tempfile

BROWSER_LIMIT_S = 90


def chromium_args(profile, workdir):
    args = [shutil.which("chromium") or "chromium", "--headless", "--disable-gpu",
            "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-default-apps",
            "--disable-extensions", "--disable-breakpad", "--no-pings", "--hide-scrollbars",
            "--disable-client-side-phishing-detection", "--disable-domain-reliability",
            "--disable-features=AutofillServerCommunication,NetworkTimeServiceQuerying,"
            "OptimizationHints,Translate,MediaRouter",
            "--component-updater=url-source=http://127.0.0.1:9/",
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            f"--user-data-dir={profile}",
            f"--log-net-log={os.path.join(workdir, 'netlog.json')}",
            "--net-log-capture-mode=Default"]
    # Chromium's own sandbox needs an unprivileged user; root runs it without.
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    return args


def main():
    page, workdir = os.path.abspath(sys.argv[1]), sys.argv[2]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
    links = subprocess.run(["ip", "-o", "link", "show"], check=True, capture_output=True,
                           text=True, timeout=10).stdout
    interfaces = sorted(line.split(":")[1].strip() for line in links.splitlines())
    if interfaces != ["lo"]:
        sys.exit(f"render.py: expected only lo in the namespace, found {interfaces}")
    profile = tempfile.mkdtemp(prefix="chromium-", dir=workdir)
    args = chromium_args(profile, workdir)
    if len(sys.argv) > 3:
        shot, width, height = sys.argv[3:6]
        args += [f"--window-size={width},{height}", f"--screenshot={os.path.abspath(shot)}"]
        out_name = "screenshot.log"
    else:
        args += ["--window-size=1040,2400", "--dump-dom"]
        out_name = "dom.html"
    args.append("file://" + page)
    with open(os.path.join(workdir, out_name), "wb") as out, \
            open(os.path.join(workdir, "chromium.log"), "wb") as log:
        p = subprocess.run(args, stdout=out, stderr=log, timeout=BROWSER_LIMIT_S,
                           env={**os.environ, "HOME": profile})
    shutil.rmtree(profile, ignore_errors=True)
    if p.returncode != 0:
        sys.exit(f"render.py: chromium exited {p.returncode}")


if __name__ == "__main__":
    main()
