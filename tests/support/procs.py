"""Child processes for the end-to-end tests and the benchmarks.

Every process is started by us and stopped by its own pid, never by name.
"""

import os
import signal
import socket
import subprocess
import time


class Proc:
    """A child process with its output in a file; stopped by its pid."""

    def __init__(self, name, argv, folder, cwd=None):
        self.name = name
        self.log_path = os.path.join(folder, name + ".log")
        self.log = open(self.log_path, "wb")
        self.p = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT, cwd=cwd,
                                  stdin=subprocess.DEVNULL)

    @property
    def pid(self):
        return self.p.pid

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, needle, limit=20.0):
        """The log text once it contains `needle`; None when the process ends or time runs out."""
        end = time.time() + limit
        while time.time() < end:
            t = self.text()
            if needle in t:
                return t
            if self.p.poll() is not None:
                return None
            time.sleep(0.05)
        return None

    def stop(self, limit=5.0):
        """SIGTERM, then SIGKILL after `limit` seconds; returns the exit status."""
        if self.p.poll() is None:
            os.kill(self.p.pid, signal.SIGTERM)
            try:
                self.p.wait(limit)
            except subprocess.TimeoutExpired:
                os.kill(self.p.pid, signal.SIGKILL)
                self.p.wait()
        self.log.close()
        return self.p.returncode


def free_tcp_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def find_peers(source):
    """The Go peers' folder: $OVRY_PEER_BIN, else what scripts/build-peers.sh
    prints (it builds them when needed); None when neither works."""
    env = os.environ.get("OVRY_PEER_BIN")
    if env:
        return env
    r = subprocess.run([os.path.join(source, "scripts", "build-peers.sh")], capture_output=True, text=True,
                       env=dict(os.environ, OVRY_SKIP_DEPS="1"))
    return r.stdout.strip() if r.returncode == 0 else None
