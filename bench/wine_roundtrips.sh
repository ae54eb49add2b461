#!/bin/bash
# Wine server requests per exchange, for the driver (QMX_GDB.dll through
# qmxhost.exe) and for bench/minimal_client.cpp (one thread, select/recv/send
# only) doing the same exchanges with the same bytes on the wire. Not part of
# the tests.
#
#   bench/wine_roundtrips.sh [--count N] [--build-dir DIR] [--no-build] [--keep]
#
#   --count N    exchanges in the shorter of the two runs (default 100)
#   --build-dir  the win32 build tree (default build/win32)
#   --no-build   use the build tree as it is
#   --keep       keep the traces (the scratch folder is named at the end)
#
# How it counts: a Wine server of a private prefix ($BUILD/wineprefix-trace)
# started by this script with its request trace on (wineserver -d1) writes
# one line per request of every client. Each client runs twice against a
# fresh QEMU, with N and with 2N exchanges; the requests of its process
# (its first thread and the threads it made) in the second run minus those
# in the first, divided by N, are the requests per exchange: connection
# set-up, start and exit cancel out. Every request is one round trip to the
# Wine server (a client waits for each reply).
#
# The minimal client runs three ways: acknowledgements in sends of their own
# as the driver sends them; joined with the next request; joined, and waiting
# on an event the socket signals (WSAEventSelect) instead of in select().
#
# Prints the table and, by thread and request, what makes up the counts.
set -euo pipefail

QMX_PROG=wine_roundtrips
# shellcheck source=../demo/session-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../demo/session-lib.sh"

count=100
build=
do_build=1
keep=0
while [ $# -gt 0 ]; do
    case $1 in
    --count) count=${2:?}; shift ;;
    --build-dir) build=${2:?}; shift ;;
    --no-build) do_build=0 ;;
    --keep) keep=1 ;;
    -h | --help) sed -n '2,22p' "$0"; exit 0 ;;
    *) qmx_die "unknown option $1 (see --help)" ;;
    esac
    shift
done
[[ $count =~ ^[1-9][0-9]*$ ]] || qmx_die "--count needs a positive number"
build=${build:-$QMX_ROOT/build/win32}
build=$(mkdir -p "$build" && cd "$build" && pwd)

if [ "$do_build" = 1 ]; then
    bash "$QMX_ROOT/scripts/install-deps.sh" || qmx_die "installing the packages failed"
    qmx_build wine "$build"
    cmake --build "$build" -j4 --target minimal_client >>"$QMX_ROOT/build/logs/$QMX_PROG-build.log" 2>&1 ||
        qmx_die "building minimal_client failed"
fi
for f in bin/qmxhost.exe bin/QMX_GDB.dll bin/minimal_client.exe demo/demo_firmware.elf demo/demo_firmware.sym; do
    [ -f "$build/$f" ] || qmx_die "$build/$f is missing (build the win32 tree first)"
done
break_at=$(qmx_symbol "$build/demo/demo_firmware.sym" demo_tick)

qmx_init
[ "$keep" = 1 ] && QMX_KEEP_TMP=1
prefix=$build/wineprefix-trace
trace=$QMX_TMP/server.trace
server_pid=
holder_pid=

stop_trace_server() {
    if [ -n "$holder_pid" ]; then
        exec 6>&-
        local i
        for i in $(seq 1 50); do kill -0 "$holder_pid" 2>/dev/null || break; sleep 0.1; done
        kill "$holder_pid" 2>/dev/null || true
        wait "$holder_pid" 2>/dev/null || true
        holder_pid=
    fi
    [ -n "$server_pid" ] || return 0
    # Only this script's clients use the private prefix.
    WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
}
trap 'stop_trace_server; qmx_cleanup' EXIT

# The prefix is made once, untraced; then a traced server of our own.
"$QMX_ROOT/tests/wine-run.sh" "$prefix" "$build/bin/minimal_client.exe" >/dev/null 2>&1 || true
WINEPREFIX=$prefix timeout 60 wineserver -w || qmx_die "another Wine server of $prefix does not end"
WINEPREFIX=$prefix wineserver -f -p -d1 2>"$trace" &
server_pid=$!
sleep 0.5
kill -0 "$server_pid" 2>/dev/null || qmx_die "the traced Wine server did not start"
# Wine starts its desktop process for the first window and ends it after the
# last: a qmxhost of its own holds a window for the whole run, so that no
# counted run pays for that start.
mkfifo "$QMX_TMP/holder.in"
WINEDEBUG=-all "$QMX_ROOT/tests/wine-run.sh" "$prefix" "$build/bin/qmxhost.exe" <"$QMX_TMP/holder.in" >/dev/null 2>&1 &
holder_pid=$!
exec 6>"$QMX_TMP/holder.in"

