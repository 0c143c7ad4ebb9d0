"""Binding and driving devices end to end: kestrund runs in the rig guest with gadgets on
dummy_hcd, and bind-client, also in the guest, binds them over the guest's loopback and
drives them through the protocol. One guest and one kestrund serve every case; each case
uses a gadget of its own."""
import re
import tempfile
import time
import unittest

import rigctl

# The authorization script allows every bind and notes the password it saw.
CONFIG = ("TCPPort=12801\\nUseAVAHI=0\\nAutoAttachToKernel=1\\n"
          "ClientAuthorization=printf \\047[%%s]\\\\n\\047 $PASSWORD$ >> /tmp/kd/pw.log; exit 1\\n")
PORT = 12801
# name, kind, environment of "gadget add". The two HID gadgets are hidg0 and
# hidg1 in this order.
GADGETS = [
    ("lb", "loopback", ""),
    ("ds", "sourcesink", ""),
    ("nh", "sourcesink", ""),
    ("ms", "msc", "MSC_MB=4"),
    ("rs", "loopback", ""),
    ("hd", "hid", ""),
    ("hb", "hid", ""),
    ("pw", "sourcesink", ""),
]


def address_of(sysfs_dir):
    """The device address: every digit of the sysfs name."""
    return int(re.sub(r"[^0-9]", "", sysfs_dir.rstrip("/").split("/")[-1]))


