#!/bin/bash
# Builds the guest's initramfs as two gzip'd cpio archives, one after the other (the kernel
# unpacks such a concatenation in order):
#   WORK/base.cpio.gz   busybox, the kernel modules with their dependency closure, the guest
#                       scripts, Debian's usbip and usbipd. Slow to make, so it is kept until
#                       the kernel tree, a guest file or this script changes.
#   WORK/progs.cpio.gz  the freshly built programs under test (kestrund, the guest tools) in
#                       /usr/local/bin, each with every shared library ldd names. Made each run.
#   WORK/initramfs.cpio.gz = base + progs
#
#   build-initramfs.sh WORK PROGRAM...
set -euo pipefail
WORK=$(cd "${1:?usage: build-initramfs.sh WORK PROGRAM...}" && pwd)
shift
RIG=$(cd "$(dirname "$0")" && pwd)
[ -f "$WORK/setup.ok" ] || { echo "initramfs: $WORK has no completed setup" >&2; exit 1; }
KV=$(ls "$WORK/kpkg/lib/modules" | head -1)
MODSRC=$WORK/kpkg/lib/modules/$KV

pack() { # $1 = root folder, $2 = archive; busybox cpio because hosts often lack cpio
	(cd "$1" && find . | busybox cpio -o -H newc 2>/dev/null) | gzip -1 >"$2.tmp"
	mv "$2.tmp" "$2"
}

copy_dyn() { # $1 = root, $2 = binary, $3 = folder in the guest; LIBDIR = extra library path
	mkdir -p "$1$3"
	cp "$2" "$1$3/"
	LD_LIBRARY_PATH=${LIBDIR:-} ldd "$2" | awk '/=> \//{print $3} /^\t\/lib/{print $1}' | while read -r l; do
		mkdir -p "$1$(dirname "$l")"
		cp -L "$l" "$1$l"
	done
}

base_stale() {
	[ -f "$WORK/base.cpio.gz" ] || return 0
	for f in "$WORK/setup.ok" "$0" "$RIG"/guest/*; do
		[ "$f" -nt "$WORK/base.cpio.gz" ] && return 0
	done
	return 1
}

if base_stale; then
	R=$WORK/base-root
	rm -rf "$R"
	mkdir -p "$R"/{bin,sbin,etc,proc,sys,dev,tmp,run,root,usr/bin,usr/sbin,usr/local/bin,lib/modules/$KV,rig}
	cp /bin/busybox "$R/bin/busybox"
	for a in $("$R/bin/busybox" --list); do [ -e "$R/bin/$a" ] || ln -s busybox "$R/bin/$a"; done

	# Modules: the listed names plus everything modules.dep says they need.
	dep=$MODSRC/modules.dep
	want=$(cat "$RIG/guest/modules" "$RIG/guest/modules-extra" | grep -v '^#' | awk 'NF{print $1}')
	declare -A have=()
	add_mod() { # $1 = path relative to the module tree, as modules.dep spells it
		[ -n "${have[$1]:-}" ] && return
		have[$1]=1
		mkdir -p "$R/lib/modules/$KV/$(dirname "$1")"
		cp "$MODSRC/$1" "$R/lib/modules/$KV/$1"
		for d in $(grep "^$1:" "$dep" | cut -d: -f2); do add_mod "$d"; done
	}
	for m in $want; do
		n=${m//-/_}
		p=$(awk -F: -v n="$n" '{b=$1; sub(".*/","",b); sub("\\.ko.*$","",b); gsub("-","_",b); if (b==n) {print $1; exit}}' "$dep")
		if [ -z "$p" ]; then
			grep -q "/${m}.ko\|/${n}.ko" "$MODSRC/modules.builtin" && continue
			echo "initramfs: module not found: $m" >&2
			exit 1
		fi
		add_mod "$p"
	done
	cp "$MODSRC"/modules.{builtin,builtin.modinfo,order} "$R/lib/modules/$KV/"
	depmod -b "$R" "$KV"

	cp "$RIG/guest/init" "$R/init"
	chmod +x "$R/init"
	grep -v '^#' "$RIG/guest/modules" >"$R/etc/rig-modules"
	cp "$RIG/guest/gadget.sh" "$R/usr/local/bin/gadget"
	chmod +x "$R/usr/local/bin/gadget"
	mkdir -p "$R/var"
	ln -s /run "$R/var/run" # usbip keeps its records in /var/run/vhci_hcd
	ln -s /proc/mounts "$R/etc/mtab"
	echo 'root:x:0:0:root:/root:/bin/sh' >"$R/etc/passwd"
	echo 'root:x:0:' >"$R/etc/group"
	printf 'export PATH=/usr/local/bin:/bin:/sbin:/usr/bin:/usr/sbin\nexport PS1="guest# "\n' >"$R/etc/profile"
	echo "127.0.0.1 localhost" >"$R/etc/hosts"

	UX=$WORK/usbip-x
	LIBDIR=$UX/usr/lib/x86_64-linux-gnu
	mkdir -p "$R/lib/x86_64-linux-gnu" "$R/usr/share/misc"
	copy_dyn "$R" "$UX/usr/sbin/usbip" /usr/sbin
	copy_dyn "$R" "$UX/usr/sbin/usbipd" /usr/sbin
	# ldd found libwrap under the unpacked tree; the guest looks in the standard place
	cp -L "$LIBDIR/libwrap.so.0" "$R/lib/x86_64-linux-gnu/libwrap.so.0"
	cp "$UX/var/lib/usbutils/usb.ids" "$R/usr/share/misc/usb.ids"
	pack "$R" "$WORK/base.cpio.gz"
	rm -rf "$R"
	echo "initramfs: base rebuilt (${#have[@]} module files)"
fi

R=$WORK/progs-root
rm -rf "$R"
mkdir -p "$R/usr/local/bin"
for b in "$@"; do LIBDIR= copy_dyn "$R" "$b" /usr/local/bin; done
pack "$R" "$WORK/progs.cpio.gz"
rm -rf "$R"
cat "$WORK/base.cpio.gz" "$WORK/progs.cpio.gz" >"$WORK/initramfs.cpio.gz.tmp"
mv "$WORK/initramfs.cpio.gz.tmp" "$WORK/initramfs.cpio.gz"
echo "initramfs: $(du -h "$WORK/initramfs.cpio.gz" | cut -f1), programs: $(for b in "$@"; do basename "$b"; done | tr '\n' ' ')"
