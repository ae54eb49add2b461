#!/bin/bash
# One whole debug session of the native driver under valgrind's memcheck:
# qmxhost with libqmx_gdb.so against QEMU running the demo firmware (open,
# registers, memory reads and writes, breakpoints, runs ended by a
# breakpoint, by a breakpoint set while running and by a halt, a step, a
# monitor command, the settings window's stand-in, close).
#
#   bash scripts/valgrind-session.sh [BUILD_DIR]
#
# BUILD_DIR is a native build (default: build/native, made with the native
# preset when it is missing). Exits 0 when memcheck reports no invalid access
# and no definite or indirect leak and every command of the session gave the
# expected result; the memcheck report is kept in BUILD_DIR/valgrind-session.log
# and qmxhost's output in BUILD_DIR/valgrind-session.out. Exits 77 (skipped)
# when valgrind, QEMU or the demo firmware is missing.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/native}
QMX_PROG=valgrind-session
# shellcheck source=../demo/session-lib.sh
source "$root/demo/session-lib.sh"

skip() {
    echo "$QMX_PROG: $*: skipped" >&2
    exit 77
}
command -v valgrind >/dev/null || skip "valgrind is missing (apt-get install valgrind)"
command -v qemu-system-arm >/dev/null || skip "qemu-system-arm is missing"
if [ ! -x "$build/bin/qmxhost" ]; then
    [ "$build" = "$root/build/native" ] || qmx_die "$build/bin/qmxhost is missing"
    (cd "$root" && cmake --preset native >/dev/null && cmake --build --preset native) || qmx_die "build failed"
fi
build=$(cd "$build" && pwd)
firmware=$build/demo/demo_firmware.elf
symbols=$build/demo/demo_firmware.sym
[ -f "$firmware" ] || skip "no demo firmware in $build (arm-none-eabi-gcc missing?)"

qmx_init
qmx_qemu_start "$firmware"
tick=$(qmx_symbol "$symbols" demo_tick)
compute=$(qmx_symbol "$symbols" demo_compute)

printf '[main]\r\ngsaddr=127.0.0.1:%s\r\niftype=SWD\r\n' "$QMX_QEMU_PORT" >"$QMX_TMP/settings.ini"
cat >"$QMX_TMP/session.qmx" <<EOF
open
regs 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16
read 0 8 0x20000000 16
write 20008000 0123456789abcdef 20008100 00ff00ff
read 20008000 8
read 20000000 16384
setreg 0 12345678
regs 0
break $tick
run
regs 15
step
clear $tick
run &
sleep 500
break $compute
wait
clear $compute
run &
sleep 500
halt
wait
monitor info version
control 3
settings
errortext 266
close
sleep 300
EOF
# The pause after the close lets the reader thread, which is detached (as
# threads are on Windows), run to its end after it has let the close go on:
# a thread still ending when the program exits would show its thread-local
# storage as "possibly lost". Possible leaks do not fail the run.

log=$build/valgrind-session.log
out=$build/valgrind-session.out
status=0
valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect,possible \
    --errors-for-leak-kinds=definite,indirect --error-exitcode=99 --num-callers=30 --keep-debuginfo=yes --log-file="$log" \
    "$build/bin/qmxhost" --driver "$build/bin/libqmx_gdb.so" --settings "$QMX_TMP/settings.ini" \
    --script "$QMX_TMP/session.qmx" >"$out" 2>&1 </dev/null || status=$?

# Every command's last line: "= 0", "= void" or, for errortext, the text;
# "run &" prints nothing (its "wait" gives the run's result).
results=$(grep -c '^= ' "$out" || true)
failed=$(grep '^= ' "$out" | grep -v -e '^= 0$' -e '^= void$' -e '^= "' || true)
commands=$(grep -c -v -e '^$' -e '^run &$' "$QMX_TMP/session.qmx")
echo "qmxhost: exit status $status, $results of $commands commands answered"
grep -E 'ERROR SUMMARY|All heap blocks|definitely lost|indirectly lost|possibly lost|still reachable' "$log" |
    sed 's/^==[0-9]*== */memcheck: /'
[ "$results" -eq "$commands" ] || { echo "FAILED: not every command was answered (see $out)" >&2; exit 1; }
[ -z "$failed" ] || { echo "FAILED: commands with a failure result: $failed (see $out)" >&2; exit 1; }
[ "$status" -eq 0 ] || { echo "FAILED: memcheck found errors or leaks (see $log)" >&2; exit 1; }
echo "valgrind session: clean"
