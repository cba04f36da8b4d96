"""Working on a connected agent's clusters: two real agents on hosts of their
own; A's desktop client reaches B's clusters, computers, devices and
deployment maps through A's /connections/{B}/clusters routes, which call B's
environment routes for A's user. B's element runtime is left out and the test
plays B's manager (manager_standin); B's element registry is a storage fake
that offers nobody, so a canvas published to B brings its package from A."""
import base64
import json
import os
import subprocess
import sys
import uuid
import zipfile

import pytest

import harness
import netns_http
import netns_nodes
import openapi_tools
import runner_harness
import test_http_peer_connections as peers
from manager_standin import Call, Manager, Subscriber, one_deploy
from test_http_identity import DO, DU, compact, xid
from test_http_running import E, FIXTURES, V1, element_node

pytestmark = peers.pytestmark

# A's desktop-client user, unknown to B but for A's word.
U = "4b2e7c1d-5a6f-4e8d-9c0b-1a2b3c4d5e6f"
REGISTRY_PORT = 18141
# A stored connection whose peer never answers, so it is never verified.
SILENT = "0d6f1e2a-3b4c-4d5e-8f60-718293a4b5c6"


class Node(peers.HostAgent):
    """An agent on a host with its element runtime left out, its connection
    auto-approval as `env` says; it signs as its node for the manager
    stand-in."""

    def __init__(self, host, data_dir, env):
        self.env = env
        self.pid = host.pid
        node = json.loads((data_dir / "nodeInfo.json").read_text())
        self.node_pem = data_dir / "node.pem"
        subprocess.run(["openssl", "pkey", "-inform", "DER", "-out", str(self.node_pem)],
                       input=base64.b64decode(node["keypair"]["privateKey"]), check=True)
        super().__init__(host, data_dir, host.address)
        self.me = {"x-identity": xid(DU, DO, self.node_id, self.node_pem)}

    def start(self):
        self.proc = self.host.start([harness.AGENT], env={
            "QANTO_RUNTIME_DATADIR": str(self.data_dir), "HOME": str(self.data_dir),
            "QANTO_RUNTIME_DISABLE_ELEMENT_RUNTIME": "1", **self.env})
        harness.wait_until_started(self.proc, timeout=90)

    def call(self, method, path, body=None, headers=None, timeout=60):
        data = compact(body).encode() if body is not None else None
        headers = dict(headers or {})
        if data is not None:
            headers["Content-Type"] = "application/json"
        return netns_http.request(self.host.pid, method, path, data, headers, timeout=timeout)

    def rows(self, sql, args=()):
        with self.db() as db:
            return db.execute(sql, args).fetchall()


def ok(answer, status=200):
    assert answer.status == status, answer.body
    return answer.json() if answer.body else None


def without_schema(value):
    return {k: v for k, v in value.items() if k != "$schema"}


@pytest.fixture(scope="module")
def pair(installed_template, tmp_path_factory):
    """A (auto-approval on) with E imported, and B (auto-approval off) with a
    cluster of its own and a registry fake; no connection yet."""
    root = tmp_path_factory.mktemp("forwarding")
    with netns_nodes.Network() as net:
        host_a, host_b = net.add_host("a", private_run=True), net.add_host("b", private_run=True)
        registry = host_b.start(["sh", "-c", 'sleep 900 | exec "$0" "$1" --port "$2"', sys.executable,
                                 os.path.join(harness.SOURCE_DIR, "tests", "fakes", "storage_peer.py"),
                                 str(REGISTRY_PORT)])
        registry.wait_for_line(r"^PORT \d+", stream="stdout")
        data_b = root / "b"
        harness.prepare_data_dir(data_b)
        b = Node(host_b, data_b, {"QANTO_RUNTIME_REGISTRY_ADDRESS": f"http://127.0.0.1:{REGISTRY_PORT}"})
        data_a = runner_harness.installing_data_dir(installed_template, root / "a")
        a = Node(host_a, data_a, {"QANTO_RUNTIME_NODE_AUTO_APPROVE": "true"})
        package = root / "e1.zip"
        with zipfile.ZipFile(package, "w") as z:
            for name in ("publish.json", "main.py", "requirements.txt", "setup.py"):
                z.write(os.path.join(FIXTURES, "e1", name), name)
        ok(a.call("POST", "/admin/elements/import", {"arch": "any", "os": "any", "path": str(package)}), 204)
        a.user = {"x-identity": xid(U, DO, a.node_id, a.node_pem)}
        a.local = a.rows("select id from cluster where is_local = 1")[0][0]
        b.cluster = ok(b.call("POST", "/connections/clusters", {"name": "far", "description": "d"}, b.me))["id"]
        yield a, b


