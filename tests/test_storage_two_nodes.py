"""The peer file store across two network namespaces joined by a veth pair
(tests/netns_nodes.py):
a node that lacks a package finds it through the agent's provider index and
fetches it from the agent's fetch route; a transfer cut off part-way leaves
nothing behind."""
import json
import os
import subprocess
import sys
import uuid

import pytest

import harness
import netns_http
import netns_nodes

PROBE = harness.program("agent", "internal", "storage", "probe", "storage-probe")
SWARM = "swarm-e2e"

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the namespaces and the veth pair need root")


def probe(ns_pid, data_dir, manager, address, package_id, env=None):
    (data_dir / "elements" / "packages").mkdir(parents=True, exist_ok=True)
    argv = ["nsenter", "-t", str(ns_pid), "-n", PROBE, str(data_dir), "node-b", SWARM, manager, address, package_id]
    return subprocess.run(argv, capture_output=True, text=True, timeout=60, env={**os.environ, **(env or {})})


@pytest.fixture
def holder():
    """A second network namespace."""
    host = netns_nodes.Host(f"qanto-{netns_nodes.run_tag()}-b")
    yield host
    host.close()


def test_second_node_fetches_through_the_index(agent, holder, tmp_path, installed_data_dir):
    package_id = str(uuid.uuid4())
    content = os.urandom(2_000_000)
    data_a = installed_data_dir
    (data_a / "elements" / "packages").mkdir(parents=True, exist_ok=True)
    (data_a / "elements" / "packages" / f"{package_id}.zip").write_bytes(content)
    a = agent(data_dir=data_a)
    a.wait_for_line(r"INFO webserver listening", timeout=90)
    a.wait_for_line(r"INFO Packages updated", timeout=90)
    addresses = netns_nodes.veth(a.proc.pid, holder.pid, netns_nodes.SUBNET)

    # The agent's own announcement, as its connection to itself makes it.
    version = netns_http.request(a.proc.pid, "GET", "/version").json()
    me = {"swarmId": SWARM, "nodeId": version["nodeId"], "publicKey": version["publicKey"],
          "requestId": str(uuid.uuid4())}
    r = netns_http.request(a.proc.pid, "POST", f"/storage/track/package/{package_id}", body=json.dumps(me))
    assert r.status == 204

    data_b = tmp_path / "b"
    done = probe(holder.pid, data_b, f"http://{addresses[0]}:3001", addresses[0], package_id)
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"providers n=1 first={version['nodeId']}" in done.stdout
    assert done.stdout.splitlines()[-1] == "exists=true"
    assert (data_b / "elements" / "packages" / f"{package_id}.zip").read_bytes() == content

    # The second node announced its copy to the index.
    found = netns_http.request(a.proc.pid, "GET", f"/storage/find/package/{package_id}").json()
    assert sorted(p["nodeId"] for p in found["providers"]) == sorted([version["nodeId"], "node-b"])


def test_cut_off_transfer_leaves_nothing(holder, tmp_path):
    # A provider that announces the whole file and sends part of it.
    # The fake runs until its standard input closes: a pipe kept open by sleep.
    script = os.path.join(harness.SOURCE_DIR, "tests", "fakes", "storage_peer.py")
    fake = holder.start(["sh", "-c", 'sleep 600 | exec "$0" "$1"', sys.executable, script])
    port = int(fake.wait_for_line(r"^PORT \d+", stream="stdout").split()[1])
    base = f"http://127.0.0.1:{port}"
    provider = {"swarmId": SWARM, "nodeId": "node-f", "publicKey": "k", "requestId": str(uuid.uuid4())}

    def control(path, spec):
        netns_http.request(holder.pid, "POST", path, body=json.dumps(spec), port=port)

    control("/__fake/respond", {"method": "GET", "path": "/storage/find/package/p-cut", "status": 200,
                                "body": {"success": True, "providers": [provider]}})
    control("/__fake/fault", {"method": "GET", "path": "/storage/fetch/package/p-cut", "cut": 50_000})

    data_b = tmp_path / "b"
    done = probe(holder.pid, data_b, base, "127.0.0.1", "p-cut", env={"QANTO_RUNTIME_PORT": str(port)})
    assert done.returncode == 3, done.stdout + done.stderr
    assert "fetch failed" in done.stdout
    assert done.stdout.splitlines()[-1] == "exists=false"
    assert os.listdir(data_b / "elements" / "packages") == []
