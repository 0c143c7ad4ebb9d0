"""Control of rig guests from host-side tests (run with /usr/bin/python3).

A Guest is one QEMU (TCG) machine booted from the rig's kernel and initramfs:

    with rigctl.Guest("first") as g:          # boots, waits for RIG-READY
        out = g.check("gadget add ss sourcesink")
        g.device_add("usb-tablet", "tab1")      # QMP hot-plug on the xHCI
        socket.create_connection(("127.0.0.1", g.port))   # reaches guest :12801
    # leaving the block powers the guest off and reaps every process it started

Each guest has its own work folder (console socket and log, QMP socket) and its own free
host ports, so tests can run several at once. The user-mode network is restrict=on: the
guest reaches nothing but the forwards asked for here. QEMU and the usbredir device emulator
are children of the test process that die with it (PR_SET_PDEATHSIG), and are also stopped
by pid on close, so a test that crashes or is killed leaves no guest behind.

Environment (CTest sets it): RIGWORK, the folder where setup.sh and build-initramfs.sh ran;
RIG_IMAGE, the name of the initramfs there when it is not the default one. The guest's
machine is the kernel's: amd64 boots on q35, arm64 on QEMU's virt board with a Cortex-A57.
"""
import ctypes
import glob
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

RIG_SRC = os.path.dirname(os.path.abspath(__file__))
GUEST_PORT = 12801            # the daemon's default TCP port
BOOT_TIMEOUT = 300            # TCG boots in ~10 s alone; a loaded CI machine is far slower
PR_SET_PDEATHSIG = 1


class RigError(Exception):
    pass


def rigwork():
    w = os.environ.get("RIGWORK")
    if not w:
        raise RigError("RIGWORK is not set (CTest sets it; by hand: RIGWORK=build/rigwork)")
    return w


