"""The bind benchmark, in one rig guest on SourceSink gadgets at SuperSpeed, client and
server both in the guest over its loopback. bench-bind runs the same loops on every path:

  usbfs     straight on gadget A's usbfs node
  usbip     gadget B exported by usbipd, attached through vhci-hcd, driven through usbfs
            (a second gadget, so USB/IP stays attached the whole run)
  kestrund  kestrund capturing gadget A, driven through the protocol
            (kestrund-lz4: the same with the default CompressionLimit, so large replies
            of the gadget's zero data go LZ4-compressed; kestrund-tls: the same over
            TLS, with a certificate the openssl tool makes for the run; kestrund-zc:
            uncompressed, with bulk transfer buffers mapped from the usbfs node, zero copy)

Bulk OUT then IN, 64 KiB and 1 MiB transfers with 1, 4 and 8 outstanding, and the control
round trip (GET_DESCRIPTOR), in ROUNDS rounds; each round runs every path once, in
alternating order. Prints each path's best round and the rounds' spread, each kestrund
figure against its target, and the guest's cost of the steps on kestrund's road
(latency-probe). Then one more pass of plain kestrund, untimed, counts what its threads spend
per transfer: system calls (by name and by thread, from a tracing histogram on
raw_syscalls/sys_enter) and context switches. Figures go as JSON to $BENCH_OUT; a missed target never fails the run.

Environment: BENCH_ROUNDS (3; 0 counts only), BENCH_MIB (MiB each way per case, 8), BENCH_CONTROLS (200).
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import rigctl

SIZES = [65536, 1048576]
DEPTHS = [1, 4, 8]
CASES = [(s, d) for s in SIZES for d in DEPTHS]
PATHS = ["usbfs", "usbip", "kestrund", "kestrund-lz4", "kestrund-tls", "kestrund-zc"]
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
MIB = int(os.environ.get("BENCH_MIB", "8"))
CONTROLS = int(os.environ.get("BENCH_CONTROLS", "200"))
PROBE_ROUNDS = 200
PORT = 12801
CONFIGS = {"kestrund": "CompressionLimit=2147483647\\n", "kestrund-lz4": "",
           "kestrund-tls": "CompressionLimit=2147483647\\nSSLCert=/tmp/kd/server.pem\\n"
                           "SSLPort=%d\\n" % PORT,
           "kestrund-zc": ("CompressionLimit=2147483647\\nEnableBulkIntZeroCopy=1\\n"
                           "MinBulkIntZeroCopySize=0\\n")}

# Targets, as ratios in one run: bulk at 4 and 8 outstanding at least this share of usbfs
# and ahead of USB/IP, at 1 outstanding not behind USB/IP; the control round trip not
# slower than USB/IP's and at most this much above usbfs plus one TCP round trip.
BULK_SHARE_OF_USBFS = 0.90
# TLS: bulk at 8 outstanding at least this share of plain kestrund's.
TLS_SHARE_OF_KESTRUND = 0.70
CONTROL_OVER_FLOOR_MS = 0.15


def bench_bind(g, road):
    """Runs every case and the control round trips on one road; (cases, control ms)."""
    cmd = "bench-bind %s %d %d %s" % (road, MIB, CONTROLS, " ".join("%dx%d" % c for c in CASES))
    rc, out = g.sh(cmd, 900)
    if rc != 0:
        _, logs = g.sh("tail -n 40 /tmp/kd/kestrund.log; dmesg | tail -n 20")
        raise rigctl.RigError("failed with %d: %s\n%s\nkestrund's log and dmesg:\n%s" % (
            rc, cmd, out, logs))
    cases = {}
    for m in re.finditer(r"^case (\d+) (\d+) OUT ([\d.]+) IN ([\d.]+)$", out, re.M):
        cases[(int(m.group(1)), int(m.group(2)))] = {"out": float(m.group(3)),
                                                     "in": float(m.group(4))}
    m = re.search(r"^control ([\d.]+)$", out, re.M)
    if set(cases) != set(CASES) or not m:
        raise rigctl.RigError("bench-bind output not understood:\n" + out)
    return cases, float(m.group(1))


HIST = "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/trigger"
HIST_SPEC = "hist:keys=common_pid,id.syscall:vals=hitcount:size=8192"


def count_pass(g, road):
    """What plain kestrund's threads spend per transfer, case by case: {what: line}."""
    g.check("[ -d /sys/kernel/debug/tracing/events ] || mount -t tracefs nodev "
            "/sys/kernel/debug/tracing; echo '%s' > %s" % (HIST_SPEC, HIST))
    try:
        cmd = "BENCH_COUNT_PID=$(pidof kestrund) bench-bind %s %d %d %s" % (
            road, MIB, CONTROLS, " ".join("%dx%d" % c for c in CASES))
        rc, out = g.sh(cmd, 900)
    finally:
        g.sh("echo '!%s' > %s" % (HIST_SPEC, HIST))
    if rc != 0:
        raise rigctl.RigError("failed with %d: %s\n%s" % (rc, cmd, out))
    print("".join(l + "\n" for l in out.splitlines() if l.startswith("count ")), end="")
    counts = {}

    def pairs(text):
        return dict((k, float(v)) for k, v in (x.rsplit("=", 1) for x in text.split() if "=" in x))

    for m in re.finditer(r"^count (\d+ \d+ \w+|control) syscalls ([\d.]+) switches ([\d.]+)\+([\d.]+)"
                         r" ?(.*?) \| ?(.*)$", out, re.M):
        counts[m.group(1)] = {"syscalls": float(m.group(2)), "voluntary": float(m.group(3)),
                              "involuntary": float(m.group(4)),
                              "by_name": pairs(m.group(5)), "by_thread": pairs(m.group(6))}
    if len(counts) != 2 * len(CASES) + 1:
        raise rigctl.RigError("bench-bind counts not understood:\n" + out)
    return counts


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
    g.start_kestrund(port=PORT)


