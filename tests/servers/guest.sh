#!/bin/sh
# Assembles the guest in which GNU gdbserver runs for the end-to-end tests:
# Debian's armhf kernel for the vexpress-a9 board (its package fetched by
# scripts/install-deps.sh), its device tree, and an initramfs holding the
# project's guest_init and the programs gdbserver may serve (demo_linux,
# demo_exit, demo_killed, demo_threads) with Debian's gdbserver:armhf and the
# libraries it loads, and the kernel's modules for the board's Ethernet
# controller (smsc911x and what it needs, listed in load order in
# /modules/order for guest_init, which loads them when gdbserver is to
# listen on TCP). Everything goes to BUILD_DIR/servers/guest and is reused
# while its sources are unchanged.
#
# Usage: guest.sh BUILD_DIR
# Prints the guest folder on success; otherwise one line "missing REASON" and
# exit status 2 when a package or a program is not there, 1 on other errors.
set -eu
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH

build=$1
boards=$build/demo/boards
guest=$build/servers/guest
debs=/var/cache/qmx-gdb
multiarch=/usr/lib/arm-linux-gnueabihf

missing() {
    echo "missing $*"
    exit 2
}

kernel_deb=$(ls "$debs"/linux-image-*-armmp_*_armhf.deb 2>/dev/null | sort -V | tail -n 1)
[ -n "$kernel_deb" ] || missing "no armhf kernel package in $debs (run scripts/install-deps.sh as root)"
[ -x /usr/bin/gdbserver ] && [ -e "$multiarch/libc.so.6" ] ||
    missing "gdbserver:armhf is not installed (run scripts/install-deps.sh as root)"
command -v cpio >/dev/null 2>&1 || missing "cpio is not installed (run scripts/install-deps.sh as root)"
# The programs gdbserver may serve (the kernel's command line chooses).
programs="demo_linux demo_exit demo_killed demo_threads"
for program in guest_init $programs; do
    [ -f "$boards/$program.elf" ] || missing "$program.elf not built (arm-none-eabi-gcc missing?)"
done

# One assembly at a time: the tests of one build may start guests together.
mkdir -p "$build/servers"
exec 9>"$build/servers/guest.lock"
flock -w 300 9 || { echo "the guest of $build is locked by another assembly" >&2; exit 1; }

# Up to date when every source is older than the stamp.
stamp=$guest/ready
# shellcheck disable=SC2046
if [ -f "$stamp" ] && [ -z "$(find "$kernel_deb" /usr/bin/gdbserver "$multiarch/libc.so.6" \
        "$boards/guest_init.elf" $(for p in $programs; do echo "$boards/$p.elf"; done) "$0" \
        -newer "$stamp" 2>/dev/null)" ]; then
    echo "$guest"
    exit 0
fi

rm -rf "$guest"
mkdir -p "$guest"
work=$(mktemp -d "$guest/work.XXXXXX")
trap 'rm -rf "$work"' EXIT

dpkg-deb -x "$kernel_deb" "$work/kernel"
cp "$work"/kernel/boot/vmlinuz-* "$guest/vmlinuz"
dtb=$(find "$work/kernel" -name vexpress-v2p-ca9.dtb | head -n 1)
[ -n "$dtb" ] || { echo "no vexpress-v2p-ca9.dtb in $kernel_deb" >&2; exit 1; }
cp "$dtb" "$guest/vexpress-v2p-ca9.dtb"

root=$work/root
mkdir -p "$root/bin" "$root/dev" "$root/proc" "$root$multiarch"
cp "$boards/guest_init.elf" "$root/init"
for program in $programs; do
    cp "$boards/$program.elf" "$root/$program"
    chmod 755 "$root/$program"
done
cp /usr/bin/gdbserver "$root/bin/gdbserver"
chmod 755 "$root/init" "$root/bin/gdbserver"

# The Ethernet driver and the modules it depends on, each after those it
# needs. A module's file name may spell its name's '_' as '-'.
modules=$(find "$work/kernel/lib/modules" -mindepth 1 -maxdepth 1 -type d | head -n 1)
[ -n "$modules" ] || { echo "no modules in $kernel_deb" >&2; exit 1; }
mkdir -p "$root/modules"
: >"$root/modules/order"
module_file() {
    find "$modules/kernel" -name "$1.ko" -o -name "$(echo "$1" | tr _ -).ko" | head -n 1
}
# Recursive, so every variable is set again after the calls it makes.
add_module() {
    grep -qx "/modules/$1.ko" "$root/modules/order" && return 0
    [ -n "$(module_file "$1")" ] || { echo "module $1 not found in $kernel_deb" >&2; exit 1; }
    for dependency in $(LC_ALL=C readelf -p .modinfo "$(module_file "$1")" | sed -n 's/.*depends=//p' | tr , ' '); do
        add_module "$(echo "$dependency" | tr - _)"
    done
    cp "$(module_file "$1")" "$root/modules/$1.ko"
    echo "/modules/$1.ko" >>"$root/modules/order"
}
add_module smsc911x

# gdbserver's libraries and theirs, from the armhf multiarch folder.
copy_needed() {
    for lib in $(LC_ALL=C readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        [ -e "$root$multiarch/$lib" ] && continue
        [ -e "$multiarch/$lib" ] || { echo "library $lib of $1 not found in $multiarch" >&2; exit 1; }
        cp -L "$multiarch/$lib" "$root$multiarch/$lib"
        copy_needed "$multiarch/$lib"
    done
}
copy_needed /usr/bin/gdbserver
# As on Debian: /lib is /usr/lib, and the loader is named in /lib.
ln -s usr/lib "$root/lib"
ln -s arm-linux-gnueabihf/ld-linux-armhf.so.3 "$root/usr/lib/ld-linux-armhf.so.3"

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) >"$guest/initramfs.cpio"
touch "$stamp"
echo "$guest"
