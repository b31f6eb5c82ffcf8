#!/usr/bin/env bash
# A guest kernel whose root is the host's own root: the host's / shared
# read-only over virtio-9p, made writable with a tmpfs overlay, so the
# host's programs (Wine, the build folders) run in the guest unchanged and
# nothing is copied into the initramfs. Sourced after kernel-guest.sh, whose
# boot, time limit and result handling it uses.
#
#   kernel_guest_hostroot_run WORK TIMEOUT COMMAND [ARG...]
#
# Boots with the modules of KERNEL_GUEST_MODULES plus those of 9p and
# overlay, then runs COMMAND with its ARGs (words without blanks) as root
# in a chroot of the overlay, from the current folder (its host path), with
# fresh proc, sysfs, devtmpfs, devpts, configfs and tmpfs /tmp, /run and
# /dev/shm, and the loopback interface up. COMMAND's status is the guest's
# result. KERNEL_GUEST_HOSTROOT_MEMORY (MB, default 3072) sizes the guest;
# the overlay and /tmp live in that memory.
#
# A chroot rather than switch_root: the guest's /init stays PID 1 and keeps
# printing the result line; nothing in these stages needs udevadm.

kernel_guest_hostroot_run() {  # work timeout command args...
    local work=$1 limit=$2
    shift 2
    local memory=${KERNEL_GUEST_HOSTROOT_MEMORY:-3072}
    mkdir -p "$work"
    local boot=$work/hostroot-boot.sh
    {
        echo '#!/bin/sh'
        echo "# Made by kernel_guest_hostroot_run: mounts the host's root and runs the stage's command in it."
        echo "folder='$PWD'"
        echo "command='$*'"
        cat <<'EOF'
r=/overlay/root
mkdir -p /host /overlay
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,cache=none,ro hostroot /host ||
    { echo "guest: cannot mount the host root over 9p"; exit 1; }
mount -t tmpfs -o size=75% tmpfs /overlay
mkdir -p /overlay/upper /overlay/work "$r"
mount -t overlay overlay -o lowerdir=/host,upperdir=/overlay/upper,workdir=/overlay/work "$r" ||
    { echo "guest: cannot mount the overlay on the host root"; exit 1; }
mount -t proc proc "$r/proc"
mount -t sysfs sysfs "$r/sys"
mount -t devtmpfs devtmpfs "$r/dev"
mkdir -p "$r/dev/pts" "$r/dev/shm"
mount -t devpts devpts "$r/dev/pts"
mount -t tmpfs tmpfs "$r/dev/shm"
# Fresh /tmp and /run (the host's hold its own servers' sockets, which a
# program in the guest must not find), but the stage's folder stays where it
# is when it lies below one of them (a clone in /tmp).
mkdir -p /keep
mount -o bind "$r$folder" /keep
mount -t tmpfs tmpfs "$r/tmp"
mount -t tmpfs tmpfs "$r/run"
if [ -d "$r$folder" ]; then
    umount /keep
else
    mkdir -p "$r$folder"
    mount -o move /keep "$r$folder" || { echo "guest: cannot keep $folder visible"; exit 1; }
fi
grep -q configfs /proc/filesystems && mount -t configfs none "$r/sys/kernel/config"
ifconfig lo 127.0.0.1 up 2>/dev/null || ip link set lo up
# $command is split into its words on purpose.
# shellcheck disable=SC2086
exec chroot "$r" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root TERM=dumb LANG=C.UTF-8 /bin/sh -c 'cd "$0" && exec "$@"' "$folder" $command
EOF
    } >"$boot"
    # QEMU's default CPU model lacks features Wine's programs use; the full
    # model without SMAP, since TCG faults Wine's user-mode iretq under SMAP.
    local cpu=""
    [ "$(kernel_guest_accel)" = tcg ] && cpu="-cpu max,-smap"
    KERNEL_GUEST_MODULES="${KERNEL_GUEST_MODULES:-} virtio_pci 9pnet_virtio 9p overlay" \
        KERNEL_GUEST_QEMU_ARGS="-m $memory $cpu -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap ${KERNEL_GUEST_QEMU_ARGS:-}" \
        kernel_guest_run "$work" "$boot" "$limit"
}
