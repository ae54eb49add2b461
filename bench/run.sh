#!/bin/bash
# The driver, in both builds, against GDB on the same GDB server: QEMU's
# gdbstub with the demo firmware (lm3s6965evb). Not part of the tests.
#
#   bench/run.sh [--rounds N] [--reps N] [--tools LIST] [--no-build] [--keep]
#
#   --rounds N   rounds of all tools (default 9)
#   --reps N     repetitions of each operation within a round (default 7)
#   --tools LIST comma-separated subset of gdb,native,wine (default all three)
#   --no-build   use build/native and build/win32 as they are
#   --keep       keep the scratch folder (samples, logs, bytes read)
#
# Prints a table and writes it, with a bar chart, to results/bench.md and
# results/bench.png (the folder is not committed).
#
# How it measures, every tool alike:
#   - rounds: in each round every tool runs once, each on a QEMU instance of
#     its own started halted at reset; the order of the tools rotates from
#     round to round, so that a change in the machine's load or CPU placement
#     during the run falls on all of them;
#   - tools: gdb-multiarch in batch mode (bench/gdb_bench.py, a Python timer
#     around each operation); the native driver through qmxhost's "time"
#     (time_us); the shipped QMX_GDB.dll through qmxhost.exe under Wine (the
#     same). The clock runs inside the tool around each operation, with the
#     connection already up;
#   - operations, each --reps times in a row: read 4 bytes and 1 KiB of
#     flash, the 64 KiB RAM and the whole 256 KiB flash; write the 64 KiB
#     RAM back with the bytes just read; one single step and a read of all
#     registers (driver: step, regs 0..16; gdb: stepi, info registers); a
#     breakpoint cycle: plant a breakpoint at demo_tick, run until it stops
#     the target, remove it (driver: break, run, clear; gdb: break,
#     continue, delete), then an untimed single step off the address;
#   - figures: the median of all samples of a tool with the interquartile
#     range; the ratio driver/GDB is computed per round from the round's
#     medians, shown as the median over the rounds with its lowest and
#     highest value;
#   - bytes: the last read of each size in each round is compared with GDB's
#     of the same round (both start from reset), and the run fails when one
#     byte differs;
#   - yardsticks: after the tools, each round runs bench/minimal_client.cpp
#     (one thread, socket calls only) on fresh QEMU instances: the 4-byte
#     read with acknowledgements joined, natively and under Wine, and the
#     64 KiB write with all 33 requests sent at once (the server's own time
#     for the block); they show how far below GDB any client can go;
#   - conditions: CPU count and model, the load (uptime) before and after,
#     the tools' versions and the run's duration go with the table; a last
#     line sets the median ratios against the targets of the transfer work
#     (at most 0.6 for the flash read, the RAM read and write and step +
#     registers in both builds; at most 1 for the 4-byte read under Wine).
set -euo pipefail

QMX_PROG=bench
# shellcheck source=../demo/session-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../demo/session-lib.sh"

rounds=9
reps=7
tools_arg=gdb,native,wine
do_build=1
keep=0
while [ $# -gt 0 ]; do
    case $1 in
    --rounds) rounds=${2:?}; shift ;;
    --reps) reps=${2:?}; shift ;;
    --tools) tools_arg=${2:?}; shift ;;
    --no-build) do_build=0 ;;
    --keep) keep=1 ;;
    -h | --help) sed -n '2,49p' "$0"; exit 0 ;;
    *) qmx_die "unknown option $1 (see --help)" ;;
    esac
    shift
done
[[ $rounds =~ ^[1-9][0-9]*$ ]] || qmx_die "--rounds needs a positive number"
[[ $reps =~ ^[1-9][0-9]*$ ]] || qmx_die "--reps needs a positive number"
IFS=, read -r -a tools <<<"$tools_arg"
for tool in "${tools[@]}"; do
    case $tool in gdb | native | wine) ;; *) qmx_die "unknown tool $tool (gdb, native, wine)" ;; esac
done
has_tool() { [[ ",$tools_arg," == *",$1,"* ]]; }

