#!/bin/bash
# One debug session of the shipped library through qmxhost against QEMU:
# open, registers, the vector table, memory write and read-back, a breakpoint
# at a firmware function hit by a run, a step, a breakpoint added while the
# target runs and hit afterwards, a halt, a monitor command, the close.
# Usage: e2e_session.sh native|wine BUILD_DIR
set -euo pipefail
mode=$1
build=$(cd "$2" && pwd)
QMX_PROG=e2e
# shellcheck source=../../demo/session-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../demo/session-lib.sh"

firmware=$build/demo/demo_firmware.elf
symbols=$build/demo/demo_firmware.sym
command -v qemu-system-arm >/dev/null || { echo "qemu-system-arm missing: skipped"; exit 77; }
[ -f "$firmware" ] || { echo "no demo firmware (arm-none-eabi-gcc missing?): skipped"; exit 77; }

qmx_init
qmx_qemu_start "$firmware"
settings=$QMX_TMP/settings.ini
printf '[main]\r\ngsaddr=127.0.0.1:%s\r\niftype=SWD\r\n' "$QMX_QEMU_PORT" >"$settings"
checks=0
expect() {  # expect WHAT ACTUAL EXPECTED
    if [ "$2" != "$3" ]; then
        echo "FAILED: $1: got '$2', expected '$3'" >&2
        exit 1
    fi
    checks=$((checks + 1))
}

# A host that ends with the session still open unloads the library at once
# (it must neither hang nor crash), and the server takes the next client.
qmx_host_start "$mode" "$build" "$settings"
qmx_host_cmd 20 open
expect "open, left open" "$QMX_RESULT" 0
qmx_host_cmd 10 regs 15
qmx_host_stop
expect "exit with the session open" "$QMX_HOST_STATUS" 0
rm -f "$QMX_TMP"/host.*

qmx_host_start "$mode" "$build" "$settings"

run_begun() {  # after "run &": the run is under way
    qmx_host_await_run 20 "$counter" || { echo "FAILED: $QMX_HOST_ERROR" >&2; exit 1; }
}
cmd() {  # cmd TIMEOUT COMMAND... ; expects result 0
    qmx_host_cmd "$@"
    expect "$*" "$QMX_RESULT" 0
}
reg() {  # the value of register N after "regs N"
    cmd 10 regs "$1"
    echo "${QMX_LINES[-1]#r$1=0x}"
}

tick=$(qmx_symbol "$symbols" demo_tick)
compute=$(qmx_symbol "$symbols" demo_compute)
counter=$(qmx_symbol "$symbols" tick_count)
reset=$(qmx_symbol "$symbols" reset_handler)

cmd 20 open
cmd 10 regs 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16
expect "register lines" "${#QMX_LINES[@]}" 17
expect "pc at reset" "${QMX_LINES[15]}" "r15=0x$(printf '%08x' $((16#$reset)))"

# The vector table: initial sp, then the reset vector with the Thumb bit.
cmd 10 read 0 8
image=$(od -An -tx1 -N8 "$build/demo/demo_firmware.bin" | tr -d ' \n')
expect "vector table" "${QMX_LINES[0]}" "00000000: $image"

cmd 10 write 20008000 0123456789abcdef
cmd 10 read 20008000 8
expect "read-back" "${QMX_LINES[0]}" "20008000: 0123456789abcdef"

cmd 10 break "$tick"
expect "placed" "${QMX_LINES[0]}" "placed=0x$(printf '%08x' $((16#$tick)))"
cmd 30 run
expect "pc at demo_tick" "$(reg 15)" "$(printf '%08x' $((16#$tick)))"
# A second run from the hit breakpoint steps off it and comes back after
# exactly one more pass of the loop.
cmd 10 read "$counter" 4
ticks=$((16#$(echo "${QMX_LINES[0]#*: }" | sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/')))
cmd 30 run
expect "pc at demo_tick again" "$(reg 15)" "$(printf '%08x' $((16#$tick)))"
cmd 10 read "$counter" 4
expect "one more pass" "$((16#$(echo "${QMX_LINES[0]#*: }" | sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/')))" $((ticks + 1))
cmd 10 step
[ "$(reg 15)" != "$(printf '%08x' $((16#$tick)))" ] || { echo "FAILED: step left pc" >&2; exit 1; }
cmd 10 clear "$tick"

# A breakpoint added while the target runs, hit afterwards.
cmd 10 read "$counter" 4
before=${QMX_LINES[0]}
qmx_host_send "run &"
run_begun
cmd 10 break "$compute"
cmd 30 wait
expect "pc at demo_compute" "$(reg 15)" "$(printf '%08x' $((16#$compute)))"
cmd 10 read "$counter" 4
[ "${QMX_LINES[0]}" != "$before" ] || { echo "FAILED: tick_count did not change" >&2; exit 1; }
cmd 10 clear "$compute"
cmd 10 step

# A free run ended by a halt.
qmx_host_send "run &"
run_begun
cmd 10 halt
cmd 30 wait

# Three runs in a row: clearing an address without a breakpoint during the
# run is refused (145) and the run goes on (a read is busy at once) until
# the halt.
idle=$(qmx_symbol "$symbols" demo_idle)
for round in 1 2 3; do
    qmx_host_send "run &"
    run_begun
    qmx_host_cmd 10 clear "$idle"
    expect "clear without a breakpoint, round $round" "$QMX_RESULT" 145
    qmx_host_cmd 10 time read "$counter" 4
    expect "read while running, round $round" "$QMX_RESULT" 172
    busy_us=$(qmx_time_us)
    [ "$busy_us" -lt 500000 ] || { echo "FAILED: busy after $busy_us us" >&2; exit 1; }
    echo "round $round: read while running busy after $busy_us us"
    qmx_host_cmd 10 read "$counter" 4
    expect "still running, round $round" "$QMX_RESULT" 172
    cmd 10 halt
    cmd 30 wait
done

qmx_host_cmd 10 monitor info version
expect "monitor" "$QMX_RESULT" 0
cmd 20 close
qmx_host_stop
expect "qmxhost exit status" "$QMX_HOST_STATUS" 0
echo "e2e session ($mode): $checks checks passed"
