#!/usr/bin/env python3
"""Checks the include graph against the build.

  python3 scripts/check_layers.py          checks, prints the folder graph, exits 1 on a fault
  python3 scripts/check_layers.py --quiet  the faults only

Reads the targets from the CMakeLists.txt files (tavrel_library, tavrel_test, tavrel_benchmark,
add_executable, pybind11_add_module and target_link_libraries) and the "..." includes that name a
file of the repository, then finds:
  - an include of a header of a target that the including file's target does not link (a header
    is checked against its library's PUBLIC links, a source file against all of them; a header
    that belongs to no library is checked as a part of each file that includes it);
  - an include that runs up the source folders' order (the top-level add_subdirectory list);
  - a detail/ header included from outside its own library and that library's tests;
  - a circle of includes.
A header belongs to the library that compiles the .cpp of its name in its folder (or in the
folder above detail/), else to the library that lists it under HEADERS, else to the folder's only
library.
"""
import os
import re
import subprocess
import sys
from collections import defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CALL = re.compile(r"\b(tavrel_library|tavrel_test|tavrel_benchmark|add_executable|"
                  r"pybind11_add_module|target_link_libraries|add_subdirectory)\s*\(([^)]*)\)")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "SOURCES", "HEADERS", "LIBS", "LABELS", "LIBUSB",
            "MODULE", "STATIC", "SHARED"}


class Target:
    def __init__(self, name, folder, kind):
        self.name, self.folder, self.kind = name, folder, kind
        self.files = set()
        self.public, self.private = set(), set()


def repo_files():
    out = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard"],
                         cwd=ROOT, capture_output=True, text=True, check=True).stdout
    return sorted(f for f in out.split() if os.path.exists(os.path.join(ROOT, f)))


def parse_cmake(files):
    targets, order = {}, []
    for cm in (f for f in files if f.endswith("CMakeLists.txt")):
        folder = os.path.dirname(cm)
        text = re.sub(r"#[^\n]*", "", open(os.path.join(ROOT, cm)).read())
        for call, body in CALL.findall(text):
            args = body.split()
            if call == "add_subdirectory":
                if folder == "":
                    order.append(args[0])
                continue
            name, rest = args[0], args[1:]
            if call == "target_link_libraries":
                t = targets.get(name)
                mode = "PUBLIC"
                for a in rest:
                    if a in KEYWORDS:
                        mode = a
                    elif t and not a.startswith("$"):
                        (t.private if mode == "PRIVATE" else t.public).add(a)
                continue
            kind = "library" if call == "tavrel_library" else "program"
            t = targets.setdefault(name, Target(name, folder, kind))
            section = "SOURCES"
            for a in rest:
                if a in KEYWORDS:
                    section = "SOURCES" if a in ("MODULE", "STATIC", "SHARED") else a
                    continue
                a = a.replace("${CMAKE_CURRENT_SOURCE_DIR}/", "")
                if "$" in a:
                    continue
                if section in ("SOURCES", "HEADERS"):
                    if re.search(r"\.(h|cpp)$", a):
                        t.files.add(os.path.normpath(os.path.join(folder, a)))
                elif section in ("PUBLIC", "INTERFACE"):
                    t.public.add(a)
                elif section in ("PRIVATE", "LIBS"):
                    t.private.add(a)
    return targets, order


def own_headers(files, targets):
    owner = {}
    for t in targets.values():
        for f in t.files:
            owner[f] = t
    libs_in = defaultdict(list)
    for t in targets.values():
        if t.kind == "library":
            libs_in[t.folder].append(t)
    for f in files:
        if not f.endswith(".h") or f in owner:
            continue
        folder = os.path.dirname(f)
        if os.path.basename(folder) == "detail":
            folder = os.path.dirname(folder)
        stem = os.path.splitext(os.path.basename(f))[0] + ".cpp"
        match = [t for t in libs_in[folder] if os.path.join(folder, stem) in t.files]
        if not match and len(libs_in[folder]) == 1:
            match = libs_in[folder]
        if match:
            owner[f] = match[0]
            match[0].files.add(f)
    return owner


def closure(names, targets, seen=None):
    """The named targets and everything they link publicly, transitively."""
    seen = set() if seen is None else seen
    for n in names:
        if n in seen:
            continue
        seen.add(n)
        if n in targets:
            closure(targets[n].public, targets, seen)
    return seen


def folder_rank(path, order):
    best = None
    for i, d in enumerate(order):
        if path.startswith(d + "/") and (best is None or len(d) > len(order[best])):
            best = i
    return best


def main():
    quiet = "--quiet" in sys.argv
    files = repo_files()
    sources = [f for f in files if re.search(r"\.(h|cpp)$", f)]
    targets, order = parse_cmake(files)
    order = [d for d in order if os.path.exists(os.path.join(ROOT, d, "CMakeLists.txt"))]
    owner = own_headers(sources, targets)
    includes = {}
    for f in sources:
        text = open(os.path.join(ROOT, f), errors="replace").read()
        includes[f] = [h for h in INCLUDE.findall(text) if h in owner or os.path.exists(
            os.path.join(ROOT, h))]
    faults = [f"{f}: an internal header that no library owns (HEADERS)" for f in sources
              if "/detail/" in f and f not in owner]

    def check(f, t, reach, via, seen):
        for h in includes.get(f, []):
            o = owner.get(h)
            if o is None:  # no library's header: part of the file that includes it
                if h not in seen:
                    seen.add(h)
                    check(h, t, reach, via + [h], seen)
                continue
            if o.name not in reach:
                chain = " via " + " -> ".join(via[1:]) if len(via) > 1 else ""
                faults.append(f"{via[0]}{chain}: includes {h} of {o.name}, "
                              f"which {t.name} does not link")
            if "/detail/" in h and o is not t and not (t.kind == "program" and o.name in reach):
                faults.append(f"{f}: includes the internal header {h} of {o.name}")

    for t in targets.values():
        for f in sorted(t.files):
            if f not in includes:
                continue
            links = t.public if f.endswith(".h") and t.kind == "library" else t.public | t.private
            reach = closure(links, targets) | {t.name}
            check(f, t, reach, [f], set())

    # Folder order: a source folder's files include its own folder's headers or earlier ones'.
    arrows = defaultdict(set)
    for f in sources:
        rf = folder_rank(f, order)
        if rf is None:
            continue
        for h in includes[f]:
            rh = folder_rank(h, order)
            if rh is None:
                faults.append(f"{f}: includes {h}, which is outside the source folders")
                continue
            if rh != rf:
                arrows[order[rf]].add(order[rh])
            if rh > rf:
                faults.append(f"{f}: includes {h} of {order[rh]}, a later folder than {order[rf]}")

    # Circles of includes, file by file.
    state = {}

    def visit(f, stack):
        state[f] = 1
        stack.append(f)
        for h in includes.get(f, []):
            if state.get(h) == 1:
                faults.append("circle: " + " -> ".join(stack[stack.index(h):] + [h]))
            elif h not in state:
                visit(h, stack)
        stack.pop()
        state[f] = 2

    for f in sources:
        if f not in state:
            visit(f, [])

    if not quiet:
        print("source folders, lowest first, and the folders each includes:")
        for d in order:
            print(f"  {d:20} -> {' '.join(sorted(arrows[d], key=order.index)) or '-'}")
    sys.stdout.flush()
    for fault in sorted(set(faults)):
        print("check_layers:", fault, file=sys.stderr)
    if faults:
        return 1
    if not quiet:
        print(f"check_layers: {len(sources)} files, {len(targets)} targets: every include points "
              "down to a linked target, no circle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
