#!/bin/bash
# The driver, in both builds, against GDB on the same GDB server: QEMU's
# gdbstub with the demo firmware (lm3s6965evb). Not part of the tests.
#
#   bench/run.sh [--rounds N] [--reps N] [--tools LIST] [--load N]
#                [--cpus LIST] [--idle SECONDS] [--no-build] [--keep]
#
#   --rounds N     rounds of all tools (default 9, 45 with --load; 0 with
#                  --idle: only that)
#   --reps N       repetitions of each operation within a round (default 7)
#   --tools LIST   comma-separated subset of gdb,native,wine (default all three)
#   --load N       N busy processes of the run's own (one busy loop each)
#                  beside the tools, from before the first round to the end
#   --cpus LIST    pin everything the run starts (QEMU, GDB, qmxhost, Wine
#                  and its server, the load) to these CPUs (taskset syntax:
#                  0 or 0,1 or 0-3)
#   --idle SECONDS after the rounds, the CPU time a connected driver uses in
#                  SECONDS halted and SECONDS running, in each build
#   --no-build     use build/native and build/win32 as they are
#   --keep         keep the scratch folder (samples, logs, bytes read)
#
# Prints a table and writes it, with a bar chart, to results/bench.md and
# results/bench.png (the folder is not committed). docs/benchmark.md
# describes the method; in short:
#   - rounds: in each round every tool runs once, each on a QEMU instance of
#     its own started halted at reset and given half a second to settle
#     before the tool connects; every tool rests half a second between its
#     start and its connection; the order of the tools rotates from round
#     to round;
#   - tools: gdb-multiarch in batch mode (bench/gdb_bench.py); the native
#     driver through qmxhost's "time"; the shipped QMX_GDB.dll through
#     qmxhost.exe under Wine (the same). The clocks run inside the tool
#     around each operation, with the connection already up: wall time, and
#     the CPU time of the tool's whole process (qmxhost's cpu_us, GDB's
#     process_time);
#   - operations, each --reps times in a row: read 4 bytes and 1 KiB of
#     flash, the 64 KiB RAM and the whole 256 KiB flash; write the 64 KiB
#     RAM back; a single step and a read of all registers; a breakpoint
#     cycle (plant at demo_tick, run into it, remove);
#   - figures: medians of all samples with the interquartile range; ratios
#     driver/GDB per round from the round's medians, shown as the median
#     over the rounds with the lowest and highest round;
#   - bytes: every block a driver read is compared with GDB's of the same
#     round, and the run fails when one byte differs;
#   - a server that acknowledges on receipt: the drivers' 64 KiB RAM read
#     through bench/ack_proxy.cpp acknowledging each request as it arrives,
#     against the same relay passing QEMU's acknowledgements;
#   - yardsticks: bench/minimal_client.cpp (one thread, socket calls only)
#     on fresh QEMU instances: how far below GDB any client can go;
#   - conditions: CPUs, pinning, the load of the run's own, the load average
#     before and after, how busy the run's CPUs were, versions, duration;
#     a last line sets the ratios against their targets.
set -euo pipefail

QMX_PROG=bench
# shellcheck source=../demo/session-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../demo/session-lib.sh"

rounds=
reps=7
tools_arg=gdb,native,wine
do_build=1
keep=0
load=0
cpus_arg=
idle=0
while [ $# -gt 0 ]; do
    case $1 in
    --rounds) rounds=${2:?}; shift ;;
    --reps) reps=${2:?}; shift ;;
    --tools) tools_arg=${2:?}; shift ;;
    --load) load=${2:?}; shift ;;
    --cpus) cpus_arg=${2:?}; shift ;;
    --idle) idle=${2:?}; shift ;;
    --no-build) do_build=0 ;;
    --keep) keep=1 ;;
    -h | --help) qmx_help "$0"; exit 0 ;;
    *) qmx_die "unknown option $1 (see --help)" ;;
    esac
    shift
