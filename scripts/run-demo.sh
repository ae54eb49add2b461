#!/bin/bash
# The main job: installs what is missing, builds, and runs the demo debug
# session of the shipped driver against QEMU (demo/run-demo.sh; --native runs
# the native build instead of QMX_GDB.dll under Wine).
#
#   bash scripts/run-demo.sh [--native] [ARGS...]
set -euo pipefail
exec bash "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/demo/run-demo.sh" "$@"
