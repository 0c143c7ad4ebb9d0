"""The bind benchmark, in one rig guest on SourceSink gadgets at SuperSpeed, client and
server both in the guest over its loopback. bench-bind runs the same loops on every path:

  usbfs     straight on gadget A's usbfs node
  usbip     gadget B exported by usbipd, attached through vhci-hcd, driven through usbfs
            (a second gadget, so USB/IP stays attached the whole run)
  kestrund  kestrund capturing gadget A, driven through the protocol
            (kestrund-lz4: the same with the default CompressionLimit, so large replies
            of the gadget's zero data go LZ4-compressed)

Bulk OUT then IN, 64 KiB and 1 MiB transfers with 1, 4 and 8 outstanding, and the control
round trip (GET_DESCRIPTOR), in ROUNDS rounds; each round runs every path once, in
alternating order, so a ratio is taken between figures of the same round. Prints the
medians, their spread, each kestrund figure against its target, and the guest's cost of the
steps on kestrund's road (latency-probe). Figures go as JSON to $BENCH_OUT.

Environment: BENCH_ROUNDS (3), BENCH_MIB (MiB each way per case, 16), BENCH_CONTROLS (200).
"""
import json
import os
import re
import statistics
import sys

import rigctl

SIZES = [65536, 1048576]
DEPTHS = [1, 4, 8]
CASES = [(s, d) for s in SIZES for d in DEPTHS]
PATHS = ["usbfs", "usbip", "kestrund", "kestrund-lz4"]
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
MIB = int(os.environ.get("BENCH_MIB", "16"))
CONTROLS = int(os.environ.get("BENCH_CONTROLS", "200"))
PROBE_ROUNDS = 200
PORT = 12801
CONFIGS = {"kestrund": "CompressionLimit=2147483647\\n", "kestrund-lz4": ""}

# Targets, as ratios in one run: bulk at 4 and 8 outstanding at least this share of usbfs
# and ahead of USB/IP, at 1 outstanding not behind USB/IP; the control round trip not
# slower than USB/IP's and at most this much above usbfs plus one TCP round trip.
BULK_SHARE_OF_USBFS = 0.90
CONTROL_OVER_FLOOR_MS = 0.15


def bench_bind(g, road):
    """Runs every case and the control round trips on one road; (cases, control ms)."""
    out = g.check("bench-bind %s %d %d %s" % (road, MIB, CONTROLS,
                                             " ".join("%dx%d" % c for c in CASES)), 900)
    cases = {}
    for m in re.finditer(r"^case (\d+) (\d+) OUT ([\d.]+) IN ([\d.]+)$", out, re.M):
        cases[(int(m.group(1)), int(m.group(2)))] = {"out": float(m.group(3)),
                                                     "in": float(m.group(4))}
    m = re.search(r"^control ([\d.]+)$", out, re.M)
    if set(cases) != set(CASES) or not m:
        raise rigctl.RigError("bench-bind output not understood:\n" + out)
    return cases, float(m.group(1))


def latency_probe(g):
    out = g.check("latency-probe %d" % PROBE_ROUNDS, 300)
    r = {}
    for key, pattern in (("thread", r"thread create\+join ([\d.]+) us"),
                         ("handover", r"thread hand-over \(one way\) ([\d.]+) us"),
                         ("tcp", r"TCP loopback round trip ([\d.]+) us")):
        m = re.search(pattern, out)
        if not m:
            raise rigctl.RigError("latency-probe output not understood:\n" + out)
        r[key] = float(m.group(1)) / 1e3  # ms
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


def add_gadget(g, name):
    g.check("SPEED=super-speed gadget add %s sourcesink" % name)
    sysdir, node = g.check("gadget find %s" % name).split()
    if int(g.check("cat %s/speed" % sysdir)) != 5000:
        raise rigctl.RigError("gadget %s is not at SuperSpeed" % name)
    return os.path.basename(sysdir), node


def measure(rounds):
    """rounds[i][path] = {"cases": {(size, depth): {"out", "in"}}, "control": ms}, plus
    rounds[i]["probe"]."""
    with rigctl.Guest("benchbind", append="rig.dummy_ss=1 rig.dummy_num=2") as g:
        print("guest booted in %.1f s" % g.boot_seconds, flush=True)
        busid, _ = add_gadget(g, "bss")
        address = int(re.sub(r"[^0-9]", "", busid))
        exported, _ = add_gadget(g, "bip")
        g.check("modprobe vhci-hcd && usbipd -D")
        g.check("usbip bind -b %s" % exported)
        g.check("usbip attach -r 127.0.0.1 -b %s" % exported, 60)
        roads = {"usbip": "usbfs " + vhci_node(g, "rig-bip-0001"),
                 "kestrund": "kestrund %d %d" % (PORT, address)}
        roads["kestrund-lz4"] = roads["kestrund"]
        for i in range(ROUNDS):
            # The node again: kestrund's hand-back may have given the gadget a new one.
            roads["usbfs"] = "usbfs " + g.check("gadget find bss").split()[1]
            r = {"probe": latency_probe(g)}
            # Alternate the order so that a drift of the machine's load does not
            # always fall on the same path.
            for path in (PATHS if i % 2 == 0 else PATHS[::-1]):
                if path in CONFIGS:
                    start_kestrund(g, CONFIGS[path])
                cases, control = bench_bind(g, roads[path])
                if path in CONFIGS:
                    stop_kestrund(g)
                r[path] = {"cases": cases, "control": control}
            rounds.append(r)
            print("round %d of %d done" % (i + 1, ROUNDS), flush=True)


