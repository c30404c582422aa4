"""The version comes from the build's project(VERSION) line; the rest is in pyproject.toml.

In a checkout that is ../CMakeLists.txt. An sdist carries no CMakeLists.txt: there the version
is the one its PKG-INFO recorded when it was made from a checkout.
"""

import os
import re

from setuptools import setup

_HERE = os.path.dirname(os.path.abspath(__file__))


def _version():
    try:
        with open(os.path.join(_HERE, "..", "CMakeLists.txt"), encoding="utf-8") as f:
            return re.search(r"^project\(velomet VERSION ([0-9.]+)", f.read(), re.M).group(1)
    except OSError:
        pass
    with open(os.path.join(_HERE, "PKG-INFO"), encoding="utf-8") as f:
        return re.search(r"^Version: (\S+)$", f.read(), re.M).group(1)


setup(version=_version())