def connect(a, b):
    created = a.call("POST", "/connections", {"ip": b.address, "name": "b", "port": 3001, "label": "L"})
    ok(created, 201)
    assert peers.eventually(lambda: a.connections()[b.node_id]["active"]), a.connections()


@pytest.fixture(scope="module")
def approved(pair):
    """A with auto-approval off, connected to B with B's user's approval."""
    a, b = pair
    a.stop()
    with a.db() as db:
        db.execute("INSERT INTO connection (node_id, ip, name, port, public_key, swarm_id, version, local) "
                   "VALUES (?, '127.0.0.1', 'silent', 9, 'k', 's', 'v', 0)", (SILENT,))
    a.env = {}
    a.start()
    if b.node_id in a.connections():
        ok(a.call("DELETE", f"/connections/{b.node_id}"), 204)
    sub = Subscriber(b, f"connection-approval/{a.node_id}", wait=40)
    waiting = Call(a, "POST", "/connections", {"ip": b.address, "name": "b", "port": 3001, "label": "L"})
    assert [json.loads(p) for _, p in sub.messages()] == [{"action": "init", "label": "L", "nodeId": a.node_id}]
    ok(b.call("POST", "/connections/nodes/x/approvals/approve", {"nodeId": a.node_id, "label": "L"}), 204)
    ok(waiting.result(60), 201)
    assert peers.eventually(lambda: a.connections()[b.node_id]["active"]), a.connections()
    return a, b


def restart(node, **env):
    node.stop()
    node.env = env
    node.start()


def test_a_peer_that_never_approved_this_agent_refuses_its_calls_unless_it_approves_all(pair):
    a, b = pair
    connect(a, b)  # A's auto-approval: B was never asked
    try:
        refused = a.call("GET", f"/connections/{b.node_id}/clusters", headers=a.user)
        assert refused.status == 400, refused.body
        assert "request failed" in refused.json()["detail"] and "401" in refused.json()["detail"], refused.body
        assert b.rows("select count(*) from approved_peer") == [(0,)]

        # With B's auto-approval on, B trusts A's key at its first call.
        registry = b.env
        restart(b, **registry, QANTO_RUNTIME_NODE_AUTO_APPROVE="true")
        try:
            assert peers.eventually(lambda: a.connections()[b.node_id]["active"], timeout=60), a.connections()
            assert b.rows("select count(*) from approved_peer") == [(0,)]
            clusters = ok(a.call("GET", f"/connections/{b.node_id}/clusters", headers=a.user))
            assert b.cluster in [c["id"] for c in clusters]
            assert b.rows("select node_id, public_key from approved_peer") == \
                [(a.node_id, a.call("GET", "/version").json()["publicKey"])]
        finally:
            restart(b, **registry)
    finally:
        ok(a.call("DELETE", f"/connections/{b.node_id}"), 204)


