"""Isochronous requests and zero-copy transfer buffers end to end: kestrund runs in the rig
guest and iso-client, beside it, binds devices over the guest's loopback and drives them
with requests 36 and 77: the scriptable usbredir device (iso IN 0x83 and OUT 0x03 on alt
setting 1, per-packet errors on demand, synchronous controls it never answers), QEMU's
usb-audio (iso OUT) and a Loopback gadget on dummy_hcd (bulk). Every device is there before
kestrund starts: its first enumeration finds them. Each case starts kestrund with the
configuration it needs and stops it again."""
import json
import re
import time
import unittest

import rigctl

PORT = 12801
BASE = "TCPPort=12801\\nUseAVAHI=0\\nAutoAttachToKernel=1\\n"
ZERO_COPY = ("EnableBulkIntZeroCopy=1\\nEnableIsoZeroCopy=1\\n"
             "MinBulkIntZeroCopySize=0\\nMinIsoZeroCopySize=0\\n")
REDIR_SERIAL, AUDIO_SERIAL = "RDR-0001", "AUD-0001"
CFG = "/sys/kernel/config/usb_gadget"


def address_of(sysfs_dir):
    """The device address: every digit of the sysfs name."""
    return int(re.sub(r"[^0-9]", "", sysfs_dir.rstrip("/").split("/")[-1]))


