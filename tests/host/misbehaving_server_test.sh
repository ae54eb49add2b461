#!/bin/bash
# qmxhost with the shipped driver against a scripted server that misbehaves
# (tests/host/scripted_server.cpp): each scenario shows a sound result, and
# no operation takes more than 6 s.
#
#   misbehaving_server_test.sh BIN_DIR WORK_DIR [WINE_RUN PREFIX]
#
# With WINE_RUN and PREFIX the Windows build's programs run under Wine.
set -u
bin=$1 work=$2
wine_run=${3:-} prefix=${4:-}
mkdir -p "$work"
failed=0 passed=0
exe=
[ -n "$wine_run" ] && exe=.exe

fail() { echo "FAILED: $scenario: $*"; failed=$((failed + 1)); }
pass() { passed=$((passed + 1)); }

native_path() {
    if [ -n "$wine_run" ]; then printf 'Z:%s' "$1" | tr / '\\'; else printf '%s' "$1"; fi
}
program() {  # the command line of a built program
    if [ -n "$wine_run" ]; then echo "$wine_run" "$prefix" "$bin/$1$exe"; else echo "$bin/$1$exe"; fi
}

# run SCENARIO < QMXHOST_SCRIPT: sets $out (qmxhost's output) and $server
# (the server's log), both without CR.
run() {
    scenario=$1
    local script=$work/$scenario.qmx settings=$work/$scenario.settings port= spid i
    cat >"$script"
    rm -f "$work/$scenario.server"
    # shellcheck disable=SC2046
    $(program qmx_scripted_server) "$scenario" >"$work/$scenario.server" 2>&1 &
    spid=$!
    for i in $(seq 300); do
        port=$(sed -n 's/^port \([0-9]*\).*/\1/p' "$work/$scenario.server" 2>/dev/null)
        [ -n "$port" ] && break
        sleep 0.1
    done
    if [ -z "$port" ]; then
        fail "the server did not start"
        kill "$spid" 2>/dev/null
        out= server=
        return
    fi
    printf '[main]\r\ngsaddr=127.0.0.1:%s\r\n' "$port" >"$settings"
    # shellcheck disable=SC2046
    timeout 120 $(program qmxhost) --settings "$(native_path "$settings")" --script "$(native_path "$script")" \
        >"$work/$scenario.out" 2>&1 </dev/null
    wait "$spid"
    out=$(tr -d '\r' <"$work/$scenario.out")
    server=$(tr -d '\r' <"$work/$scenario.server")
    # Every timed operation within 6 s.
    local t
    for t in $(printf '%s\n' "$out" | sed -n 's/^time_us=//p'); do
        [ "$t" -le 6000000 ] || fail "an operation took $t us"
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
took_at_most() {  # the Nth time_us (1-based) at most MS milliseconds
    local t
    t=$(printf '%s\n' "$out" | sed -n 's/^time_us=//p' | sed -n "$1p")
    [ -n "$t" ] && [ "$t" -le $(($2 * 1000)) ] && pass || fail "operation $1 took ${t:-?} us, bound $2 ms"
}

# A textual error reply and text in place of data fail the block.
for s in textual-error not-hex; do
    run "$s" <<'EOF'
open
time read 20000000 4
close
EOF
    contains "0x20000000, ReadMem Error!"
    has "20000000: eeeeeeee"
done

# A legal partial reply is continued from where it ended.
run partial <<'EOF'
open
read 20000000 8
close
EOF
has "20000000: 0001020304050607"
lacks "ReadMem Error!"
requests_are "? m20000000,8 m20000002,6 k"

# "Z0" never answered: 148, no fallback to memory; the server's breakpoint
# is removed before the next request, and the next "Z0" is sent again; the
# close removes the breakpoint that second one placed.
run z0-never <<'EOF'
open
time break 8000200
break 8000200
close
EOF
has "= 148"
took_at_most 1 3500
has "placed=0x08000200"
requests_are "? Z0,8000200,4 z0,8000200,4 Z0,8000200,4 z0,8000200,4 k"

# "Z0" answered too late: once the late reply is drained, "z0" for it.
run z0-late <<'EOF'
open
time break 8000200
sleep 1500
read 20000000 4
close
EOF
has "= 148"
has "20000000: 00010203"
requests_are "? Z0,8000200,4 z0,8000200,4 m20000000,4 k"

# "z0" never answered: 265 and the entry kept, so that a second clear
# removes it.
run remove-never <<'EOF'
open
break 8000200
time clear 8000200
clear 8000200
close
EOF
has "= 265"
took_at_most 1 3500
requests_are "? Z0,8000200,4 z0,8000200,4 z0,8000200,4 k"

# An upper-case image whose first digit is 'E' is an image.
run upper-image <<'EOF'
open
regs 0 1 15
close
EOF
has "r0=0x000000e1"
has "r15=0x08000131"
lacks "FetchReg Error!"

# A byte every 0.5 s in place of the acknowledgement or the reply: the
# time-outs hold.
for s in strays-for-ack strays-for-reply; do
    run "$s" <<'EOF'
open
time read 20000000 4
close
EOF
    contains "0x20000000, ReadMem Error!"
    took_at_most 1 4600
done

# A damaged stop reply gets '-' at once; the repeat ends the run.
run damaged-stop <<'EOF'
open
time run
close
EOF
took_at_most 1 1500
printf '%s\n' "$server" | grep -qx 'naks 1' && pass || fail "the server saw no single '-': $(printf '%s' "$server" | tr '\n' '|')"

# A stop reply in place of the step's acknowledgement is not the step's
# reply (a frame before a request's '+' answers an earlier request): the
# step fails after the acknowledgement wait, and is sent once.
run step-no-ack <<'EOF'
open
time step
close
EOF
took_at_most 1 1500
printf '%s\n' "$out" | grep -q '^ListWin: Step Error!' && pass || fail "the step did not fail: $out"
[ "$(requests | grep -c '^vCont;s')" -eq 1 ] && pass || fail "steps sent: $(requests | tr '\n' ' ')"

# A stall of 3.7 s in the middle of the first "g" reply: that call fails;
# no later call passes another request's reply off as its own.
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

# A block that wraps past 0xFFFFFFFF is refused; nothing is sent.
run wrap <<'EOF'
open
write fffffff0 000102030405060708090a0b0c0d0e0f1011121314151617
close
EOF
contains "Memory block wraps past 0xFFFFFFFF, not written"
contains "0xfffffff0, WriteMem Error!"
requests_are "? k"

# "PacketSize" below 64: no request larger than announced.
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

run tiny-packets <<'EOF'
open
read 20000000 4
close
EOF
contains "Request larger than the server's packet size, not sent"
contains "0x20000000, ReadMem Error!"
requests_are "? k"

# qSupported answered empty, or with no feature list: GDB's defaults, said
# in the output window; requests of at most 399 bytes.
for s in qsupported-empty qsupported-unknown; do
    run "$s" <<'EOF'
open
read 20000000 0x200
close
EOF
    has "= 0"
    contains "assuming GDB's defaults: packets of at most 399 bytes, no optional features"
    requests_are "? m20000000,c7 m200000c7,c7 m2000018e,72 k"
done
contains 'qSupported: reply "hello" is no feature list'

# The program ends during the first run: the run returns with the end in the
# output window; a second run and a step fail at once and send nothing;
# reads fail as the server refuses them; the close works.
for s in exits killed; do
    run "$s" <<'EOF'
open
run
run
step
read 20000000 4
regs 15
close
EOF
    case $s in
    exits) said="exited with code 7" ;;
    *) said="was terminated by signal 9 (SIGKILL)" ;;
    esac
    has "ListWin: The program $said"
    [ "$(printf '%s\n' "$out" | grep -c -- "^ListWin: The program has ended: it $said. Close the session and open it again")" -eq 2 ] &&
        pass || fail "two refusals: $(printf '%s' "$out" | tr '\n' '|')"
    [ "$(printf '%s\n' "$out" | grep '^= ' | tr '\n' ' ')" = "= 0 = 0 = 266 = 267 = 0 = 263 = 0 " ] && pass ||
        fail "results: $(printf '%s\n' "$out" | grep '^= ' | tr '\n' ' ')"
    contains "0x20000000, ReadMem Error!"
    requests_are "? vCont? vCont;c m20000000,4 Hg1 g k"
done

# "M" answered with an empty reply: what reads back as written is written,
# anything else fails the write.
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

echo "misbehaving server: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