def free_port():
    """A loopback port that was free a moment ago. Callers retry if someone takes it first."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def spawn(argv, **kw):
    """Start a helper process that is killed when this process dies, whatever the cause."""
    return subprocess.Popen(argv, preexec_fn=_die_with_parent, **kw)


def stop_process(p, grace=5.0):
    """SIGTERM, then SIGKILL, of one process we started, by its pid; reaps it."""
    if p is None or p.poll() is not None:
        return
    try:
        p.send_signal(signal.SIGTERM)
        p.wait(grace)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def wait_until(pred, timeout, what, interval=0.05):
    """Polls pred() until it returns something true; raises RigError naming what on timeout."""
    deadline = time.monotonic() + timeout
    while True:
        r = pred()
        if r:
            return r
        if time.monotonic() > deadline:
            raise RigError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


class Qmp:
    """One QMP connection, kept open for the guest's life. Events are collected in order."""

    def __init__(self, path, timeout=30):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.f = self.sock.makefile("rwb")
        self.events = []
        self.lock = threading.Lock()
        self._read()  # greeting
        self.execute("qmp_capabilities")

    def _read(self):
        line = self.f.readline()
        if not line:
            raise RigError("QMP connection closed")
        return json.loads(line)

    def execute(self, cmd, **arguments):
        msg = {"execute": cmd}
        if arguments:
            msg["arguments"] = arguments
        with self.lock:
            self.f.write(json.dumps(msg).encode() + b"\n")
            self.f.flush()
            while True:
                r = self._read()
                if "event" in r:
                    self.events.append(r)
                elif "error" in r:
                    raise RigError("QMP %s: %s" % (cmd, r["error"].get("desc", r["error"])))
                elif "return" in r:
                    return r["return"]

    def wait_event(self, name, timeout=30, **data):
        """Waits for an event named name whose data holds the given items; consumes it."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for i, e in enumerate(self.events):
                    if e["event"] == name and all(e.get("data", {}).get(k) == v for k, v in data.items()):
                        return self.events.pop(i)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RigError("no QMP event %s %s within %.0f s" % (name, data, timeout))
                self.sock.settimeout(left)
                try:
                    self.events.append(self._read())
                except socket.timeout:
                    pass
                finally:
                    self.sock.settimeout(30)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class Guest:
    """One rig guest. Arguments:

    name       a label for its work folder and messages
    append     extra kernel command line (e.g. "rig.dummy_ss=1")
    usbdevs    QEMU arguments for devices on the xHCI "xhci.0" (default: a keyboard)
    forwards   more guest TCP ports to forward; their host ports end up in self.ports[guest_port]
    guestfwd   {guest_port: host_port}: guest connections to 10.0.2.100:guest_port reach the
               host's 127.0.0.1:host_port (through one busybox nc per connection)
    initrd     the initramfs (default RIGWORK/NAME.cpio.gz, NAME from $RIG_IMAGE, "initramfs"
               when unset)
    """

    def __init__(self, name, append="", usbdevs=None, forwards=(), guestfwd=None, smp=2, mem=1024,
                 initrd=None):
        self.name = name
        self.work_root = rigwork()
        self.append = append
        self.usbdevs = usbdevs if usbdevs is not None else ["-device", "usb-kbd,bus=xhci.0,id=kbd0"]
        self.forwards = list(forwards)
        self.guestfwd = dict(guestfwd or {})
        self.smp, self.mem = smp, mem
        self.initrd = initrd or os.path.join(self.work_root,
                                             os.environ.get("RIG_IMAGE", "initramfs") + ".cpio.gz")
        kernels = glob.glob(os.path.join(self.work_root, "kpkg", "boot", "vmlinuz-*"))
        if not kernels or not os.path.exists(self.initrd):
            raise RigError("no rig kernel or initramfs in %s: run the rig.setup test first" % self.work_root)
        self.kernel = kernels[0]
        self.arch = "arm64" if self.kernel.endswith("-arm64") else "amd64"
        self.proc = None
        self.qmp = None
        self.console = None
        self.console_buf = b""
        self.console_lock = threading.Lock()
        self.helpers = []
        self.port = None
        self.ports = {}
        self.boot_seconds = None
        self.dir = None

    # ---- life cycle ------------------------------------------------------------------
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def _make_dir(self):
        base = os.path.join(self.work_root, "guests")
        os.makedirs(base, exist_ok=True)
        d = tempfile.mkdtemp(prefix="%s-%d-" % (self.name, os.getpid()), dir=base)
        # unix socket paths must fit in 108 bytes; fall back to a short folder
        if len(os.path.join(d, "console.sock")) > 100:
            os.rmdir(d)
            d = tempfile.mkdtemp(prefix="kr-")
        return d

    def _argv(self):
        fwd = ["hostfwd=tcp:127.0.0.1:%d-:%d" % (self.port, GUEST_PORT)]
        fwd += ["hostfwd=tcp:127.0.0.1:%d-:%d" % (hp, gp) for gp, hp in self.ports.items()]
        fwd += ["guestfwd=tcp:10.0.2.100:%d-cmd:busybox nc 127.0.0.1 %d" % (gp, hp)
                for gp, hp in self.guestfwd.items()]
        if self.arch == "arm64":
            # The virt board's serial port is a PL011. The kernel boots without firmware,
            # so nothing would run the NIC's option ROM: the e1000 goes without one
            # (and the host needs no ipxe-qemu).
            machine = ["qemu-system-aarch64", "-accel", "tcg", "-machine", "virt", "-cpu", "cortex-a57"]
            console, nic = "ttyAMA0", "e1000,netdev=n0,romfile="
        else:
            machine = ["qemu-system-x86_64", "-accel", "tcg", "-machine", "q35", "-cpu", "max"]
            console, nic = "ttyS0", "e1000,netdev=n0"
        return machine + [
                "-smp", str(self.smp), "-m", str(self.mem),
                "-kernel", self.kernel, "-initrd", self.initrd,
                "-append", "console=%s quiet loglevel=1 panic=-1 mitigations=off %s" % (console, self.append),
                "-display", "none", "-no-reboot", "-nodefaults",
                "-chardev", "socket,id=con0,path=%s,server=on,wait=off,logfile=%s" % (
                    os.path.join(self.dir, "console.sock"), os.path.join(self.dir, "console.log")),
                "-serial", "chardev:con0",
                "-qmp", "unix:%s,server=on,wait=off" % os.path.join(self.dir, "qmp.sock"),
                # restrict=on: no route out of the guest but the forwards below
                "-netdev", "user,id=n0,restrict=on," + ",".join(fwd), "-device", nic,
                "-device", "qemu-xhci,id=xhci"] + self.usbdevs

    def start(self):
        self.dir = self._make_dir()
        t0 = time.monotonic()
        for attempt in range(5):
            self.port = free_port()
            self.ports = {gp: free_port() for gp in self.forwards}
            with open(os.path.join(self.dir, "qemu.err"), "w") as err:
                t0 = time.monotonic()
                self.proc = spawn(self._argv(), stdin=subprocess.DEVNULL, stdout=err, stderr=err)
            with open(os.path.join(self.dir, "qemu.pid"), "w") as f:
                f.write("%d %d\n" % (self.proc.pid, os.getpid()))
            try:
                wait_until(lambda: self.proc.poll() is not None or os.path.exists(os.path.join(self.dir, "qmp.sock")),
                           60, "QEMU to open its QMP socket")
            except RigError:
                self.close()
                raise
            if self.proc.poll() is None:
                break
            with open(os.path.join(self.dir, "qemu.err")) as err:
                msg = err.read()
            if "Could not set up host forwarding rule" in msg:
                continue  # a port was taken between free_port() and QEMU's bind: new ports
            self.close()
            raise RigError("QEMU for %s exited at once with %s:\n%s" % (self.name, self.proc.returncode, msg))
        else:
            self.close()
            raise RigError("no free loopback port for QEMU after 5 tries")
        try:
            self.qmp = Qmp(os.path.join(self.dir, "qmp.sock"))
            log = os.path.join(self.dir, "console.log")

            def ready():
                if self.proc.poll() is not None:
                    raise RigError("QEMU for %s exited during boot (status %s); console:\n%s"
                                   % (self.name, self.proc.returncode, self.console_tail()))
                try:
                    with open(log, "rb") as f:
                        return b"RIG-READY" in f.read()
                except FileNotFoundError:
                    return False
            wait_until(ready, BOOT_TIMEOUT, "guest %s to print RIG-READY" % self.name, 0.1)
            self.boot_seconds = time.monotonic() - t0
            self.console = socket.socket(socket.AF_UNIX)
            self.console.connect(os.path.join(self.dir, "console.sock"))
            # the first command also proves the shell is there
            self.check("true", timeout=60)
        except BaseException as e:
            tail = self.console_tail()
            self.close()
            if isinstance(e, RigError):
                raise RigError("%s\nconsole of %s:\n%s" % (e, self.name, tail)) from None
            raise

    def console_tail(self, n=40):
        try:
            with open(os.path.join(self.dir, "console.log"), "rb") as f:
                return "\n".join(f.read().decode(errors="replace").replace("\r", "").splitlines()[-n:])
        except (OSError, TypeError):
            return "(no console log)"

    def poweroff(self, timeout=60):
        """Clean power-off from inside the guest; returns QEMU's exit status."""
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        try:
            with self.console_lock:
                self.console.sendall(b"\nsync; poweroff -f\n")
            return self.proc.wait(timeout)
        except (OSError, AttributeError, subprocess.TimeoutExpired):
            return None

    def close(self):
        """Stops the guest (power-off, then QMP quit, then kill) and every helper, by pid."""
        if self.proc is not None and self.proc.poll() is None:
            if self.console is not None:
                self.poweroff(30)
            if self.proc.poll() is None and self.qmp is not None:
                try:
                    self.qmp.execute("quit")
                    self.proc.wait(10)
                except (RigError, OSError, subprocess.TimeoutExpired):
                    pass
            stop_process(self.proc)
        for h in self.helpers:
            stop_process(h)
        self.helpers = []
        if self.qmp:
            self.qmp.close()
            self.qmp = None
        if self.console:
            self.console.close()
            self.console = None
        if self.dir and os.environ.get("RIG_KEEP") != "1" and (self.proc is None or self.proc.returncode == 0):
            # keep the folder of a guest that failed: its console.log tells why
            shutil.rmtree(self.dir, ignore_errors=True)

    # ---- command channel: the guest's serial-console shell ----------------------------
    def sh(self, cmd, timeout=120):
        """Runs one shell command line in the guest; returns (exit status, output).

        The command goes as one line between two markers whose text the shell's echo of
        the line cannot contain (the quotes split them). A command must not hold a newline;
        start a background job as "(job &)".
        """
        if "\n" in cmd:
            raise RigError("guest commands are single lines: %r" % cmd)
        tag = "%08x" % random.getrandbits(32)
        line = "echo \"__RIG_\"''\"S%s\"; %s; echo \"__RIG_\"''\"E%s $?\"\n" % (tag, cmd, tag)
        start = re.compile(rb"__RIG_S" + tag.encode() + rb"\r?\n")
        end = re.compile(rb"__RIG_E" + tag.encode() + rb" (\d+)")
        deadline = time.monotonic() + timeout
        with self.console_lock:
            self.console.sendall(line.encode())
            buf = b""
            while True:
                m = end.search(buf)
                if m:
                    s = start.search(buf)
                    out = buf[s.end() if s else 0:m.start()]
                    return int(m.group(1)), out.decode(errors="replace").replace("\r", "")
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    # interrupt it so the next command gets a shell
                    self.console.sendall(b"\x03")
                    raise RigError("guest command timed out after %d s: %s\noutput so far:\n%s"
                                   % (timeout, cmd, buf.decode(errors="replace")))
                self.console.settimeout(min(left, 1.0))
                try:
                    d = self.console.recv(65536)
                except socket.timeout:
                    continue
                if not d:
                    raise RigError("guest console closed during: %s" % cmd)
                buf += d

    def check(self, cmd, timeout=120):
        """Like sh(), but a non-zero exit status raises RigError with the output."""
        rc, out = self.sh(cmd, timeout)
        if rc != 0:
            raise RigError("guest command failed with %d: %s\n%s" % (rc, cmd, out))
        return out

    def write_file(self, path, text, chunk=768):
        """Writes a text file (printable ASCII and newlines, e.g. PEM) in the guest, a few
        hundred characters per command line."""
        self.check(": > %s" % path)
        for i in range(0, len(text), chunk):
            part = text[i:i + chunk].replace("\\", "\\\\").replace("'", "\\047").replace(
                "%", "%%").replace("\n", "\\n")
            self.check("printf '%s' >> %s" % (part, path))

    def wait_guest(self, cond, timeout=30, what=None):
        """Waits, inside the guest, until the shell condition cond is true."""
        n = int(timeout * 20)
        rc, out = self.sh("i=0; until %s; do i=$((i+1)); [ $i -gt %d ] && break; sleep 0.05; done; %s"
                          % (cond, n, cond), timeout + 30)
        if rc != 0:
            raise RigError("timed out after %d s waiting in the guest for %s" % (timeout, what or cond))
        return out

    # ---- kestrund in the guest ---------------------------------------------------------
    def start_kestrund(self, d="/tmp/kd", port=12801, timeout=60):
        """Starts kestrund in the background on d/config.ini, logging to d/kestrund.log (its
        terminal output to d/out, its exit status to d/rc); returns once it listens on port,
        which is after its first enumeration of the devices."""
        self.check("rm -f %s/rc; ( (kestrund -c %s/config.ini -r %s/kestrund.log >> %s/out 2>&1; "
                   "echo $? > %s/rc) & )" % (d, d, d, d, d))
        self.wait_guest("netstat -ltn | grep -q ':%d '" % port, timeout, "kestrund to listen")

    def stop_kestrund(self, d="/tmp/kd", timeout=120, pid=None):
        """Sends kestrund (or process pid) SIGTERM, waits for it to exit and returns its exit
        status as text."""
        self.sh("kill -TERM %s" % (pid or "$(pidof kestrund)"))
        self.wait_guest("[ -s %s/rc ]" % d, timeout, "kestrund to exit")
        return self.check("cat %s/rc" % d).strip()

    # ---- QMP --------------------------------------------------------------------------
    def hmp(self, cmdline):
        return self.qmp.execute("human-monitor-command", **{"command-line": cmdline})

    def device_add(self, driver, id, bus="xhci.0", **props):
        self.qmp.execute("device_add", driver=driver, id=id, bus=bus, **props)

    def device_del(self, id, timeout=30):
        """Unplugs a device and waits until QEMU has removed it."""
        self.qmp.execute("device_del", id=id)
        self.qmp.wait_event("DEVICE_DELETED", timeout, device=id)

    # ---- the usbredir scriptable device ------------------------------------------------
    def add_redir(self, id, *emulator_args):
        """Starts a usbredir-testdev emulator and plugs it in as usb-redir device id.

        Returns a RedirDevice whose ctl() sends host-side control commands (stall 81 ...).
        """
        dev = RedirDevice(self, id, emulator_args)
        self.helpers.append(dev.proc)
        return dev


