#!/bin/sh
# End-to-end checks of qmxhost's command contract: the shipped driver, the
# stand-in driver, standard input against --script, and the exit statuses.
#
#   qmxhost_test.sh SCRIPTS_DIR BIN_DIR FAKE_DRIVER WORK_DIR [WINE_RUN PREFIX]
#
# With WINE_RUN and PREFIX the Windows build's qmxhost.exe runs under Wine.
set -u
scripts=$1 bin=$2 fake=$3 work=$4
wine_run=${5:-} prefix=${6:-}
mkdir -p "$work"
failed=0 passed=0

fail() { echo "FAILED: $*"; failed=$((failed + 1)); }
pass() { passed=$((passed + 1)); }

# A path as the program under test sees it.
native_path() {
    if [ -n "$wine_run" ]; then printf 'Z:%s' "$1" | tr / '\\'; else printf '%s' "$1"; fi
}

# qmxhost ARGS... with standard input from $stdin_file (default: nothing);
# sets $status, $out and $err.
run_host() {
    if [ -n "$wine_run" ]; then
        "$wine_run" "$prefix" "$bin/qmxhost.exe" "$@" <"${stdin_file:-/dev/null}" >"$work/out" 2>"$work/err"
    else
        "$bin/qmxhost" "$@" <"${stdin_file:-/dev/null}" >"$work/out" 2>"$work/err"
    fi
    status=$?
    out=$(cat "$work/out")
    err=$(cat "$work/err")
}

# Output with the measured times replaced, so transcripts compare exactly.
normalised() { sed 's/^time_us=[0-9][0-9]*$/time_us=N/; s/^cpu_us=[0-9][0-9]*$/cpu_us=N/' "$work/out"; }

expect_transcript() {  # NAME EXPECTED_FILE
    if [ "$status" -ne 0 ]; then
        fail "$1: exit status $status, stderr: $err"
    elif ! normalised | cmp -s - "$2"; then
        fail "$1: transcript differs:"
        normalised | diff "$2" - | head -40
    elif grep -q "$(printf '\r')" "$work/out"; then
        fail "$1: output lines end in CR LF"
    else
        pass
    fi
}

# --- The shipped driver, from --script and from standard input (CR LF lines).
run_host --script "$(native_path "$scripts/real_driver.qmx")"
expect_transcript "shipped driver, --script" "$scripts/real_driver.expected"
slept=$(sed -n 's/^time_us=//p' "$work/out" | head -1)
if [ -n "$slept" ] && [ "$slept" -lt 40000 ]; then fail "time sleep 50 measured ${slept} us"; else pass; fi
# Sleeping costs next to no CPU: a CPU figure near the wall time is the wall
# clock in disguise.
slept_cpu=$(sed -n 's/^cpu_us=//p' "$work/out" | head -1)
if [ -z "$slept_cpu" ] || [ "$slept_cpu" -ge 20000 ]; then fail "time sleep 50 used ${slept_cpu:-no} CPU us"; else pass; fi

sed 's/$/\r/' "$scripts/real_driver.qmx" >"$work/crlf.qmx"
stdin_file="$work/crlf.qmx" run_host
expect_transcript "shipped driver, standard input with CR LF" "$scripts/real_driver.expected"

# --- Every command against the stand-in driver.
run_host --driver "$(native_path "$fake")" --settings "$(native_path "$scripts/fake_driver.settings")" \
    --script "$(native_path "$scripts/fake_driver.qmx")"
expect_transcript "stand-in driver" "$scripts/fake_driver.expected"

# --- Refused lines: status 2, "error: ..." on standard error, and nothing
# of the refused line on standard output. Each case: script|stdout.
while IFS='|' read -r script expected; do
    printf '%b' "$script" >"$work/bad.qmx"
    run_host --driver "$(native_path "$fake")" --script "$(native_path "$work/bad.qmx")"
    expected=$(printf '%b' "$expected")
    case $err in error:*) ok=1 ;; *) ok=0 ;; esac
    if [ "$status" -ne 2 ] || [ $ok -ne 1 ] || [ "$out" != "$expected" ]; then
        fail "script '$script': status $status, stdout '$out', stderr '$err'"
    else
        pass
    fi
done <<'EOF'
bogus\n|
version\nfrobnicate 1\nversion\n|= 123
version extra\n|
errortext\n|
errortext 12x\n|
errortext 0x\n|
slot 0x100\n|
slot\n|
read 0\n|
read zz 4\n|
read 0 4 8\n|
read 0 0x80000000\n|
write 0 abc\n|
write 0 zz\n|
regs\n|
regs r1\n|
setreg 1\n|
break\n|
run now\n|
wait\n|
control\n|
sleep -1\n|
time\n|
time bogus\n|
run &\ncontrol 9\nrun &\n|ListWin: running\n= 0
EOF

# --- Command line and start-up failures.
check_status() {  # NAME EXPECTED_STATUS
    if [ "$status" -ne "$2" ]; then fail "$1: status $status (expected $2), stderr: $err"; else pass; fi
}
run_host --bogus
check_status "unknown option" 2
run_host --script
check_status "option without a value" 2
run_host --driver "$(native_path "$work/no-such-driver")"
check_status "missing driver" 1
run_host --script "$(native_path "$work/no-such-script")"
check_status "missing script" 1
run_host --help
check_status "--help" 0

# --- A script that ends while a background run is still inside the driver
# leaves at once with status 0.
printf 'run &\ncontrol 9\n' >"$work/pending.qmx"
run_host --driver "$(native_path "$fake")" --script "$(native_path "$work/pending.qmx")"
if [ "$status" -ne 0 ] || [ "$out" != "$(printf 'ListWin: running\n= 0')" ]; then
    fail "pending run at the end: status $status, stdout '$out'"
else
    pass
fi

echo "qmxhost: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
