#!/bin/bash
# The demo debug session: the shipped driver debugs the demo firmware on
# QEMU's lm3s6965evb board (a Cortex-M3), driven by qmxhost the way the IDE
# drives QMX_GDB.dll.
#
#   demo/run-demo.sh [--native] [--build-dir DIR] [--no-build]
#
#   (default)    qmxhost.exe with QMX_GDB.dll under Wine (the win32 preset)
#   --native     the native Linux build (the native preset)
#   --build-dir  the build tree to use (default build/win32 or build/native,
#                configured from the presets when missing)
#   --no-build   use the build tree as it is (no package check either)
#
# Installs the Debian packages that are missing (scripts/install-deps.sh),
# builds, starts QEMU on a free loopback port, runs the session and prints its
# transcript. Exits 0 when every step worked; otherwise it says which step
# failed and exits 1. QEMU, qmxhost and the Wine server it started are gone
# when it returns.
set -euo pipefail

QMX_PROG=demo
# shellcheck source=session-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/session-lib.sh"

mode=wine
build=
do_build=1
while [ $# -gt 0 ]; do
    case $1 in
    --native) mode=native ;;
    --wine) mode=wine ;;
    --build-dir) build=${2:?}; shift ;;
    --no-build) do_build=0 ;;
    -h | --help) sed -n '2,18p' "$0"; exit 0 ;;
    *) qmx_die "unknown option $1 (see --help)" ;;
    esac
    shift
done
preset=$([ "$mode" = wine ] && echo win32 || echo native)
build=${build:-$QMX_ROOT/build/$preset}
build=$(mkdir -p "$build" && cd "$build" && pwd)

# ------------------------------------------------------------------ build

if [ "$do_build" = 1 ]; then
    if [ -f "$QMX_ROOT/scripts/install-deps.sh" ]; then
        bash "$QMX_ROOT/scripts/install-deps.sh" || qmx_die "installing the packages failed"
    fi
    qmx_build "$mode" "$build"
fi

firmware=$build/demo/demo_firmware.elf
symbols=$build/demo/demo_firmware.sym
[ -f "$symbols" ] || qmx_die "$symbols is missing: the firmware needs arm-none-eabi-gcc"

# ------------------------------------------------------------------ transcript helpers

REG_NAMES=(r0 r1 r2 r3 r4 r5 r6 r7 r8 r9 r10 r11 r12 sp lr pc xpsr)
declare -A REGS=()
step_no=0

heading() {
    step_no=$((step_no + 1))
    printf '\n[%d] %s\n' "$step_no" "$*"
}

# The driver's own messages (to the IDE's output window) among the output.
show_messages() {
    local line
    for line in "${QMX_LINES[@]}"; do
        [ "${line:0:9}" = "ListWin: " ] && printf '    output window: %s\n' "${line:9}"
    done
    return 0
}

fail_step() {
    local code=${1:-} why=$2 text=""
    if [ -n "$code" ] && [[ $code =~ ^-?[0-9]+$ ]] && [ "$code" != 0 ]; then
        qmx_host_cmd 30 errortext "$code"
        [ "$QMX_RESULT" != null ] && text=" $QMX_RESULT"
    fi
    qmx_die "step $step_no failed: $why${code:+ (result $code$text)}"
}

# Runs a qmxhost command, shows it and the driver's messages, and insists on
# result 0.
do_cmd() {
    local timeout=$1
    shift
    printf '    > %s\n' "$*"
    qmx_host_cmd "$timeout" "$@"
    show_messages
    [ "$QMX_RESULT" = 0 ] || fail_step "$QMX_RESULT" "'$*' did not succeed"
}