class Iso(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.t0 = time.monotonic()
        cls.g = rigctl.Guest("iso", append="rig.dummy_ss=1", usbdevs=[])
        cls.g.start()
        g = cls.g
        cls.dev = g.add_redir("redir0")
        g.device_add("usb-audio", "aud0", serial=AUDIO_SERIAL)
        g.check("gadget add lb loopback")
        cls.lb_sysfs = g.check("gadget find lb", 60).split()[0]
        cls.lb = address_of(cls.lb_sysfs)
        cls.redir = address_of(cls.by_serial(REDIR_SERIAL))
        cls.audio = address_of(cls.by_serial(AUDIO_SERIAL))
        print("guest booted in %.1f s" % g.boot_seconds, flush=True)

    @classmethod
    def by_serial(cls, serial):
        return cls.g.wait_guest("grep -lx %s /sys/bus/usb/devices/*/serial" % serial, 60,
                                "%s to enumerate" % serial).split()[0].rsplit("/", 1)[0]

    @classmethod
    def tearDownClass(cls):
        cls.g.close()
        print("group ran in %.1f s" % (time.monotonic() - cls.t0), flush=True)

    # ---- helpers -----------------------------------------------------------------------
    def start_kestrund(self, extra=""):
        g = self.g
        g.check("rm -rf /tmp/kd && mkdir -p /tmp/kd && printf '%s%s' > /tmp/kd/config.ini" % (BASE, extra))
        g.start_kestrund(port=PORT)
        for address in (self.lb, self.redir, self.audio):
            g.wait_guest("grep -q 'at address %d' /tmp/kd/kestrund.log" % address, 60,
                         "kestrund to manage %d" % address)
        self.addCleanup(self.stop_kestrund)

    def stop_kestrund(self):
        g = self.g
        rc = g.stop_kestrund()
        self.assertEqual(rc, "0", g.check("tail -n 30 /tmp/kd/kestrund.log"))

    def client(self, address, args, timeout=240):
        rc, out = self.g.sh("iso-client %d %d %s" % (PORT, address, args), timeout)
        self.assertEqual(rc, 0, out + self.g.sh("tail -n 20 /tmp/kd/kestrund.log")[1])
        self.assertIn("\nOK\n", "\n" + out)
        return out

    def iso_in(self, type_, packets):
        out = self.client(self.redir, "in %d %d" % (type_, packets))
        m = re.search(r"^in \d+ packets \d+ bytes (\d+) errors (\d+) empty (\d+) errorcount -?\d+$",
                      out, re.M)
        self.assertIsNotNone(m, out)
        return int(m.group(1)), int(m.group(2)), int(m.group(3))

    def iso_out(self, type_, packets):
        """Sends packets through kestrund; what the device counted must be what was sent."""
        self.assertEqual(self.dev.ctl("resetstats"), "ok")
        out = self.client(self.redir, "out %d %d" % (type_, packets))
        m = re.search(r"^sent packets (\d+) bytes (\d+) crc ([0-9a-f]{8})$", out, re.M)
        self.assertIsNotNone(m, out)
        stats = json.loads(self.dev.ctl("stats"))
        self.assertEqual((stats["iso_out_packets"], stats["iso_out_bytes"], stats["iso_out_crc32"]),
                         (int(m.group(1)), int(m.group(2)), m.group(3)), out)
        return m.group(3)

    def usbfs_mappings(self):
        return self.g.check("grep -c /dev/bus/usb /proc/$(pidof kestrund)/maps || true").strip()

    def log_count(self, text):
        return int(self.g.sh("grep -c -F '%s' /tmp/kd/kestrund.log" % text)[1].strip() or 0)

    def held_iso_in(self, packets, scenario="hold"):
        """An iso IN transfer that stays in flight for a while (one packet per ms): started
        in the background; returns the log to wait on."""
        log = "/tmp/iso-held.log"
        self.g.check("(iso-client %d %d %s %d > %s 2>&1 &)" % (PORT, self.redir, scenario, packets, log))
        self.g.wait_guest("grep -q '^INFLIGHT' %s" % log, 60, "the iso transfer to be sent")
        return log

    # ---- cases -------------------------------------------------------------------------
    def test_iso_in_and_out_through_both_request_types(self):
        self.start_kestrund()
        for type_ in (36, 77):
            with self.subTest(type=type_):
                # More than 128 packets: the transfer is several URBs.
                total, errors, empty = self.iso_in(type_, 300)
                self.assertEqual(errors, 0)
                self.assertGreater(total, 0)
                # Every 4th packet failed by the device: only in its own status.
                self.assertEqual(self.dev.ctl("isofail 83 4"), "ok")
                try:
                    total, errors, _ = self.iso_in(type_, 300)
                finally:
                    self.dev.ctl("isofail 83 0")
                self.assertGreater(errors, 0)
                self.assertGreater(total, 0)
                self.iso_out(type_, 200)
                print("type %d: iso IN and OUT ok, %d packet errors" % (type_, errors), flush=True)

    def test_iso_out_to_usb_audio(self):
        self.start_kestrund()
        out = self.client(self.audio, "anyout 200")
        print(out.splitlines()[-2], flush=True)

    def test_sync_controls_queued_at_a_silent_device(self):
        # 59s the device never answers: each ends at its 500 ms time-out, a few at a time,
        # so most of them still wait when the device is handed back or unplugged. The
        # close then waits only for those in progress; every one is answered once.
        self.start_kestrund()
        address, n = self.redir, 256
        self.assertEqual(self.dev.ctl("hang 5a"), "ok")
        disconnected = False
        try:
            out = self.client(address, "synchang %d unbind" % n)
            ms = int(re.search(r"^unbound after (\d+) ms$", out, re.M).group(1))
            print("unbind with %d queued: %d ms; %s" % (n, ms, out.splitlines()[-2]), flush=True)
            # Waiting for them all would take 8 s.
            self.assertLess(ms, 4000, out)

            log = "/tmp/synchang.log"
            unmanaged = self.log_count("Unmanaging device %d " % address)
            self.g.check("(iso-client %d %d synchang %d unplug > %s 2>&1 &)" % (PORT, address, n, log))
            self.g.wait_guest("grep -q '^QUEUED' %s" % log, 60, "the requests to be sent")
            start = time.monotonic()
            self.assertEqual(self.dev.ctl("disconnect"), "ok")
            disconnected = True
            self.g.wait_guest("grep -q -E '^(removed|FAIL)' %s" % log, 60, "the removal")
            removal = time.monotonic() - start
            self.g.wait_guest("grep -q -E '^(OK|FAIL)' %s" % log, 120, "every answer")
            out = self.g.check("cat %s" % log)
            self.assertIn("\nOK\n", "\n" + out, out + self.g.sh("tail -n 20 /tmp/kd/kestrund.log")[1])
            self.assertEqual(self.log_count("Unmanaging device %d " % address), unmanaged + 1)
            self.assertEqual(self.log_count("outstanding in-flight URBs"), 0)
            print("unplug with %d queued: removal seen after %.1f s; %s"
                  % (n, removal, out.splitlines()[-2]), flush=True)
            self.assertLess(removal, 15, out)
        finally:
            self.dev.ctl("unhang 5a")
            if disconnected:
                self.dev.ctl("connect")
                self.by_serial(REDIR_SERIAL)

    def test_zero_copy_moves_the_same_bytes_and_unmaps_when_idle(self):
        crcs = {}
        for mode, extra in (("off", ""), ("on", ZERO_COPY)):
            with self.subTest(zero_copy=mode):
                self.start_kestrund(extra)
                bulk = re.findall(r"^bulk \d+ crc \w+$",
                                  self.client(self.lb, "bulk 512 65536 1048576"), re.M)
                crcs[mode] = (bulk, self.iso_out(36, 100), self.iso_out(77, 100))
                self.iso_in(77, 200)
                self.iso_in(36, 200)
                log = self.held_iso_in(3000)
                # A reply in flight holds its buffer: with zero copy it is a usbfs mapping.
                held = self.usbfs_mappings()
                self.g.wait_guest("grep -q '^OK' %s" % log, 120, "the held transfer to end")
                if mode == "on":
                    self.assertNotEqual(held, "0")
                    # Idle buffers go back to the kernel a few seconds later.
                    self.g.wait_guest("! grep -q /dev/bus/usb /proc/$(pidof kestrund)/maps", 60,
                                      "the idle mappings to go")
                else:
                    self.assertEqual(held, "0")
                print("zero copy %s: %s mappings while held" % (mode, held), flush=True)
                self.doCleanups()
        self.assertEqual(crcs["on"], crcs["off"])

    def test_zero_copy_close_with_replies_queued_to_a_slow_reader(self):
        """The device leaves its client (an unbind, then an ignore) while mapped replies are
        queued to a client that does not read: the kernel's driver takes the device back at
        once, every request is answered once, and no mapping is left once they are read."""
        g = self.g
        # usbtest is the kernel's driver for the Loopback gadget's ids.
        g.check("modprobe usbtest")
        intf = "%s/%s:1.0/driver" % (self.lb_sysfs, self.lb_sysfs.rstrip("/").split("/")[-1])
        # The client reads nothing for a while: no ping time-out meanwhile.
        self.start_kestrund(ZERO_COPY + "PingTimeout=600\\n")
        for how, done in (("unbind", "UNBOUND from connection"),
                          ("ignore", "Unmanaging device %d" % self.lb)):
            with self.subTest(how=how):
                out = "/tmp/zc-%s.out" % how
                g.check("rm -f /tmp/zc-read; (bind-client %d %d zcqueue %s 12 /tmp/zc-read > %s "
                        "2>&1 &)" % (PORT, self.lb, how, out))
                g.wait_guest("grep -q '^sent' %s" % out, 120, "the requests")
                g.wait_guest("grep -q '%s' /tmp/kd/kestrund.log" % done, 120, "the %s" % how)
                g.wait_guest("[ \"$(basename $(readlink %s) 2>/dev/null)\" = usbtest ]" % intf, 60,
                             "usbtest to take the device back")
                held = self.usbfs_mappings()
                g.check("touch /tmp/zc-read")
                g.wait_guest("grep -q '^OK\\|^FAIL' %s" % out, 120, "the replies to be read")
                text = g.check("cat %s" % out)
                self.assertIn("\nOK\n", "\n" + text, text + self.g.sh("tail -n 20 /tmp/kd/kestrund.log")[1])
                # Nothing else of the device may keep a mapping once the replies are gone.
                read = time.monotonic()
                g.wait_guest("! grep -q /dev/bus/usb /proc/$(pidof kestrund)/maps", 30,
                             "the mappings to go")
                print("%s: %s mappings while queued, none %.1f s after the reads; %s" % (
                    how, held, time.monotonic() - read,
                    re.search(r"^answered .*$", text, re.M).group(0)), flush=True)

    def test_zz_unplug_with_iso_in_flight(self):
        # Last: the usbredir device is gone afterwards and nothing here plugs it
        # back in; kestrund's hot-plug monitor sees the removal and unmanages it.
        self.start_kestrund(ZERO_COPY)
        log = self.held_iso_in(20000, "inflight")
        self.g.device_del("redir0")
        self.g.wait_guest("grep -q '^reply' %s" % log, 120, "the transfer's answer")
        out = self.g.check("cat %s" % log)
        self.assertIn("\nOK\n", "\n" + out)
        print("unplug: %s" % re.search(r"^reply .*$", out, re.M).group(0), flush=True)
        # kestrund goes on serving its other devices, and its mappings go once idle.
        self.client(self.lb, "bulk 65536")
        self.g.wait_guest("! grep -q /dev/bus/usb /proc/$(pidof kestrund)/maps", 60,
                          "the idle mappings to go")


if __name__ == "__main__":
    unittest.main(verbosity=2)
