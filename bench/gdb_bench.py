# The GDB side of the benchmark, run inside gdb-multiarch in batch mode:
#
#   gdb-multiarch -nx -batch -x bench/gdb_bench.py
#
# with QMX_BENCH_PORT (QEMU's gdbstub on 127.0.0.1), QMX_BENCH_REPS,
# QMX_BENCH_BREAK (address of the breakpoint function, hex) and
# QMX_BENCH_TMP (a scratch folder) in the environment. Prints one line
# "gdb NAME MICROSECONDS" per repetition.
#
# The clock runs inside gdb around each command (gdb.execute), after the
# connection is up, so connection set-up is excluded just as qmxhost's
# "time" excludes it. gdb's caches that could answer a repeated read
# without asking the server are switched off.
import os
import time

import gdb

port = os.environ["QMX_BENCH_PORT"]
reps = int(os.environ.get("QMX_BENCH_REPS", "5"))
bp = int(os.environ["QMX_BENCH_BREAK"], 16)
tmp = os.environ["QMX_BENCH_TMP"]

FLASH = (0x00000000, 256 * 1024)
RAM = (0x20000000, 64 * 1024)


def run(command):
    gdb.execute(command, to_string=True)


def timed(*commands):
    start = time.perf_counter()
    for command in commands:
        run(command)
    return int((time.perf_counter() - start) * 1e6)


def report(name, microseconds):
    print("gdb %s %d" % (name, microseconds), flush=True)


for setting in ("pagination off", "confirm off", "code-cache off", "stack-cache off",
                "remotetimeout 10", "tcp connect-timeout 10"):
    run("set " + setting)
run("target remote 127.0.0.1:%s" % port)

flash_file = os.path.join(tmp, "gdb-flash.bin")
ram_file = os.path.join(tmp, "gdb-ram.bin")
for _ in range(reps):
    report("read_flash", timed("dump binary memory %s 0x%x 0x%x" % (flash_file, FLASH[0], FLASH[0] + FLASH[1])))
for _ in range(reps):
    report("read_ram", timed("dump binary memory %s 0x%x 0x%x" % (ram_file, RAM[0], RAM[0] + RAM[1])))
# Writes the RAM back as it was read, so the firmware keeps running normally.
for _ in range(reps):
    report("write_ram", timed("restore %s binary 0x%x" % (ram_file, RAM[0])))
for _ in range(reps):
    report("step_regs", timed("stepi", "info registers"))
# One cycle: plant, run until the breakpoint stops the target, remove. A
# single step afterwards (not timed) leaves the breakpoint's address, as the
# driver has to.
for _ in range(reps):
    report("break_cycle", timed("break *0x%x" % bp, "continue", "delete"))
    run("stepi")

# "disconnect" leaves the target halted: a client that connects to a running
# QEMU first gets an unsolicited stop reply, which is not what is measured.
run("disconnect")
