"""The environment routes on the real agent: clusters as other nodes see
them, computers and devices of a cluster, the cluster status on the broker,
the local clusters of the desktop-client routes, a restart over the stored
computers, and the discovery route's limit."""
import base64
import concurrent.futures
import http.client
import http.server
import json
import subprocess
import threading
import time
import uuid

import pytest

import harness
import netns_http
import openapi_tools
import test_http_identity as identity
from test_http_identity import xid

DU = "362f1edb-ff6f-4c21-bf9b-35f4cc67fea7"
DO = "69de8ae0-1088-4934-b9ca-b379543ee287"
AUTO_APPROVE = {"QANTO_RUNTIME_NODE_AUTO_APPROVE": "true"}


def node_key(path):
    """A fresh Ed25519 key: its PEM file and the stored form of its public half."""
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(path)], check=True)
    der = subprocess.run(["openssl", "pkey", "-in", str(path), "-pubout", "-outform", "DER"], check=True,
                         capture_output=True).stdout
    return base64.b64encode(der).decode()


class Agent(identity.Agent):
    """The identity tests' agent, with the ID of its local cluster."""

    def __init__(self, data_dir, processes, env=None):
        super().__init__(data_dir, processes, env)
        self.local = self.db("SELECT id FROM cluster WHERE is_local = 1")[0][0]

    def me(self, user=DU):
        return {"x-identity": xid(user, DO, self.node_id, self.node_pem)}

    def node_row(self, ip, hostname):
        node = str(uuid.uuid4())
        self.db("INSERT INTO swarm_node (id, organization_id, ip, hostname) VALUES (?, ?, ?, ?)",
                (node, DO, ip, hostname))
        return node


@pytest.fixture(scope="module")
def agent(installed_template, tmp_path_factory):
    with identity.running(installed_template, tmp_path_factory, "environment", Agent) as a:
        yield a


@pytest.fixture(scope="module")
def trusting(installed_template, tmp_path_factory):
    """An agent whose connection auto-approval is on."""
    with identity.running(installed_template, tmp_path_factory, "environment-auto",
                          lambda data, processes: Agent(data, processes, AUTO_APPROVE)) as a:
        yield a


def base(agent):
    return f"/environment/clusters/{agent.local}"


def test_clusters_as_the_calling_node_sees_them(agent, tmp_path):
    bare = agent.call("GET", "/environment/clusters")
    assert bare.status == 400 and bare.json()["detail"] == "cannot retrieve user from context", bare.body

    own = agent.call("GET", "/environment/clusters", headers=agent.me())
    assert own.status == 200, own.body
    assert {"id": agent.local, "name": "local", "description": "local cluster", "isLocal": True} in own.json()

    other_pem = tmp_path / "other.pem"
    other = str(uuid.uuid4())
    agent.db("INSERT INTO swarm_node (id, organization_id, public_key) VALUES (?, ?, ?)",
             (other, DO, node_key(other_pem)))
    theirs = agent.call("GET", "/environment/clusters", headers={"x-identity": xid(DU, DO, other, other_pem)})
    assert theirs.status == 200, theirs.body
    assert [c for c in theirs.json() if c["isLocal"]] == []


def test_an_approved_peer_is_known_by_the_key_it_was_approved_with(agent, tmp_path):
    peer = str(uuid.uuid4())
    first_pem, second_pem = tmp_path / "peer-1.pem", tmp_path / "peer-2.pem"
    first, second = node_key(first_pem), node_key(second_pem)
    assert agent.call("GET", "/environment/clusters", headers={"x-identity": xid(DU, DO, peer, first_pem)},
                      remote=True).status == 401
    agent.db("INSERT INTO approved_peer (node_id, public_key, label) VALUES (?, ?, ?)", (peer, first, "L"))
    cases = [(first_pem, 200), (second_pem, 401)]
    for pem, status in cases:
        answer = agent.call("GET", "/environment/clusters", headers={"x-identity": xid(DU, DO, peer, pem)},
                            remote=True)
        assert answer.status == status, (pem, answer.body)
    # A later approval replaces the key.
    agent.db("UPDATE approved_peer SET public_key = ? WHERE node_id = ?", (second, peer))
    for pem, status in [(first_pem, 401), (second_pem, 200)]:
        answer = agent.call("GET", "/environment/clusters", headers={"x-identity": xid(DU, DO, peer, pem)},
                            remote=True)
        assert answer.status == status, (pem, answer.body)


