#!/bin/bash
# A whole debug session of the shipped library through qmxhost against each
# GDB server of tests/servers/server.sh, checked against gdb-multiarch on the
# same server: open; r0-r15 and the status register as gdb's "info
# registers" shows them on the same stopped target; 64 bytes of the program
# as its ELF file holds them; a write of bytes that need escaping and of 1500
# mixed bytes, read back; 8 KiB written and read back in several requests; a
# register written and read back; a breakpoint on a function hit by a run,
# and a second run from it that comes back after one more pass of the loop
# (the counter says so); a step that lands where gdb's stepi does; clear; a
# run ended by a halt; a monitor command; close. With gdbserver-threads the
# breakpoint is hit in the program's second thread, so the step must step
# that thread and the registers must be that thread's.
#
# gdbserver-exit and gdbserver-killed serve programs that end by themselves:
# their session runs to the end, which must be told as gdb tells it, and then
# finds the next run and step refused at once, the reads failing as the
# server refuses them, and the close working.
#
# QEMU's user-mode stub reads nothing while the program runs, so for
# qemu-user the halt and the monitor command after it are exempt, and since
# it takes one client only, gdb's reference run there has an instance of its
# own (started alike, so with the same registers).
#
# Usage: servers_e2e.sh native|wine BUILD_DIR [SERVER...]
#   (default: every server server.sh knows)
# Prints one PASS/FAIL/SKIP line per check. Exit status: 0 when every check
# of every server passed, 77 when no server could be started here (all
# skipped), 1 otherwise.
set -uo pipefail
mode=$1
build=$(cd "$2" && pwd)
shift 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
server_script=$here/../servers/server.sh
all_servers=(lm3s6965evb mps2-an385 mps2-an386 mps2-an505 netduinoplus2 versatilepb qemu-user gdbserver
    gdbserver-tcp gdbserver-threads mgba desmume gdbserver-exit gdbserver-killed)
