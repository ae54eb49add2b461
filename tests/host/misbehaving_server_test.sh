#!/bin/bash
# qmxhost with the shipped driver against a scripted server that misbehaves
# (tests/host/scripted_server.cpp): each scenario shows a sound result within
# bounds written in units of the reply time-out T, which the test scales down
# for the driver (QMX_GDB_TEST_REPLY_TIMEOUT_MS) and the server alike.
#
#   misbehaving_server_test.sh BIN_DIR WORK_DIR [WINE_RUN PREFIX] [-- SCENARIO...]
#
# With WINE_RUN and PREFIX the Windows build's programs run under Wine.
# Without scenarios every one of the default list runs, one after the other.
set -u
bin=$1 work=$2
shift 2
wine_run= prefix=
if [ $# -ge 2 ] && [ "$1" != -- ]; then
    wine_run=$1 prefix=$2
    shift 2
fi
[ "${1:-}" = -- ] && shift
mkdir -p "$work"
failed=0 passed=0
exe=
[ -n "$wine_run" ] && exe=.exe

# T, and the time the scheduling of a loaded machine may add to any bound.
T=${QMX_GDB_TEST_REPLY_TIMEOUT_MS:-200}
export QMX_GDB_TEST_REPLY_TIMEOUT_MS=$T
slack_ms=500
# How long a state is waited for before the scenario fails.
deadline_s=30

fail() { echo "FAILED: $scenario: $*"; failed=$((failed + 1)); }
pass() { passed=$((passed + 1)); }

native_path() {
    if [ -n "$wine_run" ]; then printf 'Z:%s' "$1" | tr / '\\'; else printf '%s' "$1"; fi
}
program() {  # the command line of a built program
    if [ -n "$wine_run" ]; then echo "$wine_run" "$prefix" "$bin/$1$exe"; else echo "$bin/$1$exe"; fi
}

# await FILE TEXT [COUNT]: true once the file holds COUNT (default 1) lines
# that contain TEXT, false when the deadline passes first.
await() {
    local end=$((SECONDS + deadline_s))
    while [ "$({ tr -d '\r' <"$1"; } 2>/dev/null | grep -cF -- "$2")" -lt "${3:-1}" ]; do
        [ "$SECONDS" -lt "$end" ] || return 1
        sleep 0.05
    done
}

# run SCENARIO < QMXHOST_LINES: sets $out (qmxhost's output) and $server
# (the server's log), both without CR. The lines go to qmxhost one after the
# other; a line "await-server TEXT" is no command: it waits until qmxhost has
# answered every command before it and the server's log shows TEXT.
run() {
    scenario=$1
    local lines=$work/$scenario.qmx settings=$work/$scenario.settings port= spid hpid line sent=0
    cat >"$lines"
    rm -f "$work/$scenario.server" "$work/$scenario.out" "$work/$scenario.in"
    # shellcheck disable=SC2046
    $(program qmx_scripted_server) "${server_args[@]:-$scenario}" >"$work/$scenario.server" 2>&1 &
    spid=$!
    out= server=
    if ! await "$work/$scenario.server" "port "; then
        fail "the server did not start: $(cat "$work/$scenario.server")"
        kill "$spid" 2>/dev/null
        wait "$spid" 2>/dev/null
        return
    fi
    port=$(sed -n 's/^port \([0-9]*\).*/\1/p' "$work/$scenario.server" | head -n 1)
    printf '[main]\r\ngsaddr=127.0.0.1:%s\r\n%s' "$port" "${settings_extra:-}" >"$settings"
    mkfifo "$work/$scenario.in"
    # shellcheck disable=SC2046
    timeout 40 $(program qmxhost) --settings "$(native_path "$settings")" \
        <"$work/$scenario.in" >"$work/$scenario.out" 2>&1 &
    hpid=$!
    exec 3>"$work/$scenario.in"
    while IFS= read -r line; do
        case $line in
        await-server\ *)
            if ! await "$work/$scenario.out" "= " "$sent" || ! await "$work/$scenario.server" "${line#await-server }"; then
                fail "no '${line#await-server }' from the server within ${deadline_s} s"
                break
            fi
            ;;
        *)
            printf '%s\n' "$line" >&3
            sent=$((sent + 1))
            ;;
        esac
    done <"$lines"
    exec 3>&-
    wait "$hpid"
    host_status=$?
    wait "$spid"
    out=$(tr -d '\r' <"$work/$scenario.out")
    server=$(tr -d '\r' <"$work/$scenario.server")
    # A session that ends in a crash or a hang is a failure, whatever it printed.
    if [ "$host_status" -ne 0 ]; then
        fail "qmxhost ended with status $host_status; its output:"
        sed 's/^/    /' "$work/$scenario.out" | head -n 100
    fi
    # Every timed operation within its bound: 6 T unless the scenario says.
    local t bound_ms=${time_bound_ms:-$((6 * T))}
    for t in $(printf '%s\n' "$out" | sed -n 's/^time_us=//p'); do
        [ "$t" -le $(((bound_ms + slack_ms) * 1000)) ] || fail "an operation took $t us, bound $bound_ms ms (T = $T ms)"
    done
}

