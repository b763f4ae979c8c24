#!/usr/bin/env bash
# Sets up (which installs the Python module into .venv), builds the simulated arm program, and
# runs the Python example: the simulated arm runs as its own process on UDP loopback; the example
# connects with Arm.create("udp://127.0.0.1:<port>"), enables, runs joint MIT control for two
# seconds at 500 Hz, prints the identity, the newest state, the requests the device acknowledged
# and the receive rate, disables and exits. Arguments go to the example (--seconds, --rate).
# TAVREL_JOBS, else CMAKE_BUILD_PARALLEL_LEVEL, sets the build parallelism (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${TAVREL_JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}" --target sim_arm >/dev/null
python examples/arm_loop.py --sim build/sim/sim_arm "$@"
