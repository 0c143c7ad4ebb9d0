"""cmake --install into a temporary DESTDIR, for the prefixes a user or a
package installs to: exactly the three programs and the systemd unit, and a
unit that runs the installed daemon the way it runs under systemd."""

import configparser
import os
import shlex
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ["KESTRUND_BUILD_DIR"]
# A cross build's emulator, which runs the built programs (empty natively).
EMULATOR = shlex.split(os.environ.get("KESTRUND_EMULATOR", ""))
CONFIG = "/etc/kestrund/config.ini"

# prefix -> (sbin directory, unit directory), as systemd finds them.
CASES = {
    "/usr/local": ("/usr/local/sbin", "/usr/local/lib/systemd/system"),
    "/usr": ("/usr/sbin", "/lib/systemd/system"),
}
PROGRAMS = ("kestrund", "modesnap", "modeapply")


def install(prefix, destdir):
    env = dict(os.environ, DESTDIR=destdir)
    return subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], env=env,
                          capture_output=True, text=True)


def read_unit(path):
    unit = configparser.ConfigParser(interpolation=None, strict=False)
    unit.optionxform = str  # systemd keys are case-sensitive
    unit.read(path)
    return unit


class InstalledTree(unittest.TestCase):
    def setUp(self):
        self.destdir = tempfile.mkdtemp(prefix="kestrund-install-")
        self.addCleanup(shutil.rmtree, self.destdir, True)

    def installed(self, prefix):
        r = install(prefix, self.destdir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        files = set()
        for top, _, names in os.walk(self.destdir):
            for n in names:
                files.add(os.path.join(top, n)[len(self.destdir):])
        return files

    def test_programs_and_unit_only(self):
        for prefix, (sbin, unitdir) in CASES.items():
            with self.subTest(prefix=prefix):
                shutil.rmtree(self.destdir)
                files = self.installed(prefix)
                want = {f"{sbin}/{p}" for p in PROGRAMS} | {f"{unitdir}/kestrund.service"}
                self.assertEqual(files, want)
                for p in PROGRAMS:
                    self.assertTrue(os.access(self.destdir + f"{sbin}/{p}", os.X_OK), p)

    def test_unit_runs_the_installed_daemon_in_the_foreground(self):
        for prefix, (sbin, unitdir) in CASES.items():
            with self.subTest(prefix=prefix):
                shutil.rmtree(self.destdir)
                self.installed(prefix)
                unit = read_unit(self.destdir + f"{unitdir}/kestrund.service")
                service = unit["Service"]
                argv = shlex.split(service["ExecStart"])
                self.assertEqual(argv, [f"{sbin}/kestrund", "-c", CONFIG])
                # The configuration's directory is the one systemd creates.
                self.assertEqual(os.path.dirname(CONFIG),
                                 "/etc/" + service["ConfigurationDirectory"])
                self.assertEqual(service["Type"], "exec")
                self.assertEqual(unit["Install"]["WantedBy"], "multi-user.target")
                # The daemon accepts the unit's command line (-u: stop once
                # it is read; -r stdout keeps the banners off syslog).
                daemon = self.destdir + argv[0]
                r = subprocess.run(EMULATOR + [daemon] + argv[1:] + ["-r", "stdout", "-u"],
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_systemd_accepts_the_unit(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("no systemd-analyze on this machine")
        sbin, unitdir = CASES["/usr/local"]
        self.installed("/usr/local")
        # The copy runs the daemon from DESTDIR, so that verify can find it.
        with open(self.destdir + f"{unitdir}/kestrund.service") as f:
            text = f.read()
        text = text.replace(f"ExecStart={sbin}/", f"ExecStart={self.destdir}{sbin}/")
        check = os.path.join(self.destdir, "verify", "kestrund.service")
        os.makedirs(os.path.dirname(check))
        with open(check, "w") as f:
            f.write(text)
        r = subprocess.run([analyze, "verify", "--man=no", check], capture_output=True,
                           text=True, timeout=60)
        # Unknown keys and bad values are only warnings: any output fails.
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
