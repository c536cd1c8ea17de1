#!/usr/bin/env bash
# Runs sensor_demo against a simsensor of its own, in the current folder:
#   sensor_demo.sh SIMSENSOR SENSOR_DEMO [SENSOR] [SENSOR_DEMO ARGUMENTS...]
# SENSOR is simsensor's --sensor value (default: a Spinnaker-type sensor of 2448 x 2048 pixels
# whose 16-frame stacks show the sphere on a plane that sensor_demo compares with). simsensor is
# started on 127.0.0.1, its ready lines give the library its endpoint and the board's ports, and
# it is stopped with SIGTERM however this script ends; the last line says so. The exit status is
# sensor_demo's, or 1 when simsensor does not start or does not stop cleanly.
set -euo pipefail
if [ "$#" -lt 2 ]; then
  echo "usage: sensor_demo.sh SIMSENSOR SENSOR_DEMO [SENSOR] [SENSOR_DEMO ARGUMENTS...]" >&2
  exit 2
fi
simsensor="$1"
sensor_demo="$2"
sensor="${3:-spinnaker,frames=16,scene=sphere:500:25:0:0}"
shift $(($# < 3 ? $# : 3))

ready=simsensor.out
pid=
demo=
# Stops a process with SIGTERM, after 10 s with SIGKILL, and gives its exit status.
stop() {
  local status=0
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" || status=$?
  return "$status"
}
finish() {
  local status=$?
  if [ -n "$demo" ]; then
    stop "$demo" || true
  fi
  if [ -n "$pid" ]; then
    local stopped=0
    stop "$pid" || stopped=$?
    echo "simsensor (pid $pid) stopped, status $stopped"
    [ "$stopped" -eq 0 ] || status=1
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$simsensor" --sensor "$sensor" >"$ready" &
pid=$!
for _ in $(seq 600); do
  grep -q '^ready ' "$ready" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^ready ' "$ready"; then
  echo "sensor_demo.sh: simsensor did not get ready" >&2
  exit 1
fi
field() { sed -n "s/^$1 .*\\b$2=\\([^ ]*\\).*/\\1/p" "$ready" | head -n 1; }
board="$(field sensor board)"
echo "simsensor (pid $pid): $(grep '^sensor ' "$ready" | head -n 1)"

# Everything the library reaches is simsensor's, on loopback.
export QOR_SIMSENSOR="$(field ready endpoint)"
export QOR_BOARD_BROADCAST=127.0.0.1
export QOR_BOARD_DISCOVERY_PORT="$(field sensor discovery)"
export QOR_BOARD_LOCAL_ADDRESSES=127.0.0.1
export QOR_BOARD_DEFAULT_IP=127.0.0.1
export QOR_BOARD_DEFAULT_PORT="${board##*:}"
# In the background, so that a signal to this script stops it at once.
"$sensor_demo" --board "$board" "$@" &
demo=$!
status=0
wait "$demo" || status=$?
demo=
exit "$status"
