#!/bin/sh
# Two qmxhost.exe under one Wine prefix, as two IDE instances on one desktop:
# each one's driver messages reach its own "ListWin" window, and one host
# stopped (SIGSTOP) does not hold up the other's open.
#
#   two_hosts.sh BIN_DIR WINE_RUN PREFIX
set -u
bin=$1 wine_run=$2 prefix=$3
work=$(mktemp -d)
stopped=
cleanup() {
    [ -n "$stopped" ] && kill -CONT "$stopped" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

# Nothing listens on port 1: open fails with its connection messages.
printf '[main]\r\ngsaddr=127.0.0.1:1\r\n' >"$work/settings.ini"
settings=$(printf 'Z:%s' "$work/settings.ini" | tr / '\\')
host() {  # NAME SCRIPT_LINES...
    name=$1
    shift
    printf '%s\n' "$@" >"$work/$name.qmx"
    "$wine_run" "$prefix" "$bin/qmxhost.exe" --settings "$settings" \
        --script "$(printf 'Z:%s' "$work/$name.qmx" | tr / '\\')" >"$work/$name.out" 2>&1
}
listwin_lines() { grep -c '^ListWin: ' "$work/$1.out"; }

# One host alone: how many messages one open gives.
host solo open
solo=$(listwin_lines solo)
[ "$solo" -gt 0 ] || fail "a lone open showed no messages: $(cat "$work/solo.out")"

# Both windows up while each opens once.
host a 'sleep 2500' open 'sleep 2500' &
a=$!
host b 'sleep 2500' open 'sleep 2500' &
b=$!
wait $a
wait $b
for name in a b; do
    n=$(listwin_lines $name)
    [ "$n" -eq "$solo" ] || fail "host $name saw $n messages, a lone host $solo:
$(cat "$work/$name.out")"
done

# Host c waits with its window up; stopped, it takes no message at all.
host c 'sleep 12000' &
c=$!
sleep 3
pid=$(pgrep -f "$(basename "$work").c\.qmx" | while read -r p; do
    case $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null) in *qmxhost.exe*) echo "$p" ;; esac
done | tail -1)
if [ -z "$pid" ]; then
    fail "host c not found"
else
    kill -STOP "$pid" && stopped=$pid
    start=$(date +%s)
    host d open
    took=$(($(date +%s) - start))
    grep -q '^= 276$' "$work/d.out" || fail "host d's open: $(cat "$work/d.out")"
    [ "$took" -lt 10 ] || fail "host d's open took ${took} s while host c was stopped"
    [ "$(listwin_lines d)" -eq "$solo" ] || fail "host d saw $(listwin_lines d) messages, a lone host $solo"
    kill -CONT "$pid"
    stopped=
fi
wait $c
[ "$failed" -eq 0 ] && echo "two hosts: own messages each ($solo), open beside a stopped host in ${took:-?} s"
exit $failed