servers=("$@")
[ ${#servers[@]} -gt 0 ] || servers=("${all_servers[@]}")

QMX_PROG=servers-e2e
# shellcheck source=../../demo/session-lib.sh
source "$here/../../demo/session-lib.sh"

command -v gdb-multiarch >/dev/null || { echo "SKIP all: gdb-multiarch is not installed"; exit 77; }

# ------------------------------------------------------------ reporting

server=
passed=0
failed=0
pass() {
    echo "PASS  $server ($mode): $1"
    passed=$((passed + 1))
}
fail() {  # fail WHAT [DETAIL]   (a long detail is cut)
    local detail=${2:-}
    [ ${#detail} -le 300 ] || detail="${detail:0:300}..."
    echo "FAIL  $server ($mode): $1${detail:+: $detail}"
    failed=$((failed + 1))
}
# expect WHAT ACTUAL EXPECTED
expect() {
    if [ "$2" = "$3" ]; then
        pass "$1"
    elif [ ${#3} -le 200 ]; then
        fail "$1" "got '$2', expected '$3'"
    else
        # Long values: where they part, and a stretch of each from there.
        local i=0
        while [ "${2:$i:1}" = "${3:$i:1}" ]; do i=$((i + 1)); done
        fail "$1" "${#2} characters, expected ${#3}; they part at character $i: got '${2:$i:96}', expected '${3:$i:96}'"
    fi
}
exempt() {
    echo "EXEMPT $server ($mode): $1 ($2)"
}

# ------------------------------------------------------------ the server

server_pid=
server_port=
# Starts the server; false with the reason in $server_note when it cannot
# be had (missing) or did not start (failed).
server_start() {
    local line
    rm -f "$QMX_TMP/server.in" "$QMX_TMP/server.out"
    mkfifo "$QMX_TMP/server.in" "$QMX_TMP/server.out"
    sh "$server_script" "$server" "$build" <"$QMX_TMP/server.in" >"$QMX_TMP/server.out" &
    server_pid=$!
    exec 5>"$QMX_TMP/server.in" 6<"$QMX_TMP/server.out"
    if ! IFS= read -r -t 150 -u 6 line; then line="failed no word from server.sh within 150 s"; fi
    server_note=${line#* }
    case $line in
    ready\ *)
        server_port=${line#ready }
        return 0
        ;;
    esac
    server_stop
    server_kind=${line%% *}
    return 1
}
# The next session on the same server: gdbserver's guest starts a fresh
# gdbserver with a fresh program once the last one has exited, so the guest
# boots once. The other servers are started anew, and so is gdbserver once
# its program has ended: gdb is no longer connected to tell it to exit, and
# on a serial line it never learns that gdb has gone. False as server_start
# is.
server_next() {
    case $server in
    gdbserver | gdbserver-tcp | gdbserver-threads) ;;
    *)
        server_stop
        server_start
        return
        ;;
    esac
    local line
    echo again >&5
    if ! IFS= read -r -t 150 -u 6 line; then line="failed no word from server.sh within 150 s"; fi
    server_note=${line#* }
    case $line in
    "ready $server_port") return 0 ;;
    esac
    server_stop
    server_kind=${line%% *}
    return 1
}
server_stop() {
    [ -n "$server_pid" ] || return 0
    exec 5>&- 6<&-
    local waited
    for waited in $(seq 1 100); do
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
}

# ------------------------------------------------------------ gdb-multiarch

# True for the servers whose qmxhost session gets an instance of its own,
# started alike (so with the same registers as gdb saw at the start): the
# user-mode stub and mGBA's take one client only, and gdbserver must meet
# qmxhost as its first client, since what gdb's session selected would stay
# selected (server_next: its guest starts a fresh gdbserver and program).
fresh_instance() {
    case $server in
    qemu-user | gdbserver* | mgba) return 0 ;;
    *) return 1 ;;
    esac
}

# gdb's run on the server, leaving the target stopped for the next client:
# the registers at the start, a free run ended by an interrupt (not for
# qemu-user), a breakpoint at demo_tick hit twice, a stepi from it and the
# registers after it. Output: $QMX_TMP/gdb.out, sections marked "@@NAME".
gdb_reference() {
    local script=$QMX_TMP/gdb.script out=$QMX_TMP/gdb.out gdb_pid waited
    {
        echo 'set pagination off'
        echo 'set confirm off'
        echo 'echo @@regs0\n'
        echo 'info registers'
        if [ "$server" != qemu-user ]; then
            echo 'echo @@running\n'
            # gdb's protocol log says when it waits for the stop reply.
            echo 'set debug remote 1'
            echo 'continue'
            echo 'set debug remote 0'
            echo 'echo @@interrupted\n'
            echo 'p/x $pc'
        fi
        echo 'break demo_tick'
        echo 'continue'
        echo 'echo @@hit1\n'
        echo 'p tick_count'
        echo 'echo @@thread\n'
        echo 'p $_thread'
        echo 'continue'
        echo 'echo @@hit2\n'
        echo 'p tick_count'
        echo 'stepi'
        echo 'echo @@stepped\n'
        echo 'info registers'
        echo 'delete'
        echo 'echo @@end\n'
        # gdb's kill leaves gdbserver waiting on its serial line for the
        # next client with no program; told to exit, it ends the program too
        # and its guest starts the next gdbserver.
        case $server in
        gdbserver*) printf '%s\n' 'monitor exit' 'disconnect' ;;
        *) if fresh_instance; then echo 'kill'; else echo 'disconnect'; fi ;;
        esac
    } >"$script"
    # No timeout(1) around gdb: it would pass the SIGINT below on to gdb's
    # whole process group, and a second SIGINT makes gdb give up the target.
    gdb-multiarch -batch -nx -ex "target remote 127.0.0.1:$server_port" -x "$script" "$elf" \
        </dev/null >"$out" 2>&1 &
    gdb_pid=$!
    if [ "$server" != qemu-user ]; then
        # gdb's "interrupt" waits for nothing in a batch script: a SIGINT
        # during "continue" is what a user's Ctrl-C is. It is sent once gdb
        # waits for the target to stop: earlier it would end the script.
        for waited in $(seq 1 400); do
            grep -q '^\[remote\] wait: enter' "$out" && break
            sleep 0.05
        done
        kill -INT "$gdb_pid" 2>/dev/null
    fi
    for waited in $(seq 1 600); do
        kill -0 "$gdb_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$gdb_pid" 2>/dev/null
    wait "$gdb_pid" 2>/dev/null
}

# The lines of one section of gdb.out.
gdb_section() {
    awk -v name="@@$1" '$0 == name { on = 1; next } /^@@/ { on = 0 } on' "$QMX_TMP/gdb.out"
}

# "N=VALUE" lines (VALUE 8 hex digits) for r0-r15 and the status register
# (16) from an "info registers" section.
gdb_registers() {
    gdb_section "$1" | awk '
        { n = -1 }
        $1 ~ /^r[0-9]+$/ { n = substr($1, 2) + 0 }
        $1 == "sp" { n = 13 } $1 == "lr" { n = 14 } $1 == "pc" { n = 15 }
        $1 == "xpsr" || $1 == "cpsr" { n = 16 }
        n >= 0 && n <= 16 && $2 ~ /^0x/ { print n, $2 }' |
        while read -r n value; do printf '%d=%08x\n' "$n" "$((value))"; done | sort -n
}

gdb_value() {  # the value of "$1 = VALUE" in a section
    gdb_section "$1" | sed -n 's/^\$[0-9]* = //p' | head -n 1
}

# The 64 bytes at an address as the ELF file holds them (hex, no spaces).
elf_bytes() {
    gdb-multiarch -batch -nx -ex "x/64xb 0x$1" "$elf" 2>/dev/null |
        sed 's/^[^:]*://' | tr -s ' \t' '\n' | sed -n 's/^0x//p' | tr -d '\n'
}

# ------------------------------------------------------------ qmxhost

# Like qmx_host_cmd, but a command without an answer fails the session
# instead of the script: false, and every later command fails at once.
host_broken=
host_cmd() {
    if [ -n "$host_broken" ]; then
        QMX_LINES=()
        QMX_RESULT="(not sent: $host_broken)"
        return 1
    fi
    qmx_host_try_cmd "$@" && return 0
    host_broken=$QMX_HOST_ERROR
    QMX_RESULT="($host_broken)"
    return 1
}
host_send() {
    [ -z "$host_broken" ] && printf '%s\n' "$*" >&7 2>/dev/null
}
# cmd_ok WHAT TIMEOUT COMMAND...: a check that the command's result is 0.
# A memory block that fails still gives 0, with its line in the output
# window: that line counts as the failure it is.
cmd_ok() {
    local what=$1 line said=
    shift
    host_cmd "$@"
    for line in "${QMX_LINES[@]}"; do
        case $line in "ListWin: "*"Mem Error!"*) said+=" (${line#ListWin: })" ;; esac
    done
    expect "$what" "$QMX_RESULT$said" 0
    [ "$QMX_RESULT$said" = 0 ]
}
# The value (8 hex digits) of register N, or empty.
host_reg() {
    host_cmd 10 regs "$1" && [ "$QMX_RESULT" = 0 ] || return 0
    [ ${#QMX_LINES[@]} -gt 0 ] || return 0
    local line=${QMX_LINES[-1]}
    [ "${line%%=*}" = "r$1" ] && echo "${line#r$1=0x}"
}
host_word() {  # the 32-bit little-endian word at an address, or empty
    host_cmd 10 read "$1" 4 && [ "$QMX_RESULT" = 0 ] || return 0
    local b=${QMX_LINES[0]#*: }
    [ ${#b} -eq 8 ] && echo "$((16#${b:6:2}${b:4:2}${b:2:2}${b:0:2}))"
}

# 1500 bytes: first those that need escaping in a binary write, then every
# byte value in a scattered order, again and again.
mixed_bytes() {  # [COUNT]
    local i byte out="23247d2a00ff"
    for ((i = 6; i < ${1:-1500}; i++)); do
        printf -v byte '%02x' $(((i * 167 + 13) & 255))
        out+=$byte
    done
    echo "$out"
}

# ------------------------------------------------------------ one server

# Starts the server: 77 when it cannot be had here, 1 when it did not start.
start_or_skip() {
    if ! server_start; then
        if [ "$server_kind" = missing ]; then
            echo "SKIP  $server ($mode): $server_note"
            return 77
        fi
        fail "server start" "$server_note"
        return 1
    fi
    pass "server start (port $server_port)"
}

hex8() { printf '%08x' "$((16#$1))"; }

run_server() {
    local boards=$build/demo/boards symbols tick compute counter spare reference pc c1 c2 mismatches
    case $server in
    lm3s6965evb) elf=$build/demo/demo_firmware.elf ;;
    qemu-user | gdbserver | gdbserver-tcp) elf=$boards/demo_linux.elf ;;
    gdbserver-threads) elf=$boards/demo_threads.elf ;;
    mgba) elf=$boards/gba.elf ;;
    desmume) elf=$boards/nds.elf ;;
    *) elf=$boards/$server.elf ;;
    esac
    symbols=${elf%.elf}.sym

    start_or_skip || return

    tick=$(qmx_symbol "$symbols" demo_tick)
    compute=$(qmx_symbol "$symbols" demo_compute)
    counter=$(qmx_symbol "$symbols" tick_count)
    if grep -q ' spare_ram$' "$symbols"; then
        spare=$(qmx_symbol "$symbols" spare_ram)
    else
        spare=$(printf '%x' $((((16#$(qmx_symbol "$symbols" _bss_end)) + 0x1ff) & ~0xff)))
    fi

    # gdb's reference, checking the server on the way.
    gdb_reference
    grep -q '^@@end' "$QMX_TMP/gdb.out" ||
        fail "gdb reference run" "$(tail -n 3 "$QMX_TMP/gdb.out" | tr '\n' ' ')"
    if [ "$server" != qemu-user ]; then
        [ -n "$(gdb_value interrupted)" ] && pass "gdb: interrupt ends a free run" ||
            fail "gdb: interrupt ends a free run"
    fi
    c1=$(gdb_value hit1) c2=$(gdb_value hit2)
    if [ -n "$c1" ] && [ "$c2" = "$((c1 + 1))" ] 2>/dev/null; then
        pass "gdb: continue from the breakpoint counts one more ($c1, $c2)"
    else
        fail "gdb: continue from the breakpoint counts one more" "$c1, $c2"
    fi
    # demo_threads runs the demo loop in its second thread: the hit is
    # there, not in the thread gdbserver started with.
    if [ "$server" = gdbserver-threads ]; then
        expect "gdb: the breakpoint stops the second thread" "$(gdb_value thread)" 2
    fi
    local stepi_pc
    stepi_pc=$(gdb_registers stepped | sed -n 's/^15=//p')
    [ -n "$stepi_pc" ] && [ "$stepi_pc" != "$(hex8 "$tick")" ] && pass "gdb: stepi from demo_tick (pc $stepi_pc)" ||
        fail "gdb: stepi from demo_tick" "pc '$stepi_pc'"
    if fresh_instance; then
        reference=regs0
        if ! server_next; then
            fail "second server start" "$server_note"
            return 1
        fi
    else
        reference=stepped
    fi
    gdb_registers "$reference" >"$QMX_TMP/gdb.regs"
    expect "gdb: r0-r15 and the status register shown" "$(wc -l <"$QMX_TMP/gdb.regs")" 17

    # The session.
    local settings=$QMX_TMP/settings.ini
    printf '[main]\r\ngsaddr=127.0.0.1:%s\r\niftype=SWD\r\n' "$server_port" >"$settings"
    host_broken=
    qmx_host_start "$mode" "$build" "$settings"
    if ! cmd_ok open 30 open; then
        host_broken="open failed"
    fi

    host_cmd 10 regs 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16
    printf '%s\n' "${QMX_LINES[@]}" | sed -n 's/^r\([0-9]*\)=0x/\1=/p' | sort -n >"$QMX_TMP/host.regs"
    mismatches=$(diff "$QMX_TMP/gdb.regs" "$QMX_TMP/host.regs" | sed -n 's/^> //p' | tr '\n' ' ')
    if [ "$QMX_RESULT" = 0 ] && [ -z "$mismatches" ]; then
        pass "registers r0-r15 and status equal gdb's"
    else
        fail "registers r0-r15 and status equal gdb's" \
            "result $QMX_RESULT; differing (qmxhost): ${mismatches:-none}; gdb: $(grep -E '^1[3-6]=' "$QMX_TMP/gdb.regs" | tr '\n' ' ')"
    fi

    host_cmd 10 read "$compute" 64
    expect "64 known bytes at demo_compute" "$QMX_RESULT ${QMX_LINES[0]:-}" "0 $(hex8 "$compute"): $(elf_bytes "$compute")"

    local data
    data=$(mixed_bytes)
    cmd_ok "binary write of 1500 bytes starting with # \$ } * 00 ff" 20 write "$spare" "$data"
    host_cmd 20 read "$spare" 1500
    expect "the 1500 bytes read back" "$QMX_RESULT $(qmx_host_block "$(hex8 "$spare")")" "0 $data"
    # A block of several requests on every server (its packet size at most
    # 16 KiB), so that it goes with requests in flight.
    data=$(mixed_bytes 8192)
    cmd_ok "write of 8 KiB in several requests" 20 write "$spare" "$data"
    host_cmd 20 read "$spare" 8192
    expect "the 8 KiB read back" "$QMX_RESULT $(qmx_host_block "$(hex8 "$spare")")" "0 $data"

    local saved
    saved=$(host_reg 12)
    cmd_ok "register r12 written" 10 setreg 12 a5c3e1f7
    expect "register r12 read back" "$(host_reg 12)" a5c3e1f7
    [ -n "$saved" ] && host_cmd 10 setreg 12 "$saved"

    host_cmd 10 break "$tick"
    expect "breakpoint at demo_tick" "$QMX_RESULT ${QMX_LINES[0]:-}" "0 placed=0x$(hex8 "$tick")"
    cmd_ok "run to the breakpoint" 30 run
    expect "stopped at demo_tick" "$(host_reg 15)" "$(hex8 "$tick")"
    c1=$(host_word "$counter")
    cmd_ok "second run from the breakpoint" 30 run
    expect "stopped at demo_tick again" "$(host_reg 15)" "$(hex8 "$tick")"
    c2=$(host_word "$counter")
    expect "tick_count after the second run" "$c2" "$((${c1:-0} + 1))"

    cmd_ok "step from demo_tick" 10 step
    expect "step lands where gdb's stepi does" "$(host_reg 15)" "$stepi_pc"
    cmd_ok "clear the breakpoint" 10 clear "$tick"

    if [ "$server" = qemu-user ]; then
        exempt "run and halt" "the user-mode stub reads nothing while the program runs"
        exempt "monitor command" "the user-mode stub has none"
    else
        host_send "run &"
        # A halt before the run has begun would be lost.
        if qmx_host_await_run 20 "$counter"; then pass "the run begins"; else fail "the run begins" "$QMX_HOST_ERROR"; fi
        cmd_ok "halt during a run" 10 halt
        cmd_ok "the run ends halted" 20 wait
        local monitor="info version"
        case $server in gdbserver | gdbserver-tcp) monitor=help ;; esac
        cmd_ok "monitor $monitor" 10 monitor "$monitor"
    fi
    cmd_ok close 20 close
    qmx_host_stop
    expect "qmxhost exit status" "$QMX_HOST_STATUS" 0
    server_stop
    return 0
}

# ------------------------------------------------------------ a program that ends

# The line of QMX_LINES that begins with the text, without "ListWin: ".
host_message() {
    local line
    for line in "${QMX_LINES[@]}"; do
        case $line in "ListWin: $1"*) echo "${line#ListWin: }"; return 0 ;; esac
    done
    return 1
}

# gdbserver with demo_exit (exits with code 7) or demo_killed (kills itself
# with SIGKILL): gdb's "continue" tells how the program ended; the session
# must end its run with the same words, refuse the next run and step at once
# (the server is still there to answer the reads after them, which fail as
# it refuses them), and close.
run_end_server() {
    local symbols said gdb_end code gdb_said
    elf=$build/demo/boards/demo_${server#gdbserver-}.elf
    symbols=${elf%.elf}.sym
    start_or_skip || return

    {
        echo 'set pagination off'
        echo 'set confirm off'
        echo 'echo @@regs0\n'
        echo 'info registers'
        echo 'continue'
        echo 'echo @@end\n'
    } >"$QMX_TMP/gdb.script"
    timeout 120 gdb-multiarch -batch -nx -ex "target remote 127.0.0.1:$server_port" -x "$QMX_TMP/gdb.script" \
        "$elf" </dev/null >"$QMX_TMP/gdb.out" 2>&1
    gdb_end=$(grep -E 'exited with code|exited normally|terminated with signal' "$QMX_TMP/gdb.out" | head -n 1)
    case $gdb_end in
    *"exited with code "*)
        code=$(printf '%s\n' "$gdb_end" | sed -n 's/.*exited with code \([0-7]*\).*/\1/p')
        gdb_said="exited with code $((8#$code))"
        ;;
    *"exited normally"*) gdb_said="exited with code 0" ;;
    *"terminated with signal "*)
        gdb_said="($(printf '%s\n' "$gdb_end" | sed -n 's/.*terminated with signal \(SIG[A-Z0-9]*\).*/\1/p'))"
        ;;
    *)
        fail "gdb: the program ends" "$(tail -n 3 "$QMX_TMP/gdb.out" | tr '\n' ' ')"
        return 1
        ;;
    esac
    pass "gdb: the program ends ($gdb_end)"
    gdb_registers regs0 >"$QMX_TMP/gdb.regs"
    if ! server_next; then
        fail "second server start" "$server_note"
        return 1
    fi

    local settings=$QMX_TMP/settings.ini
    printf '[main]\r\ngsaddr=127.0.0.1:%s\r\n' "$server_port" >"$settings"
    host_broken=
    qmx_host_start "$mode" "$build" "$settings"
    cmd_ok open 30 open || host_broken="open failed"
    host_cmd 10 regs 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16
    printf '%s\n' "${QMX_LINES[@]}" | sed -n 's/^r\([0-9]*\)=0x/\1=/p' | sort -n >"$QMX_TMP/host.regs"
    if [ "$QMX_RESULT" = 0 ] && diff -q "$QMX_TMP/gdb.regs" "$QMX_TMP/host.regs" >/dev/null; then
        pass "registers at the start equal gdb's"
    else
        fail "registers at the start equal gdb's" "$(diff "$QMX_TMP/gdb.regs" "$QMX_TMP/host.regs" | tr '\n' ' ')"
    fi
    local tick
    tick=$(qmx_symbol "$symbols" demo_tick)
    host_cmd 10 read "$tick" 64
    expect "64 known bytes at demo_tick" "$QMX_RESULT ${QMX_LINES[0]:-}" "0 $(hex8 "$tick"): $(elf_bytes "$tick")"

    cmd_ok "run to the program's end" 60 run
    said=$(host_message "The program ") || said=
    case $said in
    *"$gdb_said"*) pass "the end as gdb tells it: $said" ;;
    *) fail "the end as gdb tells it" "got '$said', gdb: '$gdb_end'" ;;
    esac

    host_cmd 10 time run
    expect "a second run fails" "$QMX_RESULT" 266
    said=$(host_message "The program has ended") || said=
    [ -n "$said" ] && pass "the refusal says why: $said" || fail "the refusal says why" "${QMX_LINES[*]}"
    local us
    us=$(qmx_time_us) || us=
    [ -n "$us" ] && [ "$us" -lt 1000000 ] && pass "refused at once (${us} us)" || fail "refused at once" "${us:-?} us"
    host_cmd 10 step
    expect "a step fails" "$QMX_RESULT" 267
    host_message "The program has ended" >/dev/null && pass "the step's refusal says why" ||
        fail "the step's refusal says why" "${QMX_LINES[*]}"
    # The server, never asked to resume, still answers: reads fail as it
    # refuses them, within a reply time.
    host_cmd 10 time read "$tick" 4
    expect "a read after the end returns" "$QMX_RESULT" 0
    host_message "0x$(printf '%x' "$((16#$tick))"), ReadMem Error!" >/dev/null && pass "the read fails as refused" ||
        fail "the read fails as refused" "${QMX_LINES[*]}"
    us=$(qmx_time_us) || us=
    [ -n "$us" ] && [ "$us" -lt 1000000 ] && pass "the server answers the read (${us} us)" ||
        fail "the server answers the read" "${us:-?} us"
    host_cmd 10 regs 15
    expect "a register read after the end fails" "$QMX_RESULT" 263
    cmd_ok close 20 close
    qmx_host_stop
    expect "qmxhost exit status" "$QMX_HOST_STATUS" 0
    server_stop
    return 0
}

# ------------------------------------------------------------ all servers

counts=$(mktemp -d "${TMPDIR:-/tmp}/servers-e2e.XXXXXX")
trap 'rm -rf "$counts"' EXIT
overall=0
any_ran=
for server in "${servers[@]}"; do
    (
        # Each server in a subshell of its own: its own scratch folder and
        # clean-up, whatever happens to it.
        qmx_init
        # qmx_cleanup ends with the status it finds in $?.
        trap 'status=$?; server_stop; (exit $status); qmx_cleanup' EXIT
        case $server in
        gdbserver-exit | gdbserver-killed) run_end_server ;;
        *) run_server ;;
        esac
        status=$?
        [ $status -eq 0 ] && [ $failed -gt 0 ] && status=1
        [ $status -eq 77 ] || echo "$passed $failed" >"$counts/$server"
        exit $status
    )
    case $? in
    0) any_ran=1 ;;
    77) ;;
    *)
        any_ran=1
        overall=1
        ;;
    esac
done
total_passed=0
total_failed=0
for server in "${servers[@]}"; do
    [ -f "$counts/$server" ] || continue
    read -r p f <"$counts/$server"
    echo "== $server ($mode): $p checks passed, $f failed"
    total_passed=$((total_passed + p))
    total_failed=$((total_failed + f))
done
echo "servers e2e ($mode): $total_passed passed, $total_failed failed"
[ -n "$any_ran" ] || exit 77
exit $overall
