"""The advertisement against real peers, as root, in network namespaces the
test makes: python3-zeroconf browses and resolves what the built-in responder
(avahi-core) announces, and what avahi-daemon announces from our service file.

Run by CTest with /usr/bin/python3 (Debian's zeroconf); ADVERTISE_DRIVER names
the program that runs the advertisement.
"""
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns import JsonPeer, VethPair  # noqa: E402

DRIVER = os.path.abspath(os.environ.get("ADVERTISE_DRIVER", "/nonexistent"))
KESTRUND = os.path.abspath(os.environ.get("KESTRUND_BINARY", "/nonexistent"))
# A cross build's emulator, which runs the built programs (empty natively).
EMULATOR = os.environ.get("KESTRUND_EMULATOR", "").split()
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "zeroconf_peer.py")
SERIAL = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"
TYPE = "_lrusb._tcp.local."


def txt_hex(text):
    raw = text.encode()
    return (bytes([len(raw)]) + raw).hex()


def root_and_driver():
    if os.geteuid() != 0:
        return "needs root for network namespaces"
    if not os.access(DRIVER, os.X_OK):
        return "ADVERTISE_DRIVER not set"
    return None


def emulated_multicast_missing():
    """Why the built responder cannot join a multicast group here, if it cannot:
    qemu-user passes the interface index of IP_ADD_MEMBERSHIP on wrongly for
    some targets (s390x), and the kernel answers ENODEV."""
    probe = os.environ.get("MULTICAST_PROBE")
    if not EMULATOR or not probe:
        return None
    r = subprocess.run(EMULATOR + [probe], capture_output=True, text=True, timeout=60)
    if r.returncode == 0:
        return None
    return "qemu-user on this target cannot join a multicast group (%s)" % r.stdout.strip()


MULTICAST_MISSING = emulated_multicast_missing()


class PeerTest(unittest.TestCase):
    a_mount_setup = None

    def setUp(self):
        self.pair = VethPair(self.a_mount_setup)
        self.addCleanup(self.pair.close)

    def browser(self, service_type=TYPE):
        b = self.pair.b.start(["/usr/bin/python3", PEER, "browse", service_type], JsonPeer)
        self.assertIsNotNone(b.wait_event("ready"), b.out.text())
        return b

    def driver(self, *args):
        return self.pair.a.start(EMULATOR + [DRIVER, "--port", "40001", "--serial", SERIAL]
                                 + list(args))

    def expect_log(self, proc, *needles):
        line = proc.out.wait_for(lambda l: all(n in l for n in needles))
        self.assertIsNotNone(line, "no line with %r in:\n%s" % (needles, proc.out.text()))
        return line


