#!/bin/sh
# The README's main job: installs what is missing, builds (release), then runs the loopback demo:
# device_demo serves the remote interface on 127.0.0.1 (a free port), client_demo uses its Base
# service and tells what happens, then the device is stopped. Exit status: the client's.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh build -DCMAKE_BUILD_TYPE=Release -DZAOS_BUILD_TESTS=OFF

log=$(mktemp)
./build/examples/device_demo --tcp 0 --bind 127.0.0.1 >"$log" 2>&1 &
device=$!
trap 'kill "$device" 2>/dev/null || true; rm -f "$log"' EXIT INT TERM

port=""
tries=0
while [ -z "$port" ]; do
  port=$(sed -n 's/.*listening on TCP [0-9.]*:\([0-9][0-9]*\).*/\1/p' "$log" | head -n 1)
  if [ -z "$port" ]; then
    if ! kill -0 "$device" 2>/dev/null || [ "$tries" -ge 100 ]; then
      echo "device_demo did not start:" >&2
      cat "$log" >&2
      exit 1
    fi
    tries=$((tries + 1))
    sleep 0.1
  fi
done
echo "== device_demo is listening on 127.0.0.1:$port"

status=0
./build/examples/client_demo --port "$port" || status=$?

kill -TERM "$device"
device_status=0
wait "$device" || device_status=$?
echo "== device_demo stopped (exit status $device_status)"
[ "$status" -eq 0 ] && [ "$device_status" -eq 0 ] || exit 1
echo "== loopback demo done"
