"""Every version the build writes agrees with velomet_version(): the header's macros, the manual
page, the Python package (its __version__ and the version pip would build), the CMake package,
the SONAME's major number and the Debian changelog.

usage: versions.py SOURCE_DIR BUILD_DIR VERSION_PRINT
"""

import os
import re
import subprocess
import sys

source, build, printer = sys.argv[1:4]
library, macro, parts = subprocess.run([printer], capture_output=True, text=True, check=True,
                                       timeout=30).stdout.split()
found = {"VELOMET_VERSION_STRING": macro, "VELOMET_VERSION_MAJOR/MINOR/PATCH": parts}


def grab(name, path, pattern):
    with open(path, encoding="utf-8") as f:
        m = re.search(pattern, f.read(), re.M)
    found[name] = m.group(1) if m else f"nothing in {path}"


grab("manual page", os.path.join(build, "tools", "velomet.1"), r'^\.TH VELOMET 1 "[^"]*" "velomet ([^"]+)"')
grab("CMake package", os.path.join(build, "velometConfigVersion.cmake"),
     r'^set\(PACKAGE_VERSION "([^"]+)"\)')
grab("Debian changelog", os.path.join(source, "debian", "changelog"), r"^velomet \(([^)-]+)-[^)]+\)")
env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
found["velomet.__version__"] = subprocess.run(
    [sys.executable, "-c", "import velomet; print(velomet.__version__)"], cwd=os.path.join(source, "python"),
    env=env, capture_output=True, text=True, timeout=60).stdout.strip()
found["pyproject (setup.py --version)"] = subprocess.run(
    [sys.executable, "setup.py", "--version"], cwd=os.path.join(source, "python"),
    capture_output=True, text=True, timeout=60).stdout.strip().splitlines()[-1:] or ["none"]
found["pyproject (setup.py --version)"] = found["pyproject (setup.py --version)"][0]
soname = subprocess.run(["objdump", "-p", os.path.join(build, "libvelomet.so." + library)],
                        capture_output=True, text=True, timeout=30).stdout
m = re.search(r"SONAME\s+libvelomet\.so\.(\d+)", soname)
found["SONAME major"] = (m.group(1) + library[len(library.split(".")[0]):]) if m else "no SONAME"

wrong = {k: v for k, v in found.items() if v != library}
for k, v in sorted(found.items()):
    print(f"{k}: {v}")
if wrong:
    sys.exit(f"versions.py: velomet_version() is {library}, but: {wrong}")
print(f"versions.py: every version is {library}")