@unittest.skipIf(root_and_driver() or MULTICAST_MISSING, root_and_driver() or MULTICAST_MISSING)
class ResponderPeerTest(PeerTest):
    def test_found_with_name_port_and_serial_then_goodbye_at_stop(self):
        browser = self.browser()
        started = time.monotonic()
        drv = self.driver()
        found = browser.wait_event("added")
        elapsed = time.monotonic() - started
        self.assertIsNotNone(found, drv.out.text())
        sys.stderr.write("measure: found by a client in another namespace %.2f s after start\n"
                         % elapsed)
        self.assertEqual(found["name"], "LIRRA USB Sharing." + TYPE)
        self.assertEqual(found["port"], 40001)
        self.assertEqual(found["txt"], txt_hex(SERIAL))
        self.assertIn(VethPair.A_ADDR, found["addresses"])

        self.assertEqual(drv.stop(signal.SIGTERM), 0, drv.out.text())
        gone = browser.wait_event("removed", name="LIRRA USB Sharing." + TYPE)
        self.assertIsNotNone(gone, "no goodbye seen:\n" + browser.out.text())

    def test_tls_variant_type_and_name(self):
        browser = self.browser("_ssl_lrusb._tcp.local.")
        drv = self.driver("--ssl")
        found = browser.wait_event("added")
        self.assertIsNotNone(found, drv.out.text())
        self.assertEqual(found["name"], "LIRRA USB Sharing (SSL)._ssl_lrusb._tcp.local.")

    def test_long_utf8_name_is_announced_cut(self):
        name = "Ünïcödé Ñame " * 8  # 120 bytes of two-byte characters and spaces
        browser = self.browser()
        drv = self.driver("--name", name)
        found = browser.wait_event("added")
        self.assertIsNotNone(found, drv.out.text())
        announced = found["name"][: -len("." + TYPE)]
        self.assertLessEqual(len(announced.encode()), 63)
        self.assertTrue(name.startswith(announced))

    def test_name_held_by_another_host_is_renamed(self):
        holder = self.pair.b.start(["/usr/bin/python3", PEER, "register", TYPE, "LIRRA USB Sharing",
                                    "5555", "zeroconf-peer.local.", VethPair.B_ADDR], JsonPeer)
        self.assertIsNotNone(holder.wait_event("registered"), holder.out.text())
        browser = self.browser()
        drv = self.driver()
        renamed = browser.wait_event("added", name="LIRRA USB Sharing #2." + TYPE)
        self.assertIsNotNone(renamed, drv.out.text() + "\n" + browser.out.text())
        self.assertEqual(renamed["port"], 40001)
        self.assertEqual(renamed["txt"], txt_hex(SERIAL))

    def test_host_name_claimed_by_another_host_is_renamed(self):
        ours = socket.gethostname().split(".")[0]
        browser = self.browser()
        drv = self.driver()
        self.assertIsNotNone(browser.wait_event("added"), drv.out.text())
        # Another host announces an address record for our host name.
        holder = self.pair.b.start(["/usr/bin/python3", PEER, "register", "_other._tcp.local.",
                                    "other", "7", ours + ".local.", VethPair.B_ADDR], JsonPeer)
        self.assertIsNotNone(holder.wait_event("registered"), holder.out.text())
        self.expect_log(drv, "Host name conflict, retrying with", ours + "-2")
        moved = browser.wait_event(("added", "updated"), name="LIRRA USB Sharing." + TYPE,
                                   where=lambda e: e["server"] == ours + "-2.local.")
        self.assertIsNotNone(moved, drv.out.text() + "\n" + browser.out.text())
        self.assertEqual(moved["port"], 40001)

    def test_new_address_reannounces_and_lifetime_refresh_does_not(self):
        browser = self.browser()
        drv = self.driver()
        self.assertIsNotNone(browser.wait_event("added"), drv.out.text())
        # A DHCP renewal: the kernel repeats RTM_NEWADDR for the address.
        self.pair.a.run("ip", "addr", "change", VethPair.A_ADDR + "/24", "dev", "va",
                        "valid_lft", "300", "preferred_lft", "300")
        line = self.expect_log(drv, "ipChange: " + VethPair.A_ADDR + " on interface")
        self.assertIn("already known", line)
        # A new address: goodbye, pause, and the service comes back.
        self.pair.a.run("ip", "addr", "add", "10.77.5.1/24", "dev", "va")
        self.assertIn("added", self.expect_log(drv, "ipChange: 10.77.5.1 on interface"))
        self.assertIsNotNone(browser.wait_event("removed"), drv.out.text())
        back = browser.wait_event("added")
        self.assertIsNotNone(back, drv.out.text())
        self.assertEqual(back["name"], "LIRRA USB Sharing." + TYPE)
        registered = [l for l in drv.out.text().splitlines() if "dnssd service" in l and "registered" in l]
        self.assertEqual(len(registered), 2, drv.out.text())


@unittest.skipIf(root_and_driver() or not os.access(KESTRUND, os.X_OK) or MULTICAST_MISSING,
                 root_and_driver() or MULTICAST_MISSING or "KESTRUND_BINARY not set")
