#!/bin/sh
# "qmxhost settings" opens the driver's settings sheet, and OK hands the
# rewritten text back to the host.
# Usage: qmxhost_settings.sh BIN_DIR WINEPREFIX
set -eu
bin=$(cd "$1" && pwd)
mkdir -p "$2"
prefix=$(cd "$2" && pwd)
run="$(cd "$(dirname "$0")/.." && pwd)/wine-run.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '[main]\r\ngsaddr=example:1\r\n' >"$work/settings.ini"
printf 'settings\n' >"$work/script.txt"
"$run" "$prefix" "$bin/sheet_press.exe" 4444 >"$work/press.log" 2>&1 &
press=$!
cd "$bin"
"$run" "$prefix" ./qmxhost.exe --settings "$work/settings.ini" --script "$work/script.txt" >"$work/host.log" 2>&1 || {
    cat "$work/host.log"
    exit 1
}
wait "$press" || { cat "$work/press.log"; exit 1; }
cat "$work/host.log"
grep -q 'settings=.*gsaddr=example:4444' "$work/host.log"
