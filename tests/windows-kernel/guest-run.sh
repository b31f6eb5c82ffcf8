#!/usr/bin/env bash
# The kernel-windows stage in the guest, as root in the host's root (see
# scripts/kernel-guest-hostroot.sh), from the source folder:
#
#   tests/windows-kernel/guest-run.sh NORMAL_BUILD WINDOWS_BUILD
#
# The Linux device side from NORMAL_BUILD with its devices, one fresh Wine
# prefix and one wineserver for the whole run, then the Windows test
# program of WINDOWS_BUILD. Each step has a time limit; the status is the tests'.
set -u -o pipefail
normal=$1 windows=$2
wine=/usr/lib/wine/wine64 server=/usr/lib/wine/wineserver
begin=$(date +%s)
say() { echo "guest: $* ($(($(date +%s) - begin)) s)"; }

unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX=/tmp/wine-prefix HOME=/tmp/home WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
mkdir -p "$WINEPREFIX" "$HOME"
# Wine 8's HID bus serves its SDL backend and not hidraw unless told so
# before it first starts, which is during the prefix's first boot: the
# settings go into the registry files wineboot then fills in. There is no
# udev daemon in the guest, so the bus reads /dev and sysfs itself
# (DisableUdevd); DisableInput keeps the evdev twin of each device out of
# the HID class. Programs are shown
# Windows 10 rather than Wine's default of 7.
cat >"$WINEPREFIX/system.reg" <<'REG'
WINE REGISTRY Version 2
;; All keys relative to \\Machine

#arch=win64

[System\\CurrentControlSet\\Services\\winebus] 1700000000
"Enable SDL"=dword:00000000
"DisableUdevd"=dword:00000001
"DisableInput"=dword:00000001
REG
cat >"$WINEPREFIX/user.reg" <<'REG'
WINE REGISTRY Version 2
;; All keys relative to \\User\\S-1-5-21-0-0-0-1000

#arch=win64

[Software\\Wine] 1700000000
"Version"="win10"
REG

# The devices first: Wine's HID bus, without a udev daemon, takes the hidraw
# nodes there are when it starts (see device_side_server.cpp).
port_file=/tmp/device-side.port
"$normal/tests/windows-kernel/kernel_windows_device_side" "$port_file" \
    gadget:lg:F2A7:004D:WLG:dummy_udc.0 gadget:lx:F2A7:0099:WLX:dummy_udc.1 uhid:lu:F2A7:004D:WLU \
    uhid:aa:F2A7:004D:WAA uhid:ab:F2A7:004D:WAB uhid:r:F2A7:004D:WR \
    uhid:pu:F2A7:004D:WPU gadget:pg:F2A7:004D:WPG:dummy_udc.2 uhid:hu:F2A7:004D:WHU &
side=$!
for _ in $(seq 300); do
    [ -s "$port_file" ] && break
    sleep 0.1
done
if [ ! -s "$port_file" ]; then
    say "the device side did not start"
    kill "$side" 2>/dev/null
    exit 1
fi
TAVIM_DEVICE_SIDE_PORT=$(cat "$port_file")
export TAVIM_DEVICE_SIDE_PORT

"$server" -p
# A boot with no pipe attached: a first program whose output is captured
# through a pipe can otherwise hang.
timeout 240 "$wine" wineboot </dev/null >/dev/null 2>&1 ||
    timeout 120 "$wine" wineboot -u </dev/null >/dev/null 2>&1 ||
    { say "wineboot failed"; "$server" -k; exit 1; }
say "Wine prefix ready"

# PE images are mapped from their files, and pages of a file on the 9p
# share came up unmapped there (execute faults inside TAVIM.dll): the
# program and its DLL run from tmpfs.
programs=/tmp/windows-programs
mkdir -p "$programs"
cp "$windows/bin/kernel_windows_usb_tests.exe" "$windows/bin/TAVIM.dll" "$programs/"

status=0
timeout --kill-after=5 200 "$wine" "$programs/kernel_windows_usb_tests.exe" --gtest_color=no 2>&1 </dev/null |
    tr -d '\r' || status=$?
say "tests ended with status $status"
kill "$side" 2>/dev/null
wait "$side" 2>/dev/null
"$server" -k 2>/dev/null
exit "$status"