done
[[ $reps =~ ^[1-9][0-9]*$ ]] || qmx_die "--reps needs a positive number"
[[ $load =~ ^[0-9]+$ ]] || qmx_die "--load needs a number of processes"
[[ $idle =~ ^[0-9]+$ ]] || qmx_die "--idle needs a number of seconds"
# Under load each round of a tool draws where the scheduler puts it beside
# its server, and a small operation's ratio of one round lies anywhere
# between about a third and three times the median: the median of nine
# rounds lands within about 0.2 of the 4-byte read's true ratio in nine runs
# of ten, of 45 rounds within 0.1 (docs/benchmark.md, "Rounds").
[ -n "$rounds" ] || rounds=$([ "$load" -gt 0 ] && echo 45 || echo 9)
[[ $rounds =~ ^[0-9]+$ ]] || qmx_die "--rounds needs a number"
[ "$rounds" -gt 0 ] || [ "$idle" -gt 0 ] || qmx_die "--rounds 0 measures nothing without --idle"
if [ -n "$cpus_arg" ]; then
    taskset -c "$cpus_arg" true 2>/dev/null || qmx_die "--cpus $cpus_arg: not a CPU list this machine can pin to"
fi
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

# Built before the pinning and the load: they are for the measurement only.
if [ "$do_build" = 1 ]; then
    bash "$QMX_ROOT/scripts/install-deps.sh" || qmx_die "installing the packages failed"
    if has_tool native || ! has_tool wine; then qmx_build native "$native_build" minimal_client ack_proxy; fi
    if has_tool wine; then qmx_build wine "$win32_build" minimal_client; fi
fi
fw_build=$native_build
has_tool native || ! has_tool wine || fw_build=$win32_build
firmware=$fw_build/demo/demo_firmware.elf
symbols=$fw_build/demo/demo_firmware.sym
[ -f "$symbols" ] || qmx_die "$symbols is missing: is arm-none-eabi-gcc installed?"
break_at=$(qmx_symbol "$symbols" demo_tick)
tick_at=$(qmx_symbol "$symbols" tick_count)

# Every process the run starts from here on inherits the shell's CPUs.
if [ -n "$cpus_arg" ]; then
    taskset -cp "$cpus_arg" $$ >/dev/null || qmx_die "cannot pin this run to CPUs $cpus_arg"
fi
run_cpus=$(taskset -cp $$ | sed 's/.*: *//')
run_cpu_count=$(nproc)
cpus=$(nproc --all)
cpu_model=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo)
load_before=$(uptime)

qmx_init
[ "$keep" = 1 ] && QMX_KEEP_TMP=1
samples=$QMX_TMP/samples
idle_samples=$QMX_TMP/idle
: >"$samples"
: >"$idle_samples"

# ------------------------------------------------------------------ the CPUs

# The CPUs of a taskset list, one a line ("0-2,5" gives 0 1 2 5).
expand_cpus() {
    local part parts
    IFS=, read -r -a parts <<<"$1"
    for part in "${parts[@]}"; do
        if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
    done
}

# Busy and total jiffies of the run's CPUs so far ("BUSY TOTAL").
cpu_jiffies() {
    awk -v list=" $(expand_cpus "$run_cpus" | tr '\n' ' ')" '
        $1 ~ /^cpu[0-9]+$/ && index(list, " " substr($1, 4) " ") {
            for (i = 2; i <= 9; i++) total += $i
            busy += $2 + $3 + $4 + $7 + $8 + $9
        }
        END { printf "%d %d\n", busy, total }' /proc/stat
}

# The Wine server of a prefix, found by its working folder (it works in
# .../server-DEVICE-INODE of the prefix): the pid, or nothing.
wine_server_pid() {  # PREFIX
    local suffix proc
    suffix=/server-$(printf '%x' "$(stat -c %d "$1")")-$(printf '%x' "$(stat -c %i "$1")")
    for proc in /proc/[0-9]*; do
        case $(cat "$proc/comm" 2>/dev/null) in wineserver*) ;; *) continue ;; esac
        [[ $(readlink "$proc/cwd" 2>/dev/null) == *"$suffix" ]] && { echo "${proc#/proc/}"; return 0; }
    done
    return 0
}

