#!/usr/bin/env bash
# Boots the installed Debian kernel under QEMU from a small busybox initramfs,
# runs one guest script there and turns its result into this script's exit
# status. Sourced by run-tests.sh (the kernel stage) and usable by any stage
# that needs a real kernel driver in a throw-away guest.
#
#   kernel_guest_ensure_packages            0 ready, 1 the packages cannot be installed
#   kernel_guest_run WORK SCRIPT TIMEOUT [FILE...]
#
# kernel_guest_run builds WORK/initramfs.gz from busybox, the modules named
# in KERNEL_GUEST_MODULES (resolved with their dependencies against the
# installed kernel; module options in KERNEL_GUEST_MODULE_OPTIONS as
# "name:options" words), each FILE (placed under /guest/ by its base name)
# with the shared libraries it needs (at their host paths, so RUNPATHs
# still resolve), and SCRIPT as /guest/run. The guest's /init mounts proc,
# sysfs, devtmpfs and configfs (/tmp is the initramfs's own), loads the modules, runs
# /guest/run from /guest and prints "TAVIM-GUEST-RESULT: <status>" before it
# powers off. The whole boot is bounded by TIMEOUT seconds. Returns the
# guest script's status; 1 with the console log shown after a panic, a hang
# or a missing result line. The console log stays in WORK/console.log.
#
# KERNEL_GUEST_QEMU_ARGS adds words to QEMU's command line (later ones win,
# so "-m 2048" raises the memory).
#
# KVM is used only where the processor has hardware virtualisation and
# /dev/kvm opens; elsewhere QEMU emulates (TCG). TAVIM_GUEST_ACCEL=tcg|kvm
# overrides the choice.

KERNEL_GUEST_RESULT_TAG="TAVIM-GUEST-RESULT:"

