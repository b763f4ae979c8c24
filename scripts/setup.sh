#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages, then a Python venv in .venv.
# Idempotent: a second run installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

debs=(g++ cmake ninja-build pkg-config python3-venv
      libasio-dev libusb-1.0-0-dev libreaderwriterqueue-dev libexpected-dev
      libgtest-dev libgmock-dev libbenchmark-dev)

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
want=("pybind11>=3,<4" "numpy" "pytest" "scikit-build-core" "cmake>=3.25" "ninja")
$py -m pip install -q --disable-pip-version-check "${want[@]}" 2> >(grep -v "is ignored: it is neither" >&2)

# The module itself, built from this tree and installed into .venv. The build tree build-py/
# is kept, so a second run only rebuilds what changed.
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-${TAVREL_JOBS:-$(nproc)}} \
  $py -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps . ||
  { echo "setup.sh: building the Python module failed" >&2; exit 1; }
