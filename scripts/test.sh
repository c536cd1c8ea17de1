#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: an optimised build and an
# address+undefined sanitizer build. Exits non-zero on any failure. JOBS=N runs N jobs at a time
# (default: one per core). Where the machine allows it, the tests (several open sockets) run in a
# private network namespace that holds only loopback; they pass without it too.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
scripts/setup.sh

jobs="${JOBS:-$(nproc)}" # parallel build and test jobs

source scripts/private-network.sh # sets `isolated`

run_suite() {
  local build="$1"; shift
  cmake -S . -B "$build" -G Ninja "$@"
  cmake --build "$build" -j "$jobs"
  (cd "$build" && "${isolated[@]}" ctest --output-on-failure -j "$jobs")
}

status=0
echo "== optimised build"
run_suite build/release -DCMAKE_BUILD_TYPE=Release || status=1
if [ -x scripts/fuzz.sh ] && [ "$status" -eq 0 ]; then
  echo "== fuzz targets (brief)"
  scripts/fuzz.sh --brief || status=1
fi
echo "== address+undefined sanitizer build"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
run_suite build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_SANITIZE=ON || status=1

if [ "$status" -ne 0 ]; then echo "== FAILED"; else echo "== all tests passed"; fi
exit "$status"
