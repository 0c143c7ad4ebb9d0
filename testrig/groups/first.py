"""First rig group: the guest boots, USB devices enumerate the way kestrund will see them,
and kestrund starts, takes a connection through the forward and stops cleanly on SIGTERM.
One guest serves every case."""
import os
import socket
import time
import unittest

import rigctl

HAVE_KESTRUND = os.environ.get("RIG_HAVE_KESTRUND") == "1"

# Gadgets on dummy_hcd: the kind, the kernel driver that binds interface 0 on the host
# side (kestrund has to detach it), "" for none.
GADGETS = [
    ("sourcesink", ""),
    ("loopback", ""),
    ("hid", "usbhid"),
    ("msc", "usb-storage"),
    ("acm", "cdc_acm"),
]

# QEMU devices hot-plugged on the xHCI: driver, extra properties, product string. Each gets
# its own serial, so the test finds the one it plugged in. (usb-uas is left out: hot-plugged,
# it never attaches to a port; it only works from the QEMU command line.)
QEMU_DEVICES = [
    ("usb-kbd", {}, "QEMU USB Keyboard"),
    ("usb-tablet", {}, "QEMU USB Tablet"),
    ("usb-hub", {}, "QEMU USB Hub"),
    ("usb-audio", {}, "QEMU USB Audio"),
    ("usb-storage", {"drive": "blk-storage"}, "QEMU USB HARDDRIVE"),
]

CONFIG = "TCPPort=12801\nUseAVAHI=0\n"


