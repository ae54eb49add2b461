#!/bin/bash
# Every test: installs what is missing, then configures, builds and tests the
# presets asan (ASan + UBSan), native, tsan and win32 (the Windows build,
# tested under Wine), and prints one summary. Exits non-zero when a build or
# a test failed.
#
#   bash scripts/run-tests.sh [PRESET...]
#
# Build logs go to build/logs/PRESET-build.log, test output to the terminal
# and build/logs/PRESET-test.log.
#
# The presets are built one after the other in the background, at idle CPU
# priority, while those built before them are tested: the tests wait on
# sockets, time-outs and emulators more than they compute, and a build at
# idle priority takes little more than the CPU time that they leave (not
# beside the Windows tests: see the order below).
#
# Every GoogleTest case is a ctest test of its own; the tests of a preset run
# QMX_TEST_JOBS at a time (default: twice the CPUs this script may use, as
# most of them wait on sockets and time-outs rather than compute). The
# Windows tests run in Wine lanes (scripts/wine-lanes.sh), one test per lane,
# so that tests running at once never share a Wine server and its windows:
# QMX_WINE_JOBS of them (default: one more than the CPUs, at most 8; each
# Wine process costs a share of a CPU that the others' replies wait for).
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if ! bash scripts/install-deps.sh; then
    echo "run-tests: installing the dependencies failed"
    exit 1
fi

presets=("$@")
# The quickest build first: it is the one nothing else runs beside. The
# Windows tests last, with no build beside them: under Wine a build's
# memory and disk traffic beside them stretched replies past the bounds of
# the protocol tests.
[ ${#presets[@]} -gt 0 ] || presets=(asan native tsan win32)
jobs=$(nproc)
test_jobs=${QMX_TEST_JOBS:-$((2 * jobs))}
wine_jobs=${QMX_WINE_JOBS:-$((jobs + 1 < 8 ? jobs + 1 : 8))}
mkdir -p build/logs

lanes_build=
stop_lanes() {
    [ -n "$lanes_build" ] && bash scripts/wine-lanes.sh stop "$lanes_build"
    lanes_build=
}

# ctest starts the tests that took longest last time first, so that none of
# them is left running alone at the end; without a last time it goes by
# test number, and the longest (the e2e sessions, numbered late) form the
# tail. A preset that has never run takes the native preset's durations:
# they rank the tests as its own would (measured on two CPUs: the Windows
# tests in 296 s instead of 345).
seed_costs() {
    local costs=build/$1/Testing/Temporary/CTestCostData.txt
    local native=build/native/Testing/Temporary/CTestCostData.txt
    [ -f "$costs" ] || [ ! -f "$native" ] || { mkdir -p "${costs%/*}" && cp "$native" "$costs"; }
}

summary=()
total_passed=0
total_failed=0
broken=0
run_start=$(date +%s)

# The builder: one line "PRESET STATUS SECONDS" on the pipe per preset, in
# the order of the presets, as each build ends.
idle=()
chrt --idle 0 true 2>/dev/null && idle=(chrt --idle 0)
built_pipe=$(mktemp -u "${TMPDIR:-/tmp}/run-tests.XXXXXX")
mkfifo "$built_pipe"
(
    for preset in "${presets[@]}"; do
        start=$(date +%s)
        { cmake --preset "$preset" && "${idle[@]}" nice -n 19 cmake --build --preset "$preset" -j"$jobs"; } \
            >"build/logs/$preset-build.log" 2>&1
        echo "$preset $? $(($(date +%s) - start))"
    done >"$built_pipe"
) &
builder=$!
exec 7<"$built_pipe"
rm -f "$built_pipe"
stop_builder() {
    kill "$builder" 2>/dev/null && wait "$builder" 2>/dev/null
    stop_lanes
}
trap stop_builder EXIT

for preset in "${presets[@]}"; do
    echo "=== $preset: build"
    build_log=build/logs/$preset-build.log
    test_log=build/logs/$preset-test.log
    waited=$(date +%s)
    IFS=' ' read -r _ build_status build_s <&7 || { build_status=1 build_s=?; }
    if [ "$build_status" -ne 0 ]; then
        tail -n 60 "$build_log"
        summary+=("$preset: build FAILED after $build_s s (log: $build_log)")
        broken=$((broken + 1))
        continue
    fi
    built=$(date +%s)
    echo "=== $preset: built in $build_s s ($((built - waited)) s waited for it)"

    seed_costs "$preset"
    lanes=()
    preset_jobs=$test_jobs
    if [ "$preset" = win32 ]; then
        preset_jobs=$wine_jobs
        echo "=== $preset: $preset_jobs Wine lanes"
        lanes_build=$root/build/win32
        if spec=$(bash scripts/wine-lanes.sh start "$lanes_build" "$preset_jobs"); then
            lanes=(--resource-spec-file "$spec")
            export QMX_WINESERVER_KEPT=1
        else
            echo "run-tests: the Wine lanes could not be started"
        fi
    fi
    echo "=== $preset: test"
    ctest --preset "$preset" -j"$preset_jobs" "${lanes[@]}" --no-tests=error 2>&1 | tee "$test_log"
    status=${PIPESTATUS[0]}
    if [ "$preset" = win32 ]; then
        stop_lanes
        unset QMX_WINESERVER_KEPT
    fi
    done_at=$(date +%s)

    counts=$(sed -n 's/^.*tests passed, \([0-9][0-9]*\) tests\{0,1\} failed out of \([0-9][0-9]*\).*$/\1 \2/p' "$test_log" | tail -n 1)
    failed=${counts%% *}
    total=${counts##* }
    if [ -z "$counts" ]; then
        failed=1 total=1
    fi
    total_passed=$((total_passed + total - failed))
    total_failed=$((total_failed + failed))
    times="build $build_s s, $((built - waited)) s of it waited for, tests $((done_at - built)) s"
    if [ "$status" -eq 0 ]; then
        summary+=("$preset: $((total - failed))/$total tests passed ($times)")
    else
        summary+=("$preset: tests FAILED: $failed of $total ($times)")
        broken=$((broken + 1))
    fi
done

echo
echo "=== summary ($(($(date +%s) - run_start)) s in all)"
printf '%s\n' "${summary[@]}"
echo "tests: $total_passed passed, $total_failed failed"
[ "$broken" -eq 0 ]
