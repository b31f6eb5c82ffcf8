#!/usr/bin/env bash
# Configures TAVIM as on a machine with only a compiler and CMake: the
# optional dependencies are hidden (their search paths point at an empty
# folder, their find modules are disabled). The configure must succeed, say
# in one line each what is off, and build the library and the tools. Then
# JUnit 5 alone is hidden (Java tests off, the rest on), and fuzzing is asked
# of GCC, which has no libFuzzer: the configure must stop and name clang.
#
#   scripts/check-configure.sh [BUILD_DIR]     (default build-ci/minimal)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-build-ci/minimal}
JOBS=${JOBS:-$(nproc)}  # parallel jobs; set JOBS to share a machine

# shellcheck source=scripts/ensure-deps.sh
source scripts/ensure-deps.sh
ensure_tool_deps

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
EMPTY=$WORK/empty
mkdir -p "$EMPTY"
fail() { echo "$*" >&2; exit 1; }
expect_line() {  # log, text
    grep -F -- "$2" "$1" >/dev/null || { cat "$1"; fail "the configure did not say: $2"; }
}

echo "--- configure with GoogleTest, Google Benchmark and the JDK hidden"
rm -rf "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIM_WERROR=ON \
    -DTAVIM_GTEST_SOURCE_DIR="$EMPTY" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DTAVIM_BUILD_BENCH=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_Java=ON -DTAVIMJ_JUNIT_DIR="$EMPTY" \
    -DCMAKE_DISABLE_FIND_PACKAGE_Doxygen=ON >"$WORK/minimal.log" 2>&1 ||
    { cat "$WORK/minimal.log"; fail "the configure failed"; }
expect_line "$WORK/minimal.log" "GoogleTest not found: tests off"
expect_line "$WORK/minimal.log" "Google Benchmark not found: benchmarks off"
expect_line "$WORK/minimal.log" "No JDK found: Java bridge off"
expect_line "$WORK/minimal.log" "Doxygen not found: API reference (target docs) off; install doxygen"
expect_line "$WORK/minimal.log" \
    "library on, tools on, Java bridge off, tests off, benchmarks off, fuzzers off, API reference off"
cmake --build "$BUILD" -j "$JOBS" >"$WORK/build.log" 2>&1 || { tail -50 "$WORK/build.log"; fail "the build failed"; }
[ -e "$BUILD/src/libTAVIM.so" ] || fail "no libTAVIM.so in $BUILD/src"
"$BUILD/tools/tavimctl/tavimctl" --version >/dev/null || fail "tavimctl does not run"
"$BUILD/tools/tavim-sim/tavim-sim" --help >/dev/null || fail "tavim-sim does not run"
[ -s "$BUILD/tools/tavimctl.1" ] || fail "no man page for tavimctl"

echo "--- configure with JUnit 5 hidden"
cmake -S "$ROOT" -B "$WORK/no-junit" -G Ninja -DTAVIMJ_JUNIT_DIR="$EMPTY" >"$WORK/no-junit.log" 2>&1 ||
    { cat "$WORK/no-junit.log"; fail "the configure without JUnit 5 failed"; }
expect_line "$WORK/no-junit.log" "JUnit 5 not found: Java tests off; install junit5 or pass -DTAVIMJ_JUNIT_DIR"
expect_line "$WORK/no-junit.log" "tests on (Java tests off)"

if command -v g++ >/dev/null; then
    echo "--- fuzzing asked of GCC"
    if CC=gcc CXX=g++ cmake -S "$ROOT" -B "$WORK/fuzz-gcc" -G Ninja -DTAVIM_BUILD_FUZZ=ON >"$WORK/fuzz.log" 2>&1; then
        fail "the configure with -DTAVIM_BUILD_FUZZ=ON and GCC did not stop"
    fi
    expect_line "$WORK/fuzz.log" "needs libFuzzer"
    expect_line "$WORK/fuzz.log" "use clang"
fi
echo "configure check passed"