def presenting(peer, pem, key):
    """The headers of a remote agent's call: its identity signed with `pem`, and `key` as its public key."""
    headers = {"x-identity": xid(DU, DO, peer, pem)}
    if key is not None:
        headers["x-public-key"] = key
    return headers


def peer_keys(agent, peer):
    return agent.db("SELECT public_key, label FROM approved_peer WHERE node_id = ?", (peer,))


def test_with_auto_approval_an_unknown_peer_is_trusted_with_the_key_it_first_presents(trusting, tmp_path):
    peer = str(uuid.uuid4())
    first_pem, second_pem = tmp_path / "peer-1.pem", tmp_path / "peer-2.pem"
    first, second = node_key(first_pem), node_key(second_pem)
    # Before any key is taken: an identity the presented key does not verify,
    # a key that is none, and no key at all.
    for pem, key in [(second_pem, first), (first_pem, "bm90IGEga2V5"), (first_pem, None)]:
        answer = trusting.call("GET", "/environment/clusters", headers=presenting(peer, pem, key), remote=True)
        assert answer.status == 401, (pem, key, answer.body)
    assert peer_keys(trusting, peer) == []

    answer = trusting.call("GET", "/environment/clusters", headers=presenting(peer, first_pem, first), remote=True)
    assert answer.status == 200, answer.body
    assert [c for c in answer.json() if c["isLocal"]] == []
    assert peer_keys(trusting, peer) == [(first, "")]

    # From then on the node is known by that key: another one is not taken.
    cases = [(second_pem, second, 401), (second_pem, None, 401), (first_pem, None, 200), (first_pem, second, 200)]
    for pem, key, status in cases:
        answer = trusting.call("GET", "/environment/clusters", headers=presenting(peer, pem, key), remote=True)
        assert answer.status == status, (pem, key, answer.body)
    assert peer_keys(trusting, peer) == [(first, "")]


def test_a_connections_key_outranks_one_taken_at_first_use(trusting, tmp_path):
    """Someone who claimed a node's ID first is no longer trusted once this
    agent holds a connection to that node with the node's own key."""
    peer = str(uuid.uuid4())
    claimed_pem, real_pem = tmp_path / "claimed.pem", tmp_path / "real.pem"
    claimed, real = node_key(claimed_pem), node_key(real_pem)
    answer = trusting.call("GET", "/environment/clusters", headers=presenting(peer, claimed_pem, claimed), remote=True)
    assert answer.status == 200, answer.body
    trusting.db("INSERT INTO connection (node_id, ip, name, port, public_key, swarm_id, version, local) "
                "VALUES (?, '127.0.0.1', 'peer', 3001, ?, 's', 'v', 0)", (peer, real))
    for pem, status in [(real_pem, 200), (claimed_pem, 401)]:
        answer = trusting.call("GET", "/environment/clusters", headers=presenting(peer, pem, None), remote=True)
        assert answer.status == status, (pem, answer.body)