winpath() { echo "Z:${1//\//\\}"; }

# Waits for a process of ours, ending it after SECONDS. Status 0 when it
# exited with 0 in time.
wait_bounded() {  # PID SECONDS
    local i
    for i in $(seq 1 $(($2 * 10))); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$1" 2>/dev/null; then
        kill "$1" 2>/dev/null || true
        wait "$1" 2>/dev/null || true
        echo "$QMX_PROG: no end after $2 s" >&2
        return 1
    fi
    wait "$1"
}

# One client's requests, per thread role and request name, from a slice of
# the trace: "ROLE REQUEST COUNT" lines. The process is the one whose first
# thread announced UNIX_PID, with the threads it created. Roles: the thread
# that sends most on the socket is "host", the one that receives most
# "reader", the rest "other".
count_requests() {  # SLICE UNIX_PID
    awk -v unixpid="$2" '
    function owner_of(t) { return (t in first) ? first[t] : ((t in madeby) ? owner_of(madeby[t]) : "") }
    NR == FNR {
        t = substr($1, 1, 4)
        if ($2 == "init_first_thread(" && match($0, /unix_pid=[0-9]+/)) first[t] = substr($0, RSTART + 9, RLENGTH - 9)
        if ($2 == "new_thread()" && match($0, /tid=[0-9a-f]+/)) madeby[substr($0, RSTART + 4, RLENGTH - 4)] = t
        next
    }
    $0 ~ /^[0-9a-f][0-9a-f][0-9a-f][0-9a-f]: [a-z_]+\( / {
        t = substr($1, 1, 4)
        if (!(t in mine)) mine[t] = (owner_of(t) == unixpid)
        if (!mine[t]) next
        name = substr($2, 1, length($2) - 1)
        n[t, name]++; threads[t] = 1; names[name] = 1
        if (name == "send_socket") sends[t]++
        if (name == "recv_socket") recvs[t]++
    }
    END {
        for (t in threads) {
            if (sends[t] > 0 && (host == "" || sends[t] > sends[host])) host = t
        }
        for (t in threads) {
            if (t != host && recvs[t] > 0 && (reader == "" || recvs[t] > recvs[reader])) reader = t
        }
        for (t in threads) {
            role = (t == host) ? "host" : ((t == reader) ? "reader" : "other")
            for (name in names) if ((t, name) in n) total[role, name] += n[t, name]
        }
        for (k in total) { split(k, part, SUBSEP); print part[1], part[2], total[k] }
    }' "$1" "$1"
}

# Runs one client with a number of exchanges on a fresh QEMU; writes its
# counts to OUT. Usage: traced_run OUT CLIENT OPERATION EXCHANGES
traced_run() {
    local out=$1 client=$2 op=$3 n=$4 before after pid script lines="" i
    qmx_qemu_start "$build/demo/demo_firmware.elf"
    before=$(stat -c %s "$trace")
    case $client in
    driver)
        case $op in
        read4) lines="read 20000000 4" ;;
        read64k) lines="read 20000000 0x10000" ;;
        step_regs) lines="step"$'\n'"regs 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16" ;;
        break_cycle) lines="break $break_at"$'\n'"run"$'\n'"clear $break_at"$'\n'"step" ;;
        esac
        script=$QMX_TMP/script.txt
        { echo open; for i in $(seq 1 "$n"); do echo "$lines"; done; echo close; } >"$script"
        printf '[main]\r\ngsaddr=127.0.0.1:%s\r\ngspath=\r\n' "$QMX_QEMU_PORT" >"$QMX_TMP/settings.ini"
        WINEDEBUG=-all "$QMX_ROOT/tests/wine-run.sh" "$prefix" "$build/bin/qmxhost.exe" \
            --settings "$(winpath "$QMX_TMP/settings.ini")" --script "$(winpath "$script")" \
            >"$QMX_TMP/client.out" 2>&1 &
        ;;
    minimal | minimal_joined | minimal_event)
        local joined=()
        [ "$client" = minimal_joined ] && joined=(--joined)
        [ "$client" = minimal_event ] && joined=(--joined --event-wait)
        WINEDEBUG=-all "$QMX_ROOT/tests/wine-run.sh" "$prefix" "$build/bin/minimal_client.exe" \
            "$QMX_QEMU_PORT" "$op" "$n" "$break_at" "${joined[@]}" >"$QMX_TMP/client.out" 2>&1 &
        ;;
    esac
    pid=$!
    wait_bounded "$pid" 300 || { cat "$QMX_TMP/client.out" >&2; qmx_die "$client $op $n failed"; }
    if [ "$client" = driver ] && grep -q '^= [1-9]' "$QMX_TMP/client.out"; then
        grep -m3 '^= [1-9]' "$QMX_TMP/client.out" >&2
        qmx_die "a driver operation failed in $client $op $n"
    fi
    qmx_qemu_stop
    sleep 0.2  # the server's last lines of the ended process
    after=$(stat -c %s "$trace")
    tail -c +"$((before + 1))" "$trace" | head -c "$((after - before))" >"$QMX_TMP/slice"
    count_requests "$QMX_TMP/slice" "$pid" >"$out"
    [ -s "$out" ] || qmx_die "no requests of $client $op found in the trace"
}

