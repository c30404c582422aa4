"""The package's version, which is the build's: the project(VERSION) line of CMakeLists.txt."""

from __future__ import annotations

import importlib.metadata
import os
import re

_HERE = os.path.dirname(os.path.abspath(__file__))


def _version() -> str:
    # Installed: the .dist-info beside this package (not another copy's elsewhere on sys.path).
    for dist in importlib.metadata.distributions(path=[os.path.dirname(_HERE)]):
        if dist.metadata["Name"] == "velomet":
            return dist.version
    # A source checkout: the build's own line.
    try:
        with open(os.path.join(_HERE, "..", "..", "CMakeLists.txt"), encoding="utf-8") as f:
            found = re.search(r"^project\(velomet VERSION ([0-9.]+)", f.read(), re.M)
    except OSError:
        found = None
    return found.group(1) if found else "0+unknown"


__version__ = _version()