def test_a_connection_does_not_take_over_a_peer_approved_by_hand(trusting, tmp_path):
    """An agent that answers at an address with the ID of a peer approved
    under another key is refused; one whose key was only taken at first use
    gives way to the connection."""
    version = trusting.call("GET", "/version").json()

    class Claiming(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = (json.dumps(version) + "\n").encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = netns_http.in_netns(trusting.pid, lambda: http.server.ThreadingHTTPServer(("127.0.0.5", 0), Claiming))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        for label, status in [("by hand", 400), ("", 201)]:
            peer = str(uuid.uuid4())
            own_pem, other_pem = tmp_path / f"own{status}.pem", tmp_path / f"other{status}.pem"
            own, other = node_key(own_pem), node_key(other_pem)
            trusting.db("INSERT INTO approved_peer (node_id, public_key, label) VALUES (?, ?, ?)", (peer, own, label))
            version.update({"nodeId": peer, "publicKey": other})
            made = trusting.call("POST", "/connections", {"ip": "127.0.0.5", "name": "m", "port": server.server_port,
                                                          "label": "x"})
            assert made.status == status, (label, made.body)
            if status == 400:
                assert made.json()["detail"].endswith(f"claims the node ID {peer} of an approved peer under another key")
            kept = own_pem if status == 400 else other_pem
            for pem in (own_pem, other_pem):
                answer = trusting.call("GET", "/environment/clusters", headers=presenting(peer, pem, None), remote=True)
                assert answer.status == (200 if pem == kept else 401), (label, pem, answer.body)
    finally:
        server.shutdown()


def test_first_calls_made_at_once_with_one_key_all_stand(trusting, tmp_path):
    """A new peer's calls that reach the agent together, before any of them
    has stored the key they all present, are all trusted."""
    calls = 12

    def at_once(headers):
        conns = [http.client.HTTPConnection(identity.REMOTE, 3001, timeout=20, source_address=(identity.REMOTE, 0))
                 for _ in range(calls)]
        try:
            for conn in conns:
                conn.connect()
            for conn in conns:
                conn.request("GET", "/environment/clusters", headers=headers)
            statuses = []
            for conn in conns:
                answer = conn.getresponse()
                answer.read()
                statuses.append(answer.status)
            return statuses
        finally:
            for conn in conns:
                conn.close()

    for n in range(5):
        peer, pem = str(uuid.uuid4()), tmp_path / f"peer-{n}.pem"
        key = node_key(pem)
        assert netns_http.in_netns(trusting.pid, at_once, presenting(peer, pem, key)) == [200] * calls, n
        assert peer_keys(trusting, peer) == [(key, "")]


def test_only_the_asking_node_cancels_its_waiting_approval_query(agent, tmp_path):
    peer = str(uuid.uuid4())
    pem, other_pem = tmp_path / "asker.pem", tmp_path / "other.pem"
    key, other = node_key(pem), node_key(other_pem)
    body = {"nodeId": peer, "label": "L"}
    cancel_path = "/environment/connections/nodes/x/approvals/cancel"
    pool = concurrent.futures.ThreadPoolExecutor(1)
    waiting = pool.submit(agent.call, "POST", "/environment/connections/approvals/query", body,
                          presenting(peer, pem, key), True)
    # Signed as the asker, with a key of its own: refused once the query waits.
    deadline = time.monotonic() + 20
    while True:
        forged = agent.call("POST", cancel_path, body, presenting(peer, other_pem, other), remote=True)
        if "came with another key" in forged.body.decode() or time.monotonic() > deadline:
            break
    assert forged.status == 400 and "the approval query of " + peer + " came with another key" in forged.body.decode()
    stranger = agent.call("POST", cancel_path, body, None, remote=True)
    assert stranger.status == 400, stranger.body
    assert "cannot cancel the approval query: its identity does not name it with a key" in stranger.body.decode()
    assert not waiting.done()
    cancelled = agent.call("POST", cancel_path, body, presenting(peer, pem, key), remote=True)
    assert cancelled.status == 204, cancelled.body
    answer = waiting.result(timeout=30)
    assert answer.status == 400 and b"connection not approved" in answer.body


def test_without_auto_approval_a_presented_key_is_not_taken(agent, tmp_path):
    peer = str(uuid.uuid4())
    pem = tmp_path / "peer.pem"
    answer = agent.call("GET", "/environment/clusters", headers=presenting(peer, pem, node_key(pem)), remote=True)
    assert answer.status == 401, answer.body
    assert peer_keys(agent, peer) == []


def test_computers_of_a_cluster(agent):
    me = agent.me()
    made = agent.call("POST", base(agent) + "/computers", {"friendlyName": "me", "runtimeNodeId": agent.node_id}, me)
    assert made.status == 201, made.body
    pc = made.json()
    pc.pop("$schema")
    assert (pc["clusterId"], pc["userId"], pc["orgId"], pc["runtimeNodeId"]) == (agent.local, DU, DO, agent.node_id)

    no_ip = agent.node_row(None, "somewhere")
    refusals = [
        ("same name", {"friendlyName": "me", "runtimeNodeId": agent.node_id}, 400, "name already exists"),
        ("node without IP", {"friendlyName": "x", "runtimeNodeId": no_ip}, 400,
         "cannot create computer: runtime node hostname or ip is not set"),
        ("user in the body", {"friendlyName": "y", "runtimeNodeId": agent.node_id, "userId": DU}, 422, None),
    ]
    for name, body, status, detail in refusals:
        answer = agent.call("POST", base(agent) + "/computers", body, me)
        assert answer.status == status, (name, answer.body)
        if detail:
            assert answer.json()["detail"] == detail, name

    listed = agent.call("GET", base(agent) + "/computers", headers=me)
    assert listed.status == 200 and pc in listed.json(), listed.body
    unprovisioned = agent.call("GET", base(agent) + "/computers/unprovisioned", headers=me).json()
    assert {"runtimeNodeId": no_ip, "hostname": "somewhere", "ip": None} in unprovisioned
    assert agent.node_id not in [u["runtimeNodeId"] for u in unprovisioned]

    renames = [
        ("to its own name", base(agent), "me", "name already exists"),
        ("through an unknown cluster", f"/environment/clusters/{uuid.uuid4()}", "stolen",
         "cannot rename computer: cluster not found"),
    ]
    for name, path, new, detail in renames:
        answer = agent.call("POST", f"{path}/computers/{pc['id']}/rename", {"name": new}, me)
        assert answer.status == 400 and answer.json()["detail"] == detail, (name, answer.body)
    assert agent.db("SELECT friendly_name FROM computer WHERE id = ?", (pc["id"],)) == [("me",)]
    renamed = agent.call("POST", f"{base(agent)}/computers/{pc['id']}/rename", {"name": "mine"}, me)
    assert renamed.status == 200 and renamed.json()["friendlyName"] == "mine", renamed.body

    spare = agent.call("POST", base(agent) + "/computers", {"friendlyName": "spare", "runtimeNodeId": agent.node_id},
                       me).json()
    assert agent.call("POST", f"{base(agent)}/computers/{spare['id']}/delete", headers=me).status == 204
    again = agent.call("POST", f"{base(agent)}/computers/{spare['id']}/delete", headers=me)
    assert again.status == 400 and again.json()["detail"] == "cannot get computer: computer not found"
    assert spare["id"] not in [c["id"] for c in agent.call("GET", base(agent) + "/computers", headers=me).json()]


def test_devices_of_a_cluster(agent):
    me = agent.me()
    pc = agent.call("POST", base(agent) + "/computers", {"friendlyName": "cams", "runtimeNodeId": agent.node_id},
                    me).json()
    device = {"friendlyName": "front", "typeName": "camera", "subtypeName": "usb", "elementId": "el",
              "elementVersion": "1.0.0", "settings": {"form": {"a": [1, {"b": 2}]}, "computerId": "nope"}}
    missing = agent.call("POST", base(agent) + "/devices", device, me)
    assert missing.status == 400, missing.body
    assert missing.json()["detail"].startswith("cannot get computer: ")

    device["settings"]["computerId"] = pc["id"]
    made = agent.call("POST", base(agent) + "/devices", device, me)
    assert made.status == 201, made.body
    cam = made.json()
    assert cam["settings"] == {"form": {"a": [1, {"b": 2}]}, "computerId": pc["id"]}
    assert (cam["clusterId"], cam["creatorId"], cam["orgId"]) == (agent.local, DU, DO)
    assert cam["id"] in [d["id"] for d in agent.call("GET", base(agent) + "/devices", headers=me).json()]

    renamed = agent.call("POST", f"{base(agent)}/devices/{cam['id']}/rename", {"name": "back"}, me)
    assert renamed.status == 200 and renamed.json()["friendlyName"] == "back", renamed.body
    assert agent.call("POST", f"{base(agent)}/devices/{cam['id']}/delete", headers=me).status == 204
    assert cam["id"] not in [d["id"] for d in agent.call("GET", base(agent) + "/devices", headers=me).json()]


class StatusWatch:
    """The agent's cluster status as a subscriber sees it, retained first."""

    def __init__(self, agent):
        self.sub = harness.Process(["nsenter", f"--net=/proc/{agent.pid}/ns/net", "stdbuf", "-oL", "mosquitto_sub",
                                    "-V", "mqttv311", "-q", "2", "-t", f"cluster-status/{agent.node_id}"], netns=False)
        agent.processes.append(self.sub)
        self.seen = 0

    def wait_for(self, want, timeout=20):
        """Waits for a publication equal to `want`; returns it."""
        got = []
        while True:
            line = self.sub.wait_for_line(r"^\{", timeout=timeout, stream="stdout", after=self.seen)
            self.seen = self.sub.stdout_lines.index(line, self.seen) + 1
            got.append(json.loads(line))
            if got[-1] == want:
                return got[-1]
            assert len(got) < 50, got


def counts(agent, me):
    return {"deviceCount": len(agent.call("GET", base(agent) + "/devices", headers=me).json()),
            "computerCount": len(agent.call("GET", base(agent) + "/computers", headers=me).json())}


def test_local_clusters_and_their_published_status(agent):
    me = agent.me()
    watch = StatusWatch(agent)
    local = counts(agent, me)
    watch.wait_for({agent.local: local})

    pc = agent.call("POST", base(agent) + "/computers", {"friendlyName": "status", "runtimeNodeId": agent.node_id},
                    me).json()
    local["computerCount"] += 1
    watch.wait_for({agent.local: local})

    made = agent.call("POST", "/connections/clusters", {"name": "lab", "description": "d"}, me)
    assert made.status == 200, made.body
    lab = made.json()
    assert (lab["name"], lab["description"], lab["isLocal"]) == ("lab", "d", False)
    watch.wait_for({agent.local: local, lab["id"]: {"deviceCount": 0, "computerCount": 0}})
    assert lab["id"] in [c["id"] for c in agent.call("GET", "/environment/clusters", headers=me).json()]

    # A computer of the local cluster is not renamed through the lab's path.
    stolen = agent.call("POST", f"/environment/clusters/{lab['id']}/computers/{pc['id']}/rename", {"name": "x"}, me)
    assert stolen.status == 400 and stolen.json()["detail"] == "cannot rename computer: cluster not found"
    assert agent.db("SELECT friendly_name FROM computer WHERE id = ?", (pc["id"],)) == [("status",)]

    in_lab = agent.call("POST", f"/environment/clusters/{lab['id']}/computers",
                        {"friendlyName": "status", "runtimeNodeId": agent.node_id}, me)
    assert in_lab.status == 201, in_lab.body
    watch.wait_for({agent.local: local, lab["id"]: {"deviceCount": 0, "computerCount": 1}})

    assert agent.call("DELETE", f"/connections/clusters/{lab['id']}", headers=me).status == 204
    watch.wait_for({agent.local: local})
    assert lab["id"] not in [c["id"] for c in agent.call("GET", "/environment/clusters", headers=me).json()]
    assert agent.call("GET", f"/environment/clusters/{lab['id']}/computers", headers=me).json() == []
    assert agent.call("DELETE", f"/connections/clusters/{uuid.uuid4()}", headers=me).status == 204

    refused = agent.call("DELETE", f"/connections/clusters/{agent.local}", headers=me)
    assert refused.status == 400, refused.body
    assert pc["id"] in [c["id"] for c in agent.call("GET", base(agent) + "/computers", headers=me).json()]


def test_discovery_takes_at_most_five_seconds(agent):
    too_long = agent.call("GET", "/connections/discover?timeout=6")
    assert too_long.status == 422, too_long.body


def test_the_document_leaves_the_environment_routes_out(agent, tmp_path):
    doc = agent.call("GET", "/openapi.json").json()
    assert [p for p in doc["paths"] if p.startswith("/environment")] == []
    assert {"/connections/clusters", "/connections/clusters/{clusterId}", "/connections/discover"} <= set(doc["paths"])
    target = tmp_path / "openapi.json"
    target.write_bytes(agent.call("GET", "/openapi.json").body)
    ok, report = openapi_tools.validate(target)
    assert ok, report


def test_a_restart_serves_the_stored_computers(installed_data_dir, processes):
    agent = Agent(installed_data_dir, processes)
    me = agent.me()
    lost = agent.node_row("10.0.0.9", "lost")
    for name, node in (("here", agent.node_id), ("gone", lost)):
        made = agent.call("POST", base(agent) + "/computers", {"friendlyName": name, "runtimeNodeId": node}, me)
        assert made.status == 201, made.body
    before = sorted(c["friendlyName"] for c in agent.call("GET", base(agent) + "/computers", headers=me).json())

    agent.proc.stop()
    agent.db("UPDATE swarm_node SET ip = NULL WHERE id = ?", (lost,))
    agent.start()
    after = agent.call("GET", base(agent) + "/computers", headers=me).json()
    assert sorted(c["friendlyName"] for c in after) == before == ["gone", "here"]
    assert [c["ip"] for c in after if c["friendlyName"] == "gone"] == [""]
    assert agent.proc.lines_matching(f"WARN provisioned computer has no hostname or IP address.*node={lost}")