ops="read4 step_regs break_cycle read64k"
# A whole 64 KiB read is 32 exchanges: a tenth as many of them.
op_count() { if [ "$1" = read64k ]; then echo $(((count + 9) / 10)); else echo "$count"; fi; }
clients="driver minimal minimal_joined minimal_event"
echo "$QMX_PROG: $count and $((2 * count)) exchanges per client and operation ($(op_count read64k) and $((2 * $(op_count read64k))) 64 KiB reads)"
# The first run of a client after the server started pays for one-time work
# (the desktop process, caches): once each, not counted.
for client in $clients; do traced_run "$QMX_TMP/warm-up" "$client" read4 1; done
for op in $ops; do
    for client in $clients; do
        n=$(op_count "$op")
        traced_run "$QMX_TMP/$client.$op.1" "$client" "$op" "$n"
        traced_run "$QMX_TMP/$client.$op.2" "$client" "$op" "$((2 * n))"
    done
done
stop_trace_server

# "CLIENT OP ROLE REQUEST PER_EXCHANGE" lines.
for op in $ops; do
    for client in $clients; do
        awk -v client="$client" -v op="$op" -v n="$(op_count "$op")" '
            NR == FNR { a[$1 " " $2] = $3; keys[$1 " " $2] = 1; next }
            { b[$1 " " $2] = $3; keys[$1 " " $2] = 1 }
            END { for (k in keys) { d = (b[k] - a[k]) / n; if (d != 0) printf "%s %s %s %.2f\n", client, op, k, d } }' \
            "$QMX_TMP/$client.$op.1" "$QMX_TMP/$client.$op.2"
    done
done | sort >"$QMX_TMP/per_exchange"

awk -v wine="$(wine --version)" '
function f(x) { return (x > -0.05 && x < 0.05) ? "0.0" : sprintf("%.1f", x) }
{ total[$1, $2] += $5; role[$1, $2, $3] += $5; req[$1, $2, $3 " " $4] += $5; seen[$2] = 1 }
END {
    split("read4 step_regs break_cycle read64k", ops, " ")
    label["read4"] = "4-byte read (m)"
    label["step_regs"] = "step + all registers (vCont;s, g)"
    label["break_cycle"] = "breakpoint cycle (Z0, vCont;c, z0, vCont;s)"
    label["read64k"] = "64 KiB read (32 x m...,800)"
    printf "Wine server requests per exchange (%s; difference of a run with N and one with 2N exchanges)\n\n", wine
    printf "| Exchange | Driver | of it: host thread | reader thread | other | Minimal client | Minimal, acks joined | Minimal, acks joined, event wait |\n"
    printf "|---|---|---|---|---|---|---|---|\n"
    for (i = 1; i <= 4; i++) {
        o = ops[i]
        printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", label[o], f(total["driver", o]),
            f(role["driver", o, "host"]), f(role["driver", o, "reader"]), f(role["driver", o, "other"]),
            f(total["minimal", o]), f(total["minimal_joined", o]), f(total["minimal_event", o])
    }
}' "$QMX_TMP/per_exchange"

echo
echo "Requests per exchange by thread and request (driver | minimal client | minimal, acks joined, event wait):"
for op in $ops; do
    echo "  $op:"
    awk -v op="$op" '
        $2 == op && $1 == "driver" { d[$3 " " $4] = $5; k[$3 " " $4] = 1 }
        $2 == op && $1 == "minimal" { m["host " $4] = $5; k["host " $4] = 1 }
        $2 == op && $1 == "minimal_event" { e["host " $4] = $5; k["host " $4] = 1 }
        END { for (x in k) printf "    %-34s %6.2f | %6.2f | %6.2f\n", x, d[x], m[x], e[x] }' "$QMX_TMP/per_exchange" | sort
done
[ "$keep" = 1 ] && echo "$QMX_PROG: traces kept in $QMX_TMP"
exit 0