has() { printf '%s\n' "$out" | grep -qxF -- "$1" && pass || fail "no line '$1' in: $(printf '%s' "$out" | tr '\n' '|')"; }
lacks() { printf '%s\n' "$out" | grep -qF -- "$1" && fail "'$1' in: $(printf '%s' "$out" | tr '\n' '|')" || pass; }
contains() { printf '%s\n' "$out" | grep -qF -- "$1" && pass || fail "no '$1' in: $(printf '%s' "$out" | tr '\n' '|')"; }
requests() {  # the requests the server saw, one a line, after qSupported
    printf '%s\n' "$server" | sed -n 's/^request //p' | sed 1d
}
requests_are() {
    local got
    got=$(requests | tr '\n' ' ')
    [ "$got" = "$1 " ] && pass || fail "requests '$got', expected '$1 '"
}
took_at_most() {  # the Nth time_us (1-based) at most TS tenths of T (and the slack)
    local t bound=$((($2 * T) / 10 + slack_ms))
    t=$(printf '%s\n' "$out" | sed -n 's/^time_us=//p' | sed -n "$1p")
    [ -n "$t" ] && [ "$t" -le $((bound * 1000)) ] && pass ||
        fail "operation $1 took ${t:-?} us, bound $2/10 T + $slack_ms ms = $bound ms"
}

# ---------------------------------------------------------------- scenarios

# A textual error reply and text in place of data fail the block.
bad_memory_reply() {
    run "$1" <<'EOF'
open
time read 20000000 4
close
EOF
    contains "0x20000000, ReadMem Error!"
    has "20000000: eeeeeeee"
}
scenario_textual_error() { bad_memory_reply textual-error; }
scenario_not_hex() { bad_memory_reply not-hex; }

# A legal partial reply is continued from where it ended.
scenario_partial() {
    run partial <<'EOF'
open
read 20000000 8
close
EOF
    has "20000000: 0001020304050607"
    lacks "ReadMem Error!"
    requests_are "? m20000000,8 m20000002,6 k"
}

# "Z0" never answered: 148 after three reply time-outs, no fallback to
# memory; the server's breakpoint is removed before the next request, and
# the next "Z0" is sent again; the close removes the breakpoint that second
# one placed.
scenario_z0_never() {
    run z0-never <<'EOF'
open
time break 8000200
break 8000200
close
EOF
    has "= 148"
    took_at_most 1 30
    has "placed=0x08000200"
    requests_are "? Z0,8000200,4 z0,8000200,4 Z0,8000200,4 z0,8000200,4 k"
}

# "Z0" answered after the driver gave up: once the late reply is drained,
# "z0" for it.
scenario_z0_late() {
    run z0-late <<'EOF'
open
time break 8000200
await-server late reply sent
read 20000000 4
close
EOF
    has "= 148"
    has "20000000: 00010203"
    requests_are "? Z0,8000200,4 z0,8000200,4 m20000000,4 k"
}

# A memory reply that comes after the driver gave its read up, and after the
# next read's request went out: that read must fail or show its own bytes,
# never the late reply's.
scenario_late_read() {
    run late-read <<'EOF'
open
time read 20000000 4
read 20000010 4
read 20000020 4
close
EOF
    contains "0x20000000, ReadMem Error!"
    lacks "20000010: 00010203"
    lacks "20000020: 10111213"
}

# "z0" never answered: 265 and the entry kept, so that a second clear
# removes it.
scenario_remove_never() {
    run remove-never <<'EOF'
open
break 8000200
time clear 8000200
clear 8000200
close
EOF
    has "= 265"
    took_at_most 1 30
    requests_are "? Z0,8000200,4 z0,8000200,4 z0,8000200,4 k"
}

