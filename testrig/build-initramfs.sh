#!/bin/bash
# Builds the guest's initramfs as two gzip'd cpio archives, one after the other (the kernel
# unpacks such a concatenation in order):
#   WORK/base.cpio.gz   busybox, the kernel modules with their dependency closure, the guest
#                       scripts, Debian's usbip and usbipd. Slow to make, so it is kept until
#                       the kernel tree, a guest file or this script changes.
#   WORK/progs.cpio.gz  the freshly built programs under test (kestrund, the guest tools) in
#                       /usr/local/bin, each with every shared library it needs. Made each run.
#   WORK/initramfs.cpio.gz = base + progs
#
#   build-initramfs.sh WORK PROGRAM...
#
# RIG_IMAGE=NAME names the last two NAME.cpio.gz and NAME-progs.cpio.gz instead, so that
# groups needing other programs keep their own image beside the default one.
set -euo pipefail
WORK=$(cd "${1:?usage: build-initramfs.sh WORK PROGRAM...}" && pwd)
shift
RIG=$(cd "$(dirname "$0")" && pwd)
[ -f "$WORK/setup.ok" ] || { echo "initramfs: $WORK has no completed setup" >&2; exit 1; }
KV=$(ls "$WORK/kpkg/lib/modules" | head -1)
MODSRC=$WORK/kpkg/lib/modules/$KV
ARCH=$(awk '{print $3}' "$WORK/setup.ok")
ARCH=${ARCH:-amd64}
IMAGE=${RIG_IMAGE:-initramfs}
PROGS=$([ "$IMAGE" = initramfs ] && echo progs || echo "$IMAGE-progs")

pack() { # $1 = root folder, $2 = archive; busybox cpio because hosts often lack cpio
	(cd "$1" && find . | busybox cpio -o -H newc 2>/dev/null) | gzip -1 >"$2.tmp"
	mv "$2.tmp" "$2"
}

triplet() { # the multiarch folder name of an ELF file's machine
	case "$(LC_ALL=C readelf -h "$1" | sed -n 's/^ *Machine: *//p')" in
	*X86-64) echo x86_64-linux-gnu ;;
	AArch64) echo aarch64-linux-gnu ;;
	ARM) echo arm-linux-gnueabihf ;;
	*) echo "initramfs: no multiarch folder known for $1" >&2; return 1 ;;
	esac
}

# The host's ldd runs the host's loader, so it knows only programs of the host's machine.
# Others have their libraries found from their ELF headers: the interpreter, then each
# NEEDED name, searched for in the multiarch and plain library folders of LIBROOTS (trees
# laid out like /, "/" by default), and their NEEDED names in turn.
copy_foreign() { # $1 = root, $2 = binary
	local t r d n interp todo f
	t=$(triplet "$2")
	interp=$(LC_ALL=C readelf -l "$2" | sed -n 's/.*interpreter: \(.*\)]$/\1/p')
	if [ -n "$interp" ]; then
		for r in ${LIBROOTS:-/}; do
			[ -e "$r$interp" ] || continue
			mkdir -p "$1$(dirname "$interp")"
			cp -L "$r$interp" "$1$interp"
			break
		done
		[ -e "$1$interp" ] || { echo "initramfs: $2: interpreter $interp not found" >&2; return 1; }
	fi
	todo=("$2")
	while [ ${#todo[@]} -gt 0 ]; do
		f=${todo[0]}
		todo=("${todo[@]:1}")
		for n in $(LC_ALL=C readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
			[ "/$(basename "$interp")" = "/$n" ] && continue
			found=""
			for r in ${LIBROOTS:-/}; do
				for d in lib/$t usr/lib/$t lib usr/lib; do
					[ -e "$r/$d/$n" ] || continue
					found=/$d/$n
					if [ ! -e "$1$found" ]; then
						mkdir -p "$1/$d"
						cp -L "$r/$d/$n" "$1$found"
						todo+=("$1$found")
					fi
					break 2
				done
			done
			[ -n "$found" ] || { echo "initramfs: $f needs $n, found in none of ${LIBROOTS:-/}" >&2; return 1; }
		done
	done
}

copy_dyn() { # $1 = root, $2 = binary, $3 = folder in the guest; LIBDIR = extra library path
	mkdir -p "$1$3"
	cp "$2" "$1$3/"
	if [ "$(triplet "$2")" != "$(triplet /bin/sh)" ]; then
		copy_foreign "$1" "$2"
		return
	fi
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
	UX=$WORK/usbip-x
	if [ "$ARCH" = amd64 ]; then
		cp /bin/busybox "$R/bin/busybox"
	else
		cp "$UX/bin/busybox" "$R/bin/busybox"
	fi
	# The applets of the host's busybox: the same Debian package, built for another machine.
	for a in $(/bin/busybox --list); do [ -e "$R/bin/$a" ] || ln -s busybox "$R/bin/$a"; done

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

	mkdir -p "$R/usr/share/misc"
	if [ "$ARCH" = amd64 ]; then
		LIBDIR=$UX/usr/lib/x86_64-linux-gnu
		mkdir -p "$R/lib/x86_64-linux-gnu"
		copy_dyn "$R" "$UX/usr/sbin/usbip" /usr/sbin
		copy_dyn "$R" "$UX/usr/sbin/usbipd" /usr/sbin
		# ldd found libwrap under the unpacked tree; the guest looks in the standard place
		cp -L "$LIBDIR/libwrap.so.0" "$R/lib/x86_64-linux-gnu/libwrap.so.0"
	else
		# setup.sh unpacked usbip with every library it needs, of the guest's machine
		LIBROOTS=$UX copy_dyn "$R" "$UX/usr/sbin/usbip" /usr/sbin
		LIBROOTS=$UX copy_dyn "$R" "$UX/usr/sbin/usbipd" /usr/sbin
	fi
	cp "$UX/var/lib/usbutils/usb.ids" "$R/usr/share/misc/usb.ids"
	pack "$R" "$WORK/base.cpio.gz"
	rm -rf "$R"
	echo "initramfs: base rebuilt (${#have[@]} module files)"
fi

R=$WORK/$PROGS-root
rm -rf "$R"
mkdir -p "$R/usr/local/bin"
for b in "$@"; do LIBDIR= copy_dyn "$R" "$b" /usr/local/bin; done
pack "$R" "$WORK/$PROGS.cpio.gz"
rm -rf "$R"
cat "$WORK/base.cpio.gz" "$WORK/$PROGS.cpio.gz" >"$WORK/$IMAGE.cpio.gz.tmp"
mv "$WORK/$IMAGE.cpio.gz.tmp" "$WORK/$IMAGE.cpio.gz"
echo "initramfs: $(du -h "$WORK/$IMAGE.cpio.gz" | cut -f1), programs: $(for b in "$@"; do basename "$b"; done | tr '\n' ' ')"
