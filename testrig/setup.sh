#!/bin/bash
# Host side of the rig: the emulator, a static busybox and depmod from Debian, plus a Debian
# kernel and usbip for the guest. The kernel and usbip packages are only unpacked under
# WORK, never installed, so the host's /boot and /lib/modules stay untouched.
#
#   setup.sh WORK [ARCH]
#
# ARCH is the guest's: amd64 (the default, the host's own) or arm64. An arm64 guest gets
# Debian's arm64 kernel, busybox and usbip (with the libraries usbip needs, unpacked, as
# the guest cannot use the host's), and the host gets qemu-system-arm and what the guest's
# armhf programs are built with: the cross compiler and the armhf -dev packages.
#
# Idempotent: a second run finds everything in WORK and returns in well under a second.
#   WORK/dl/      the downloaded .debs
#   WORK/kpkg/    the unpacked kernel, with the modules.dep that depmod makes
#   WORK/usbip-x/ the unpacked usbip, libwrap0 and usb.ids (for arm64 also the libraries
#                 they need and busybox)
#   WORK/setup.ok written last; its presence means the rest is complete
set -euo pipefail
WORK=${1:?usage: setup.sh WORK [ARCH]}
ARCH=${2:-amd64}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
export DEBIAN_FRONTEND=noninteractive

case "$ARCH" in
amd64) HOST_PKGS="qemu-system-x86 busybox-static kmod binutils" ;;
# binutils for readelf: the guest programs' libraries are found from their ELF headers,
# since the host's ldd cannot load a foreign program.
arm64) HOST_PKGS="qemu-system-arm busybox-static kmod binutils g++-arm-linux-gnueabihf
	libc6:armhf libstdc++6:armhf liblz4-dev:armhf libmbedtls-dev:armhf libavahi-core-dev:armhf
	libgtest-dev:armhf libgmock-dev:armhf" ;;
*) echo "rig setup: no guest for architecture $ARCH" >&2; exit 1 ;;
esac
missing=""
for p in $HOST_PKGS; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
updated=0
apt_update() { [ $updated = 1 ] || { apt-get update -qq; updated=1; }; }
if [ -n "$missing" ]; then
	if [ "$(id -u)" != 0 ]; then
		echo "rig setup: missing host packages:$missing (run once as root, or install them)" >&2
		exit 1
	fi
	echo "rig setup: installing$missing"
	if [ "$ARCH" = arm64 ]; then
		# The armhf libraries are multiarch packages; Multi-Arch: same wants libc6:armhf at
		# the host libc6's version, which the security archive may not offer first.
		dpkg --print-foreign-architectures | grep -qx armhf || { dpkg --add-architecture armhf; updated=0; apt_update; }
		missing=$(echo "$missing" | sed "s/libc6:armhf/libc6:armhf=$(dpkg-query -W -f='${Version}' libc6)/")
	fi
	# Try the package lists we have first; refresh them only when that fails.
	apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=900 $missing >/dev/null ||
		{ apt_update; apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=900 $missing >/dev/null; }
fi

if [ -f "$WORK/setup.ok" ]; then
	echo "rig setup: cached in $WORK ($(cat "$WORK/setup.ok"))"
	exit 0
fi

# apt-get download runs as _apt where it can and warns when the folder is root-only; the
# warning is noise here.
download() { # $1 = package[:arch]; leaves its .deb in the current folder
	local f=${1%%:*}
	ls "$f"_*.deb >/dev/null 2>&1 && return 0
	apt-get download "$1" 2>&1 | grep -v 'Download is performed unsandboxed' || true
	ls "$f"_*.deb >/dev/null 2>&1 && return 0
	apt_update
	apt-get download "$1" 2>&1 | grep -v 'Download is performed unsandboxed' || true
	ls "$f"_*.deb >/dev/null 2>&1 || { echo "rig setup: could not download $1" >&2; exit 1; }
}

mkdir -p "$WORK/dl"
cd "$WORK/dl"
# Packages of the guest's architecture; apt knows them only once dpkg does.
if [ "$ARCH" != "$(dpkg --print-architecture)" ]; then
	Q=":$ARCH"
	if ! dpkg --print-foreign-architectures | grep -qx "$ARCH"; then
		[ "$(id -u)" = 0 ] || { echo "rig setup: dpkg --add-architecture $ARCH needs root" >&2; exit 1; }
		dpkg --add-architecture "$ARCH"
		apt_update
	fi
else
	Q=""
fi
# The versioned kernel package that the linux-image-ARCH metapackage points at.
kernel_pkg() { apt-cache depends "linux-image-$ARCH$Q" 2>/dev/null | awk '/Depends: linux-image-[0-9]/{sub(":.*", "", $2); print $2; exit}'; }
KPKG=$(kernel_pkg)
if [ -z "$KPKG" ]; then
	apt_update
	KPKG=$(kernel_pkg)
fi
[ -n "$KPKG" ] || { echo "rig setup: linux-image-$ARCH names no kernel package" >&2; exit 1; }
GUEST_PKGS="usbip libwrap0"
if [ -n "$Q" ]; then
	# The host's libraries are of the wrong architecture: usbip comes with everything its
	# package depends on, and busybox is the guest's own.
	GUEST_PKGS=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
		--no-replaces --no-enhances "usbip$Q" | awk -v q="$Q" '/^[^ <]/ && index($1, q) {sub(q "$", "", $1); print $1}' | sort -u)
	GUEST_PKGS="$GUEST_PKGS busybox-static"
fi
for p in "$KPKG" $GUEST_PKGS; do download "$p$Q"; done
download usb.ids

cd "$WORK"
rm -rf kpkg usbip-x
dpkg -x dl/"$KPKG"_*.deb kpkg
KV=$(ls kpkg/lib/modules | head -1)
# The .deb ships no modules.dep: the package's postinst would make it. Make it here.
depmod -b kpkg "$KV"
for p in $GUEST_PKGS usb.ids; do dpkg -x dl/"$p"_*.deb usbip-x; done
# The initramfs base depends on this tree; drop any built from an older one.
rm -f base.cpio.gz
echo "$KPKG $KV $ARCH" >"$WORK/setup.ok"
echo "rig setup: kernel $KV unpacked in $WORK"
