#!/bin/sh
# Starts one GDB server of the end-to-end tests with the project's demo
# program, halted at its first instruction, on a free loopback port, and ties
# its life to the caller's pipe or control socket, which is this script's
# standard input and output (as tests/support/qemu_target.sh does).
#
# Usage: server.sh SERVER BUILD_DIR
#   SERVER: lm3s6965evb mps2-an385 mps2-an386 mps2-an505 netduinoplus2
#           versatilepb   QEMU's gdbstub on that board (qemu-system-arm)
#           qemu-user     QEMU's user-mode stub (qemu-arm-static -g) running
#                         demo_linux, a static ARM Linux program
#           gdbserver     GNU gdbserver (Debian's armhf build) serving
#                         demo_linux inside an armhf Linux guest under
#                         qemu-system-arm -M vexpress-a9, on the guest's
#                         second UART, which QEMU offers as a TCP port
#           gdbserver-exit, gdbserver-killed, gdbserver-threads
#                         the same with demo_exit (exits with code 7),
#                         demo_killed (killed by SIGKILL) or demo_threads
#                         (the demo loop in a second thread)
#           gdbserver-tcp gdbserver with demo_linux in the same guest, on
#                         TCP port 2345 of the guest's Ethernet interface,
#                         reached through QEMU's user networking with a
#                         forward from 127.0.0.1:PORT (gdbserver offers
#                         no-acknowledgement mode there, not on the UART)
#           mgba          mGBA's GDB stub (mgba-sdl -g, ARM7TDMI) with the
#                         demo as a GBA cartridge, headless (SDL's dummy
#                         drivers)
#           desmume       DeSmuME's ARM9 GDB stub (desmume-cli, an
#                         ARM946E-S) with the demo as an NDS cartridge
#
# Lines written to the caller:
#   missing REASON      the server cannot be had here (nothing started)
#   ready PORT          the server answers on 127.0.0.1:PORT
#   failed REASON       it did not start (nothing left running)
#   exited CODE         it has ended; its first error lines follow
# The line "again" from the caller, once its session with gdbserver has
# ended, waits for the guest's next gdbserver (a fresh one, with a fresh
# program: the guest starts one session after the other) and writes "ready
# PORT" again, or "failed REASON"; a guest boots once for several sessions.
# Any other line from the caller, or the end of the input, stops the server,
# so it ends with the caller even when that one is killed.
#
# QEMU's boards hand semihosting to the client as File-I/O requests
# (-semihosting-config target=gdb), as a probe's GDB server may do.
#
# The emulators' stubs bind every address (mGBA's on the fixed port 2345):
# bind_port.c, built here at the first use, moves their socket to a free
# loopback port. They run in a scratch folder with a copy of the cartridge
# and their configuration there, so nothing is left behind.
#
# QEMU's system gdbstub serves one client after the other and halts the
# target while a client is connected; its answer to "k" is to quit. The
# user-mode stub accepts one connection only, so readiness is the server's
# own listening socket in the kernel's table, never a connection (which
# would also reach whatever other program took the port first). gdbserver
# serves clients one after the other on its serial line; after "k" it has no
# program left, so a new session needs a new server. Over TCP, QEMU's
# forward listens on the host long before gdbserver does in the guest, so
# readiness is, after QEMU's own socket, a probe connection that gdbserver is
# seen to accept (its console says so), closed at once, after which
# gdbserver listens anew for the real client.

PATH=/usr/local/bin:/usr/bin:/bin:$PATH
export PATH

# A caller under Wine hands its socket on non-blocking (see qemu_target.sh).
perl -MFcntl -e 'my $f = fcntl(STDIN, F_GETFL, 0); fcntl(STDIN, F_SETFL, $f & ~O_NONBLOCK) if defined $f' \
    2>/dev/null

server=$1
# Absolute: the emulators start in a folder of their own.
build=$(cd "$2" 2>/dev/null && pwd) || build=$2
here=$(cd "$(dirname "$0")" && pwd)
boards=$build/demo/boards
ready_timeout_s=90

missing() {
    echo "missing $*"
    exit 0
}

