"""Network namespaces and processes for the real-peer tests, leak-proof.

Every namespace is held by one `sleep` process that has no name in
/run/netns: when the holder dies the namespace and its veth ends go with it.
Every process started here, holders included, gets SIGKILL when the test
process dies (PR_SET_PDEATHSIG), so a killed or crashed test leaves nothing
behind; an orderly end kills and reaps them explicitly.
"""
import ctypes
import json
import os
import queue
import signal
import subprocess
import threading
import time

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1
_PARENT = os.getpid()


def _die_with_parent():
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    # A parent that ended before the prctl would never send the signal.
    if os.getppid() != _PARENT:
        os._exit(127)


class Lines:
    """Collects a process's output lines on a thread; waits for one that matches."""

    def __init__(self, stream, name):
        self.name = name
        self.lines = []
        self._q = queue.Queue()
        self._lock = threading.Lock()
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for raw in iter(stream.readline, b""):
            line = raw.decode(errors="replace").rstrip("\n")
            with self._lock:
                self.lines.append(line)
            self._q.put(line)
        stream.close()
        self._q.put(None)

    def wait_for(self, predicate, timeout=30.0):
        """The first line from now on for which predicate holds, else None."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self._q.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                return None
            if predicate(line):
                return line

    def text(self):
        with self._lock:
            return "\n".join(self.lines)


class Proc:
    def __init__(self, argv, stdin=subprocess.PIPE):
        self.argv = argv
        self.p = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        self.out = Lines(self.p.stdout, argv[0])

    def stop(self, sig=signal.SIGTERM, timeout=30.0):
        """Signals the process and reaps it; SIGKILL if it does not end."""
        if self.p.poll() is None:
            self.p.send_signal(sig)
            try:
                self.p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self._close_stdin()
        return self.p.returncode

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait()
        self._close_stdin()

    def _close_stdin(self):
        if self.p.stdin is not None and not self.p.stdin.closed:
            try:
                self.p.stdin.close()
            except BrokenPipeError:
                pass


class JsonPeer(Proc):
    """zeroconf_peer.py's JSON lines."""

    def wait_event(self, event, name=None, timeout=30.0, where=None):
        """The next event of that kind (a tuple: any of them) that matches."""
        events = event if isinstance(event, tuple) else (event,)

        def match(line):
            try:
                e = json.loads(line)
            except ValueError:
                return False
            return (e.get("event") in events and (name is None or e.get("name") == name)
                    and (where is None or where(e)))
        line = self.out.wait_for(match, timeout)
        return json.loads(line) if line is not None else None


class Namespace:
    """A network namespace; with mount_setup, also a private mount namespace
    in which that shell command ran first (mounts vanish with the holder)."""

    def __init__(self, mount_setup=None):
        if mount_setup is None:
            argv = ["unshare", "--net", "--", "sleep", "infinity"]
        else:
            argv = ["unshare", "--net", "--mount", "--propagation", "private", "--",
                    "sh", "-c", mount_setup + " && exec sleep infinity"]
        self.holder = subprocess.Popen(argv, preexec_fn=_die_with_parent)
        self.mount = mount_setup is not None
        self.path = f"/proc/{self.holder.pid}/ns/net"
        # The holder is ready once it has become `sleep`.
        end = time.monotonic() + 30
        while True:
            if self.holder.poll() is not None:
                raise RuntimeError("namespace holder failed: %r" % argv)
            try:
                with open(f"/proc/{self.holder.pid}/comm") as f:
                    if f.read().strip() == "sleep":
                        break
            except FileNotFoundError:
                pass
            if time.monotonic() > end:
                raise RuntimeError("namespace holder did not start")
            time.sleep(0.01)
        self.procs = []

    def argv(self, argv):
        enter = ["nsenter", f"--net={self.path}"]
        if self.mount:
            enter.append(f"--mount=/proc/{self.holder.pid}/ns/mnt")
        return enter + ["--"] + list(argv)

    def run(self, *argv):
        subprocess.run(self.argv(argv), check=True, preexec_fn=_die_with_parent)

    def start(self, argv, cls=Proc):
        proc = cls(self.argv(argv))
        self.procs.append(proc)
        return proc

    def close(self):
        for proc in reversed(self.procs):
            proc.kill()
        self.holder.kill()
        self.holder.wait()


class VethPair:
    """Two namespaces joined by a veth pair: a (10.77.0.1/24) and b (10.77.0.2/24)."""

    A_ADDR = "10.77.0.1"
    B_ADDR = "10.77.0.2"

    def __init__(self, a_mount_setup=None):
        self.a = Namespace(a_mount_setup)
        try:
            self.b = Namespace()
            self.a.run("ip", "link", "add", "va", "type", "veth", "peer", "name", "vb")
            self.a.run("ip", "link", "set", "vb", "netns", str(self.b.holder.pid))
            for ns, dev, addr in ((self.a, "va", self.A_ADDR), (self.b, "vb", self.B_ADDR)):
                ns.run("ip", "link", "set", "lo", "up")
                ns.run("ip", "addr", "add", addr + "/24", "dev", dev)
                ns.run("ip", "link", "set", dev, "up")
        except BaseException:
            self.close()
            raise

    def close(self):
        for ns in ("b", "a"):
            if hasattr(self, ns):
                getattr(self, ns).close()
