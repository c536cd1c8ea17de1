#!/usr/bin/env bash
# The main job of an application with a sensor, on the simulated sensor: installs what is missing
# (scripts/setup.sh), builds simsensor and examples/sensor_demo, starts simsensor (one
# Spinnaker-type sensor, 2448 x 2048 pixels, 16-frame stacks of a sphere lying on a plane, all on
# 127.0.0.1) and runs sensor_demo against it through the scanner C API: connect, sensor database
# from the sensor, stack mode and acquisition, trigger, point cloud, save, a few points, the time
# of each step and the error against ground truth, disconnect. simsensor is stopped (SIGTERM) on
# every way out. Its files land in build/demo/run/sensor.
#
#   scripts/demo.sh                        the scan with simsensor
#   scripts/demo.sh --offline [ARGS...]    the offline road: examples/offline_scan on files. Without
#                                          ARGS it makes a simulated sensor's database and stack in
#                                          build/demo/run and scans them; ARGS (--database FILE
#                                          --stack FILE, --set PATH=VALUE, --out FILE) go to it, and
#                                          it runs in the caller's folder so that relative file
#                                          names mean what they say
#
# JOBS=N builds with N jobs (default: one per core).
set -euo pipefail
caller="$PWD"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
offline=false
if [ "${1:-}" = "--offline" ]; then
  offline=true
  shift
elif [ "$#" -ne 0 ]; then
  echo "usage: scripts/demo.sh [--offline [offline_scan arguments...]]" >&2
  exit 2
fi
cd "$root"
scripts/setup.sh

cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_TESTS=OFF
build() { cmake --build build/demo -j "${JOBS:-$(nproc)}" --target "$@"; }
examples="$root/build/demo/examples"

if "$offline"; then
  build offline_scan
  if [ "$#" -eq 0 ]; then
    mkdir -p build/demo/run
    cd build/demo/run
  else
    cd "$caller"
  fi
  exec "$examples/offline_scan" "$@"
fi

build simsensor sensor_demo
mkdir -p build/demo/run/sensor
cd build/demo/run/sensor
exec "$root/examples/sensor_demo.sh" "$root/build/demo/sim/simsensor" "$examples/sensor_demo"