def median_spread(values):
    """The median and the spread (max - min) as a share of it."""
    m = statistics.median(values)
    return m, (max(values) - min(values)) / m if m else 0.0


def verdict(ok):
    return "ok" if ok else "MISS"


def report(rounds):
    def series(path, size, depth, way):
        return [r[path]["cases"][(size, depth)][way] for r in rounds]

    def ratios(path, base, size, depth, way):
        return [a / b for a, b in zip(series(path, size, depth, way), series(base, size, depth, way))]

    print("\nbind benchmark: SourceSink at SuperSpeed, %d MiB each way per case, %d rounds;"
          " median MB/s (spread)" % (MIB, len(rounds)))
    print("%-12s" % "case" + "".join("%17s" % p for p in PATHS))
    for size, depth in CASES:
        for way in ("out", "in"):
            line = "%-3s %4dKiB x%d" % (way.upper(), size >> 10, depth)
            for path in PATHS:
                m, s = median_spread(series(path, size, depth, way))
                line += "%11.1f (%2.0f%%)" % (m, s * 100)
            print(line)

    met = total = 0
    for path in PATHS[2:]:
        print("\n%s vs the targets (median of the per-round ratios, spread):" % path)
        for size, depth in CASES:
            for way in ("out", "in"):
                fs, fs_spread = median_spread(ratios(path, "usbfs", size, depth, way))
                ip, ip_spread = median_spread(ratios(path, "usbip", size, depth, way))
                line = "  %-3s %4dKiB x%d: %.2f x usbfs (%2.0f%%)" % (
                    way.upper(), size >> 10, depth, fs, fs_spread * 100)
                checks = []
                if depth > 1:
                    checks.append(fs >= BULK_SHARE_OF_USBFS)
                    line += " (target >= %.2f) %-4s" % (BULK_SHARE_OF_USBFS, verdict(checks[-1]))
                else:
                    line += " " * 22
                checks.append(ip > 1.0 if depth > 1 else ip >= 1.0)
                line += ", %.2f x usbip (%2.0f%%) (target %s 1.00) %s" % (
                    ip, ip_spread * 100, ">" if depth > 1 else ">=", verdict(checks[-1]))
                met += sum(checks)
                total += len(checks)
                print(line)

        # The control round trip and where its time goes: usbfs on the device plus one TCP
        # round trip is the floor a network hop cannot beat.
        control = [r[path]["control"] for r in rounds]
        floor = [r["usbfs"]["control"] + r["probe"]["tcp"] for r in rounds]
        over = statistics.median([c - f for c, f in zip(control, floor)])
        vs_ip = statistics.median([c / r["usbip"]["control"] for c, r in zip(control, rounds)])
        c, c_spread = median_spread(control)
        print("  control %.3f ms (%2.0f%%): %.2f x usbip (target <= 1.00) %s; %+.3f ms over the"
              " floor (target <= %.2f) %s" % (c, c_spread * 100, vs_ip, verdict(vs_ip <= 1.0), over,
                                              CONTROL_OVER_FLOOR_MS,
                                              verdict(over <= CONTROL_OVER_FLOOR_MS)))
        met += (vs_ip <= 1.0) + (over <= CONTROL_OVER_FLOOR_MS)
        total += 2

    def med(values):
        return statistics.median(values)

    probe = {k: med([r["probe"][k] for r in rounds]) for k in ("handover", "thread", "tcp")}
    usbfs_ctl = med([r["usbfs"]["control"] for r in rounds])
    usbip_ctl = med([r["usbip"]["control"] for r in rounds])
    print("\ncontrol round trip, where the time goes (guest medians, ms):")
    print("  floor %.3f = usbfs direct %.3f + TCP round trip %.3f; usbip %.3f" % (
        usbfs_ctl + probe["tcp"], usbfs_ctl, probe["tcp"], usbip_ctl))
    print("  one thread hand-over %.3f, one thread start+join %.3f" % (probe["handover"],
                                                                       probe["thread"]))
    for path in PATHS[2:]:
        over = med([r[path]["control"] - r["usbfs"]["control"] - r["probe"]["tcp"] for r in rounds])
        print("  %-12s %.3f: %+.3f over the floor = %.1f hand-overs or %.1f thread starts" % (
            path, med([r[path]["control"] for r in rounds]), over, over / probe["handover"],
            over / probe["thread"]))
    print("\ntargets met: %d of %d" % (met, total))


def main():
    rounds = []
    measure(rounds)
    report(rounds)
    out = os.environ.get("BENCH_OUT")
    if out:
        with open(out, "w") as f:
            json.dump({"mib": MIB, "controls": CONTROLS,
                       "rounds": [{path: ({"cases": [dict(size=s, depth=d, **v)
                                                     for (s, d), v in r[path]["cases"].items()],
                                           "control": r[path]["control"]}
                                          if path != "probe" else r[path])
                                   for path in r} for r in rounds]}, f, indent=1)
        print("written to", out)


if __name__ == "__main__":
    try:
        main()
    except rigctl.RigError as e:
        print("bench failed: %s" % e, file=sys.stderr)
        sys.exit(1)
