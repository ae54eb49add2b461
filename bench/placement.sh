#!/bin/bash
# What the scheduler's placement costs a client of QEMU: a 4-byte read by the
# native driver and by GDB with QEMU and the tool pinned to the same CPU, and
# to two CPUs apart, each on quiet CPUs and with a busy loop on each of those
# CPUs. Unpinned, a session lands in one of these placements and mostly stays
# there, so the figures of one session differ from the next one's by what
# this script shows between placements. With --unpinned it shows instead how
# often each tool's sessions land on QEMU's CPU when nothing is pinned. Not
# part of the tests.
#
#   bench/placement.sh [--reads N] [--rounds N] [--cpus A,B] [--no-build]
#   bench/placement.sh --unpinned N [--no-build]
#
#   --reads N    4-byte reads per session, back to back (default 1000)
#   --rounds N   sessions per tool and placement, the tools alternating
#                (default 3)
#   --cpus A,B   QEMU's CPU and the other one (default the last two)
#   --unpinned N N short sessions per tool instead (the tools alternating),
#                nothing pinned, one busy loop per CPU: 7 reads each, as a
#                round of bench/run.sh takes them, on a fresh QEMU given half a
#                second to settle
#   --no-build   use build/native as it is
#
# Every tool rests half a second between its start and its connection, as in
# bench/run.sh.
#
# Prints per placement and tool the median wall time and CPU time of a read
# over all reads of all its sessions (the clocks as in bench/run.sh: inside
# the tool, the CPU of its whole process), and driver/GDB for both. With
# --unpinned: per tool the sessions whose thread last ran on QEMU's CPU after
# the reads, and the medians of the sessions' medians.
set -euo pipefail

QMX_PROG=placement
# shellcheck source=../demo/session-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../demo/session-lib.sh"

reads=1000
rounds=3
cpu_pair=
unpinned=0
do_build=1
while [ $# -gt 0 ]; do
    case $1 in
    --reads) reads=${2:?}; shift ;;
    --rounds) rounds=${2:?}; shift ;;
    --cpus) cpu_pair=${2:?}; shift ;;
    --unpinned) unpinned=${2:?}; shift ;;
    --no-build) do_build=0 ;;
    -h | --help) qmx_help "$0"; exit 0 ;;
    *) qmx_die "unknown option $1 (see --help)" ;;
    esac
    shift
done
[[ $reads =~ ^[1-9][0-9]*$ ]] || qmx_die "--reads needs a positive number"
[[ $rounds =~ ^[1-9][0-9]*$ ]] || qmx_die "--rounds needs a positive number"
[[ $unpinned =~ ^[0-9]+$ ]] || qmx_die "--unpinned needs a number"
last=$(($(nproc --all) - 1))
[ "$last" -ge 1 ] || qmx_die "two CPUs are needed"
cpu_pair=${cpu_pair:-$((last - 1)),$last}
if ! [[ $cpu_pair =~ ^([0-9]+),([0-9]+)$ ]] || [ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[2]}" ]; then
    qmx_die "--cpus needs two different CPUs, A,B"
fi
qemu_cpu=${BASH_REMATCH[1]}
other_cpu=${BASH_REMATCH[2]}
taskset -c "$cpu_pair" true 2>/dev/null || qmx_die "--cpus $cpu_pair: not CPUs this machine can pin to"

build=$QMX_ROOT/build/native
if [ "$do_build" = 1 ]; then
    bash "$QMX_ROOT/scripts/install-deps.sh" || qmx_die "installing the packages failed"
    qmx_build native "$build"
fi
firmware=$build/demo/demo_firmware.elf
break_at=$(qmx_symbol "$build/demo/demo_firmware.sym" demo_tick)

qmx_init
samples=$QMX_TMP/samples
: >"$samples"

# QEMU on its CPU, every thread of it.
pinned_qemu() {
    qmx_qemu_start "$firmware"
    taskset -apc "$qemu_cpu" "$QMX_QEMU_PID" >/dev/null || qmx_die "cannot pin QEMU to CPU $qemu_cpu"
}

# The median of the numbers on standard input.
median_of() {
    sort -n | awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : 0) }'
}