# The guest's program for gdbserver.
guest_program=
guest_link=serial
rom=
case $server in
lm3s6965evb) elf=$build/demo/demo_firmware.elf ;;
mps2-an385 | mps2-an386 | mps2-an505 | netduinoplus2 | versatilepb) elf=$boards/$server.elf ;;
qemu-user) elf=$boards/demo_linux.elf ;;
gdbserver) guest_program=demo_linux ;;
gdbserver-exit) guest_program=demo_exit ;;
gdbserver-killed) guest_program=demo_killed ;;
gdbserver-threads) guest_program=demo_threads ;;
gdbserver-tcp)
    guest_program=demo_linux
    guest_link=tcp
    ;;
mgba) rom=gba.gba ;;
desmume) rom=nds.nds ;;
*)
    echo "failed unknown server $server"
    exit 0
    ;;
esac
[ -n "$guest_program" ] && elf=$boards/$guest_program.elf
[ -n "$rom" ] && elf=$boards/${rom%.*}.elf
# The emulators listen within a second or two; one that has not within 20 s
# is ended and started again (once seen under a heavy load: an mGBA that
# never listened).
emulator_tries=3
[ -n "$rom" ] && ready_timeout_s=20
[ -f "$elf" ] || missing "$elf is not built (arm-none-eabi-gcc missing?)"
case $server in
qemu-user)
    command -v qemu-arm-static >/dev/null 2>&1 || missing "qemu-arm-static is not installed (package qemu-user-static)"
    ;;
mgba)
    emulator=/usr/games/mgba
    [ -x $emulator ] || missing "mgba is not installed (package mgba-sdl)"
    ;;
desmume)
    emulator=/usr/games/desmume-cli
    [ -x $emulator ] || missing "desmume-cli is not installed (package desmume)"
    ;;
*)
    command -v qemu-system-arm >/dev/null 2>&1 || missing "qemu-system-arm is not installed"
    ;;
esac
# The emulators' bind shim, built once per build folder.
if [ -n "$rom" ]; then
    shim=$build/servers/bind_port.so
    shim_source=$here/bind_port.c
    if [ ! -f "$shim" ] || [ "$shim_source" -nt "$shim" ]; then
        command -v cc >/dev/null 2>&1 || missing "no C compiler (cc) for $shim_source"
        mkdir -p "$build/servers"
        # Built beside and renamed, so that a server started meanwhile never
        # loads half a file.
        cc -shared -fPIC -O2 -o "$shim.$$" "$shim_source" -ldl 2>/dev/null && mv -f "$shim.$$" "$shim" || {
            rm -f "$shim.$$"
            echo "failed $shim_source does not build"
            exit 0
        }
    fi
