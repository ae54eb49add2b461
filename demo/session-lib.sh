# shellcheck shell=bash
# Shared by demo/run-demo.sh and bench/run.sh (sourced, bash): QEMU with the
# demo firmware on a free loopback port, an interactive qmxhost session (native
# or under Wine) and the clean-up that leaves no process behind.
#
# Everything lives in the scratch folder $QMX_TMP (made by qmx_init). The
# caller sets QMX_PROG (name for messages) and calls qmx_cleanup on exit
# (qmx_init installs a trap).

QMX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QMX_PROG=${QMX_PROG:-qmx}
QMX_TMP=
QMX_QEMU_PID=
QMX_QEMU_PORT=
QMX_HOST_PID=
QMX_HOST_FILTER_PID=
QMX_WINEPREFIX=
QMX_RESULT=
QMX_LINES=()
QMX_BUSY_PIDS=()

qmx_die() {
    echo "$QMX_PROG: $*" >&2
    exit 1
}

qmx_init() {
    QMX_TMP=$(mktemp -d "${TMPDIR:-/tmp}/$QMX_PROG.XXXXXX") || qmx_die "cannot make a scratch folder"
    trap qmx_cleanup EXIT
    trap 'exit 130' INT TERM
}

# Prints a script's leading comment block, without the "#" (its --help).
# Usage: qmx_help SCRIPT
qmx_help() {
    awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$1"
}

# Firmware symbol address (hex, no 0x, Thumb bit as nm prints it: clear).
# Usage: qmx_symbol SYMFILE NAME
qmx_symbol() {
    local address
    address=$(awk -v name="$2" '$3 == name { print $1; exit }' "$1")
    [ -n "$address" ] || qmx_die "symbol $2 not found in $1"
    printf '%x\n' "$((16#$address))"
}

# ------------------------------------------------------------------ build

# Configures (when the tree is new) and builds what a session needs: qmxhost,
# the driver and the demo firmware. The preset trees are configured from
# their presets, any other folder like them.
# Usage: qmx_build native|wine BUILD_DIR [MORE_TARGETS...]
#        (log: build/logs/$QMX_PROG-build.log)
qmx_build() {
    local mode=$1 build=$2 preset log toolchain=()
    shift 2
    preset=$([ "$mode" = wine ] && echo win32 || echo native)
    mkdir -p "$QMX_ROOT/build/logs"
    log=$QMX_ROOT/build/logs/$QMX_PROG-build.log
    echo "$QMX_PROG: building $preset in $build (log: $log)"
    {
        if [ ! -f "$build/CMakeCache.txt" ]; then
            if [ "$build" = "$QMX_ROOT/build/$preset" ]; then
                (cd "$QMX_ROOT" && cmake --preset "$preset")
            else
                [ "$mode" = wine ] && toolchain=(-DCMAKE_TOOLCHAIN_FILE="$QMX_ROOT/cmake/toolchain-mingw32.cmake")
                cmake -S "$QMX_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${toolchain[@]}"
            fi
        fi
        cmake --build "$build" -j"$(nproc)" --target qmxhost qmx_gdb demo_firmware "$@"
    } >"$log" 2>&1 || { tail -n 30 "$log"; qmx_die "the build failed (log: $log)"; }
}

# ------------------------------------------------------------------ QEMU

