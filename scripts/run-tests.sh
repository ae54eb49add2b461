#!/bin/bash
# Every test: installs what is missing, then configures, builds and tests the
# presets native, asan (ASan + UBSan), tsan and win32 (the Windows build,
# tested under Wine), and prints one summary. Exits non-zero when a build or
# a test failed.
#
#   bash scripts/run-tests.sh [PRESET...]
#
# Build logs go to build/logs/PRESET-build.log, test output to the terminal
# and build/logs/PRESET-test.log.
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
[ ${#presets[@]} -gt 0 ] || presets=(native asan tsan win32)
jobs=$(nproc)
test_jobs=${QMX_TEST_JOBS:-$((2 * jobs))}
wine_jobs=${QMX_WINE_JOBS:-$((jobs + 1 < 8 ? jobs + 1 : 8))}
mkdir -p build/logs

lanes_build=
stop_lanes() {
    [ -n "$lanes_build" ] && bash scripts/wine-lanes.sh stop "$lanes_build"
    lanes_build=
}
trap stop_lanes EXIT

summary=()
total_passed=0
total_failed=0
broken=0
run_start=$(date +%s)

for preset in "${presets[@]}"; do
    echo "=== $preset: configure and build"
    build_log=build/logs/$preset-build.log
    test_log=build/logs/$preset-test.log
    start=$(date +%s)
    if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j"$jobs"; } >"$build_log" 2>&1; then
        tail -n 60 "$build_log"
        summary+=("$preset: build FAILED after $(($(date +%s) - start)) s (log: $build_log)")
        broken=$((broken + 1))
        continue
    fi
    built=$(date +%s)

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
    times="build $((built - start)) s, tests $((done_at - built)) s"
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
