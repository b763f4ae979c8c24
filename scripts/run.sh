#!/usr/bin/env bash
# Sets up, builds, and runs the demo: an endpoint connects over UDP loopback to the simulated
# arm and prints its identity, a few state samples and the receive counters.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target demo_udp
build/tools/demo_udp
