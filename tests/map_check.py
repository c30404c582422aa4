#!/usr/bin/env python3
"""Holds docs/internals.md's layer table to the source: every file of src/ is in it, every
name in it is a file, no file of src/ includes one of a higher layer or anything of tools/, and
the tool includes nothing of src/ but src/names. Usage: map_check.py SOURCE_DIR."""

import os
import re
import sys

ROOT = sys.argv[1]
SRC = os.path.join(ROOT, "src")
TOOLS = os.path.join(ROOT, "tools")
# Headers of the build, not of src/: the public one and the generated version.
PUBLIC = {"velomet.h", "velomet_version.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

problems = []


def layer_table():
    with open(os.path.join(ROOT, "docs", "internals.md"), encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("\n## Layers\n"):]
    section = section[:section.index("\n## ", 1)]
    rows = [line for line in section.splitlines() if line.startswith("| ")]
    layers = {}  # file relative to src/ -> (rank, layer name)
    for rank, row in enumerate(rows[1:]):  # the first row names the columns
        cells = [c.strip() for c in row.strip("|").split("|")]
        for name in re.findall(r"`([^`]+)`", cells[1]):
            if name.endswith("/"):
                found = [os.path.join(name, f) for f in os.listdir(os.path.join(SRC, name))]
            elif "." in os.path.basename(name):
                found = [name] if os.path.isfile(os.path.join(SRC, name)) else []
            else:
                found = [name + ext for ext in (".h", ".cpp")
                         if os.path.isfile(os.path.join(SRC, name + ext))]
            if not found:
                problems.append(f"the map's layer table names {name}, which is not in src/")
            for f in found:
                layers[os.path.normpath(f)] = (rank, cells[0])
    return layers


def src_files():
    for folder, _, names in os.walk(SRC):
        for n in names:
            yield os.path.relpath(os.path.join(folder, n), SRC)


def includes(path):
    with open(path, encoding="utf-8") as f:
        return INCLUDE.findall(f.read())


def main():
    layers = layer_table()
    for f in sorted(src_files()):
        if f not in layers:
            problems.append(f"src/{f} is not in the map's layer table")
    for f in sorted(src_files()):
        if f not in layers or not f.endswith((".h", ".cpp")):
            continue
        here = os.path.dirname(f)
        for inc in includes(os.path.join(SRC, f)):
            if inc in PUBLIC:
                continue
            # As the compiler looks: beside the file, then src/.
            target = next((os.path.normpath(c) for c in (os.path.join(here, inc), inc)
                           if os.path.isfile(os.path.join(SRC, c))), None)
            if target is None or target.startswith(".."):
                problems.append(f"src/{f} includes {inc}, which is not in src/")
            elif target in layers and layers[target][0] > layers[f][0]:
                problems.append(f"src/{f} ({layers[f][1]}) includes {inc} "
                                f"({layers[target][1]}): a climb")
    for n in sorted(os.listdir(TOOLS)):
        if not n.endswith((".c", ".h")):
            continue
        for inc in includes(os.path.join(TOOLS, n)):
            if inc in PUBLIC or os.path.isfile(os.path.join(TOOLS, inc)):
                continue
            if not os.path.isfile(os.path.join(SRC, "names", inc)):
                problems.append(f"tools/{n} includes {inc}: the tool sees only the public "
                                "header and src/names")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
