"""The scriptable usbredir device: it enumerates on the guest's xHCI, carries bulk, interrupt
and isochronous traffic through usbfs, and gives the faults tests will need (a stalled
endpoint, a control request never answered, iso packet errors, unplug and replug)."""
import unittest

import rigctl

SERIAL = "RDR-0001"

# redir-ops cases, each ends with "PASS <name>" when the guest saw what it should.
OPS = [
    ("desc", "desc"),                  # GET_DESCRIPTOR via usbfs equals read(); unknown request stalls
    ("bulk", "bulk 16384"),            # loopback OUT then IN, data compared
    ("int", "int 3"),                  # interrupt IN, increasing sequence
    ("isoin", "isoin 100 2"),          # two iso IN URBs of 100 packets in flight, no gaps
    ("isoout", "isoout 8"),            # device's packet count, bytes and CRC-32 match
    ("stall", "stall"),                # EPIPE, GET_STATUS halted, CLEAR_HALT mends it
    ("hang", "hang 500"),              # no answer: ETIMEDOUT after the timeout, then it answers
    ("isofail", "isofail 4 32"),       # every 4th iso IN packet fails, only in its own status
    ("discard", "discard"),            # pending bulk IN discarded: -ENOENT
]


class Redir(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.g = rigctl.Guest("redir", usbdevs=[])
        cls.g.start()
        cls.dev = cls.g.add_redir("redir0")

    @classmethod
    def tearDownClass(cls):
        cls.g.close()

    def node(self):
        return self.g.wait_guest(
            "for d in /sys/bus/usb/devices/*; do [ \"$(cat $d/serial 2>/dev/null)\" = %s ] && "
            "printf '/dev/bus/usb/%%03d/%%03d\\n' $(cat $d/busnum) $(cat $d/devnum); done | grep ." % SERIAL,
            60, "the usbredir device to enumerate").split()[0]

    def test_enumerates(self):
        self.node()
        d = self.g.check("grep -l %s /sys/bus/usb/devices/*/serial" % SERIAL).split()[0].rsplit("/", 1)[0]
        self.assertEqual(self.g.check("cat %s/idVendor %s/idProduct %s/speed %s/bNumInterfaces" % (d, d, d, d)).split(),
                         ["1209", "0001", "480", "2"])

    def test_usbfs_operations(self):
        node = self.node()
        for name, args in OPS:
            with self.subTest(op=name):
                rc, out = self.g.sh("redir-ops %s %s" % (node, args), 120)
                self.assertIn("PASS %s" % name, out, out)
                self.assertEqual(rc, 0, out)

    def test_host_side_stall(self):
        node = self.node()
        self.assertEqual(self.dev.ctl("stall 01").split()[0], "ok")
        rc, out = self.g.sh("redir-ops %s bulk 512" % node)
        self.assertIn("bulk OUT 512 -> -1", out)
        self.dev.ctl("unstall 01")
        rc, out = self.g.sh("redir-ops %s bulk 512" % node)
        self.assertIn("PASS bulk", out, out)

    def test_unplug_and_replug(self):
        before = self.node()
        self.dev.ctl("disconnect")
        self.g.wait_guest("[ ! -e %s ]" % before, 30, "the device to go away")
        self.dev.ctl("connect")
        after = self.node()
        self.assertNotEqual(before, after)  # a new address, as for a real replug
        rc, out = self.g.sh("redir-ops %s bulk 512" % after)
        self.assertIn("PASS bulk", out, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