# GDB_ENV: the environment of bench/gdb_bench.py for COUNT 4-byte reads on
# the QEMU just started, then a wait of PAUSE_MS (see unpinned_session).
gdb_env() {  # COUNT PAUSE_MS
    GDB_ENV=(QMX_BENCH_PORT="$QMX_QEMU_PORT" QMX_BENCH_REPS="$1" QMX_BENCH_BREAK="$break_at" QMX_BENCH_OUT="$QMX_TMP"
        QMX_BENCH_ONLY=read4 QMX_BENCH_PAUSE_MS="$2" QMX_BENCH_CONNECT_DELAY_MS="$QMX_CONNECT_DELAY_MS")
}

# qmxhost's settings and script for COUNT 4-byte reads, back to back as
# GDB's, on the QEMU just started; LAST goes before "close".
driver_files() {  # COUNT [LAST]
    local i
    printf '[main]\r\ngsaddr=127.0.0.1:%s\r\ngspath=\r\n' "$QMX_QEMU_PORT" >"$QMX_TMP/settings.ini"
    { echo "sleep $QMX_CONNECT_DELAY_MS"; echo open; for i in $(seq 1 "$1"); do echo "time read 0 4"; done; [ -n "${2:-}" ] && echo "$2"; echo close; } \
        >"$QMX_TMP/script.txt"
}

# "MICROSECONDS CPU_MICROSECONDS" of each read in a tool's output.
read_figures() {  # gdb|driver LOG
    if [ "$1" = gdb ]; then
        awk '$1 == "gdb" && $2 == "read4" { print $3, $4 }' "$2"
    else
        awk -F= '$1 == "time_us" { us = $2 } $1 == "cpu_us" { print us, $2 }' "$2"
    fi
}

session_gdb() {  # PLACEMENT TOOL_CPU
    pinned_qemu
    gdb_env "$reads" 0
    timeout 300 taskset -c "$2" env "${GDB_ENV[@]}" gdb-multiarch -nx -batch -x "$QMX_ROOT/bench/gdb_bench.py" \
        >"$QMX_TMP/gdb.log" 2>&1 || { tail -n 20 "$QMX_TMP/gdb.log"; qmx_die "the GDB session failed"; }
    qmx_qemu_stop
    read_figures gdb "$QMX_TMP/gdb.log" | sed "s/^/$1 gdb /" >>"$samples"
}

session_driver() {  # PLACEMENT TOOL_CPU
    pinned_qemu
    driver_files "$reads"
    timeout 300 taskset -c "$2" "$build/bin/qmxhost" --settings "$QMX_TMP/settings.ini" --script "$QMX_TMP/script.txt" \
        >"$QMX_TMP/host.log" 2>&1 || { tail -n 20 "$QMX_TMP/host.log"; qmx_die "the driver session failed"; }
    qmx_qemu_stop
    grep -q '^cpu_us=' "$QMX_TMP/host.log" || qmx_die "no figures from qmxhost: $(tail -n 5 "$QMX_TMP/host.log")"
    read_figures driver "$QMX_TMP/host.log" | sed "s/^/$1 driver /" >>"$samples"
}

# ------------------------------------------------------------------ unpinned

short_reads=7

