"""TLS on a real device: kestrund in the rig guest serves only TLS (SSLCert, client
certificates required), and bind-client, also in the guest, binds a Loopback gadget over
TLS with its own client certificate and drives bulk OUT then IN through it, comparing the
data. The certificates are made on the host by the openssl tool for this run."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import rigctl

PORT = 12801
FILES = ["server.pem", "ca.pem", "client.pem", "client.key"]
CONFIG = ("SSLCert=/tmp/kd/server.pem\\nSSLCAFile=/tmp/kd/ca.pem\\nSSLUseClientCerts=1\\n"
          "SSLPort=%d\\nUseAVAHI=0\\nAutoAttachToKernel=1\\n" % PORT)


def address_of(sysfs_dir):
    """The device address: every digit of the sysfs name."""
    return int(re.sub(r"[^0-9]", "", sysfs_dir.rstrip("/").split("/")[-1]))


class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = tempfile.mkdtemp(prefix="rig-tls-")
        subprocess.check_call([os.environ["TLS_FILES_SCRIPT"], cls.files])
        # SuperSpeed, as in rig.bind: at high speed a 512-byte OUT is one full packet
        # and the Loopback function holds it until its request fills.
        cls.g = rigctl.Guest("tls", append="rig.dummy_ss=1")
        cls.g.start()
        print("guest booted in %.1f s" % cls.g.boot_seconds, flush=True)
        g = cls.g
        g.check("gadget add lb loopback")
        cls.sysfs = g.check("gadget find lb", 60).split()[0]
        g.check("mkdir -p /tmp/kd")
        for name in FILES:
            with open(os.path.join(cls.files, name)) as f:
                g.write_file("/tmp/kd/" + name, f.read())
        g.check("printf '%s' > /tmp/kd/config.ini" % CONFIG)
        g.start_kestrund(port=PORT)

    @classmethod
    def tearDownClass(cls):
        g = cls.g
        try:
            rc = g.stop_kestrund()
            print(g.check("tail -n 20 /tmp/kd/kestrund.log"))
        finally:
            g.close()
            shutil.rmtree(cls.files, ignore_errors=True)
        assert rc == "0", "kestrund exited with %s" % rc

    def log(self):
        return self.g.sh("cat /tmp/kd/kestrund.log")[1]

    def test_loopback_bulk_out_then_in_over_tls(self):
        g = self.g
        address = address_of(self.sysfs)
        g.wait_guest("grep -q 'at address %d' /tmp/kd/kestrund.log" % address, 60,
                     "kestrund to find the gadget")
        rc, out = g.sh("RIG_TLS=1 RIG_TLS_CERT=/tmp/kd/client.pem RIG_TLS_KEY=/tmp/kd/client.key "
                       "bind-client %d %d loopback 1 512 65536 1048576 16777216" % (PORT, address),
                       600)
        self.assertEqual(rc, 0, out + "\n" + self.log())
        for size in (1, 512, 65536, 1048576, 16777216):
            self.assertIn("loopback %d ok" % size, out)
        log = self.log()
        self.assertIn("(TCP SSL with Client Certificate:", log)
        self.assertIn("CN=kestrund-test-client", log)

    def test_client_without_certificate_is_refused(self):
        rc, out = self.g.sh("RIG_TLS=1 bind-client %d %d loopback 1" % (
            PORT, address_of(self.sysfs)), 120)
        self.assertNotEqual(rc, 0, out)
        self.assertIn("Error -0x7480 during SSL handshake", self.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
