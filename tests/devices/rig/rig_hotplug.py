"""Devices that come and go while kestrund runs in the rig guest: gadgets plugged and
unplugged through their UDC files and QEMU devices through QMP reach every client as 16;
an unplug under a bound client with requests in flight; ignore and unignore by the
protocol; the kernel's drivers_autoprobe with AutoAttachToKernel "0"; and UdevMode, with
udev-send standing in for the udevd the guest does not run. hotplug-client and bind-client
run in the guest beside kestrund."""
import re
import unittest

import rigctl

PORT = 12801
CFG = "/sys/kernel/config/usb_gadget"
AUTOPROBE = "/sys/bus/usb/drivers_autoprobe"


def config(auto_attach, extra=""):
    return "TCPPort=%d\\nUseAVAHI=0\\nAutoAttachToKernel=%s\\n%s" % (PORT, auto_attach, extra)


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
    def start_kestrund(cls, auto_attach, extra=""):
        g = cls.g
        g.check("mkdir -p /tmp/kd && rm -f /tmp/kd/kestrund.log && "
                "printf '%s' > /tmp/kd/config.ini" % config(auto_attach, extra))
        g.start_kestrund(port=PORT)

    @classmethod
    def stop_kestrund(cls):
        g = cls.g
        return g.stop_kestrund()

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

    def found_count(self):
        return self.log_count("\" at address ")

    def wait_found(self, address, after):
        """Waits for a "Found ..." line of address among those after the first `after`."""
        self.g.wait_guest("grep -F '\" at address ' /tmp/kd/kestrund.log | tail -n +%d | "
                          "grep -q ' at address %d$'" % (after + 1, address), 60,
                          "kestrund to admit device %d" % address)

    def admitted_since(self, after):
        """Addresses of the "Found ..." lines after the first `after`."""
        out = self.g.sh("grep -F '\" at address ' /tmp/kd/kestrund.log | tail -n +%d" % (after + 1))[1]
        return [int(l.rsplit(" ", 1)[1]) for l in out.splitlines() if l.strip()]

    def add_gadget(self, name, kind):
        """Plugs a new gadget and waits until kestrund has admitted it."""
        g = self.g
        before = self.found_count()
        g.check("gadget add %s %s" % (name, kind))
        sysfs, node = g.check("gadget find %s" % name, 60).split()[:2]
        udc = g.check("cat %s/%s/UDC" % (CFG, name)).strip()
        self.wait_found(address_of(sysfs), before)
        return sysfs, address_of(sysfs), udc, node

    def replug(self, name, udc, address):
        """Plugs the gadget in again and waits until kestrund has admitted it anew."""
        before = self.found_count()
        self.g.check("echo %s > %s/%s/UDC" % (udc, CFG, name))
        self.wait_found(address, before)

    def unplug(self, name, address):
        """Unplugs the gadget and waits until kestrund has unmanaged it."""
        n = self.log_count("Unmanaging device %d " % address)
        self.g.check("echo '' > %s/%s/UDC" % (CFG, name))
        self.wait_log("Unmanaging device %d " % address, n + 1)

    def interface_driver(self, sysfs):
        name = sysfs.rstrip("/").split("/")[-1]
        rc, out = self.g.sh("basename $(readlink %s/%s:1.0/driver) 2>/dev/null" % (sysfs, name))
        return out.strip() if rc == 0 else ""

    def device_leftovers(self, address, node):
        """kestrund's threads named for the device and its handles on the device's node."""
        out = self.g.check(
            "p=$(pidof kestrund); cat /proc/$p/task/*/comm 2>/dev/null | grep -c -x -E '(op|rt)%d'; "
            "ls -l /proc/$p/fd 2>/dev/null | grep -c -F '%s'; true" % (address, node))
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
        _, gadget, _, _ = self.add_gadget("hp1", "sourcesink")
        self.unplug("hp1", gadget)
        # A QEMU device added and removed by QMP.
        before = self.found_count()
        g.device_add("usb-kbd", "hpkbd", serial="HPKBD-0001")
        kbd = g.wait_guest(
            "for d in /sys/bus/usb/devices/*; do [ \"$(cat $d/serial 2>/dev/null)\" = HPKBD-0001 ] "
            "&& echo $d; done | grep .", 60, "the usb-kbd").split()[0]
        qemu = address_of(kbd)
        self.wait_found(qemu, before)
        n = self.log_count("Unmanaging device %d " % qemu)
        g.device_del("hpkbd")
        self.wait_log("Unmanaging device %d " % qemu, n + 1)
        # The removal's 16 goes out after its log line.
        for out in ("/tmp/w1.out", "/tmp/w2.out"):
            g.wait_guest("grep -q -x 'info %d 0' %s" % (qemu, out), 60, "the removal in %s" % out)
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
        sysfs, address, udc, node = self.add_gadget("hp2", "loopback")
        threads, fds = self.device_leftovers(address, node)
        self.assertGreaterEqual(threads, 1)
        self.assertEqual(fds, 1)
        unbound = self.log_count("Device %d [0525:a4a0] SURPRISE UNBOUND" % address)
        self.background("hotplug-client %d unplug %d 8" % (PORT, address), "/tmp/u.out")
        g.wait_guest("grep -q -E '^(pending|FAIL)' /tmp/u.out", 60, "requests in flight")
        self.unplug("hp2", address)
        out = self.wait_done("/tmp/u.out")
        self.assertIn("replies 8 of 8", out)
        self.assertEqual(self.log_count("Device %d [0525:a4a0] SURPRISE UNBOUND" % address),
                         unbound + 1)
        self.assertEqual(self.log_count("outstanding in-flight URBs"), 0, self.log_tail())
        # Nothing left behind: the device's threads and handles are gone.
        self.assertEqual(self.device_leftovers(address, node), (0, 0), self.log_tail())
        # Replugged: a new record that binds again and serves requests (control
        # transfers: f_loopback no longer echoes once its UDC was unbound).
        self.replug("hp2", udc, address)
        rc, out = g.sh("bind-client %d %d descriptors %s" % (PORT, address, sysfs), 300)
        self.assertEqual(rc, 0, out + "\n" + self.log_tail())
        self.assertIn("descriptor 0x0100 18 bytes equal sysfs", out)
        g.check("gadget del hp2")

    def test_c_ignore_then_unignore(self):
        g = self.g
        _, address, _, _ = self.add_gadget("hp3", "sourcesink")
        unmanaged = self.log_count("Unmanaging device %d " % address)
        rc, out = g.sh("hotplug-client %d ignore %d 525 a4a0 rig-hp3-0001" % (PORT, address), 180)
        self.assertEqual(rc, 0, out + "\n" + self.log_tail())
        self.assertIn("ignored 525/a4a0/rig-hp3-0001", out)
        self.assertEqual(self.log_count("Unmanaging device %d " % address), unmanaged + 1)
        # The write-back thread saves the entry within seconds.
        g.wait_guest("grep -q '^IgnoredDevices=525/a4a0/rig-hp3-0001$' /tmp/kd/config.ini", 30,
                     "the entry in config.ini")
        before = self.found_count()
        rc, out = g.sh("hotplug-client %d unignore 525/a4a0/rig-hp3-0001 %d" % (PORT, address),
                       180)
        self.assertEqual(rc, 0, out + "\n" + self.log_tail())
        self.wait_found(address, before)
        g.wait_guest("grep -q '^IgnoredDevices=$' /tmp/kd/config.ini", 30,
                     "the entry gone from config.ini")
        g.check("gadget del hp3")

    def test_d_autoprobe_off_keeps_drivers_away_until_switched_on(self):
        g = self.g
        self.assertEqual(self.stop_kestrund(), "0")
        self.assertEqual(g.check("cat %s" % AUTOPROBE).strip(), "1")
        self.start_kestrund("0")
        self.assertEqual(g.check("cat %s" % AUTOPROBE).strip(), "0")
        sysfs, address, udc, _ = self.add_gadget("hp4", "hid")
        self.assertEqual(self.interface_driver(sysfs), "")
        rc, out = g.sh("hotplug-client %d autoprobe on" % PORT)
        self.assertEqual(rc, 0, out)
        self.assertEqual(g.check("cat %s" % AUTOPROBE).strip(), "1")
        self.wait_log("Turned drivers_autoprobe ON")
        self.unplug("hp4", address)
        self.replug("hp4", udc, address)
        g.wait_guest("[ \"$(basename $(readlink %s/%s:1.0/driver))\" = usbhid ]"
                     % (sysfs, sysfs.split("/")[-1]), 60, "usbhid to take the replugged gadget")
        rc, out = g.sh("hotplug-client %d autoprobe off" % PORT)
        self.assertEqual(rc, 0, out)
        self.assertEqual(g.check("cat %s" % AUTOPROBE).strip(), "0")
        # SIGTERM writes back the value found at start.
        self.assertEqual(self.stop_kestrund(), "0")
        self.assertEqual(g.check("cat %s" % AUTOPROBE).strip(), "1")
        g.check("gadget del hp4")

    def test_e_udev_mode_follows_udevs_reports_from_root_alone(self):
        # The guest runs no udevd: udev-send speaks for it on udev's netlink group.
        g = self.g
        if g.sh("pidof kestrund")[0] == 0:
            self.assertEqual(self.stop_kestrund(), "0")
        self.start_kestrund("1", "UdevMode=1\\n")
        self.background("hotplug-client %d watch /tmp/stopu" % PORT, "/tmp/wu.out")
        g.wait_guest("grep -q watching /tmp/wu.out", 60, "the watcher")
        try:
            # Plugged while kestrund runs: the kernel's own reports go unread.
            devpath, address = {}, {}
            for name, kind in (("hp5", "sourcesink"), ("hp6", "hid")):
                g.check("gadget add %s %s" % (name, kind))
                sysfs = g.check("gadget find %s" % name, 60).split()[0]
                devpath[name] = g.check("readlink -f %s" % sysfs).strip()[len("/sys"):]
                address[name] = address_of(sysfs)
            pid = g.check("pidof kestrund").strip()
            # Reports udevd would not send: from another user, with the capability
            # that lets it reach udev's group, and a unicast to kestrund's socket.
            not_udev = ["-u 65534 -c", "-p " + pid]

            def send(opts, action, name):
                self.assertIn("sent", g.check("udev-send %s %s %s" % (opts, action, devpath[name])))

            before = self.found_count()
            for opts in not_udev:
                send(opts, "add", "hp5")
            # One socket, read in order: once hp6 is in, the reports before it were seen.
            send("", "add", "hp6")
            self.wait_found(address["hp6"], before)
            self.assertEqual(self.admitted_since(before), [address["hp6"]], self.log_tail())

            # hp6 unplugged: neither the kernel's removal nor the others' unmanage it.
            unmanaged = self.log_count("Unmanaging device %d " % address["hp6"])
            g.check("echo '' > %s/hp6/UDC" % CFG)
            g.wait_guest("[ ! -e /sys%s ]" % devpath["hp6"], 60, "hp6 to go")
            for opts in not_udev:
                send(opts, "remove", "hp6")
            before = self.found_count()
            send("", "add", "hp5")
            self.wait_found(address["hp5"], before)
            self.assertEqual(self.log_count("Unmanaging device %d " % address["hp6"]), unmanaged)
            send("", "remove", "hp6")
            self.wait_log("Unmanaging device %d " % address["hp6"], unmanaged + 1)

            # Clients saw each change reported by root, and only those.
            g.wait_guest("grep -q -x 'info %d 0' /tmp/wu.out" % address["hp6"], 60, "the removal")
            g.check("touch /tmp/stopu")
            text = self.wait_done("/tmp/wu.out")
            seen = [l for l in text.splitlines()
                    if l.split()[:2] in (["info", str(address["hp5"])], ["info", str(address["hp6"])])]
            self.assertEqual(seen, ["info %d 1" % address["hp6"], "info %d 1" % address["hp5"],
                                    "info %d 0" % address["hp6"]], text)
        finally:
            g.check("touch /tmp/stopu")
            for name in ("hp5", "hp6"):
                g.sh("gadget del %s" % name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