# The newest kernel in /boot whose modules are installed; empty when none.
kernel_guest_version() {
    local image version best=""
    for image in /boot/vmlinuz-*; do
        [ -e "$image" ] || continue
        version=${image#/boot/vmlinuz-}
        [ -d "/lib/modules/$version/kernel" ] || continue
        if [ -z "$best" ] || [ "$(printf '%s\n%s\n' "$best" "$version" | sort -V | tail -n1)" = "$version" ]; then
            best=$version
        fi
    done
    printf '%s' "$best"
}

kernel_guest_ensure_packages() {
    local need=()
    command -v qemu-system-x86_64 >/dev/null || need+=(qemu-system-x86)
    [ -n "$(kernel_guest_version)" ] || need+=(linux-image-amd64)
    # The static busybox is the one that runs without libraries in the guest.
    dpkg-query -W -f='${Status}' busybox-static 2>/dev/null | grep -q 'ok installed' || need+=(busybox-static)
    command -v cpio >/dev/null || need+=(cpio)
    { command -v depmod >/dev/null || [ -x /sbin/depmod ]; } || need+=(kmod)
    command -v xz >/dev/null || need+=(xz-utils)
    [ ${#need[@]} -eq 0 ] && return 0
    apt_install "${need[@]}" >/dev/null || return 1
    [ -n "$(kernel_guest_version)" ] && command -v qemu-system-x86_64 >/dev/null
}

# The kernel QEMU boots fastest: the ELF vmlinux inside Debian's bzImage
# (an xz stream from its magic on), which QEMU enters through the PVH entry
# point without real-mode setup or decompression. Falls back to the bzImage.
kernel_guest_image() {  # work version
    local work=$1 version=$2 image=/boot/vmlinuz-$2 elf=$1/vmlinux-$2 offset
    if [ -s "$elf" ]; then
        printf '%s' "$elf"
        return
    fi
    offset=$(LC_ALL=C grep -obUaP '\xFD7zXZ\x00' "$image" 2>/dev/null | head -n1 | cut -d: -f1)
    # xz complains about the bytes after its stream; an ELF file is what counts.
    [ -n "$offset" ] && { tail -c +"$((offset + 1))" "$image" | xz -dc >"$elf.part" 2>/dev/null || true; }
    if [ -s "$elf.part" ] && [ "$(head -c4 "$elf.part" | od -An -tx1 | tr -d ' ')" = "7f454c46" ]; then
        mv "$elf.part" "$elf"
        printf '%s' "$elf"
        return
    fi
    rm -f "$elf.part"
    printf '%s' "$image"
}

kernel_guest_accel() {
    case ${TAVIM_GUEST_ACCEL:-} in
    kvm | tcg) printf '%s' "$TAVIM_GUEST_ACCEL"; return ;;
    esac
    # A /dev/kvm without vmx/svm is a software hypervisor that a stock kernel
    # crawls under; emulation is faster there.
    if grep -qwE 'vmx|svm' /proc/cpuinfo 2>/dev/null && [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
        printf kvm
    else
        printf tcg
    fi
}

# Copies path and, for a program or library, every library it loads, each
# to the same path under root.
kernel_guest_copy_with_libraries() {  # root path target
    local root=$1 path=$2 target=$3 lib
    mkdir -p "$root$(dirname "$target")"
    cp -L "$path" "$root$target"
    # ldd prints "name => /path (addr)" and "/lib64/ld-linux... (addr)".
    ldd "$path" 2>/dev/null | awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^\//) print $i }' |
        while read -r lib; do
            [ -e "$root$lib" ] && continue
            mkdir -p "$root$(dirname "$lib")"
            cp -L "$lib" "$root$lib"
        done
}

kernel_guest_build_initramfs() {  # work version script files...
    local work=$1 version=$2 script=$3
    shift 3
    local root=$work/root module line file modules=() options
    rm -rf "$root"
    mkdir -p "$root"/{bin,dev,proc,sys,tmp,guest,etc} "$root/lib/modules/$version"
    cp /bin/busybox "$root/bin/busybox"
    ln -s busybox "$root/bin/sh"

    for module in ${KERNEL_GUEST_MODULES:-}; do
        while read -r line; do
            case $line in
            insmod\ *)
                file=$(awk '{print $2}' <<<"$line")
                mkdir -p "$root$(dirname "$file")"
                cp "$file" "$root$file" ;;
            esac
        done < <(/sbin/modprobe -S "$version" --show-depends "$module")
        modules+=("$module")
    done
    cp /lib/modules/"$version"/modules.{order,builtin,builtin.modinfo} "$root/lib/modules/$version/" 2>/dev/null || true
    /sbin/depmod -b "$root" "$version"

    for file in "$@"; do
        kernel_guest_copy_with_libraries "$root" "$file" "/guest/$(basename "$file")"
    done
    cp "$script" "$root/guest/run"
    chmod +x "$root/guest/run"
    printf 'root:x:0:0:root:/:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/sh\n' >"$root/etc/passwd"
    printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"

    {
        echo '#!/bin/sh'
        echo '/bin/busybox --install -s /bin'
        echo 'export PATH=/bin'
        echo 'mount -t proc proc /proc; mount -t sysfs sysfs /sys; mount -t devtmpfs devtmpfs /dev'
        # The initramfs itself is writable; a tmpfs on /tmp would hide the
        # files copied there from a build folder under /tmp.
        echo 'chmod 1777 /tmp'
        for module in "${modules[@]}"; do
            options=""
            for line in ${KERNEL_GUEST_MODULE_OPTIONS:-}; do
                [ "${line%%:*}" = "$module" ] && options=${line#*:}
            done
            echo "modprobe $module $options || echo 'guest: cannot load $module'"
        done
        echo 'grep -q configfs /proc/filesystems && mount -t configfs none /sys/kernel/config'
        echo 'cd /guest && ./run'
        echo "echo \"$KERNEL_GUEST_RESULT_TAG \$?\""
        echo 'poweroff -f'
    } >"$root/init"
    chmod +x "$root/init"
    (cd "$root" && find . -print0 | cpio --null -o -H newc --quiet) | gzip -1 >"$work/initramfs.gz"
}

kernel_guest_run() {  # work script timeout files...
    local work=$1 script=$2 limit=$3
    shift 3
    local version image accel status log
    version=$(kernel_guest_version)
    if [ -z "$version" ]; then
        echo "kernel guest: no kernel with modules in /boot" >&2
        return 1
    fi
    mkdir -p "$work"
    log=$work/console.log
    image=$(kernel_guest_image "$work" "$version")
    kernel_guest_build_initramfs "$work" "$version" "$script" "$@" || return 1
    accel=$(kernel_guest_accel)
    local cpu=()
    [ "$accel" = kvm ] && cpu=(-cpu host)
    echo "kernel guest: Linux $version, $accel, limit ${limit}s"
    status=0
    timeout --kill-after=5 "$limit" qemu-system-x86_64 -accel "$accel" "${cpu[@]}" -m 512 -smp 2 \
        -nographic -no-reboot -nic none -kernel "$image" -initrd "$work/initramfs.gz" \
        -append 'console=ttyS0 quiet panic=-1' ${KERNEL_GUEST_QEMU_ARGS:-} </dev/null >"$log" 2>&1 || status=$?
    # Without the firmware's screen control sequences and carriage returns.
    sed -i 's/\x1b\[[0-9;?]*[a-zA-Z]//g; s/\x1bc//g; s/\r//g' "$log"
    local result
    result=$(sed -n "s/^$KERNEL_GUEST_RESULT_TAG \([0-9]*\)\$/\1/p" "$log" | tail -n1)
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        cat "$log"
        echo "kernel guest: no end within ${limit}s (console log above)"
        return 1
    fi
    if grep -q 'Kernel panic' "$log"; then
        cat "$log"
        echo "kernel guest: kernel panic (console log above)"
        return 1
    fi
    if [ -z "$result" ]; then
        cat "$log"
        echo "kernel guest: no result line, QEMU status $status (console log above)"
        return 1
    fi
    # The guest's own output is the test report.
    grep -v "^$KERNEL_GUEST_RESULT_TAG" "$log"
    echo "kernel guest: result $result"
    return "$result"
}
