#!/bin/sh
# Builds the benchmarks in Release and prints the delivery engine's table
# (handle_engine_bench: every row, 3 rounds, ratios against the anchors).
# Extra arguments go to the program (--benchmark_filter=TcpRate64, ...).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-ci/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIM_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${TAVIM_JOBS:-8}" --target handle_engine_bench
exec "$build/bench/handle_engine_bench" "$@"
