"""The bind benchmark, in one rig guest on a SourceSink gadget at SuperSpeed, client and
server both in the guest over its loopback:

  usbfs     usbfs-probe straight on the gadget's node
  usbip     the gadget exported by usbipd, attached through vhci-hcd, driven by usbfs-probe
  kestrund  kestrund capturing the gadget, driven by bench-bind through the protocol
            (kestrund-lz4: the same with the default CompressionLimit, so large replies
            of the gadget's zero data go LZ4-compressed)

Bulk OUT then IN, 64 KiB and 1 MiB transfers with 1, 4 and 8 outstanding, and the control
round trip (GET_DESCRIPTOR). Prints a table with the ratios kestrund/usbfs and
kestrund/usbip, and writes the figures as JSON to $BENCH_OUT.
"""
import json
import os
import re
import sys

import rigctl

MIB = 64
SIZES = [65536, 1048576]
DEPTHS = [1, 4, 8]
PORT = 12801


def probe(g, node, size, depth):
    out = g.check("usbfs-probe %s %d %d %d ss" % (node, MIB, size, depth), 900)
    r = {}
    for m in re.finditer(r"ep ([0-9a-f]{2}): (\d+) bytes.* ([\d.]+) MB/s", out):
        r["in" if int(m.group(1), 16) & 0x80 else "out"] = float(m.group(3))
    m = re.search(r"control GET_DESCRIPTOR round trip: ([\d.]+) ms", out)
    r["control"] = float(m.group(1))
    if set(r) != {"in", "out", "control"}:
        raise rigctl.RigError("usbfs-probe output not understood:\n" + out)
    return r


def kestrund_run(g, address, size, depth):
    out = g.check("bench-bind %d %d %d %d %d" % (PORT, address, MIB, size, depth), 900)
    r = {}
    for key in ("OUT", "IN", "control"):
        m = re.search(r"^%s ([\d.]+)$" % key, out, re.M)
        if not m:
            raise rigctl.RigError("bench-bind output not understood:\n" + out)
        r[key.lower()] = float(m.group(1))
    return r


def vhci_node(g, serial):
    return g.wait_guest(
        "for d in /sys/bus/usb/devices/*; do [ \"$(cat $d/serial 2>/dev/null)\" = %s ] || continue; "
        "case $(readlink -f $d) in *vhci_hcd*) printf '/dev/bus/usb/%%03d/%%03d\\n' $(cat $d/busnum) $(cat $d/devnum);; esac; "
        "done | grep ." % serial, 60, "the USB/IP attached device").split()[0]


def start_kestrund(g, extra):
    g.check("mkdir -p /tmp/kd && printf 'TCPPort=%d\\nUseAVAHI=0\\n%s' > /tmp/kd/config.ini" % (PORT, extra))
    g.check("rm -f /tmp/kd/rc; ( (kestrund -c /tmp/kd/config.ini -r /tmp/kd/kestrund.log >> /tmp/kd/out 2>&1; "
            "echo $? > /tmp/kd/rc) & )")
    g.wait_guest("netstat -ltn | grep -q ':%d '" % PORT, 60, "kestrund to listen")


def stop_kestrund(g):
    g.check("kill -TERM $(pidof kestrund)")
    g.wait_guest("[ -s /tmp/kd/rc ]", 120, "kestrund to exit")


def main():
    results = []
    with rigctl.Guest("benchbind", append="rig.dummy_ss=1 rig.dummy_num=2") as g:
        print("guest booted in %.1f s" % g.boot_seconds, flush=True)
        probe_out = g.check("latency-probe", 300)
        print(probe_out, flush=True)
        g.check("modprobe vhci-hcd && usbipd -D")
        g.check("SPEED=super-speed gadget add bss sourcesink")
        sysdir, node = g.check("gadget find bss").split()
        busid = os.path.basename(sysdir)
        if int(g.check("cat %s/speed" % sysdir)) != 5000:
            raise rigctl.RigError("the gadget is not at SuperSpeed")
        address = int(re.sub(r"[^0-9]", "", busid))
        for size in SIZES:
            for depth in DEPTHS:
                results.append(dict(path="usbfs", size=size, depth=depth, **probe(g, node, size, depth)))
                print(results[-1], flush=True)
        g.check("usbip bind -b %s" % busid)
        g.check("usbip attach -r 127.0.0.1 -b %s" % busid, 60)
        vnode = vhci_node(g, "rig-bss-0001")
        for size in SIZES:
            for depth in DEPTHS:
                results.append(dict(path="usbip", size=size, depth=depth, **probe(g, vnode, size, depth)))
                print(results[-1], flush=True)
        port = g.check("usbip port | sed -n 's/^Port \\([0-9]*\\): <Port in Use>.*/\\1/p'").split()[0]
        g.check("usbip detach -p %s && usbip unbind -b %s" % (port, busid), 60)
        g.wait_guest("[ -e %s ]" % node, 60, "the gadget back on its bus")
        for path, extra in (("kestrund", "CompressionLimit=2147483647\\n"), ("kestrund-lz4", "")):
            start_kestrund(g, extra)
            for size in SIZES:
                for depth in DEPTHS:
                    results.append(dict(path=path, size=size, depth=depth,
                                        **kestrund_run(g, address, size, depth)))
                    print(results[-1], flush=True)
            stop_kestrund(g)

    def find(path, size, depth):
        return next(r for r in results if r["path"] == path and r["size"] == size and r["depth"] == depth)

    print("\nbind benchmark: SourceSink at SuperSpeed, %d MiB each way per case; MB/s, control ms" % MIB)
    print("%-13s %8s %5s %9s %9s %9s   %s" % ("path", "size", "depth", "OUT", "IN", "control",
                                                 "ratio OUT/IN/control vs usbfs | vs usbip"))
    for path in ("usbfs", "usbip", "kestrund", "kestrund-lz4"):
        for size in SIZES:
            for depth in DEPTHS:
                r = find(path, size, depth)
                line = "%-13s %8d %5d %9.1f %9.1f %9.3f" % (path, size, depth, r["out"], r["in"], r["control"])
                if path.startswith("kestrund"):
                    a, b = find("usbfs", size, depth), find("usbip", size, depth)
                    line += "   %.2f/%.2f/%.2f | %.2f/%.2f/%.2f" % (
                        r["out"] / a["out"], r["in"] / a["in"], r["control"] / a["control"],
                        r["out"] / b["out"], r["in"] / b["in"], r["control"] / b["control"])
                print(line)
    print("\nguest costs of the steps on kestrund's road:\n" + probe_out)
    out = os.environ.get("BENCH_OUT")
    if out:
        with open(out, "w") as f:
            json.dump({"mib": MIB, "results": results}, f, indent=1)
        print("written to", out)


if __name__ == "__main__":
    try:
        main()
    except rigctl.RigError as e:
        print("bench failed: %s" % e, file=sys.stderr)
        sys.exit(1)