def test_computers_devices_and_clusters_of_the_peer(approved):
    a, b = approved
    clusters = ok(a.call("GET", f"/connections/{b.node_id}/clusters", headers=a.user))
    assert {"id": b.cluster, "name": "far", "description": "d", "isLocal": False} in clusters
    assert not [c for c in clusters if c["isLocal"]]

    base = f"/connections/{b.node_id}/clusters/{b.cluster}"
    got = {}

    def computer(answer):
        got["pc"] = answer["id"]
        assert (answer["clusterId"], answer["userId"], answer["orgId"], answer["runtimeNodeId"]) == \
            (b.cluster, U, DO, b.node_id)

    # (method, path after the cluster or a function of what came back, body, status, check of the answer)
    steps = [
        ("PUT", "", {"name": "far2", "description": "d2"}, 200,
         lambda r: without_schema(r) == {"id": b.cluster, "name": "far2", "description": "d2", "isLocal": False}),
        ("POST", "/computers", {"friendlyName": "pc", "runtimeNodeId": b.node_id}, 201, computer),
        ("GET", "/computers", None, 200, lambda r: [c["id"] for c in r] == [got["pc"]]),
        ("GET", "/computers/unprovisioned", None, 200, lambda r: b.node_id not in [c["runtimeNodeId"] for c in r]),
        ("PATCH", lambda: f"/computers/{got['pc']}/rename", {"name": "pc2"}, 200, lambda r: r["friendlyName"] == "pc2"),
        ("POST", "/devices", lambda: {"friendlyName": "cam", "typeName": "camera", "subtypeName": "usb",
                                       "elementId": E, "elementVersion": "1.0.0",
                                       "settings": {"form": {"a": [1]}, "computerId": got["pc"]}}, 201,
         lambda r: got.update(dev=r["id"]) or (r["creatorId"], r["clusterId"], r["settings"]["form"]) ==
         (U, b.cluster, {"a": [1]})),
        ("GET", "/devices", None, 200, lambda r: [d["id"] for d in r] == [got["dev"]]),
        ("PATCH", lambda: f"/devices/{got['dev']}/rename", {"name": "cam2"}, 200,
         lambda r: r["friendlyName"] == "cam2"),
        ("DELETE", lambda: f"/devices/{got['dev']}", None, 204, lambda r: r is None),
        ("GET", "/devices", None, 200, lambda r: r == []),
        ("DELETE", lambda: f"/computers/{got['pc']}", None, 204, lambda r: r is None),
        ("GET", "/computers", None, 200, lambda r: r == []),
    ]
    for method, path, body, status, check in steps:
        path = path() if callable(path) else path
        body = body() if callable(body) else body
        answer = ok(a.call(method, base + path, body, a.user), status)
        assert check(answer) is not False, (method, path, answer)
    assert b.rows("select user_id, friendly_name, deleted from computer where id = ?", (got["pc"],)) == \
        [(U, "pc2", 1)]
    assert b.rows("select creator_id, friendly_name from device where id = ?", (got["dev"],)) == [(U, "cam2")]

    # Refusals of B come back as 400 with B's text.
    again = a.call("DELETE", f"{base}/computers/{got['pc']}", headers=a.user)
    assert again.status == 400 and "computer not found" in again.json()["detail"], again.body


