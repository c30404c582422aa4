"""``python3 -m velomet``: runs the installed velomet tool with the same arguments.

The tool replaces this process (exec), so its output, exit status and signals are its own.
Without the tool: one line on stderr naming the package that has it, exit status 1.
"""

from __future__ import annotations

import os
import signal
import sys
from typing import List

from ._clib import TOOL_NAME, TOOL_PACKAGE, tool_path


def _say(line: str) -> None:
    # stderr may be closed or full; the exit status tells the failure anyway.
    try:
        os.write(2, (line + "\n").encode("utf-8", "replace"))
    except OSError:
        pass


def _restore_signals() -> None:
    # python3 ignores SIGPIPE and SIGXFSZ for itself, and ignored signals stay ignored across
    # exec: give the tool the dispositions a shell would, as subprocess does for its children.
    for name in ("SIGPIPE", "SIGXFSZ"):
        sig = getattr(signal, name, None)
        if sig is not None:
            signal.signal(sig, signal.SIG_DFL)


def main(argv: List[str]) -> int:
    path = tool_path()
    if path is None:
        _say(
            f"{TOOL_NAME}: error: the {TOOL_NAME} tool is not installed "
            f"(it is in the Debian package {TOOL_PACKAGE})"
        )
        return 1
    _restore_signals()
    try:
        os.execv(path, [path] + argv)
    except OSError as e:
        _say(f"{TOOL_NAME}: error: cannot run {path}: {e.strerror}")
    return 1


if __name__ == "__main__":
    # Ctrl-C before the exec ends this process as it would end the tool's start.
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        signal.signal(signal.SIGINT, signal.SIG_DFL)
    sys.exit(main(sys.argv[1:]))
