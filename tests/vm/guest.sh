#!/usr/bin/env bash
# Makes the virtual machine that the VM tests boot: Debian's generic kernel (with the USB and
# serial drivers of a real machine) and an initramfs of busybox, those drivers' modules, init.sh
# and our programs with their shared libraries.
#   guest.sh IMAGE PROGRAM...   prints "kernel PATH" and "initrd PATH";
#                               exit 77 with "SKIPPED: why" where no guest can be had
# Kept per machine under ${KCW_VM_CACHE:-~/.cache/korvex-vm}, keyed by versions and hashes: a
# second run neither downloads nor builds anything.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }

[ "$(uname -m)" = x86_64 ] || skip "the guest is an x86-64 machine; this host is $(uname -m)"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86 is not installed"
busybox=/bin/busybox
[ -x "$busybox" ] && file -L "$busybox" | grep -q "statically linked" ||
    skip "busybox-static is not installed"

cache=${KCW_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvex-vm}
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9  # one builder at a time; the others find its work done

modules="usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio"  # in the order of loading

# The kernel: the version that apt offers now; a cached one when apt cannot say.
kernel_dir=""
meta=$(apt-cache depends linux-image-amd64 2>/dev/null |
       awk '/Depends: linux-image-[0-9]/ {print $2; exit}') || true
if [ -n "$meta" ]; then
    package=$meta-unsigned
    version=$(apt-cache policy "$package" 2>/dev/null | awk '/Candidate:/ {print $2; exit}') || true
    [ -n "$version" ] && [ "$version" != "(none)" ] && kernel_dir=$cache/kernel-${package}_$version
fi
if [ -z "$kernel_dir" ] || [ ! -f "$kernel_dir/ready" ]; then
    if [ -n "$kernel_dir" ]; then
        work=$(mktemp -d)
        trap 'rm -rf "$work"' EXIT
        if (cd "$work" && apt-get download -q "$package=$version" >/dev/null 2>&1); then
            mkdir -p "$kernel_dir.new"
            dpkg-deb --fsys-tarfile "$work"/*.deb |
                tar -x -C "$work" --wildcards './boot/vmlinuz-*' \
                    $(for m in $modules; do echo "*/$m.ko*"; done)
            # The uncompressed ELF kernel boots directly (PVH), without decompressing itself.
            vmlinuz=$(echo "$work"/boot/vmlinuz-*)
            at=$( (grep -abo $'\xfd7zXZ' "$vmlinuz" || true) | head -1 | cut -d: -f1)
            tail -c +$((at + 1)) "$vmlinuz" | xz -dc 2>/dev/null >"$kernel_dir.new/vmlinux" || true
            [ "$(head -c 4 "$kernel_dir.new/vmlinux")" = $'\x7fELF' ] ||
                { echo "no ELF kernel in $vmlinuz" >&2; exit 1; }
            for m in $modules; do
                ko=$(find "$work" -name "$m.ko*" | head -1)
                case $ko in
                    *.xz) xz -dc "$ko" >"$kernel_dir.new/$m.ko" ;;
                    *.zst) zstd -qdc "$ko" >"$kernel_dir.new/$m.ko" ;;
                    *) cp "$ko" "$kernel_dir.new/$m.ko" ;;
                esac
            done
            touch "$kernel_dir.new/ready"
            rm -rf "$kernel_dir"
            mv "$kernel_dir.new" "$kernel_dir"
            # Older kernels are of no more use.
            for old in "$cache"/kernel-*; do
                [ "$old" = "$kernel_dir" ] || rm -rf "$old"
            done
        else
            kernel_dir=""
        fi
    fi
    if [ -z "$kernel_dir" ]; then
        kernel_dir=$(ls -d "$cache"/kernel-*/ready 2>/dev/null | head -1 | xargs -r dirname) || true
        [ -n "$kernel_dir" ] || skip "no kernel package: apt-get download ${package:-linux-image-amd64} failed"
    fi
fi

# The initramfs: busybox, the modules, init.sh, then the programs and their libraries, the
# image and the port list of the programs' own directory tree.
# Our own files by their bytes; the system's (libraries, modules, busybox) by name, size and time.
hash_of() { cat "$@" | sha256sum | cut -c1-16; }
stamps_of() { stat -L -c '%n %s %Y' "$@"; }
libraries() {
    for program in "$@"; do
        ldd "$program" | awk '/=> \// {print $3} /^\t\/lib/ {print $1}'
    done | sort -u
}
image=$1
shift
programs=("$@")
libs=$(libraries "${programs[@]}")
key=$( (stamps_of "$busybox" "$kernel_dir"/*.ko $libs; hash_of "$here/init.sh" "$0" "$image" "${programs[@]}") |
      sha256sum | cut -c1-16)
initrd=$cache/initrd-$key.cpio
if [ ! -f "$initrd" ]; then
    stage=$(mktemp -d)
    chmod 755 "$stage"  # the guest's root, which an ordinary user must pass through
    trap 'rm -rf "$stage"' EXIT
    mkdir -p "$stage"/{bin,sbin,dev,proc,sys,tmp,etc,lib/modules,usr/bin}
    cp "$busybox" "$stage/bin/busybox"
    cp "$here/init.sh" "$stage/init"
    chmod 755 "$stage/init"
    cp "$kernel_dir"/*.ko "$stage/lib/modules/"
    cp "$image" "$stage/image.bin"
    for program in "${programs[@]}"; do cp "$program" "$stage/usr/bin/"; done
    for lib in $libs; do
        mkdir -p "$stage$(dirname "$lib")"
        cp -L "$lib" "$stage$lib"
    done
    # /lib64 for the dynamic loader, as on the host.
    [ -e "$stage/lib64" ] || ln -s lib "$stage/lib64"
    printf 'root:x:0:0::/root:/bin/sh\nkcw:x:1000:1000::/tmp:/bin/sh\n' >"$stage/etc/passwd"
    printf 'root:x:0:\nkcw:x:1000:\n' >"$stage/etc/group"
    (cd "$stage" && find . | "$busybox" cpio -o -H newc -R 0:0 2>/dev/null) >"$initrd.new"
    mv "$initrd.new" "$initrd"
    # Guests of earlier builds: the last few stay, and none that was asked for within the hour,
    # which another build on this machine (its own programs, its own guest) may still be booting.
    ls -t "$cache"/initrd-*.cpio | tail -n +4 | xargs -r -I{} find {} -mmin +60 -delete
fi
touch "$initrd"  # asked for now
echo "kernel $kernel_dir/vmlinux"
echo "initrd $initrd"