# Starts QEMU halted at reset with its gdbstub on a free loopback port; the
# firmware's semihosting calls go to the debugger (File-I/O requests).
# Usage: qmx_qemu_start FIRMWARE.elf   (sets QMX_QEMU_PID, QMX_QEMU_PORT)
qmx_qemu_start() {
    local firmware=$1 attempt port waited
    command -v qemu-system-arm >/dev/null || qmx_die "qemu-system-arm is not installed"
    [ -f "$firmware" ] || qmx_die "firmware $firmware is missing"
    for attempt in 1 2 3 4 5 6 7 8; do
        # A port the system hands out as free (perl-base is part of every
        # Debian system); taken again meanwhile, QEMU ends and another one
        # is tried.
        port=$(perl -MIO::Socket::INET -e 'my $s = IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1",
                   LocalPort => 0) or exit 1; print $s->sockport') || port=$((20000 + RANDOM % 40000))
        qemu-system-arm -M lm3s6965evb -kernel "$firmware" -S -gdb "tcp:127.0.0.1:$port" \
            -semihosting-config enable=on,target=gdb -nographic -monitor none -serial null </dev/null >"$QMX_TMP/qemu.log" 2>&1 &
        QMX_QEMU_PID=$!
        for waited in $(seq 1 100); do
            if ! kill -0 "$QMX_QEMU_PID" 2>/dev/null; then
                wait "$QMX_QEMU_PID" 2>/dev/null || true
                QMX_QEMU_PID=
                break   # most likely the port was taken meanwhile: another one
            fi
            # QEMU's own socket, not a connection: the port may have gone
            # to another program first, which must not be taken for QEMU.
            if perl "$QMX_ROOT/scripts/owns-port.pl" "$QMX_QEMU_PID" "$port"; then
                QMX_QEMU_PORT=$port
                return 0
            fi
            sleep 0.05
        done
        if [ -n "$QMX_QEMU_PID" ]; then qmx_qemu_stop; fi
    done
    qmx_die "QEMU did not start: $(grep -v 'Timer with period zero' "$QMX_TMP/qemu.log" | head -n 3)"
}

# The same, given half a second before any client starts, for measurements.
# A process just started counts as fully busy to the scheduler, and its load
# average decays with a half-life of 32 ms; a server still counted as busy
# is left on its CPU when a client wakes it, and a session of a few
# exchanges stays where it began. The settling keeps QEMU's own start-up out
# of every measured session, the yardsticks' too, which connect at once; the
# tools' rest before they connect is QMX_CONNECT_DELAY_MS below. A debugger
# meets a server that has long settled.
# Usage: qmx_settled_qemu_start FIRMWARE.elf
qmx_settled_qemu_start() {
    qmx_qemu_start "$1"
    sleep 0.5
}

# How long a measured tool rests between its own start and its connection:
# GDB inside its script, qmxhost in a "sleep" command. A client that
# connects at the end of its start-up work, its thread still counted as busy,
# gets the server moved onto its own CPU under load far more often than one
# that connects from rest (GDB in batch mode connects at once, qmxhost waits
# for its commands); with the same rest before both, the two tools draw
# their CPUs alike.
QMX_CONNECT_DELAY_MS=500

qmx_qemu_stop() {
    [ -n "$QMX_QEMU_PID" ] || return 0
    kill "$QMX_QEMU_PID" 2>/dev/null || true
    wait "$QMX_QEMU_PID" 2>/dev/null || true
    QMX_QEMU_PID=
}

# True while QEMU runs (a driver's close ends it: QEMU quits on "k").
qmx_qemu_alive() {
    [ -n "$QMX_QEMU_PID" ] && kill -0 "$QMX_QEMU_PID" 2>/dev/null
}

# ------------------------------------------------------------------ qmxhost