if has_tool wine; then
    # A new prefix is made first (with a server that ends after it).
    [ -f "$win32_build/wineprefix/.qmx-ready" ] ||
        "$QMX_ROOT/tests/wine-run.sh" "$win32_build/wineprefix" cmd /c exit >/dev/null 2>&1 || true
    # A Wine server of the prefix left by an earlier run, and Wine's own
    # processes it serves, would keep the CPUs they were started on: the run
    # waits for them to end and starts its own, on its CPUs.
    WINEPREFIX=$win32_build/wineprefix timeout 60 wineserver -w 2>/dev/null ||
        qmx_die "the Wine server of $win32_build/wineprefix did not end within 60 s: is a program of that prefix running?"
    # One Wine server for the whole run instead of one per session (started
    # before any client, or a client's would serve with the default
    # persistence); it ends by itself 15 s after the last session.
    WINEPREFIX=$win32_build/wineprefix wineserver -p15 2>/dev/null || true
    "$QMX_ROOT/tests/wine-run.sh" "$win32_build/wineprefix" cmd /c exit >/dev/null 2>&1 || true
fi

if [ -n "$cpus_arg" ]; then pinning="pinned to CPUs $run_cpus ($run_cpu_count of $cpus) with taskset"; else pinning="not pinned"; fi
if [ "$load" -gt 0 ]; then load_text="$load busy processes of its own"; else load_text="no load of its own"; fi
# How busy the run's CPUs are over a second, in percent.
busy_over_a_second() {
    local b0 t0 b1 t1
    read -r b0 t0 <<<"$(cpu_jiffies)"
    sleep 1
    read -r b1 t1 <<<"$(cpu_jiffies)"
    awk -v b=$((b1 - b0)) -v t=$((t1 - t0)) 'BEGIN { printf "%d\n", (t > 0 ? 100 * b / t + 0.5 : 0) }'
}

busy_before=$(busy_over_a_second)
echo "bench: $rounds rounds of ${tools[*]}, $reps repetitions each; $cpus CPUs, $pinning; $load_text; load average: ${load_before##*load average: }; the run's CPUs ${busy_before}% busy"
qmx_busy_start "$load"
jiffies_before=$(cpu_jiffies)

# ------------------------------------------------------------------ GDB

run_gdb() {  # ROUND FOLDER
    local round=$1 dir=$2
    qmx_settled_qemu_start "$firmware"
    QMX_BENCH_PORT=$QMX_QEMU_PORT QMX_BENCH_REPS=$reps QMX_BENCH_BREAK=$break_at QMX_BENCH_OUT=$dir \
        QMX_BENCH_CONNECT_DELAY_MS=$QMX_CONNECT_DELAY_MS timeout 300 gdb-multiarch -nx -batch -x "$QMX_ROOT/bench/gdb_bench.py" >"$dir/gdb.log" 2>&1 ||
        { tail -n 20 "$dir/gdb.log"; qmx_die "the GDB run of round $round failed"; }
    qmx_qemu_stop
    grep -E '^gdb [a-z0-9_]+ [0-9]+ [0-9]+$' "$dir/gdb.log" | sed "s/^/$round /" >>"$samples" ||
        qmx_die "no GDB figures (see $dir/gdb.log)"
    local name
    for name in read4 read1k read_ram read_flash; do
        od -An -v -tx1 "$dir/gdb-$name.bin" | tr -d ' \n' >"$dir/gdb-$name.hex"
    done
}

# ------------------------------------------------------------------ the driver

# The value of a "KEY=N" line of the last command, or false.
line_value() {  # KEY
    local line
    for line in "${QMX_LINES[@]}"; do
        [ "${line%%=*}" = "$1" ] && { echo "${line#*=}"; return 0; }
    done
    return 1
}

