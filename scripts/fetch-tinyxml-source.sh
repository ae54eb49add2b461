#!/bin/sh
# Fetches Debian's tinyxml source package into a build folder and unpacks it
# with Debian's patches (the security fixes among them) applied, so that the
# Windows build compiles exactly the TinyXML that Debian ships.
#
# Usage: fetch-tinyxml-source.sh WORKDIR [VERSION]
#
# The unpacked tree ends up in WORKDIR/source. apt runs with a private
# deb-src list and private state and cache folders under WORKDIR, so the
# system's apt configuration and package lists are left alone and no root
# rights are needed. apt checks the downloaded files against the signed
# archive index (Debian's archive keyring). Without VERSION the newest
# version of the release's main, updates and security suites is taken.
set -eu

if [ $# -lt 1 ]; then
    echo "usage: $0 WORKDIR [VERSION]" >&2
    exit 2
fi
workdir=$1
version=${2:-}
package=tinyxml
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
mirror=${QMX_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security_mirror=${QMX_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}

if [ -f "$workdir/source/.qmx-unpacked" ]; then
    exit 0
fi

codename=
if [ -r /etc/os-release ]; then
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
fi
codename=${codename:-bookworm}

for tool in apt-get dpkg-source; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$0: $tool not found (install apt and dpkg-dev)" >&2
        exit 1
    fi
done
if [ ! -r "$keyring" ]; then
    echo "$0: $keyring missing (install debian-archive-keyring)" >&2
    exit 1
fi

mkdir -p "$workdir"
workdir=$(cd "$workdir" && pwd)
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

request=$package
if [ -n "$version" ]; then
    request=$package=$version
fi
rm -f "$workdir/download"/*
(cd "$workdir/download" && apt_private source --download-only "$request")

dsc=$(ls "$workdir/download"/"$package"_*.dsc)
rm -rf "$workdir/source"
# The .dsc signature cannot be checked without debian-keyring; the files were
# already verified by apt against the signed archive index.
dpkg-source -x "$dsc" "$workdir/source"
# dpkg-source leaves a copy of the upstream tarball next to the tree.
rm -f "$workdir/${package}_"*.orig.tar.*
touch "$workdir/source/.qmx-unpacked"
echo "TinyXML source: $(basename "$dsc" .dsc) in $workdir/source"