def test_publishing_and_running_a_canvas_on_the_peer(approved):
    a, b = approved
    base = f"/connections/{b.node_id}/clusters/{b.cluster}"
    project = str(uuid.uuid4())
    ok(a.call("POST", "/projects", {"id": project, "name": "P"}, a.user), 201)
    drawing = {"name": "C", "frameMethod": "lossless", "properties": {"nodes": [element_node("n1")], "edges": []}}
    c = ok(a.call("POST", f"/projects/{project}/canvases", drawing, a.user), 201)["id"]
    version = ok(a.call("POST", f"/projects/{project}/canvases/{c}/version", dict(drawing, name="v1"), a.user),
                 201)["versionId"]
    assert not os.path.exists(b.data_dir / "elements" / "packages" / f"{V1}.zip")

    published = a.call("POST", f"{base}/projects/{project}/canvases/{c}/publish",
                       dict(drawing, canvasVersionId=version), a.user)
    assert (published.status, published.body) == (201, b""), published.body
    # B fetched E's package from A (nobody else has it) and stored the version.
    assert os.path.exists(b.data_dir / "elements" / "packages" / f"{V1}.zip")
    assert b.rows("select id from element where id = ?", (E,)) == [(E,)]
    assert b.rows("select canvas_id, creator_id from canvas_version where id = ?", (version,)) == [(c, U)]
    assert b.rows("select creator_id from project where id = ?", (project,)) == [(U,)]

    # The map runs n1 on B's node, a computer of the cluster.
    ok(a.call("POST", f"{base}/computers", {"friendlyName": "runner", "runtimeNodeId": b.node_id}, a.user), 201)
    manager = Manager(b, b.swarm_id)
    new_map = {"name": "m1", "description": "d", "canvasVersionId": version, "projectId": project,
               "mappings": [{"id": "n1", "element": {"nodeIds": [b.node_id], "method": "auto"}}]}
    sub = manager.deploys()
    call = Call(a, "POST", f"{base}/canvases/{c}/deploymentmaps", new_map, a.user)
    d = one_deploy(sub)["deploymentId"]
    assert manager.details(d, ["n1"]).status == 204
    created = ok(call.result(60), 201)
    m = created["deploymentMapId"]
    assert (created["runtimeDeploymentId"], list(created["details"])) == (d, ["n1"])
    assert b.rows("select deployer_id, cluster_id from deployment_map where id = ?", (m,)) == [(U, b.cluster)]

    summary = ok(a.call("GET", f"{base}/deploymentmaps/summary", headers=a.user))
    assert [(s["id"], s["name"], s["runtimeDeploymentId"]) for s in summary] == [(m, "m1", d)]
    detail = ok(a.call("GET", f"{base}/deploymentmaps/{m}/detail", headers=a.user))
    assert [k for k in detail if k != "$schema"] == ["DeploymentMap", "Canvas"]
    assert (detail["DeploymentMap"]["id"], detail["Canvas"]["versionId"]) == (m, version)
    def status():
        return ok(a.call("GET", f"{base}/deploymentmaps/{m}/status", headers=a.user))["status"]

    manager.status(d, "active")
    assert harness.wait_for(status, "active") == "active"

    sub = manager.deploys()
    call = Call(a, "POST", f"{base}/deploymentmaps/redeploy", {"deploymentMapIds": [m]}, a.user)
    d2 = one_deploy(sub)["deploymentId"]
    assert manager.details(d2, ["n1"]).status == 204
    assert [r["runtimeDeploymentId"] for r in ok(call.result(60), 201)] == [d2]

    manager.status(d2, "active")
    assert harness.wait_for(status, "active") == "active"
    stops = Subscriber(b, f"stop/swarm/{b.swarm_id}/{d2}")
    assert a.call("POST", f"{base}/deploymentmaps/stop", {"deploymentMapIds": [m]}, a.user).status == 204
    assert stops.messages() == [(f"stop/swarm/{b.swarm_id}/{d2}", "{}")]

    maps = ok(a.call("GET", f"{base}/canvases/{c}/deploymentmaps", headers=a.user))
    assert [x["id"] for x in maps] == [m]
    renamed = ok(a.call("PUT", f"{base}/canvases/{c}/deploymentmaps/{m}", {"name": "m2", "description": "d2"},
                        a.user))
    assert (renamed["name"], renamed["description"]) == ("m2", "d2")
    deleted = a.call("POST", f"{base}/canvases/{c}/delete-deploymentmaps", {"deploymentMapIds": [m]}, a.user)
    assert (deleted.status, deleted.body) == (204, b"")
    assert ok(a.call("GET", f"{base}/deploymentmaps/summary", headers=a.user)) == []


def test_unknown_and_local_connections(approved):
    a, b = approved
    unknown = [("GET", "/connections/nope/clusters", None),
               ("POST", "/connections/nope/clusters/x/computers", {"friendlyName": "pc", "runtimeNodeId": "n"}),
               ("POST", "/connections/nope/clusters/x/deploymentmaps/stop", {"deploymentMapIds": []})]
    for method, path, body in unknown:
        answer = a.call(method, path, body, a.user)
        assert (answer.status, answer.json()["detail"]) == (400, "cannot find connection: nope"), path
    assert SILENT in a.connections() and not a.connections()[SILENT]["active"]
    silent = a.call("GET", f"/connections/{SILENT}/clusters/x/devices", headers=a.user)
    assert (silent.status, silent.json()["detail"]) == (400, f"unable to connect: {SILENT} | connection not active")

    # The local connection is this agent's own API, its local cluster included.
    mine = ok(a.call("GET", f"/connections/{a.node_id}/clusters", headers=a.user))
    assert {"id": a.local, "isLocal": True} in [{"id": c["id"], "isLocal": c["isLocal"]} for c in mine]
    pc = ok(a.call("POST", f"/connections/{a.node_id}/clusters/{a.local}/computers",
                   {"friendlyName": "here", "runtimeNodeId": a.node_id}, a.user), 201)
    assert a.rows("select user_id, cluster_id from computer where id = ?", (pc["id"],)) == [(U, a.local)]