# Runs timed commands back to back, as GDB runs its repetitions: all of them
# go to qmxhost in one write, so no round trip through this shell (a few
# milliseconds, in which the CPUs the exchange needs fall asleep) comes
# between them. TIMED_US and TIMED_CPU: one value per command, in order.
timed_batch() {  # COMMAND...
    local command lines=() i us cpu
    TIMED_US=()
    TIMED_CPU=()
    for command in "$@"; do lines+=("time $command"); done
    printf '%s\n' "${lines[@]}" >&7 || qmx_die "qmxhost is gone (commands: $*)"
    for i in "${!lines[@]}"; do
        qmx_host_collect 60 "${lines[$i]}"
        [ "$QMX_RESULT" = 0 ] || qmx_die "'${lines[$i]}' failed: = $QMX_RESULT ${QMX_LINES[*]}"
        us=$(line_value time_us) || qmx_die "no time_us for '${lines[$i]}'"
        cpu=$(line_value cpu_us) || qmx_die "no cpu_us for '${lines[$i]}' (is qmxhost up to date?)"
        TIMED_US+=("$us")
        TIMED_CPU+=("$cpu")
    done
}

# REPS samples of one command, run back to back.
sample() {  # NAME COMMAND...
    local name=$1 commands=() i
    shift
    for i in $(seq 1 "$reps"); do commands+=("$*"); done
    timed_batch "${commands[@]}"
    for i in "${!TIMED_US[@]}"; do
        echo "$ROUND $TOOL $name ${TIMED_US[$i]} ${TIMED_CPU[$i]}" >>"$samples"
    done
}

# REPS samples of a sequence of commands, each sample the sum of the first
# COUNTED commands' figures; the rest of the sequence (timed too, as every
# command of a batch) only brings the target back to where the next one
# starts. All repetitions run back to back.
sample_sequence() {  # NAME COUNTED COMMAND...
    local name=$1 counted=$2 commands=() length i j us cpu
    shift 2
    length=$#
    for i in $(seq 1 "$reps"); do commands+=("$@"); done
    timed_batch "${commands[@]}"
    for i in $(seq 0 $((reps - 1))); do
        us=0
        cpu=0
        for j in $(seq 0 $((counted - 1))); do
            us=$((us + TIMED_US[i * length + j]))
            cpu=$((cpu + TIMED_CPU[i * length + j]))
        done
        echo "$ROUND $TOOL $name $us $cpu" >>"$samples"
    done
}

# Starts QEMU and a qmxhost session on it (with "unopened": qmxhost only).
open_session() {  # native|wine FOLDER [unopened]
    qmx_settled_qemu_start "$firmware"
    start_host "$1" "$2" "$QMX_QEMU_PORT" "${3:-}"
}

# A qmxhost session on the server at the loopback port.
start_host() {  # native|wine FOLDER PORT [unopened]
    local mode=$1 dir=$2 build
    build=$([ "$mode" = wine ] && echo "$win32_build" || echo "$native_build")
    printf '[main]\r\ngsaddr=127.0.0.1:%s\r\ngspath=\r\n' "$3" >"$dir/settings.ini"
    qmx_host_start "$mode" "$build" "$dir/settings.ini"
    qmx_host_cmd 180 version
    [ "${4:-}" = unopened ] && return 0
    qmx_host_cmd 30 sleep "$QMX_CONNECT_DELAY_MS"
    qmx_host_cmd 30 open
    [ "$QMX_RESULT" = 0 ] || qmx_die "open failed: = $QMX_RESULT ${QMX_LINES[*]}"
}

close_session() {
    qmx_host_cmd 30 close
    qmx_host_stop
    # The next session makes its pipes anew; the shared Wine server is not
    # waited for at the end.
    rm -f "$QMX_TMP/host.in" "$QMX_TMP/host.pipe" "$QMX_TMP/host.lines"
    QMX_WINEPREFIX=
    qmx_qemu_stop
}