class KestrundPeerTest(PeerTest):
    """The real daemon: the process frame starts and stops the advertisement."""

    def test_daemon_is_found_and_says_goodbye_at_sigterm(self):
        conf_dir = self.pair.a.start(["mktemp", "-d"]).out.wait_for(lambda l: l.startswith("/"))
        self.assertIsNotNone(conf_dir)
        self.addCleanup(lambda: self.pair.a.run("rm", "-rf", conf_dir))
        self.pair.a.run("sh", "-c", "printf 'UseAVAHIServiceFile=0\\nDNSFriendlyName=Real Daemon\\n"
                        "TCPPort=40011\\n' > %s/config.ini" % conf_dir)
        browser = self.browser()
        daemon = self.pair.a.start(EMULATOR + [KESTRUND, "-c", conf_dir + "/config.ini",
                                               "-r", "stdout"])
        found = browser.wait_event("added", name="Real Daemon." + TYPE)
        self.assertIsNotNone(found, daemon.out.text())
        self.assertEqual(len(bytes.fromhex(found["txt"])), 1 + bytes.fromhex(found["txt"])[0])
        self.assertGreater(bytes.fromhex(found["txt"])[0], 0, "the serial number is the TXT string")
        # Once the daemon has a listener, the record names its port.
        if self.listening(VethPair.A_ADDR, 40011):
            self.assertEqual(found["port"], 40011)
        self.assertEqual(daemon.stop(signal.SIGTERM), 0, daemon.out.text())
        self.assertIsNotNone(browser.wait_event("removed", name="Real Daemon." + TYPE),
                             daemon.out.text())

    def listening(self, addr, port):
        probe = self.pair.b.start(["/usr/bin/python3", "-c",
                                   "import socket,sys; s=socket.socket(); s.settimeout(5); "
                                   "print('open' if s.connect_ex((sys.argv[1], int(sys.argv[2]))) == 0 "
                                   "else 'closed')", addr, str(port)])
        return probe.out.wait_for(lambda l: l in ("open", "closed")) == "open"


def avahi_daemon_missing():
    return None if os.access("/usr/sbin/avahi-daemon", os.X_OK) else "avahi-daemon not installed"


# avahi-daemon reads its services from the fixed /etc/avahi/services and keeps
# its pid file under /run: both are private tmpfs mounts of namespace a.
DAEMON_MOUNTS = ("mount -t tmpfs tmpfs /etc/avahi/services && mount -t tmpfs tmpfs /run && "
                 "mkdir /run/avahi-daemon")

DAEMON_CONF = """[server]
use-ipv4=yes
use-ipv6=no
enable-dbus=no
allow-interfaces=va
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""


@unittest.skipIf(root_and_driver() or avahi_daemon_missing(),
                 root_and_driver() or avahi_daemon_missing())
class AvahiDaemonPeerTest(PeerTest):
    a_mount_setup = DAEMON_MOUNTS

    def test_daemon_announces_the_service_file_and_withdraws_it_at_stop(self):
        # The config lives in the private /run, so nothing is left behind.
        self.pair.a.run("sh", "-c", "cat > /run/avahi-daemon/test.conf <<'EOF'\n" + DAEMON_CONF + "EOF")
        daemon = self.pair.a.start(["/usr/sbin/avahi-daemon", "-f", "/run/avahi-daemon/test.conf",
                                    "--no-drop-root", "--no-chroot", "--no-rlimits",
                                    "--no-proc-title"])
        self.expect_log(daemon, "Server startup complete")
        browser = self.browser()
        name = "Tom & Jerry's <Lab>"
        drv = self.driver("--avahi-dir", "--name", name)
        self.expect_log(drv, "driver: started")
        found = browser.wait_event("added")
        self.assertIsNotNone(found, daemon.out.text() + "\n" + drv.out.text())
        self.assertEqual(found["name"], name + "." + TYPE)
        self.assertEqual(found["port"], 40001)
        self.assertEqual(found["txt"], txt_hex(SERIAL))
        self.expect_log(daemon, "kestrund.service", "successfully established")
        self.assertNotIn("built-in mdns", drv.out.text())

        self.assertEqual(drv.stop(signal.SIGTERM), 0, drv.out.text())
        self.assertIsNotNone(browser.wait_event("removed"), daemon.out.text())


if __name__ == "__main__":
    result = unittest.main(verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    # Everything skipped (not root, nothing to run): tell CTest so.
    sys.exit(77 if result.skipped and len(result.skipped) == result.testsRun else 0)
