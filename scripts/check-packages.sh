#!/usr/bin/env bash
# Builds the Debian packages (cpack -G DEB), installs them with dpkg, builds
# the example host in examples/ against the installed packages with
# find_package(TAVIM) and with pkg-config, runs both against the installed
# simulator, and removes the packages again, checking that nothing of them is
# left. Installing into the system needs root: as another user the check is
# skipped with a line that says so.
#
#   scripts/check-packages.sh [BUILD_DIR]     (default build-ci/packages)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-build-ci/packages}
JOBS=${JOBS:-$(nproc)}  # parallel jobs; set JOBS to share a machine

if [ "$(id -u)" -ne 0 ]; then
    echo "package check skipped: installing packages with dpkg needs root (id -u is $(id -u))"
    exit 0
fi

# shellcheck source=scripts/ensure-deps.sh
source scripts/ensure-deps.sh
ensure_build_deps
ensure_pkg_config
ensure_package_deps

PACKAGES=(libtavim0 libtavim-dev tavim-tools libtavim-java)
WORK=$(mktemp -d)
SIM_PID=""
present() {  # package: installed, or removed with its files kept
    local status
    status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)
    [ -n "$status" ] && [[ $status != *not-installed ]]
}
purge() {
    local installed=()
    for p in "${PACKAGES[@]}"; do
        if present "$p"; then installed+=("$p"); fi
    done
    if [ ${#installed[@]} -ne 0 ]; then dpkg --purge "${installed[@]}" >/dev/null; fi
}
cleanup() {
    if [ -n "$SIM_PID" ]; then kill "$SIM_PID" 2>/dev/null || true; wait "$SIM_PID" 2>/dev/null || true; fi
    purge
    rm -rf "$WORK"
}
trap cleanup EXIT
purge  # left over from an interrupted run

echo "--- build the packages in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIM_WERROR=ON -DTAVIM_BUILD_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr >"$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log"; exit 1; }
cmake --build "$BUILD" -j "$JOBS"
rm -f "$BUILD"/*.deb
(cd "$BUILD" && cpack -G DEB >"$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log"; exit 1; }
DEBS=("$BUILD"/*.deb)
echo "${DEBS[@]##*/}"
if [ -e "$BUILD/bridge/TAVIM.jar" ]; then EXPECTED=4; else EXPECTED=3; PACKAGES=("${PACKAGES[@]:0:3}"); fi
[ ${#DEBS[@]} -eq "$EXPECTED" ] || { echo "expected $EXPECTED packages, got ${#DEBS[@]}" >&2; exit 1; }

fail() { echo "$*" >&2; exit 1; }
field() { dpkg-deb -f "$BUILD/$1"_*.deb "$2"; }
for p in "${PACKAGES[@]}"; do
    dpkg-deb -c "$BUILD/$p"_*.deb | grep "/usr/share/doc/$p/copyright$" >/dev/null || fail "$p has no copyright file"
    [ "$p" = libtavim0 ] && continue
    field "$p" Depends | grep "libtavim0 (= " >/dev/null || fail "$p does not depend on libtavim0: $(field "$p" Depends)"
done
for p in libtavim0 tavim-tools; do
    field "$p" Depends | grep "libc6 (>= " >/dev/null || fail "$p lacks its shared-library dependencies: $(field "$p" Depends)"
done
dpkg-deb -c "$BUILD"/libtavim0_*.deb | grep '/usr/lib/udev/rules.d/70-tavim.rules$' >/dev/null || fail "libtavim0 has no udev rule"
dpkg-deb -c "$BUILD"/libtavim-dev_*.deb | grep '/usr/include/tavim/tavim.hpp$' >/dev/null || fail "libtavim-dev has no tavim.hpp"
dpkg-deb -c "$BUILD"/tavim-tools_*.deb | grep '/usr/share/man/man1/tavimctl.1.gz$' >/dev/null || fail "tavim-tools has no gzipped man page"
dpkg-deb -c "$BUILD"/tavim-tools_*.deb | grep '/usr/lib/x86_64-linux-gnu/wireshark/plugins/tavim.lua$' >/dev/null ||
    fail "tavim-tools has no Wireshark dissector"
for p in "${PACKAGES[@]}"; do
    dpkg-deb -c "$BUILD/$p"_*.deb | grep "/usr/share/doc/$p/changelog.Debian.gz$" >/dev/null || fail "$p has no changelog.Debian.gz"
done

echo "--- lintian"
# Debian's own checker must report no error (it exits non-zero then, and when
# it cannot run). Its warnings are shown: bad-jar-name (TAVIM.jar keeps the
# name hosts know it by), initial-upload-closes-no-bugs (the packages are not
# uploaded to Debian, so no bug report is closed).
lintian_rc=0
lintian --fail-on error "${DEBS[@]}" >"$WORK/lintian.log" 2>&1 || lintian_rc=$?
grep -v 'running with root privileges' "$WORK/lintian.log" || true
[ "$lintian_rc" -eq 0 ] || fail "lintian failed ($lintian_rc): errors above"

# The folders the packages bring that the system does not have yet: they
# must be gone again after the removal.
for deb in "${DEBS[@]}"; do dpkg-deb -c "$deb" | awk '{print $6}' | sed -n 's|^\.\(/.*[^/]\)/$|\1|p'; done |
    sort -u | while read -r d; do [ -e "$d" ] || echo "$d"; done >"$WORK/new-folders"

echo "--- install with dpkg"
dpkg -i "${DEBS[@]}" >/dev/null
for p in "${PACKAGES[@]}"; do dpkg-query -L "$p" >>"$WORK/files"; done
ldconfig -p | grep 'libTAVIM.so.0 ' >/dev/null || fail "libTAVIM.so.0 is not in the loader's cache"
tavimctl --version | grep "TAVIM library" >/dev/null || fail "the installed tavimctl does not run"

echo "--- example with find_package(TAVIM) and with pkg-config, against the installed packages"
cmake -S examples -B "$WORK/cmake-build" -G Ninja >"$WORK/example.log" 2>&1 || { cat "$WORK/example.log"; exit 1; }
cmake --build "$WORK/cmake-build" >/dev/null
[ -x "$WORK/cmake-build/tavim_asio_example" ] || fail "the asio example did not build against the packages"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror examples/host.c -o "$WORK/pkg-example" $(pkg-config --cflags --libs tavim)
# Installed into /usr, the flags are the library alone: no -I/usr/include,
# no -L of the system's library folder.
flags=$(pkg-config --cflags --libs tavim | xargs)
[ "$flags" = "-lTAVIM" ] || fail "pkg-config --cflags --libs tavim gives '$flags', not -lTAVIM"

tavim-sim --no-serial --duration 60 >"$WORK/sim.out" &
SIM_PID=$!
ADDRESS=""
for _ in $(seq 100); do
    ADDRESS=$(sed -n 's/^tcp //p' "$WORK/sim.out")
    [ -n "$ADDRESS" ] && break
    sleep 0.1
done
[ -n "$ADDRESS" ] || fail "the installed simulator did not start"
for example in "$WORK/cmake-build/tavim_example" "$WORK/pkg-example"; do
    output=$(timeout 20 "$example" "$ADDRESS") || fail "$example failed against $ADDRESS"
    grep -q '^response: C1 1, C2 16, payload 0102030405060708090A$' <<<"$output" ||
        fail "$example got no response from $ADDRESS: $output"
done
if [[ " ${PACKAGES[*]} " == *" libtavim-java "* ]]; then
    echo "--- the installed TAVIM.jar with the installed libTAVIMJ (lib/jni)"
    jni_dir=$(dirname "$(dpkg-query -L libtavim-java | grep '/libTAVIMJ\.so$')")
    mkdir -p "$WORK/java"
    cat >"$WORK/java/PackageProbe.java" <<'JAVA'
import com.brovik.tavimlib.TavimDevice;
import com.brovik.tavimlib.TavimListener;
import java.time.Duration;

public class PackageProbe {
    public static void main(String[] args) throws Exception {
        try (TavimDevice device = TavimDevice.open(args[0], new TavimListener() {})) {
            System.out.println(device.request(1, 0x10, new byte[] {1, 2, 3}, Duration.ofSeconds(5)));
        }
    }
}
JAVA
    javac -cp /usr/share/java/TAVIM.jar -d "$WORK/java" "$WORK/java/PackageProbe.java"
    # tavim.library.path: the natives from that folder only, none from the jar.
    output=$(timeout 30 java -Dtavim.library.path="$jni_dir" -cp /usr/share/java/TAVIM.jar:"$WORK/java" \
        PackageProbe "$ADDRESS" 2>&1) || fail "the installed Java bridge failed: $output"
    grep -q 'payload 010203' <<<"$output" || fail "the installed Java bridge got no response: $output"
fi
kill "$SIM_PID"; wait "$SIM_PID" 2>/dev/null || true; SIM_PID=""

echo "--- remove the packages"
dpkg --purge "${PACKAGES[@]}" >/dev/null
for p in "${PACKAGES[@]}"; do
    ! present "$p" || fail "$p is still installed"
done
# Every file the packages brought is gone, and so is every folder that was
# theirs alone (/usr/include/tavim, the CMake package's folder, the doc folders).
left=$(sort -u "$WORK/files" "$WORK/new-folders" | while read -r f; do
    if [ -d "$f" ]; then grep -qxF "$f" "$WORK/new-folders" && echo "$f"; elif [ -e "$f" ] || [ -L "$f" ]; then echo "$f"; fi
done || true)
[ -z "$left" ] || fail "left behind: $left"
[ -s "$WORK/new-folders" ] || fail "the packages brought no folder of their own (is TAVIM installed in /usr by other means?)"
echo "package check passed"
