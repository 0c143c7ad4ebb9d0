#!/bin/bash
# The rig's setup tests: host packages and guest kernel (cached), stale guests of dead test
# runs reaped, then the initramfs rebuilt around the programs just built.
#   prepare.sh WORK PROGRAM...
# For a guest of another architecture (RIG_ARCH, default amd64), RIG_GUEST_BUILD names
# "SOURCE TREE TOOLCHAIN TARGET..." for guest-build.sh, which makes the programs first.
# RIG_IMAGE names the image (see build-initramfs.sh).
set -euo pipefail
RIG=$(cd "$(dirname "$0")" && pwd)
WORK=$1
t0=$EPOCHREALTIME
"$RIG/setup.sh" "$WORK" "${RIG_ARCH:-amd64}"
RIGWORK=$WORK /usr/bin/python3 "$RIG/rigctl.py" reap
if [ -n "${RIG_GUEST_BUILD:-}" ]; then
	# shellcheck disable=SC2086 # a list of words by design
	"$RIG/guest-build.sh" $RIG_GUEST_BUILD
fi
"$RIG/build-initramfs.sh" "$@"
awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN{printf "rig setup done in %.1f s\n", b - a}'
