"""Joining another agent's swarm through the agent API, with the real runtime on both sides: each agent on a host of
its own (a network and mount namespace with its own D-Bus and Avahi daemon), the two hosts joined by a veth pair. A
asks B to take it as a node (B approving at once, or by a person's decision), connects to B's broker, lists and
leaves the connection; A finds B by mDNS."""
import json
import os
import shutil
import threading
import time

import pytest

import harness
import netns_http
from test_broker_mdns import host_pair
from test_http_identity import DO, compact

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="network and mount namespaces need root"),
    pytest.mark.skipif(not all(shutil.which(p) for p in ("avahi-daemon", "dbus-daemon", "avahi-browse", "nsenter")),
                       reason="avahi-daemon, avahi-utils and dbus are needed"),
]


class HostAgent:
    """An agent on a host, on the default ports, managing its own swarm."""

    def __init__(self, host, data_dir, env=None):
        self.host = host
        self.address = host.address
        self.data_dir = data_dir
        self.proc = host.start([harness.AGENT], env={"QANTO_RUNTIME_DATADIR": str(data_dir), "HOME": str(data_dir),
                                                     **(env or {})})
        harness.wait_until_started(self.proc, timeout=90)
        self.proc.wait_for_line(r"Verified as Manager", timeout=60)
        self.node_id = json.loads((data_dir / "nodeInfo.json").read_text())["nodeId"]
        self.swarm_id = self.call("GET", "/version").json()["swarmId"]

    def call(self, method, path, body=None, timeout=60):
        data = compact(body).encode() if body is not None else None
        headers = {"Content-Type": "application/json"} if data is not None else {}
        return netns_http.request(self.host.pid, method, path, data, headers, timeout=timeout)

    def saved(self):
        return json.loads((self.data_dir / "agentInfo.json").read_text())["connections"]

    def nodes(self):
        answer = self.call("GET", f"/control/swarms/{self.swarm_id}/nodes")
        assert answer.status == 200, answer.body
        return {n["id"]: n for n in answer.json()}


class Join:
    """A's join of B, running in a thread of its own."""

    def __init__(self, a, b):
        self.request = {"serverAddress": f"http://{b.address}:3001", "brokerAddress": f"mqtt://{b.address}:1883",
                        "friendlyName": "b"}
        self.answer = None
        self.thread = threading.Thread(target=self._run, args=(a,), daemon=True)
        self.thread.start()

    def _run(self, a):
        self.answer = a.call("POST", "/agentapi/servers", self.request, timeout=90)

    def result(self, timeout=90):
        self.thread.join(timeout)
        assert self.answer is not None
        return self.answer


@pytest.fixture(scope="module")
def second_template(tmp_path_factory):
    """A data directory with a node identity other than the installed template's."""
    data = tmp_path_factory.mktemp("second") / "data"
    harness.prepare_data_dir(data)
    return data


@pytest.fixture
def hosts(tmp_path):
    with host_pair(tmp_path) as pair:
        yield pair


def start_pair(hosts, installed_template, second_template, tmp_path, b_env):
    data_a, data_b = tmp_path / "a", tmp_path / "b"
    shutil.copytree(installed_template, data_a, symlinks=True)
    shutil.copytree(second_template, data_b, symlinks=True)
    return HostAgent(hosts[0], data_a), HostAgent(hosts[1], data_b, b_env)


@pytest.fixture
def auto_pair(hosts, installed_template, second_template, tmp_path):
    return start_pair(hosts, installed_template, second_template, tmp_path,
                      {"QANTO_RUNTIME_CONNECTION_AUTO_APPROVE": "true"})


@pytest.fixture
def pair(hosts, installed_template, second_template, tmp_path):
    return start_pair(hosts, installed_template, second_template, tmp_path, {})


def b_entries(a, b):
    return [c for c in a.saved() if c["serverAddress"] == f"http://{b.address}:3001"]


def test_a_join_registers_the_node_connects_once_and_is_left(auto_pair):
    a, b = auto_pair
    join_b = Join(a, b)
    answer = join_b.result()
    assert answer.status == 204, answer.body
    assert b_entries(a, b) == [{"organizationId": DO, "serverAddress": f"http://{b.address}:3001",
                                "brokerAddress": f"mqtt://{b.address}:1883", "friendlyName": "b"}]
    a.proc.wait_for_line(rf"Verified as Node swarm={b.swarm_id}", timeout=30)
    node = b.nodes()[a.node_id]
    assert (node["type"], node["ip"]) == ("worker", a.address)

    again = Join(a, b).result()
    assert again.status == 204, again.body
    a.proc.wait_for_line(rf"Already connected to server address=http://{b.address}:3001", timeout=5)
    assert len(b_entries(a, b)) == 1
    assert len(a.proc.lines_matching(r"Connecting to server")) == 1

    servers = a.call("GET", "/agentapi/servers").json()
    live = [s for s in servers if s["serverAddress"] == f"http://{b.address}:3001"]
    assert [(s["swarmID"], s["isManager"], s["connected"]) for s in live] == [(b.swarm_id, False, True)]

    left = a.call("DELETE", f"/agentapi/servers/{b.swarm_id}")
    assert left.status == 204, left.body
    assert b_entries(a, b) == []
    assert [s for s in a.call("GET", "/agentapi/servers").json() if b.address in s["serverAddress"]] == []
    # The agent's own connection stays.
    assert [s["swarmID"] for s in a.call("GET", "/agentapi/servers").json()] == [a.swarm_id]


def test_managers_are_found_by_mdns(auto_pair):
    a, b = auto_pair
    deadline = time.monotonic() + 30
    while True:
        answer = a.call("GET", "/agentapi/discover?timeout=2")
        assert answer.status == 200, answer.body
        found = answer.json()
        if found or time.monotonic() > deadline:
            break
    assert [(m["serverAddress"], m["brokerAddress"], m["nodeId"]) for m in found] == [
        (f"http://{b.address}:3001", f"mqtt://{b.address}:1883", b.node_id)]
    assert set(found[0]) == {"host", "hostname", "serverAddress", "brokerAddress", "nodeId"}
    assert a.node_id not in [m["nodeId"] for m in found]

    # Without a time-out the search takes five seconds.
    started = time.monotonic()
    answer = a.call("GET", "/agentapi/discover")
    took = time.monotonic() - started
    assert answer.status == 200, answer.body
    assert 4.5 <= took <= 9, took


def decide(b, node_id, decision, timeout=30):
    """Sends the manager's decision once A's pre-registration waits for it."""
    deadline = time.monotonic() + timeout
    while True:
        answer = b.call("POST", f"/control/swarms/{b.swarm_id}/nodes/{node_id}/{decision}")
        if answer.status == 204 or time.monotonic() > deadline:
            return answer
        time.sleep(0.2)


def test_a_join_waits_for_the_managers_decision(pair):
    a, b = pair
    saved = a.saved()
    denied = Join(a, b)
    assert decide(b, a.node_id, "deny").status == 204
    answer = denied.result()
    assert answer.status == 400, answer.body
    assert "node not approved" in answer.json()["detail"], answer.body
    assert a.saved() == saved
    assert a.node_id not in b.nodes()

    approved = Join(a, b)
    # The join is held while B waits for a person.
    time.sleep(1)
    assert approved.answer is None
    assert decide(b, a.node_id, "approve").status == 204
    answer = approved.result()
    assert answer.status == 204, answer.body
    assert len(b_entries(a, b)) == 1
    a.proc.wait_for_line(rf"Verified as Node swarm={b.swarm_id}", timeout=30)
    assert b.nodes()[a.node_id]["type"] == "worker"
