"""The transfer engine on the real kernel: transfer-harness drives the engine directly on
usbfs nodes of gadgets on dummy_hcd (SuperSpeed-capable UDCs, so one guest gives both
speeds) and of the scriptable usbredir device. Every harness run ends with the device's
unmanage sequence and must leave the process with the threads and descriptors it had
before the node was opened."""
import re
import time
import unittest

import rigctl

REDIR_SERIAL = "RDR-0001"
CFG = "/sys/kernel/config/usb_gadget"
# ENODEV of a transfer for a device that is gone; EPIPE of a stall.
GONE, STALL = -19, -32


def replies(out):
    """{id: (status, length, ms)} from the harness's reply lines."""
    return {int(m.group(1)): (int(m.group(2)), int(m.group(3)), int(m.group(4)))
            for m in re.finditer(r"^reply (\d+) status (-?\d+) length (-?\d+) ms (\d+)$", out, re.M)}


class Transfer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.t0 = time.monotonic()
        cls.g = rigctl.Guest("transfer", append="rig.dummy_ss=1", usbdevs=[])
        cls.g.start()
        cls.dev = cls.g.add_redir("redir0")
        print("guest booted in %.1f s" % cls.g.boot_seconds, flush=True)

    @classmethod
    def tearDownClass(cls):
        cls.g.close()
        print("group ran in %.1f s" % (time.monotonic() - cls.t0), flush=True)

    # ---- helpers -----------------------------------------------------------------------
    def harness(self, args, ok=True, timeout=240):
        """Runs transfer-harness ARGS; checks that nothing is left of the device's threads
        and descriptors, and (with ok) that the harness's own checks held."""
        rc, out = self.g.sh("transfer-harness %s" % args, timeout)
        self.check_end(out)
        if ok:
            self.assertEqual(rc, 0, out)
            self.assertIn("\nOK\n", "\n" + out)
        return out

    def check_end(self, out):
        m = re.search(r"^END threads (\d+)/(\d+) fds (\d+)/(\d+) released (\d+)$", out, re.M)
        self.assertIsNotNone(m, out)
        self.assertEqual(m.group(1), m.group(2), "threads left behind:\n" + out)
        self.assertEqual(m.group(3), m.group(4), "descriptors left behind:\n" + out)
        self.assertNotIn("DUPLICATE", out)

    def gadget(self, name, kind, speed=None, pattern=None):
        """Adds a gadget and returns (sysfs dir, usbfs node). pattern: SourceSink's data
        pattern, set with the function unlinked (it is busy while in a configuration)."""
        env = "SPEED=%s " % speed if speed else ""
        self.g.check("%sgadget add %s %s" % (env, name, kind))
        self.addCleanup(self.g.sh, "gadget del %s" % name)
        if pattern is not None:
            G = "%s/%s" % (CFG, name)
            f = "%s/functions/SourceSink.0" % G
            udc = self.g.check("cat %s/UDC" % G).strip()
            self.g.check("echo '' > %s/UDC" % G)
            # gone from the host side before the rebind, so find sees the new binding
            self.g.wait_guest("! grep -qx rig-%s-0001 /sys/bus/usb/devices/*/serial" % name, 60)
            self.g.check("rm %s/configs/c.1/SourceSink.0 && echo %d > %s/pattern && "
                         "ln -s %s %s/configs/c.1/ && echo %s > %s/UDC" % (G, pattern, f, f, G, udc, G))
        return tuple(self.g.check("gadget find %s" % name).split())

    def redir_node(self):
        return self.g.wait_guest(
            "for d in /sys/bus/usb/devices/*; do [ \"$(cat $d/serial 2>/dev/null)\" = %s ] && "
            "printf '%%s /dev/bus/usb/%%03d/%%03d\\n' $d $(cat $d/busnum) $(cat $d/devnum); done | grep ."
            % REDIR_SERIAL, 60, "the usbredir device to enumerate").split()[:2]

    def descriptors(self, sysdir):
        return self.g.check("od -An -v -tx1 %s/descriptors" % sysdir).replace(" ", "").replace("\n", "")

    # ---- cases -------------------------------------------------------------------------
    def test_loopback_bulk_out_then_in(self):
        sysdir, node = self.gadget("lb", "loopback", speed="high-speed")
        self.assertEqual(self.g.check("cat %s/speed" % sysdir).strip(), "480")
        # The gadget holds 32 requests of 16 KiB: 512 KiB is as much as it loops at once.
        for limits in ("", "--small"):
            with self.subTest(limits=limits or "large"):
                out = self.harness("%s %s loopback 40000 4" % (limits, node))
                self.assertIn("data equal", out)
                self.harness("%s %s loopback 524288 2" % (limits, node))
        # Split with the small limits, the IN transfer ends short in its first URB; usbfs
        # cancels the others: a success with the bytes that came.
        out = self.harness("--small %s short 1000 40000" % node)
        self.assertEqual(replies(out)[2][:2], (0, 1000), out)

    def test_sourcesink_bulk_at_high_and_super_speed(self):
        for speed, mbps in (("high-speed", "480"), ("super-speed", "5000")):
            with self.subTest(speed=speed):
                name = "ss" + mbps
                sysdir, node = self.gadget(name, "sourcesink", speed=speed, pattern=1)
                self.assertEqual(self.g.check("cat %s/speed" % sysdir).strip(), mbps)
                self.assertIn("pattern equal", self.harness("%s source 4194304 2" % node))
                # the gadget halts its OUT endpoint on a wrong byte: the second round tells
                self.assertIn("accepted", self.harness("%s sink 4194304 2" % node))
                self.harness("--small %s source 1048576 1" % node)
                self.harness("--small %s sink 1048576 2" % node)
                self.g.check("gadget del %s" % name)

    def test_get_descriptor_equals_sysfs(self):
        sysdir, node = self.gadget("gd", "loopback")
        for where, (d, n) in (("gadget", (sysdir, node)), ("redir", self.redir_node())):
            with self.subTest(device=where):
                out = self.harness("%s getdesc" % n)
                dev = re.search(r"^device ([0-9a-f]+)$", out, re.M).group(1)
                cfg = re.search(r"^config ([0-9a-f]+)$", out, re.M).group(1)
                self.assertEqual(len(dev), 36)
                self.assertEqual(dev + cfg, self.descriptors(d)[:len(dev) + len(cfg)])

    def unplug_with_urbs_in_flight(self, what, node, limits, unplug, urbs, eps=""):
        """Four transfers of 40,000 bytes (two on each of eps) stay in flight until unplug()
        takes the device away: each is answered once with the kernel's error, and one sent
        once the kernel has marked the device gone with -19."""
        log = "/tmp/unplug.log"
        count = 2 if eps else 4
        self.g.check("(transfer-harness %s %s unplug %d 40000 %s > %s 2>&1 &)" % (limits, node, count, eps, log))
        self.g.wait_guest("grep -q '^INFLIGHT' %s" % log, 60, "the URBs to be in flight")
        out = self.g.check("cat %s" % log)
        self.assertEqual(int(re.search(r"^INFLIGHT (\d+)", out, re.M).group(1)), urbs, out)
        unplug()
        self.g.wait_guest("grep -q '^END' %s" % log, 120, "the harness to finish")
        out = self.g.check("cat %s" % log)
        self.check_end(out)
        r = replies(out)
        self.assertEqual(sorted(r), [1, 2, 3, 4, 5], out)
        for i in range(1, 5):
            self.assertLess(r[i][0], 0, out)
        self.assertEqual(r[5][0], GONE, out)
        self.assertIn("\nOK\n", out)
        gone = re.search(r"^marked gone (\d+) ms", out, re.M)
        print("unplug %s: statuses %s, marked gone %s ms after the last reply"
              % (what, [r[i][0] for i in range(1, 6)], gone.group(1) if gone else "?"), flush=True)

    def test_unplug_with_urbs_in_flight(self):
        # Bulk IN on a loopback with nothing sent stays in flight until the unplug; with the
        # small limits each transfer is three URBs, which the kernel kills last-first.
        for limits in ("", "--small"):
            with self.subTest(limits=limits or "large"):
                name = "up" + ("s" if limits else "l")
                sysdir, node = self.gadget(name, "loopback")
                self.unplug_with_urbs_in_flight(
                    "loopback %s" % (limits or "large"), node, limits, lambda: self.g.check("echo '' > %s/%s/UDC" % (CFG, name)),
                    12 if limits else 4)
                self.g.check("gadget del %s" % name)
        # Two interfaces, one endpoint each, taken from cdc_acm: the notification interrupt
        # IN and the bulk IN of an ACM function with no tty traffic.
        with self.subTest(device="acm"):
            sysdir, node = self.gadget("upacm", "acm")
            self.g.wait_guest("readlink %s/%s:1.0/driver | grep -q cdc_acm" % (sysdir, sysdir.rsplit("/", 1)[1]))
            self.unplug_with_urbs_in_flight(
                "acm", node, "--small", lambda: self.g.check("echo '' > %s/upacm/UDC" % CFG), 12, "85,81")
            self.g.check("gadget del upacm")
        # The same on the xHCI: interrupt IN on a tablet that nobody moves, unplugged by QEMU.
        with self.subTest(device="usb-tablet"):
            self.g.device_add("usb-tablet", "tab0", serial="TAB0")
            d = self.g.wait_guest("grep -lx TAB0 /sys/bus/usb/devices/*/serial").split()[0].rsplit("/", 1)[0]
            node = "/dev/" + self.g.check("grep DEVNAME %s/uevent" % d).strip().split("=")[1]
            self.unplug_with_urbs_in_flight("usb-tablet", node, "--small", lambda: self.g.device_del("tab0"), 12)

    def test_control_never_answered_ends_at_its_deadline(self):
        _, node = self.redir_node()
        # Three at once: three deadlines in the one reaper, each discarded. With 0 the
        # deadline has passed as soon as the kernel holds the URB.
        for timeout, count in ((2, 3), (0, 1)):
            with self.subTest(timeout=timeout):
                cancels = int(re.search(r'"cancels": (\d+)', self.dev.ctl("stats")).group(1))
                self.assertEqual(self.dev.ctl("hang 5a"), "ok")
                try:
                    out = self.harness("--control-timeout %d %s control c0 5a 0 0 4 %d" % (timeout, node, count))
                finally:
                    self.dev.ctl("unhang 5a")
                r = replies(out)
                self.assertEqual(sorted(r), list(range(1, count + 1)), out)
                for status, length, ms in r.values():
                    self.assertLess(status, 0, out)
                    self.assertEqual(length, 0, out)
                    self.assertGreaterEqual(ms, timeout * 1000, out)  # the deadline, not an earlier end
                self.assertNotIn("discarding urb", out)
                print("deadline %d s: %s" % (timeout, [(s, ms) for s, _, ms in r.values()]), flush=True)
                if timeout == 0:
                    continue  # discarded at once, maybe before the request reached the device
                # the discard reached the device as a cancel of its pending request
                self.assertGreater(int(re.search(r'"cancels": (\d+)', self.dev.ctl("stats")).group(1)), cancels)
        out = self.harness("%s control c0 5a 0 0 4" % node)
        self.assertEqual(replies(out)[1][:2], (0, 4), out)
        self.assertIn("data 706f6e67", out)  # "pong"

    def test_stalled_endpoint_reports_epipe(self):
        _, node = self.redir_node()
        for ep in ("81", "01"):
            with self.subTest(ep=ep):
                self.assertEqual(self.dev.ctl("stall %s" % ep), "ok")
                out = self.harness("%s bulk %s 512" % (node, ep))
                self.assertEqual(replies(out)[1], (STALL, 0, replies(out)[1][2]), out)
                # CLEAR_FEATURE(ENDPOINT_HALT) goes through the engine's ioctl path
                out = self.harness("%s control 02 01 0 %s 0" % (node, ep))
                self.assertEqual(replies(out)[1][:2], (0, 0), out)
        # a control request the device refuses stalls too
        out = self.harness("%s control c0 77 0 0 4" % node)
        self.assertEqual(replies(out)[1][0], STALL, out)
        self.harness("%s loopback 512 2" % node)


if __name__ == "__main__":
    unittest.main(verbosity=2)
