"""Hub ports on the rig: kestrund in a guest with keyboards behind QEMU's usb-hub with
port-power=on and on the xHCI's own ports, gadgets on dummy_hcd (one with a vendor id that
the built-in "power_cycle_port" hook knows), and a mass-storage gadget mounted by the guest
on a machine marked as a storage appliance. devrig-client drives kestrund from the host;
the guest's sysfs and uevents show what the kernel made of it, and hotplug-client, a second
client in the guest, shows the 16s that a device going with the power sends to clients."""
import os
import time
import unittest

import rigctl
from rig_devices import Client, device_address

HAVE_KESTRUND = os.environ.get("RIG_HAVE_KESTRUND") == "1"
CLIENT = os.environ.get("DEVRIG_CLIENT", "")

SYS = "/sys/bus/usb/devices"
CFG = "/sys/kernel/config/usb_gadget"

# The hub on xHCI port 1 (1-1) with keyboards on its ports 2 and 3; a keyboard on the
# xHCI's port 2 (1-2).
USBDEVS = ["-device", "usb-hub,bus=xhci.0,port=1,id=hub0,port-power=on",
           "-device", "usb-kbd,bus=xhci.0,port=1.2,id=kbd0,serial=KBD0",
           "-device", "usb-kbd,bus=xhci.0,port=1.3,id=kbd1,serial=KBD1",
           "-device", "usb-kbd,bus=xhci.0,port=2,id=kbd2,serial=KBD2"]

PORT_CONNECTION = 0x0001
PORT_POWER = 0x0100