# Usage: qmx_host_start native|wine BUILD_DIR SETTINGS_FILE
# Starts qmxhost reading commands from a pipe. Its output goes whole to
# $QMX_TMP/host.out and, long lines cut, to the reader of qmx_host_cmd.
qmx_host_start() {
    local mode=$1 build=$2 settings=$3 program
    mkfifo "$QMX_TMP/host.in" "$QMX_TMP/host.pipe" "$QMX_TMP/host.lines"
    if [ "$mode" = wine ]; then
        program=$build/bin/qmxhost.exe
        [ -f "$program" ] || qmx_die "$program is missing (build the win32 tree first)"
        # The prefix the program runs in: the test's Wine lane's, when it
        # has one.
        QMX_WINEPREFIX=$("$QMX_ROOT/tests/wine-run.sh" --prefix "$build/wineprefix")
        # Paths as the Windows program names them.
        settings="Z:${settings//\//\\}"
        "$QMX_ROOT/tests/wine-run.sh" "$build/wineprefix" "$program" --settings "$settings" \
            <"$QMX_TMP/host.in" >"$QMX_TMP/host.pipe" 2>"$QMX_TMP/host.err" &
    else
        program=$build/bin/qmxhost
        [ -x "$program" ] || qmx_die "$program is missing (build the native tree first)"
        "$program" --settings "$settings" <"$QMX_TMP/host.in" >"$QMX_TMP/host.pipe" 2>"$QMX_TMP/host.err" &
    fi
    QMX_HOST_PID=$!
    # A whole 256 KiB read is a line of half a megabyte: the file keeps it, the
    # shell gets the head of each line. tee writes what it reads to its
    # standard output, here the file, before it writes it to the cut: a block
    # looked for in the file once its command's "= RESULT" line has come is
    # there whole. (In the other order a long block could lack its tail.)
    # (mawk would hold lines back; tee and a line-buffered cut do not.)
    tee >(stdbuf -oL cut -c1-400 >"$QMX_TMP/host.lines") <"$QMX_TMP/host.pipe" >"$QMX_TMP/host.out" &
    QMX_HOST_FILTER_PID=$!
    exec 7>"$QMX_TMP/host.in" 8<"$QMX_TMP/host.lines"
}

# Sends one command without waiting (for "run &", which prints nothing).
qmx_host_send() {
    printf '%s\n' "$*" >&7 || qmx_die "qmxhost is gone (command: $*)"
}

# Sends one command and collects its output up to the "= RESULT" line:
# QMX_LINES (the lines before it, each cut to 400 characters), QMX_RESULT.
# False when qmxhost took no command, gave no answer in time or ended; what
# happened is then in QMX_HOST_ERROR.
# Usage: qmx_host_try_cmd TIMEOUT_SECONDS COMMAND...
qmx_host_try_cmd() {
    local timeout=$1
    shift
    QMX_LINES=()
    QMX_RESULT=
    QMX_HOST_ERROR=
    if ! printf '%s\n' "$*" >&7 2>/dev/null; then
        QMX_HOST_ERROR="qmxhost is gone (command: $*)"
        return 1
    fi
    qmx_host_try_collect "$timeout" "$*"
}

# Collects the output of a command already sent (see qmx_host_try_cmd).
# Usage: qmx_host_try_collect TIMEOUT_SECONDS COMMAND_TEXT
qmx_host_try_collect() {
    local timeout=$1 line
    QMX_LINES=()
    QMX_RESULT=
    QMX_HOST_ERROR=
    while :; do
        if ! IFS= read -r -t "$timeout" -u 8 line; then
            if kill -0 "$QMX_HOST_PID" 2>/dev/null; then
                QMX_HOST_ERROR="no answer from qmxhost within ${timeout} s to: $2"
            else
                QMX_HOST_ERROR="qmxhost ended during: $2 ($(head -c 300 "$QMX_TMP/host.err" | tr '\n' ' '))"
            fi
            return 1
        fi
        line=${line%$'\r'}
        if [ "${line:0:2}" = "= " ]; then
            QMX_RESULT=${line:2}
            return 0
        fi
        QMX_LINES+=("$line")
    done
}

# The same, ending the script when qmxhost does not answer.
# Usage: qmx_host_cmd TIMEOUT_SECONDS COMMAND...
qmx_host_cmd() {
    qmx_host_try_cmd "$@" || qmx_die "$QMX_HOST_ERROR"
}

# The same for qmx_host_try_collect.
qmx_host_collect() {
    qmx_host_try_collect "$@" || qmx_die "$QMX_HOST_ERROR"
}

# After "run &": waits until the run is under way, which a read shows by
# being refused as busy (172) while the target runs without live watch (a
# halt that came before the run began would be lost). False, with the reason
# in QMX_HOST_ERROR, when that is not seen within TIMEOUT seconds.
# Usage: qmx_host_await_run TIMEOUT ADDRESS
qmx_host_await_run() {
    local deadline=$((SECONDS + $1))
    while qmx_host_try_cmd 10 read "$2" 4; do
        [ "$QMX_RESULT" = 172 ] && return 0
        if [ "$SECONDS" -ge "$deadline" ]; then
            QMX_HOST_ERROR="the run did not begin within $1 s (a read answered $QMX_RESULT)"
            return 1
        fi
    done
    return 1
}

