"""Run inside a fresh network namespace (`unshare -n`): brings up `lo`, checks that it is the
only interface and lets headless Chromium render a local HTML file (tests/support/chromium.py).
Writes the rendered DOM, Chromium's network log and, when asked, a screenshot.

    python3 render.py PAGE WORKDIR [SCREENSHOT WIDTH HEIGHT]
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("VELOMET_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
import chromium  # noqa: E402


def main():
    page, workdir = os.path.abspath(sys.argv[1]), sys.argv[2]
    chromium.lo_only("render.py")
    if len(sys.argv) > 3:
        shot, width, height = sys.argv[3:6]
        flags = [f"--window-size={width},{height}", f"--screenshot={os.path.abspath(shot)}"]
        out_name = "screenshot.log"
    else:
        flags = ["--window-size=1040,2400", "--dump-dom"]
        out_name = "dom.html"
    chromium.run("render.py", workdir, ["--hide-scrollbars"] + flags, "file://" + page, out_name)


if __name__ == "__main__":
    main()
