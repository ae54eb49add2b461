#!/bin/sh
# What gdb-multiarch's "info registers" shows on a stopped target, for tests
# that compare the driver's registers with GDB's (gdb_registers.cpp runs it
# on the Unix side, natively and under Wine alike).
#
# Usage: gdb_registers.sh FIRMWARE.elf GDBPORT
#
# Lines written: "missing" when gdb-multiarch is not installed; otherwise one
# "NAME 0xVALUE" line per register GDB shows, then "end". GDB leaves with
# "disconnect", so the target stays stopped.

PATH=/usr/local/bin:/usr/bin:/bin:$PATH
export PATH

if ! command -v gdb-multiarch >/dev/null 2>&1; then
    echo missing
    exit 0
fi
timeout 30 gdb-multiarch -nx -batch -ex "set pagination off" -ex "target remote 127.0.0.1:$2" \
    -ex "info registers" -ex "disconnect" "$1" </dev/null 2>/dev/null |
    awk '$2 ~ /^0x[0-9a-f]+$/ { print $1, $2 }'
echo end
