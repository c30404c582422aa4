"""Lays out the Python package for `cmake --install`: the modules, the paths from the package to
the library and the tool installed with it, and the .dist-info that pip and importlib.metadata
read. Prints the directory the layout belongs in, for the prefix being installed to."""

import argparse
import base64
import hashlib
import os
import shutil
import sys
import sysconfig


def site_dir(python_dir, prefix):
    """Where this python3 looks for packages under `prefix` (absolute)."""
    if python_dir:
        return python_dir if os.path.isabs(python_dir) else os.path.join(prefix, python_dir)
    prefix = os.path.normpath(prefix)
    if "deb_system" in sysconfig.get_scheme_names():
        # Debian's python3 reads /usr/lib/python3/dist-packages and, for other prefixes such
        # as /usr/local, PREFIX/lib/python3.X/dist-packages.
        if prefix == "/usr":
            return "/usr/lib/python3/dist-packages"
        return os.path.join(prefix, "lib", "python%d.%d" % sys.version_info[:2], "dist-packages")
    return sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix})


def metadata(version, pyproject, readme):
    project = {}
    try:
        import tomllib

        with open(pyproject, "rb") as f:
            project = tomllib.load(f).get("project", {})
    except ImportError:  # before Python 3.11: the core fields only
        pass
    lines = ["Metadata-Version: 2.1", "Name: velomet", "Version: " + version]
    if "description" in project:
        lines.append("Summary: " + project["description"])
    lic = project.get("license", {})
    if isinstance(lic, dict) and "text" in lic:
        lines.append("License: " + lic["text"])
    if "requires-python" in project:
        lines.append("Requires-Python: " + project["requires-python"])
    lines += ["Classifier: " + c for c in project.get("classifiers", [])]
    lines.append("Description-Content-Type: text/markdown")
    with open(readme, encoding="utf-8") as f:
        return "\n".join(lines) + "\n\n" + f.read()


def record_line(root, rel):
    with open(os.path.join(root, rel), "rb") as f:
        data = f.read()
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (rel, digest, len(data))


def main():
    ap = argparse.ArgumentParser()
    for opt in ("prefix", "pythondir", "libdir", "bindir", "version", "metadata", "readme",
                "stage"):
        ap.add_argument("--" + opt, default="")
    ap.add_argument("files")
    a = ap.parse_args()

    pydir = site_dir(a.pythondir, a.prefix)
    libdir = a.libdir if os.path.isabs(a.libdir) else os.path.join(a.prefix, a.libdir)
    bindir = a.bindir if os.path.isabs(a.bindir) else os.path.join(a.prefix, a.bindir)
    pkg = os.path.join(a.stage, "velomet")
    os.makedirs(pkg)
    for path in a.files.split(";"):
        shutil.copy(path, pkg)
    with open(os.path.join(pkg, "_install.py"), "w", encoding="utf-8") as f:
        here = os.path.join(pydir, "velomet")
        f.write("# Written by cmake --install: the library's and the tool's directories,\n")
        f.write("# relative to this package.\n")
        f.write('LIBDIR_FROM_PACKAGE = "%s"\n' % os.path.relpath(libdir, here))
        f.write('BINDIR_FROM_PACKAGE = "%s"\n' % os.path.relpath(bindir, here))

    info = "velomet-%s.dist-info" % a.version
    os.makedirs(os.path.join(a.stage, info))
    texts = {
        "METADATA": metadata(a.version, a.metadata, a.readme),
        "INSTALLER": "cmake\n",
        "top_level.txt": "velomet\n",
    }
    for name, text in texts.items():
        with open(os.path.join(a.stage, info, name), "w", encoding="utf-8") as f:
            f.write(text)
    rels = sorted("velomet/" + n for n in os.listdir(pkg))
    rels += sorted(info + "/" + n for n in texts)
    with open(os.path.join(a.stage, info, "RECORD"), "w", encoding="utf-8") as f:
        for rel in rels:
            f.write(record_line(a.stage, rel) + "\n")
        f.write(info + "/RECORD,,\n")
    print(pydir)


if __name__ == "__main__":
    main()
