#!/bin/sh
# Shows the settings sheet under Xvfb, in a Chinese Windows (code page 936)
# under Wine, and saves a screenshot of it.
#
# Usage: tests/ui/screenshot.sh WIN32_BUILD_DIR [OUTPUT.png [SETTINGS_TEXT]]
# (without SETTINGS_TEXT the preview shows a filled-in sample)
# Needs the win32 build's settings_preview.exe and QMX_GDB.dll, and the
# Debian packages xvfb, x11-utils, imagemagick, fonts-wqy-microhei and
# locales with zh_CN.UTF-8 generated (installed and made when run as root).
set -eu

build=$(cd "${1:?usage: screenshot.sh WIN32_BUILD_DIR [OUTPUT.png]}" && pwd)
out=${2:-$build/settings-sheet.png}
preview=$build/bin/settings_preview.exe
[ -f "$preview" ] || { echo "missing $preview (build the win32 target settings_preview)" >&2; exit 1; }
# On a fresh machine (as root) the extras are installed and the locale made.
have_locale() { locale -a 2>/dev/null | grep -qi '^zh_CN\.utf-\?8$'; }
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    missing=
    for package in xvfb x11-utils imagemagick fonts-wqy-microhei locales; do
        dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q 'ok installed' || missing="$missing $package"
    done
    if [ -n "$missing" ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing >/dev/null
    fi
    if ! have_locale; then
        sed -i 's/^# *\(zh_CN.UTF-8 UTF-8\)/\1/' /etc/locale.gen
        grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen || echo 'zh_CN.UTF-8 UTF-8' >>/etc/locale.gen
        locale-gen >/dev/null
    fi
fi
have_locale || {
    echo "the zh_CN.UTF-8 locale is missing (enable it in /etc/locale.gen and run locale-gen)" >&2
    exit 1
}

# A prefix of its own: the tests' prefix uses Wine's null graphics driver.
export WINEPREFIX="$build/wineprefix-screenshot"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8

work=$(mktemp -d)
xvfb_pid=
app_pid=
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
    wineserver -k 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Xvfb picks a free display and tells it on the descriptor.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"

if [ ! -f "$WINEPREFIX/.qmx-ready" ]; then
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
    touch "$WINEPREFIX/.qmx-ready"
fi

# A Wine desktop of its own draws the sheet with its frame and caption.
if [ $# -ge 3 ]; then
    wine explorer /desktop=qmxshot,720x520 "$preview" "$3" >"$work/preview.log" 2>&1 &
else
    wine explorer /desktop=qmxshot,720x520 "$preview" >"$work/preview.log" 2>&1 &
fi
app_pid=$!

desktop=
for _ in $(seq 300); do
    desktop=$(xwininfo -root -tree 2>/dev/null | grep -i 'qmxshot' | awk '{print $1}' | head -n 1)
    [ -n "$desktop" ] && break
    sleep 0.2
done
[ -n "$desktop" ] || { echo "the Wine desktop did not show" >&2; exit 1; }
# The sheet is up once the desktop shows more than its plain background.
shown=
for _ in $(seq 120); do
    import -window "$desktop" "$work/shot.png" 2>/dev/null || true
    colours=$(identify -format '%k' "$work/shot.png" 2>/dev/null || echo 0)
    if [ "${colours:-0}" -gt 16 ]; then shown=1; break; fi
    sleep 0.5
done
[ -n "$shown" ] || { echo "the settings sheet did not show" >&2; exit 1; }
# Let the page finish painting.
sleep 2
import -window "$desktop" "$out"
echo "$out"
