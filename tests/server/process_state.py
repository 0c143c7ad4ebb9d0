#!/usr/bin/python3
"""Fails when the daemon's objects hold process-wide mutable state that the
allow list does not name, or when the list names state that is gone.

Usage: process_state.py NM ALLOWLIST FILE...

FILE: the daemon's libraries and main's own object files. A line of the allow
list is a symbol as `nm -C` prints it, then " # " and why it is process-wide.
Writable objects are those nm puts in .bss or .data (b, B, d, D), and the
unique and weak objects (u, V, v, W) that lie in a writable section: inline
variables, static locals of inline functions and static members of class
templates are emitted so, and beside them so are constants (in .rodata or
.data.rel.ro), which are not state. Vtables, type information and guard
variables are the compiler's own, and so are assembler-local labels (.L...):
gcc's section anchors on ARM and s390x, which it keeps in the symbol table
for thread-local blocks, each object inside having its own symbol too.
"""
import re
import subprocess
import sys

COMPILER_OWN = re.compile(r"^(vtable for|typeinfo|VTT for|guard variable for|construction vtable|DW\.ref\.|\.L)")
DATA = ("b", "B", "d", "D")
SHARED = ("u", "V", "v", "W")
WRITABLE_SECTION = re.compile(r"^\.(t?bss|t?data)(\.|$)")
RELRO_SECTION = re.compile(r"^\.data\.rel\.ro(\.|$)")


def is_writable(kind, symbol_type, section):
    if kind in DATA:
        return True
    return (kind in SHARED and symbol_type in ("OBJECT", "TLS")
            and WRITABLE_SECTION.match(section) is not None
            and RELRO_SECTION.match(section) is None)


def writable_symbols(nm, path):
    # The System V format names each symbol's type and section; its last six
    # fields are fixed, so a name holding "|" (operator|) stays whole.
    out = subprocess.run([nm, "-C", "--defined-only", "--format=sysv", path], check=True,
                         capture_output=True, text=True).stdout
    found = set()
    for line in out.splitlines():
        fields = line.split("|")
        if len(fields) < 7:
            continue
        name = "|".join(fields[:-6]).strip()
        kind, symbol_type, section = fields[-5].strip(), fields[-4].strip(), fields[-1].strip()
        if is_writable(kind, symbol_type, section) and not COMPILER_OWN.match(name):
            found.add(name)
    return found


def read_allowlist(path):
    allowed = {}
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            symbol, sep, reason = line.partition(" # ")
            if not sep or not reason.strip():
                sys.exit("%s:%d: no reason given for %s" % (path, number, symbol))
            allowed[symbol.strip()] = reason.strip()
    return allowed


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    nm, allow_path, paths = sys.argv[1], sys.argv[2], sys.argv[3:]
    allowed = read_allowlist(allow_path)
    found = set()
    for path in paths:
        found |= writable_symbols(nm, path)
    unlisted = sorted(found - allowed.keys())
    stale = sorted(allowed.keys() - found)
    for symbol in unlisted:
        print("process-wide state not in %s: %s" % (allow_path, symbol))
    for symbol in stale:
        print("listed but no longer there: %s" % symbol)
    if unlisted or stale:
        return 1
    print("%d process-wide objects, each listed with its reason" % len(found))
    return 0


if __name__ == "__main__":
    sys.exit(main())
