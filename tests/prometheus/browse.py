"""Run inside a fresh network namespace (`unshare -n`): brings up `lo`, checks that it is the
only interface, serves the backfilled TSDB with Prometheus on 127.0.0.1 and lets headless
Chromium render the console page (tests/support/chromium.py). Leaves the rendered DOM, Chromium's network log and its
stderr in WORKDIR for the test to read.

    python3 browse.py WORKDIR DATA
"""

import os
import sys

import promserver

sys.path.insert(0, os.path.join(promserver.SOURCE_DIR, "tests", "support"))
import chromium  # noqa: E402

# Enough virtual time for the page's scripts and the graphs' queries to finish; network
# fetches pause it, so a slow server does not cut them short.
VIRTUAL_TIME_MS = 20000


def main():
    workdir, data = sys.argv[1], sys.argv[2]
    chromium.lo_only("browse.py")
    server = promserver.Prometheus(workdir, data)
    try:
        with open(os.path.join(workdir, "url.txt"), "w", encoding="utf-8") as f:
            f.write(server.url)
        chromium.run("browse.py", workdir,
                     ["--metrics-recording-only", "--window-size=1280,2000",
                      f"--virtual-time-budget={VIRTUAL_TIME_MS}", "--dump-dom"],
                     server.url + "/consoles/velomet.html", "dom.html")
    finally:
        server.stop()


if __name__ == "__main__":
    main()
