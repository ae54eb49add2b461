#!/bin/bash
# The driver against GDB on the same GDB server: QEMU's gdbstub with the demo
# firmware (lm3s6965evb). Not part of the tests.
#
#   bench/run.sh [--wine | --native] [--reps N] [--build-dir DIR] [--no-build]
#
#   --wine       the shipped product: qmxhost.exe and QMX_GDB.dll under Wine (default)
#   --native     the native Linux build
#   --reps N     repetitions of each measurement; the median counts (default 7)
#   --build-dir  the build tree to use (default build/win32 or build/native,
#                configured from the presets when missing)
#   --no-build   use the build tree as it is
#
# Prints a table and writes it, with a bar chart, to results/bench.md and
# results/bench.png (the folder is not committed).
#
# How it measures, both sides alike:
#   - one QEMU instance for everything; GDB first, then the driver, whose close
#     ends QEMU (QEMU quits on "k");
#   - the clock runs inside the tool around each operation, after the
#     connection is up: qmxhost's "time COMMAND" (time_us) for the driver, a
#     Python timer around gdb.execute() in gdb-multiarch (bench/gdb_bench.py);
#   - memory: read the whole 256 KiB flash and the 64 KiB RAM, write the 64 KiB
#     RAM back with the bytes just read (gdb: dump binary memory / restore);
#   - step + registers: one single step and a read of all registers (driver:
#     step, regs 0..16; gdb: stepi, info registers);
#   - breakpoint cycle: plant a breakpoint at demo_tick, run until it stops the
#     target, remove it (driver: break, run, clear; gdb: break, continue,
#     delete); an untimed single step then leaves the address;
#   - CPU time of the tool's process (all threads, /proc/PID/task/*/schedstat)
#     over 10 s with the session open and idle, and over 10 s while the target
#     runs freely (driver: run &; gdb: continue, stopped with SIGINT
#     afterwards). Under Wine the figure is the qmxhost.exe process; the Wine
#     server's share is shown separately.
set -euo pipefail

QMX_PROG=bench
# shellcheck source=../demo/session-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../demo/session-lib.sh"

mode=wine
reps=7
build=
do_build=1
while [ $# -gt 0 ]; do
    case $1 in
    --wine) mode=wine ;;
    --native) mode=native ;;
    --reps) reps=${2:?}; shift ;;
    --build-dir) build=${2:?}; shift ;;
    --no-build) do_build=0 ;;
    -h | --help) sed -n '2,16p' "$0"; exit 0 ;;
    *) qmx_die "unknown option $1 (see --help)" ;;
    esac
    shift
done
[[ $reps =~ ^[1-9][0-9]*$ ]] || qmx_die "--reps needs a positive number"
preset=$([ "$mode" = wine ] && echo win32 || echo native)
build=${build:-$QMX_ROOT/build/$preset}
build=$(mkdir -p "$build" && cd "$build" && pwd)
results=$QMX_ROOT/results

# ------------------------------------------------------------------ set-up

if [ "$do_build" = 1 ]; then
    bash "$QMX_ROOT/scripts/install-deps.sh" || qmx_die "installing the packages failed"
    qmx_build "$mode" "$build"
fi

firmware=$build/demo/demo_firmware.elf
symbols=$build/demo/demo_firmware.sym
[ -f "$symbols" ] || qmx_die "$symbols is missing: is arm-none-eabi-gcc installed?"
break_at=$(qmx_symbol "$symbols" demo_tick)

qmx_init
samples=$QMX_TMP/samples
: >"$samples"
sample() { echo "$1 $2 $3" >>"$samples"; }  # TOOL NAME VALUE

qmx_qemu_start "$firmware"
echo "bench: QEMU on 127.0.0.1:$QMX_QEMU_PORT, $reps repetitions, driver: $mode"

# ------------------------------------------------------------------ GDB

echo "bench: gdb-multiarch: memory, step, breakpoint"
QMX_BENCH_PORT=$QMX_QEMU_PORT QMX_BENCH_REPS=$reps QMX_BENCH_BREAK=$break_at QMX_BENCH_TMP=$QMX_TMP \
    gdb-multiarch -nx -batch -x "$QMX_ROOT/bench/gdb_bench.py" >"$QMX_TMP/gdb.log" 2>&1 ||
    { tail -n 20 "$QMX_TMP/gdb.log"; qmx_die "the GDB run failed"; }
grep '^gdb ' "$QMX_TMP/gdb.log" >>"$samples" || qmx_die "no GDB figures (see $QMX_TMP/gdb.log)"

