#!/usr/bin/env bash
# Installs TAVIM into a temporary prefix and builds the example host in
# examples/ against it twice, with find_package(TAVIM) and with pkg-config;
# runs both builds, alone and against the installed simulator. The examples
# of the handle interface are built both ways too and run against it; the C++
# interface tests and the asio example are built against the install and run.
#
#   scripts/check-install.sh [BUILD_DIR]     (default build-ci/install)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-build-ci/install}
JOBS=${JOBS:-$(nproc)}  # parallel jobs; set JOBS to share a machine

# shellcheck source=scripts/ensure-deps.sh
source scripts/ensure-deps.sh
ensure_build_deps
ensure_pkg_config

WORK=$(mktemp -d)
SIM_PID=""
SIM2_PID=""
cleanup() {
    if [ -n "$SIM_PID" ]; then kill "$SIM_PID" 2>/dev/null || true; wait "$SIM_PID" 2>/dev/null || true; fi
    if [ -n "$SIM2_PID" ]; then kill "$SIM2_PID" 2>/dev/null || true; wait "$SIM2_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT
PREFIX=$WORK/prefix

echo "--- build and install into $PREFIX"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIM_WERROR=ON -DTAVIM_BUILD_TESTS=OFF \
    >"$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log"; exit 1; }
cmake --build "$BUILD" -j "$JOBS"
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
for f in lib/udev/rules.d/70-tavim.rules share/man/man1/tavimctl.1.gz share/man/man1/tavim-sim.1.gz; do
    [ -e "$PREFIX/$f" ] || { echo "the install lacks $f" >&2; exit 1; }
done

echo "--- example with find_package(TAVIM)"
cmake -S examples -B "$WORK/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX" >"$WORK/example.log" 2>&1 ||
    { cat "$WORK/example.log"; exit 1; }
cmake --build "$WORK/cmake-build"
CMAKE_EXAMPLE=$WORK/cmake-build/tavim_example
ASIO_EXAMPLE=$WORK/cmake-build/tavim_asio_example
[ -x "$ASIO_EXAMPLE" ] || { echo "the asio example was not built (is libasio-dev installed?)" >&2; exit 1; }

echo "--- C++ interface tests against the installed header (C++17 and C++20)"
cmake -S tests/cpp -B "$WORK/cpp-build" -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX" >"$WORK/cpp.log" 2>&1 ||
    { cat "$WORK/cpp.log"; exit 1; }
cmake --build "$WORK/cpp-build" -j "$JOBS"
(cd "$WORK/cpp-build" && ctest --output-on-failure -j "$JOBS" --timeout 300)

echo "--- example with pkg-config"
LIBDIR=$(PKG_CONFIG_PATH="$PREFIX/lib/pkgconfig:$PREFIX/lib/x86_64-linux-gnu/pkgconfig" \
    pkg-config --variable=libdir tavim)
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror examples/host.c -o "$WORK/pkg-example" \
    $(PKG_CONFIG_PATH="$PREFIX/lib/pkgconfig:$PREFIX/lib/x86_64-linux-gnu/pkgconfig" pkg-config --cflags --libs tavim) \
    -Wl,-rpath,"$LIBDIR"
PKG_EXAMPLE=$WORK/pkg-example
for name in several_devices queue_receive watch_and_open; do
    # shellcheck disable=SC2046
    cc -std=c11 -Wall -Wextra -Werror "examples/$name.c" -o "$WORK/pkg-$name" \
        $(PKG_CONFIG_PATH="$PREFIX/lib/pkgconfig:$PREFIX/lib/x86_64-linux-gnu/pkgconfig" pkg-config --cflags --libs tavim) \
        -Wl,-rpath,"$LIBDIR"
done

echo "--- run both, alone and against the installed simulator"
"$CMAKE_EXAMPLE" >/dev/null
"$PKG_EXAMPLE" >/dev/null
"$PREFIX/bin/tavim-sim" --notify-ms 300 --duration 60 >"$WORK/sim.out" &
SIM_PID=$!
ADDRESS=""
for _ in $(seq 100); do
    grep -qx ready "$WORK/sim.out" && ADDRESS=$(sed -n 's/^tcp //p' "$WORK/sim.out")
    [ -n "$ADDRESS" ] && break
    sleep 0.1
done
[ -n "$ADDRESS" ] || { echo "the simulator did not start" >&2; exit 1; }
SERIAL=$(sed -n 's/^serial //p' "$WORK/sim.out")
for example in "$CMAKE_EXAMPLE" "$PKG_EXAMPLE"; do
    output=$(timeout 20 "$example" "$ADDRESS") || { echo "$example failed against $ADDRESS" >&2; exit 1; }
    grep -q '^response: C1 1, C2 16, payload 0102030405060708090A$' <<<"$output" ||
        { echo "$example got no response from $ADDRESS:" >&2; echo "$output" >&2; exit 1; }
done
expect_output() {  # what, pattern, program and arguments...
    local what=$1 pattern=$2 output
    shift 2
    output=$(timeout 20 "$@") || { echo "$what failed: $*" >&2; exit 1; }
    grep -Eq "$pattern" <<<"$output" || { echo "$what printed no '$pattern':" >&2; echo "$output" >&2; exit 1; }
}
for prefix in "$WORK/cmake-build/" "$WORK/pkg-"; do
    expect_output several_devices "^3 of 3 devices answered$" \
        "${prefix}several_devices" "$ADDRESS" "$SERIAL" "$ADDRESS"
    expect_output queue_receive "^response C1 1, C2 16, payload AABB$" "${prefix}queue_receive" "$ADDRESS" 3
    expect_output watch_and_open "^stopped; closed [0-9]+ device" "${prefix}watch_and_open" serial 1
done

echo "--- the asio example drives the simulator's TCP and serial devices from one io_context"
"$PREFIX/bin/tavim-sim" --duration 60 --notify-ms 100 >"$WORK/sim2.out" &
SIM2_PID=$!
TCP2="" SERIAL2=""
for _ in $(seq 100); do
    grep -q '^ready$' "$WORK/sim2.out" && break
    sleep 0.1
done
TCP2=$(sed -n 's/^tcp //p' "$WORK/sim2.out")
SERIAL2=$(sed -n 's/^serial //p' "$WORK/sim2.out")
[ -n "$TCP2" ] && [ -n "$SERIAL2" ] || { echo "the second simulator did not start" >&2; exit 1; }
status=0
output=$(timeout 20 "$ASIO_EXAMPLE" "$TCP2" "$SERIAL2" 2) || status=$?
kill "$SIM2_PID" 2>/dev/null || true
wait "$SIM2_PID" 2>/dev/null || true
SIM2_PID=""
[ "$status" -eq 0 ] || { echo "the asio example failed ($status):" >&2; echo "$output" >&2; exit 1; }
for n in 0 1; do
    grep -q "^device $n: type 2, C1 1, C2 16, payload 0A0B\$" <<<"$output" &&
        [ "$(grep -c "^device $n: type 3, C1 1, C2 1, payload " <<<"$output")" -ge 2 ] ||
        { echo "the asio example missed device $n's response or notifications:" >&2; echo "$output" >&2; exit 1; }
done
echo "install check passed"
