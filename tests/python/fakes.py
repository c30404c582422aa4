"""Test helpers: the local fake service and the test seam of libvelomet_testing.so.

The seam is called here through ctypes on the library that VELOMET_LIBRARY names (the same
handle the package loads); the package itself has no way to reach it.
"""

from __future__ import annotations

import ctypes
import os

import fake_service_process
from fake_service_process import LineReader

__all__ = ["FakeService", "LineReader", "library_path", "seam_library", "use_service"]


def library_path() -> str:
    path = os.environ.get("VELOMET_LIBRARY", "")
    if not path or not os.path.exists(path):
        raise RuntimeError("VELOMET_LIBRARY must name libvelomet_testing.so (see README.md here)")
    return path


def seam_library() -> ctypes.CDLL:
    lib = ctypes.CDLL(library_path())
    lib.velomet_testing_use_service.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]
    lib.velomet_testing_use_service.restype = None
    return lib


def use_service(host_port: str, ca_file: str) -> None:
    """Points the library at host_port (web, API) and trusts ca_file for every transfer."""
    hp = host_port.encode()
    seam_library().velomet_testing_use_service(hp, hp, ca_file.encode())


class FakeService(fake_service_process.FakeService):
    """The fake service process, which the library can be pointed at."""

    def use(self) -> "FakeService":
        use_service(self.host_port, self.ca_file)
        return self
