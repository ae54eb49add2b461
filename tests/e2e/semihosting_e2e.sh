#!/bin/bash
# Semihosting through the shipped library against QEMU, which hands the
# firmware's calls to the debugger (-semihosting-config target=gdb): the
# check program's three SYS_WRITE0 lines reach the output window while it
# runs and the run goes on to a breakpoint after them; its SYS_OPEN of a
# host file that exists and its SYS_SYSTEM of a command that would create a
# file both fail, and nothing is created; a monitor command's console output
# (QEMU's version) reaches the output window.
# Usage: semihosting_e2e.sh native|wine BUILD_DIR
set -euo pipefail
mode=$1
build=$(cd "$2" && pwd)
QMX_PROG=semihosting
# shellcheck source=../../demo/session-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../demo/session-lib.sh"

firmware=$build/demo/semihosting_check.elf
symbols=$build/demo/semihosting_check.sym
command -v qemu-system-arm >/dev/null || { echo "qemu-system-arm missing: skipped"; exit 77; }
[ -f "$firmware" ] || { echo "no check program (arm-none-eabi-gcc missing?): skipped"; exit 77; }

qmx_init
checks=0
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
expect() {  # expect WHAT ACTUAL EXPECTED
    [ "$2" = "$3" ] || fail "$1: got '$2', expected '$3'"
    checks=$((checks + 1))
}
cmd() {  # cmd TIMEOUT COMMAND... ; expects result 0
    qmx_host_cmd "$@"
    expect "$*" "$QMX_RESULT" 0
}
# The output-window lines of the last command.
window_lines() {
    local line
    for line in "${QMX_LINES[@]}"; do
        [ "${line:0:9}" = "ListWin: " ] && printf '%s\n' "${line:9}"
    done
    return 0
}
# A NUL-terminated text as the hex of qmxhost's write.
hex_text() {
    printf '%s\0' "$1" | od -An -tx1 | tr -d ' \n'
}
# A 32-bit little-endian value at ADDR as a signed decimal number.
read_int32() {
    local hex
    cmd 10 read "$1" 4
    hex=${QMX_LINES[0]#*: }
    local value=$((16#${hex:6:2}${hex:4:2}${hex:2:2}${hex:0:2}))
    [ "$value" -ge $((1 << 31)) ] && value=$((value - (1 << 32)))
    echo "$value"
}

existing=$QMX_TMP/existing.txt
echo "a host file the firmware must not read" >"$existing"
trace=$QMX_TMP/created-by-the-firmware

qmx_qemu_start "$firmware"
settings=$QMX_TMP/settings.ini
printf '[main]\r\ngsaddr=127.0.0.1:%s\r\n' "$QMX_QEMU_PORT" >"$settings"
qmx_host_start "$mode" "$build" "$settings"

main=$(qmx_symbol "$symbols" main)
done_at=$(qmx_symbol "$symbols" semihosting_done)
path=$(qmx_symbol "$symbols" semihosting_path)
command_text=$(qmx_symbol "$symbols" semihosting_command)
open_result=$(qmx_symbol "$symbols" semihosting_open_result)
system_result=$(qmx_symbol "$symbols" semihosting_system_result)

cmd 30 open
# At main the reset handler has cleared RAM: the texts go in now.
cmd 10 break "$main"
cmd 30 run
cmd 10 clear "$main"
cmd 10 write "$path" "$(hex_text "$existing")"
cmd 10 write "$command_text" "$(hex_text "touch $trace")"
cmd 10 break "$done_at"

cmd 30 run
expect "lines in the output window during the run" "$(window_lines | tr '\n' '|')" \
    "semihosting line 1 of 3|semihosting line 2 of 3|semihosting line 3 of 3|"
cmd 10 regs 15
expect "pc at the breakpoint after the lines" "${QMX_LINES[0]}" "r15=0x$(printf '%08x' $((16#$done_at)))"
expect "SYS_OPEN of an existing host file" "$(read_int32 "$open_result")" -1
expect "SYS_SYSTEM" "$(read_int32 "$system_result")" -1
[ ! -e "$trace" ] || fail "the firmware's command ran on the host: $trace exists"
checks=$((checks + 1))

qemu_version=$(qemu-system-arm --version | head -n 1 | sed -n 's/^QEMU emulator version \([0-9][0-9.]*\).*/\1/p')
cmd 10 monitor info version
window_lines | grep -q "^$qemu_version" ||
    fail "monitor info version: no line with QEMU's version $qemu_version in the output window ($(window_lines | tr '\n' '|'))"
checks=$((checks + 1))

cmd 20 close
qmx_host_stop
expect "qmxhost exit status" "$QMX_HOST_STATUS" 0
echo "semihosting session ($mode): $checks checks passed"
