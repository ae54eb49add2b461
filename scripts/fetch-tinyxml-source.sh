#!/bin/sh
# Fetches Debian's tinyxml source package, one pinned version, into a build
# folder and unpacks it with Debian's patches (the security fixes among them)
# applied, so that the Windows build compiles exactly the TinyXML that Debian
# ships.
#
# Usage: fetch-tinyxml-source.sh WORKDIR VERSION CHECKSUMS [CACHE]
#
# CHECKSUMS lists the SHA-256 of every file of the package (sha256sum's
# format). The files are kept in CACHE/tinyxml/VERSION (default CACHE:
# ${XDG_CACHE_HOME:-$HOME/.cache}/qmx_gdb), outside any build folder, so a
# later build, of this or another clone, needs no network. They are checked
# against CHECKSUMS before use, wherever they came from; a file that does not
# match is never unpacked.
#
# The unpacked tree ends up in WORKDIR/source. apt runs with a private
# deb-src list and private state and cache folders under WORKDIR, so the
# system's apt configuration and package lists are left alone and no root
# rights are needed. apt also checks the downloaded files against the signed
# archive index (Debian's archive keyring).
set -eu

if [ $# -lt 3 ]; then
    echo "usage: $0 WORKDIR VERSION CHECKSUMS [CACHE]" >&2
    exit 2
fi
workdir=$1
version=$2
checksums=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
cache=${4:-${XDG_CACHE_HOME:-$HOME/.cache}/qmx_gdb}/tinyxml/$version
package=tinyxml
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
mirror=${QMX_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security_mirror=${QMX_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}

if [ -f "$workdir/source/.qmx-unpacked" ] && [ "$(cat "$workdir/source/.qmx-unpacked")" = "$version" ]; then
    exit 0
fi

mkdir -p "$workdir"
workdir=$(cd "$workdir" && pwd)

# True when every file of the checksum list is in folder $1 and matches.
verified() {
    (cd "$1" 2>/dev/null && sha256sum --quiet --strict -c "$checksums") >/dev/null 2>&1
}

if verified "$cache"; then
    echo "TinyXML source: tinyxml $version from $cache (SHA-256 checked)"
else
    fetch_from_debian=1
fi

if ! command -v dpkg-source >/dev/null 2>&1; then
    echo "$0: dpkg-source not found (install dpkg-dev)" >&2
    exit 1
fi

if [ -n "${fetch_from_debian:-}" ]; then
    codename=
    if [ -r /etc/os-release ]; then
        codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    fi
    codename=${codename:-bookworm}

    for tool in apt-get; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "$0: $tool not found (install apt and dpkg-dev)" >&2
            exit 1
        fi
    done
    if [ ! -r "$keyring" ]; then
        echo "$0: $keyring missing (install debian-archive-keyring)" >&2
        exit 1
    fi

    apt_dir=$workdir/apt
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" \
        "$apt_dir/sources.list.d" "$apt_dir/preferences.d" "$workdir/download"

    cat >"$apt_dir/sources.list" <<EOF
deb-src [signed-by=$keyring] $mirror $codename main
deb-src [signed-by=$keyring] $mirror $codename-updates main
deb-src [signed-by=$keyring] $security_mirror $codename-security main
EOF

    apt_private() {
        apt-get -q \
            -o Dir::Etc::SourceList="$apt_dir/sources.list" \
            -o Dir::Etc::SourceParts="$apt_dir/sources.list.d" \
            -o Dir::Etc::PreferencesParts="$apt_dir/preferences.d" \
            -o Dir::State::Lists="$apt_dir/lists" \
            -o Dir::Cache="$apt_dir/cache" \
            -o APT::Sandbox::User="$(id -un)" \
            "$@"
    }

    apt_private update >"$apt_dir/update.log" 2>&1 || {
        cat "$apt_dir/update.log" >&2
        echo "$0: apt-get update of the private source list failed" >&2
        exit 1
    }

    rm -f "$workdir/download"/*
    (cd "$workdir/download" && apt_private source --download-only "$package=$version")
    if ! verified "$workdir/download"; then
        (cd "$workdir/download" && sha256sum -c "$checksums") >&2 || true
        echo "$0: the downloaded files do not match $checksums" >&2
        exit 1
    fi
    mkdir -p "$cache"
    while read -r _ name; do
        cp "$workdir/download/$name" "$cache/$name.part"
        mv "$cache/$name.part" "$cache/$name"
    done <"$checksums"
    verified "$cache" || { echo "$0: the copies in $cache do not match $checksums" >&2; exit 1; }
    echo "TinyXML source: tinyxml $version fetched into $cache (SHA-256 checked)"
fi

dsc=$(ls "$cache"/"$package"_*.dsc)
rm -rf "$workdir/source"
# The .dsc signature cannot be checked without debian-keyring; the files
# match the pinned SHA-256 sums (and apt checked them against the signed
# archive index when they were fetched).
dpkg-source -x "$dsc" "$workdir/source"
# dpkg-source leaves a copy of the upstream tarball next to the tree.
rm -f "$workdir/${package}_"*.orig.tar.*
echo "$version" >"$workdir/source/.qmx-unpacked"
echo "TinyXML source: $(basename "$dsc" .dsc) unpacked in $workdir/source"
