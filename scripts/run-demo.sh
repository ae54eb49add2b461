#!/bin/bash
# The main job: installs what is missing, builds and shows the driver at work.
#
#   bash scripts/run-demo.sh [ARGS...]
#
# When the demo session (demo/run-demo.sh) is there, it runs with ARGS.
# Otherwise this builds the Windows preset and runs qmxhost.exe with the
# shipped QMX_GDB.dll under Wine: the interface version and the description.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if [ -f demo/run-demo.sh ]; then
    exec bash demo/run-demo.sh "$@"
fi

bash scripts/install-deps.sh
mkdir -p build/logs
log=build/logs/demo-build.log
echo "run-demo: building the win32 preset (log: $log)"
if ! { cmake --preset win32 && cmake --build --preset win32 -j"$(nproc)" --target qmxhost qmx_gdb; } >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "run-demo: the build failed" >&2
    exit 1
fi

prefix=$root/build/win32/wineprefix
echo "run-demo: qmxhost.exe with QMX_GDB.dll under Wine"
printf 'version\ndescribe\nerrortext 172\n' |
    tests/wine-run.sh "$prefix" build/win32/bin/qmxhost.exe
# The Wine server of this prefix ends by itself shortly; wait for it so that
# nothing is left behind.
WINEPREFIX=$prefix wineserver -w || true
