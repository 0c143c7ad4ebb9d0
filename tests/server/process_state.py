#!/usr/bin/python3
"""Fails when the daemon's libraries hold process-wide mutable state that the
allow list does not name, or when the list names state that is gone.

Usage: process_state.py NM ALLOWLIST LIBRARY...

A line of the allow list is a symbol as `nm -C` prints it, then " # " and why it
is process-wide. Writable objects are those nm puts in .bss or .data (b, B, d,
D); vtables, type information and guard variables are the compiler's own.
"""
import re
import subprocess
import sys

COMPILER_OWN = re.compile(r"^(vtable for|typeinfo|VTT for|guard variable for|construction vtable)")


def writable_symbols(nm, library):
    out = subprocess.run([nm, "-C", "--defined-only", library], check=True,
                         capture_output=True, text=True).stdout
    found = set()
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in ("b", "B", "d", "D") and not COMPILER_OWN.match(parts[2]):
            found.add(parts[2])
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
    nm, allow_path, libraries = sys.argv[1], sys.argv[2], sys.argv[3:]
    allowed = read_allowlist(allow_path)
    found = set()
    for library in libraries:
        found |= writable_symbols(nm, library)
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