native_build=$QMX_ROOT/build/native
win32_build=$QMX_ROOT/build/win32
results=$QMX_ROOT/results
started=$SECONDS

# ------------------------------------------------------------------ set-up

if [ "$do_build" = 1 ]; then
    bash "$QMX_ROOT/scripts/install-deps.sh" || qmx_die "installing the packages failed"
    if has_tool native || ! has_tool wine; then qmx_build native "$native_build"; fi
    if has_tool wine; then qmx_build wine "$win32_build"; fi
fi
fw_build=$native_build
has_tool native || ! has_tool wine || fw_build=$win32_build
firmware=$fw_build/demo/demo_firmware.elf
symbols=$fw_build/demo/demo_firmware.sym
[ -f "$symbols" ] || qmx_die "$symbols is missing: is arm-none-eabi-gcc installed?"
break_at=$(qmx_symbol "$symbols" demo_tick)

cpus=$(nproc)
cpu_model=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo)
load_before=$(uptime)

qmx_init
[ "$keep" = 1 ] && QMX_KEEP_TMP=1
samples=$QMX_TMP/samples
: >"$samples"
echo "bench: $rounds rounds of ${tools[*]}, $reps repetitions each; $cpus CPUs; load: ${load_before##*load average: }"

if has_tool wine; then
    # One Wine server for the whole run instead of one per round; it ends by
    # itself a while after the last session.
    "$QMX_ROOT/tests/wine-run.sh" "$win32_build/wineprefix" cmd /c exit >/dev/null 2>&1 || true
    WINEPREFIX=$win32_build/wineprefix wineserver -p15 2>/dev/null || true
fi

# ------------------------------------------------------------------ GDB

run_gdb() {  # ROUND FOLDER
    local round=$1 dir=$2
    qmx_qemu_start "$firmware"
    QMX_BENCH_PORT=$QMX_QEMU_PORT QMX_BENCH_REPS=$reps QMX_BENCH_BREAK=$break_at QMX_BENCH_OUT=$dir \
        timeout 300 gdb-multiarch -nx -batch -x "$QMX_ROOT/bench/gdb_bench.py" >"$dir/gdb.log" 2>&1 ||
        { tail -n 20 "$dir/gdb.log"; qmx_die "the GDB run of round $round failed"; }
    qmx_qemu_stop
    grep '^gdb ' "$dir/gdb.log" | sed "s/^/$round /" >>"$samples" ||
        qmx_die "no GDB figures (see $dir/gdb.log)"
    local name
    for name in read4 read1k read_ram read_flash; do
        od -An -v -tx1 "$dir/gdb-$name.bin" | tr -d ' \n' >"$dir/gdb-$name.hex"
    done
}

# ------------------------------------------------------------------ the driver

timed() {  # NAME COMMAND...: one sample (none for an empty NAME)
    local name=$1 us
    shift
    qmx_host_cmd 60 time "$@"
    [ "$QMX_RESULT" = 0 ] || qmx_die "'$*' failed: = $QMX_RESULT ${QMX_LINES[*]}"
    us=$(qmx_time_us) || qmx_die "no time_us for '$*'"
    TIMED_US=$us
    [ -n "$name" ] && echo "$ROUND $TOOL $name $us" >>"$samples"
    return 0
}

