"""The control routes on the real agent: the signed node-to-node routes under
/agent (registration, verification, element details and variants, the
manager and node details), their plain-text error answers, and the process
metrics on /metrics."""
import base64
import hashlib
import json
import subprocess
import sys
import tempfile
import uuid

import pytest

import netns_http
import openapi_tools
from manager_standin import Subscriber
from test_http_identity import DO, REMOTE, compact, running, sign, xid

OTHER_ORG = "7c1f6a52-3a8e-4d0e-9d6b-0a6f3f0e1c11"


@pytest.fixture(scope="module")
def agent(installed_template, tmp_path_factory):
    with running(installed_template, tmp_path_factory, "control") as a:
        a.swarm_id = a.call("GET", "/version").json()["swarmId"]
        a.public_key = json.loads((a.data_dir / "nodeInfo.json").read_text())["keypair"]["publicKey"]
        yield a


def sign_raw_digest(body, key_file):
    """A signature over the 32 digest bytes instead of their hex text."""
    with tempfile.NamedTemporaryFile("wb", suffix=".bin") as digest:
        digest.write(hashlib.sha256(body.encode()).digest())
        digest.flush()
        signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", str(key_file), "-rawin", "-in", digest.name],
                                   check=True, capture_output=True).stdout
    return base64.b64encode(signature).decode()


def new_key(directory, name):
    """An Ed25519 key made by openssl and its public key text."""
    pem = directory / f"{name}.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(pem)], check=True, capture_output=True)
    der = subprocess.run(["openssl", "pkey", "-in", str(pem), "-pubout", "-outform", "DER"], check=True,
                         capture_output=True).stdout
    return pem, base64.b64encode(der).decode()


def post(agent, path, body, key=None, signature=None, remote=False):
    text = body if isinstance(body, str) else compact(body)
    headers = {"Content-Type": "application/json"}
    if signature is None and key is not None:
        signature = sign(text, key)
    if signature is not None:
        headers["x-signature"] = signature
    if remote:
        return netns_http.request(agent.pid, "POST", path, text.encode(), headers, host=REMOTE, source=REMOTE)
    return netns_http.request(agent.pid, "POST", path, text.encode(), headers)


def message(answer):
    assert answer.header("Content-Type") == "text/plain; charset=utf-8", answer.headers
    assert answer.header("X-Content-Type-Options") == "nosniff"
    assert answer.body.endswith(b"\n")
    return json.loads(answer.body)["message"]


def address_of(agent, node):
    return agent.db("select ip, hostname from swarm_node where id = ?", (node,))[0]


def test_verify_checks_the_signature_and_the_organisation(agent, worker):
    # The agent's own runtime verifies this node at start, so the stored
    # address is watched on the worker.
    node, pem, _ = worker
    body = {"organizationId": DO, "nodeIp": "10.1.2.3", "nodeHostname": "h1", "nodeId": node}
    text = compact(body)
    before = address_of(agent, node)

    unsigned = post(agent, "/agent/nodes/verify", text)
    assert unsigned.status == 400
    assert message(unsigned) == "cannot validate: cannot verify signature: invalid signature"
    assert unsigned.body == b'{"message":"cannot validate: cannot verify signature: invalid signature"}\n'
    spaced = post(agent, "/agent/nodes/verify", text + " ", signature=sign(text, pem))
    assert (spaced.status, message(spaced)) == (400, "cannot validate: cannot verify signature: invalid signature")
    by_other_key = post(agent, "/agent/nodes/verify", text, key=agent.node_pem)
    assert message(by_other_key) == "cannot validate: cannot verify signature: invalid signature"
    not_base64 = post(agent, "/agent/nodes/verify", text, signature="***")
    assert message(not_base64).startswith("cannot validate: cannot verify signature: cannot verify request: ")
    other_org = compact({**body, "organizationId": OTHER_ORG})
    refused = post(agent, "/agent/nodes/verify", other_org, key=pem)
    assert (refused.status, message(refused)) == (400, "node not part of requested organization")
    unknown = compact({**body, "nodeId": str(uuid.uuid4())})
    lost = post(agent, "/agent/nodes/verify", unknown, key=pem)
    assert lost.status == 400 and message(lost).startswith("cannot validate: cannot find node: ")
    assert address_of(agent, node) == before

    assert agent.call("GET", "/agent/nodes/verify").status == 405
    assert agent.call("GET", "/agent/nowhere").status == 404

    for signature in (sign(text, pem), sign_raw_digest(text, pem)):
        good = post(agent, "/agent/nodes/verify", text, signature=signature)
        assert good.status == 200, good.body
        assert good.header("Content-Type") == "application/json" and good.body.endswith(b"\n")
        assert good.json() == {"swarmId": agent.swarm_id, "managerIp": good.json()["managerIp"], "isManager": False}
        assert list(good.json()) == ["swarmId", "managerIp", "isManager"]
    assert address_of(agent, node) == ("10.1.2.3", "h1")

    # The body, not its keys' spelling, is signed: names match in any case
    # and what follows the first value is not read.
    loose = compact({"ORGANIZATIONID": DO, "nodeIP": "10.1.2.4", "nodehostname": "h2", "NodeId": node,
                     "extra": 1}) + " trailing"
    assert post(agent, "/agent/nodes/verify", loose, key=pem).status == 200
    assert address_of(agent, node) == ("10.1.2.4", "h2")

    own = compact({**body, "nodeId": agent.node_id})
    manager = post(agent, "/agent/nodes/verify", own, key=agent.node_pem)
    assert manager.status == 200, manager.body
    assert (manager.json()["swarmId"], manager.json()["isManager"]) == (agent.swarm_id, True)


