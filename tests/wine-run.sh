#!/bin/sh
# Runs a Windows program under Wine with a prefix private to the build folder.
# Usage: wine-run.sh PREFIX PROGRAM [ARGS...]
# The prefix is made on first use, with Wine's null graphics driver so that
# real windows work without a display.
set -e
prefix=$1
shift
export WINEPREFIX="$prefix"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEARCH=win32 2>/dev/null || true
unset WINEARCH
if [ ! -f "$prefix/.qmx-ready" ]; then
    mkdir -p "$prefix"
    (
        flock 9
        if [ ! -f "$prefix/.qmx-ready" ]; then
            wineboot -i >/dev/null 2>&1 || true
            wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
            wineserver -w
            touch "$prefix/.qmx-ready"
        fi
    ) 9>"$prefix.lock"
fi
exec wine "$@"
