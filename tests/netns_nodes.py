"""Network namespaces for running several nodes on one machine.

A `Host` is a network namespace (with, when asked, a mount namespace of its
own and a private /run) with loopback up. It is held by a process of ours
that ends when its standard input closes, so the namespace goes away with
the last process in it even when the test process itself dies. Every
process started through a Host is kept and ended by its PID on `close()`,
the last started first.

A `Network` is a bridge in a namespace of its own and one Host per node, each
joined to the bridge by a veth pair, with an address of a private range
(10.77.0.0/24 unless told) that exists only inside these namespaces: the
machine's own interfaces are never touched, and runs side by side do not
meet. `veth()` joins two namespaces directly.

Names carry a tag unique to the run (process ID and a random part), so the
holders of parallel runs can be told apart in `ps`."""
import os
import subprocess
import uuid

import harness

SUBNET = "10.77.0"
# The node side of each veth pair; names are private to the namespace.
NODE_DEVICE = "eth0"


def run_tag():
    return f"{os.getpid()}-{uuid.uuid4().hex[:6]}"


def _check(done, argv):
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {done.stderr.strip()}")
    return done


class Host:
    """A network namespace held by a process of ours; see the module's text.
    With `private_run`, also a mount namespace with a tmpfs on /run (for a
    private system D-Bus and Avahi daemon)."""

    def __init__(self, name, private_run=False):
        self.name = name
        self.private_run = private_run
        self.address = None
        self.processes = []
        script = "ip link set lo up"
        if private_run:
            script += " && mount -t tmpfs tmpfs /run && mkdir -p /run/dbus /run/avahi-daemon"
        # `read` returns once our end of its standard input closes.
        script += " && echo ready && read _"
        argv = ["unshare", "-n"] + (["-m", "--propagation", "private"] if private_run else [])
        if os.geteuid() != 0:
            argv = ["unshare", "-r"] + argv[1:]
        self.holder = subprocess.Popen(argv + ["sh", "-c", script, name], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        line = self.holder.stdout.readline()
        if line.strip() != b"ready":
            self.holder.kill()
            raise RuntimeError(f"cannot make namespace {name}: {self.holder.stderr.read().decode(errors='replace')}")
        self.pid = self.holder.pid

    def enter(self, argv):
        """argv run inside the namespace (nsenter executes it in place)."""
        ns = [f"--net=/proc/{self.pid}/ns/net"] + ([f"--mount=/proc/{self.pid}/ns/mnt"] if self.private_run else [])
        return ["nsenter", *ns, *argv]

    def start(self, argv, env=None):
        """A long-lived process in the namespace, ended on close()."""
        p = harness.Process(self.enter(argv), env=env, netns=False)
        self.processes.append(p)
        return p

    def run(self, argv, env=None, timeout=30, check=False):
        """A short command in the namespace, to its end."""
        full_env = dict(os.environ)
        full_env.update(env or {})
        done = subprocess.run(self.enter(argv), env=full_env, capture_output=True, text=True, timeout=timeout)
        return _check(done, argv) if check else done

    def set_link(self, up, device=NODE_DEVICE):
        self.run(["ip", "link", "set", device, "up" if up else "down"], check=True)

    def established(self, port=None):
        """`ss` lines of the established TCP connections, to `port` when given."""
        argv = ["ss", "-Htn", "state", "established"]
        if port is not None:
            argv += ["dport", f"= :{port}"]
        return self.run(argv, check=True).stdout.splitlines()

    def pids(self):
        """PIDs of every process inside the namespace, the holder's among them,
        with their command lines."""
        mine = os.readlink(f"/proc/{self.pid}/ns/net")
        found = {}
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink(f"/proc/{pid}/ns/net") != mine:
                    continue
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    found[int(pid)] = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
            except OSError:
                continue
        return found

    def stop_processes(self):
        while self.processes:
            self.processes.pop().stop()

    def close(self):
        self.stop_processes()
        if self.holder.poll() is None:
            self.holder.stdin.close()
            try:
                self.holder.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.holder.kill()
                self.holder.wait(timeout=10)
        for stream in (self.holder.stdout, self.holder.stderr):
            stream.close()


def veth(first, second, subnet):
    """A veth pair made inside the first namespace with its other end moved
    into the second, subnet.1 on the first side and subnet.2 on the second;
    `first` and `second` are PIDs of processes in the namespaces. Returns the
    two addresses."""
    addresses = (f"{subnet}.1", f"{subnet}.2")

    def inside(pid, argv):
        done = subprocess.run(["nsenter", "-t", str(pid), "-n", *argv], capture_output=True, text=True, timeout=30)
        _check(done, argv)

    inside(first, ["ip", "link", "add", "qa", "type", "veth", "peer", "name", "qb", "netns", f"/proc/{second}/ns/net"])
    for pid, device, address in ((first, "qa", addresses[0]), (second, "qb", addresses[1])):
        inside(pid, ["ip", "addr", "add", f"{address}/24", "dev", device])
        inside(pid, ["ip", "link", "set", device, "up"])
    return addresses


class Network:
    """A bridge in its own namespace and the nodes' Hosts joined to it; see the
    module's text. Use as a context manager, or call close() on every way
    out."""

    def __init__(self, subnet=SUBNET, tag=None):
        self.subnet = subnet
        self.tag = tag or run_tag()
        self.hosts = []
        self.bridge = Host(f"qanto-{self.tag}-bridge")
        try:
            self.bridge.run(["ip", "link", "add", "br0", "type", "bridge"], check=True)
            self.bridge.run(["ip", "link", "set", "br0", "up"], check=True)
        except BaseException:
            self.bridge.close()
            raise

    def add_host(self, name, private_run=False):
        """A new node's namespace on the bridge, at the next address of the
        subnet (.1 for the first)."""
        host = Host(f"qanto-{self.tag}-{name}", private_run=private_run)
        self.hosts.append(host)
        host.address = f"{self.subnet}.{len(self.hosts)}"
        port = f"p-{name}"[:15]
        self.bridge.run(["ip", "link", "add", port, "type", "veth", "peer", "name", NODE_DEVICE, "netns",
                         f"/proc/{host.pid}/ns/net"], check=True)
        self.bridge.run(["ip", "link", "set", port, "master", "br0", "up"], check=True)
        host.run(["ip", "addr", "add", f"{host.address}/24", "dev", NODE_DEVICE], check=True)
        host.set_link(True)
        return host

    def close(self):
        for host in reversed(self.hosts):
            host.close()
        self.hosts = []
        self.bridge.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
