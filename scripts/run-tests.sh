#!/usr/bin/env bash
# Builds TAVIM and runs every test: a normal build with warnings as errors, an
# AddressSanitizer + UndefinedBehaviorSanitizer build, a ThreadSanitizer build,
# the libFuzzer targets for a short time each, the install checks (a configure
# with the optional dependencies hidden; an install into a temporary prefix
# that the example host is built against; the Debian packages installed,
# used and removed again, as root; the README's command blocks run as written
# in a copy of the tree, twice), and a Windows x86-64 build (mingw-w64)
# whose tests run under Wine, followed by a Linux TAVIM.jar that carries the
# Windows natives too. Installs what a fresh machine lacks
# (apt-get, when run as root).
#
#   scripts/run-tests.sh            every stage
#   scripts/run-tests.sh normal asan  only the named stages (normal asan tsan fuzz install windows kernel kernel-windows)
#
# The kernel stage boots the installed Debian kernel under QEMU and runs the
# USB HID tests there against the real hidraw driver (uhid devices and USB
# gadgets on dummy_hcd); it installs qemu-system-x86, linux-image-amd64,
# busybox-static, cpio and kmod when they are missing, and skips with one
# line when they cannot be installed.
#
# The kernel-windows stage boots the same kernel with the host's root shared
# into the guest and runs TAVIM.dll's USB HID tests under Wine there, against
# the same kinds of real device (tests/windows-kernel).
#
# FUZZ_SECONDS (default 20) sets how long each fuzz target runs.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}  # parallel jobs; set JOBS to share a machine
STAGES=("$@")
[ ${#STAGES[@]} -eq 0 ] && STAGES=(normal asan tsan fuzz install windows kernel kernel-windows)

# shellcheck source=scripts/ensure-deps.sh
source scripts/ensure-deps.sh
# shellcheck source=scripts/kernel-guest.sh
source scripts/kernel-guest.sh
# shellcheck source=scripts/kernel-guest-hostroot.sh
source scripts/kernel-guest-hostroot.sh
ensure_build_deps
ensure_java_deps
ensure_python_deps

configure_and_test() {  # dir, extra cmake args...
    local dir=$1
    shift
    mkdir -p "$dir"
    cmake -S "$ROOT" -B "$dir" -G Ninja -DTAVIM_WERROR=ON "$@" >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log"; return 1; }
    cmake --build "$dir" -j "$JOBS"
    (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 300)
}

# The Windows stage: cross-build, then run the test programs under Wine in a
# fresh prefix inside the build folder, with one wineserver for the whole run.
windows_stage() {
    ensure_windows_deps || return 1
    local dir=build-ci/windows
    local wine=/usr/lib/wine/wine64 server=/usr/lib/wine/wineserver
    mkdir -p "$dir"
    cmake -S "$ROOT" -B "$dir" -G Ninja -DTAVIM_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log"; return 1; }
    cmake --build "$dir" -j "$JOBS" || return 1
    (
        unset DISPLAY WAYLAND_DISPLAY
        export WINEPREFIX="$ROOT/$dir/wine-prefix" WINEDEBUG=-all
        export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
        rm -rf "$WINEPREFIX"
        mkdir -p "$WINEPREFIX"  # the server starts in it
        # A persistent server, and at once a boot with no pipe attached: a first
        # program whose output is captured through a pipe can otherwise hang.
        "$server" -p
        trap '"$server" -k >/dev/null 2>&1 || true' EXIT
        "$wine" wineboot </dev/null >/dev/null 2>&1 || "$wine" wineboot -u </dev/null >/dev/null 2>&1
        # Without this Wine reports Windows 7 to every program.
        "$wine" winecfg -v win10 </dev/null >/dev/null 2>&1
        cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 300
    ) || return 1
    windows_natives_jar "$dir/bin"
}

# TAVIM.jar for both platforms: a Linux build whose jar also carries the
# Windows build's TAVIM.dll and TAVIMJ.dll (TAVIM_WINDOWS_NATIVES); only the
# jar is built, and the check of what it holds runs.
windows_natives_jar() {  # folder of the Windows DLLs
    local dir=build-ci/windows-jar
    mkdir -p "$dir"
    cmake -S "$ROOT" -B "$dir" -G Ninja -DTAVIM_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTAVIM_WINDOWS_NATIVES="$ROOT/$1" >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log"; return 1; }
    cmake --build "$dir" -j "$JOBS" --target tavim_jar || return 1
    (cd "$dir" && ctest --output-on-failure --timeout 300 -R '^bridge_jar_natives$') || return 1
    echo "TAVIM.jar for Linux and Windows x86-64: $dir/bridge/TAVIM.jar"
}

# The kernel stage: the test programs of tests/kernel, built in the normal
# stage's folder (the same build, so nothing is built twice in a full run),
# run as root in a guest kernel with a time limit on the whole boot.
kernel_stage() {
    if ! kernel_guest_ensure_packages; then
        echo "kernel stage skipped: cannot install qemu-system-x86, linux-image-amd64, busybox-static, cpio, kmod"
        return 0
    fi
    local dir=build-ci/normal
    mkdir -p "$dir"
    cmake -S "$ROOT" -B "$dir" -G Ninja -DTAVIM_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log"; return 1; }
    cmake --build "$dir" -j "$JOBS" --target kernel_hid_tests kernel_list_as tavim-hid-device example_watch_and_open ||
        return 1
    KERNEL_GUEST_MODULES="uhid hid-generic usbhid dummy_hcd libcomposite usb_f_hid usb_f_acm cdc-acm configfs" \
        KERNEL_GUEST_MODULE_OPTIONS="dummy_hcd:num=2" \
        kernel_guest_run build-ci/kernel tests/kernel/guest-run.sh "${KERNEL_GUEST_SECONDS:-150}" \
        "$dir/tests/kernel/kernel_hid_tests" "$dir/tests/kernel/kernel_list_as" "$dir/tests/kernel/tavim-hid-device" \
        "$dir/tests/examples/example_watch_and_open"
}

# The kernel-windows stage: the Windows test program of tests/windows-kernel
# from the Windows stage's build, the Linux device side from the normal
# stage's build, run in a guest kernel whose root is the host's (Wine and
# both builds as they are) with a time limit on the whole boot.
kernel_windows_stage() {
    if ! kernel_guest_ensure_packages; then
        echo "kernel-windows stage skipped: cannot install qemu-system-x86, linux-image-amd64, busybox-static, cpio, kmod"
        return 0
    fi
    ensure_windows_deps || return 1
    local normal=build-ci/normal windows=build-ci/windows
    mkdir -p "$normal" "$windows"
    cmake -S "$ROOT" -B "$normal" -G Ninja -DTAVIM_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$normal.configure.log" 2>&1 ||
        { cat "$normal.configure.log"; return 1; }
    cmake --build "$normal" -j "$JOBS" --target kernel_windows_device_side || return 1
    cmake -S "$ROOT" -B "$windows" -G Ninja -DTAVIM_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" >"$windows.configure.log" 2>&1 ||
        { cat "$windows.configure.log"; return 1; }
    cmake --build "$windows" -j "$JOBS" --target kernel_windows_usb_tests || return 1
    KERNEL_GUEST_MODULES="uhid hid-generic usbhid dummy_hcd libcomposite usb_f_hid configfs" \
        KERNEL_GUEST_MODULE_OPTIONS="dummy_hcd:num=3" \
        kernel_guest_hostroot_run build-ci/kernel-windows "${KERNEL_WINDOWS_GUEST_SECONDS:-330}" \
        tests/windows-kernel/guest-run.sh "$normal" "$windows"
}

failed=()
for stage in "${STAGES[@]}"; do
    echo "=== stage: $stage"
    case $stage in
    normal)
        { scripts/check-layering.sh && configure_and_test build-ci/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
            cmake --build build-ci/normal --target docs; } || failed+=("$stage") ;;  # the API reference, warnings fail
    asan)
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
            configure_and_test build-ci/asan -DCMAKE_BUILD_TYPE=Debug "-DTAVIM_SANITIZE=address,undefined" ||
            failed+=("$stage") ;;
    tsan)
        TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
            configure_and_test build-ci/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIM_SANITIZE=thread ||
            failed+=("$stage") ;;
    fuzz)
        scripts/run-fuzzers.sh "${FUZZ_SECONDS:-20}" || failed+=("$stage") ;;
    install)
        { scripts/check-configure.sh build-ci/minimal && scripts/check-install.sh build-ci/install &&
            scripts/check-packages.sh build-ci/packages && scripts/check-readme.sh build-ci/readme; } ||
            failed+=("$stage") ;;
    windows)
        windows_stage || failed+=("$stage") ;;
    kernel)
        kernel_stage || failed+=("$stage") ;;
    kernel-windows)
        kernel_windows_stage || failed+=("$stage") ;;
    *)
        echo "unknown stage $stage" >&2
        failed+=("$stage") ;;
    esac
done

if [ ${#failed[@]} -ne 0 ]; then
    echo "FAILED stages: ${failed[*]}"
    exit 1
fi
echo "all stages passed: ${STAGES[*]}"
