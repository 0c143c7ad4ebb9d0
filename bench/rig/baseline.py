"""Baselines for the transfer benchmarks, measured inside one rig guest:

  usbfs   a SourceSink gadget on dummy_hcd driven straight through usbfs: the most this rig's
          USB path can give
  usbip   the same gadget exported by usbipd and attached through vhci-hcd in the same guest
          (the guest's loopback in between): what Linux USB/IP gives on this rig

Each case: bulk OUT then bulk IN, 64 MiB each way, 64 KiB URBs with 8 in flight, and the
control round trip (GET_DESCRIPTOR, average of 200), at high speed and at SuperSpeed.
Prints a table and writes the figures as JSON to $BENCH_OUT.
"""
import json
import os
import re
import sys

import rigctl

MIB, URB, DEPTH = 64, 65536, 8
SPEEDS = ["high-speed", "super-speed"]


def probe(g, node):
    out = g.check("usbfs-probe %s %d %d %d ss" % (node, MIB, URB, DEPTH), 600)
    r = {}
    for m in re.finditer(r"ep ([0-9a-f]{2}): (\d+) bytes.* ([\d.]+) MB/s", out):
        r["in_MBps" if int(m.group(1), 16) & 0x80 else "out_MBps"] = float(m.group(3))
    m = re.search(r"control GET_DESCRIPTOR round trip: ([\d.]+) ms", out)
    r["control_ms"] = float(m.group(1))
    if set(r) != {"in_MBps", "out_MBps", "control_ms"}:
        raise rigctl.RigError("usbfs-probe output not understood:\n" + out)
    return r


def vhci_node(g, serial):
    """usbfs node of the device with that serial that sits behind vhci_hcd."""
    return g.wait_guest(
        "for d in /sys/bus/usb/devices/*; do [ \"$(cat $d/serial 2>/dev/null)\" = %s ] || continue; "
        "case $(readlink -f $d) in *vhci_hcd*) printf '/dev/bus/usb/%%03d/%%03d\\n' $(cat $d/busnum) $(cat $d/devnum);; esac; "
        "done | grep ." % serial, 60, "the USB/IP attached device").split()[0]


def main():
    results = []
    with rigctl.Guest("bench", append="rig.dummy_ss=1 rig.dummy_num=2") as g:
        print("guest booted in %.1f s" % g.boot_seconds, flush=True)
        g.check("modprobe vhci-hcd && usbipd -D")
        for speed in SPEEDS:
            name = "b" + speed.split("-")[0]
            g.check("SPEED=%s gadget add %s sourcesink" % (speed, name))
            sysdir, node = g.check("gadget find %s" % name).split()
            busid = os.path.basename(sysdir)
            link = int(g.check("cat %s/speed" % sysdir))
            if link != {"high-speed": 480, "super-speed": 5000}[speed]:
                raise rigctl.RigError("%s gadget came up at %d Mb/s" % (speed, link))
            results.append(dict(path="usbfs", speed=speed, **probe(g, node)))
            g.check("usbip bind -b %s" % busid)
            g.check("usbip attach -r 127.0.0.1 -b %s" % busid, 60)
            results.append(dict(path="usbip", speed=speed, **probe(g, vhci_node(g, "rig-%s-0001" % name))))
            port = g.check("usbip port | sed -n 's/^Port \\([0-9]*\\): <Port in Use>.*/\\1/p'").split()[0]
            g.check("usbip detach -p %s && usbip unbind -b %s && gadget del %s" % (port, busid, name), 60)
    print("\nrig baselines: bulk %d MiB each way, %d KiB URBs x %d in flight; control = GET_DESCRIPTOR"
          % (MIB, URB // 1024, DEPTH))
    print("%-6s %-12s %10s %10s %12s" % ("path", "speed", "OUT MB/s", "IN MB/s", "control ms"))
    for r in results:
        print("%-6s %-12s %10.1f %10.1f %12.3f" % (r["path"], r["speed"], r["out_MBps"], r["in_MBps"], r["control_ms"]))
    out = os.environ.get("BENCH_OUT")
    if out:
        with open(out, "w") as f:
            json.dump({"urb_bytes": URB, "urbs_in_flight": DEPTH, "mib": MIB, "results": results}, f, indent=1)
        print("written to", out)


if __name__ == "__main__":
    try:
        main()
    except rigctl.RigError as e:
        print("bench failed: %s" % e, file=sys.stderr)
        sys.exit(1)
