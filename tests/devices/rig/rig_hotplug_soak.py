"""Soak: a sourcesink gadget plugged and unplugged CYCLES times while a client binds it,
transfers and leaves requests pending at each unplug. kestrund must answer every request,
never crash, and end with the thread and fd counts it had before the first cycle.

Plain (bench.hotplug_soak, HOTPLUG_SOAK_CYCLES, default 200): minutes under TCG, a bench group.
With SOAK_ZERO_COPY=1 (ZERO_COPY_SOAK_CYCLES, default 10) kestrund maps every bulk buffer
(EnableBulkIntZeroCopy=1, MinBulkIntZeroCopySize=0), and once the reaper has seen the buffers
idle no usbfs mapping may be left in kestrund's /proc/PID/maps: make test runs the short
version (rig.hotplug_zero_copy), bench.hotplug_zero_copy_soak 200 cycles."""
import os
import re
import time
import unittest

import rigctl

PORT = 12801
CFG = "/sys/kernel/config/usb_gadget"
ZERO_COPY = os.environ.get("SOAK_ZERO_COPY") == "1"
if ZERO_COPY:
    CYCLES = int(os.environ.get("ZERO_COPY_SOAK_CYCLES", "10"))
    CONFIG = ("TCPPort=%d\\nUseAVAHI=0\\nEnableBulkIntZeroCopy=1\\nMinBulkIntZeroCopySize=0\\n"
              % PORT)
    GUEST, GADGET, SCENARIO = "hotplug-zc-%d" % CYCLES, "zc", "zcsoak"
else:
    CYCLES = int(os.environ.get("HOTPLUG_SOAK_CYCLES", "200"))
    CONFIG = "TCPPort=%d\\nUseAVAHI=0\\n" % PORT
    GUEST, GADGET, SCENARIO = "hotplug-soak", "soak", "soak"


class HotplugSoak(unittest.TestCase):
    def test_plug_unplug_cycles(self):
        with rigctl.Guest(GUEST) as g:
            g.check("gadget add %s sourcesink" % GADGET)
            sysfs = g.check("gadget find %s" % GADGET, 60).split()[0]
            address = int(re.sub(r"[^0-9]", "", sysfs.split("/")[-1]))
            udc = g.check("cat %s/%s/UDC" % (CFG, GADGET)).strip()
            g.check("echo '' > %s/%s/UDC" % (CFG, GADGET))
            g.check("mkdir -p /tmp/kd && printf '%s' > /tmp/kd/config.ini" % CONFIG)
            g.start_kestrund(port=PORT)
            pid = g.check("pidof kestrund").strip()
            start = time.monotonic()
            rc, out = g.sh("hotplug-client %d %s %d %s/%s/UDC %s %d %s"
                           % (PORT, SCENARIO, address, CFG, GADGET, udc, CYCLES, pid), 3000)
            seconds = time.monotonic() - start
            print(out)
            print("%d cycles in %.0f s (%.2f s per cycle)" % (CYCLES, seconds, seconds / CYCLES))
            maps = g.sh("grep /dev/bus/usb /proc/%s/maps" % pid)[1] if ZERO_COPY else ""
            self.assertEqual(rc, 0, out + maps + g.sh("tail -n 40 /tmp/kd/kestrund.log")[1])
            self.assertIn("\nOK\n", "\n" + out)
            self.assertEqual(g.sh("pidof kestrund")[0], 0, "kestrund is gone")
            self.assertEqual(g.stop_kestrund(pid=pid), "0")


if __name__ == "__main__":
    unittest.main(verbosity=2)
