#!/bin/sh
# The layer rule of the source tree: a folder includes only its own headers
# and those of the layers below it. Bottom-up:
#
#   platform (with the message channel platform/output.h)
#   transport, rsp (siblings: neither includes the other)
#   config, tools
#   ui
#   driver
#   host, tests, demo, bench (anything)
#
# Usage: check-layers.sh SOURCE_DIR [EXCEPTIONS_FILE]
#
# Every '#include "FOLDER/..."' line of the layer folders is checked. An
# include that runs upward or sideways is an error (exit status 1), unless
# the exceptions file (default cmake/layer-exceptions.txt) lists the pair
# "FROM TO": then it is reported as a warning. The build runs this before it
# compiles a layer library.
set -u
root=${1:?usage: check-layers.sh SOURCE_DIR [EXCEPTIONS_FILE]}
exceptions=${2:-$root/cmake/layer-exceptions.txt}

# The folders each layer folder may include besides its own.
allowed() {
    case $1 in
    platform) echo "" ;;
    transport) echo "platform" ;;
    rsp) echo "platform" ;;
    config) echo "platform tools" ;;
    tools) echo "platform config" ;;
    ui) echo "platform transport rsp config tools" ;;
    driver) echo "platform transport rsp config tools ui" ;;
    esac
}
layers="platform transport rsp config tools ui driver"

errors=0
for layer in $layers; do
    [ -d "$root/$layer" ] || continue
    may=$(allowed "$layer")
    # FILE:LINE:#include "TARGET/..."
    matches=$(cd "$root" && grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[A-Za-z0-9_]+/' \
        --include='*.cpp' --include='*.h' --include='*.rc' "$layer")
    [ -n "$matches" ] || continue
    # One awk for all of a layer's includes: a process per include made the
    # check take half a minute beside the tests.
    printf '%s\n' "$matches" | awk -v layer="$layer" -v may="$may" -v exceptions="$exceptions" '
        BEGIN {
            n = split(may, m, " ")
            for (i = 1; i <= n; i++) ok[m[i]] = 1
            while ((getline entry < exceptions) > 0) {
                sub(/#.*/, "", entry)
                if (split(entry, pair, " ") >= 2) excepted[pair[1] " " pair[2]] = 1
            }
        }
        {
            file = $0; sub(/:.*/, "", file)
            rest = substr($0, length(file) + 2)
            number = rest; sub(/:.*/, "", number)
            text = substr(rest, length(number) + 2)
            target = text
            sub(/^[ \t]*#[ \t]*include[ \t]+"/, "", target)
            sub(/\/.*/, "", target)
            if (target == layer || (target in ok)) next
            if ((layer " " target) in excepted) {
                print file ":" number ": warning: " layer "/ includes " target "/ (" text "), allowed for now by cmake/layer-exceptions.txt"
            } else {
                print file ":" number ": error: " layer "/ may not include " target "/ (" text "); " layer "/ may use: " (may == "" ? "nothing but itself" : may)
                print "x"
            }
        }'
done >"${TMPDIR:-/tmp}/qmx-layers.$$"
# Inside transport/: the concrete transports see transport/transport.h only,
# never their owner CSerial (serial.h; its own files are serial*.cpp) nor the
# factory that makes them (no circle).
if [ -d "$root/transport" ]; then
    (cd "$root" && grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"transport/(serial|transport_factory)\.h"' \
        transport/*.cpp transport/*.h 2>/dev/null) | while IFS= read -r match; do
        file=${match%%:*}
        case $file in
        transport/serial.h|transport/serial.cpp|transport/serial_*.cpp|transport/transport_factory.cpp) continue ;;
        esac
        echo "$(printf '%s\n' "$match" | cut -d: -f1,2): error: a transport may include transport/transport.h, not its owner or the factory ($(printf '%s\n' "$match" | cut -d: -f3-))"
        echo x
    done >>"${TMPDIR:-/tmp}/qmx-layers.$$"
fi
grep -v '^x$' "${TMPDIR:-/tmp}/qmx-layers.$$"
grep -q '^x$' "${TMPDIR:-/tmp}/qmx-layers.$$" && errors=1
rm -f "${TMPDIR:-/tmp}/qmx-layers.$$"
if [ $errors -ne 0 ]; then
    echo "layer check failed: an include runs upward (see above)"
    exit 1
fi
exit 0