class RedirDevice:
    def __init__(self, guest, id, args):
        self.guest, self.id = guest, id
        self.port, self.ctl_port = free_port(), free_port()
        self.log = open(os.path.join(guest.dir, "redir-%s.log" % id), "w")
        self.proc = spawn(["/usr/bin/python3", os.path.join(RIG_SRC, "redir", "usbredir-testdev.py"),
                           "--port", str(self.port), "--ctl-port", str(self.ctl_port)] + list(args),
                          stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)

        def listening():
            if self.proc.poll() is not None:
                raise RigError("usbredir-testdev exited with %s" % self.proc.returncode)
            try:
                socket.create_connection(("127.0.0.1", self.ctl_port), 1).close()
                return True
            except OSError:
                return False
        wait_until(listening, 30, "the usbredir emulator to listen")
        guest.qmp.execute("chardev-add", id="cd-" + id, backend={
            "type": "socket", "data": {"addr": {"type": "inet", "data": {"host": "127.0.0.1", "port": str(self.port)}},
                                       "server": False}})
        guest.device_add("usb-redir", id, chardev="cd-" + id)

    def ctl(self, line):
        with socket.create_connection(("127.0.0.1", self.ctl_port), 10) as s:
            s.sendall(line.encode() + b"\n")
            return s.makefile().readline().strip()


