"""The runtime's control-server connections: the real agent in a network namespace of its own, its stored connection
naming the fake control server (run inside that namespace) and a broker there. What the node announces as manager,
what an orphan does with an assignment, and how a lost broker, a killed agent and a late control server are met."""
import json
import os
import re
import signal
import subprocess
import time

import pytest

import harness

FAKE = os.path.join(harness.SOURCE_DIR, "tests", "fakes", "control_server.py")
FAKE_PORT = 4555
SWARM = "5b0f3c1e-7a2d-4e8f-9b6a-1c2d3e4f5a6b"
SWARM2 = "7c1e2d3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f"
DEFAULT_ORG = "69de8ae0-1088-4934-b9ca-b379543ee287"


def nsenter(pid):
    return ["nsenter", f"--net=/proc/{pid}/ns/net"]


class Node:
    """The agent on a data directory whose one stored connection is the fake at FAKE_PORT with `broker_port`."""

    def __init__(self, data_dir, processes, tmp_path, broker_port=1883, env=None):
        self.data_dir = data_dir
        self.processes = processes
        self.tmp_path = tmp_path
        self.broker_port = broker_port
        node = json.loads((data_dir / "nodeInfo.json").read_text())
        self.node_id = node["nodeId"]
        self.public_key = node["keypair"]["publicKey"]
        info = json.loads((data_dir / "agentInfo.json").read_text())
        info["connections"] = [{"organizationId": DEFAULT_ORG, "serverAddress": f"http://127.0.0.1:{FAKE_PORT}",
                                "brokerAddress": f"mqtt://127.0.0.1:{broker_port}", "friendlyName": "fake"}]
        (data_dir / "agentInfo.json").write_text(json.dumps(info))
        # Holds the namespace, so that brokers and the fake outlive a killed agent.
        self.holder = harness.Process(["sh", "-c", "echo ready; exec sleep 900"], netns=True)
        processes.append(self.holder)
        self.holder.wait_for_line("ready", stream="stdout")
        self.pid = self.holder.proc.pid
        self.env = env or {}
        self.agent = None
        self.fake = None
        self.brokers = {}

    def start_agent(self):
        base = {"QANTO_RUNTIME_DATADIR": str(self.data_dir), "HOME": str(self.data_dir)}
        base.update(self.env)
        self.agent = harness.Process(nsenter(self.pid) + [harness.AGENT], env=base, netns=False)
        self.processes.append(self.agent)
        return self.agent

    def start_fake(self, config):
        path = self.tmp_path / "fake-config.json"
        path.write_text(json.dumps(config))
        self.fake = harness.Process(nsenter(self.pid) + ["sh", "-c", 'sleep 900 | exec "$0" "$@"', "/usr/bin/python3",
                                                         FAKE, "--port", str(FAKE_PORT), "--config", str(path)],
                                    netns=False)
        self.processes.append(self.fake)
        self.fake.wait_for_line(r"^PORT \d+", stream="stdout")

    def start_broker(self, port):
        conf = self.tmp_path / f"mosquitto-{port}.conf"
        conf.write_text(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        p = harness.Process(nsenter(self.pid) + ["mosquitto", "-c", str(conf)], netns=False)
        self.processes.append(p)
        p.wait_for_line(r"mosquitto version .* running")
        self.brokers[port] = p
        return p

    def manager_config(self, swarm=SWARM, is_manager=True):
        return {"nodes": {self.node_id: {"swarmId": swarm, "isManager": is_manager, "publicKey": self.public_key}},
                "manager": {"nodeId": self.node_id, "publicKey": self.public_key}}

    def configure(self, config):
        body = json.dumps(config).encode()
        done = subprocess.run(nsenter(self.pid) + ["curl", "-sf", "-X", "POST", "--data-binary", "@-",
                                                   f"http://127.0.0.1:{FAKE_PORT}/__fake/config"],
                              input=body, capture_output=True)
        assert done.returncode == 0, done.stderr

    def requests(self, path):
        done = subprocess.run(nsenter(self.pid) + ["curl", "-sf", f"http://127.0.0.1:{FAKE_PORT}/__fake/requests"],
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        return [r for r in json.loads(done.stdout) if r["path"] == path]

    def retained(self, topic, pattern=".", timeout=30):
        """The retained payload of `topic` once it matches `pattern`."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            done = subprocess.run(nsenter(self.pid) + ["mosquitto_sub", "-V", "mqttv311", "-p", str(self.broker_port),
                                                       "-t", topic, "-C", "1", "-W", "2", "--retained-only"],
                                  capture_output=True, text=True)
            last = done.stdout.rstrip("\n")
            if last and re.search(pattern, last):
                return last
            time.sleep(0.2)
        raise AssertionError(f"retained {topic} never matched {pattern!r}; last {last!r}\n" +
                             (self.agent.output() if self.agent else ""))

    def publish(self, topic, payload):
        done = subprocess.run(nsenter(self.pid) + ["mosquitto_pub", "-V", "mqttv311", "-p", str(self.broker_port),
                                                   "-q", "2", "-t", topic, "-m", payload], capture_output=True)
        assert done.returncode == 0, done.stderr


def has_curl():
    return subprocess.run(["sh", "-c", "command -v curl"], capture_output=True).returncode == 0


pytestmark = pytest.mark.skipif(not has_curl(), reason="needs curl")


def test_a_manager_announces_itself_on_its_control_servers_broker(installed_data_dir, processes, tmp_path):
    node = Node(installed_data_dir, processes, tmp_path)
    node.start_fake(node.manager_config())
    agent = node.start_agent()
    agent.wait_for_line(r"Verified as Manager.*swarm=" + SWARM, timeout=60)
    agent.wait_for_line(r"Listening for flows on.*topic=deploy/swarm/" + SWARM, timeout=60)
    agent.wait_for_line(r"Agent Started", timeout=60)

    status = json.loads(node.retained(f"node-status/{node.node_id}"))
    assert status["connected"] is True and status["connectedAt"]
    node.retained(f"python-setup/{node.node_id}", "^success$", timeout=60)
    assert node.retained(f"capabilities/swarm/{SWARM}/{node.node_id}") == '{"webcams":null,"gpus":null}'
    metrics = json.loads(node.retained(f"node-metrics/{node.node_id}"))
    assert metrics["swarmId"] == SWARM and metrics["nodeId"] == node.node_id
    assert metrics["data"]["cpu"][0]["logicalCores"] > 0
    assert metrics["data"]["memory"]["totalMemory"] > 0
    assert metrics["data"]["disk"]["filesystemType"]
    assert list(metrics["data"]["gpu"][0]) == ["error"]

    # Verified with the node's own signature (the fake refuses any other), from the default organisation.
    verify, = node.requests("/agent/nodes/verify")
    body = json.loads(verify["body"])
    assert body["nodeId"] == node.node_id and body["organizationId"] == DEFAULT_ORG and body["nodeIp"] == "127.0.0.1"
    assert node.requests("/agent/nodes/manager")

    # A flow on the swarm's deploy topic reaches the manager's flow handler; its element's placement node is not
    # connected, so the run fails and is logged.
    flow = {"id": "f", "name": "flow", "swarmId": SWARM, "organizationId": DEFAULT_ORG, "elements": [],
            "deploymentId": "d-1", "edges": [],
            "nodes": [{"id": "k", "data": {"elementId": "e1", "version": "1.0.0", "form": {}, "frameMethod": "lossy",
                                           "distribution": {"minInstances": 1, "maxInstances": 1,
                                                            "managerNodeId": node.node_id,
                                                            "placements": [{"nodeId": "ghost"}]}}}]}
    node.publish(f"deploy/swarm/{SWARM}", json.dumps(flow))
    line = agent.wait_for_line(r"cannot run stack", timeout=60)
    assert "ghost" in line, line

    # SIGTERM: the runtime's clean-up jobs run.
    agent.signal(signal.SIGTERM)
    assert agent.wait(timeout=30) == 0, agent.output()
    done = [m.group(1) for m in (re.search(r'performed cleanup label="?([^"=]+?)"? remaining', l)
                                 for l in agent.stderr_lines) if m]
    for label in ("agent comms", "comms", f"metrics-{SWARM}"):
        assert label in done, done


def test_an_orphan_takes_only_an_assignment_its_control_server_confirms(installed_data_dir, processes, tmp_path):
    node = Node(installed_data_dir, processes, tmp_path)
    node.start_fake(node.manager_config(swarm="", is_manager=False))
    agent = node.start_agent()
    agent.wait_for_line(r"Verified as Orphan Node. Waiting for assignment", timeout=60)
    agent.wait_for_line(r"Listening for assignment on.*topic=assignment/node/" + node.node_id)
    node.retained(f"capabilities/swarm//{node.node_id}", '^{"webcams":null,"gpus":null}$')
    before = (installed_data_dir / "agentInfo.json").read_text()

    # Not confirmed: nothing changes. The "Listening" line comes just before
    # its subscription is made, so the first assignment is sent again until
    # one arrives.
    deadline = time.monotonic() + 30
    while not agent.lines_matching(r"cannot assign node"):
        assert time.monotonic() < deadline, agent.output()
        node.publish(f"assignment/node/{node.node_id}", json.dumps({"swarmId": SWARM2, "organizationId": "org-2"}))
        try:
            agent.wait_for_line(r"cannot assign node", timeout=2)
        except AssertionError:
            pass
    refused = len(agent.lines_matching(r"cannot assign node"))
    node.publish(f"assignment/node/{node.node_id}", "not json")
    deadline = time.monotonic() + 20
    while len(agent.lines_matching(r"cannot assign node")) < refused + 1:
        assert time.monotonic() < deadline, agent.output()
        time.sleep(0.1)
    assert not agent.lines_matching(r"assigned to swarm")
    assert (installed_data_dir / "agentInfo.json").read_text() == before

    # Confirmed by the control server.
    node.configure(node.manager_config(swarm=SWARM2, is_manager=False))
    node.publish(f"assignment/node/{node.node_id}", json.dumps({"swarmId": SWARM2, "organizationId": "org-2"}))
    agent.wait_for_line(r"assigned to swarm.*swarm=" + SWARM2)
    stored = json.loads((installed_data_dir / "agentInfo.json").read_text())["connections"]
    assert [c["organizationId"] for c in stored] == ["org-2"]
    assert not agent.lines_matching(r"Listening for flows on")


def test_lost_broker_killed_agent_and_late_control_server(installed_data_dir, processes, tmp_path):
    node = Node(installed_data_dir, processes, tmp_path, broker_port=1884)
    node.start_broker(1884)
    agent = node.start_agent()
    # The control server answers only 20 s after the agent started: it is connected to then.
    agent.wait_for_line(r"Agent Started", timeout=60)
    time.sleep(20)
    assert not agent.lines_matching(r"Verified as")
    node.start_fake(node.manager_config())
    agent.wait_for_line(r"Verified as Manager", timeout=60)
    node.retained(f"node-status/{node.node_id}", '"connected":true')
    assert len(node.requests("/agent/nodes/verify")) == 1

    # The broker goes away and comes back: the agent verifies anew and announces itself again.
    node.brokers[1884].stop()
    agent.wait_for_line(r"Disconnecting Control-API", timeout=30)
    node.start_broker(1884)
    deadline = time.monotonic() + 60
    while len(node.requests("/agent/nodes/verify")) < 2:
        assert time.monotonic() < deadline, agent.output()
        time.sleep(0.5)
    node.retained(f"node-status/{node.node_id}", '"connected":true', timeout=60)
    assert len(agent.lines_matching(r"Adding MQTT Connection")) == 2

    # A killed agent leaves its last will.
    os.kill(agent.proc.pid, signal.SIGKILL)
    agent.wait(timeout=10)
    node.retained(f"node-status/{node.node_id}", '"connected":false', timeout=60)
