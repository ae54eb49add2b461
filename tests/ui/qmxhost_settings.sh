#!/bin/sh
# "qmxhost settings" opens the driver's settings sheet, and OK hands the
# rewritten text back to the host; a rewritten text that does not fit the
# host's buffer is not handed back at all, the user is told, and the next
# session connects with the text as it was.
# Usage: qmxhost_settings.sh BIN_DIR WINEPREFIX
set -eu
bin=$(cd "$1" && pwd)
mkdir -p "$2"
prefix=$(cd "$2" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
run=$root/tests/wine-run.sh
firmware=$bin/../demo/demo_firmware.elf
work=$(mktemp -d)
qemu=
cleanup() {
    [ -n "$qemu" ] && kill "$qemu" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# --- OK hands back the rewritten text with the typed port.
printf '[main]\r\ngsaddr=example:1\r\n' >"$work/settings.ini"
printf 'settings\n' >"$work/script.txt"
"$run" "$prefix" "$bin/sheet_press.exe" 4444 >"$work/press.log" 2>&1 &
press=$!
(cd "$bin" && "$run" "$prefix" ./qmxhost.exe --settings "$work/settings.ini" --script "$work/script.txt") \
    >"$work/host.log" 2>&1 || {
    cat "$work/host.log"
    exit 1
}
wait "$press" || { cat "$work/press.log"; exit 1; }
cat "$work/host.log"
grep -q 'settings=.*gsaddr=example:4444' "$work/host.log"

# --- A 4052-byte text whose rewrite would be cut within gsaddr's port.
command -v qemu-system-arm >/dev/null || { echo "qemu-system-arm missing: the long-text case is skipped"; exit 0; }
[ -f "$firmware" ] || { echo "no demo firmware: the long-text case is skipped"; exit 0; }
free_port() {
    perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1",
                                                            LocalPort => 0)->sockport'
}
# QEMU's own socket: another program may have taken the port first.
listening() {
    perl "$root/scripts/owns-port.pl" "$qemu" "$1"
}
port=
for attempt in 1 2 3 4 5; do
    candidate=$(free_port)
    qemu-system-arm -M lm3s6965evb -kernel "$firmware" -S -gdb "tcp:127.0.0.1:$candidate" \
        -nographic -monitor none -serial null </dev/null >"$work/qemu.log" 2>&1 &
    qemu=$!
    for _ in $(seq 100); do
        kill -0 "$qemu" 2>/dev/null || break
        if listening "$candidate"; then port=$candidate; break; fi
        sleep 0.05
    done
    [ -n "$port" ] && break
    kill "$qemu" 2>/dev/null || true
    wait "$qemu" 2>/dev/null || true
    qemu=
done
[ -n "$port" ] || { echo "QEMU did not start"; cat "$work/qemu.log"; exit 1; }

# Line ends LF, so the rewrite gains a CR per line; "[debug]" sorts before
# "[main]", and the filler puts the 4095th rewritten byte in the port.
perl -e '
    my ($gsaddr, $length) = @ARGV;
    my $filler = 4095 - 9 - 8 - 7 - (index($gsaddr, ":") + 1) - 3;
    my $text = "[debug]\n";
    for (my $n = 0; $filler > 0; ++$n) {
        my $line = $filler >= 80 ? 40 : $filler;
        $text .= sprintf("f%03d=", $n) . ("x" x ($line - 7)) . "\n";
        $filler -= $line;
    }
    $text .= "[main]\ngsaddr=$gsaddr\n";
    $text .= "zfill=" . ("z" x ($length - length($text) - 7)) . "\n";
    print $text;
' "127.0.0.1:$port" 4052 >"$work/long.ini"
[ "$(wc -c <"$work/long.ini")" -eq 4052 ]
printf 'settings\nopen\nclose\n' >"$work/script.txt"
"$run" "$prefix" "$bin/sheet_press.exe" --message-box >"$work/press.log" 2>&1 &
press=$!
(cd "$bin" && "$run" "$prefix" ./qmxhost.exe --settings "$work/long.ini" --script "$work/script.txt") \
    >"$work/host.log" 2>&1 || {
    cat "$work/host.log"
    exit 1
}
wait "$press" || { cat "$work/press.log"; exit 1; }
cat "$work/press.log"
grep -q '^message box: 设置文本过长（超过4095个字符），设置未保存！' "$work/press.log" || {
    echo "FAILED: no message box about the text's length"
    exit 1
}
# qmxhost prints the buffer with C escapes: undo them and compare the bytes.
perl -ne 'next unless s/^settings="(.*)"\r?\n$/$1/;
          s/\\(x([0-9a-fA-F]{2})|n|\\|")/defined $2 ? chr(hex $2) : $1 eq "n" ? "\n" : $1/ge;
          print' "$work/host.log" >"$work/returned.ini"
cmp "$work/long.ini" "$work/returned.ini" || { echo "FAILED: the host's text changed"; exit 1; }
# The results of settings, open and close.
results=$(sed -n 's/\r$//; s/^= //p' "$work/host.log" | tr '\n' ' ')
[ "$results" = "void 0 0 " ] || { cat "$work/host.log" | cut -c1-200; echo "FAILED: results $results"; exit 1; }
echo "long text: kept byte for byte, message box shown, open connected"
