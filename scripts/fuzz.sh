#!/bin/bash
# Runs the libFuzzer targets of tests/fuzz, each for the given time.
#
#   bash scripts/fuzz.sh SECONDS [TARGET...]
#
# Builds the "fuzz" preset (clang, ASan + UBSan, libFuzzer) in build/fuzz,
# then runs each target (all of them when none is named: frame qsupported
# stop_reply memory registers monitor library_list settings init_script
# target_description file_io) for SECONDS seconds in libFuzzer's fork mode with
# QMX_FUZZ_JOBS parallel jobs (default: the number of cores, at most 8). The
# seeds are the committed corpus tests/fuzz/corpus/TARGET; what the runs add is kept in
# build/fuzz/corpus/TARGET, findings in build/fuzz/findings/TARGET, logs in
# build/fuzz/logs. A finding is replayed with
#   build/fuzz/bin/fuzz_TARGET build/fuzz/findings/TARGET/crash-...
#
# Prints one line per target with the executions reached and the number of
# findings, and exits non-zero when any target found something.
#
# QMX_FUZZ_BUILD overrides the build folder (configured like the preset).
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
    echo "usage: $0 SECONDS [TARGET...]" >&2
    exit 2
fi
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(frame qsupported stop_reply memory registers monitor library_list settings init_script
    target_description file_io)

cores=$(nproc)
jobs=${QMX_FUZZ_JOBS:-$((cores < 8 ? cores : 8))}
build=${QMX_FUZZ_BUILD:-$root/build/fuzz}

command -v clang++ >/dev/null || { echo "clang++ is missing (apt-get install clang)" >&2; exit 1; }
if [ "$build" = "$root/build/fuzz" ]; then
    (cd "$root" && cmake --preset fuzz >/dev/null) || exit 1
else
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ -DQMX_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null || exit 1
fi
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
cmake --build "$build" -j"$jobs" --target "${build_targets[@]}" >/dev/null || {
    echo "building the fuzz targets failed" >&2
    exit 1
}

mkdir -p "$build/logs"
failed=0
printf '%-14s %8s %14s %9s\n' target seconds executions findings
for t in "${targets[@]}"; do
    seeds=$root/tests/fuzz/corpus/$t
    corpus=$build/corpus/$t
    findings=$build/findings/$t
    log=$build/logs/fuzz_$t.log
    mkdir -p "$corpus" "$findings"
    before=$(find "$findings" -type f | wc -l)
    # Fork mode keeps going after a finding, so that one run reports all of
    # them; every job's findings land in the findings folder.
    (cd "$findings" && "$build/bin/fuzz_$t" "$corpus" "$seeds" -fork="$jobs" -ignore_crashes=1 \
        -ignore_timeouts=1 -ignore_ooms=1 -max_total_time="$seconds" -max_len=8192 -timeout=20 \
        -rss_limit_mb=2048 -artifact_prefix="$findings/" -print_final_stats=1) >"$log" 2>&1
    # The last status line of fork mode: "#EXECUTIONS: cov: ...".
    executions=$(grep -aoE '^#[0-9]+' "$log" | tail -1 | tr -d '#')
    after=$(find "$findings" -type f | wc -l)
    new=$((after - before))
    [ "$new" -eq 0 ] || failed=1
    printf '%-14s %8s %14s %9s\n' "$t" "$seconds" "${executions:-?}" "$new"
done
exit $failed
