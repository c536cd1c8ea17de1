#!/usr/bin/env bash
# Runs the whole suite of already built trees again and again under load, to shake out tests that
# depend on timing: each run is `ctest -j(3 x cores) --schedule-random`, RUNS times per build tree
# (default 20), and the script stops at the first failing run and names it.
# Usage: scripts/stress.sh [RUNS] [BUILD_DIR...]   (default trees: build/release build/sanitize)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

runs="${1:-20}"
shift || true
builds=("$@")
if [ "${#builds[@]}" -eq 0 ]; then
  builds=(build/release build/sanitize)
fi
jobs=$((3 * $(nproc)))

source scripts/private-network.sh # sets `isolated`

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

for build in "${builds[@]}"; do
  if [ ! -f "$build/CTestTestfile.cmake" ]; then
    echo "== $build holds no configured build: build it first (scripts/test.sh does)" >&2
    exit 2
  fi
  for run in $(seq 1 "$runs"); do
    log="$build/stress-run-$run.log"
    if (cd "$build" && "${isolated[@]}" ctest --output-on-failure -j "$jobs" --schedule-random) >"$log" 2>&1; then
      echo "== $build: run $run of $runs passed"
      rm -f "$log"
    else
      echo "== $build: run $run of $runs FAILED; its output is in $log"
      grep -E '^[[:space:]]+[0-9]+ - ' "$log" || true
      exit 1
    fi
  done
done
echo "== all $runs runs passed in: ${builds[*]}"
