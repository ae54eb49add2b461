#!/bin/bash
# Installs the Debian packages that building, testing and the demo need,
# skipping those already present. Run as root on Debian 12; when everything
# is present it needs neither root nor apt.
#
#   bash scripts/install-deps.sh
set -euo pipefail

packages=(
    # native build and tests
    cmake ninja-build g++ googletest libgtest-dev libtinyxml-dev
    # sanitizer runtimes come with g++; clang for tools that want it
    clang
    # the 32-bit Windows cross build, tested under Wine
    g++-mingw-w64-i686 g++-mingw-w64-i686-posix gcc-mingw-w64-i686 binutils-mingw-w64-i686
    wine wine32:i386
    # Debian's tinyxml source for the Windows build (scripts/fetch-tinyxml-source.sh)
    dpkg-dev debian-archive-keyring
    # the demo firmware and the end-to-end target
    qemu-system-arm gcc-arm-none-eabi libnewlib-arm-none-eabi gdb-multiarch
    # test helpers
    socat xvfb
    # the locales the code page 936 and 1252 runs of the Windows tests make (localedef)
    locales
    # the benchmark (bench/run.sh)
    python3 gnuplot-nox
    # the valgrind session test
    valgrind
    # the other GDB servers of tests/servers: QEMU's user mode, GNU gdbserver
    # for 32-bit ARM (with its libraries, copied into the guest's initramfs)
    # and the archiver that packs that initramfs
    qemu-user-static gdbserver:armhf cpio
    # two emulators with GDB stubs of their own: mGBA (ARM7TDMI) and
    # DeSmuME (the NDS's ARM946E-S), run headless with tiny ROMs built here
    mgba-sdl desmume
)

# Fetched, not installed: the armhf Linux kernel that gdbserver's guest boots
# (installing it would run the host's initramfs hooks for a foreign kernel).
# tests/servers/guest.sh unpacks it from here.
downloads=(linux-image-armmp:armhf)
download_dir=/var/cache/qmx-gdb

installed() {
    dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q '^install ok installed$'
}

# A downloaded package is there as NAME_VERSION_ARCH.deb.
downloaded() {
    local name=$1 arch=
    case $name in *:*) arch=${name##*:} ;; esac
    compgen -G "$download_dir/${name%%:*}_*${arch:+_$arch}.deb" >/dev/null
}

missing=()
for package in "${packages[@]}"; do
    installed "$package" || missing+=("$package")
done
to_download=()
for package in "${downloads[@]}"; do
    downloaded "$package" || to_download+=("$package")
done
if [ ${#missing[@]} -eq 0 ] && [ ${#to_download[@]} -eq 0 ]; then
    echo "install-deps: all ${#packages[@]} packages present"
    exit 0
fi

echo "install-deps: installing ${missing[*]}${to_download[*]:+ (downloading ${to_download[*]})}"
if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages and not root; run as root: bash scripts/install-deps.sh" >&2
    exit 1
fi
if ! command -v apt-get >/dev/null 2>&1; then
    echo "install-deps: apt-get not found; install these packages by hand: ${missing[*]}" >&2
    exit 1
fi

log=$(mktemp /tmp/install-deps.XXXXXX.log)
run_logged() {
    if ! "$@" >>"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "install-deps: '$*' failed; full log: $log" >&2
        exit 1
    fi
}

# wine32 is an i386 package, gdbserver and the guest's kernel armhf ones.
for arch in i386 armhf; do
    if printf '%s\n' "${missing[@]}" "${to_download[@]}" | grep -q ":$arch\$" &&
        ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        run_logged dpkg --add-architecture "$arch"
    fi
done
export DEBIAN_FRONTEND=noninteractive
run_logged apt-get update -q
[ ${#missing[@]} -eq 0 ] || run_logged apt-get install -y -q "${missing[@]}"
if [ ${#to_download[@]} -gt 0 ]; then
    mkdir -p "$download_dir"
    for package in "${to_download[@]}"; do
        # A metapackage such as linux-image-armmp names the real one (with
        # the kernel's version) as its first dependency.
        real=$(apt-cache depends "$package" | awk '$1 == "Depends:" { print $2; exit }')
        case $real in *:*) ;; *) real=$real${package#"${package%%:*}"} ;; esac
        # The metapackage too, so that the next run finds it present.
        (cd "$download_dir" && run_logged apt-get download "$package" "$real")
    done
fi
rm -f "$log"
echo "install-deps: done"
