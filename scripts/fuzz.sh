#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address+undefined sanitizers), writes their seed
# corpora with the library's own writers, and runs every target.
#   scripts/fuzz.sh [SECONDS]   run each target for SECONDS (default 60)
#   scripts/fuzz.sh --brief     run each target a few seconds (what scripts/test.sh does)
# Fails on any crash, leak, time-out or sanitizer report and prints the reproducer's path.
# JOBS=N builds with N jobs and runs at most N targets at a time (default: one per core).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

seconds=60
if [ "${1:-}" = "--brief" ]; then seconds=3; elif [ -n "${1:-}" ]; then seconds="$1"; fi

jobs="${JOBS:-$(nproc)}"
scripts/setup.sh
build="$root/build/fuzz"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_FUZZ=ON -DQOR_TESTS=OFF
cmake --build "$build" -j "$jobs"

rm -rf "$build/seeds"
"$build/fuzz/make_seeds" "$build/seeds"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Targets run side by side, at most $jobs at a time.
run_target() {
  local target="$1" name corpus artifacts log
  name="$(basename "$target")"; name="${name#fuzz_}"
  corpus="$build/corpus/$name"; artifacts="$build/artifacts/$name"; log="$build/artifacts/$name.log"
  mkdir -p "$corpus" "$artifacts" "$build/seeds/$name"
  rm -f "$artifacts"/*
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$build/seeds/$name" >"$log" 2>&1
}

echo "== running every target for ${seconds}s"
pids=()
for target in "$build"/fuzz/fuzz_*; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  run_target "$target" &
  pids+=("$!:$target")
done

status=0
for entry in "${pids[@]}"; do
  pid="${entry%%:*}"; target="${entry#*:}"
  name="$(basename "$target")"; name="${name#fuzz_}"
  log="$build/artifacts/$name.log"
  if wait "$pid"; then
    printf '%-24s ok, %s runs\n' "$name" "$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
  else
    status=1
    echo "FAILED: $name (log $log)"
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -10 || true
    ls "$build/artifacts/$name"/* 2>/dev/null | sed 's/^/reproducer: /' || true
  fi
done
exit "$status"
