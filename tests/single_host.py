"""The demo's whole road of a deployment on one agent: a data directory made
ready for it, the agent in a network namespace of its own with the fake
control server beside it, a deploy published on the agent's broker and
every topic watched. `scripts/demo-single`, the end-to-end tests and the
deployment benchmark take the same steps from here.

The data directory: first-run setup (post-setup off), the runner and SDK
wheels where installs find them, the three demo elements packed into
"elements/packages", and one connection naming the agent's own broker and
the fake control server, which knows this node as manager of SWARM with the
key of its "nodeInfo.json"."""
import json
import os
import re
import shutil
import subprocess
import sys
import time

import harness
import netns_http
import netns_nodes

TESTS = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(TESTS, "fixtures", "demo")
FAKE = os.path.join(TESTS, "fakes", "control_server.py")
BUILDER = harness.program("agent", "cmd", "builder", "qanto-builder")
WHEELS = os.path.join(harness.BUILD_DIR, "wheels")
FAKE_PORT = 4555
BROKER_PORT = 1883
SWARM = "5b0f3c1e-7a2d-4e8f-9b6a-1c2d3e4f5a6b"
ORGANIZATION = "69de8ae0-1088-4934-b9ca-b379543ee287"

sys.path.insert(0, DEMO)
import make_flow  # noqa: E402

ELEMENTS = make_flow.ELEMENTS
KEYS = make_flow.KEYS