def test_the_document_lists_the_routes_on_a_connections_clusters(approved, tmp_path):
    a, _ = approved
    body = a.call("GET", "/openapi.json").body
    doc = json.loads(body)
    under = "/connections/{connectionId}/clusters"
    listed = {(method.upper(), path[len(under):], op["operationId"], tuple(op["tags"]))
              for path, item in doc["paths"].items() if path.startswith(under) for method, op in item.items()}
    c, m = "/{clusterId}", "/{clusterId}/deploymentmaps"
    assert listed == {
        ("GET", "", "getClusters", ("cluster",)), ("PUT", c, "updateCluster", ("cluster",)),
        ("GET", c + "/computers", "getComputers", ("computer",)),
        ("GET", c + "/computers/unprovisioned", "getUnprovisionedComputers", ("computer",)),
        ("POST", c + "/computers", "createComputer", ("computer",)),
        ("PATCH", c + "/computers/{computerId}/rename", "renameComputer", ("computer",)),
        ("DELETE", c + "/computers/{computerId}", "deleteComputer", ("computer",)),
        ("GET", c + "/devices", "getDevices", ("device",)), ("POST", c + "/devices", "createDevice", ("device",)),
        ("PATCH", c + "/devices/{deviceId}/rename", "renameDevice", ("device",)),
        ("DELETE", c + "/devices/{deviceId}", "deleteDevice", ("device",)),
        ("GET", m + "/summary", "getDeploymentMapsSummaries", ("deploymentMap",)),
        ("GET", m + "/{deploymentMapId}/detail", "getDeploymentMapDetail", ("deploymentMap",)),
        ("GET", m + "/{deploymentMapId}/status", "getDeploymentMapStatus", ("deploymentMap",)),
        ("POST", c + "/projects/{projectId}/canvases/{canvasId}/publish", "publishCanvas", ("deploymentMap",)),
        ("POST", c + "/canvases/{canvasId}/deploymentmaps", "createDeploymentMap", ("deploymentMap",)),
        ("POST", m + "/redeploy", "redeployDeploymentMaps", ("deploymentMap",)),
        ("POST", m + "/stop", "stopDeploymentMaps", ("deploymentMap",)),
        ("GET", c + "/canvases/{canvasId}/deploymentmaps", "getDeploymentMapsForCanvas", ("deploymentMap",)),
        ("PUT", c + "/canvases/{canvasId}/deploymentmaps/{deploymentMapId}", "renameDeploymentMap",
         ("deploymentMap",)),
        ("POST", c + "/canvases/{canvasId}/delete-deploymentmaps", "deleteDeploymentMaps", ("deploymentMap",)),
    }
    assert all("201" in doc["paths"][under + p][method.lower()]["responses"] for method, p, op, _ in listed
               if op in ("createComputer", "createDevice", "publishCanvas", "createDeploymentMap",
                         "redeployDeploymentMaps"))
    connection_ops = {op["operationId"] for path, item in doc["paths"].items()
                      if path.startswith("/connections") and not path.startswith(under) for op in item.values()}
    assert connection_ops == {"getConnections", "createConnection", "removeConnection", "discoverClusters",
                              "createCluster", "deleteCluster", "approveCluster", "denyCluster",
                              "cancelClusterApproval"}
    assert not [p for p in doc["paths"] if p.startswith("/environment")]
    target = tmp_path / "openapi.json"
    target.write_bytes(body)
    valid, report = openapi_tools.validate(target)
    assert valid, report