class Bind(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # usb-uas attaches only from QEMU's command line.
        cls.uas_image = tempfile.NamedTemporaryFile(prefix="rig-uas-", suffix=".img")
        cls.uas_image.truncate(16 << 20)
        usbdevs = ["-drive", "if=none,id=uas0,format=raw,file=%s" % cls.uas_image.name,
                   "-device", "usb-uas,bus=xhci.0,id=uas,serial=UAS-0001",
                   "-device", "scsi-hd,bus=uas.0,scsi-id=0,lun=0,drive=uas0"]
        cls.g = rigctl.Guest("bind", append="rig.dummy_ss=1 rig.dummy_num=8", usbdevs=usbdevs)
        cls.g.start()
        print("guest booted in %.1f s" % cls.g.boot_seconds, flush=True)
        g = cls.g
        # Every gadget is there before kestrund starts: its first enumeration
        # finds them (hot-plug is not what this group tests).
        g.check("dd if=/dev/urandom of=/tmp/ms.img bs=1M count=4 2>/dev/null")
        cls.gadgets = {}
        for name, kind, env in GADGETS:
            g.check("%s gadget add %s %s" % (env, name, kind))
        for name, kind, env in GADGETS:
            cls.gadgets[name] = g.check("gadget find %s" % name, 60).split()
        g.check("mkdir -p /tmp/kd && printf '%s' > /tmp/kd/config.ini" % CONFIG)
        g.start_kestrund()

    @classmethod
    def tearDownClass(cls):
        g = cls.g
        try:
            rc = g.stop_kestrund()
            print(g.check("tail -n 30 /tmp/kd/kestrund.log"))
        finally:
            g.close()
            cls.uas_image.close()
        assert rc == "0", "kestrund exited with %s" % rc

    def gadget(self, name, kind, env=""):
        sysfs, node = self.gadgets[name]
        # kestrund manages it once its admission is done.
        self.g.wait_guest("grep -q 'at address %d' /tmp/kd/kestrund.log" % address_of(sysfs), 60,
                          "kestrund to find %s" % name)
        return sysfs, node

    def client(self, sysfs, scenario, timeout=300):
        rc, out = self.g.sh("bind-client %d %d %s" % (PORT, address_of(sysfs), scenario), timeout)
        self.assertEqual(rc, 0, out + "\n" + self.log_tail())
        self.assertIn("\nOK\n", "\n" + out)
        return out

    def log_tail(self):
        return self.g.sh("tail -n 40 /tmp/kd/kestrund.log")[1]

    def interface_driver(self, sysfs, intf="1.0"):
        name = sysfs.rstrip("/").split("/")[-1]
        rc, out = self.g.sh("basename $(readlink %s/%s:%s/driver) 2>/dev/null" % (sysfs, name, intf))
        return out.strip() if rc == 0 else ""

    def test_loopback_bulk_out_then_in(self):
        sysfs, node = self.gadget("lb", "loopback")
        out = self.client(sysfs, "loopback 1 512 65536 1048576 16777216", 600)
        for size in (1, 512, 65536, 1048576, 16777216):
            self.assertIn("loopback %d ok" % size, out)

    def test_unbind_answers_a_transfer_left_in_flight(self):
        sysfs, _ = self.gadget("rs", "loopback")
        # The gadget is shared with the reset case: its client must be gone
        # and the device handed back (usbfs no longer on it) first.
        name = sysfs.split("/")[-1]
        self.g.wait_guest("[ \"$(basename $(readlink %s/%s:1.0/driver) 2>/dev/null)\" != usbfs ]"
                          % (sysfs, name), 60, "the reset case's unbind")
        out = self.client(sysfs, "handback 3")
        self.assertIn("round 2: IN left in flight answered", out)

    def test_descriptors_equal_sysfs(self):
        sysfs, _ = self.gadget("ds", "sourcesink")
        out = self.client(sysfs, "descriptors %s" % sysfs)
        self.assertIn("descriptor 0x0100 18 bytes equal sysfs", out)

    def test_other_client_refused(self):
        sysfs, _ = self.gadget("nh", "sourcesink")
        self.client(sysfs, "nonholder")

    def test_mass_storage_read_stall_and_clear_halt(self):
        g = self.g
        sysfs, _ = self.gadget("ms", "msc", "MSC_MB=4")
        g.wait_guest("[ \"$(basename $(readlink %s/%s:1.0/driver))\" = usb-storage ]"
                     % (sysfs, sysfs.split("/")[-1]), 60, "usb-storage to take the gadget")
        self.client(sysfs, "msc /tmp/ms.img")

    def test_reset_and_reset_and_restore(self):
        sysfs, _ = self.gadget("rs", "loopback")
        self.client(sysfs, "reset")

    def test_hid_interrupt_in(self):
        sysfs, _ = self.gadget("hd", "hid")
        self.client(sysfs, "hid /dev/hidg0")

    def test_streams_on_usb_uas(self):
        g = self.g
        sysfs = g.wait_guest(
            "for d in /sys/bus/usb/devices/*; do [ \"$(cat $d/serial 2>/dev/null)\" = UAS-0001 ] "
            "&& echo $d; done | grep .", 60, "the usb-uas device").split()[0]
        g.wait_guest("grep -q 'at address %d' /tmp/kd/kestrund.log" % address_of(sysfs), 60,
                     "kestrund to find usb-uas")
        out = self.client(sysfs, "uas")
        self.assertIn("INQUIRY over streams ok", out)

    def test_device_passwords_last_one_wins_and_used_once(self):
        sysfs, _ = self.gadget("pw", "sourcesink")
        self.g.check(": > /tmp/kd/pw.log")
        self.client(sysfs, "password")
        self.assertEqual(self.g.check("cat /tmp/kd/pw.log").split(), ["[second]", "[]"])

    def test_holder_disconnect_gives_device_back(self):
        g = self.g
        sysfs, _ = self.gadget("hb", "hid")
        name = sysfs.split("/")[-1]
        g.wait_guest("[ \"$(basename $(readlink %s/%s:1.0/driver))\" = usbhid ]" % (sysfs, name),
                     60, "usbhid to take the gadget")
        g.check("rm -f /tmp/release; (bind-client %d %d hold /tmp/release > /tmp/hold.out 2>&1 &)"
                % (PORT, address_of(sysfs)))
        g.wait_guest("grep -q holding /tmp/hold.out", 60, "the bind")
        self.assertEqual(self.interface_driver(sysfs), "usbfs")
        g.check("touch /tmp/release")
        g.wait_guest("grep -q 'UNBOUND from connection' /tmp/kd/kestrund.log", 60, "the unbind")
        g.wait_guest("[ \"$(basename $(readlink %s/%s:1.0/driver))\" = usbhid ]" % (sysfs, name),
                     60, "usbhid to take the device back")


if __name__ == "__main__":
    unittest.main(verbosity=2)