# An upper-case image whose first digit is 'E' is an image.
scenario_upper_image() {
    run upper-image <<'EOF'
open
regs 0 1 15
close
EOF
    has "r0=0x000000e1"
    has "r15=0x08000131"
    lacks "FetchReg Error!"
}

# A byte every T/2 in place of the acknowledgement or the reply: the
# time-outs hold.
stray_bytes() {
    run "$1" <<'EOF'
open
time read 20000000 4
close
EOF
    contains "0x20000000, ReadMem Error!"
    took_at_most 1 41
}
scenario_strays_for_ack() { stray_bytes strays-for-ack; }
scenario_strays_for_reply() { stray_bytes strays-for-reply; }

# A damaged stop reply gets '-' at once; the repeat ends the run.
scenario_damaged_stop() {
    run damaged-stop <<'EOF'
open
time run
close
EOF
    took_at_most 1 10
    printf '%s\n' "$server" | grep -qx 'naks 1' && pass || fail "the server saw no single '-': $(printf '%s' "$server" | tr '\n' '|')"
}

# A stop reply in place of the step's acknowledgement is not the step's
# reply (a frame before a request's '+' answers an earlier request): the
# step fails after the acknowledgement wait, and is sent once.
scenario_step_no_ack() {
    run step-no-ack <<'EOF'
open
time step
close
EOF
    took_at_most 1 15
    printf '%s\n' "$out" | grep -q '^ListWin: Step Error!' && pass || fail "the step did not fail: $out"
    [ "$(requests | grep -c '^vCont;s')" -eq 1 ] && pass || fail "steps sent: $(requests | tr '\n' ' ')"
}

# A stall of 5 T in the middle of the first "g" reply: that call fails; no
# later call passes another request's reply off as its own.
scenario_stall() {
    run stall <<'EOF'
open
time regs 15
read 20000000 8
regs 15
read 20000000 8
regs 15
read 20000000 8
close
EOF
    has "= 263"
    # Each "regs" that reports success shows the right pc.
    local pc line
    for pc in $(printf '%s\n' "$out" | awk '/^r15=/ { pc = substr($0, 5) } /^= / && pc != "" { print pc "," $2; pc = "" }'); do
        case $pc in
        *,0) [ "${pc%,0}" = 0x08000131 ] && pass || fail "pc read as ${pc%,0} with success" ;;
        *) pass ;;
        esac
    done
    for line in $(printf '%s\n' "$out" | sed -n 's/^20000000: //p'); do
        [ "$line" = 0001020304050607 ] || [ "$line" = eeeeeeeeeeeeeeee ] && pass || fail "memory read as $line"
    done
    [ "$(printf '%s\n' "$out" | sed -n 's/^20000000: //p' | tail -n 1)" = 0001020304050607 ] && pass ||
        fail "the last read was not right: $(printf '%s' "$out" | tr '\n' '|')"
}

# A block that wraps past 0xFFFFFFFF is refused; nothing is sent.
scenario_wrap() {
    run wrap <<'EOF'
open
write fffffff0 000102030405060708090a0b0c0d0e0f1011121314151617
close
EOF
    contains "Memory block wraps past 0xFFFFFFFF, not written"
    contains "0xfffffff0, WriteMem Error!"
    requests_are "? k"
}

# "PacketSize" below 64: no request larger than announced.
scenario_small_packets() {
    run small-packets <<'EOF'
open
read 20000000 0x20
write 20000100 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
close
EOF
    has "20000000: 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    lacks "Error!"
    printf '%s\n' "$server" | grep -qx 'largest \([0-9]\|[12][0-9]\|3[0-2]\)' && pass ||
        fail "a frame larger than 32 bytes: $(printf '%s\n' "$server" | grep largest)"
}

scenario_tiny_packets() {
    run tiny-packets <<'EOF'
open
read 20000000 4
close
EOF
    contains "Request larger than the server's packet size, not sent"
    contains "0x20000000, ReadMem Error!"
    requests_are "? k"
}

# qSupported answered empty, or with no feature list: GDB's defaults, said
# in the output window; requests of at most 399 bytes.
qsupported_defaults() {
    run "$1" <<'EOF'
open
read 20000000 0x200
close
EOF
    has "= 0"
    contains "assuming GDB's defaults: packets of at most 399 bytes, no optional features"
    requests_are "? m20000000,c7 m200000c7,c7 m2000018e,72 k"
}
scenario_qsupported_empty() { qsupported_defaults qsupported-empty; }
scenario_qsupported_unknown() {
    qsupported_defaults qsupported-unknown
    contains 'qSupported: reply "hello" is no feature list'
}