# Reads registers 0..16 into REGS[name].
read_registers() {
    do_cmd 30 regs 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16
    local line number
    REGS=()
    for line in "${QMX_LINES[@]}"; do
        if [[ $line =~ ^r([0-9]+)=0x([0-9a-fA-F]{8})$ ]]; then
            number=${BASH_REMATCH[1]}
            [ "$number" -le 16 ] && REGS[${REG_NAMES[$number]}]=${BASH_REMATCH[2]}
        fi
    done
    [ ${#REGS[@]} -eq 17 ] || fail_step "" "the register read gave ${#REGS[@]} of 17 registers"
}

print_registers() {
    local i name out=""
    for i in "${!REG_NAMES[@]}"; do
        name=${REG_NAMES[$i]}
        out+=$(printf '%6s = 0x%s' "$name" "${REGS[$name]}")
        if [ $((i % 4)) -eq 3 ] || [ "$i" -eq 16 ]; then
            printf '  %s\n' "$out"
            out=""
        fi
    done
}

# A memory dump, 16 bytes a line, with ASCII. Usage: dump_memory ADDR COUNT
dump_memory() {
    local address=$1 count=$2 hex
    do_cmd 30 read "$address" "$count"
    hex=$(qmx_host_block "$(printf '%08x' "$((16#$address))")")
    [ ${#hex} -eq $((count * 2)) ] || fail_step "" "the memory read gave ${#hex} of $((count * 2)) hex digits"
    awk -v base=$((16#$address)) -v hex="$hex" 'BEGIN {
        for (i = 32; i < 127; i++) ch[sprintf("%02x", i)] = sprintf("%c", i)
        n = length(hex) / 2
        for (row = 0; row < n; row += 16) {
            line = sprintf("  %08x: ", base + row); text = ""
            for (j = row; j < row + 16; j++) {
                if (j < n) { b = substr(hex, 2 * j + 1, 2); line = line b " "; text = text ((b in ch) ? ch[b] : ".") }
                else line = line "   "
                if (j == row + 7) line = line " "
            }
            print line " |" text "|"
        }
    }'
}

# A 32-bit little-endian variable of the firmware, as a decimal number.
read_variable() {  # NAME -> VARIABLE_VALUE
    local address hex
    address=$(qmx_symbol "$symbols" "$1")
    do_cmd 30 read "$address" 4
    hex=$(qmx_host_block "$(printf '%08x' "$((16#$address))")")
    [ ${#hex} -eq 8 ] || fail_step "" "reading $1 gave '$hex'"
    VARIABLE_VALUE=$((16#${hex:6:2}${hex:4:2}${hex:2:2}${hex:0:2}))
}

placed_address() {
    local line
    for line in "${QMX_LINES[@]}"; do
        [ "${line:0:7}" = "placed=" ] && { echo "${line:7}"; return 0; }
    done
    echo "?"
}

expect_pc() {  # ADDRESS_HEX WHAT
    [ $((16#${REGS[pc]})) -eq $((16#$1)) ] ||
        fail_step "" "the target stopped at pc=0x${REGS[pc]}, not at $2 (0x$1)"
}

# ------------------------------------------------------------------ the session

qmx_init
addr_tick=$(qmx_symbol "$symbols" demo_tick)
addr_compute=$(qmx_symbol "$symbols" demo_compute)
addr_reset=$(qmx_symbol "$symbols" reset_handler)
addr_message=$(qmx_symbol "$symbols" message)

qmx_qemu_start "$firmware"
settings=$QMX_TMP/settings.ini
printf '[main]\r\ngsaddr=127.0.0.1:%s\r\ngspath=\r\nlivewatch=1\r\n' "$QMX_QEMU_PORT" >"$settings"

echo "QMX_GDB demo: the driver debugs the demo firmware on QEMU (lm3s6965evb, Cortex-M3)"
if [ "$mode" = wine ]; then
    echo "Driver: $build/bin/QMX_GDB.dll, loaded by qmxhost.exe under Wine"
else
    echo "Driver: $build/bin/libqmx_gdb.so, loaded by qmxhost"
fi
echo "Firmware: $firmware"
echo "GDB server: QEMU's gdbstub on 127.0.0.1:$QMX_QEMU_PORT, target halted at reset"

qmx_host_start "$mode" "$build" "$settings"
qmx_host_cmd 180 version   # the first Wine start of a prefix takes a while
[ "$QMX_RESULT" = 100 ] || qmx_die "qmxhost does not load the driver: version = $QMX_RESULT"

heading "Settings given to the driver (section [main]; empty gspath: the server runs already; livewatch=1: memory reads while the target runs)"
tr -d '\r' <"$settings" | sed 's/^/    /'

heading "Open the session (connect to $(grep gsaddr "$settings" | tr -d '\r' | cut -d= -f2))"
do_cmd 30 open
echo "  connected"

heading "Registers at reset"
read_registers
print_registers
expect_pc "$addr_reset" "reset_handler"

heading "Memory: the vector table at the start of flash"
dump_memory 0 64

heading "Breakpoint at demo_tick (0x$addr_tick from the firmware's symbol table)"
do_cmd 30 break "$addr_tick"
echo "  planted at $(placed_address)"

heading "Run until the breakpoint stops the target"
do_cmd 60 run
read_registers
print_registers
expect_pc "$addr_tick" "demo_tick"
echo "  stopped in demo_tick"

heading "Run again from the breakpoint: the driver steps off it, and the loop comes back to it"
read_variable tick_count
ticks_at_hit=$VARIABLE_VALUE
do_cmd 60 run
read_registers
expect_pc "$addr_tick" "demo_tick"
read_variable tick_count
[ "$VARIABLE_VALUE" -eq $((ticks_at_hit + 1)) ] ||
    fail_step "" "tick_count went from $ticks_at_hit to $VARIABLE_VALUE, not one more pass"
echo "  back in demo_tick after one more pass of the loop: tick_count $ticks_at_hit -> $VARIABLE_VALUE"

heading "Single step"
pc_before=${REGS[pc]}
do_cmd 30 step
read_registers
[ "${REGS[pc]}" != "$pc_before" ] || fail_step "" "the step left pc at 0x$pc_before"
echo "  pc 0x$pc_before -> 0x${REGS[pc]}"

heading "Memory: the firmware's message in RAM (copied there by the reset handler)"
dump_memory "$addr_message" 32

heading "Remove the breakpoint at demo_tick"
do_cmd 30 clear "$addr_tick"

heading "A variable before a run: tick_count"
read_variable tick_count
ticks_before=$VARIABLE_VALUE
echo "  tick_count = $ticks_before"

heading "Run freely; while it runs, a breakpoint at demo_compute (0x$addr_compute)"
printf '    > run &\n'
qmx_host_send "run &"
do_cmd 30 sleep 500
do_cmd 30 break "$addr_compute"
echo "  planted at $(placed_address) while the target ran"
do_cmd 60 wait
read_registers
expect_pc "$addr_compute" "demo_compute"
echo "  the run ended at the new breakpoint: pc = 0x${REGS[pc]} (demo_compute)"

heading "The variable after the run"
read_variable tick_count
[ "$VARIABLE_VALUE" -gt "$ticks_before" ] ||
    fail_step "" "tick_count did not change ($ticks_before -> $VARIABLE_VALUE)"
echo "  tick_count = $VARIABLE_VALUE (was $ticks_before)"

heading "Remove that breakpoint, run freely, watch tick_count live, and halt"
do_cmd 30 clear "$addr_compute"
printf '    > run &\n'
qmx_host_send "run &"
addr_ticks=$(qmx_symbol "$symbols" tick_count)
live_previous=
for live in 1 2 3; do
    do_cmd 30 sleep 100
    printf '    > time read %s 4\n' "$addr_ticks"
    qmx_host_cmd 30 time read "$addr_ticks" 4
    show_messages
    [ "$QMX_RESULT" = 0 ] || fail_step "$QMX_RESULT" "the live read did not succeed"
    hex=$(qmx_host_block "$(printf '%08x' "$((16#$addr_ticks))")")
    value=$((16#${hex:6:2}${hex:4:2}${hex:2:2}${hex:0:2}))
    [ -z "$live_previous" ] || [ "$value" -gt "$live_previous" ] ||
        fail_step "" "tick_count did not move while the target ran ($live_previous -> $value)"
    echo "  live read $live while running: tick_count = $value ($(awk -v us="$(qmx_time_us)" 'BEGIN { printf "%.2f", us / 1000 }') ms for the read)"
    live_previous=$value
done
do_cmd 30 halt
do_cmd 30 wait
read_registers
print_registers
echo "  halted at pc = 0x${REGS[pc]}"

heading "Semihosting: the firmware prints a line while it runs (QEMU hands the call to the driver, which shows it in the output window)"
addr_say=$(qmx_symbol "$symbols" demo_say)
read_variable tick_count
ticks_before=$VARIABLE_VALUE
do_cmd 30 write "$addr_say" 01000000
echo "  demo_say = 1: the loop prints its greeting once through semihosting (SYS_WRITE0)"
printf '    > run &\n'
qmx_host_send "run &"
greeting=
for _ in $(seq 1 200); do
    qmx_host_cmd 30 sleep 25
    show_messages
    for line in "${QMX_LINES[@]}"; do
        [ "${line:0:9}" = "ListWin: " ] && [[ ${line:9} == "Hello from the demo firmware"* ]] && greeting=${line:9}
    done
    [ -n "$greeting" ] && break
done
[ -n "$greeting" ] || fail_step "" "the firmware's line did not reach the output window within 5 s"
printf '    > read %s 4\n' "$(qmx_symbol "$symbols" tick_count)"
qmx_host_cmd 30 read "$(qmx_symbol "$symbols" tick_count)" 4
show_messages
[ "$QMX_RESULT" = 0 ] || fail_step "$QMX_RESULT" "the live read did not succeed"
hex=$(qmx_host_block "$(printf '%08x' "$((16#$(qmx_symbol "$symbols" tick_count)))")")
value=$((16#${hex:6:2}${hex:4:2}${hex:2:2}${hex:0:2}))
[ "$value" -gt "$ticks_before" ] || fail_step "" "the run did not go on after the line (tick_count $ticks_before -> $value)"
echo "  the line arrived while the target ran, and the run went on: tick_count $ticks_before -> $value"
do_cmd 30 halt
do_cmd 30 wait
read_variable demo_say
[ "$VARIABLE_VALUE" -eq 0 ] || fail_step "" "demo_say is $VARIABLE_VALUE after the greeting, not 0"

heading "Monitor commands: QEMU's version (its text comes to the output window), then system_reset and one step from the reset vector"
do_cmd 30 monitor info version
version_seen=0
for line in "${QMX_LINES[@]}"; do
    [ "${line:0:9}" = "ListWin: " ] && [ -n "${line:9}" ] && version_seen=1
done
[ "$version_seen" = 1 ] || fail_step "" "'monitor info version' showed nothing in the output window"
do_cmd 30 monitor system_reset
do_cmd 30 step
read_registers
pc=$((16#${REGS[pc]}))
if [ "$pc" -le $((16#$addr_reset)) ] || [ "$pc" -ge $((16#$addr_tick)) ]; then
    fail_step "" "after the reset the step ended at pc=0x${REGS[pc]}, outside reset_handler"
fi
echo "  the board was reset: pc = 0x${REGS[pc]}, inside reset_handler"

heading "Close the session"
do_cmd 30 close
qmx_host_stop
[ "${QMX_HOST_STATUS:-0}" = 0 ] || qmx_die "qmxhost ended with status $QMX_HOST_STATUS"
for _ in $(seq 1 50); do qmx_qemu_alive || break; sleep 0.1; done
if qmx_qemu_alive; then
    echo "  closed; QEMU still runs and is stopped now"
else
    echo "  closed; QEMU has quit (it ends on the driver's \"k\")"
fi

echo
echo "demo: all $step_no steps done"
