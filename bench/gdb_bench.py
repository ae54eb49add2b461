# The GDB side of the benchmark, run inside gdb-multiarch in batch mode:
#
#   gdb-multiarch -nx -batch -x bench/gdb_bench.py
#
# with QMX_BENCH_PORT (QEMU's gdbstub on 127.0.0.1), QMX_BENCH_REPS,
# QMX_BENCH_BREAK (address of the breakpoint function, hex) and
# QMX_BENCH_OUT (a folder for the bytes of the last read of each kind) in the
# environment; QMX_BENCH_ONLY=NAME runs that one read alone (bench/placement.sh
# takes only the 4-byte read), QMX_BENCH_CONNECT_DELAY_MS=N waits N ms
# between gdb's start-up and the connection (bench/run.sh gives each tool the
# same idle half second there), and QMX_BENCH_PAUSE_MS=N waits N ms before it
# disconnects (so that bench/placement.sh can see where its threads ran).
# Prints one line "gdb NAME MICROSECONDS CPU_MICROSECONDS" per repetition, in
# the order bench/run.sh uses for every tool.
#
# The clocks run inside gdb around each operation, after the connection is
# up, so connection set-up is excluded just as qmxhost's "time" excludes it:
# the wall clock, and the CPU time of the whole gdb process (all its
# threads), as qmxhost's cpu_us counts its own.
# gdb's caches that could answer a repeated read without asking the server
# are switched off.
import os
import time

import gdb

port = os.environ["QMX_BENCH_PORT"]
reps = int(os.environ.get("QMX_BENCH_REPS", "5"))
bp = int(os.environ["QMX_BENCH_BREAK"], 16)
out = os.environ["QMX_BENCH_OUT"]
only = os.environ.get("QMX_BENCH_ONLY", "")
pause_ms = int(os.environ.get("QMX_BENCH_PAUSE_MS", "0"))
connect_delay_ms = int(os.environ.get("QMX_BENCH_CONNECT_DELAY_MS", "0"))

# NAME: (address, length); the names are those of bench/run.sh.
READS = [
    ("read4", 0x00000000, 4),
    ("read1k", 0x00000000, 1024),
    ("read_ram", 0x20000000, 64 * 1024),
    ("read_flash", 0x00000000, 256 * 1024),
]
RAM = 0x20000000


def run(command):
    gdb.execute(command, to_string=True)


class Timer:
    """Wall and process CPU time of what runs inside the with-block."""

    def __enter__(self):
        # The CPU clock outside the wall clock's span, as in qmxhost.
        self.cpu = time.process_time()
        self.start = time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.seconds = time.perf_counter() - self.start
        self.cpu_seconds = time.process_time() - self.cpu
        return False


def report(name, timer):
    print("gdb %s %d %d" % (name, int(timer.seconds * 1e6), int(timer.cpu_seconds * 1e6)), flush=True)


def timed_commands(*commands):
    with Timer() as timer:
        for command in commands:
            run(command)
    return timer


for setting in ("pagination off", "confirm off", "code-cache off", "stack-cache off",
                "remotetimeout 10", "tcp connect-timeout 10"):
    run("set " + setting)
# The rest before connecting: QMX_CONNECT_DELAY_MS in demo/session-lib.sh.
time.sleep(connect_delay_ms / 1000.0)
run("target remote 127.0.0.1:%s" % port)
inferior = gdb.selected_inferior()

blocks = {}
for name, address, length in READS:
    if only and name != only:
        continue
    for _ in range(reps):
        with Timer() as timer:
            data = bytes(inferior.read_memory(address, length))
        report(name, timer)
    blocks[name] = data
    with open(os.path.join(out, "gdb-%s.bin" % name), "wb") as f:
        f.write(data)


def run_control_and_writes():
    # Writes the RAM back as it was read, so the firmware keeps running normally.
    for _ in range(reps):
        with Timer() as timer:
            inferior.write_memory(RAM, blocks["read_ram"])
        report("write_ram", timer)

    for _ in range(reps):
        report("step_regs", timed_commands("stepi", "info registers"))

    # One cycle: plant, run until the breakpoint stops the target, remove. A
    # single step afterwards (not timed) leaves the breakpoint's address, as
    # the driver has to.
    for _ in range(reps):
        report("break_cycle", timed_commands("break *0x%x" % bp, "continue", "delete"))
        run("stepi")


if not only:
    run_control_and_writes()

time.sleep(pause_ms / 1000.0)
# "disconnect" leaves the target halted.
run("disconnect")