# The program ends during the first run: the run returns with the end in the
# output window; a second run and a step fail at once and send nothing;
# reads fail as the server refuses them; the close works.
program_ends() {
    run "$1" <<'EOF'
open
run
run
step
read 20000000 4
regs 15
close
EOF
    has "ListWin: The program $2"
    [ "$(printf '%s\n' "$out" | grep -c -- "^ListWin: The program has ended: it $2. Close the session and open it again")" -eq 2 ] &&
        pass || fail "two refusals: $(printf '%s' "$out" | tr '\n' '|')"
    [ "$(printf '%s\n' "$out" | grep '^= ' | tr '\n' ' ')" = "= 0 = 0 = 266 = 267 = 0 = 263 = 0 " ] && pass ||
        fail "results: $(printf '%s\n' "$out" | grep '^= ' | tr '\n' ' ')"
    contains "0x20000000, ReadMem Error!"
    requests_are "? vCont? vCont;c m20000000,4 Hg1 g k"
}
scenario_exits() { program_ends exits "exited with code 7"; }
scenario_killed() { program_ends killed "was terminated by signal 9 (SIGKILL)"; }

# "M" answered with an empty reply: what reads back as written is written,
# anything else fails the write.
scenario_m_empty() {
    run m-empty <<'EOF'
open
write 20000010 10111213
write 20000010 ffffffff
close
EOF
    [ "$(printf '%s\n' "$out" | grep '^= ' | tr '\n' ' ')" = "= 0 = 0 = 0 = 0 " ] && pass ||
        fail "results: $(printf '%s\n' "$out" | grep '^= ' | tr '\n' ' ')"
    [ "$(printf '%s\n' "$out" | grep -c 'WriteMem Error!')" -eq 1 ] && pass || fail "one failed write: $(printf '%s' "$out" | tr '\n' '|')"
    contains "0x20000010, WriteMem Error!"
    requests_are "? X20000010,0: M20000010,4:10111213 m20000010,4 M20000010,4:ffffffff m20000010,4 k"
}

# ---------------------------------------------------------------- stale replies
#
# A server that is slow or goes wrong once (qmx_scripted_server imperfect):
# the operation returns 0 with the bytes a sound server gives, or fails with
# its message ("... Mem Error!", with 0 as the host is told), never other
# bytes without a word; a read elsewhere afterwards shows
# the link in step; and the operation ends within its bound.

# 14 requests in the server's 0x100-byte packets: 128 bytes a read, 120 a write.
read_bytes=$((14 * 128))
write_bytes=$((14 * 120))

write_pattern() {  # N bytes as hex, unlike the server's own memory
    awk -v n="$1" 'BEGIN { s = 7; for (i = 0; i < n; i++) { s = (s * 75 + 74) % 65537; printf "%02x", s % 256 } }'
}

# imperfect CASE SLOT OP PIPELINE MUST_SUCCEED SERVER_MS
#   SLOT: the memory address (counted from 0) the fault strikes
#   OP: read, read4 or write; SERVER_MS: the server's own time for it
imperfect() {
    local name=$1 slot=$2 op=$3 pipeline=$4 must=$5 server_ms=$6 command= data= result bytes got memory
    case $op in
    read) command="read 20000000 $(printf '0x%x' "$read_bytes")" ;;
    read4) command="read 20000000 4" ;;
    write)
        data=$(write_pattern "$write_bytes")
        command="write 20000000 $data"
        ;;
    esac
    local server_args=(imperfect "$name" "$slot") settings_extra="pipeline=$pipeline"$'\r\n'
    local time_bound_ms=$((server_ms + 12 * T))
    run "stale-$name-$slot-$op-p$pipeline" <<EOF
