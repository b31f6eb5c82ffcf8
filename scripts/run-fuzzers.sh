#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default
# 20), all at once. Any crash fails the run; its input is kept in build-ci/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-20}
DIR=build-ci/fuzz
mkdir -p "$DIR"
cmake -S . -B "$DIR" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIM_WERROR=ON -DTAVIM_BUILD_TESTS=OFF -DTAVIM_BUILD_FUZZ=ON \
    "-DTAVIM_SANITIZE=address,undefined" >"$DIR.configure.log" 2>&1 || { cat "$DIR.configure.log"; exit 1; }
cmake --build "$DIR" -j "${JOBS:-$(nproc)}"  # set JOBS to share a machine
mapfile -t targets < <(find "$DIR/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets built" >&2; exit 1; }
pids=()
for t in "${targets[@]}"; do
    name=$(basename "$t")
    mkdir -p "$DIR/corpus/$name" "$DIR/artifacts/$name"
    seeds="fuzz/seeds/$name"
    [ -d "$seeds" ] || seeds=""
    "$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$DIR/artifacts/$name/" "$DIR/corpus/$name" $seeds >"$DIR/$name.log" 2>&1 &
    pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
    name=$(basename "${targets[$i]}")
    if wait "${pids[$i]}"; then
        echo "fuzz $name: ok ($(grep -Eo 'Done [0-9]+ runs' "$DIR/$name.log" | tail -1))"
    else
        echo "fuzz $name: FAILED"
        tail -40 "$DIR/$name.log"
        status=1
    fi
done
exit $status