fi
if [ -n "$guest_program" ]; then
    guest=$(sh "$here/guest.sh" "$build")
    case $? in
    0) ;;
    2) missing "${guest#missing }" ;;
    *)
        echo "failed the guest could not be assembled"
        exit 0
        ;;
    esac
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/qmx-server.XXXXXX") || exit 1
log=$scratch/log
console=$scratch/console
pid=
watch_pid=
# QEMU's user mode keeps a signal for its guest program, which does not run
# while the stub waits for its client: it takes only SIGKILL then.
# desmume-cli does not end on SIGTERM at all.
stop_signal=TERM
[ "$server" = qemu-user ] || [ "$server" = desmume ] && stop_signal=KILL
cleanup() {
    # The watchdog's stop may come meanwhile: it must not cut this short.
    trap '' INT TERM HUP
    [ -n "$pid" ] && kill -s "$stop_signal" "$pid" 2>/dev/null
    [ -n "$watch_pid" ] && kill "$watch_pid" 2>/dev/null
    [ -n "$pid" ] && wait "$pid" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
# A caller that has gone must not end this script before its clean-up.
trap '' PIPE

# The watchdog holds the caller's end from the start (a guest takes seconds
# to boot) and stops whichever server runs then, named in $scratch/pid, even
# when this script has been killed outright.
# It hands an "again" on as the file $scratch/again, and SIGUSR1 to end this
# script's wait for the server; the signal comes again each second until
# the file has been taken, as a signal may come just before the wait.
trap : USR1
exec 3<&0
(
    while read -r line <&3 && [ "$line" = again ] && [ -n "$guest_program" ]; do
        : >"$scratch/again"
        while [ -f "$scratch/again" ]; do
            kill -USR1 "$$" 2>/dev/null
            sleep 1
        done
    done
    [ -f "$scratch/pid" ] && kill -s "$stop_signal" "$(cat "$scratch/pid")" 2>/dev/null
    kill "$$" 2>/dev/null
) &
watch_pid=$!
exec 3<&- </dev/null

# True while something listens on 127.0.0.1:$1 or on any address at $1.
taken() {
    hex=$(printf '%04X' "$1")
    awk -v port="$hex" 'NR > 1 { split($2, a, ":"); if (a[2] == port && $4 == "0A") found = 1 }
                        END { exit !found }' /proc/net/tcp
}

# True while the server itself listens on $port. Another program may take a
# free port before the server binds it: then something listens there, but
# not the server, and it would be the wrong peer for every test.
serving() {
    perl "$here/../../scripts/owns-port.pl" "$pid" "$port"
}

start_server() {
    port=$1
    : >"$console"
    case $server in
    qemu-user)
        # The same environment every time, so that every instance starts
        # with the same stack, and so the same registers.
        env -i qemu-arm-static -g "$port" "$elf" </dev/null >"$log" 2>&1 &
        ;;
    gdbserver-tcp)
        # restrict=on: the guest reaches nothing on the host or beyond but
        # what the forward brings to it.
        QEMU_AUDIO_DRV=none qemu-system-arm -M vexpress-a9 -m 128 \
            -kernel "$guest/vmlinuz" -dtb "$guest/vexpress-v2p-ca9.dtb" -initrd "$guest/initramfs.cpio" \
            -append "console=ttyAMA0 quiet loglevel=1 rdinit=/init qmx_program=$guest_program qmx_link=tcp" \
            -display none -monitor none -serial "file:$console" \
            -nic "user,model=lan9118,restrict=on,hostfwd=tcp:127.0.0.1:$port-:2345" </dev/null >"$log" 2>&1 &
        ;;
    gdbserver*)
        QEMU_AUDIO_DRV=none qemu-system-arm -M vexpress-a9 -m 128 \
            -kernel "$guest/vmlinuz" -dtb "$guest/vexpress-v2p-ca9.dtb" -initrd "$guest/initramfs.cpio" \
            -append "console=ttyAMA0 quiet loglevel=1 rdinit=/init qmx_program=$guest_program" \
            -display none -monitor none -serial "file:$console" \
            -serial "tcp:127.0.0.1:$port,server=on,wait=off" </dev/null >"$log" 2>&1 &
        ;;
    mgba | desmume)
        # Headless, quiet, with its files in the scratch folder. Both stubs
        # hold the program at its first instruction until a client comes.
        cp "$boards/$rom" "$scratch/$rom"
        mkdir -p "$scratch/home"
        if [ "$server" = mgba ]; then
            from=2345
            set -- "$emulator" -g "$scratch/$rom"
        else
            from=$port
            set -- "$emulator" --disable-sound "--arm9gdb=$port" "$scratch/$rom"
        fi
        (cd "$scratch" && HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home SDL_VIDEODRIVER=dummy \
            SDL_AUDIODRIVER=dummy QMX_BIND_FROM=$from QMX_BIND_TO=$port LD_PRELOAD=$shim \
            exec "$@" </dev/null >"$log" 2>&1) &
        ;;
    *)
        QEMU_AUDIO_DRV=none qemu-system-arm -M "$server" -kernel "$elf" -S -gdb "tcp:127.0.0.1:$port" \
            -semihosting-config enable=on,target=gdb -display none -monitor none -serial null </dev/null >"$log" 2>&1 &
        ;;
    esac
    pid=$!
    echo "$pid" >"$scratch/pid"
}

# One connection through the forward at $port, within $1 seconds: 0 when
# gdbserver accepted it and listens again (the connection closed in
# between, before anything was sent on it), 1 when the forward closed it
# (nothing accepted it in the guest yet) or QEMU has ended, 2 when neither
# came in time.
probe_forward() {
    perl -MIO::Socket::INET -MIO::Select -e '
        my ($port, $console, $seconds, $qemu) = @ARGV;
        my $deadline = time + $seconds;
        sub count {
            my ($what) = @_;
            open(my $f, "<", $console) or return 0;
            local $/;
            my $text = <$f> // "";
            my $n = () = $text =~ /\Q$what\E/g;
            return $n;
        }
        my $listening = count("Listening on port");
        my $accepted = count("Remote debugging from host");
        my $socket = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $port, Proto => "tcp")
            or exit 1;
        my $select = IO::Select->new($socket);
        for (;;) {
            last if count("Remote debugging from host") > $accepted;
            exit 1 unless kill(0, $qemu);
            exit 2 if time > $deadline;
            if ($select->can_read(0.05)) {
                my $byte;
                exit 1 unless sysread($socket, $byte, 1);
            }
        }
        close($socket);
        until (count("Listening on port") > $listening) {
            exit 1 unless kill(0, $qemu);
            exit 2 if time > $deadline;
            select(undef, undef, undef, 0.05);
        }
        exit 0;' "$port" "$console" "$1" "$pid"
}

