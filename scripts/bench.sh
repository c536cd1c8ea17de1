#!/usr/bin/env bash
# Installs what is missing, makes an optimised build with the benchmarks and runs them.
# Arguments go to recon_bench (e.g. --benchmark_filter=2448x2048x16); grab_bench, output_bench and
# sensor_bench (through the simsensor program) run after it.
# JOBS=N builds with N jobs (default: one per core).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
scripts/setup.sh

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_BENCH=ON -DQOR_TESTS=OFF
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target recon_bench grab_bench output_bench sensor_bench
"$build/bench/recon_bench" "$@"
"$build/bench/grab_bench"
"$build/bench/output_bench"
"$build/bench/sensor_bench"