# The value of a "time_us=N" line of the last command, or empty.
qmx_time_us() {
    local line
    for line in "${QMX_LINES[@]}"; do
        [ "${line:0:8}" = "time_us=" ] && { echo "${line:8}"; return 0; }
    done
    return 1
}

# The whole output line of the last "read" with this address (8 hex digits),
# from the uncut copy.
qmx_host_block() {
    { grep "^$1: " "$QMX_TMP/host.out" || true; } | tail -n 1 | cut -d' ' -f2
}

# Ends the input; qmxhost leaves at the end of its script. Bounded wait.
qmx_host_stop() {
    [ -n "$QMX_HOST_PID" ] || return 0
    exec 7>&-
    local waited
    for waited in $(seq 1 100); do
        kill -0 "$QMX_HOST_PID" 2>/dev/null || break
        sleep 0.1
    done
    kill "$QMX_HOST_PID" 2>/dev/null || true
    QMX_HOST_STATUS=0
    wait "$QMX_HOST_PID" 2>/dev/null || QMX_HOST_STATUS=$?
    # A crash or a sanitizer's report says why in qmxhost's standard error.
    if [ "$QMX_HOST_STATUS" -ne 0 ] && [ -s "$QMX_TMP/host.err" ]; then
        echo "$QMX_PROG: qmxhost ended with status $QMX_HOST_STATUS; its standard error:" >&2
        head -n 100 "$QMX_TMP/host.err" | sed 's/^/    /' >&2
    fi
    QMX_HOST_PID=
    exec 8<&-
    if [ -n "$QMX_HOST_FILTER_PID" ]; then wait "$QMX_HOST_FILTER_PID" 2>/dev/null || true; fi
    QMX_HOST_FILTER_PID=
    return 0
}

# CPU time (ns) used so far by all threads of a process.
qmx_cpu_ns() {
    { cat /proc/"$1"/task/*/schedstat 2>/dev/null || true; } | awk '{ sum += $1 } END { printf "%d\n", sum }'
}

# ------------------------------------------------------------------ load

# COUNT busy loops for a measurement under load, at the script's priority,
# pinned to CPU when one is given. Each one also ends by itself within a
# fraction of a second once the script is gone, even when it was killed
# without a chance to clean up.
# Usage: qmx_busy_start COUNT [CPU]
qmx_busy_start() {
    local i pin=()
    [ -n "${2:-}" ] && pin=(taskset -c "$2")
    for i in $(seq 1 "$1"); do
        "${pin[@]}" sh -c 'while kill -0 "$1" 2>/dev/null; do i=0; while [ $i -lt 100000 ]; do i=$((i + 1)); done; done' \
            qmx-load "$$" &
        QMX_BUSY_PIDS+=($!)
    done
}

qmx_busy_stop() {
    local pid
    for pid in "${QMX_BUSY_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${QMX_BUSY_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    QMX_BUSY_PIDS=()
}

# ------------------------------------------------------------------ clean-up

# The load ends first: nothing may stop the clean-up half-way.
qmx_cleanup() {
    local status=$?
    set +e
    qmx_busy_stop
    qmx_host_stop
    qmx_qemu_stop
    # The Wine server of the prefix ends a few seconds after its last client,
    # unless a test run keeps it (scripts/wine-lanes.sh): then, or when one
    # is kept by a run beside this one, the wait is not made or is bounded.
    if [ -n "$QMX_WINEPREFIX" ] && [ -d "$QMX_WINEPREFIX" ] && [ "${QMX_WINESERVER_KEPT:-0}" != 1 ]; then
        WINEPREFIX=$QMX_WINEPREFIX timeout 20 wineserver -w 2>/dev/null || true
    fi
    [ -n "$QMX_TMP" ] && [ "${QMX_KEEP_TMP:-0}" != 1 ] && rm -rf "$QMX_TMP"
    exit "$status"
}
