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
    # the benchmark (bench/run.sh)
    python3 gnuplot-nox
    # the valgrind session test
    valgrind
)

installed() {
    dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q '^install ok installed$'
}

missing=()
for package in "${packages[@]}"; do
    installed "$package" || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: all ${#packages[@]} packages present"
    exit 0
fi

echo "install-deps: installing ${missing[*]}"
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

# wine32 is an i386 package.
if printf '%s\n' "${missing[@]}" | grep -q ':i386$' &&
    ! dpkg --print-foreign-architectures | grep -qx i386; then
    run_logged dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
run_logged apt-get update -q
run_logged apt-get install -y -q "${missing[@]}"
rm -f "$log"
echo "install-deps: done"
