"""Starting the project's programs for end-to-end tests.

An agent binds fixed ports, so each one runs in a network namespace of its
own (``unshare -n`` with loopback up); tests can then run in parallel.
"""
import os
import re
import shutil
import signal
import subprocess
import threading
import time

BUILD_DIR = os.environ.get("QANTO_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "dev"))
SOURCE_DIR = os.environ.get("QANTO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
AGENT = os.path.join(BUILD_DIR, "agent", "cmd", "agent", "qanto-agent")


def program(*parts):
    return os.path.join(BUILD_DIR, *parts)


def in_own_netns(argv):
    """Wraps argv so it runs in a fresh network namespace with loopback up."""
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    return unshare + ["sh", "-c", 'ip link set lo up && exec "$0" "$@"'] + list(argv)


class Process:
    """A child process whose output lines are collected as they come."""

    def __init__(self, argv, env=None, netns=True, cwd=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.argv = in_own_netns(argv) if netns else list(argv)
        self.proc = subprocess.Popen(self.argv, env=full_env, cwd=cwd, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True)
        self._lock = threading.Condition()
        self.stdout_lines = []
        self.stderr_lines = []
        # time.monotonic() of each line's arrival, beside the lines.
        self.stdout_times = []
        self.stderr_times = []
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, self.stdout_lines, self.stdout_times),
                             daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr_lines, self.stderr_times),
                             daemon=True),
        ]
        for r in self._readers:
            r.start()

    def _read(self, stream, lines, times):
        for raw in iter(stream.readline, b""):
            arrived = time.monotonic()
            with self._lock:
                lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                times.append(arrived)
                self._lock.notify_all()
        with self._lock:
            self._lock.notify_all()

    def wait_for_line(self, pattern, timeout=20, stream="stderr", after=0):
        """Waits for a line matching the regular expression; returns it."""
        rx = re.compile(pattern)
        lines = self.stderr_lines if stream == "stderr" else self.stdout_lines
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for line in lines[after:]:
                    if rx.search(line):
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self.proc.poll() is not None and not any(r.is_alive() for r in self._readers)):
                    raise AssertionError(f"no line matching {pattern!r}; output:\n" + "\n".join(lines))
                self._lock.wait(min(remaining, 0.5))

    def lines_matching(self, pattern, stream="stderr"):
        rx = re.compile(pattern)
        with self._lock:
            lines = list(self.stderr_lines if stream == "stderr" else self.stdout_lines)
        return [l for l in lines if rx.search(l)]

    def signal(self, sig):
        # unshare and sh exec the program, so the child is the program itself.
        os.kill(self.proc.pid, sig)

    def wait(self, timeout=30):
        rc = self.proc.wait(timeout=timeout)
        for r in self._readers:
            r.join(timeout=5)
        return rc

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(timeout=10)

    def output(self):
        with self._lock:
            return "\n".join(self.stderr_lines)


def place_uv(data_dir):
    """Puts the uv and uvx stand-ins of the build into the data directory's tool folder."""
    bin_dir = os.path.join(str(data_dir), "bin")
    os.makedirs(bin_dir, exist_ok=True)
    for tool in ("uv", "uvx"):
        target = os.path.join(bin_dir, tool)
        if not os.path.exists(target):
            shutil.copy(program("tools", tool), target)
            os.chmod(target, 0o750)


def prepare_data_dir(data_dir):
    """Runs first-run setup (post-setup off) on a fresh data directory."""
    os.makedirs(str(data_dir), exist_ok=True)
    place_uv(data_dir)
    p = start_agent(data_dir, env={"QANTO_RUNTIME_DISABLE_POST_SETUP": "true"})
    if p.wait(timeout=120) != 0:
        raise AssertionError("first-run setup failed:\n" + p.output())
    # The application environment is made by the first full start; make it
    # once here so that every copy starts without waiting for it.
    venv = os.path.join(str(data_dir), ".venv")
    if not os.path.exists(venv):
        subprocess.run([os.path.join(str(data_dir), "bin", "uv"), "venv", "-p", "3.10", "--seed", venv,
                        "--allow-existing"], check=True, capture_output=True)


# The last line the agent logs on its way up.
STARTED_LINE = r"Artifacts updated"


def wait_until_started(p, timeout=60):
    """Waits until an agent has gone through its whole start-up road."""
    return p.wait_for_line(STARTED_LINE, timeout=timeout)


def start_agent(data_dir, env=None, args=(), netns=True):
    base = {"QANTO_RUNTIME_DATADIR": str(data_dir), "HOME": str(data_dir)}
    base.update(env or {})
    return Process([AGENT, *args], env=base, netns=netns)


def wait_for(fn, expected, timeout=10):
    """Calls `fn` until it gives `expected` or the time is up; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        got = fn()
        if got == expected or time.monotonic() > deadline:
            return got
        time.sleep(0.05)
