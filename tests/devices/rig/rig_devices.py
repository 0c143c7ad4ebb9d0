"""Device manager on the rig: the real kestrund in a guest with configfs gadgets on dummy_hcd
and QEMU devices on the xHCI (one of them behind a QEMU usb-hub), seen through the
host-side protocol client devrig-client over the forwarded port. One guest serves every
case; each case starts kestrund with its own configuration and stops it again (devices
are found at start-up: a device plugged in later is seen only by the kernel).

The device event scripts (OnDeviceKick, OnDeviceIgnore, OnDeviceUnignore) run in the
guest's shell with what each substitutes, and their exit status decides the request.

Also records what the kernel does with a device name written to drivers_probe with
drivers_autoprobe 1 and 0, and runs the daemon's own hand-back (devrig-handback) under
autoprobe 0."""
import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import rigctl

HAVE_KESTRUND = os.environ.get("RIG_HAVE_KESTRUND") == "1"
CLIENT = os.environ.get("DEVRIG_CLIENT", "")
HANDBACK = os.environ.get("DEVRIG_HANDBACK", "")

SYS = "/sys/bus/usb/devices"

# Gadgets: name, kind. Each takes one dummy UDC, so each sits on port 1 of its own bus.
GADGETS = [("ehid", "hid"), ("eacm", "acm"), ("ess", "sourcesink"), ("emsc", "msc")]

# QEMU devices from the command line: the hub on xHCI port 1 (sysfs 1-1, address 11) with
# a keyboard on its port 2 (1-1.2, 112), and a tablet on xHCI port 2 (1-2, 12). Hub ports
# 1, 3 and 4 stay free for the port-claiming cases.
USBDEVS = ["-device", "usb-hub,bus=xhci.0,port=1,id=hub0",
           "-device", "usb-kbd,bus=xhci.0,port=1.2,id=kbd0,serial=KBD0",
           "-device", "usb-tablet,bus=xhci.0,port=2,id=tab0,serial=TAB0"]
HUB = "1-1"

SPEED_WORD = {"1.5": "Low", "12": "Full", "480": "High"}
NOT_ANSWERED_IDLE = -0x80000000   # 0x80000000 read as signed 32-bit


def device_address(name):
    digits = "".join(c for c in name if c.isdigit())[:15]
    return min(int(digits), 2147483647) if digits else 0


def extra_initrd(programs, work):
    """The rig's initramfs with the given programs (and the libraries ldd names) appended
    as one more gzip'd cpio archive in /usr/local/bin; the kernel unpacks them in order."""
    root = tempfile.mkdtemp(prefix="devrig-root-", dir=work)
    try:
        bindir = os.path.join(root, "usr/local/bin")
        os.makedirs(bindir)
        for p in programs:
            shutil.copy(p, bindir)
            for line in subprocess.run(["ldd", p], capture_output=True, text=True, check=True).stdout.splitlines():
                parts = line.split()
                lib = parts[2] if "=>" in parts and len(parts) > 2 and parts[2].startswith("/") else (
                    parts[0] if parts and parts[0].startswith("/") else None)
                if lib:
                    dst = root + lib
                    os.makedirs(os.path.dirname(dst), exist_ok=True)
                    shutil.copy(os.path.realpath(lib), dst)
        files = subprocess.run("cd %s && find ." % root, shell=True, capture_output=True, check=True).stdout
        cpio = subprocess.run(["busybox", "cpio", "-o", "-H", "newc"], cwd=root, input=files,
                              capture_output=True, check=True).stdout
        gz = subprocess.run(["gzip", "-1"], input=cpio, capture_output=True, check=True).stdout
        fd, path = tempfile.mkstemp(prefix="devrig-initrd-", suffix=".cpio.gz", dir=work)
        with os.fdopen(fd, "wb") as out, open(os.path.join(work, "initramfs.cpio.gz"), "rb") as base:
            shutil.copyfileobj(base, out)
            out.write(gz)
        return path
    finally:
        shutil.rmtree(root, ignore_errors=True)


