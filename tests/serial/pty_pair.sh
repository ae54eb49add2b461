#!/bin/sh
# Stands up a pair of connected pseudo-terminals for one PtyPair
# (device_fixture.cpp): whatever is written to one arrives at the other. Each
# is reached through a link, so that the links can be COM port names (entries
# comN of a Wine prefix's dosdevices folder, or of the folder the native
# build names its ports through). The fixture's control socket is this
# script's standard input and output.
#
# Usage: pty_pair.sh LINK_A LINK_B
#
# Lines written to the fixture:
#   missing          socat is not installed (nothing started)
#   ready            both links lead to their pseudo-terminals
#   failed REASON    socat did not come up
#   ended            socat has ended and the links are gone
# socat is stopped by any line from the fixture or by the end of the input,
# so it ends with the test program even when that one crashes. socat itself
# would end once a side is closed by its last user; the holders below keep
# that from happening while the pair is up.

PATH=/usr/local/bin:/usr/bin:/bin:$PATH
export PATH

# Wine hands its sockets on non-blocking, and a shell's read gives up at the
# first EAGAIN; the watchdog below needs a read that waits.
perl -MFcntl -e 'my $f = fcntl(STDIN, F_GETFL, 0); fcntl(STDIN, F_SETFL, $f & ~O_NONBLOCK) if defined $f' \
    2>/dev/null

link_a=$1
link_b=$2
if ! command -v socat >/dev/null 2>&1; then
    echo missing
    exit 0
fi
log=$(mktemp "${TMPDIR:-/tmp}/qmx-pty.XXXXXX") || exit 1
rm -f "$link_a" "$link_b"

socat -d -d "pty,raw,echo=0,link=$link_a" "pty,raw,echo=0,link=$link_b" </dev/null >/dev/null 2>"$log" &
socat_pid=$!

# Wine's server opens a device without O_NOCTTY, so a pseudo-terminal that
# is nobody's controlling terminal would become its own, and the hang-up when
# socat ends would reach it as SIGHUP. A holder per side first makes it the
# controlling terminal of a session of its own. Holding the sides open also
# keeps socat from seeing a side end when a test closes its port. A holder
# ends with the hang-up, or soon after socat in any case.
marks=$(mktemp -d "${TMPDIR:-/tmp}/qmx-pty.XXXXXX") || exit 1
hold() {
    setsid sh -c 'exec 3<>"$1" || exit 1; : >"$2"; while kill -0 "$3" 2>/dev/null; do sleep 1; done' \
        hold "$1" "$2" "$socat_pid" </dev/null >/dev/null 2>&1 &
}

# Waits up to 20 s for the files; false when socat ends first.
wait_for() {
    tries=0
    while [ ! -e "$1" ] || [ ! -e "$2" ]; do
        kill -0 "$socat_pid" 2>/dev/null && [ "$tries" -lt 400 ] || return 1
        tries=$((tries + 1))
        sleep 0.05
    done
}

give_up() {
    kill "$socat_pid" 2>/dev/null
    echo "failed $1 $(grep ' E ' "$log" | head -n 1)"
    rm -rf "$log" "$marks"
    exit 0
}

wait_for "$link_a" "$link_b" || give_up "no links"
hold "$link_a" "$marks/a"
hold "$link_b" "$marks/b"
wait_for "$marks/a" "$marks/b" || give_up "no holders"
echo ready

exec 3<&0
(read -r _ <&3; kill "$socat_pid" 2>/dev/null) &
watch_pid=$!
exec 3<&-

wait "$socat_pid"
rm -rf "$link_a" "$link_b" "$log" "$marks"
echo ended
kill "$watch_pid" 2>/dev/null
exit 0
