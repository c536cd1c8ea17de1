#!/usr/bin/env bash
# The main job on the simulated sensor: installs what is missing, builds the example and runs
# it (without arguments it makes a simulated sensor's database and stack, scans them and prints
# the summary). Arguments are passed to the example; its files land in build/demo/run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
scripts/setup.sh

cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_TESTS=OFF
cmake --build build/demo -j "$(nproc)" --target offline_scan
mkdir -p build/demo/run
cd build/demo/run
exec ../examples/offline_scan "$@"