def reap_stale(work=None):
    """Kills guests whose test process is gone (only those: other tests may be running)."""
    base = os.path.join(work or rigwork(), "guests")
    for pidfile in glob.glob(os.path.join(base, "*", "qemu.pid")):
        try:
            qpid, owner = map(int, open(pidfile).read().split())
        except ValueError:
            continue
        if os.path.exists("/proc/%d" % owner):
            continue
        try:
            cmdline = open("/proc/%d/cmdline" % qpid, "rb").read()
        except OSError:
            cmdline = b""
        if os.path.dirname(pidfile).encode() in cmdline:
            os.kill(qpid, signal.SIGKILL)
        shutil.rmtree(os.path.dirname(pidfile), ignore_errors=True)


if __name__ == "__main__":
    # By hand: RIGWORK=build/rigwork /usr/bin/python3 testrig/rigctl.py shell
    # boots a guest and gives its console commands one per line until EOF.
    if sys.argv[1:] == ["reap"]:
        reap_stale()
        sys.exit(0)
    if sys.argv[1:2] != ["shell"]:
        print("usage: rigctl.py shell [KERNEL-APPEND] | reap", file=sys.stderr)
        sys.exit(2)
    with Guest("shell", append=" ".join(sys.argv[2:])) as g:
        print("booted in %.1f s; host port %d -> guest %d" % (g.boot_seconds, g.port, GUEST_PORT))
        for line in sys.stdin:
            rc, out = g.sh(line.rstrip("\n"), 600)
            sys.stdout.write(out)
            print("[exit %d]" % rc)
