#!/bin/sh
# Two qmxhost.exe under one Wine prefix, as two IDE instances on one desktop:
# each one's driver messages reach its own "ListWin" window, and one host
# stopped (SIGSTOP) does not hold up the other's open.
#
#   two_hosts.sh BIN_DIR WINE_RUN PREFIX
#
# Every step waits for a state (a host's answer), never for a time: a host
# that has answered a command has its window up.
set -u
bin=$1 wine_run=$2 prefix=$3
work=$(mktemp -d)
stopped=
hosts=
cleanup() {
    [ -n "$stopped" ] && kill -CONT "$stopped" 2>/dev/null
    exec 3>&- 4>&- 5>&-
    for pid in $hosts; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

# Nothing listens on port 1: open fails with its connection messages.
printf '[main]\r\ngsaddr=127.0.0.1:1\r\n' >"$work/settings.ini"
settings=$(printf 'Z:%s' "$work/settings.ini" | tr / '\\')
host() {  # NAME SCRIPT_LINES...: a host that runs the lines and ends
    name=$1
    shift
    printf '%s\n' "$@" >"$work/$name.qmx"
    "$wine_run" "$prefix" "$bin/qmxhost.exe" --settings "$settings" \
        --script "$(printf 'Z:%s' "$work/$name.qmx" | tr / '\\')" >"$work/$name.out" 2>&1
}
# start_host NAME FD: a host that takes its commands from descriptor FD as
# they come; its process id in $started.
start_host() {
    mkfifo "$work/$1.in"
    "$wine_run" "$prefix" "$bin/qmxhost.exe" --settings "$settings" <"$work/$1.in" >"$work/$1.out" 2>&1 &
    started=$!
    hosts="$hosts $started"
    eval "exec $2>\"\$work/\$1.in\""
}
# answers NAME COUNT: true once the host has given COUNT results (bounded).
answers() {
    waited=0
    while [ "$(grep -c '^= ' "$work/$1.out" 2>/dev/null)" -lt "$2" ]; do
        [ $waited -lt 600 ] || { fail "host $1 gave no result $2: $(tr '\n' '|' <"$work/$1.out")"; return 1; }
        sleep 0.05
        waited=$((waited + 1))
    done
}
listwin_lines() { grep -c '^ListWin: ' "$work/$1.out"; }

# One host alone: how many messages one open gives.
host solo open
solo=$(listwin_lines solo)
[ "$solo" -gt 0 ] || fail "a lone open showed no messages: $(cat "$work/solo.out")"

# Both windows up while each opens once.
start_host a 3
a=$started
start_host b 4
b=$started
echo version >&3
echo version >&4
answers a 1 && answers b 1
echo open >&3
echo open >&4
answers a 2 && answers b 2
exec 3>&- 4>&-
wait $a
wait $b
for name in a b; do
    n=$(listwin_lines $name)
    [ "$n" -eq "$solo" ] || fail "host $name saw $n messages, a lone host $solo:
$(cat "$work/$name.out")"
done

# Host c waits with its window up; stopped, it takes no message at all.
start_host c 5
c=$started
echo version >&5
if answers c 1; then
    case $(tr '\0' ' ' <"/proc/$c/cmdline" 2>/dev/null) in
    *qmxhost.exe*)
        kill -STOP "$c" && stopped=$c
        start=$(date +%s)
        host d open
        took=$(($(date +%s) - start))
        grep -q '^= 276$' "$work/d.out" || fail "host d's open: $(cat "$work/d.out")"
        [ "$took" -lt 10 ] || fail "host d's open took ${took} s while host c was stopped"
        [ "$(listwin_lines d)" -eq "$solo" ] || fail "host d saw $(listwin_lines d) messages, a lone host $solo"
        kill -CONT "$c"
        stopped=
        ;;
    *) fail "host c is not process $c: $(tr '\0' ' ' <"/proc/$c/cmdline" 2>/dev/null)" ;;
    esac
fi
exec 5>&-
wait $c
[ "$failed" -eq 0 ] && echo "two hosts: own messages each ($solo), open beside a stopped host in ${took:-?} s"
exit $failed
