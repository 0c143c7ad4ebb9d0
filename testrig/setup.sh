#!/bin/bash
# Host side of the rig: the emulator, a static busybox and depmod from Debian, plus a Debian
# kernel and usbip for the guest. The kernel and usbip packages are only unpacked under
# WORK, never installed, so the host's /boot and /lib/modules stay untouched.
#
#   setup.sh WORK
#
# Idempotent: a second run finds everything in WORK and returns in well under a second.
#   WORK/dl/      the downloaded .debs
#   WORK/kpkg/    the unpacked kernel, with the modules.dep that depmod makes
#   WORK/usbip-x/ the unpacked usbip, libwrap0 and usb.ids
#   WORK/setup.ok written last; its presence means the rest is complete
set -euo pipefail
WORK=${1:?usage: setup.sh WORK}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
export DEBIAN_FRONTEND=noninteractive

HOST_PKGS="qemu-system-x86 busybox-static kmod"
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
	# Try the package lists we have first; refresh them only when that fails.
	apt-get install -y -qq --no-install-recommends $missing >/dev/null ||
		{ apt_update; apt-get install -y -qq --no-install-recommends $missing >/dev/null; }
fi

if [ -f "$WORK/setup.ok" ]; then
	echo "rig setup: cached in $WORK ($(cat "$WORK/setup.ok"))"
	exit 0
fi

# apt-get download runs as _apt where it can and warns when the folder is root-only; the
# warning is noise here.
download() { # $1 = package; leaves its .deb in the current folder
	ls "$1"_*.deb >/dev/null 2>&1 && return 0
	apt-get download "$1" 2>&1 | grep -v 'Download is performed unsandboxed' || true
	ls "$1"_*.deb >/dev/null 2>&1 && return 0
	apt_update
	apt-get download "$1" 2>&1 | grep -v 'Download is performed unsandboxed' || true
	ls "$1"_*.deb >/dev/null 2>&1 || { echo "rig setup: could not download $1" >&2; exit 1; }
}

mkdir -p "$WORK/dl"
cd "$WORK/dl"
# The versioned kernel package that the linux-image-amd64 metapackage points at.
KPKG=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/{print $2; exit}')
if [ -z "$KPKG" ]; then
	apt_update
	KPKG=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/{print $2; exit}')
fi
[ -n "$KPKG" ] || { echo "rig setup: linux-image-amd64 names no kernel package" >&2; exit 1; }
for p in "$KPKG" usbip libwrap0 usb.ids; do download "$p"; done

cd "$WORK"
rm -rf kpkg usbip-x
dpkg -x dl/"$KPKG"_*.deb kpkg
KV=$(ls kpkg/lib/modules | head -1)
# The .deb ships no modules.dep: the package's postinst would make it. Make it here.
depmod -b kpkg "$KV"
for d in dl/usbip_*.deb dl/libwrap0_*.deb dl/usb.ids_*.deb; do dpkg -x "$d" usbip-x; done
# The initramfs base depends on this tree; drop any built from an older one.
rm -f base.cpio.gz
echo "$KPKG $KV" >"$WORK/setup.ok"
echo "rig setup: kernel $KV unpacked in $WORK"