open
time $command
read 20001f00 16
close
EOF
    local results=()
    read -r -a results <<<"$(printf '%s\n' "$out" | sed -n 's/^= //p' | tr '\n' ' ')"
    result=${results[1]:-none}
    memory=$(printf '%s\n' "$server" | sed -n 's/^memory //p')
    # A block that fails is said in the output window; the call still
    # returns 0.
    if [ "$result" = 0 ] && printf '%s\n' "$out" | grep -q 'Mem Error!'; then
        result=failed
    fi
    if [ "$result" = 0 ]; then
        case $op in
        write)
            got=$(printf '%s\n' "$server" | sed -n 's/^after //p')
            [ "${got:0:${#data}}" = "$data" ] && pass || fail "the write returned 0, the server holds other bytes"
            ;;
        *)
            bytes=4
            [ "$op" = read ] && bytes=$read_bytes
            got=$(printf '%s\n' "$out" | sed -n 's/^20000000: //p')
            [ "$got" = "${memory:0:$((2 * bytes))}" ] && pass || fail "the read returned 0 with other bytes"
            ;;
        esac
    elif [ "$must" = 1 ]; then
        fail "the $op failed ($result): $(printf '%s' "$out" | tr '\n' '|' | cut -c1-400)"
    else
        case $op in
        write) contains "WriteMem Error!" ;;
        *) contains "ReadMem Error!" ;;
        esac
    fi
    [ "${results[2]:-}" = 0 ] && [ "$(printf '%s\n' "$out" | sed -n 's/^20001f00: //p')" = "${memory:$((2 * 0x1f00)):32}" ] &&
        pass || fail "the next read was not in step: $(printf '%s' "$out" | tr '\n' '|' | cut -c1-400)"
    [ "$name" = acks-on-receipt ] || { printf '%s\n' "$server" | grep -qx 'struck 1' && pass || fail "the fault never struck"; }
}

# imperfect_each CASE MUST_SUCCEED SERVER_MS OP:SLOT...: every operation,
# pipelined and one request at a time (SERVER_MS doubled when pipelined: a
# pipeline that stops sends the rest one at a time).
imperfect_each() {
    local name=$1 must=$2 server_ms=$3 item p
    shift 3
    for item in "$@"; do
        for p in 1 0; do
            imperfect "$name" "${item#*:}" "${item%%:*}" "$p" "$must" $((server_ms * (1 + p)))
        done
    done
}

# A reply just past T (still the reply) or far past it (given up), each
# followed by a copy that the server sends unasked.
scenario_stale_late_copy_near() { imperfect_each late-copy-near 1 $((T * 11 / 10)) read:0 read4:0 write:0; }
scenario_stale_late_copy_far() { imperfect_each late-copy-far 0 $((T * 7 / 2)) read:5 read4:0 write:5; }
# A damaged reply refused, repeated by a server that answers every '-' with
# the last packet it sent.
scenario_stale_nak_repeat() { imperfect_each nak-repeat 1 0 read:5 read4:0; }
# The last reply of a block, or a 4-byte read's reply, sent twice.
scenario_stale_dup_last() { imperfect_each dup 1 0 read:13 write:13; }
scenario_stale_dup_small() { imperfect_each dup 1 0 read4:0; }
# 150 ms a reply, and a '-', a lost reply or an error reply at the first,
# a middle and the last request of a transfer (the window's slots are the
# protocol tests' with a window of their choosing: tests/rsp).
slow_server() { imperfect_each "slow-$1" "$2" $((150 * 16)) read:0 read:6 write:6 write:13; }
scenario_stale_slow_nak() { slow_server nak 1; }
scenario_stale_slow_lost() { slow_server lost 0; }
scenario_stale_slow_error() { slow_server error 0; }
# '+' for each request on arrival, the reply 0.9 T later: a sound server.
scenario_stale_acks_on_receipt() { imperfect_each acks-on-receipt 1 $((T * 9 / 10 * 16)) read:0 write:0 read4:0; }

# ---------------------------------------------------------------- main

all=(textual-error not-hex partial z0-never z0-late late-read remove-never upper-image strays-for-ack strays-for-reply
     damaged-stop step-no-ack stall wrap small-packets tiny-packets qsupported-empty
     qsupported-unknown exits killed m-empty stale-late-copy-near stale-late-copy-far stale-nak-repeat
     stale-dup-last stale-dup-small stale-slow-nak stale-slow-lost stale-slow-error stale-acks-on-receipt)
selected=("$@")
[ ${#selected[@]} -gt 0 ] || selected=("${all[@]}")
for name in "${selected[@]}"; do
    if ! declare -F "scenario_${name//-/_}" >/dev/null; then
        scenario=$name
        fail "no such scenario"
        continue
    fi
    "scenario_${name//-/_}"
done

echo "misbehaving server (${selected[*]}; T = $T ms): $passed passed, $failed failed"
[ "$failed" -eq 0 ]
