#!/bin/bash
# The rig.setup test: host packages and guest kernel (cached), stale guests of dead test
# runs reaped, then the initramfs rebuilt around the programs just built.
#   prepare.sh WORK PROGRAM...
set -euo pipefail
RIG=$(cd "$(dirname "$0")" && pwd)
WORK=$1
t0=$EPOCHREALTIME
"$RIG/setup.sh" "$WORK"
RIGWORK=$WORK /usr/bin/python3 "$RIG/rigctl.py" reap
"$RIG/build-initramfs.sh" "$@"
awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN{printf "rig setup done in %.1f s\n", b - a}'
