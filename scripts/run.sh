#!/usr/bin/env bash
# Sets up, builds, and runs the example: the SDK connects over UDP loopback to the simulated arm,
# enables it, runs a 2-second joint MIT control loop at 500 Hz and prints the receive statistics.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${TAVREL_JOBS:-$(nproc)}" --target demo_arm
build/tools/demo_arm