run_driver() {  # native|wine ROUND FOLDER
    local mode=$1 dir=$3 ram
    ROUND=$2
    TOOL=$mode
    open_session "$mode" "$dir"
    sample read4 read 0 4
    qmx_host_block 00000000 >"$dir/$mode-read4.hex"
    sample read1k read 0 0x400
    qmx_host_block 00000000 >"$dir/$mode-read1k.hex"
    sample read_ram read 20000000 0x10000
    qmx_host_block 20000000 >"$dir/$mode-read_ram.hex"
    sample read_flash read 0 0x40000
    qmx_host_block 00000000 >"$dir/$mode-read_flash.hex"
    ram=$(tr -d '\n' <"$dir/$mode-read_ram.hex")
    [ ${#ram} -eq 131072 ] || qmx_die "the RAM read gave ${#ram} hex digits"
    sample write_ram write 20000000 "$ram"
    sample_sequence step_regs 2 step "regs 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"
    sample_sequence break_cycle 3 "break $break_at" run "clear $break_at" step
    close_session
}

# ------------------------------------------------------------------ idle

# The CPU time a connected driver uses while nothing is asked of it: qmxhost
# sleeps inside "time", halted and then with a run pending ("run &"); its
# cpu_us counts every thread of the process. The same span before "open"
# gives what qmxhost itself uses, without a session. Each span begins half a second
# after the state was reached, so that it holds the steady state only. Under
# Wine the Wine server's CPU time over the same span goes with it (from
# outside, its scheduler figures).
idle_sample() {  # native|wine STATE
    local mode=$1 state=$2 server=-1 server_pid='' before=''
    qmx_host_cmd 30 sleep 500
    if [ "$mode" = wine ]; then
        server_pid=$(wine_server_pid "$win32_build/wineprefix")
        [ -n "$server_pid" ] && before=$(qmx_cpu_ns "$server_pid")
    fi
    qmx_host_cmd $((idle + 60)) time sleep $((idle * 1000))
    [ "$QMX_RESULT" = 0 ] || qmx_die "sleep failed: = $QMX_RESULT"
    if [ -n "$before" ] && kill -0 "$server_pid" 2>/dev/null; then
        server=$((($(qmx_cpu_ns "$server_pid") - before) / 1000))
    fi
    echo "$mode $state $(line_value time_us) $(line_value cpu_us) $server" >>"$idle_samples"
}

# The firmware's pass counter, to tell that the target ran.
tick_count() {
    qmx_host_cmd 30 read "$tick_at" 4
    [ "$QMX_RESULT" = 0 ] || qmx_die "reading tick_count failed: = $QMX_RESULT ${QMX_LINES[*]}"
    echo "${QMX_LINES[-1]}"
}

run_idle() {  # native|wine FOLDER
    local mode=$1 ticks
    echo "bench: idle CPU, $mode: ${idle} s halted, ${idle} s running"
    open_session "$mode" "$2" unopened
    idle_sample "$mode" unopened
    qmx_host_cmd 30 open
    [ "$QMX_RESULT" = 0 ] || qmx_die "open failed: = $QMX_RESULT ${QMX_LINES[*]}"
    idle_sample "$mode" halted
    ticks=$(tick_count)
    qmx_host_send "run &"
    idle_sample "$mode" running
    qmx_host_cmd 30 halt
    qmx_host_cmd 30 wait
    [ "$QMX_RESULT" = 0 ] || qmx_die "the run of the idle measurement ended with = $QMX_RESULT"
    [ "$(tick_count)" != "$ticks" ] || qmx_die "the target did not run during the idle measurement ($mode)"
    close_session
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
    qmx_settled_qemu_start "$firmware"
    line=$(timeout 60 "$@" "$QMX_QEMU_PORT" "$mode" "$reps" "${flags[@]}" 2>&1 | tr -d '\r') ||
        qmx_die "the minimal client ($tool $mode) failed: $line"
    qmx_qemu_stop
    [[ $line =~ ^minimal\ $mode\ [0-9]+\ ([0-9]+)$ ]] || qmx_die "the minimal client ($tool $mode) said: $line"
    echo "$round $tool $op ${BASH_REMATCH[1]} -" >>"$samples"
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

# The pipeline against a server that acknowledges requests on receipt: the
# driver's 64 KiB RAM read through bench/ack_proxy.cpp, which acknowledges
# each request as it arrives ("ahead"), and through the same relay passing
# QEMU's own acknowledgements ("pass"), each on a fresh QEMU.
ack_sample() {  # ROUND native|wine ahead|pass
    local mode=$2 relay=$3 dir=$QMX_TMP/acks proxy_pid line='' waited
    mkdir -p "$dir"
    qmx_settled_qemu_start "$firmware"
    "$native_build/bin/ack_proxy" "$QMX_QEMU_PORT" "$relay" >"$dir/proxy.out" 2>&1 &
    proxy_pid=$!
    for waited in $(seq 1 100); do
        line=$(head -n 1 "$dir/proxy.out")
        [[ $line =~ ^port\ ([0-9]+)$ ]] && break
        kill -0 "$proxy_pid" 2>/dev/null || break
        sleep 0.05
    done
    [[ $line =~ ^port\ ([0-9]+)$ ]] || qmx_die "the acknowledging relay did not start: $(head -c 300 "$dir/proxy.out")"
    start_host "$mode" "$dir" "${BASH_REMATCH[1]}"
    ROUND=$1
    TOOL=${relay}_$mode
    sample read_ram read 20000000 0x10000
    close_session
    wait "$proxy_pid" 2>/dev/null || true
}

run_ack_comparison() {  # ROUND
    local tool
    [ -x "$native_build/bin/ack_proxy" ] || return 0
    for tool in native wine; do
        has_tool "$tool" || continue
        ack_sample "$1" "$tool" pass
        ack_sample "$1" "$tool" ahead
    done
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
    run_ack_comparison "$round"
done
if [ "$idle" -gt 0 ]; then
    mkdir -p "$QMX_TMP/idle-run"
    for tool in native wine; do has_tool "$tool" && run_idle "$tool" "$QMX_TMP/idle-run"; done
fi
jiffies_after=$(cpu_jiffies)
load_after=$(uptime)
qmx_busy_stop
busy_after=$(busy_over_a_second)
duration=$((SECONDS - started))
read -r busy0 total0 <<<"$jiffies_before"
read -r busy1 total1 <<<"$jiffies_after"
busy_percent=$(awk -v b=$((busy1 - busy0)) -v t=$((total1 - total0)) 'BEGIN { printf "%d", (t > 0 ? 100 * b / t + 0.5 : 0) }')

# ------------------------------------------------------------------ report

mkdir -p "$results"
table=$results/bench.md
chart=$results/bench.png
data=$QMX_TMP/chart.dat
ratios=$QMX_TMP/ratios
# The ratios of the latest run without load or pinning, for the runs with.
reference=$results/bench-reference.ratios
reference_when=
if [ -f "$reference" ]; then reference_when=$(sed -n '1s/^# //p' "$reference"); else reference=; fi
when=$(date '+%Y-%m-%d %H:%M')
wine_version=
has_tool wine && wine_version="; $(wine --version)"
: >"$ratios"
: >"$data"
awk -f "$QMX_ROOT/bench/report.awk" -v rounds="$rounds" -v reps="$reps" -v checked="$checked" \
    -v duration="$duration" -v connect_delay_ms="$QMX_CONNECT_DELAY_MS" -v when="$when" -v host="$(uname -srm)" -v cpus="$cpus" -v model="$cpu_model" \
    -v cpu_list="$run_cpus" -v run_cpu_count="$run_cpu_count" -v pinned="$([ -n "$cpus_arg" ] && echo 1 || echo 0)" \
    -v load="$load" -v load0="${load_before##*load average: }" -v load1="${load_after##*load average: }" \
    -v busy_before="$busy_before" -v busy_run="$busy_percent" -v busy_after="$busy_after" \
    -v versions="$(qemu-system-arm --version | head -n 1); $(gdb-multiarch --version | head -n 1)$wine_version" \
    -v idle="$idle" -v data="$data" -v ratios_out="$ratios" -v reference="$reference" -v reference_when="$reference_when" \
    "$samples" "$idle_samples" >"$table"
if [ -z "$cpus_arg" ] && [ "$load" = 0 ] && [ -s "$ratios" ]; then
    { echo "# $when"; cat "$ratios"; } >"$results/bench-reference.ratios"
fi

[ "$rounds" -gt 0 ] && gnuplot <<EOF 2>/dev/null || echo "bench: gnuplot failed; no chart" >&2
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
if [ "$rounds" -gt 0 ]; then echo "bench: wrote $table and $chart"; else echo "bench: wrote $table"; fi
[ "$keep" = 1 ] && echo "bench: samples and logs kept in $QMX_TMP"
exit 0