@unittest.skipUnless(HAVE_KESTRUND and CLIENT, "needs kestrund and devrig-client")
class RigHub(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.g = rigctl.Guest("hub", usbdevs=USBDEVS)
        try:
            cls.g.start()
            print("guest booted in %.1f s" % cls.g.boot_seconds, flush=True)
            g = cls.g
            # A gadget the built-in hook table names: vendor 088e, any product.
            g.check("gadget add pc acm")
            udc = g.check("cat %s/pc/UDC" % CFG).strip()
            g.check("echo '' > %s/pc/UDC && echo 0x088e > %s/pc/idVendor && echo %s > %s/pc/UDC"
                    % (CFG, CFG, udc, CFG))
            g.check("MSC_MB=8 gadget add nas msc")
            cls.pc = os.path.basename(g.check("gadget find pc").split()[0])
            cls.nas = os.path.basename(g.check("gadget find nas").split()[0])
            g.wait_guest("[ -e %s/1-1.2:1.0/driver ] && [ -e %s/1-1.3:1.0/driver ] && "
                         "[ -e %s/1-2:1.0/driver ]" % (SYS, SYS, SYS), 60, "the keyboards")
            g.check("rm -f /tmp/ue.log; (uevent-mon usb >> /tmp/ue.log 2>&1 &)")
            g.wait_guest("grep -q listening /tmp/ue.log")
        except BaseException:
            cls.g.close()
            raise
        cls.runs = 0

    @classmethod
    def tearDownClass(cls):
        cls.g.sh("kill $(pidof uevent-mon)")
        cls.g.close()

    def setUp(self):
        self.clients = []
        self.kd = None

    def tearDown(self):
        self.g.sh("touch /tmp/stopw")
        for c in self.clients:
            c.close()
        if self.kd:
            self.g.stop_kestrund(self.kd, 60)

    # ---- helpers -----------------------------------------------------------------------
    def start_kestrund(self, settings=None):
        RigHub.runs += 1
        d = "/tmp/kh%d" % RigHub.runs
        text = "TCPPort=12801\\nUseAVAHI=0\\n" + "".join(
            "%s=%s\\n" % kv for kv in (settings or {}).items())
        self.g.check("rm -rf %s && mkdir -p %s && printf '%s' > %s/config.ini" % (d, d, text, d))
        self.kd = d
        self.g.start_kestrund(d, timeout=90)
        self.g.wait_guest("grep -q 'is running' %s/out" % d, 30, "kestrund to finish starting")
        return d

    def stop_kestrund(self):
        d, self.kd = self.kd, None
        self.assertEqual(self.g.stop_kestrund(d, 60), "0")
        return self.g.check("cat %s/kestrund.log" % d)

    def log(self):
        return self.g.check("cat %s/kestrund.log" % self.kd)

    def client(self, name):
        c = Client()
        self.clients.append(c)
        c.cmd("connect %s %d 6.0.0" % (name, self.g.port))
        return c

    def driver(self, intf):
        rc, out = self.g.sh("basename $(readlink %s/%s/driver) 2>/dev/null" % (SYS, intf))
        return out.strip() if rc == 0 and out.strip() else None

    def removals(self, name):
        rc, out = self.g.sh("grep -c 'remove usb usb_device .*/%s$' /tmp/ue.log" % name.replace(".", "[.]"))
        return int(out.strip() or 0)

    def wait_removed(self, name, before):
        self.g.wait_guest("[ $(grep -c 'remove usb usb_device .*/%s$' /tmp/ue.log) -gt %d ]"
                          % (name.replace(".", "[.]"), before), 60, "%s to go with the power" % name)

    def wait_back(self, name):
        self.g.wait_guest("[ -e %s/%s:1.0/driver ]" % (SYS, name), 60, "%s to come back" % name)

    def watch(self):
        """Starts a client that only listens for 16s; it prints each as "info ADDRESS STATE"."""
        self.g.check("rm -f /tmp/stopw /tmp/w.out; "
                     "(hotplug-client 12801 watch /tmp/stopw > /tmp/w.out 2>&1 &)")
        self.g.wait_guest("grep -q watching /tmp/w.out", 60, "the watcher")

    def watched(self, addr, count):
        """The watcher's 16s of addr, in order, once it saw count of them; stops it."""
        self.g.wait_guest("[ $(grep -c '^info %d ' /tmp/w.out) -ge %d ]" % (addr, count), 60,
                          "%d 16s of device %d" % (count, addr))
        self.g.check("touch /tmp/stopw")
        self.g.wait_guest("grep -q -E '^(OK|FAIL)' /tmp/w.out", 60, "the watcher to end")
        text = self.g.check("cat /tmp/w.out")
        print(text, flush=True)
        return [l for l in text.splitlines() if l.startswith("info %d " % addr)]

    # ---- cases -------------------------------------------------------------------------
    def port_bits(self, c, name, addr):
        st = c.cmd("portstatus %s %d" % (name, addr))
        self.assertEqual((st["status"], st["length"]), (4, 6), st)
        return st["portStatus"] & (PORT_CONNECTION | PORT_POWER)

    def test_port_status_and_power_behind_a_hub(self):
        # QEMU's hub drops the port's status bits with its power and tells the kernel
        # only when the power comes back: the kernel then removes the keyboard and
        # enumerates it anew.
        self.start_kestrund()
        c = self.client("p")
        addr = device_address("1-1.2")
        self.assertEqual(c.cmd("bind p %d" % addr)["result"], 1)
        self.assertEqual(self.port_bits(c, "p", addr), PORT_CONNECTION | PORT_POWER)
        self.watch()
        before = self.removals("1-1.2")
        self.assertEqual(c.cmd("portpower p %d 0" % addr)["status"], 0)
        self.assertEqual(self.port_bits(c, "p", addr), 0)
        self.assertEqual(c.cmd("portpower p %d 1" % addr)["status"], 0)
        self.wait_removed("1-1.2", before)
        self.wait_back("1-1.2")
        # the watcher saw the device go and come back (same sysfs name, same address); the
        # binding went with the old record, so the client binds the new one
        self.assertEqual(self.watched(addr, 2), ["info %d 0" % addr, "info %d 1" % addr])
        st = c.cmd("portstatus p %d" % addr)
        self.assertEqual((st["status"], st["portStatus"]), (-19, 0))
        self.assertEqual(c.cmd("bind p %d" % addr)["result"], 1)
        self.assertEqual(self.port_bits(c, "p", addr), PORT_CONNECTION | PORT_POWER)
        # a client that does not hold the device gets -19 and nothing is switched
        other = self.client("o")
        self.assertEqual(other.cmd("portpower o %d 0" % addr)["status"], -19)
        st = other.cmd("portstatus o %d" % addr)
        self.assertEqual((st["status"], st["portStatus"]), (-19, 0))
        self.assertEqual(self.port_bits(c, "p", addr), PORT_CONNECTION | PORT_POWER)

    def test_port_status_and_power_on_a_root_hub_port(self):
        # The xHCI root hub is never managed: the request goes through the handle the
        # device's record keeps. QEMU's xHCI keeps the device attached on an unpowered
        # port, so only the power bit changes.
        self.start_kestrund()
        c = self.client("r")
        addr = device_address("1-2")
        self.assertEqual(c.cmd("bind r %d" % addr)["result"], 1)
        self.assertEqual(self.port_bits(c, "r", addr), PORT_CONNECTION | PORT_POWER)
        self.assertEqual(c.cmd("portpower r %d 0" % addr)["status"], 0)
        self.assertEqual(self.port_bits(c, "r", addr), PORT_CONNECTION)
        self.assertEqual(c.cmd("portpower r %d 1" % addr)["status"], 0)
        self.assertEqual(self.port_bits(c, "r", addr), PORT_CONNECTION | PORT_POWER)

    def test_claimed_port_keeps_a_keyboard_driverless_until_released(self):
        g = self.g
        self.start_kestrund()
        c = self.client("k")
        addr = device_address("1-1.3")
        c.cmd("claim k %d" % addr)
        self.assertIn("Dynamically CLAIMed port 3 for device %d" % addr, self.log())
        g.check("echo 1-1.3:1.0 > /sys/bus/usb/drivers/usbhid/unbind")
        g.sh("echo 1-1.3:1.0 > /sys/bus/usb/drivers_probe")
        self.assertIsNone(self.driver("1-1.3:1.0"))
        c.cmd("release k %d" % addr)
        self.assertIn("Dynamically RELEASEd port 3 for device %d" % addr, self.log())
        g.check("echo 1-1.3:1.0 > /sys/bus/usb/drivers_probe")
        self.assertEqual(self.driver("1-1.3:1.0"), "usbhid")
        # a device nobody manages
        c.cmd("claim k 999")
        self.assertIn("Warning, error 19 dynamically CLAIMing port for device 999, No such device",
                      self.log())

    def test_power_cycle_port_hook_on_unbind(self):
        self.start_kestrund()
        c = self.client("u")
        addr = device_address(self.pc)
        before = self.removals(self.pc)
        self.assertEqual(c.cmd("bind u %d" % addr)["result"], 1)
        self.watch()
        # the unbind is answered while the port is off; the cycle ends on its own
        started = time.monotonic()
        c.cmd("unbind u %d" % addr)
        print("unbind with power_cycle_port answered in %.2f s" % (time.monotonic() - started),
              flush=True)
        self.wait_removed(self.pc, before)
        self.wait_back(self.pc)
        self.assertIn("UNBOUND from connection", self.log())
        # dummy_hcd drops the device with the power: available again, gone, back
        self.assertEqual(self.watched(addr, 3),
                         ["info %d 1" % addr, "info %d 0" % addr, "info %d 1" % addr])

    def test_storage_appliance_unmounts_before_capture(self):
        g = self.g
        disk = g.wait_guest("ls %s/%s:1.0/host*/target*/*/block/" % (SYS, self.nas), 60,
                            "the gadget's disk").split()[0]
        # the guest's /dev has no block nodes of its own
        g.check("rm -f /dev/%s && mknod /dev/%s b $(tr : ' ' < /sys/block/%s/dev)" % (disk, disk, disk))
        g.check("mke2fs -q /dev/%s && modprobe crc32c_generic && modprobe ext4 && mkdir -p /mnt/nas && "
                "mount -t ext4 /dev/%s /mnt/nas"
                " && echo kept > /mnt/nas/file && sync" % (disk, disk))
        g.check("touch /sbin/nasips")   # the marker of a storage appliance
        try:
            self.start_kestrund()
            c = self.client("n")
            addr = device_address(self.nas)
            # busy: refused, still mounted, still with usb-storage
            g.check("(cd /mnt/nas && sleep 600 > /dev/null 2>&1 & echo $! > /tmp/busy.pid)")
            self.assertEqual(c.cmd("bind n %d" % addr)["result"], -1)
            self.assertIn(" /mnt/nas ", g.check("cat /proc/mounts"))
            self.assertEqual(self.driver(self.nas + ":1.0"), "usb-storage")
            self.assertIn("before grabbing, not grabbing", self.log())
            # not busy: unmounted, then bound; a client in the guest reads the disk
            g.check("kill $(cat /tmp/busy.pid)")
            g.wait_guest("[ ! -e /proc/$(cat /tmp/busy.pid) ]", 30, "the busy process to end")
            rc, out = g.sh("bind-client 12801 %d msc /tmp/nas.img" % addr, 300)
            self.assertEqual(rc, 0, out + self.log())
            self.assertIn("msc READ(10) 4096 bytes equal the image", out)
            self.assertNotIn(" /mnt/nas ", g.check("cat /proc/mounts"))
            self.assertIn("Unmounted /mnt/nas before grabbing", self.log())
        finally:
            g.sh("rm -f /sbin/nasips; umount /mnt/nas")


if __name__ == "__main__":
    unittest.main(verbosity=2)
