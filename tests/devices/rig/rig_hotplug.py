"""Devices that come and go while kestrund runs in the rig guest: gadgets plugged and
unplugged through their UDC files and QEMU devices through QMP reach every client as 16;
an unplug under a bound client with requests in flight; ignore and unignore by the
protocol; and the kernel's drivers_autoprobe with AutoAttachToKernel "0". hotplug-client
and bind-client run in the guest beside kestrund."""
import re
import unittest

import rigctl

PORT = 12801
CFG = "/sys/kernel/config/usb_gadget"
AUTOPROBE = "/sys/bus/usb/drivers_autoprobe"


def config(auto_attach):
    return "TCPPort=%d\\nUseAVAHI=0\\nAutoAttachToKernel=%s\\n" % (PORT, auto_attach)


def address_of(sysfs_dir):
    return int(re.sub(r"[^0-9]", "", sysfs_dir.rstrip("/").split("/")[-1]))


class Hotplug(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.g = rigctl.Guest("hotplug", append="rig.dummy_num=8")
        cls.g.start()
        print("guest booted in %.1f s" % cls.g.boot_seconds, flush=True)
        cls.start_kestrund("1")

    @classmethod
    def start_kestrund(cls, auto_attach):
        g = cls.g
        g.check("mkdir -p /tmp/kd && rm -f /tmp/kd/rc /tmp/kd/kestrund.log && "
                "printf '%s' > /tmp/kd/config.ini" % config(auto_attach))
        g.check("( (kestrund -c /tmp/kd/config.ini -r /tmp/kd/kestrund.log >> /tmp/kd/out 2>&1; "
                "echo $? > /tmp/kd/rc) & )")
        g.wait_guest("netstat -ltn | grep -q ':%d '" % PORT, 60, "kestrund to listen")

    @classmethod
    def stop_kestrund(cls):
        g = cls.g
        g.sh("kill -TERM $(pidof kestrund)")
        g.wait_guest("[ -s /tmp/kd/rc ]", 120, "kestrund to exit")
        return g.check("cat /tmp/kd/rc").strip()

    @classmethod
    def tearDownClass(cls):
        g = cls.g
        rc = "0"
        try:
            if g.sh("pidof kestrund")[0] == 0:
                rc = cls.stop_kestrund()
            print(g.check("tail -n 30 /tmp/kd/kestrund.log"))
        finally:
            g.close()
        assert rc == "0", "kestrund exited with %s" % rc

    # --- helpers ---

    def log_tail(self):
        return self.g.sh("tail -n 40 /tmp/kd/kestrund.log")[1]

    def log_count(self, text):
        return int(self.g.sh("grep -c -F '%s' /tmp/kd/kestrund.log" % text)[1].strip() or 0)

    def wait_log(self, text, count=1, timeout=60):
        self.g.wait_guest("[ $(grep -c -F '%s' /tmp/kd/kestrund.log) -ge %d ]" % (text, count),
                          timeout, "kestrund to log %r %d times" % (text, count))

    def add_gadget(self, name, kind):
        g = self.g
        g.check("gadget add %s %s" % (name, kind))
        sysfs = g.check("gadget find %s" % name, 60).split()[0]
        udc = g.check("cat %s/%s/UDC" % (CFG, name)).strip()
        return sysfs, address_of(sysfs), udc

    def unplug(self, name):
        self.g.check("echo '' > %s/%s/UDC" % (CFG, name))

    def replug(self, name, udc):
        self.g.check("echo %s > %s/%s/UDC" % (udc, CFG, name))

    def interface_driver(self, sysfs):
        name = sysfs.rstrip("/").split("/")[-1]
        rc, out = self.g.sh("basename $(readlink %s/%s:1.0/driver) 2>/dev/null" % (sysfs, name))
        return out.strip() if rc == 0 else ""

    def counts(self):
        """kestrund's thread and fd counts."""
        out = self.g.check("p=$(pidof kestrund); ls /proc/$p/task | wc -l; ls /proc/$p/fd | wc -l")
        return tuple(int(x) for x in out.split())

    def background(self, cmd, out):
        self.g.check("rm -f %s; (%s > %s 2>&1 &)" % (out, cmd, out))

    def wait_done(self, out, timeout=180):
        self.g.wait_guest("grep -q -E '^(OK|FAIL)' %s" % out, timeout, "%s to finish" % out)
        text = self.g.check("cat %s" % out)
        self.assertIn("\nOK\n", "\n" + text, text + "\n" + self.log_tail())
        return text

    # --- cases ---

    def test_a_plugs_and_unplugs_reach_every_client(self):
        g = self.g
        self.background("hotplug-client %d watch /tmp/stopw" % PORT, "/tmp/w1.out")
        self.background("hotplug-client %d watch /tmp/stopw" % PORT, "/tmp/w2.out")
        for out in ("/tmp/w1.out", "/tmp/w2.out"):
            g.wait_guest("grep -q watching %s" % out, 60, "the watcher")
        # A gadget plugged and unplugged while kestrund runs.
        sysfs, gadget, _ = self.add_gadget("hp1", "sourcesink")
        self.wait_log("at address %d" % gadget)
        self.unplug("hp1")
        self.wait_log("Unmanaging device %d " % gadget)
        # A QEMU device added and removed by QMP.
        g.device_add("usb-kbd", "hpkbd", serial="HPKBD-0001")
        kbd = g.wait_guest(
            "for d in /sys/bus/usb/devices/*; do [ \"$(cat $d/serial 2>/dev/null)\" = HPKBD-0001 ] "
            "&& echo $d; done | grep .", 60, "the usb-kbd").split()[0]
        qemu = address_of(kbd)
        self.wait_log("at address %d" % qemu)
        g.device_del("hpkbd")
        self.wait_log("Unmanaging device %d " % qemu)
        g.check("touch /tmp/stopw")
        want = ["info %d 1" % gadget, "info %d 0" % gadget, "info %d 1" % qemu,
                "info %d 0" % qemu]
        for out in ("/tmp/w1.out", "/tmp/w2.out"):
            text = self.wait_done(out)
            seen = [l for l in text.splitlines()
                    if l.startswith("info %d " % gadget) or l.startswith("info %d " % qemu)]
            self.assertEqual(seen, want, text)
        g.check("gadget del hp1")

    def test_b_unplug_with_requests_in_flight_then_replug(self):
        g = self.g
        sysfs, address, udc = self.add_gadget("hp2", "loopback")
        self.wait_log("at address %d" % address)
        before = self.counts()
        self.background("hotplug-client %d unplug %d 8" % (PORT, address), "/tmp/u.out")
        g.wait_guest("grep -q -E '^(pending|FAIL)' /tmp/u.out", 60, "requests in flight")
        self.unplug("hp2")
        out = self.wait_done("/tmp/u.out")
        self.assertIn("replies 8 of 8", out)
        self.wait_log("Device %d [0525:a4a0] SURPRISE UNBOUND" % address)
        self.wait_log("Unmanaging device %d " % address)
        self.assertEqual(self.log_count("outstanding in-flight URBs"), 0, self.log_tail())
        # Nothing left behind: the device's threads and handles are gone.
        rigctl.wait_until(lambda: self.counts() == before, 60, "threads and fds back")
        # Replugged: a new record that binds again.
        self.replug("hp2", udc)
        self.wait_log("at address %d" % address, 2)
        rc, out = g.sh("bind-client %d %d loopback 512 65536" % (PORT, address), 300)
        self.assertEqual(rc, 0, out + "\n" + self.log_tail())
        self.assertIn("loopback 65536 ok", out)
        g.check("gadget del hp2")

    def test_c_ignore_then_unignore(self):
        g = self.g
        sysfs, address, _ = self.add_gadget("hp3", "sourcesink")
        self.wait_log("at address %d" % address)
        rc, out = g.sh("hotplug-client %d ignore %d 525 a4a0 rig-hp3-0001" % (PORT, address), 180)
        self.assertEqual(rc, 0, out + "\n" + self.log_tail())
        self.assertIn("ignored 525/a4a0/rig-hp3-0001", out)
        self.wait_log("Unmanaging device %d " % address)
        # The write-back thread saves the entry within seconds.
        g.wait_guest("grep -q '^IgnoredDevices=525/a4a0/rig-hp3-0001$' /tmp/kd/config.ini", 30,
                     "the entry in config.ini")
        rc, out = g.sh("hotplug-client %d unignore 525/a4a0/rig-hp3-0001 %d" % (PORT, address),
                       180)
        self.assertEqual(rc, 0, out + "\n" + self.log_tail())
        self.wait_log("at address %d" % address, 2)
        g.wait_guest("grep -q '^IgnoredDevices=$' /tmp/kd/config.ini", 30,
                     "the entry gone from config.ini")
        g.check("gadget del hp3")

    def test_d_autoprobe_off_keeps_drivers_away_until_switched_on(self):
        g = self.g
        self.assertEqual(self.stop_kestrund(), "0")
        self.assertEqual(g.check("cat %s" % AUTOPROBE).strip(), "1")
        self.start_kestrund("0")
        self.assertEqual(g.check("cat %s" % AUTOPROBE).strip(), "0")
        sysfs, address, udc = self.add_gadget("hp4", "hid")
        self.wait_log("at address %d" % address)
        self.assertEqual(self.interface_driver(sysfs), "")
        rc, out = g.sh("hotplug-client %d autoprobe on" % PORT)
        self.assertEqual(rc, 0, out)
        self.assertEqual(g.check("cat %s" % AUTOPROBE).strip(), "1")
        self.wait_log("Turned drivers_autoprobe ON")
        self.unplug("hp4")
        self.wait_log("Unmanaging device %d " % address)
        self.replug("hp4", udc)
        self.wait_log("at address %d" % address, 2)
        g.wait_guest("[ \"$(basename $(readlink %s/%s:1.0/driver))\" = usbhid ]"
                     % (sysfs, sysfs.split("/")[-1]), 60, "usbhid to take the replugged gadget")
        rc, out = g.sh("hotplug-client %d autoprobe off" % PORT)
        self.assertEqual(rc, 0, out)
        self.assertEqual(g.check("cat %s" % AUTOPROBE).strip(), "0")
        # SIGTERM writes back the value found at start.
        self.assertEqual(self.stop_kestrund(), "0")
        self.assertEqual(g.check("cat %s" % AUTOPROBE).strip(), "1")
        g.check("gadget del hp4")


if __name__ == "__main__":
    unittest.main(verbosity=2)