class Client:
    """devrig-client: one command line in, one JSON object out."""

    def __init__(self):
        self.proc = rigctl.spawn([CLIENT], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        out = self.proc.stdout.readline()
        if not out:
            raise rigctl.RigError("devrig-client ended on: " + line)
        r = json.loads(out)
        if not r.get("ok"):
            raise rigctl.RigError("devrig-client %r: %s" % (line, r.get("error")))
        return r

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
            self.proc.wait(10)
        except (OSError, subprocess.TimeoutExpired):
            pass
        rigctl.stop_process(self.proc)
        self.proc.stdout.close()


@unittest.skipUnless(HAVE_KESTRUND and CLIENT and HANDBACK, "needs kestrund, devrig-client and devrig-handback")
class RigDevices(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = rigctl.rigwork()
        cls.initrd = extra_initrd([HANDBACK], work)
        cls.g = rigctl.Guest("devices", usbdevs=USBDEVS, initrd=cls.initrd)
        try:
            cls.g.start()
            print("guest booted in %.1f s" % cls.g.boot_seconds, flush=True)
            cls.gadgets = {}
            for name, kind in GADGETS:
                cls.g.check("gadget add %s %s" % (name, kind))
                sysdir = cls.g.check("gadget find %s" % name).split()[0]
                cls.gadgets[name] = os.path.basename(sysdir)
            # every interface has its kernel driver before kestrund first looks
            for name in ("ehid", "eacm", "emsc"):
                cls.g.wait_guest("[ -e %s/%s:1.0/driver ]" % (SYS, cls.gadgets[name]), 60)
            cls.g.wait_guest("[ -e %s/1-1.2:1.0/driver ] && [ -e %s/1-2:1.0/driver ]" % (SYS, SYS), 60)
        except BaseException:
            cls.g.close()
            os.unlink(cls.initrd)
            raise
        cls.runs = 0

    @classmethod
    def tearDownClass(cls):
        cls.g.close()
        os.unlink(cls.initrd)

    def setUp(self):
        self.clients = []
        self.kd = None

    def tearDown(self):
        for c in self.clients:
            c.close()
        if self.kd:
            self.kill_kestrund()

    # ---- helpers -----------------------------------------------------------------------
    def sysattr(self, name, attr):
        rc, out = self.g.sh("cat %s/%s/%s" % (SYS, name, attr))
        return out.strip() if rc == 0 else None

    def expected(self, name):
        """What MSG_DEVICE_INFO should say about sysfs device name, read from sysfs."""
        a = lambda attr: self.sysattr(name, attr)
        last = name.rsplit(".", 1)[-1] if "." in name else name.rsplit("-", 1)[-1]
        parent = name.rsplit(".", 1)[0] if "." in name else "usb" + name.split("-")[0]
        hub = a("bDeviceClass") == "09"
        intf = "%s:%s.0" % (name, a("bConfigurationValue") or "1")
        return {
            "vendor": a("idVendor"), "product": a("idProduct"),
            "manufacturer": a("manufacturer"), "productText": a("product"),
            "serial": a("serial") or "", "address": device_address(name),
            "state": 1, "numConfigs": int(a("bNumConfigurations")),
            "numInterfaces": int(a("bNumInterfaces")),
            "ifClass": int(self.sysattr(intf, "bInterfaceClass"), 16),
            "ifSubClass": int(self.sysattr(intf, "bInterfaceSubClass"), 16),
            "ifProtocol": int(self.sysattr(intf, "bInterfaceProtocol"), 16),
            "port": int(last), "parentHub": device_address(parent),
            "portCount": int(a("maxchild")) if hub else 0,
        }

    def write_file(self, path, text):
        self.g.check("echo %s | base64 -d > %s" % (base64.b64encode(text.encode()).decode(), path))

    def start_kestrund(self, settings):
        """Starts kestrund with config.ini of settings (TCPPort and UseAVAHI added) and
        waits until its first enumeration is done. Returns its folder in the guest."""
        if self.kd:
            self.kill_kestrund()   # left by a failed subtest
        RigDevices.runs += 1
        d = "/tmp/kd%d" % RigDevices.runs
        self.g.check("rm -rf %s && mkdir -p %s" % (d, d))
        text = "TCPPort=12801\nUseAVAHI=0\n" + "".join("%s=%s\n" % kv for kv in settings.items())
        self.write_file(d + "/config.ini", text)
        self.kd = d
        self.g.start_kestrund(d, timeout=90)
        self.g.wait_guest("grep -q 'is running' %s/out" % d, 30, "kestrund to finish starting")
        return d

    def kill_kestrund(self):
        d, self.kd = self.kd, None
        self.g.stop_kestrund(d, 60)

    def stop_kestrund(self):
        d, self.kd = self.kd, None
        self.assertEqual(self.g.stop_kestrund(d, 60), "0", self.g.check("cat %s/out" % d))
        return self.g.check("cat %s/kestrund.log" % d)

    def log(self):
        return self.g.check("cat %s/kestrund.log" % self.kd)

    def client(self, name, version="6.0.0"):
        c = Client()
        self.clients.append(c)
        c.cmd("connect %s %d %s" % (name, self.g.port, version))
        return c

    def listed(self, c, name):
        return {d["address"]: d for d in c.cmd("list " + name)["devices"]}

    def all_devices(self):
        return [self.gadgets[n] for n, _ in GADGETS] + [HUB, "1-1.2", "1-2"]

    def hotplug_kbd(self, id, port, serial):
        self.g.device_add("usb-kbd", id, port=port, serial=serial)
        return self.g.wait_guest("grep -lx %s %s/*/serial" % (serial, SYS), 60,
                                 "%s to enumerate" % serial).split()[0].split("/")[-2]

    def peer_ip(self):
        """The address kestrund sees for host-side clients (QEMU's user network)."""
        out = self.g.check("netstat -tn | grep -F ':12801 ' | grep ESTABLISHED")
        ips = {l.split()[4].rsplit(":", 1)[0] for l in out.splitlines() if l.strip()}
        self.assertEqual(len(ips), 1, out)
        return ips.pop()

    def last_line(self, path):
        return self.g.check("tail -n 1 %s" % path).rstrip("\n")

    def interface_drivers(self, name):
        """{interface: driver name or None} of a device's interfaces."""
        out = self.g.check("for i in %s/%s:*; do [ -e $i ] && echo $(basename $i) "
                           "$(basename \"$(readlink $i/driver)\"); done; true" % (SYS, name))
        return {w[0]: (w[1] if len(w) > 1 and w[1] != "." else None)
                for w in (l.split() for l in out.splitlines()) if w}

    # ---- cases -------------------------------------------------------------------------
    def test_listed_devices_match_the_kernel(self):
        self.start_kestrund({})
        log = self.log()
        a = self.client("a")
        got = self.listed(a, "a")
        want = {device_address(n): n for n in self.all_devices()}
        self.assertEqual(sorted(got), sorted(want))
        for addr, name in want.items():
            with self.subTest(device=name):
                d = got[addr]
                exp = self.expected(name)
                self.assertEqual({k: d[k] for k in exp}, exp)
                # a list answer copies the request's context words and device field
                self.assertEqual((d["context"], d["deviceField"]), ([1, 2, 3, 4, 5], 7))
                # the speed is not in the message; the log of its discovery says it
                speed = SPEED_WORD.get(self.sysattr(name, "speed"), "Super")
                self.assertIn('Found %s speed device [%s:%s] "%s, %s" at address %u' % (
                    speed, exp["vendor"], exp["product"], exp["manufacturer"], exp["productText"], addr), log)
        # hubs only go to clients of 5.5.8 and later
        old = self.client("old", "5.5.7")
        self.assertEqual(sorted(self.listed(old, "old")), sorted(a for a in want if a != device_address(HUB)))
        newer = self.client("newer", "5.5.8")
        self.assertIn(device_address(HUB), self.listed(newer, "newer"))

    def test_ignored_and_allowed_devices_are_not_listed(self):
        g = self.gadgets
        qemu = ["1-1.2", "1-2"]           # 0627:0001 both
        cases = [
            # a serial names one of two 1d6b:0104 gadgets
            ({"IgnoredDevices": "1d6b/0104/rig-eacm-0001"}, [g["eacm"]]),
            ({"IgnoredDevices": "627,0525/a4a0"}, qemu + [g["ess"]]),
            ({"IgnoredDevices": "627/*"}, qemu),
            ({"AllowedDevices": "525/*"}, [n for n in self.all_devices() if n != g["ess"]]),
            ({"AllowedDevices": "627/1,1d6b/104"}, [g["ess"], HUB]),
            ({"AllowedDevices": "1d6b/104", "IgnoredDevices": "1d6b/104/rig-emsc-0001"},
             [g["ess"], g["emsc"], HUB] + qemu),
        ]
        for settings, excluded in cases:
            with self.subTest(settings=settings):
                drivers = {n: self.interface_drivers(n) for n in excluded}
                self.start_kestrund(settings)
                c = self.client("f")
                want = sorted(device_address(n) for n in self.all_devices() if n not in excluded)
                self.assertEqual(sorted(self.listed(c, "f")), want)
                c.close()
                self.clients.remove(c)
                self.stop_kestrund()
                # devices found excluded at start-up are left as they were
                self.assertEqual({n: self.interface_drivers(n) for n in excluded}, drivers)

    def test_claimed_hub_ports_keep_devices_from_kernel_drivers(self):
        g = self.g
        hub_node = "/dev/bus/usb/%03d/%03d" % (int(self.sysattr(HUB, "busnum")), int(self.sysattr(HUB, "devnum")))
        g.check("rm -f /tmp/claim-uevents.log; (uevent-mon usb >> /tmp/claim-uevents.log 2>&1 &)")
        g.wait_guest("grep -q listening /tmp/claim-uevents.log")
        try:
            for settings, claimed_port, free_port, log_line in [
                ({"ClaimPort": "%d1" % device_address(HUB)}, "1.1", "1.3",
                 "Claiming port 1 on hub /sys/bus/usb/devices/%s" % HUB),
                # every hub present at start-up, root hubs included
                ({"ClaimPorts": "1"}, "1.4", None, "Claiming 8 ports on hub %s" % hub_node),
            ]:
                plugged = {}
                with self.subTest(settings=settings):
                    try:
                        self.claim_case(settings, claimed_port, free_port, log_line, plugged)
                    finally:
                        for id in plugged:
                            g.device_del(id)
        finally:
            g.sh("kill $(pidof uevent-mon)")

    def claim_case(self, settings, claimed_port, free_port, log_line, plugged):
        g = self.g
        self.start_kestrund(settings)
        self.assertIn(log_line, self.log())
        c = self.client("h")
        listed = self.listed(c, "h")
        # a claimed hub is not managed; the keyboard already behind it is
        self.assertNotIn(device_address(HUB), listed)
        self.assertIn(device_address("1-1.2"), listed)
        for id, port in (("claimed", claimed_port), ("free", free_port)):
            if port is None:
                continue
            name = self.hotplug_kbd(id, port, id.upper())
            self.assertEqual(name, HUB + "." + port.split(".")[1])
            plugged[id] = name
            # the usb_device bind uevent comes once its configuration is chosen
            node = self.sysattr(name, "uevent").split("DEVNAME=")[1].split()[0]
            g.wait_guest("grep -q 'bind usb usb_device %s ' /tmp/claim-uevents.log" % node, 60,
                         "the bind uevent of %s" % name)
        if "free" in plugged:
            g.wait_guest("[ -e %s/%s:1.0/driver ]" % (SYS, plugged["free"]), 60,
                         "the keyboard on an unclaimed port to get usbhid")
        # the device on a claimed port is left unconfigured: no interfaces, no driver
        self.assertEqual(self.sysattr(plugged["claimed"], "bConfigurationValue"), "")
        self.assertEqual(self.interface_drivers(plugged["claimed"]), {})
        self.assertIn("Releasing all claimed ports on hub", self.stop_kestrund())

    def test_on_enumeration_runs_with_its_variables(self):
        hid = self.gadgets["ehid"]
        self.g.check("rm -f /tmp/enum.log")
        self.start_kestrund({
            "DeviceNicknames": "Keysrig-ehid-0001,0000,0000,13",
            "onEnumeration": "printf '%s|%s|%s|%s|%s|%s|%s\\n' $ADDRESS$ $VENDOR_ID$ $PRODUCT_ID$ "
                             "$DEVPATH$ $NICKNAME$ $SERIAL$ $PRODUCT$ >> /tmp/enum.log",
        })
        lines = self.g.check("cat /tmp/enum.log").splitlines()
        got = {int(l.split("|")[0]): l.split("|") for l in lines}
        self.assertEqual(len(lines), len(got), lines)
        want = {device_address(n): n for n in self.all_devices()}
        self.assertEqual(sorted(got), sorted(want))
        for addr, name in want.items():
            with self.subTest(device=name):
                devpath = self.g.check("readlink -f %s/%s" % (SYS, name)).strip()
                self.assertEqual(got[addr][1:], [
                    self.sysattr(name, "idVendor"), self.sysattr(name, "idProduct"), devpath,
                    "Keys" if name == hid else "", self.sysattr(name, "serial") or "",
                    self.sysattr(name, "product")])
        # the loaded nickname is in the list too
        c = self.client("n")
        self.assertEqual(self.listed(c, "n")[device_address(hid)]["nickname"], "Keys")

    def test_nickname_change_reaches_every_client(self):
        d = self.start_kestrund({})
        a, b = self.client("a"), self.client("b")
        hid = device_address(self.gadgets["ehid"])
        # by serial
        a.cmd("nick a 1d6b 0104 %d Desk rig-ehid-0001" % hid)
        for c, n in ((a, "a"), (b, "b")):
            self.assertEqual(c.cmd("waitinfo %s Desk %d" % (n, hid))["devices"][0]["serial"], "rig-ehid-0001")
        # by vendor and product at any address: every matching device is announced
        b.cmd("nick b 0627 0001 0 Qemu -")
        for c, n in ((a, "a"), (b, "b")):
            c.cmd("waitinfo %s Qemu %d %d" % (n, device_address("1-1.2"), device_address("1-2")))
        # saved for the next start, and shown to a client that connects later
        self.g.wait_guest("grep -qx 'DeviceNicknames=Deskrig-ehid-0001,0000,0000,13,Qemu,0627,0001,0' "
                          "%s/config.ini" % d, 60, "the nicknames to be written back")
        later = self.client("later")
        nicks = {k: v["nickname"] for k, v in self.listed(later, "later").items()}
        self.assertEqual((nicks[hid], nicks[device_address("1-2")], nicks[device_address(self.gadgets["ess"])]),
                         ("Desk", "Qemu", ""))
        # an empty nickname removes it, announced to all
        a.cmd("nick a 1d6b 0104 %d - rig-ehid-0001" % hid)
        for c, n in ((a, "a"), (b, "b"), (later, "later")):
            c.cmd("waitinfo %s - %d" % (n, hid))

    def test_bound_and_idle_time_queries_answer(self):
        self.start_kestrund({})
        c = self.client("q")
        hid = device_address(self.gadgets["ehid"])
        for addr in (hid, 999):   # unbound, and an address nothing has
            with self.subTest(address=addr):
                # an unbound device has no bound time: no reply (before the echo behind it)
                self.assertFalse(c.cmd("bound q %d" % addr)["answered"])
                r = c.cmd("idle q %d" % addr)
                self.assertEqual((r["idle"], r["length"], r["deviceField"]), (NOT_ANSWERED_IDLE, 4, addr))

    def test_on_device_kick_decides_by_its_exit_status(self):
        hid = self.gadgets["ehid"]
        addr = device_address(hid)
        self.g.check("rm -f /tmp/kick.log")
        self.start_kestrund({
            "DeviceNicknames": "Keysrig-ehid-0001,0000,0000,13",
            "OnDeviceKick": "printf '%s|%s|%s|%s|%s|%s|%s|%s|%s\\n' $VENDOR_ID$ $PRODUCT_ID$ "
                            "$KICKER_ID$ $KICKER_IP$ $CLIENT_ID$ $CLIENT_IP$ $PRODUCT_SERIAL$ $DEVPATH$ "
                            "$NICKNAME$ >> /tmp/kick.log; exit $(cat /tmp/kick.rc)",
        })
        # a quote and a semicolon in the kicker's id reach the script as one word
        kicker_name = "k'i;ck"
        holder, kicker = self.client("holder"), self.client(kicker_name)
        ip = self.peer_ip()
        devpath = self.g.check("readlink -f %s/%s" % (SYS, hid)).strip()
        want = "|".join(["1d6b", "0104", "devrig-" + kicker_name, ip, "devrig-holder", ip,
                         "rig-ehid-0001", devpath, "Keys"])
        for status, kicked, texts in ((1, True, []), (2, False, ["INSUFFICIENT_PERMISSIONS_MSG"]),
                                      (0, False, []), (7, False, [])):
            with self.subTest(exit_status=status):
                self.g.check("echo %d > /tmp/kick.rc" % status)
                self.assertEqual(holder.cmd("bind holder %d" % addr)["result"], 1)
                kicker.cmd("kick %s %d" % (kicker_name, addr))
                # the holder's own unbind is queued behind the kick: the first
                # MSG_DEVICE_UNBOUND it gets says kicked (2) or its own (1)
                self.assertEqual(holder.cmd("unbind holder %d" % addr)["reason"], 2 if kicked else 1)
                self.assertEqual(kicker.cmd("texts " + kicker_name)["texts"], texts)
                self.assertEqual(holder.cmd("texts holder")["texts"], [])
                self.assertEqual(self.last_line("/tmp/kick.log"), want)
        self.assertEqual(len(self.g.check("cat /tmp/kick.log").splitlines()), 4)
        self.assertEqual(self.log().count("Unknown return value 7 from OnDeviceKick"), 1, self.log())

    def test_on_device_ignore_and_unignore_decide_by_their_exit_status(self):
        ess = self.gadgets["ess"]
        addr = device_address(ess)
        self.g.check("rm -f /tmp/ignore.log /tmp/unignore.log")
        self.start_kestrund({
            "OnDeviceIgnore": "printf '%s|%s|%s|%s|%s|%s\\n' $VENDOR_ID$ $PRODUCT_ID$ $SERIAL$ "
                              "$CLIENT_ID$ $CLIENT_IP$ $CLIENT_HOSTNAME$ >> /tmp/ignore.log; "
                              "exit $(cat /tmp/ignore.rc)",
            "OnDeviceUnignore": "printf '%s|%s|%s|%s\\n' $CLIENT_ID$ $CLIENT_IP$ $CLIENT_HOSTNAME$ "
                                "$UNIGNORE$ >> /tmp/unignore.log; exit $(cat /tmp/unignore.rc)",
        })
        c = self.client("ig")
        ip = self.peer_ip()
        entry = "525/a4a0/rig-ess-0001"
        script_line = {"ignore": "0525|a4a0|rig-ess-0001|devrig-ig|%s|righost-ig" % ip,
                       "unignore": "devrig-ig|%s|righost-ig|%s" % (ip, entry)}
        request = {"ignore": "ignore ig 0525 a4a0 rig-ess-0001", "unignore": "unignore ig " + entry}
        refused = ["INSUFFICIENT_PERMISSIONS_MSG"]
        # (request, exit status, IgnoredDevices after it, texts to the client)
        steps = [("ignore", 2, "", refused), ("ignore", 0, "", []), ("ignore", 7, "", []),
                 ("ignore", 1, entry, []),
                 ("unignore", 2, entry, refused), ("unignore", 0, entry, []),
                 ("unignore", 7, entry, []), ("unignore", 1, "", [])]
        for kind, status, ignored, texts in steps:
            with self.subTest(request=kind, exit_status=status):
                self.g.check("echo %d > /tmp/%s.rc" % (status, kind))
                r = c.cmd(request[kind])
                self.assertEqual((r["ignored"], r["texts"]), (ignored, texts))
                self.assertEqual(self.last_line("/tmp/%s.log" % kind), script_line[kind])
                if ignored:
                    # unmanaged before the ignore's handler returned
                    self.assertNotIn(addr, self.listed(c, "ig"))
                else:
                    # managed again once the unignore's rescan has run
                    rigctl.wait_until(lambda: addr in self.listed(c, "ig"), 60,
                                      "the unignored device to be managed again")
        log = self.log()
        for name in ("OnDeviceIgnore", "OnDeviceUnignore"):
            self.assertEqual(log.count("Unknown return value 7 from " + name), 1, log)
        self.assertEqual(log.count("Unmanaging device %d " % addr), 1, log)

    def test_holder_removed_while_its_ignores_queue(self):
        # Each ignore holds the DeviceManager thread a while (and ignores nothing), so the
        # holder's ignores are still queued when the watchdog has it removed; its unbind is
        # slow. What the removal's wait for the holder's threads meets must not wait for it.
        d = self.start_kestrund({"PingInterval": "1", "PingTimeout": "3",
                                 "OnDeviceIgnore": "sleep 0.3; exit 0",
                                 "ClientDeauthorization": "sleep 3"})
        ess = device_address(self.gadgets["ess"])
        holder = self.client("holder")
        self.assertEqual(holder.cmd("bind holder %d" % ess)["result"], 1)
        # then silent: it reads nothing, so it answers no pings
        holder.cmd("ignores holder dead beef 40")
        self.g.wait_guest("grep -q 'successfully removed (reason:timeout)' %s/kestrund.log" % d,
                          90, "the holder's removal")
        self.g.wait_guest("grep -q 'UNBOUND from connection' %s/kestrund.log" % d, 30)
        # a client after it is served: the device binds again
        self.assertEqual(self.client("next").cmd("bind next %d" % ess)["result"], 1)
        start = time.monotonic()
        self.stop_kestrund()
        stopped = time.monotonic() - start
        print("stopped %.1f s after SIGTERM" % stopped, flush=True)
        # a wedged DeviceManager thread never lets it end; a loaded TCG guest takes seconds
        self.assertLess(stopped, 30)

    def test_drivers_probe_with_and_without_autoprobe(self):
        g = self.g
        probe = "/sys/bus/usb/drivers_probe"
        try:
            for gadget, drivers in (("ehid", {"usbhid"}), ("eacm", {"cdc_acm"})):
                name = self.gadgets[gadget]
                with self.subTest(device=name):
                    before = self.interface_drivers(name)
                    self.assertEqual(set(before.values()), drivers)
                    # autoprobe 1: the device's name is enough, its interfaces get drivers
                    g.check("echo 1 > /sys/bus/usb/drivers_autoprobe")
                    g.check("echo %s > %s/%s/driver/unbind" % (name, SYS, name))
                    self.assertEqual(self.interface_drivers(name), {})   # unconfigured
                    g.check("echo %s > %s" % (name, probe))
                    self.assertEqual(self.interface_drivers(name), before)
                    # autoprobe 0: the device gets "usb" and a configuration, the interfaces
                    # are made but stay without a driver
                    g.check("echo 0 > /sys/bus/usb/drivers_autoprobe")
                    g.check("echo %s > %s/%s/driver/unbind" % (name, SYS, name))
                    g.check("echo %s > %s" % (name, probe))
                    self.assertEqual(g.check("basename $(readlink %s/%s/driver)" % (SYS, name)).strip(), "usb")
                    self.assertEqual(self.sysattr(name, "bConfigurationValue"), "1")
                    self.assertEqual(self.interface_drivers(name), {i: None for i in before})
                    # the daemon's hand-back writes each interface's name as well
                    g.check("echo %s > %s/%s/driver/unbind" % (name, SYS, name))
                    out = g.check("devrig-handback %s/%s 2>&1" % (SYS, name))
                    self.assertEqual(self.interface_drivers(name), before, out)
        finally:
            g.check("echo 1 > /sys/bus/usb/drivers_autoprobe")


if __name__ == "__main__":
    unittest.main(verbosity=2)