run_driver() {  # native|wine ROUND FOLDER
    local mode=$1 dir=$3 build i total ram
    ROUND=$2
    TOOL=$mode
    build=$([ "$mode" = wine ] && echo "$win32_build" || echo "$native_build")
    qmx_qemu_start "$firmware"
    printf '[main]\r\ngsaddr=127.0.0.1:%s\r\ngspath=\r\n' "$QMX_QEMU_PORT" >"$dir/settings.ini"
    qmx_host_start "$mode" "$build" "$dir/settings.ini"
    qmx_host_cmd 180 version
    qmx_host_cmd 30 open
    [ "$QMX_RESULT" = 0 ] || qmx_die "open failed: = $QMX_RESULT ${QMX_LINES[*]}"

    for i in $(seq 1 "$reps"); do timed read4 read 0 4; done
    qmx_host_block 00000000 >"$dir/$mode-read4.hex"
    for i in $(seq 1 "$reps"); do timed read1k read 0 0x400; done
    qmx_host_block 00000000 >"$dir/$mode-read1k.hex"
    for i in $(seq 1 "$reps"); do timed read_ram read 20000000 0x10000; done
    qmx_host_block 20000000 >"$dir/$mode-read_ram.hex"
    for i in $(seq 1 "$reps"); do timed read_flash read 0 0x40000; done
    qmx_host_block 00000000 >"$dir/$mode-read_flash.hex"
    ram=$(tr -d '\n' <"$dir/$mode-read_ram.hex")
    [ ${#ram} -eq 131072 ] || qmx_die "the RAM read gave ${#ram} hex digits"
    for i in $(seq 1 "$reps"); do timed write_ram write 20000000 "$ram"; done
    for i in $(seq 1 "$reps"); do
        timed "" step; total=$TIMED_US
        timed "" regs 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; total=$((total + TIMED_US))
        echo "$ROUND $TOOL step_regs $total" >>"$samples"
    done
    for i in $(seq 1 "$reps"); do
        timed "" break "$break_at"; total=$TIMED_US
        timed "" run; total=$((total + TIMED_US))
        timed "" clear "$break_at"; total=$((total + TIMED_US))
        echo "$ROUND $TOOL break_cycle $total" >>"$samples"
        qmx_host_cmd 30 step
    done
    qmx_host_cmd 30 close
    qmx_host_stop
    # The next session makes its pipes anew; the shared Wine server is not
    # waited for at the end.
    rm -f "$QMX_TMP/host.in" "$QMX_TMP/host.pipe" "$QMX_TMP/host.lines"
    QMX_WINEPREFIX=
    qmx_qemu_stop
}

# ------------------------------------------------------------------ yardsticks

# The least any client can do, from bench/minimal_client.cpp on a fresh QEMU
# each: a 4-byte read one exchange at a time with acknowledgements joined
# (natively, and under Wine waiting on a socket event), and the 64 KiB write
# with all its requests sent at once (the server's own time for the block).
minimal_sample() {  # ROUND TOOL OP MODE FLAGS COMMAND...
    local round=$1 tool=$2 op=$3 mode=$4 line
    local -a flags
    read -r -a flags <<<"$5"
    shift 5
    qmx_qemu_start "$firmware"
    line=$(timeout 60 "$@" "$QMX_QEMU_PORT" "$mode" "$reps" "${flags[@]}" 2>&1 | tr -d '\r') ||
        qmx_die "the minimal client ($tool $mode) failed: $line"
    qmx_qemu_stop
    [[ $line =~ ^minimal\ $mode\ [0-9]+\ ([0-9]+)$ ]] || qmx_die "the minimal client ($tool $mode) said: $line"
    echo "$round $tool $op ${BASH_REMATCH[1]}" >>"$samples"
}

run_yardsticks() {  # ROUND
    if has_tool native; then
        minimal_sample "$1" floor_native read4 read4 --joined "$native_build/bin/minimal_client"
        minimal_sample "$1" floor_native write_ram write64k --joined "$native_build/bin/minimal_client"
    fi
    if has_tool wine; then
        minimal_sample "$1" floor_wine read4 read4 "--joined --event-wait" \
            "$QMX_ROOT/tests/wine-run.sh" "$win32_build/wineprefix" "$win32_build/bin/minimal_client.exe"
    fi
}

# Every block a driver read equals GDB's of the same round.
check_bytes() {  # ROUND FOLDER
    local dir=$2 tool name
    [ -f "$dir/gdb-read4.hex" ] || return 0
    for tool in native wine; do
        for name in read4 read1k read_ram read_flash; do
            [ -f "$dir/$tool-$name.hex" ] || continue
            if ! tr -d '\n' <"$dir/$tool-$name.hex" | tr 'A-F' 'a-f' | cmp -s - "$dir/gdb-$name.hex"; then
                qmx_die "round $1: the $tool driver's $name differs from GDB's (kept in $dir)"
            fi
            checked=$((checked + 1))
        done
    done
}

# ------------------------------------------------------------------ rounds

checked=0
for round in $(seq 1 "$rounds"); do
    dir=$QMX_TMP/round$round
    mkdir -p "$dir"
    order=()
    for i in "${!tools[@]}"; do order+=("${tools[$(((i + round - 1) % ${#tools[@]}))]}"); done
    echo "bench: round $round/$rounds: ${order[*]}"
    for tool in "${order[@]}"; do
        case $tool in
        gdb) run_gdb "$round" "$dir" ;;
        *) run_driver "$tool" "$round" "$dir" ;;
        esac
    done
    check_bytes "$round" "$dir"
    has_tool gdb && run_yardsticks "$round"
