"""Two clients sharing what the server's clients share: one keeps a pool or queue busy (a
device that never answers its requests, a flood of port status requests, a flood of
unbinds), the other's requests must be answered as when it is alone. kestrund and
pools-client run in the guest; each case has devices of its own."""
import re
import unittest

import rigctl

PORT = 12801
HUNG_REQ = 0x5b
REDIR_SERIAL = "RDR-0001"
# The kick script notes who asked and refuses the kick (exit status 0), slowly
# enough that the flooders' unbinds outlast their removal.
CONFIG = ("TCPPort=12801\\nUseAVAHI=0\\nAutoAttachToKernel=1\\n"
          "OnDeviceKick=echo [$KICKER_ID$] >> /tmp/kd/kicks; sleep 0.1; exit 0\\n")
GADGETS = ["sa", "sb", "pa", "pb", "bh", "bb", "bm"]


def address_of(sysfs_dir):
    """The device address: every digit of the sysfs name."""
    return int(re.sub(r"[^0-9]", "", sysfs_dir.rstrip("/").split("/")[-1]))


class Pools(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.g = rigctl.Guest("pools", append="rig.dummy_num=%d" % len(GADGETS))
        cls.g.start()
        print("guest booted in %.1f s" % cls.g.boot_seconds, flush=True)
        g = cls.g
        cls.dev = g.add_redir("redir0", "--hang", "%x" % HUNG_REQ)
        for name in GADGETS:
            g.check("gadget add %s loopback" % name)
        cls.sysfs = {name: g.check("gadget find %s" % name, 60).split()[0] for name in GADGETS}
        cls.sysfs["redir"] = g.wait_guest(
            "for d in /sys/bus/usb/devices/*; do [ \"$(cat $d/serial 2>/dev/null)\" = %s ] && "
            "echo $d; done | grep ." % REDIR_SERIAL, 60, "the usbredir device").split()[0]
        g.check("mkdir -p /tmp/kd && printf '%s' > /tmp/kd/config.ini" % CONFIG)
        g.start_kestrund()
        for name, sysfs in cls.sysfs.items():
            g.wait_guest("grep -q 'at address %d' /tmp/kd/kestrund.log" % address_of(sysfs), 60,
                         "kestrund to find %s" % name)

    @classmethod
    def tearDownClass(cls):
        g = cls.g
        try:
            rc = g.stop_kestrund()
            print(g.check("tail -n 30 /tmp/kd/kestrund.log"))
        finally:
            g.close()
        assert rc == "0", "kestrund exited with %s" % rc

    def address(self, name):
        return address_of(self.sysfs[name])

    def client(self, args, timeout=600):
        rc, out = self.g.sh("pools-client %d %s" % (PORT, args), timeout)
        print(out, flush=True)
        self.assertEqual(rc, 0, out + "\n" + self.g.sh("tail -n 40 /tmp/kd/kestrund.log")[1])
        self.assertIn("\nOK\n", "\n" + out)
        return out

    def test_a_device_that_never_answers_holds_only_its_clients_sync_controls(self):
        # 296: more than the pool's threads and queue together.
        self.client("hungsync %d %d %d 296" % (self.address("redir"), self.address("sa"), HUNG_REQ))

    def test_a_port_status_flood_leaves_another_clients_port_requests_alone(self):
        self.client("portstatus %d %d 20000 400" % (self.address("pa"), self.address("pb")))

    def test_binds_are_taken_in_turn_and_a_removed_clients_unbinds_dropped(self):
        self.g.check(": > /tmp/kd/kicks")
        self.client("bindturns 8 32 %d %d %d /tmp/kd/kicks /tmp/kd/kestrund.log"
                    % (self.address("bh"), self.address("bb"), self.address("bm")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
