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

excepted() {
    [ -f "$exceptions" ] || return 1
    sed 's/#.*//' "$exceptions" | awk -v from="$1" -v to="$2" '$1 == from && $2 == to { found = 1 } END { exit !found }'
}

errors=0
for layer in $layers; do
    [ -d "$root/$layer" ] || continue
    may=$(allowed "$layer")
    # FILE:LINE:#include "TARGET/..."
    matches=$(cd "$root" && grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[A-Za-z0-9_]+/' \
        --include='*.cpp' --include='*.h' --include='*.rc' "$layer")
    [ -n "$matches" ] || continue
    printf '%s\n' "$matches" | while IFS= read -r match; do
        target=$(printf '%s\n' "$match" | sed -E 's/^[^:]*:[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]+"([A-Za-z0-9_]+)\/.*/\1/')
        [ "$target" = "$layer" ] && continue
        ok=0
        for folder in $may; do
            [ "$folder" = "$target" ] && ok=1
        done
        [ $ok -eq 1 ] && continue
        where=$(printf '%s\n' "$match" | cut -d: -f1,2)
        line=$(printf '%s\n' "$match" | cut -d: -f3-)
        if excepted "$layer" "$target"; then
            echo "$where: warning: $layer/ includes $target/ ($line), allowed for now by cmake/layer-exceptions.txt"
        else
            echo "$where: error: $layer/ may not include $target/ ($line); $layer/ may use: ${may:-nothing but itself}"
            echo x
        fi
    done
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
