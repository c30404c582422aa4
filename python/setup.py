"""The version comes from the build's project(VERSION) line; the rest is in pyproject.toml."""

import os
import re

from setuptools import setup


def _version():
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "CMakeLists.txt")
    with open(top, encoding="utf-8") as f:
        return re.search(r"^project\(velomet VERSION ([0-9.]+)", f.read(), re.M).group(1)


setup(version=_version())
