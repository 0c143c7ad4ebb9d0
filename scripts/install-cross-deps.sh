#!/bin/sh
# Installs what `make test-cross` needs beside install-deps.sh, only what is
# missing, on a Debian 12 amd64 machine: the target architectures in dpkg,
# Debian's cross compilers, the targets' -dev packages (multiarch, in /usr)
# and qemu-user to run the tests. CROSS_ARCHES limits the targets.
set -e
ARCHES="${CROSS_ARCHES:-arm64 armhf i386 mipsel s390x}"
# The libraries the build links, and what the binaries need at run time
# beside them (libatomic: mipsel's 64-bit atomics).
LIBS="liblz4-dev libmbedtls-dev libgtest-dev libgmock-dev libavahi-core-dev libstdc++6 libatomic1"

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# Multi-Arch: same packages must have one version on every architecture:
# the targets' libc6 is pinned to the host's, which the archive (the security
# suite among them) may otherwise offer newer for a target than the host has.
libc=$(dpkg-query -W -f='${Version}' libc6)
foreign=$(dpkg --print-foreign-architectures)
newarch=""
missing=""
installed qemu-user || missing="qemu-user"
for a in $ARCHES; do
  echo "$foreign" | grep -qx "$a" || newarch="$newarch $a"
  installed "crossbuild-essential-$a" || missing="$missing crossbuild-essential-$a"
  installed "libc6:$a" || missing="$missing libc6:$a=$libc"
  for p in $LIBS; do
    installed "$p:$a" || missing="$missing $p:$a"
  done
done
[ -z "$newarch$missing" ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "install-cross-deps: missing:$newarch$missing (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
for a in $newarch; do
  dpkg --add-architecture "$a"
done
apt-get update -qq || true
apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=900 $missing