def add_gadget(g, name):
    g.check("SPEED=super-speed gadget add %s sourcesink" % name)
    sysdir, node = g.check("gadget find %s" % name).split()
    if int(g.check("cat %s/speed" % sysdir)) != 5000:
        raise rigctl.RigError("gadget %s is not at SuperSpeed" % name)
    return os.path.basename(sysdir), node


def measure(rounds, counts):
    """rounds[i][path] = {"cases": {(size, depth): {"out", "in"}}, "control": ms}, plus
    rounds[i]["probe"]; counts[what] = plain kestrund's spending per transfer."""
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
        roads["kestrund-lz4"] = roads["kestrund-zc"] = roads["kestrund"]
        roads["kestrund-tls"] = "kestrund-tls %d %d" % (PORT, address)
        files = tempfile.mkdtemp(prefix="bench-tls-")
        subprocess.check_call([os.environ["TLS_FILES_SCRIPT"], files])
        g.check("mkdir -p /tmp/kd")
        with open(os.path.join(files, "server.pem")) as f:
            g.write_file("/tmp/kd/server.pem", f.read())
        shutil.rmtree(files, ignore_errors=True)
        running = None  # the kestrund configuration running now
        # BENCH_ROUNDS=0: the counting pass alone.
        for i in range(ROUNDS):
            t0, restarts = time.monotonic(), 0.0
            # The node again: kestrund's hand-back may have given the gadget a new one.
            roads["usbfs"] = "usbfs " + g.check("gadget find bss").split()[1]
            r = {"probe": latency_probe(g)}
            # Alternate the order so that a drift of the machine's load does not
            # always fall on the same path.
            for path in (PATHS if i % 2 == 0 else PATHS[::-1]):
                # kestrund runs only for its own paths; one that ends a round
                # goes on into the next, which starts with it.
                want = CONFIGS.get(path)
                if running != want:
                    t1 = time.monotonic()
                    if running is not None:
                        g.stop_kestrund()
                    if want is not None:
                        start_kestrund(g, want)
                    running = want
                    restarts += time.monotonic() - t1
                cases, control = bench_bind(g, roads[path])
                r[path] = {"cases": cases, "control": control}
            rounds.append(r)
            print("round %d of %d: %.1f s (%.1f s starting and stopping kestrund)" % (
                i + 1, ROUNDS, time.monotonic() - t0, restarts), flush=True)
        if running != CONFIGS["kestrund"]:
            if running is not None:
                g.stop_kestrund()
            start_kestrund(g, CONFIGS["kestrund"])
        counts.update(count_pass(g, roads["kestrund"]))
        g.stop_kestrund()


def spread(values, best):
    """How far the rounds lie apart, as a share of the best."""
    return (max(values) - min(values)) / best if best else 0.0


def verdict(ok):
    return "ok" if ok else "MISS"


def report_counts(counts):
    print("\nplain kestrund, what its threads spend per transfer (untimed pass; system calls,"
          " context switches voluntary+involuntary, the most frequent calls and the threads):")
    for what in ["%d %d %s" % (s, d, w) for s, d in CASES for w in ("OUT", "IN")] + ["control"]:
        c = counts[what]
        name = what if what == "control" else "%-3s %4dKiB x%s" % (
            what.split()[2], int(what.split()[0]) >> 10, what.split()[1])
        top = sorted(c["by_name"].items(), key=lambda kv: -kv[1])[:5]
        print("  %-13s %6.2f calls %5.2f+%-5.2f switches  %s  | %s" % (
            name, c["syscalls"], c["voluntary"], c["involuntary"],
            " ".join("%s %.2f" % kv for kv in top),
            " ".join("%s %.2f" % kv for kv in sorted(c["by_thread"].items()))))


