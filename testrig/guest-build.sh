#!/bin/bash
# Builds programs for a guest of another architecture in a CMake tree of their own, with
# one of the project's toolchain files; only the targets named, each once.
#   guest-build.sh SOURCE TREE TOOLCHAIN TARGET...
# RIG_GUEST_CMAKE_ARGS adds configure options. The tree is configured on its first use;
# after that the build regenerates it when the project's CMake files change.
set -euo pipefail
SRC=${1:?usage: guest-build.sh SOURCE TREE TOOLCHAIN TARGET...}
TREE=$2
TOOLCHAIN=$3
shift 3
# A tree made with another toolchain file cannot switch: start it over.
if [ -f "$TREE/CMakeCache.txt" ] && ! grep -qxF "CMAKE_TOOLCHAIN_FILE:FILEPATH=$TOOLCHAIN" "$TREE/CMakeCache.txt"; then
	rm -rf "$TREE"
fi
if [ ! -f "$TREE/build.ninja" ]; then
	# Benchmarks stay out: the guest programs a group uses are all in the main folders.
	cmake -G Ninja -Wno-dev -S "$SRC" -B "$TREE" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
		-DKESTRUND_BENCH=OFF ${RIG_GUEST_CMAKE_ARGS:-} >"$TREE.configure.log" 2>&1 ||
		{ cat "$TREE.configure.log" >&2; rm -f "$TREE/build.ninja"; exit 1; }
fi
t0=$EPOCHREALTIME
# Niced: rig guests booting beside it wait on timers and should get the processor first.
nice -n 10 cmake --build "$TREE" --target "$@"
awk -v a="$t0" -v b="$EPOCHREALTIME" -v t="$*" 'BEGIN{printf "guest build of %s: %.1f s\n", t, b - a}'
