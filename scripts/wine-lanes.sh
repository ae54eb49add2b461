#!/bin/bash
# The Wine lanes of a Windows build's test run: one prefix per lane, so that
# tests in different lanes never share a Wine server and so never see each
# other's windows, and a Wine server kept running in each so that no test
# pays for Wine's start.
#
#   wine-lanes.sh start BUILD_DIR LANES   writes BUILD_DIR/wine-lanes-run.json
#                                         (ctest's resource spec: LANES lanes
#                                         of resource "wine"), makes every
#                                         lane's prefix, starts its server and
#                                         runs one program in it
#   wine-lanes.sh stop BUILD_DIR          stops the servers that start started
#
# ctest hands each test that needs Wine one lane (RESOURCE_GROUPS wine:1);
# tests/wine-run.sh maps the lane to its prefix. While the servers are kept,
# QMX_WINESERVER_KEPT=1 tells the test scripts not to wait for a server's
# end (it would never come).
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
action=${1:?usage: wine-lanes.sh start BUILD_DIR LANES | stop BUILD_DIR}
build=$(cd "${2:?missing BUILD_DIR}" && pwd)
base=$build/wineprefix
kept=$build/wine-lanes.kept

stop() {
    [ -f "$kept" ] || return 0
    local prefix
    while IFS= read -r prefix; do
        WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
    done <"$kept"
    rm -f "$kept"
}

case $action in
start)
    lanes=${3:?missing LANES}
    [ "$lanes" -ge 1 ] 2>/dev/null || { echo "wine-lanes: bad lane count '$lanes'" >&2; exit 2; }
    stop
    spec=$build/wine-lanes-run.json
    {
        printf '{ "version": { "major": 1, "minor": 0 },\n  "local": [ { "wine": [\n'
        for ((i = 0; i < lanes; i++)); do
            printf '    { "id": "lane%d", "slots": 1 }%s\n' "$i" "$([ $i -lt $((lanes - 1)) ] && echo ,)"
        done
        printf '  ] } ] }\n'
    } >"$spec"
    # The ready prefix first (the lanes copy it), then the lanes at once.
    "$root/tests/wine-run.sh" --prepare "$base" >/dev/null || exit 1
    : >"$kept"
    pids=()
    for ((i = -1; i < lanes; i++)); do
        (
            if [ $i -ge 0 ]; then
                export CTEST_RESOURCE_GROUP_COUNT=1 CTEST_RESOURCE_GROUP_0=wine
                export CTEST_RESOURCE_GROUP_0_WINE="id:lane$i,slots:1"
            fi
            prefix=$("$root/tests/wine-run.sh" --prepare "$base") || exit 1
            echo "$prefix" >>"$kept"
            # A server that still lingers after an earlier program would
            # not take the setting.
            timeout 15 env WINEPREFIX="$prefix" wineserver -w || WINEPREFIX=$prefix wineserver -k 2>/dev/null
            WINEPREFIX=$prefix wineserver -p || exit 1
            # Wine's helper processes start with the first program and stay.
            "$root/tests/wine-run.sh" "$base" cmd /c exit >/dev/null 2>&1
        ) &
        pids+=($!)
    done
    failed=0
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
    echo "$spec"
    exit $failed
    ;;
stop)
    stop
    ;;
*)
    echo "usage: wine-lanes.sh start BUILD_DIR LANES | stop BUILD_DIR" >&2
    exit 2
    ;;
esac