# One short session of a tool, nothing pinned. The tool waits 300 ms after
# its reads: meanwhile the last CPU of its thread and of QEMU's is read.
unpinned_session() {  # gdb|driver
    local tool=$1 out=$QMX_TMP/$1.log pid where
    qmx_settled_qemu_start "$firmware"
    : >"$out"
    if [ "$tool" = gdb ]; then
        gdb_env "$short_reads" 300
        env "${GDB_ENV[@]}" gdb-multiarch -nx -batch -x "$QMX_ROOT/bench/gdb_bench.py" >"$out" 2>&1 &
    else
        driver_files "$short_reads" "sleep 300"
        "$build/bin/qmxhost" --settings "$QMX_TMP/settings.ini" --script "$QMX_TMP/script.txt" >"$out" 2>&1 &
    fi
    pid=$!
    for _ in $(seq 1 3000); do   # 30 s
        [ "$(read_figures "$tool" "$out" | wc -l)" -ge "$short_reads" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.01
    done
    if [ "$(read_figures "$tool" "$out" | wc -l)" -lt "$short_reads" ]; then
        kill "$pid" 2>/dev/null || true
        qmx_die "the $tool session gave no figures: $(tail -n 5 "$out")"
    fi
    where=$(awk '{ print $39 }' "/proc/$pid/task/$pid/stat")
    [ "$where" = "$(awk '{ print $39 }' "/proc/$QMX_QEMU_PID/task/$QMX_QEMU_PID/stat")" ] && where=shared || where=apart
    wait "$pid" || qmx_die "the $tool session failed: $(tail -n 5 "$out")"
    qmx_qemu_stop
    echo "$tool $where $(read_figures "$tool" "$out" | awk '{ print $1 }' | median_of)" \
        "$(read_figures "$tool" "$out" | awk '{ print $2 }' | median_of)" >>"$samples"
}

if [ "$unpinned" -gt 0 ]; then
    busy=$(nproc)
    echo "placement: $unpinned sessions of $short_reads reads per tool, nothing pinned, $busy busy loops"
    qmx_busy_start "$busy"
    for _ in $(seq 1 "$unpinned"); do
        unpinned_session gdb
        unpinned_session driver
    done
    qmx_busy_stop
    echo
    echo "| Tool | Sessions on QEMU's CPU | Read | CPU |"
    echo "|---|---|---|---|"
    for tool in gdb driver; do
        awk -v t="$tool" -v n="$unpinned" -v name="$([ "$tool" = gdb ] && echo GDB || echo Driver)" \
            -v us="$(awk -v t="$tool" '$1 == t { print $3 }' "$samples" | median_of)" \
            -v cpu="$(awk -v t="$tool" '$1 == t { print $4 }' "$samples" | median_of)" \
            '$1 == t && $2 == "shared" { s++ } END { printf "| %s | %d of %d | %d us | %d us |\n", name, s, n, us, cpu }' \
            "$samples"
    done
    echo
    echo "Read, CPU: medians over the sessions of each session's median (wall time; CPU of the tool's whole process)."
    exit 0
fi

# ------------------------------------------------------------------ pinned

placements=(same apart same-busy apart-busy)
declare -A label=([same]="same CPU" [apart]="two CPUs" [same-busy]="same CPU, busy" [apart-busy]="two CPUs, busy")

echo "placement: $reads reads per session, $rounds sessions per tool and placement; QEMU on CPU $qemu_cpu, the other CPU $other_cpu"
for placement in "${placements[@]}"; do
    case $placement in
    same*) tool_cpu=$qemu_cpu; cpus=("$qemu_cpu") ;;
    apart*) tool_cpu=$other_cpu; cpus=("$qemu_cpu" "$other_cpu") ;;
    esac
    if [[ $placement == *-busy ]]; then
        for cpu in "${cpus[@]}"; do qmx_busy_start 1 "$cpu"; done
    fi
    for round in $(seq 1 "$rounds"); do
        session_gdb "$placement" "$tool_cpu"
        session_driver "$placement" "$tool_cpu"
    done
    qmx_busy_stop
done

echo
# The median of one column of a placement's and tool's samples.
median() {  # PLACEMENT TOOL COLUMN
    awk -v p="$1" -v t="$2" -v c="$3" '$1 == p && $2 == t { print $c }' "$samples" | median_of
}

echo "| Placement | GDB | GDB CPU | Driver | Driver CPU | Driver/GDB | CPU Driver/GDB |"
echo "|---|---|---|---|---|---|---|"
for placement in "${placements[@]}"; do
    awk -v text="${label[$placement]}" -v gu="$(median $placement gdb 3)" -v gc="$(median $placement gdb 4)" \
        -v du="$(median $placement driver 3)" -v dc="$(median $placement driver 4)" 'BEGIN {
            printf "| %s | %d us | %d us | %d us | %d us | %.2f | %.2f |\n", text, gu, gc, du, dc,
                (gu > 0 ? du / gu : 0), (gc > 0 ? dc / gc : 0) }'
done
echo
echo "Medians over all reads of the sessions (wall time; CPU of the tool's whole process). QEMU's CPU $qemu_cpu; \"two CPUs\": the tool on CPU $other_cpu; \"busy\": a busy loop on each of those CPUs."