def test_a_body_over_the_listeners_limit_fails_while_being_read(agent):
    big = compact({"nodeId": agent.node_id, "pad": "x" * (10 * 1024 * 1024)})
    answer = post(agent, "/agent/nodes/manager", big)
    assert (answer.status, message(answer)) == (400, "cannot validate: http: request body too large")


def preregister(agent, code, org=DO):
    node = str(uuid.uuid4())
    agent.db("insert into swarm_node (id, organization_id, registration_code, swarm_id) values (?, ?, ?, ?)",
             (node, org, code, agent.swarm_id if org == DO else None))
    return node


@pytest.fixture(scope="module")
def worker(agent, tmp_path_factory):
    """A node registered with a pre-registration code and its own key."""
    keys = tmp_path_factory.mktemp("keys")
    pem, public = new_key(keys, "worker")
    other_pem, _ = new_key(keys, "other")
    node = preregister(agent, "a-b-c")
    body = compact({"publicKey": public, "ip": "10.0.0.7", "hostname": "w", "registrationCode": "a-b-c"})

    forged = post(agent, "/agent/nodes", body, key=other_pem)
    assert (forged.status, message(forged)) == (400, "invalid signature")
    assert agent.db("select public_key, ip from swarm_node where id = ?", (node,)) == [(None, None)]
    unknown = post(agent, "/agent/nodes", body.replace("a-b-c", "x-y-z"), key=pem)
    assert unknown.status == 400 and message(unknown).startswith("cannot complete node registration: ")
    not_json = post(agent, "/agent/nodes", "{", key=pem)
    assert not_json.status == 400 and message(not_json).startswith("cannot decode body: ")

    registered = post(agent, "/agent/nodes", body, key=pem)
    assert registered.status == 200, registered.body
    assert registered.json() == {"id": node, "organizationId": DO, "swarmId": agent.swarm_id, "isManager": False}
    assert agent.db("select public_key, ip, hostname from swarm_node where id = ?", (node,)) == [(public, "10.0.0.7", "w")]
    return node, pem, public


def test_registration_stores_the_key_that_signed_it(worker):
    assert worker[0]


def test_a_pre_registered_node_without_a_key_cannot_sign(agent):
    node = preregister(agent, "p-q-r")
    answer = post(agent, "/agent/nodes/manager", {"nodeId": node}, key=agent.node_pem)
    assert answer.status == 400
    assert message(answer).startswith("cannot validate: cannot verify signature: cannot create public key: ")