class First(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.g = rigctl.Guest("first")
        cls.g.start()
        print("guest booted in %.1f s" % cls.g.boot_seconds, flush=True)

    @classmethod
    def tearDownClass(cls):
        cls.g.close()

    def usb_device_by_serial(self, serial):
        """sysfs dir and usbfs node of the device with that serial."""
        out = self.g.check("for d in /sys/bus/usb/devices/*; do [ \"$(cat $d/serial 2>/dev/null)\" = %s ] && "
                           "printf '%%s /dev/bus/usb/%%03d/%%03d\\n' $d $(cat $d/busnum) $(cat $d/devnum); done; true"
                           % serial)
        return out.split()

    def test_boot(self):
        rel = self.g.check("uname -r").strip()
        with open(os.path.join(rigctl.rigwork(), "setup.ok")) as f:
            setup = f.read().split()
        self.assertEqual(rel, setup[1])
        # both controllers are there: xHCI (QEMU's devices) and the dummy UDCs (gadgets)
        self.g.check("grep -q xhci-hcd /sys/bus/usb/devices/usb1/manufacturer")
        self.g.check("ls /sys/class/udc/dummy_udc.0")
        self.g.check("[ -c /dev/bus/usb/001/001 ]")

    def test_guest_reaches_nothing_but_forwards(self):
        # Without restrict=on, 10.0.2.2 would reach this listener on the host's loopback.
        with socket.socket() as srv:
            srv.bind(("127.0.0.1", 0))
            srv.listen(1)
            port = srv.getsockname()[1]
            rc, out = self.g.sh("echo x | nc -w 3 10.0.2.2 %d" % port, 60)
            srv.settimeout(0.5)
            with self.assertRaises(socket.timeout):
                srv.accept()
        self.assertNotEqual(rc, 0, out)

    def test_gadgets_enumerate(self):
        g = self.g
        g.check("(uevent-mon usb >> /tmp/gadget-uevents.log 2>&1 &)")
        g.wait_guest("grep -q listening /tmp/gadget-uevents.log")
        for kind, driver in GADGETS:
            with self.subTest(kind=kind):
                name = "e" + kind
                g.check("gadget add %s %s" % (name, kind))
                sysdir, node = g.check("gadget find %s" % name).split()
                # the attributes device discovery reads
                for attr in ("busnum", "devnum", "speed", "descriptors", "uevent", "idVendor",
                             "idProduct", "serial", "product", "manufacturer"):
                    g.check("[ -r %s/%s ]" % (sysdir, attr))
                self.assertEqual(g.check("cat %s/serial" % sysdir).strip(), "rig-%s-0001" % name)
                # the usbfs node: char 189, minor from bus and address, as devtmpfs makes it
                bus, dev = int(node.split("/")[-2]), int(node.split("/")[-1])
                st = g.check("stat -c '%%F %%t %%T' %s" % node).split()
                self.assertEqual(st[:2], ["character", "special"])
                self.assertEqual((int(st[-2], 16), int(st[-1], 16)), (189, (bus - 1) * 128 + dev - 1))
                ue = g.check("cat %s/uevent" % sysdir)
                self.assertIn("DEVNAME=%s" % node[len("/dev/"):], ue)
                self.assertIn("BUSNUM=%03d" % bus, ue)
                # usbfs read() gives the same device descriptor as sysfs
                self.assertEqual(g.check("head -c 18 %s | od -An -tx1" % node),
                                 g.check("head -c 18 %s/descriptors | od -An -tx1" % sysdir))
                g.wait_guest("grep -q 'add usb usb_device %s' /tmp/gadget-uevents.log" % node[len("/dev/"):],
                             what="the add uevent of %s" % node)
                if driver:
                    g.wait_guest("readlink %s/%s:1.0/driver | grep -q /%s$" % (sysdir, os.path.basename(sysdir), driver),
                                 what="%s to bind the %s gadget" % (driver, kind))
                # unplug through the gadget's UDC: remove uevent, sysfs dir gone
                g.check("echo '' > /sys/kernel/config/usb_gadget/%s/UDC" % name)
                g.wait_guest("grep -q 'remove usb usb_device %s' /tmp/gadget-uevents.log" % node[len("/dev/"):],
                             what="the remove uevent of %s" % node)
                g.check("[ ! -e %s ]" % sysdir)
                g.check("gadget del %s" % name)

    def test_qmp_hotplug(self):
        g = self.g
        g.check("(uevent-mon usb >> /tmp/qemu-uevents.log 2>&1 &)")
        g.wait_guest("grep -q listening /tmp/qemu-uevents.log")
        for driver, props, product in QEMU_DEVICES:
            with self.subTest(driver=driver):
                id, serial = "hot-" + driver, "RIG-" + driver
                if "drive" in props:
                    g.qmp.execute("blockdev-add", driver="null-co", size=16 << 20,
                                  **{"node-name": props["drive"]})
                g.device_add(driver, id, serial=serial, **props)
                serial_file = g.wait_guest("grep -lx %s /sys/bus/usb/devices/*/serial" % serial,
                                           what="%s to enumerate" % driver).split()[0]
                sysdir = os.path.dirname(serial_file)
                self.assertEqual(g.check("cat %s/product" % sysdir).strip(), product)
                node = g.check("grep DEVNAME %s/uevent" % sysdir).strip().split("=")[1]
                g.wait_guest("grep -q 'bind usb usb_device %s' /tmp/qemu-uevents.log" % node)
                g.check("[ -c /dev/%s ]" % node)
                g.device_del(id)
                g.wait_guest("grep -q 'remove usb usb_device %s' /tmp/qemu-uevents.log" % node)
                g.check("[ ! -e %s ] && [ ! -e /dev/%s ]" % (sysdir, node))
                if "drive" in props:
                    g.qmp.execute("blockdev-del", **{"node-name": props["drive"]})

    @unittest.skipUnless(HAVE_KESTRUND, "this build has no kestrund executable yet")
    def test_kestrund_starts_serves_and_stops(self):
        g = self.g
        g.check("mkdir -p /tmp/kd && printf '%s' > /tmp/kd/config.ini" % CONFIG.replace("\n", "\\n"))

        # Control: with nothing listening in the guest, the forward drops the connection.
        with socket.create_connection(("127.0.0.1", g.port), 30) as s:
            s.settimeout(30)
            try:
                self.assertEqual(s.recv(1), b"")
            except ConnectionResetError:
                pass

        g.check("(kestrund -c /tmp/kd/config.ini -r /tmp/kd/kestrund.log >> /tmp/kd/out 2>&1; "
                "echo $? > /tmp/kd/rc) & echo $! > /tmp/kd/sh.pid")
        g.wait_guest("grep -q '>>> Starting Kestrune USB Server v4.7.8' /tmp/kd/kestrund.log", 60,
                     "the start-up banner")
        g.wait_guest("netstat -ltn | grep -q ':12801 '", 60, "kestrund to listen on 12801")
        pid = g.check("pidof kestrund").split()
        self.assertEqual(len(pid), 1)

        with socket.create_connection(("127.0.0.1", g.port), 30) as s:
            # the guest side of the forward shows an established connection to kestrund
            g.wait_guest("netstat -tn | grep ':12801 ' | grep -q ESTABLISHED", 30,
                         "the forwarded connection to reach kestrund")

        g.check("kill -TERM %s" % pid[0])
        g.wait_guest("[ -s /tmp/kd/rc ]", 60, "kestrund to exit after SIGTERM")
        out = g.check("cat /tmp/kd/out")
        self.assertEqual(g.check("cat /tmp/kd/rc").strip(), "0", out)
        self.assertIn(">>> Shutdown <<<", g.check("cat /tmp/kd/kestrund.log"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
