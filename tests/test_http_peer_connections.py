"""Connections between real agents: each agent runs on a host of its own (a
network and mount namespace), the hosts joined by a bridge. Agent A
connects to agent B; its peer link verifies B, bridges B's status topics
onto A's broker and follows B's broker going away and coming back."""
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import time
import uuid

import pytest

import harness
import netns_http
import openapi_tools
import netns_nodes

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="network and mount namespaces need root"),
    pytest.mark.skipif(not all(shutil.which(p) for p in ("nsenter", "mosquitto", "mosquitto_sub", "mosquitto_pub")),
                       reason="nsenter, mosquitto and mosquitto-clients are needed"),
]

ENV = {"QANTO_RUNTIME_NODE_AUTO_APPROVE": "true"}
CONTROL_FAKE = os.path.join(os.path.dirname(__file__), "fakes", "control_server.py")
# The node ID that the control fake's /version names.
FAKE_NODE_ID = "9f1c7a52-8d3e-4b6f-a1c2-3d4e5f607182"


class HostAgent:
    """An agent on a host, on the default ports, that can be restarted."""

    def __init__(self, host, data_dir, address):
        self.host = host
        self.data_dir = data_dir
        self.address = address
        self.node_id = json.loads((data_dir / "nodeInfo.json").read_text())["nodeId"]
        self.start()
        self.swarm_id = self.call("GET", "/version").json()["swarmId"]

    def start(self):
        self.proc = self.host.start([harness.AGENT], env={"QANTO_RUNTIME_DATADIR": str(self.data_dir),
                                                          "HOME": str(self.data_dir), **ENV})
        harness.wait_until_started(self.proc, timeout=90)

    def stop(self):
        self.proc.signal(signal.SIGTERM)
        assert self.proc.wait(timeout=30) == 0, self.proc.output()

    def call(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        headers = {"Content-Type": "application/json"} if data is not None else {}
        return netns_http.request(self.host.pid, method, path, data, headers, timeout=timeout)

    def connections(self):
        answer = self.call("GET", "/connections")
        assert answer.status == 200, answer.body
        return {c["nodeId"]: c for c in answer.json()}

    def subscribe(self, topic):
        """mosquitto_sub on this agent's broker, printing topic and payload of each message."""
        return self.host.start(["mosquitto_sub", "-h", "127.0.0.1", "-q", "2", "-v", "-t", topic])

    def retained(self, topic):
        """The retained payload of a topic on this agent's broker, or None."""
        r = self.host.run(["mosquitto_sub", "-h", "127.0.0.1", "-C", "1", "-W", "3", "-t", topic])
        return r.stdout.strip() if r.returncode == 0 and r.stdout else None

    def publish(self, topic, payload, retained=True):
        r = self.host.run(["mosquitto_pub", "-h", "127.0.0.1", "-q", "2", "-t", topic, "-m", payload]
                          + (["-r"] if retained else []))
        assert r.returncode == 0, r.stderr

    def db(self):
        return sqlite3.connect(str(self.data_dir / "control.sqlite"), timeout=10)


def eventually(fn, timeout=30, step=0.3):
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def statuses(sub):
    """The link states that a mosquitto_sub -v of connection-status has printed."""
    return [json.loads(line.split(" ", 1)[1])["status"] for line in sub.stdout_lines if " " in line]


def wait_status(sub, status, after=0, timeout=60):
    line = sub.wait_for_line(r' \{"status": "%s"\}$' % status, timeout=timeout, stream="stdout", after=after)
    return line


def broker_connections(host, peer_address):
    """Established TCP connections from the host to the peer's broker."""
    return [line for line in host.established(1883) if f"{peer_address}:1883" in line]


@pytest.fixture
def network():
    with netns_nodes.Network() as net:
        # A private /run: the agents' mDNS reaches no daemon of the machine.
        yield lambda name: net.add_host(name, private_run=True)


def test_a_connection_verifies_the_peer_bridges_its_status_and_follows_its_broker(network, installed_template,
                                                                                  tmp_path):
    host_a, host_b = network("a"), network("b")
    address_a, address_b = host_a.address, host_b.address
    data_a = tmp_path / "a"
    shutil.copytree(installed_template, data_a, symlinks=True)
    data_b = tmp_path / "b"
    harness.prepare_data_dir(data_b)
    a = HostAgent(host_a, data_a, address_a)
    b = HostAgent(host_b, data_b, address_b)

    # A's own connection, listed to a caller without any identity.
    local = eventually(lambda: a.connections().get(a.node_id))
    assert local, a.connections()
    assert (local["local"], local["active"], local["name"]) == (True, True, "local")
    assert list(a.connections()) == [a.node_id]

    link_states = a.subscribe(f"connection-status/{b.node_id}")
    time.sleep(0.5)
    created = a.call("POST", "/connections", {"ip": address_b, "name": "b", "port": 3001, "label": "L"})
    assert created.status == 201, created.body
    body = created.json()
    b_version = b.call("GET", "/version").json()
    assert {k: body[k] for k in ("ip", "name", "port", "nodeId", "publicKey", "swarmId", "version", "local",
                                 "active", "reconnect")} == {
        "ip": address_b, "name": "b", "port": 3001, "nodeId": b.node_id, "publicKey": b_version["publicKey"],
        "swarmId": b.swarm_id, "version": b_version["version"], "local": False, "active": False, "reconnect": True}
    assert a.proc.lines_matching(r"Auto approving connection ip=%s port=3001 label=L" % re.escape(address_b))
    wait_status(link_states, "connected")
    assert statuses(link_states) == ["verifying", "connected"]
    assert eventually(lambda: a.connections()[b.node_id]["active"])
    assert a.retained(f"connection-status/{b.node_id}") == '{"status": "connected"}'

    # The relays: B's topics under B's swarm and node arrive on A under A's
    # swarm, with the same payload; all but training metrics retained.
    relays = [
        (f"status/{b.swarm_id}/d9/k9", f"status/{a.swarm_id}/d9/k9", True),
        (f"preview/{b.swarm_id}/d9/k9", f"preview/{a.swarm_id}/d9/k9", True),
        (f"deployment-status/{b.swarm_id}/d9", f"deployment-status/{a.swarm_id}/d9", True),
        (f"training_metrics/{b.swarm_id}/d9/k9", f"training_metrics/{a.swarm_id}/d9/k9", False),
        (f"cluster-status/{b.node_id}", f"cluster-status/{b.node_id}", True),
        (f"node-status/{b.node_id}", f"node-status/{b.node_id}", True),
    ]
    for i, (source, target, retained) in enumerate(relays):
        payload = json.dumps({"status": "x", "n": i})
        watch = a.subscribe(target)
        time.sleep(0.5)
        b.publish(source, payload, retained=retained)
        watch.wait_for_line(re.escape(f"{target} {payload}"), stream="stdout", timeout=20)
        if retained:
            assert a.retained(target) == payload, target
        else:
            assert a.retained(target) != payload, target
        watch.stop()
    # A topic of another swarm is not bridged.
    watch = a.subscribe(f"status/{a.swarm_id}/d8/#")
    b.publish(f"status/{uuid.uuid4()}/d8/k8", '{"status":"other"}')
    time.sleep(2)
    assert not watch.stdout_lines

    # A second connection to the same peer is refused and changes nothing.
    before = a.connections()[b.node_id]
    again = a.call("POST", "/connections", {"ip": address_b, "name": "again", "port": 3001, "label": "L"})
    assert again.status == 400, again.body
    after = a.connections()[b.node_id]
    assert (after["name"], after["createdAt"], after["updatedAt"]) == (before["name"], before["createdAt"],
                                                                       before["updatedAt"])

    # B's broker goes away (B's agent starts it again): disconnected, then
    # verifying and connected once the client is back.
    mark = len(link_states.stdout_lines)
    broker = [pid for pid in children(b.proc.proc.pid) if comm(pid) == "mosquitto"]
    assert len(broker) == 1, children(b.proc.proc.pid)
    os.kill(broker[0], signal.SIGKILL)
    wait_status(link_states, "disconnected", after=mark)
    assert eventually(lambda: not a.connections()[b.node_id]["active"], timeout=10)
    wait_status(link_states, "verifying", after=mark, timeout=90)
    wait_status(link_states, "connected", after=mark, timeout=30)
    assert statuses(link_states)[mark:] == ["disconnected", "verifying", "connected"]
    assert eventually(lambda: a.connections()[b.node_id]["active"])

    # A restart of A, with a stored row that cannot be built ahead of B's,
    # loads B's connection all the same and the link comes back.
    a.stop()
    with a.db() as db:
        db.execute("CREATE TEMP TABLE keep AS SELECT * FROM connection WHERE node_id = ?", (b.node_id,))
        db.execute("DELETE FROM connection WHERE node_id = ?", (b.node_id,))
        db.execute("INSERT INTO connection (node_id, ip, name, port, public_key, swarm_id, version, local) "
                   "VALUES ('bad-row', '127.0.0.1', 'bad', 9, 'k', 's', 'v', 1)")
        db.execute("INSERT INTO connection SELECT * FROM keep")
    mark = len(link_states.stdout_lines)
    a.start()
    wait_status(link_states, "connected", after=mark, timeout=60)
    assert a.proc.lines_matching(r"cannot obtain connection")
    assert eventually(lambda: a.connections().get(b.node_id, {}).get("active"))
    assert "bad-row" not in a.connections()
    with a.db() as db:
        db.execute("DELETE FROM connection WHERE node_id = 'bad-row'")

    # Removal: the link ends with nothing of A left on B's broker; the last
    # state stays retained.
    assert broker_connections(host_a, address_b)
    mark = len(link_states.stdout_lines)
    removed = a.call("DELETE", f"/connections/{b.node_id}")
    assert removed.status == 204, removed.body
    assert b.node_id not in a.connections()
    assert eventually(lambda: not broker_connections(host_a, address_b), timeout=10), \
        broker_connections(host_a, address_b)
    time.sleep(3)
    assert link_states.stdout_lines[mark:] == []
    assert a.retained(f"connection-status/{b.node_id}") == '{"status": "connected"}'
    with a.db() as db:
        assert db.execute("SELECT count(*) FROM connection WHERE node_id = ?", (b.node_id,)).fetchone() == (0,)
    again = a.call("DELETE", f"/connections/{b.node_id}")
    assert again.status == 400
    assert again.json()["detail"] == f"cannot find connection for {b.node_id}"

    # Removing A's own connection drops it from the list until the next
    # start; its row stays.
    assert a.call("DELETE", f"/connections/{a.node_id}").status == 204
    assert a.connections() == {}
    with a.db() as db:
        assert db.execute("SELECT name FROM connection WHERE node_id = ?", (a.node_id,)).fetchone() == ("local",)
    a.stop()
    a.start()
    assert eventually(lambda: a.connections().get(a.node_id, {}).get("active"))


def test_another_agent_behind_the_stored_address_ends_the_link_as_invalid(network, installed_template, tmp_path):
    host_a, host_c = network("a"), network("c")
    address_a, address_c = host_a.address, host_c.address
    # A stand-in for a peer: a broker and an API whose /version names
    # another node than the one stored.
    conf = tmp_path / "mosquitto.conf"
    conf.write_text("listener 1883\nallow_anonymous true\npersistence false\n")
    broker = host_c.start(["mosquitto", "-c", str(conf), "-v"])
    broker.wait_for_line(r"Opening ipv4 listen socket on port 1883")
    # (The fake serves until its standard input ends.)
    api = host_c.start(["sh", "-c", 'sleep infinity | exec "$0" "$@"', "/usr/bin/python3", CONTROL_FAKE,
                        "--host", "0.0.0.0", "--port", "3001"])
    api.wait_for_line(r"PORT 3001", stream="stdout")

    data_a = tmp_path / "a"
    shutil.copytree(installed_template, data_a, symlinks=True)
    stored = str(uuid.uuid4())
    with sqlite3.connect(str(data_a / "control.sqlite"), timeout=10) as db:
        db.execute("INSERT INTO connection (node_id, ip, name, port, public_key, swarm_id, version, local) "
                   "VALUES (?, ?, 'c', 3001, 'k', 's', 'v', 0)", (stored, address_c))
    a = HostAgent(host_a, data_a, address_a)
    link_states = a.subscribe(f"connection-status/{stored}")
    a.proc.wait_for_line(r"node ID mismatch expected=%s got=%s" % (stored, FAKE_NODE_ID), timeout=60)
    assert eventually(lambda: a.retained(f"connection-status/{stored}") == '{"status": "invalid"}', timeout=10)
    time.sleep(20)
    assert len(a.proc.lines_matching(r"node ID mismatch")) == 1
    assert statuses(link_states) in (["invalid"], ["verifying", "invalid"])
    connection = a.connections()[stored]
    assert (connection["active"], connection["reconnect"]) == (False, False)
    assert not broker_connections(host_a, address_c)

    # The connection routes are in the API document, which stays valid.
    answer = a.call("GET", "/openapi.json")
    doc = json.loads(answer.body)
    operations = {(method, path): op["operationId"] for path, item in doc["paths"].items()
                  for method, op in item.items() if path.startswith("/connections")}
    assert {("get", "/connections"): "getConnections", ("post", "/connections"): "createConnection",
            ("delete", "/connections/{connectionId}"): "removeConnection"}.items() <= operations.items()
    assert "201" in doc["paths"]["/connections"]["post"]["responses"]
    target = tmp_path / "openapi.json"
    target.write_bytes(answer.body)
    ok, report = openapi_tools.validate(target)
    assert ok, report


def children(pid):
    out = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            out += [int(p) for p in f.read().split()]
    return out


def comm(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()
