"""One program run on the stand-in camera box with a private, empty output prefix.

A build's prefix is fixed when it is built, so every run gets a mount namespace of
its own in which its own directory is bind-mounted over that prefix (needs root).
The chain unshare -> sh -> with-standins -> program exec's all the way, so the pid
seen here is the program's, and its rusage covers the whole run.
"""
import os
import pty
import shutil
import signal
import subprocess
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WITH_STANDINS = os.path.join(TOP, "scripts", "with-standins")
MOUNT_AND_EXEC = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'


class IsolatedRun:
    """stdin is "devnull", "pty" (an idle terminal: a pty nobody types into), "pipe"
    (written with type()) or "closed"."""

    def __init__(self, directory, build, command, stdin="devnull", debug_log=False, environment=None):
        self.dir = directory
        self.build = build
        shutil.rmtree(directory, ignore_errors=True)
        self.root = os.path.join(directory, "root")
        os.makedirs(self.root)
        self.prepare_root()
        os.makedirs(build.prefix, exist_ok=True)
        self.stdout_path = os.path.join(directory, "stdout")
        self.stderr_path = os.path.join(directory, "stderr")
        self.log_path = os.path.join(directory, "debug.log")

        env = dict(os.environ, TZ="UTC", LC_ALL="C")
        for name in ("GST_DEBUG", "GST_DEBUG_FILE", "GST_DEBUG_NO_COLOR"):
            env.pop(name, None)
        if debug_log:
            env.update(GST_DEBUG="zelvo:6,standinlivesrc:4", GST_DEBUG_NO_COLOR="1", GST_DEBUG_FILE=self.log_path)
        env.update(environment or {})

        self._terminal = None
        if stdin == "pty":
            self._terminal, child_stdin = pty.openpty()
        elif stdin == "pipe":
            child_stdin = subprocess.PIPE
        else:
            child_stdin = os.open(os.devnull, os.O_RDONLY)
        script = MOUNT_AND_EXEC + (" <&-" if stdin == "closed" else "")
        argv = ["unshare", "-m", "sh", "-c", script, "sh", self.root, build.prefix,
                WITH_STANDINS, build.dir] + list(command)
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.started = time.monotonic()
            # A session of its own: a Ctrl-C at the bench's terminal is not a stop of the run.
            self.proc = subprocess.Popen(argv, stdin=child_stdin, stdout=out, stderr=err, env=env,
                                         start_new_session=True)
        if child_stdin != subprocess.PIPE:
            os.close(child_stdin)
        self.pid = self.proc.pid
        self.signalled = None
        self.ended = None
        self.status = None
        self.rusage = None

    def prepare_root(self):
        """Makes what the run's root holds before the start: the output directories."""
        for sub in self.build.recorders["output_directories"]:
            os.makedirs(self.root + sub)

    def type(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def out(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def err(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def count(self, text):
        return self.out().count(text)

    def wait_for(self, text, count=1, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.count(text) >= count:
                return True
            if self.poll():
                return False
            time.sleep(0.05)
        return self.count(text) >= count

    def poll(self):
        """True once the process has ended (and reaps it)."""
        if self.status is not None:
            return True
        pid, status, rusage = os.wait4(self.pid, os.WNOHANG)
        if pid == 0:
            return False
        self._reaped(status, rusage)
        return True

    def _reaped(self, status, rusage):
        self.ended = time.monotonic()
        self.status = os.waitstatus_to_exitcode(status)
        self.rusage = rusage
        self.proc.returncode = self.status
        if self.proc.stdin:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        if self._terminal is not None:
            os.close(self._terminal)
            self._terminal = None

    def sigint(self):
        self.signalled = time.monotonic()
        # A run that ended by itself (a failure, noted by the bench) has no process to signal.
        if self.status is None:
            os.kill(self.pid, signal.SIGINT)

    def wait(self, timeout=30.0, resolution=0.001):
        """The exit status (negative for a signal), or None if the process had to be killed.
        Polled every `resolution` seconds: a millisecond keeps the stop latency's."""
        deadline = time.monotonic() + timeout
        while not self.poll():
            if time.monotonic() >= deadline:
                self.kill()
                return None
            time.sleep(resolution)
        return self.status

    def kill(self):
        if self.status is None:
            os.kill(self.pid, signal.SIGKILL)
            _, status, rusage = os.wait4(self.pid, 0)
            self._reaped(status, rusage)
            self.status = None

    def cpu_seconds(self):
        return self.rusage.ru_utime + self.rusage.ru_stime

    def _status_field(self, name):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
        raise RuntimeError(f"no {name} for {self.pid}")

    def rss_kib(self):
        return self._status_field("VmRSS")

    def threads(self):
        return self._status_field("Threads")

    def open_descriptors(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def host_path(self, printed_path):
        """Where a path the program printed (under the build's prefix) is on the host."""
        if printed_path.startswith(self.build.prefix):
            return self.root + printed_path[len(self.build.prefix):]
        return printed_path

    def files(self, subdir):
        directory = os.path.join(self.root, subdir)
        return sorted(os.path.join(directory, name) for name in os.listdir(directory))
