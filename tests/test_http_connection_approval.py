"""Connection approval between real agents on hosts of their own: agent A
asks to connect to agent B, B announces the waiting query on its broker and
holds it until B's user approves or denies it, A cancels it or its 30 s run
out; B then trusts A with the key A presented."""
import concurrent.futures
import json
import shutil
import sqlite3
import time

import pytest

import harness
import test_http_peer_connections as peers

pytestmark = peers.pytestmark
network = peers.network


class Agent(peers.HostAgent):
    """A host's agent with connection auto-approval off."""

    def start(self):
        self.proc = self.host.start([harness.AGENT], env={"QANTO_RUNTIME_DATADIR": str(self.data_dir),
                                                          "HOME": str(self.data_dir)})
        harness.wait_until_started(self.proc, timeout=90)

    def announcements(self, node):
        sub = self.subscribe(f"connection-approval/{node}")
        time.sleep(0.5)
        return sub

    def approved_peers(self):
        with sqlite3.connect(str(self.data_dir / "control.sqlite"), timeout=10) as conn:
            return conn.execute("SELECT node_id, public_key, label FROM approved_peer").fetchall()


def announced(sub, count, timeout=40):
    sub.wait_for_line(r"^connection-approval/", timeout=timeout, stream="stdout", after=count - 1)
    return [json.loads(line.split(" ", 1)[1]) for line in sub.stdout_lines if " " in line]


@pytest.fixture
def agents(network, installed_template, tmp_path):
    host_a, host_b = network("a"), network("b")
    data_a, data_b = tmp_path / "a", tmp_path / "b"
    shutil.copytree(installed_template, data_a, symlinks=True)
    harness.prepare_data_dir(data_b)
    return Agent(host_a, data_a, host_a.address), Agent(host_b, data_b, host_b.address)


def test_the_peers_user_decides_on_the_connection(agents):
    a, b = agents
    sub = b.announcements(a.node_id)
    pool = concurrent.futures.ThreadPoolExecutor(2)
    new = {"ip": b.address, "name": "b", "port": 3001, "label": "L"}

    def create():
        return pool.submit(a.call, "POST", "/connections", new, 60)

    def decide(action, node=None):
        return b.call("POST", f"/connections/nodes/x/approvals/{action}", {"nodeId": node or a.node_id, "label": "L"})

    # No query waits: the decision is refused.
    nobody = decide("approve")
    assert nobody.status == 500 and f"no pending approval for {a.node_id}" in nobody.body.decode(), nobody.body

    # Denied: A stores nothing.
    waiting = create()
    assert announced(sub, 1)[-1] == {"action": "init", "label": "L", "nodeId": a.node_id}
    assert decide("deny").status == 204
    denied = waiting.result()
    assert denied.status == 400 and "connection not approved" in denied.body.decode(), denied.body
    assert b.node_id not in a.connections()

    # Cancelled by A while it waits; a second query meanwhile is refused.
    waiting = create()
    announced(sub, 2)
    second = a.call("POST", "/connections", new)
    assert second.status == 400 and "connection approval already in waiting" in second.body.decode(), second.body
    cancelled = a.call("POST", f"/connections/nodes/{b.node_id}/approvals/cancel", new)
    assert cancelled.status == 204, cancelled.body
    assert announced(sub, 3)[-1] == {"action": "cancel", "label": "L", "nodeId": a.node_id}
    assert waiting.result().status == 400
    assert b.approved_peers() == []

    # Approved: A stores the connection and B trusts A's key.
    waiting = create()
    announced(sub, 4)
    assert decide("approve").status == 204
    again = decide("approve")
    assert again.status == 500, again.body
    created = waiting.result()
    assert created.status == 201, created.body
    assert created.json()["nodeId"] == b.node_id
    assert b.approved_peers() == [(a.node_id, a.call("GET", "/version").json()["publicKey"], "L")]
    assert [m["action"] for m in announced(sub, 4)] == ["init", "init", "cancel", "init"]


def test_a_query_nobody_answers_times_out(agents):
    a, b = agents
    sub = b.announcements(a.node_id)
    answer = a.call("POST", "/connections", {"ip": b.address, "name": "b", "port": 3001, "label": "L"}, timeout=60)
    assert answer.status == 400, answer.body
    assert f"approval timeout for node {a.node_id} with label L" in answer.body.decode()
    assert [m["action"] for m in announced(sub, 2)] == ["init", "timeout"]
    assert b.node_id not in a.connections()
