"""Probe programs driven over their standard input, with their log lines
(standard error) collected as they come."""
import re
import subprocess
import threading
import time


class LineReader:
    """Collects the lines of a stream on a thread; waits for patterns."""

    def __init__(self, stream, what):
        self.what = what
        self.lines = []
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in stream:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()

    def matching(self, pattern):
        rx = re.compile(pattern)
        with self._cond:
            return [l for l in self.lines if rx.search(l)]

    def wait_for(self, pattern, count=1, timeout=20):
        """The count-th line matching the pattern, once there is one."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [l for l in self.lines if rx.search(l)]
                if len(found) >= count:
                    return found[count - 1]
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"no {pattern!r} in {self.what}:\n" + "\n".join(self.lines))
                self._cond.wait(remaining)

    def join(self, timeout=5):
        self._thread.join(timeout)


class StdinProbe:
    """A program with its standard input open for commands and its
    standard error read as log lines."""

    def __init__(self, argv, ready=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        self.log = LineReader(self.proc.stderr, "probe output")
        self.lines = self.log.lines
        if ready:
            self.wait_for(ready)

    def wait_for(self, pattern, count=1, timeout=20):
        return self.log.wait_for(pattern, count, timeout)

    def matching(self, pattern):
        return self.log.matching(pattern)

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.join()
