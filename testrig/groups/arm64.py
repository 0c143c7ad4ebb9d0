"""kestrund on an arm64 kernel: the guest boots Debian's arm64 kernel on QEMU's virt board
and runs the armhf build of kestrund, a 32-bit program on a 64-bit kernel as on Raspberry
Pi OS, so that every usbfs request it makes goes through the kernel's 32-bit compat
ioctls (or, with RIG_USERLAND=arm64, the arm64 build). The host's own clients (bind-client, hotplug-client, bench-bind) drive it through
the forward: control requests, bulk OUT and IN of 1 MiB with several outstanding, devices
plugged and unplugged, and an unbind with a transfer in flight. One guest and one kestrund
serve every case; each case has a gadget of its own."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import rigctl

CONFIG = "TCPPort=12801\\nUseAVAHI=0\\nAutoAttachToKernel=1\\n"
CFG = "/sys/kernel/config/usb_gadget"
CLIENT_TIMEOUT = 300
USERLAND = os.environ.get("RIG_USERLAND", "armhf")
# ELF class (1 32-bit, 2 64-bit), data (1 little-endian) and machine (40 ARM, 183 AArch64)
# of the kestrund the guest runs
ELF_IDENT = {"armhf": ("1", "1", "40"), "arm64": ("2", "1", "183")}
# Gadgets there before kestrund starts: name, kind.
GADGETS = [("ds", "sourcesink"), ("lb", "loopback"), ("bk", "sourcesink"), ("rs", "loopback"),
           ("up", "loopback")]


def read(path):
    with open(path) as f:
        return f.read()


def address_of(sysfs_dir):
    """The device address: every digit of the sysfs name."""
    return int(re.sub(r"[^0-9]", "", sysfs_dir.rstrip("/").split("/")[-1]))


class Arm64(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = tempfile.mkdtemp(prefix="rig-arm64-")
        # SuperSpeed UDCs, as rig.bind has them: a high-speed loopback gadget never ends an
        # OUT of exactly one packet (512 bytes), so it would never loop it back.
        cls.g = rigctl.Guest("arm64", append="rig.dummy_ss=1 rig.dummy_num=6")
        cls.g.start()
        print("guest booted in %.1f s" % cls.g.boot_seconds, flush=True)
        g = cls.g
        for name, kind in GADGETS:
            g.check("gadget add %s %s" % (name, kind))
        cls.gadgets = {name: g.check("gadget find %s" % name, 60).split() for name, _ in GADGETS}
        g.check("mkdir -p /tmp/kd && printf '%s' > /tmp/kd/config.ini" % CONFIG)
        g.start_kestrund()

    @classmethod
    def tearDownClass(cls):
        g = cls.g
        try:
            rc = g.stop_kestrund()
            print(g.check("tail -n 20 /tmp/kd/kestrund.log"))
        finally:
            g.close()
            shutil.rmtree(cls.host, ignore_errors=True)
        assert rc == "0", "kestrund exited with %s" % rc

    def log_tail(self):
        return self.g.sh("tail -n 40 /tmp/kd/kestrund.log")[1]

    def log_count(self, text):
        return int(self.g.sh("grep -c -F '%s' /tmp/kd/kestrund.log" % text)[1].strip() or 0)

    def gadget(self, name):
        sysfs, node = self.gadgets[name]
        self.g.wait_guest("grep -q 'at address %d$' /tmp/kd/kestrund.log" % address_of(sysfs), 60,
                          "kestrund to find %s" % name)
        return sysfs, address_of(sysfs)

    def run_host(self, program, *args, timeout=CLIENT_TIMEOUT):
        """Runs a host-side client against the guest's kestrund; its output, checked."""
        argv = [os.environ[program]] + [str(a) for a in args]
        p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        out = p.stdout.decode(errors="replace")
        self.assertEqual(p.returncode, 0, "%s\n%s\n%s" % (" ".join(argv), out, self.log_tail()))
        return out

    def bind_client(self, address, *scenario):
        out = self.run_host("BIND_CLIENT", self.g.port, address, *scenario)
        self.assertIn("\nOK\n", "\n" + out)
        return out

    def test_a_guest_is_arm64_and_kestrund_the_userland_asked_for(self):
        g = self.g
        self.assertEqual(g.check("uname -m").strip(), "aarch64")
        with open(os.path.join(rigctl.rigwork(), "setup.ok")) as f:
            self.assertEqual(g.check("uname -r").strip(), f.read().split()[1])
        ident = g.check("od -An -tu1 -N 20 /usr/local/bin/kestrund").split()
        self.assertEqual((ident[4], ident[5], ident[18]), ELF_IDENT[USERLAND])

    def test_b_control_requests(self):
        sysfs, address = self.gadget("ds")
        # The sysfs descriptors, copied to the host for the client to compare against.
        raw = bytes(int(b) for b in self.g.check("od -An -tu1 -v %s/descriptors" % sysfs).split())
        os.makedirs(os.path.join(self.host, "ds"), exist_ok=True)
        with open(os.path.join(self.host, "ds", "descriptors"), "wb") as f:
            f.write(raw)
        out = self.bind_client(address, "descriptors", os.path.join(self.host, "ds"))
        self.assertIn("descriptor 0x0100 18 bytes equal sysfs", out)
        self.assertIn("descriptor 0x0200 %d bytes equal sysfs" % (raw[18 + 2] | raw[18 + 3] << 8), out)

    def test_c_bulk_out_and_in(self):
        # Content: each size out to the loopback gadget and back, compared.
        _, address = self.gadget("lb")
        out = self.bind_client(address, "loopback", 1, 512, 65536, 1048576)
        for size in (1, 512, 65536, 1048576):
            self.assertIn("loopback %d ok" % size, out)
        # Depth: 1 MiB transfers with 4 and 8 outstanding each way (16 and 32 MiB), and
        # control round trips in between, on the source/sink gadget.
        _, address = self.gadget("bk")
        out = self.run_host("BENCH_BIND", "kestrund", self.g.port, address, 16, 50, "1048576x4",
                            "1048576x8")
        print(out, end="")
        for depth in (4, 8):
            m = re.search(r"^case 1048576 %d OUT ([\d.]+) IN ([\d.]+)$" % depth, out, re.M)
            self.assertTrue(m, out)
            self.assertGreater(float(m.group(1)), 0)
            self.assertGreater(float(m.group(2)), 0)
        self.assertRegex(out, r"(?m)^control [\d.]+$")

    def test_d_unbind_answers_a_transfer_in_flight(self):
        sysfs, address = self.gadget("rs")
        out = self.bind_client(address, "handback", 2)
        for r in (0, 1):
            self.assertIn("round %d: IN left in flight answered" % r, out)
        # Handed back: usbfs no longer holds the interface.
        name = sysfs.split("/")[-1]
        self.g.wait_guest("[ \"$(basename $(readlink %s/%s:1.0/driver) 2>/dev/null)\" != usbfs ]"
                          % (sysfs, name), 60, "the hand-back")

    def test_e_hotplug(self):
        g = self.g
        stop = os.path.join(self.host, "stop-watch")
        with open(os.path.join(self.host, "watch.out"), "w+") as wout:
            watcher = subprocess.Popen([os.environ["HOTPLUG_CLIENT"], str(g.port), "watch", stop],
                                       stdout=wout, stderr=subprocess.STDOUT)
            try:
                rigctl.wait_until(lambda: "watching" in read(wout.name) or watcher.poll() is not None,
                                  60, "the watcher")
                self.assertIsNone(watcher.poll(), read(wout.name))
                # A gadget plugged and unplugged through its UDC file.
                before = self.log_count('" at address ')
                g.check("gadget add hp sourcesink")
                sysfs = g.check("gadget find hp", 60).split()[0]
                gadget = address_of(sysfs)
                g.wait_guest("grep -F '\" at address ' /tmp/kd/kestrund.log | tail -n +%d | "
                             "grep -q ' at address %d$'" % (before + 1, gadget), 60, "kestrund to admit hp")
                g.check("echo '' > %s/hp/UDC" % CFG)
                # A QEMU device plugged and unplugged by QMP.
                g.device_add("usb-kbd", "hpkbd", serial="HPKBD-0001")
                kbd = g.wait_guest(
                    "for d in /sys/bus/usb/devices/*; do [ \"$(cat $d/serial 2>/dev/null)\" = HPKBD-0001 ] "
                    "&& echo $d; done | grep .", 60, "the usb-kbd").split()[0]
                qemu = address_of(kbd)
                g.wait_guest("grep -q ' at address %d$' /tmp/kd/kestrund.log" % qemu, 60, "kestrund to admit the usb-kbd")
                g.device_del("hpkbd")
                want = ["info %d 1" % gadget, "info %d 0" % gadget, "info %d 1" % qemu, "info %d 0" % qemu]

                def seen():
                    lines = read(wout.name).splitlines()
                    return [l for l in lines if l.startswith(("info %d " % gadget, "info %d " % qemu))]
                rigctl.wait_until(lambda: len(seen()) >= len(want), 60, "the watcher to see all four")
                self.assertEqual(seen(), want)
            finally:
                open(stop, "w").close()
                try:
                    watcher.wait(30)
                except subprocess.TimeoutExpired:
                    watcher.kill()
                    watcher.wait()
        g.check("gadget del hp")
        # Unplugged under a bound client with requests in flight: every one answered.
        sysfs, address = self.gadget("up")
        unplugger = subprocess.Popen([os.environ["HOTPLUG_CLIENT"], str(g.port), "unplug", str(address), "4"],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            first = unplugger.stdout.readline().decode()
            self.assertTrue(first.startswith("pending"), first)
            g.check("echo '' > %s/up/UDC" % CFG)
            out = first + unplugger.communicate(timeout=CLIENT_TIMEOUT)[0].decode(errors="replace")
        finally:
            if unplugger.poll() is None:
                unplugger.kill()
                unplugger.wait()
        self.assertEqual(unplugger.returncode, 0, out + "\n" + self.log_tail())
        self.assertIn("replies 4 of 4", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
