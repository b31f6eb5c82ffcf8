#!/usr/bin/env bash
# Runs README.md's commands as a reader would type them: every ```sh block,
# in order, each with `bash -e` from the top of a fresh copy of the source
# tree, with CMake's default generator (no CMAKE_GENERATOR), and a time limit
# per block. A block marked on the line before its fence with
#   <!-- not run in CI: why -->
# is left out (the mark says why); a block marked
#   <!-- file: NAME -->
# is written to NAME in the copy first (the README's Java and Python
# programs). A block must end what it starts: whatever it leaves running
# fails it. All of it runs RUNS times (default 2, 1 on a machine of fewer
# than 4 cores, where one run takes 10 minutes), each in a new copy, so a
# build that fails only now and then shows. Where it can, it runs in a network
# namespace of its own, so the README's fixed loopback ports meet nobody
# else's.
#
#   scripts/check-readme.sh [WORK_DIR] [RUNS]     (default build-ci/readme, 2 or 1)
#
# README_BLOCK_SECONDS (default 900) limits each block.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
WORK=${1:-build-ci/readme}
RUNS=${2:-$([ "$(nproc)" -ge 4 ] && echo 2 || echo 1)}
LIMIT=${README_BLOCK_SECONDS:-900}
case $WORK in /*) ;; *) WORK=$ROOT/$WORK ;; esac

fail() { echo "$*" >&2; exit 1; }

if [ -z "${TAVIM_README_NETNS:-}" ]; then
    # shellcheck source=scripts/ensure-deps.sh
    source scripts/ensure-deps.sh
    ensure_build_deps
    ensure_java_deps
    ensure_python_deps
    command -v git >/dev/null || apt_install git
    # Root makes the namespace itself; another user through a user namespace.
    for flags in -n -rn; do
        if unshare "$flags" sh -c 'ip link set lo up' 2>/dev/null; then
            exec unshare "$flags" env TAVIM_README_NETNS=1 bash -c 'ip link set lo up && exec "$@"' \
                bash "$0" "$@"
        fi
    done
    echo "README check: no network namespace to be had, running on the machine's loopback"
fi

# The README's blocks: block-N.sh to run, file-N with a file's name and its
# text, skip-N with the reason a block is left out.
extract() {  # readme, folder
    awk -v out="$2" '
        BEGIN { n = 0; inside = 0; mark = "" }
        inside && /^```/ { inside = 0; close(target); next }
        inside { print > target; next }
        /^```/ {
            n++; lang = substr($0, 4)
            if (mark ~ /^<!-- file: /) {
                name = mark; sub(/^<!-- file: */, "", name); sub(/ *-->.*$/, "", name)
                print name > (out "/file-" n ".name"); close(out "/file-" n ".name")
                target = out "/file-" n; inside = 1
            } else if (lang == "sh" && mark ~ /^<!-- not run in CI: /) {
                why = mark; sub(/^<!-- not run in CI: */, "", why); sub(/ *-->.*$/, "", why)
                print why > (out "/skip-" n); close(out "/skip-" n)
                target = "/dev/null"; inside = 1
            } else if (lang == "sh") {
                target = sprintf("%s/block-%03d.sh", out, n); inside = 1
                printf "" > target
            } else {
                target = "/dev/null"; inside = 1
            }
            mark = ""; next
        }
        /^<!-- (not run in CI|file):/ { mark = $0; next }
        { mark = "" }
    ' "$1"
}

# A copy of the source tree as git has it (tracked files and new ones not
# ignored), without any build folder.
copy_tree() {  # target
    mkdir -p "$1"
    git -C "$ROOT" ls-files -z --cached --others --exclude-standard |
        (cd "$ROOT" && tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -xf - -C "$1"
}

run_block() {  # tree, block, log
    local tree=$1 block=$2 log=$3 pid rc=0
    # timeout makes a process group of its own: whatever is left in it after
    # the block is what the block started and did not end.
    (cd "$tree" && exec env -u CMAKE_GENERATOR -u CMAKE_BUILD_PARALLEL_LEVEL \
        timeout -k 10 "$LIMIT" bash -e "$block") </dev/null >"$log" 2>&1 &
    pid=$!
    wait "$pid" || rc=$?
    # What the block ended (kill %1) may take a moment to exit.
    for _ in $(seq 100); do
        kill -0 -- "-$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 -- "-$pid" 2>/dev/null; then
        kill -- "-$pid" 2>/dev/null || true
        echo "(left processes running, ended now)" >>"$log"
        [ "$rc" -ne 0 ] || rc=125
    fi
    return "$rc"
}

if ! git -C "$ROOT" rev-parse --git-dir >/dev/null 2>&1; then
    fail "README check: $ROOT is no git checkout to copy"
fi
rm -rf "$WORK"
mkdir -p "$WORK/blocks"
extract "$ROOT/README.md" "$WORK/blocks"
shopt -s nullglob
blocks=("$WORK"/blocks/block-*.sh)
[ ${#blocks[@]} -gt 0 ] || fail "README check: README.md has no sh block to run"
for skip in "$WORK"/blocks/skip-*; do
    echo "README block ${skip##*-} left out: $(cat "$skip")"
done

for run in $(seq "$RUNS"); do
    tree=$WORK/run-$run/tavim
    echo "--- README run $run of $RUNS in $tree"
    copy_tree "$tree"
    for name in "$WORK"/blocks/file-*.name; do
        cp "${name%.name}" "$tree/$(cat "$name")"
    done
    for block in "${blocks[@]}"; do
        label=${block##*/}
        label=${label%.sh}
        log=$WORK/run-$run/$label.log
        start=$SECONDS
        if ! run_block "$tree" "$block" "$log"; then
            echo "README ${label/-/ } failed in run $run; it reads:" >&2
            sed 's/^/    /' "$block" >&2
            echo "its output (last 60 lines of $log):" >&2
            tail -n 60 "$log" >&2
            exit 1
        fi
        echo "README ${label/-/ } passed ($((SECONDS - start)) s): $(head -n 1 "$block")"
    done
    rm -rf "$tree"  # its builds; the logs stay beside it
done
echo "README check passed: ${#blocks[@]} blocks, $RUNS runs"