wait_for_text() {  # FILE TEXT TIMEOUT_S
    local i
    for i in $(seq 1 $(($3 * 10))); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

echo "bench: gdb-multiarch: CPU time, 10 s idle and 10 s running"
mkfifo "$QMX_TMP/gdb.in"
gdb-multiarch -nx -q <"$QMX_TMP/gdb.in" >"$QMX_TMP/gdb-cpu.log" 2>&1 &
gdb_pid=$!
exec 5>"$QMX_TMP/gdb.in"
printf 'set pagination off\nset confirm off\ntarget remote 127.0.0.1:%s\necho @@connected\\n\n' \
    "$QMX_QEMU_PORT" >&5
wait_for_text "$QMX_TMP/gdb-cpu.log" @@connected 30 || qmx_die "gdb did not connect"
c0=$(qmx_cpu_ns "$gdb_pid"); sleep 10; c1=$(qmx_cpu_ns "$gdb_pid")
printf 'continue\n' >&5
sleep 0.5
c2=$(qmx_cpu_ns "$gdb_pid"); sleep 10; c3=$(qmx_cpu_ns "$gdb_pid")
kill -INT "$gdb_pid"
printf 'echo @@stopped\\n\ndisconnect\nquit\n' >&5
wait_for_text "$QMX_TMP/gdb-cpu.log" @@stopped 30 || qmx_die "gdb did not stop the target"
exec 5>&-
wait "$gdb_pid" 2>/dev/null || true
sample gdb cpu_idle $(((c1 - c0) / 1000))
sample gdb cpu_run $(((c3 - c2) / 1000))

# ------------------------------------------------------------------ the driver

echo "bench: the driver through qmxhost ($mode)"
settings=$QMX_TMP/settings.ini
printf '[main]\r\ngsaddr=127.0.0.1:%s\r\ngspath=\r\n' "$QMX_QEMU_PORT" >"$settings"
qmx_host_start "$mode" "$build" "$settings"
qmx_host_cmd 180 version   # the first Wine start of a prefix takes a while
qmx_host_cmd 30 open
[ "$QMX_RESULT" = 0 ] || qmx_die "open failed: = $QMX_RESULT ${QMX_LINES[*]}"

timed() {  # NAME COMMAND...: one sample; fails on a result other than 0
    local name=$1
    shift
    qmx_host_cmd 60 time "$@"
    [ "$QMX_RESULT" = 0 ] || qmx_die "'$*' failed: = $QMX_RESULT ${QMX_LINES[*]}"
    local us
    us=$(qmx_time_us) || qmx_die "no time_us for '$*'"
    TIMED_US=$us
    [ -n "$name" ] && sample driver "$name" "$us"
    return 0
}

for i in $(seq 1 "$reps"); do timed read_flash read 0 0x40000; done
for i in $(seq 1 "$reps"); do timed read_ram read 20000000 0x10000; done
ram=$(qmx_host_block 20000000)
[ ${#ram} -eq 131072 ] || qmx_die "the RAM read gave ${#ram} hex digits"
for i in $(seq 1 "$reps"); do timed write_ram write 20000000 "$ram"; done
for i in $(seq 1 "$reps"); do
    timed "" step; total=$TIMED_US
    timed "" regs 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; total=$((total + TIMED_US))
    sample driver step_regs "$total"
done
for i in $(seq 1 "$reps"); do
    timed "" break "$break_at"; total=$TIMED_US
    timed "" run; total=$((total + TIMED_US))
    timed "" clear "$break_at"; total=$((total + TIMED_US))
    sample driver break_cycle "$total"
    qmx_host_cmd 30 step
done

# The Wine server of this prefix (other prefixes may have their own).
wineserver_cpu() {
    local pid
    for pid in $(pgrep -f wineserver 2>/dev/null || true); do
        if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$QMX_WINEPREFIX"; then
            qmx_cpu_ns "$pid"
            return 0
        fi
    done
    echo 0
}
echo "bench: the driver: CPU time, 10 s idle and 10 s running"
w0=$(wineserver_cpu); c0=$(qmx_cpu_ns "$QMX_HOST_PID"); sleep 10
c1=$(qmx_cpu_ns "$QMX_HOST_PID"); w1=$(wineserver_cpu)
qmx_host_send "run &"
sleep 0.5
w2=$(wineserver_cpu); c2=$(qmx_cpu_ns "$QMX_HOST_PID"); sleep 10
c3=$(qmx_cpu_ns "$QMX_HOST_PID"); w3=$(wineserver_cpu)
qmx_host_cmd 30 halt
qmx_host_cmd 30 wait
qmx_host_cmd 30 close
qmx_host_stop
sample driver cpu_idle $(((c1 - c0) / 1000))
sample driver cpu_run $(((c3 - c2) / 1000))
if [ "$mode" = wine ]; then
    sample wineserver cpu_idle $(((w1 - w0) / 1000))
    sample wineserver cpu_run $(((w3 - w2) / 1000))
fi

# ------------------------------------------------------------------ report

mkdir -p "$results"
table=$results/bench.md
chart=$results/bench.png
data=$QMX_TMP/chart.dat
awk -v mode="$mode" -v reps="$reps" -v qemu="$(qemu-system-arm --version | head -n 1)" \
    -v gdbv="$(gdb-multiarch --version | head -n 1)" -v when="$(date '+%Y-%m-%d %H:%M')" \
    -v host="$(uname -srm), $(nproc) CPUs" -v data="$data" '
function median(tool, name,    n, i, j, t, v) {
    n = count[tool, name]
    if (n == 0) return -1
    for (i = 1; i <= n; i++) v[i] = value[tool, name, i]
    for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
    return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
function ms(us) { return us < 0 ? "n/a" : sprintf("%.2f ms", us / 1000) }
function rate(us, bytes) { return us <= 0 ? "" : sprintf(" (%.0f KiB/s)", bytes / 1024 / (us / 1e6)) }
function ratio(a, b) { return (a < 0 || b < 0) ? "n/a" : (b == 0 ? "n/a (GDB: none)" : sprintf("%.2f", a / b)) }
{ count[$1, $2]++; value[$1, $2, count[$1, $2]] = $3 }
END {
    split("read_flash read_ram write_ram step_regs break_cycle cpu_idle cpu_run", names, " ")
    label["read_flash"] = "Read 256 KiB flash"; bytes["read_flash"] = 262144
    label["read_ram"] = "Read 64 KiB RAM"; bytes["read_ram"] = 65536
    label["write_ram"] = "Write 64 KiB RAM"; bytes["write_ram"] = 65536
    label["step_regs"] = "Step + all registers"
    label["break_cycle"] = "Breakpoint, run, stop, clear"
    label["cpu_idle"] = "CPU time, session idle 10 s"
    label["cpu_run"] = "CPU time, target running 10 s"
    split("flash read 256K|RAM read 64K|RAM write 64K|step + registers|breakpoint cycle", shorts, "|")
    for (k = 1; k <= 5; k++) short[names[k]] = shorts[k]
    printf "# Driver vs GDB on QEMU (lm3s6965evb)\n\n"
    printf "%s; driver: %s build through qmxhost; %s; %s; median of %d repetitions (CPU: one 10 s window each).\n\n", when, mode, gdbv, qemu, reps
    printf "Host: %s.\n\n", host
    printf "| Measurement | Driver | GDB | Ratio driver/GDB |\n|---|---|---|---|\n"
    for (k = 1; k <= 7; k++) {
        n = names[k]; d = median("driver", n); g = median("gdb", n)
        dr = ms(d) (n in bytes ? rate(d, bytes[n]) : ""); gr = ms(g) (n in bytes ? rate(g, bytes[n]) : "")
        printf "| %s | %s | %s | %s |\n", label[n], dr, gr, ratio(d, g)
        if (k <= 5) printf "\"%s\" %.3f %.3f\n", short[n], d / 1000, g / 1000 > data
    }
    if (count["wineserver", "cpu_idle"] > 0)
        printf "\nUnder Wine the Wine server works for the driver too: %s while idle, %s while running (not in the table).\n", ms(median("wineserver", "cpu_idle")), ms(median("wineserver", "cpu_run"))
    printf "\nTimes are wall-clock per operation with the connection already up; a ratio below 1.0 means the driver was faster (CPU: used less).\n"
}' "$samples" >"$table"

gnuplot <<EOF 2>/dev/null || echo "bench: gnuplot failed; no chart" >&2
set terminal png size 900,420
set output "$chart"
set title "Driver ($mode) vs gdb-multiarch on QEMU lm3s6965evb: median time, lower is better"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set ylabel "milliseconds (log scale)"
set logscale y
set grid ytics
set xtics nomirror
set key top right
plot "$data" using 2:xtic(1) title "driver (qmxhost)", "" using 3 title "gdb-multiarch"
EOF

cat "$table"
echo
echo "bench: wrote $table and $chart"
