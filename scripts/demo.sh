#!/usr/bin/env bash
# Builds TAVIM's tools and shows a device conversation without hardware: it
# starts the simulated device (tavim-sim), then tavimctl opens it over TCP and
# over a pseudo-terminal, sends requests (one of them as a block series),
# prints the decoded responses and watches the device's notifications, and
# finally stops the simulator. Installs what a fresh machine lacks (apt-get,
# when run as root).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=build-demo

# shellcheck source=scripts/ensure-deps.sh
source scripts/ensure-deps.sh
ensure_tool_deps

echo "=== building tavimctl and tavim-sim in $BUILD"
mkdir -p "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIM_BUILD_TESTS=OFF >"$BUILD/configure.log" 2>&1 ||
    { cat "$BUILD/configure.log"; exit 1; }
cmake --build "$BUILD" -j "$(nproc)" --target tavimctl tavim-sim >"$BUILD/build.log" 2>&1 ||
    { cat "$BUILD/build.log"; exit 1; }
TAVIMCTL=$BUILD/tools/tavimctl/tavimctl
SIM=$BUILD/tools/tavim-sim/tavim-sim

SIM_LOG=$(mktemp)
SIM_PID=""
stop_simulator() {
    if [ -n "$SIM_PID" ]; then
        kill "$SIM_PID" 2>/dev/null || true
        wait "$SIM_PID" 2>/dev/null || true
        SIM_PID=""
    fi
}
trap 'stop_simulator; rm -f "$SIM_LOG"' EXIT

echo "=== starting the simulated device"
"$SIM" --notify-ms 1000 --duration 300 >"$SIM_LOG" &
SIM_PID=$!
for _ in $(seq 100); do
    grep -q '^ready$' "$SIM_LOG" && break
    kill -0 "$SIM_PID" 2>/dev/null || { cat "$SIM_LOG"; echo "the simulator ended early" >&2; exit 1; }
    sleep 0.1
done
grep -q '^ready$' "$SIM_LOG" || { echo "the simulator did not start" >&2; exit 1; }
TCP=$(sed -n 's/^tcp //p' "$SIM_LOG")
SERIAL=$(sed -n 's/^serial //p' "$SIM_LOG")
echo "simulator (pid $SIM_PID) listens on $TCP and $SERIAL"

run() {  # shows a command, then runs it
    echo
    echo "\$ tavimctl $*"
    "$TAVIMCTL" "$@"
}

# A request with headers 1 and 0x10 and the payload "Hello"; the device
# answers with a response that carries them back.
run send "$TCP" --c1 1 --c2 0x10 --payload 48656C6C6F
# The same conversation on the serial line (hex text, end byte 0A).
run send "$SERIAL" --hex C00101C10102C20103C4024F4B
# A longer message split into blocks of 16 bytes; the device joins them and
# answers the whole message once.
run send "$TCP" --c1 2 --c2 3 --payload 000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F --blocks 16 --expect response
# The device sends a notification every second.
run watch "$TCP" --duration 2.5

echo
echo "=== stopping the simulator (pid $SIM_PID)"
stop_simulator
echo "done: the library talked to a simulated device over TCP and a pseudo-terminal."