def test_manager_and_node_details(agent, worker):
    node, pem, public = worker
    manager = post(agent, "/agent/nodes/manager", {"nodeId": node}, key=pem)
    assert manager.status == 200, manager.body
    assert manager.json() == {"nodeId": agent.node_id, "publicKey": agent.public_key}

    details = post(agent, "/agent/nodes/get-details", {"requestedNodeId": node, "nodeId": agent.node_id},
                   key=agent.node_pem)
    assert details.status == 200, details.body
    ip, hostname = address_of(agent, node)
    assert details.json() == {"nodeId": node, "ip": ip, "hostname": hostname, "publicKey": public}
    by_worker = post(agent, "/agent/nodes/get-details", {"requestedNodeId": agent.node_id, "nodeId": node}, key=pem)
    assert (by_worker.status, message(by_worker)) == (400, "only manager can get node details")

    agent.db("insert or ignore into organization (id, name) values (?, 'other')", (OTHER_ORG,))
    foreign = preregister(agent, "f-o-o", org=OTHER_ORG)
    cases = [
        (foreign, "cannot get requested node: not part of organization"),
        (str(uuid.uuid4()), "cannot get requested node: "),
    ]
    for requested, text in cases:
        answer = post(agent, "/agent/nodes/get-details", {"requestedNodeId": requested, "nodeId": agent.node_id},
                      key=agent.node_pem)
        assert answer.status == 400 and message(answer).startswith(text), (requested, answer.body)

    # A node in no swarm has no manager.
    agent.db("update swarm_node set swarm_id = null where id = ?", (node,))
    try:
        alone = post(agent, "/agent/nodes/manager", {"nodeId": node}, key=pem)
        assert alone.status == 400 and message(alone).startswith("cannot get swarm: ")
    finally:
        agent.db("update swarm_node set swarm_id = ? where id = ?", (agent.swarm_id, node))


def test_element_details_and_variants_of_a_variant(agent, worker):
    node, pem, _ = worker
    flags = {"isTraining": False, "isInference": False, "orgAccess": True, "publicAccess": False}
    made = agent.call("POST", "/admin/elements", {"name": "E", **flags})
    assert made.status == 200, made.body
    element = made.json()["id"]
    version = {"version": "1.0.0", "frameworkVersion": "", "draft": False, "inputs": [], "outputs": [],
               "settings": [], "description": "d"}
    assert agent.call("POST", f"/admin/elements/{element}/versions", version).status == 204
    assert agent.call("POST", f"/admin/elements/{element}/versions/1.0.0/variants",
                      {"type": "image", "arch": "any", "os": "any", "path": "img:1"}).status == 204
    variant = agent.call("GET", f"/admin/elements/{element}/versions/1.0.0/variants").json()[0]["id"]

    details = post(agent, "/agent/elements/get-details", {"variantID": variant, "nodeId": node}, key=pem)
    assert details.status == 200, details.body
    got = details.json()
    assert list(got) == ["Element", "Version", "Variant"]
    assert (got["Element"]["id"], got["Version"]["version"], got["Variant"]["id"]) == (element, "1.0.0", variant)
    missing = post(agent, "/agent/elements/get-details", {"variantID": str(uuid.uuid4()), "nodeId": node}, key=pem)
    assert missing.status == 400 and message(missing).startswith("cannot get element details: ")

    variants = post(agent, "/agent/elements/get-variants", {"elementID": element, "version": "1.0.0", "nodeId": node},
                    key=pem)
    assert variants.status == 200 and [v["id"] for v in variants.json()] == [variant]
    none = post(agent, "/agent/elements/get-variants", {"elementID": element, "version": "9.0.0", "nodeId": node},
                key=pem)
    assert none.status == 200 and none.json() == []

    # The element is its organisation's: a node of another organisation is
    # refused.
    agent.db("update swarm_node set organization_id = ? where id = ?", (OTHER_ORG, node))
    try:
        refused = post(agent, "/agent/elements/get-details", {"variantID": variant, "nodeId": node}, key=pem)
        assert (refused.status, message(refused)) == (400, "cannot access from this organization")
    finally:
        agent.db("update swarm_node set organization_id = ? where id = ?", (DO, node))


def test_the_node_routes_serve_remote_callers_on_their_signature(agent, worker):
    node, pem, _ = worker
    assert post(agent, "/agent/nodes/manager", {"nodeId": node}, key=pem, remote=True).status == 200
    unsigned = post(agent, "/agent/nodes/manager", {"nodeId": node}, remote=True)
    assert (unsigned.status, message(unsigned)) == (400, "cannot validate: cannot verify signature: invalid signature")


def test_metrics_carry_the_process_figures(agent):
    answer = agent.call("GET", "/metrics")
    assert answer.status == 200
    text = answer.body.decode()
    check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr
    sys.path.insert(0, "/usr/lib/python3/dist-packages")
    from prometheus_client.parser import text_string_to_metric_families
    families = {f.name: f for f in text_string_to_metric_families(text)}
    assert families["process_cpu_seconds"].type == "counter"
    for name in ("process_resident_memory_bytes", "process_open_fds", "process_start_time_seconds"):
        assert families[name].type == "gauge"
        assert families[name].samples[0].value > 0