# How many lines of the console say that gdbserver listens ("Remote
# debugging using" on the serial line, "Listening on port" on TCP); $heard
# holds the count when it was last ready, so the next session's gdbserver
# is the one that adds a line.
listen_line='Remote debugging using'
[ "$guest_link" = tcp ] && listen_line='Listening on port'
heard=0
listen_lines() {
    grep -c "$listen_line" "$console" 2>/dev/null || :
}

# 0 once the server answers, 1 when it ended (most likely the port was taken
# meanwhile), 2 when it did not get ready in time, 3 when the guest said why
# it cannot serve (the line is in $guest_failure).
wait_ready() {
    deadline=$(($(date +%s) + ready_timeout_s))
    while [ "$(date +%s)" -lt "$deadline" ]; do
        kill -0 "$pid" 2>/dev/null || return 1
        if serving; then
            # gdbserver answers once the guest has booted and started it.
            [ -z "$guest_program" ] && return 0
            if [ "$guest_link" = tcp ]; then
                guest_failure=$(grep -a -m 1 '^qmx-guest: ' "$console" | tr -d '\r')
                [ -n "$guest_failure" ] && return 3
                if [ "$(listen_lines)" -gt "$heard" ]; then
                    probe_forward $((deadline - $(date +%s)))
                    case $? in
                    0) return 0 ;;
                    2) return 2 ;;
                    esac
                fi
            else
                [ "$(listen_lines)" -gt "$heard" ] && return 0
            fi
        fi
        sleep 0.05
    done
    return 2
}

# QEMU's greeting about the lm3s6965evb timer and its word on being stopped,
# and the emulators' complaints about the sound and input devices that a
# headless machine lacks, are no errors.
errors() {
    grep -v -e 'Timer with period zero' -e 'terminating on signal' -e '^ALSA lib' -e 'Failed to open device' \
        -e 'Microphone init failed' "$log" | head -n 5
}

started=
attempt=0
while [ $attempt -lt 8 ]; do
    attempt=$((attempt + 1))
    port=$((20000 + $(od -An -N2 -tu2 /dev/urandom) % 40000))
    taken "$port" && continue
    start_server "$port"
    wait_ready
    case $? in
    0)
        started=1
        break
        ;;
    1)
        wait "$pid" 2>/dev/null
        pid=
        ;;
    2)
        if [ -n "$rom" ] && [ "$emulator_tries" -gt 1 ]; then
            emulator_tries=$((emulator_tries - 1))
            kill -s "$stop_signal" "$pid" 2>/dev/null
            wait "$pid" 2>/dev/null
            pid=
            continue
        fi
        # What the server itself said, too: an emulator has no console.
        echo "failed not ready within $ready_timeout_s s; console: $(tail -n 3 "$console" | tr '\n' ' ');" \
            "its output: $(errors | tr '\n' ' ')"
        exit 0
        ;;
    3)
        echo "failed the guest cannot serve: ${guest_failure#qmx-guest: }"
        exit 0
        ;;
    esac
done
if [ -z "$started" ]; then
    echo "failed $(errors | tr '\n' ' ')"
    exit 0
fi
heard=$(listen_lines)
echo "ready $port"

# The wait ends early when an "again" comes (a signal): the server still runs.
while :; do
    if [ -f "$scratch/again" ]; then
        rm -f "$scratch/again"
        wait_ready
        case $? in
        0)
            heard=$(listen_lines)
            echo "ready $port"
            ;;
        3) echo "failed the guest cannot serve: ${guest_failure#qmx-guest: }" ;;
        *) echo "failed no next gdbserver within $ready_timeout_s s; console: $(tail -n 3 "$console" | tr '\n' ' ')" ;;
        esac
        continue
    fi
    wait "$pid"
    code=$?
    kill -0 "$pid" 2>/dev/null || break
done
pid=
echo "exited $code"
errors
exit 0
