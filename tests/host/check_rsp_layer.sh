#!/bin/sh
# The protocol client stays below the transport and the driver: rsp/ includes
# nothing from transport/ or driver/ and no socket header (the build's layer
# check sees only the project's own folders).
#
#   check_rsp_layer.sh SOURCE_DIR
set -u
found=$(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](transport/|driver/|platform/net\.h|platform/socket_readiness\.h|winsock|ws2|sys/socket\.h|netinet/|arpa/)' \
    "$1"/rsp/*.h "$1"/rsp/*.cpp)
if [ -n "$found" ]; then
    echo "rsp/ reaches above its layer:"
    echo "$found"
    exit 1
fi
echo "rsp/ includes nothing from transport/, driver/ or the socket headers"
