#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages, then a Python venv in .venv, then the
# module built from this tree. Each step is skipped while what it installs is unchanged, so a
# second run costs a fraction of a second: the tools are stamped with this script's own text, the
# module with the text of every file it is built from.
#   bash scripts/setup.sh               tools and module
#   bash scripts/setup.sh --tools-only  the packages and the venv, without the module
set -euo pipefail
cd "$(dirname "$0")/.."

debs=(g++ cmake ninja-build pkg-config python3-venv
      libasio-dev libusb-1.0-0-dev libreaderwriterqueue-dev libexpected-dev
      libgtest-dev libgmock-dev libbenchmark-dev)
# clang-format is pinned here, and .clang-format names the same version.
want=("pybind11>=3,<4" "numpy" "pytest" "scikit-build-core" "cmake>=3.25" "ninja"
      "clang-format==18.1.8")

stamp() {  # files...: one hash of their names and contents
  sha1sum "$@" | sha1sum | cut -d' ' -f1
}
tools_stamp=$(stamp scripts/setup.sh)
if [ "$(cat .venv/.tools-stamp 2>/dev/null)" != "$tools_stamp" ]; then
  missing=()
  for p in "${debs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi

  if [ ! -x .venv/bin/python ]; then
    python3 -m venv .venv || { rm -rf .venv; python3 -m venv --without-pip .venv; }
  fi
  py=.venv/bin/python
  $py -m pip --version >/dev/null 2>&1 || $py -m ensurepip -q
  $py -m pip install -q --disable-pip-version-check "${want[@]}" 2> >(grep -v "is ignored: it is neither" >&2)
  echo "$tools_stamp" >.venv/.tools-stamp
  rm -f .venv/.module-stamp
fi

[ "${1:-}" = --tools-only ] && exit 0

# The module itself, built from this tree and installed into .venv. The build tree build-py/
# is kept, so a reinstall only rebuilds what changed.
mapfile -d '' module_files < <(git ls-files -z --cached --others --exclude-standard -- \
  CMakeLists.txt pyproject.toml cmake link adapters sdk model python 2>/dev/null ||
  find CMakeLists.txt pyproject.toml cmake link adapters sdk model python -type f -print0)
existing=()
for f in "${module_files[@]}"; do [ -f "$f" ] && existing+=("$f"); done
module_stamp=$(stamp "${existing[@]}" .venv/.tools-stamp)
if [ "$(cat .venv/.module-stamp 2>/dev/null)" != "$module_stamp" ]; then
  CMAKE_BUILD_PARALLEL_LEVEL=${TAVREL_JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}} \
    .venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps . ||
    { echo "setup.sh: building the Python module failed" >&2; exit 1; }
  echo "$module_stamp" >.venv/.module-stamp
fi