def report(rounds):
    # The machine's other load only ever slows a path down, so each path's best round is
    # the figure least disturbed by it (the same rule for every path): the highest rate,
    # the shortest round trip.
    def series(path, size, depth, way):
        return [r[path]["cases"][(size, depth)][way] for r in rounds]

    def best(path, size, depth, way):
        return max(series(path, size, depth, way))

    def control(path):
        return min(r[path]["control"] for r in rounds)

    print("\nbind benchmark: SourceSink at SuperSpeed, %d MiB (and at least 4 x depth transfers)"
          " each way per case; best of %d rounds, MB/s (spread of the rounds)" % (MIB, len(rounds)))
    print("%-12s" % "case" + "".join("%17s" % p for p in PATHS))
    for size, depth in CASES:
        for way in ("out", "in"):
            line = "%-3s %4dKiB x%d" % (way.upper(), size >> 10, depth)
            for path in PATHS:
                b = best(path, size, depth, way)
                line += "%11.1f (%2.0f%%)" % (b, spread(series(path, size, depth, way), b) * 100)
            print(line)
    print("%-12s" % "control ms" + "".join(
        "%11.3f (%2.0f%%)" % (control(p), spread([r[p]["control"] for r in rounds], control(p)) * 100)
        for p in PATHS))

    probe = {k: min(r["probe"][k] for r in rounds) for k in ("handover", "thread", "tcp")}
    floor = control("usbfs") + probe["tcp"]
    met = total = 0
    for path in PATHS[2:]:
        print("\n%s against the targets:" % path)
        for size, depth in CASES:
            for way in ("out", "in"):
                fs = best(path, size, depth, way) / best("usbfs", size, depth, way)
                ip = best(path, size, depth, way) / best("usbip", size, depth, way)
                line = "  %-3s %4dKiB x%d: %.2f x usbfs" % (way.upper(), size >> 10, depth, fs)
                checks = []
                if depth > 1:
                    checks.append(fs >= BULK_SHARE_OF_USBFS)
                    line += " (target >= %.2f) %-4s" % (BULK_SHARE_OF_USBFS, verdict(checks[-1]))
                else:
                    line += " " * 22
                checks.append(ip > 1.0 if depth > 1 else ip >= 1.0)
                line += ", %.2f x usbip (target %s 1.00) %s" % (
                    ip, ">" if depth > 1 else ">=", verdict(checks[-1]))
                met += sum(checks)
                total += len(checks)
                print(line)
        c = control(path)
        vs_ip, over = c / control("usbip"), c - floor
        print("  control %.3f ms: %.2f x usbip (target <= 1.00) %s; %+.3f ms over the floor"
              " (target <= %.2f) %s" % (c, vs_ip, verdict(vs_ip <= 1.0), over, CONTROL_OVER_FLOOR_MS,
                                        verdict(over <= CONTROL_OVER_FLOOR_MS)))
        met += (vs_ip <= 1.0) + (over <= CONTROL_OVER_FLOOR_MS)
        total += 2

    print("\nkestrund-tls against plain kestrund (bulk, target >= %.2f at 8 outstanding):"
          % TLS_SHARE_OF_KESTRUND)
    for size, depth in CASES:
        for way in ("out", "in"):
            share = best("kestrund-tls", size, depth, way) / best("kestrund", size, depth, way)
            line = "  %-3s %4dKiB x%d: %.2f x kestrund" % (way.upper(), size >> 10, depth, share)
            if depth == 8:
                line += " %s" % verdict(share >= TLS_SHARE_OF_KESTRUND)
                met += share >= TLS_SHARE_OF_KESTRUND
                total += 1
            print(line)

    # Zero copy against the same server without it, case by case.
    print("\nkestrund-zc against kestrund (zero copy on / off):")
    for size, depth in CASES:
        print("  %4dKiB x%d: OUT %.2f IN %.2f" % (
            size >> 10, depth,
            best("kestrund-zc", size, depth, "out") / best("kestrund", size, depth, "out"),
            best("kestrund-zc", size, depth, "in") / best("kestrund", size, depth, "in")))

    # usbfs on the device plus one TCP round trip is the floor a network hop cannot beat.
    print("\ncontrol round trip, where the time goes (guest, best rounds, ms):")
    print("  floor %.3f = usbfs direct %.3f + TCP round trip %.3f; usbip %.3f" % (
        floor, control("usbfs"), probe["tcp"], control("usbip")))
    print("  one thread hand-over %.3f, one thread start+join %.3f" % (probe["handover"],
                                                                       probe["thread"]))
    for path in PATHS[2:]:
        over = control(path) - floor
        print("  %-12s %.3f: %+.3f over the floor = %.1f hand-overs or %.1f thread starts" % (
            path, control(path), over, over / probe["handover"], over / probe["thread"]))
    print("\ntargets met: %d of %d" % (met, total))


def main():
    rounds, counts = [], {}
    measure(rounds, counts)
    if rounds:
        report(rounds)
    report_counts(counts)
    out = os.environ.get("BENCH_OUT")
    if out:
        with open(out, "w") as f:
            json.dump({"mib": MIB, "controls": CONTROLS,
                       "rounds": [{path: ({"cases": [dict(size=s, depth=d, **v)
                                                     for (s, d), v in r[path]["cases"].items()],
                                           "control": r[path]["control"]}
                                          if path != "probe" else r[path])
                                   for path in r} for r in rounds],
                       "counts": counts}, f, indent=1)
        print("written to", out)


if __name__ == "__main__":
    try:
        main()
    except rigctl.RigError as e:
        print("bench failed: %s" % e, file=sys.stderr)
        sys.exit(1)
