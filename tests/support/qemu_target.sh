#!/bin/sh
# Runs QEMU with the demo firmware for one QemuTarget (qemu_target.cpp) and ties
# QEMU's life to the fixture's control socket, which is this script's standard
# input and output.
#
# Usage: qemu_target.sh FIRMWARE.elf GDBPORT [BOARD]   (BOARD: lm3s6965evb)
#
# Lines written to the fixture:
#   missing             qemu-system-arm is not installed (nothing started)
#   started             QEMU runs, halted at reset, and its own gdbstub listens on
#                       127.0.0.1:GDBPORT (semihosting handed to the debugger as
#                       File-I/O requests)
#   exited CODE         QEMU has ended; its first error lines follow (one that
#                       says "in use": another program took GDBPORT first)
# Readiness is QEMU's own socket in the kernel's table, never a connection:
# GDBPORT was free when the fixture picked it, but a program of another test
# may have bound it since, and a probe would then take that one's client.
# QEMU is stopped by any line from the fixture or by the end of the input, so
# it ends with the test program even when that one crashes. The fixture's
# socket reaches its end once QEMU and this script have gone.

PATH=/usr/local/bin:/usr/bin:/bin:$PATH
export PATH

# Wine hands its sockets on non-blocking, and a shell's read gives up at the
# first EAGAIN; the watchdog below needs a read that waits. perl-base is part
# of every Debian system.
perl -MFcntl -e 'my $f = fcntl(STDIN, F_GETFL, 0); fcntl(STDIN, F_SETFL, $f & ~O_NONBLOCK) if defined $f' \
    2>/dev/null

here=$(cd "$(dirname "$0")" && pwd)
firmware=$1
port=$2
board=${3:-lm3s6965evb}
if ! command -v qemu-system-arm >/dev/null 2>&1; then
    echo missing
    exit 0
fi
log=$(mktemp "${TMPDIR:-/tmp}/qmx-qemu.XXXXXX") || exit 1

qemu-system-arm -M "$board" -kernel "$firmware" -S -gdb "tcp:127.0.0.1:$port" \
    -semihosting-config enable=on,target=gdb -nographic -monitor none -serial null </dev/null >/dev/null 2>"$log" &
qemu_pid=$!

exec 3<&0
(read -r _ <&3; kill "$qemu_pid" 2>/dev/null) &
watch_pid=$!
exec 3<&-

# Bounded by the fixture, whose stop ends QEMU and so this loop.
while kill -0 "$qemu_pid" 2>/dev/null; do
    if perl "$here/../../scripts/owns-port.pl" "$qemu_pid" "$port"; then
        echo started
        break
    fi
    sleep 0.05
done

wait "$qemu_pid"
code=$?
echo "exited $code"
# QEMU's greeting about the board's timer is noise, not an error.
grep -v 'Timer with period zero' "$log" | head -n 5
rm -f "$log"
kill "$watch_pid" 2>/dev/null
exit 0
