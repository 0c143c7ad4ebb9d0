"""A sourcesink gadget plugged and unplugged CYCLES times under zero copy: kestrund maps every
bulk buffer (EnableBulkIntZeroCopy=1, MinBulkIntZeroCopySize=0) while a client binds the
gadget, transfers and leaves requests in flight at each unplug. Every request must be answered,
and once the reaper has seen the buffers idle no usbfs mapping may be left in kestrund's
/proc/PID/maps, nor a thread or fd more than before the first cycle. make test runs a short
version (rig.hotplug_zero_copy); bench.hotplug_zero_copy_soak runs 200 cycles."""
import os
import re
import time
import unittest

import rigctl

PORT = 12801
CFG = "/sys/kernel/config/usb_gadget"
CYCLES = int(os.environ.get("ZERO_COPY_SOAK_CYCLES", "10"))
CONFIG = ("TCPPort=%d\\nUseAVAHI=0\\nEnableBulkIntZeroCopy=1\\nMinBulkIntZeroCopySize=0\\n"
          % PORT)


class HotplugZeroCopy(unittest.TestCase):
    def test_unplug_cycles_leave_no_mapping(self):
        with rigctl.Guest("hotplug-zc-%d" % CYCLES) as g:
            g.check("gadget add zc sourcesink")
            sysfs = g.check("gadget find zc", 60).split()[0]
            address = int(re.sub(r"[^0-9]", "", sysfs.split("/")[-1]))
            udc = g.check("cat %s/zc/UDC" % CFG).strip()
            g.check("echo '' > %s/zc/UDC" % CFG)
            g.check("mkdir -p /tmp/kd && printf '%s' > /tmp/kd/config.ini" % CONFIG)
            g.check("( (kestrund -c /tmp/kd/config.ini -r /tmp/kd/kestrund.log >> /tmp/kd/out "
                    "2>&1; echo $? > /tmp/kd/rc) & )")
            g.wait_guest("netstat -ltn | grep -q ':%d '" % PORT, 60, "kestrund to listen")
            pid = g.check("pidof kestrund").strip()
            start = time.monotonic()
            rc, out = g.sh("hotplug-client %d zcsoak %d %s/zc/UDC %s %d %s"
                           % (PORT, address, CFG, udc, CYCLES, pid), 3000)
            seconds = time.monotonic() - start
            print(out)
            print("%d cycles in %.0f s (%.2f s per cycle)" % (CYCLES, seconds, seconds / CYCLES))
            maps = g.sh("grep /dev/bus/usb /proc/%s/maps" % pid)[1]
            self.assertEqual(rc, 0, out + maps + g.sh("tail -n 40 /tmp/kd/kestrund.log")[1])
            self.assertIn("\nOK\n", "\n" + out)
            self.assertEqual(g.sh("pidof kestrund")[0], 0, "kestrund is gone")
            g.sh("kill -TERM %s" % pid)
            g.wait_guest("[ -s /tmp/kd/rc ]", 120, "kestrund to exit")
            self.assertEqual(g.check("cat /tmp/kd/rc").strip(), "0")


if __name__ == "__main__":
    unittest.main(verbosity=2)
