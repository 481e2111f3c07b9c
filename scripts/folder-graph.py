#!/usr/bin/env python3
"""Which top folder includes which: prints the graph, fails on a circle.

    scripts/folder-graph.py [FOLDER...]

Reads every `#include "..."` in the sources of the given top folders (by default the
program's: engine, cli, app, ui, crash, desktop; then testsupport, bench and tests),
finds the folder whose header it names, and prints one line per folder with the
folders it includes. Exits with status 1, naming the circle, if a folder includes
itself through others, or if a header name is found in two folders.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT = ["engine", "cli", "app", "ui", "crash", "desktop", "testsupport", "bench", "tests"]
SOURCES = (".h", ".hpp", ".cpp", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def files_of(folder):
    for dirpath, _, names in os.walk(os.path.join(ROOT, folder)):
        for name in sorted(names):
            if name.endswith(SOURCES):
                yield os.path.join(dirpath, name)


def main(folders):
    owner = {}  # header name -> folder
    clashes = []
    for folder in folders:
        for path in files_of(folder):
            name = os.path.basename(path)
            if name.endswith((".h", ".hpp")):
                if owner.get(name, folder) != folder:
                    clashes.append(f"{name}: {owner[name]} and {folder}")
                owner.setdefault(name, folder)
    # Headers generated into the build folder from cmake/*.h.in.
    for name in os.listdir(os.path.join(ROOT, "cmake")):
        if name.endswith(".h.in"):
            owner.setdefault(name[: -len(".in")], "generated")

    edges = {folder: set() for folder in folders}
    for folder in folders:
        for path in files_of(folder):
            with open(path, encoding="utf-8", errors="replace") as f:
                for included in INCLUDE.findall(f.read()):
                    target = owner.get(os.path.basename(included))
                    if target and target != folder:
                        edges[folder].add(target)

    for folder in folders:
        print(f"{folder:12} -> {', '.join(sorted(edges[folder])) or '(nothing)'}")

    # A circle: a folder reached again while its own descent is still open.
    state = {}
    path = []

    def visit(folder):
        state[folder] = "open"
        path.append(folder)
        for target in sorted(edges.get(folder, ())):
            if state.get(target) == "open":
                return path[path.index(target):] + [target]
            if target not in state:
                circle = visit(target)
                if circle:
                    return circle
        path.pop()
        state[folder] = "done"
        return None

    failed = False
    for clash in clashes:
        print(f"header name in two folders: {clash}", file=sys.stderr)
        failed = True
    for folder in folders:
        if folder not in state:
            circle = visit(folder)
            if circle:
                print("circle: " + " -> ".join(circle), file=sys.stderr)
                failed = True
                break
    if not failed:
        print("no circles")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or DEFAULT))