done
load_after=$(uptime)
duration=$((SECONDS - started))

# ------------------------------------------------------------------ report

mkdir -p "$results"
table=$results/bench.md
chart=$results/bench.png
data=$QMX_TMP/chart.dat
wine_version=
has_tool wine && wine_version="; $(wine --version)"
awk -v rounds="$rounds" -v reps="$reps" -v data="$data" -v checked="$checked" -v duration="$duration" \
    -v when="$(date '+%Y-%m-%d %H:%M')" -v host="$(uname -srm)" -v cpus="$cpus" -v model="$cpu_model" \
    -v load0="${load_before##*load average: }" -v load1="${load_after##*load average: }" \
    -v versions="$(qemu-system-arm --version | head -n 1); $(gdb-multiarch --version | head -n 1)$wine_version" '
function sorted(list, n,    i, j, t) {
    for (i = 2; i <= n; i++) { t = list[i]; for (j = i - 1; j >= 1 && list[j] > t; j--) list[j + 1] = list[j]; list[j + 1] = t }
}
# The value at fraction q of a sorted list (linear between neighbours).
function quantile(list, n, q,    h, lo) {
    h = 1 + (n - 1) * q; lo = int(h)
    return lo >= n ? list[n] : list[lo] + (h - lo) * (list[lo + 1] - list[lo])
}
function stats(key,    n, i, v) {
    n = count[key]
    if (n == 0) return 0
    for (i = 1; i <= n; i++) v[i] = value[key, i]
    sorted(v, n)
    med[key] = quantile(v, n, 0.5); q1[key] = quantile(v, n, 0.25); q3[key] = quantile(v, n, 0.75)
    return 1
}
function ms(us) { return sprintf("%.2f", us / 1000) }
function time_cell(tool, op) {
    if (!stats(tool SUBSEP op)) return "n/a"
    return sprintf("%s ms (%s-%s)", ms(med[tool, op]), ms(q1[tool, op]), ms(q3[tool, op]))
}
function ratio_cell(tool, op,    r, n, k, v) {
    n = 0
    for (r = 1; r <= rounds; r++) {
        if (!stats(tool SUBSEP op SUBSEP r) || !stats("gdb" SUBSEP op SUBSEP r)) continue
        if (med["gdb", op, r] <= 0) continue
        v[++n] = med[tool, op, r] / med["gdb", op, r]
    }
    if (n == 0) return "n/a"
    sorted(v, n)
    ratio[tool, op] = quantile(v, n, 0.5)
    return sprintf("**%.2f** (%.2f-%.2f)", ratio[tool, op], v[1], v[n])
}
# The targets of the transfer work: a median ratio at or below LIMIT.
function target(tool, op, limit) {
    if (!((tool, op) in ratio)) return ""
    return sprintf(" %s %s %.2f %s %.1f;", tool, short[op], ratio[tool, op], ratio[tool, op] <= limit ? "<=" : "ABOVE", limit)
}
{
    round = $1; tool = $2; op = $3
    count[tool, op]++; value[tool, op, count[tool, op]] = $4
    count[tool, op, round]++; value[tool, op, round, count[tool, op, round]] = $4
    present[tool] = 1
}
END {
    split("read4 read1k read_ram read_flash write_ram step_regs break_cycle", ops, " ")
    label["read4"] = "Read 4 bytes"; label["read1k"] = "Read 1 KiB"
    label["read_ram"] = "Read 64 KiB RAM"; label["read_flash"] = "Read 256 KiB flash"
    label["write_ram"] = "Write 64 KiB RAM"; label["step_regs"] = "Step + all registers"
    label["break_cycle"] = "Breakpoint cycle"
    short["read4"] = "4-byte read"; short["read_flash"] = "flash read"; short["read_ram"] = "RAM read"
    short["write_ram"] = "RAM write"; short["step_regs"] = "step + registers"
    printf "# Driver vs GDB on QEMU (lm3s6965evb)\n\n"
    printf "%s; %s; %d CPUs (%s); load average %s before, %s after.\n", when, host, cpus, model, load0, load1
    printf "%s.\n", versions
    printf "%d rounds of %d repetitions, tools interleaved, each on a fresh QEMU; the run took %d s.\n\n", rounds, reps, duration
    header = "| Operation | GDB"; rule = "|---|---"
    if ("native" in present) { header = header " | Native driver | Native/GDB"; rule = rule "|---|---" }
    if ("wine" in present) { header = header " | Wine driver | Wine/GDB"; rule = rule "|---|---" }
    print header " |"; print rule "|"
    for (k = 1; k <= 7; k++) {
        op = ops[k]
        line = "| " label[op] " | " time_cell("gdb", op)
        if ("native" in present) line = line " | " time_cell("native", op) " | " ratio_cell("native", op)
        if ("wine" in present) line = line " | " time_cell("wine", op) " | " ratio_cell("wine", op)
        print line " |"
        printf "\"%s\" %s %s %s\n", label[op], ("gdb" in present) ? ms(med["gdb", op]) : "-",
            ("native" in present) ? ms(med["native", op]) : "-", ("wine" in present) ? ms(med["wine", op]) : "-" > data
    }
    printf "\nTimes: median of all samples (interquartile range). Ratios: driver/GDB per round from the round medians; "
    printf "median over the rounds (lowest-highest); below 1 the driver is faster. GDB runs natively beside both builds.\n"
    line = ""
    split("read_flash read_ram write_ram step_regs", goal, " ")
    for (t = 1; t <= 2; t++) for (k = 1; k <= 4; k++) line = line target(t == 1 ? "native" : "wine", goal[k], 0.6)
    line = line target("wine", "read4", 1.0)
    if (line != "") printf "Targets (median ratio):%s\n", substr(line, 1, length(line) - 1) "."
    if (("floor_native" in present) || ("floor_wine" in present)) {
        printf "Yardsticks (bench/minimal_client.cpp: one thread, socket calls only, acknowledgements joined, a fresh QEMU each;"
        printf " per round the mean of %d, ratio to GDB as above):", reps
        if ("floor_native" in present)
            printf " 4-byte read natively %s, ratio %s; 64 KiB RAM write with all 33 requests sent at once (the server'"'"'s own time), natively %s, ratio %s;", \
                time_cell("floor_native", "read4"), ratio_cell("floor_native", "read4"), \
                time_cell("floor_native", "write_ram"), ratio_cell("floor_native", "write_ram")
        if ("floor_wine" in present)
            printf " 4-byte read under Wine (waiting on a socket event) %s, ratio %s;", \
                time_cell("floor_wine", "read4"), ratio_cell("floor_wine", "read4")
        printf "\n"
    }
    if (checked > 0) printf "Bytes: %d blocks read by the driver compared with GDB'"'"'s of the same round, all equal.\n", checked
}' "$samples" >"$table"

gnuplot <<EOF 2>/dev/null || echo "bench: gnuplot failed; no chart" >&2
set terminal png size 1000,440
set output "$chart"
set title "gdb-multiarch and the driver on QEMU lm3s6965evb: median time, lower is better"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set ylabel "milliseconds (log scale)"
set logscale y
set grid ytics
set xtics nomirror
set key top left
set datafile missing "-"
plot "$data" using 2:xtic(1) title "gdb-multiarch", "" using 3 title "native driver", "" using 4 title "Wine driver"
EOF

cat "$table"
echo
echo "bench: wrote $table and $chart"
[ "$keep" = 1 ] && echo "bench: samples and logs kept in $QMX_TMP"
exit 0