def other_org_user(agent):
    user = str(uuid.uuid4())
    agent.db("insert or ignore into organization (id, name) values (?, 'other')", (OTHER_ORG,))
    agent.db("insert into org_user (id, organization_id) values (?, ?)", (user, OTHER_ORG))
    return {"x-identity": xid(user, OTHER_ORG, agent.node_id, agent.node_pem)}


def test_flows_are_kept_for_the_callers_organisation(agent):
    flow = str(uuid.uuid4())
    body = {"name": "f", "nodes": [], "edges": [], "forceId": flow, "x": 1}
    made = agent.call("POST", "/control/flows", body)
    assert made.status == 200, made.body
    assert (made.json()["id"], made.json()["name"], made.json()["organizationId"]) == (flow, "f", DO)
    fresh = agent.call("POST", "/control/flows", {"name": "g", "nodes": [], "edges": []})
    assert fresh.status == 200 and uuid.UUID(fresh.json()["id"])
    assert agent.call("GET", f"/control/flows/{flow}").json()["name"] == "f"
    node = {"id": "k1", "data": {"elementId": "e", "version": "1.0.0", "form": {"a": 1}, "frameMethod": "lossless"},
            "position": {"x": 1, "y": 2}}
    edge = {"id": "e1", "source": "k1", "sourceHandle": "", "target": "k2", "targetHandle": ""}
    changed = agent.call("PUT", f"/control/flows/{flow}", {"name": "f2", "nodes": [node], "edges": [edge],
                                                          "forceId": "ignored"})
    assert changed.status == 200, changed.body
    assert (changed.json()["id"], changed.json()["name"]) == (flow, "f2")
    assert changed.json()["nodes"][0]["data"]["form"] == {"a": 1} and changed.json()["edges"] == [edge]
    listed = agent.call("GET", "/control/flows")
    assert {f["id"] for f in listed.json()} >= {flow, fresh.json()["id"]}
    # The list follows its rows, also when another process changes them.
    names = lambda: {f["id"]: f["name"] for f in agent.call("GET", "/control/flows").json() or []}
    for name in ("renamed", "f2"):
        agent.db("update flow set name = ? where id = ?", (name, flow))
        assert names()[flow] == name
    missing_name = agent.call("POST", "/control/flows", {"nodes": [], "edges": []})
    assert missing_name.status == 422

    other = other_org_user(agent)
    assert agent.call("GET", "/control/flows", headers=other).json() is None
    for method, payload in (("GET", None), ("PUT", body), ("DELETE", None)):
        refused = agent.call(method, f"/control/flows/{flow}", payload, headers=other)
        assert (refused.status, refused.json()["detail"]) == (400, "flow not accessible by user"), method
    assert agent.call("GET", f"/control/flows/{flow}").json()["name"] == "f2"

    for _ in range(2):
        deleted = agent.call("DELETE", f"/control/flows/{flow}")
        assert (deleted.status, deleted.json()["id"]) == (200, flow)
    gone = agent.call("GET", f"/control/flows/{flow}")
    assert (gone.status, gone.json()["detail"]) == (400, "no flow found")
    assert flow not in names()
    unknown_user = {"x-identity": xid(str(uuid.uuid4()), DO, agent.node_id, agent.node_pem)}
    nobody = agent.call("GET", "/control/flows", headers=unknown_user)
    assert nobody.status == 400 and nobody.json()["detail"].startswith("cannot get user: no user ")


def test_swarm_deployments_are_listed_from_their_rows(agent):
    swarm = str(uuid.uuid4())
    assert agent.call("GET", f"/control/swarms/{swarm}/deployments").json() is None
    flow = agent.call("POST", "/control/flows", {"name": "d", "nodes": [], "edges": []}).json()["id"]
    columns = "id, flow_id, swarm_id, flow_properties, cid, metadata_cid, watermark, running, ended_at"
    agent.db(f"insert into deployment ({columns}) values ('dA', ?, ?, '{{}}', '', '', 'w', 1, null)", (flow, swarm))
    agent.db(f"insert into deployment ({columns}) values ('dB', ?, ?, '{{}}', '', '', '', 0, '2026-01-02 03:04:05')",
             (flow, swarm))
    rows = {d["id"]: d for d in agent.call("GET", f"/control/swarms/{swarm}/deployments").json()}
    assert set(rows) == {"dA", "dB"}
    assert list(rows["dA"]) == ["id", "deployedAt", "endedAt", "flowId", "watermark", "running"]
    assert (rows["dA"]["endedAt"], rows["dA"]["running"], rows["dA"]["flowId"], rows["dA"]["watermark"]) == \
        (None, True, flow, "w")
    assert (rows["dB"]["endedAt"], rows["dB"]["running"]) == ("2026-01-02T03:04:05Z", False)


