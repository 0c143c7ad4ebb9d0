"""Soak: a sourcesink gadget plugged and unplugged CYCLES times (default 200) while a client
binds it, transfers and leaves requests pending at each unplug. kestrund must answer every
request, never crash, and end with the thread and fd counts it had before the first cycle.
Minutes under TCG: a bench group (ctest -L bench -R hotplug_soak)."""
import os
import re
import time
import unittest

import rigctl

PORT = 12801
CFG = "/sys/kernel/config/usb_gadget"
CYCLES = int(os.environ.get("HOTPLUG_SOAK_CYCLES", "200"))


class HotplugSoak(unittest.TestCase):
    def test_plug_unplug_cycles(self):
        with rigctl.Guest("hotplug-soak") as g:
            g.check("gadget add soak sourcesink")
            sysfs = g.check("gadget find soak", 60).split()[0]
            address = int(re.sub(r"[^0-9]", "", sysfs.split("/")[-1]))
            udc = g.check("cat %s/soak/UDC" % CFG).strip()
            g.check("echo '' > %s/soak/UDC" % CFG)
            g.check("mkdir -p /tmp/kd && printf 'TCPPort=%d\\nUseAVAHI=0\\n' > /tmp/kd/config.ini"
                    % PORT)
            g.check("( (kestrund -c /tmp/kd/config.ini -r /tmp/kd/kestrund.log >> /tmp/kd/out "
                    "2>&1; echo $? > /tmp/kd/rc) & )")
            g.wait_guest("netstat -ltn | grep -q ':%d '" % PORT, 60, "kestrund to listen")
            pid = g.check("pidof kestrund").strip()
            start = time.monotonic()
            rc, out = g.sh("hotplug-client %d soak %d %s/soak/UDC %s %d %s"
                           % (PORT, address, CFG, udc, CYCLES, pid), 3000)
            seconds = time.monotonic() - start
            print(out)
            print("%d cycles in %.0f s (%.2f s per cycle)" % (CYCLES, seconds, seconds / CYCLES))
            self.assertEqual(rc, 0, out + g.sh("tail -n 40 /tmp/kd/kestrund.log")[1])
            self.assertIn("\nOK\n", "\n" + out)
            self.assertEqual(g.sh("pidof kestrund")[0], 0, "kestrund is gone")
            g.sh("kill -TERM %s" % pid)
            g.wait_guest("[ -s /tmp/kd/rc ]", 120, "kestrund to exit")
            self.assertEqual(g.check("cat /tmp/kd/rc").strip(), "0")


if __name__ == "__main__":
    unittest.main(verbosity=2)
