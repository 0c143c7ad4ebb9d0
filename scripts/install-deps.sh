#!/bin/sh
# Installs the Debian packages the build and the tests need, only those missing.
set -e
PKGS="cmake ninja-build make g++ clang clang-format clang-tidy libclang-rt-14-dev pkg-config git
      libgtest-dev libgmock-dev libbenchmark-dev liblz4-dev lz4 libmbedtls-dev
      libavahi-core-dev avahi-daemon python3 python3-lz4 python3-zeroconf iproute2 openssl
      ${EXTRA_PKGS:-}"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "install-deps: missing packages:$missing (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq || true
apt-get install -y -qq --no-install-recommends $missing
