#!/bin/sh
# Runs a Windows program under Wine with a prefix private to the build folder.
# Usage: wine-run.sh PREFIX PROGRAM [ARGS...]
#        wine-run.sh --prefix PREFIX     prints the prefix a program would get
#        wine-run.sh --prepare PREFIX    the same, once that prefix is ready
# The prefix is made on first use, with Wine's null graphics driver so that
# real windows work without a display.
#
# Wine processes of one prefix share one Wine server and so their windows:
# two test programs that each own a "ListWin" window must not run in the same
# prefix at once. A test that ctest gave a lane (resource "wine", see
# scripts/wine-lanes.sh) therefore runs in a prefix of that lane,
# PREFIX-LANE, a copy of PREFIX made on the lane's first use.
set -e
mode=run
case $1 in
--prefix | --prepare)
    mode=${1#--}
    shift
    ;;
esac
base=$1
shift

# The lane among the resource groups ctest hands the test.
lane=
i=0
while [ "$i" -lt "${CTEST_RESOURCE_GROUP_COUNT:-0}" ]; do
    eval "type=\${CTEST_RESOURCE_GROUP_$i:-}"
    if [ "$type" = wine ]; then
        eval "spec=\${CTEST_RESOURCE_GROUP_${i}_WINE:-}"
        lane=${spec#id:}
        lane=${lane%%,*}
    fi
    i=$((i + 1))
done
prefix=$base
[ -n "$lane" ] && prefix=$base-$lane
if [ "$mode" = prefix ]; then
    printf '%s\n' "$prefix"
    exit 0
fi

export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset WINEARCH

if [ ! -f "$base/.qmx-ready" ]; then
    mkdir -p "$base"
    (
        flock 9
        if [ ! -f "$base/.qmx-ready" ]; then
            export WINEPREFIX="$base"
            wineboot -i >/dev/null 2>&1 || true
            wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
            wineserver -w
            touch "$base/.qmx-ready"
        fi
    ) 9>"$base.lock"
fi

# A lane's prefix is a copy of the ready one. The system folder (nearly all
# of its size) is shared through hard links: Wine only reads it. Everything
# else, the registry included, is the lane's own.
if [ "$prefix" != "$base" ] && [ ! -f "$prefix/.qmx-ready" ]; then
    (
        flock 9
        if [ ! -f "$prefix/.qmx-ready" ]; then
            rm -rf "$prefix" "$prefix.part"
            mkdir -p "$prefix.part"
            (cd "$base" && tar -cf - --exclude=./drive_c/windows/system32 --exclude=./drive_c/windows/syswow64 \
                --exclude=./.qmx-ready --exclude=./wineserver .) | (cd "$prefix.part" && tar -xf -)
            for shared in system32 syswow64; do
                [ -d "$base/drive_c/windows/$shared" ] &&
                    cp -al "$base/drive_c/windows/$shared" "$prefix.part/drive_c/windows/$shared"
            done
            touch "$prefix.part/.qmx-ready"
            mv "$prefix.part" "$prefix"
        fi
    ) 9>"$prefix.lock"
fi

if [ "$mode" = prepare ]; then
    printf '%s\n' "$prefix"
    exit 0
fi
export WINEPREFIX="$prefix"
case " $* " in
*" --gtest_filter="*) ;;
*) exec wine "$@" ;;
esac

# A test case. Wine has, very rarely, ended a test program with SIGSEGV after
# the program had printed its whole result: twice in about 15,000 test
# processes on two loaded CPUs, once in a case that had been skipped before
# it ran any code of the project's, and never again in 300 runs of the same
# case in a row. Such an end is no result: the case runs once more, said
# so in its output, and the second run's result stands.
log=$(mktemp "${TMPDIR:-/tmp}/qmx-wine-run.XXXXXX")
attempt=1
while :; do
    # Into a file, not a pipe: a Wine process that the program's start
    # brings up (a system process, the desktop) outlives it and keeps what
    # it inherited, so a pipe would never end.
    status=0
    wine "$@" >"$log" 2>&1 || status=$?
    cat "$log"
    if [ "$status" -eq 139 ] && [ "$attempt" -eq 1 ] && grep -q '^\[==========\] .* ran\.' "$log" &&
        ! grep -q '^\[  FAILED  \]' "$log"; then
        echo "wine-run: Wine ended the program with SIGSEGV after it had reported its result; running the case once more"
        attempt=2
        continue
    fi
    break
done
rm -f "$log"
exit "$status"
