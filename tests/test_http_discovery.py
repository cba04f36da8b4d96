"""Cluster discovery between two real agents over real mDNS: each agent runs
on a host of its own (a network and mount namespace with its own D-Bus and
Avahi daemon), the two hosts joined by a veth pair."""
import json
import os
import shutil
import time

import pytest

import harness
import netns_http
from test_broker_mdns import host_pair

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="network and mount namespaces need root"),
    pytest.mark.skipif(not all(shutil.which(p) for p in ("avahi-daemon", "dbus-daemon", "avahi-browse", "nsenter")),
                       reason="avahi-daemon, avahi-utils and dbus are needed"),
]


class HostAgent:
    """An agent on a host, on the default ports."""

    def __init__(self, host, data_dir):
        self.host = host
        self.proc = host.start([harness.AGENT], env={"QANTO_RUNTIME_DATADIR": str(data_dir), "HOME": str(data_dir)})
        harness.wait_until_started(self.proc, timeout=90)
        self.node_id = json.loads((data_dir / "nodeInfo.json").read_text())["nodeId"]

    def call(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        headers = {"Content-Type": "application/json"} if data is not None else {}
        return netns_http.request(self.host.pid, method, path, data, headers, timeout=timeout)


def advertised(host):
    """The resolved "_connection_api._tcp" entries that avahi-browse finds from the host."""
    r = host.run(["avahi-browse", "-p", "-t", "-r", "_connection_api._tcp"])
    assert r.returncode == 0, r.stderr
    return [line.split(";") for line in r.stdout.splitlines() if line.startswith("=")]


def eventually(fn, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.5)


@pytest.fixture
def agents(installed_template, tmp_path):
    with host_pair(tmp_path) as (a, b):
        data_a = tmp_path / "a"
        shutil.copytree(installed_template, data_a, symlinks=True)
        # B needs a node identity of its own.
        data_b = tmp_path / "b"
        harness.prepare_data_dir(data_b)
        yield HostAgent(a, data_a), HostAgent(b, data_b)


def test_an_agent_finds_the_other_agents_clusters(agents):
    a, b = agents
    lab = a.call("POST", "/connections/clusters", {"name": "lab", "description": "d"})
    assert lab.status == 200, lab.body
    lab = lab.json()
    # B advertises a cluster of its own, which its discovery leaves out.
    assert b.call("POST", "/connections/clusters", {"name": "own", "description": ""}).status == 200

    def a_entry():
        return [e for e in advertised(b.host) if e[6] == f"{a.host.name}.local" and e[2] == "IPv4"]

    entries = eventually(a_entry)
    assert len(entries) == 1, advertised(b.host)
    port, txt = entries[0][8], entries[0][9]
    assert port == "3001"
    records = sorted(r.strip('"') for r in txt.split(" "))
    assert records == sorted([f"CLUSTER_1_ID={lab['id']}", "CLUSTER_1_NAME=lab", "CLUSTER_1_DESCRIPTION=d",
                              f"CONNECTION_ID={a.node_id}", "RUNTIME_API_PORT=3001", "RUNTIME_MQTT_PORT=1883"])

    found = b.call("GET", "/connections/discover?timeout=2")
    assert found.status == 200, found.body
    assert found.json() == [{"ConnectionID": a.node_id, "ServerAddress": f"http://{a.host.address}:3001",
                             "BrokerAddress": f"mqtt://{a.host.address}:1883",
                             "Clusters": [{"id": lab["id"], "name": "lab", "description": "d", "isLocal": False}]}]
    assert b.call("GET", "/connections/discover?timeout=6").status == 422

    assert a.call("DELETE", f"/connections/clusters/{lab['id']}").status == 204
    assert eventually(lambda: not a_entry()), advertised(b.host)
