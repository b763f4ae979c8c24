#!/usr/bin/env python3
"""Regenerates the model kernels into a temporary directory and compares them with the committed
files, so that the generator and the generated code cannot drift apart; where clang-format is
installed, also checks that formatting the tree leaves the committed files as they are.

Usage: check_generated_kernels.py <repository root>
"""

import difflib
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

GENERATED = ("model/vintoral_kernels.cpp", "model/vintoral_sizes.h", "model/vintoral_tables.h")


def report(name, want, got):
    diff = difflib.unified_diff(want.splitlines(True), got.splitlines(True),
                                f"{name} (committed)", f"{name} (regenerated)")
    sys.stdout.writelines(list(diff)[:60])


def main():
    root = Path(sys.argv[1]).resolve()
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        fresh = [Path(tmp) / Path(name).name for name in GENERATED]
        subprocess.run([sys.executable, str(root / "model/generate/gen_kernels.py"),
                        *map(str, fresh)], check=True)
        for name, path in zip(GENERATED, fresh):
            committed = (root / name).read_text()
            regenerated = path.read_text()
            if committed != regenerated:
                print(f"{name} differs from what model/generate/gen_kernels.py writes:")
                report(name, committed, regenerated)
                failed = True
    formatter = shutil.which("clang-format")
    if formatter is not None:
        for name in GENERATED:
            committed = (root / name).read_text()
            formatted = subprocess.run([formatter, f"--assume-filename={root / name}"],
                                       input=committed, capture_output=True, text=True,
                                       check=True, cwd=root).stdout
            if formatted != committed:
                print(f"clang-format changes {name}:")
                report(name, committed, formatted)
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