def test_stop_publishes_on_the_swarms_topic(agent):
    sub = Subscriber(agent, f"stop/swarm/{agent.swarm_id}/d1")
    nope = agent.call("POST", "/control/deployments/d1/stop", {"swarmId": "nope"})
    assert (nope.status, nope.json()["detail"]) == (400, "cannot get swarm")
    assert nope.json()["errors"][0]["message"]
    # A wildcard in the ID is refused before it reaches the broker, which
    # would close the agent's own connection over it.
    for bad in ("+", "%23"):
        refused = agent.call("POST", f"/control/deployments/{bad}/stop", {"swarmId": agent.swarm_id})
        assert (refused.status, refused.json()["detail"]) == (400, "invalid topic: has a wildcard (+ or #)"), bad
    stopped = agent.call("POST", "/control/deployments/d1/stop", {"swarmId": agent.swarm_id})
    assert stopped.status == 204, stopped.body
    assert sub.messages() == [(f"stop/swarm/{agent.swarm_id}/d1", "{}")]


def test_refresh_publishes_the_settings_under_a_fresh_topic(agent):
    sub = Subscriber(agent, "refresh-element-settings/+", count=2)
    refused = agent.call("POST", "/control/deployments/d1/k1/refresh", {})
    assert refused.status == 422
    for settings in ({"a": 1}, None):
        sent = agent.call("POST", "/control/deployments/d1/k1/refresh", {"settings": settings})
        assert sent.status == 204, sent.body
    got = sub.messages()
    assert [json.loads(payload) for _, payload in got] == [
        {"deploymentId": "d1", "elementKey": "k1", "settings": {"a": 1}},
        {"deploymentId": "d1", "elementKey": "k1", "settings": None}]
    topics = [topic for topic, _ in got]
    assert len(set(topics)) == 2 and all(uuid.UUID(t.split("/")[1]).version == 4 for t in topics)


def test_details_are_checked_against_the_signing_node(agent):
    body = compact({"nodeId": agent.node_id, "details": {}})
    headers = {"Content-Type": "application/json"}
    for remote in (False, True):
        host = {"host": REMOTE, "source": REMOTE} if remote else {}
        unsigned = netns_http.request(agent.pid, "POST", "/control/deployments/d1/details", body.encode(), headers,
                                      **host)
        assert (unsigned.status, unsigned.json()["detail"]) == (
            400, "cannot validate: cannot verify signature: invalid signature"), remote
        signed = netns_http.request(agent.pid, "POST", "/control/deployments/d1/details", body.encode(),
                                    {**headers, "x-signature": sign(body, agent.node_pem)}, **host)
        assert signed.status == 400, signed.body
        assert signed.json()["detail"] == "cannot publish element details"
        assert signed.json()["errors"][0]["message"] == "deployment channel not found for ID: d1"


def test_the_document_lists_the_control_operations(agent, tmp_path):
    doc = agent.call("GET", "/openapi.json")
    ops = {op["operationId"]: (method, path, op["tags"]) for path, item in doc.json()["paths"].items()
           for method, op in item.items()}
    for name, method, path in [
            ("getFlows", "get", "/control/flows"), ("createFlow", "post", "/control/flows"),
            ("getFlowById", "get", "/control/flows/{id}"), ("updateFlowById", "put", "/control/flows/{id}"),
            ("deleteFlowById", "delete", "/control/flows/{id}"),
            ("runFlow", "post", "/control/flows/{flowId}/run"), ("createBootstrapFlow", "post", "/bootstrap"),
            ("getSwarmDeployments", "get", "/control/swarms/{swarmId}/deployments"),
            ("stopFlowDeployment", "post", "/control/deployments/{deploymentId}/stop"),
            ("publishDeploymentDetails", "post", "/control/deployments/{deploymentId}/details"),
            ("refreshDeploymentElementSettings", "post", "/control/deployments/{deploymentId}/{elementKey}/refresh")]:
        assert ops[name] == (method, path, ["control"]), name
    assert not [p for p in doc.json()["paths"] if p.startswith("/agent/") or p == "/metrics"]
    target = tmp_path / "openapi.json"
    target.write_bytes(doc.body)
    ok, text = openapi_tools.validate(target)
    assert ok, text