def prepare(data_dir, server=f"http://127.0.0.1:{FAKE_PORT}", broker=f"mqtt://127.0.0.1:{BROKER_PORT}",
            packages=True):
    """A data directory ready for the demo (see the module's text); its one
    connection names `server` and `broker`. Without `packages`, the demo
    elements are not packed into it."""
    harness.prepare_data_dir(data_dir)
    shutil.copytree(WHEELS, os.path.join(str(data_dir), "elements", "wheels"), dirs_exist_ok=True)
    folder = os.path.join(str(data_dir), "elements", "packages")
    env = {k: v for k, v in os.environ.items() if not k.startswith("QANTO_RUNTIME_")}
    env.update({"QANTO_RUNTIME_DATADIR": str(data_dir), "HOME": str(data_dir)})
    for name in ELEMENTS if packages else ():
        done = subprocess.run(harness.in_own_netns([BUILDER, "package", os.path.join(DEMO, name), "--path", folder]),
                              env=env, capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise RuntimeError(f"cannot pack {name}:\n{done.stdout}{done.stderr}")
    info_path = os.path.join(str(data_dir), "agentInfo.json")
    with open(info_path) as f:
        info = json.load(f)
    info["connections"] = [{"organizationId": ORGANIZATION, "serverAddress": server, "brokerAddress": broker,
                            "friendlyName": "demo"}]
    with open(info_path, "w") as f:
        json.dump(info, f)
    return data_dir


def node_info(data_dir):
    with open(os.path.join(str(data_dir), "nodeInfo.json")) as f:
        node = json.load(f)
    return node["nodeId"], node["keypair"]["publicKey"]


class Watch:
    """`mosquitto_sub -v -t '#'` on the agent's broker: (topic, payload) in
    the order seen."""

    def __init__(self, process):
        self.process = process

    def messages(self):
        return [(topic, payload) for _, topic, payload in self.timed()]

    def timed(self):
        """(time.monotonic() of arrival, topic, payload) in the order seen."""
        with self.process._lock:
            lines = list(zip(self.process.stdout_times, self.process.stdout_lines))
        out = []
        for arrived, line in lines:
            topic, _, payload = line.partition(" ")
            out.append((arrived, topic, payload))
        return out

    def wait_for(self, topic, payload=None, timeout=60, count=1):
        """Waits until `count` messages on `topic` (with a payload matching
        the regular expression, when given) were seen; returns the last."""
        rx = re.compile(payload) if payload is not None else None
        deadline = time.monotonic() + timeout
        with self.process._lock:
            while True:
                found = [p for t, p in self.messages() if t == topic and (rx is None or rx.search(p))]
                if len(found) >= count:
                    return found[count - 1]
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.process.proc.poll() is not None:
                    raise AssertionError(f"no {topic} {payload or ''} seen; topics:\n" +
                                         "\n".join(t + " " + p[:120] for t, p in self.messages()))
                self.process._lock.wait(min(remaining, 0.5))


class Node:
    """The agent on a prepared data directory, in a network namespace (a
    netns_nodes.Host, of its own unless given); every process started here
    is stopped by its PID. The fake control server, when this node runs it,
    listens on `fake_address`."""

    def __init__(self, data_dir, work_dir, env=None, host=None):
        self.data_dir = str(data_dir)
        self.work_dir = str(work_dir)
        self.node_id, self.public_key = node_info(data_dir)
        self.tmp = os.path.join(self.work_dir, "tmp")
        os.makedirs(self.tmp, exist_ok=True)
        self.env = dict(env or {})
        self.agent = None
        self.fake = None
        self.fake_address = "127.0.0.1"
        self.own_host = host is None
        self.host = host or netns_nodes.Host(f"qanto-{netns_nodes.run_tag()}")

    def run(self, argv, env=None):
        """A process in the node's namespace."""
        return self.host.start(argv, env=env)

    def start(self):
        """The fake control server, with this node as manager of SWARM, then
        the agent."""
        self.start_fake({self.node_id: (self.public_key, True)})
        return self.start_agent()

    def start_fake(self, nodes, address="127.0.0.1", storage=None):
        """The fake control server on `address`: `nodes` maps node IDs to
        (public key, is manager), all of SWARM, the manager's the first;
        "/storage/..." goes to `storage` (an agent's base address)."""
        config = os.path.join(self.work_dir, "fake-config.json")
        manager = next(node_id for node_id, (_, is_manager) in nodes.items() if is_manager)
        with open(config, "w") as f:
            json.dump({"nodes": {node_id: {"swarmId": SWARM, "isManager": is_manager, "publicKey": key}
                                 for node_id, (key, is_manager) in nodes.items()},
                       "manager": {"nodeId": manager, "publicKey": nodes[manager][0]},
                       "storage": storage}, f)
        self.fake_address = address
        # The fake ends when its standard input does.
        self.fake = self.run(["sh", "-c", 'sleep 3600 | exec "$0" "$@"', "/usr/bin/python3", FAKE,
                              "--host", address, "--port", str(FAKE_PORT), "--config", config])
        self.fake.wait_for_line(r"^PORT \d+", stream="stdout")
        return self.fake

    def start_agent(self, manager=True):
        """The agent, up to the point where its connection is set up whole
        (the manager's flows, set-ups and element links)."""
        env = {"QANTO_RUNTIME_DATADIR": self.data_dir, "HOME": self.data_dir, "TMPDIR": self.tmp}
        env.update(self.env)
        self.agent = self.run([harness.AGENT], env=env)
        if manager:
            self.agent.wait_for_line(r"Listening for flows on.*topic=deploy/swarm/" + SWARM, timeout=120)
        # "Listening ..." is logged before its subscription is made; the
        # metrics collector starts once every subscription of the connection
        # is in place.
        self.agent.wait_for_line(r"machine metrics collector started", timeout=120)
        return self

    def watch(self):
        """Every topic of the agent's broker from now on."""
        p = self.run(["mosquitto_sub", "-V", "mqttv311", "-p", str(BROKER_PORT), "-v", "-t", "#"])
        watch = Watch(p)
        # The retained node status shows the subscription is in place.
        watch.wait_for(f"node-status/{self.node_id}")
        return watch

    def publish(self, topic, payload):
        done = self.host.run(["mosquitto_pub", "-V", "mqttv311", "-p", str(BROKER_PORT), "-q", "2", "-t", topic,
                              "-m", payload])
        if done.returncode != 0:
            raise RuntimeError(f"mosquitto_pub {topic}: {done.stderr}")

    def flow(self, report, **options):
        return make_flow.flow(self.node_id, SWARM, report, organization=ORGANIZATION, **options)

    def deploy(self, flow):
        self.publish(f"deploy/swarm/{SWARM}", json.dumps(flow))
        return flow["deploymentId"]

    def fake_requests(self, path_pattern):
        done = self.host.run(["curl", "-sf", f"http://{self.fake_address}:{FAKE_PORT}/__fake/requests"])
        if done.returncode != 0:
            raise RuntimeError(f"fake requests: {done.stderr}")
        rx = re.compile(path_pattern)
        return [r for r in json.loads(done.stdout) if rx.search(r["path"])]

    def health(self):
        """The status code of the agent's "/health"."""
        return netns_http.request(self.host.pid, "GET", "/health").status

    def element_processes(self):
        """PIDs of running processes of the demo's modules under the agent."""
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if b"runner" in argv and any(a.decode(errors="replace") in ELEMENTS for a in argv):
                try:
                    with open(f"/proc/{pid}/environ", "rb") as f:
                        environ = f.read().split(b"\0")
                except OSError:
                    continue
                if f"TMPDIR={self.tmp}".encode() in environ:
                    found.append(int(pid))
        return found

    def working_dirs(self):
        return [n for n in os.listdir(self.tmp) if n.startswith("native_element_")]

    def stop(self):
        """Every process started here; the namespace too when it is the
        node's own."""
        if self.own_host:
            self.host.close()
        else:
            self.host.stop_processes()


def road(watch, deployment):
    """The messages of one deployment in the order seen, as "topic payload"
    lines cut short (set-up requests are long)."""
    out = []
    for topic, payload in watch.messages():
        if deployment in topic:
            out.append(f"{topic} {payload[:100]}")
    return out
