#!/usr/bin/env bash
# The main job on the simulated sensor: installs what is missing, builds the example and runs
# it (without arguments it makes a simulated sensor's database and stack, scans them and prints
# the summary, its files landing in build/demo/run). Arguments are passed to the example, which
# then runs in the caller's directory so that relative file names mean what they say. JOBS=N
# builds with N jobs (default: one per core).
set -euo pipefail
caller="$PWD"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
scripts/setup.sh

cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_TESTS=OFF
cmake --build build/demo -j "${JOBS:-$(nproc)}" --target offline_scan
example="$root/build/demo/examples/offline_scan"
if [ "$#" -eq 0 ]; then
  mkdir -p build/demo/run
  cd build/demo/run
else
  cd "$caller"
fi
exec "$example" "$@"
