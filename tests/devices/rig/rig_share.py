"""What one client's transfers cost the others: kestrund in the rig guest, three clients in
one bind-client run. With a mouse-sized interrupt IN waiting on an idle HID gadget, another
client's 16 MiB OUT and IN on a SourceSink gadget, in flight together, must come whole; with
two clients leaving interrupt INs waiting on two idle HID gadgets, more than the kernel's
usbfs memory in all, its 1 MiB bulk INs must still come whole (the kernel refuses none).
The waiting ones then unbind, cancelling their INs, and kestrund must stop on SIGTERM about
as fast as when idle."""
import re
import time
import unittest

import rigctl

CONFIG = "TCPPort=12801\\nUseAVAHI=0\\nAutoAttachToKernel=1\\n"
PORT = 12801
# The idle stop plus this much: replies to the cancelled INs cost next to nothing.
STOP_SLACK = 1.0


def address_of(sysfs_dir):
    return int(re.sub(r"[^0-9]", "", sysfs_dir.rstrip("/").split("/")[-1]))


class Share(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.g = rigctl.Guest("share", append="rig.dummy_num=3", usbdevs=[])
        cls.g.start()
        print("guest booted in %.1f s" % cls.g.boot_seconds, flush=True)
        g = cls.g
        g.check("gadget add hd hid")
        g.check("gadget add h2 hid")
        g.check("gadget add ss sourcesink")
        cls.hid = g.check("gadget find hd", 60).split()[0]
        cls.hid2 = g.check("gadget find h2", 60).split()[0]
        cls.ss = g.check("gadget find ss", 60).split()[0]
        g.check("mkdir -p /tmp/kd && printf '%s' > /tmp/kd/config.ini" % CONFIG)

    @classmethod
    def tearDownClass(cls):
        cls.g.close()

    def start(self):
        g = self.g
        g.start_kestrund()
        for sysfs in (self.hid, self.hid2, self.ss):
            g.wait_guest("grep -q 'at address %d' /tmp/kd/kestrund.log" % address_of(sysfs), 60,
                         "kestrund to find %s" % sysfs)

    def stop_seconds(self):
        t = time.monotonic()
        self.assertEqual(self.g.stop_kestrund(), "0")
        return time.monotonic() - t

    def test_waiting_ins_leave_room_for_others_and_cancel_cheaply(self):
        g = self.g
        self.start()
        idle = self.stop_seconds()
        print("idle stop %.1f s" % idle, flush=True)

        self.start()
        print("usbfs_memory_mb %s" % g.check("cat /sys/module/usbcore/parameters/usbfs_memory_mb"))
        g.check("rm -f /tmp/share.done; (bind-client %d %d share %d %d /tmp/share.done "
                "> /tmp/share.out 2>&1 &)" % (PORT, address_of(self.ss), address_of(self.hid),
                                              address_of(self.hid2)))
        out = g.wait_guest("grep -q -e unbound -e FAIL /tmp/share.out && cat /tmp/share.out",
                           300, "the share scenario")
        print(out, flush=True)
        if "FAIL" in out:
            print(g.sh("tail -n 40 /tmp/kd/kestrund.log")[1], flush=True)
        self.assertIn("OUT and IN of 16777216 in flight together whole", out)
        self.assertIn("bulk INs of 1048576 whole", out)
        self.assertNotIn("FAIL", out)
        busy = self.stop_seconds()
        g.check("touch /tmp/share.done")
        print("stop after the cancel %.1f s" % busy, flush=True)
        print(g.check("grep -c 'share of usbfs memory' /tmp/kd/kestrund.log || true"))
        self.assertLessEqual(busy, idle + STOP_SLACK)


if __name__ == "__main__":
    unittest.main(verbosity=2)
