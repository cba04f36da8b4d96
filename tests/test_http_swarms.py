"""The swarm, node and node-approval routes on the real agent: the swarms
and their nodes with each node's latest machine metrics (from the retained
"node-metrics/<node>" messages), pre-registration with and without a
person's approval (announced on "approval/<swarm>/<node>"), the registered
nodes of no swarm and moving them into and out of a swarm, callers from
another address, and the API document."""
import base64
import json
import shutil
import subprocess
import threading
import time
import uuid

import pytest

import harness
import netns_http
import openapi_tools
from test_http_control import message, new_key, post
from test_http_identity import Agent, DO, REMOTE, compact, xid

WORDLIST = "/usr/lib/python3/dist-packages/diceware/wordlists/wordlist_en_eff.txt"
OPS = ["getSwarms", "getSwarmNodes", "getOrphanNodes", "preregisterNode", "approveNode", "denyNode",
       "cancelNodeApproval", "assignOrphanNode", "unassignNode"]


def start(installed_template, tmp_path_factory, name, env=None):
    processes = []
    data = tmp_path_factory.mktemp(name) / "data"
    shutil.copytree(installed_template, data, symlinks=True)
    try:
        a = Agent(data, processes, env=env)
        a.swarm_id = a.call("GET", "/version").json()["swarmId"]
        a.processes = processes
        return a
    except BaseException:
        for p in processes:
            p.stop()
        raise


@pytest.fixture(scope="module")
def agent(installed_template, tmp_path_factory):
    a = start(installed_template, tmp_path_factory, "swarms")
    yield a
    for p in a.processes:
        p.stop()


@pytest.fixture(scope="module")
def auto_agent(installed_template, tmp_path_factory):
    a = start(installed_template, tmp_path_factory, "swarms-auto", {"QANTO_RUNTIME_CONNECTION_AUTO_APPROVE": "true"})
    yield a
    for p in a.processes:
        p.stop()


class Subscriber:
    """mosquitto_sub on the agent's broker; messages as (topic, payload)."""

    def __init__(self, agent, topic_filter):
        self.proc = harness.Process(["nsenter", f"--net=/proc/{agent.pid}/ns/net", "stdbuf", "-oL", "mosquitto_sub",
                                     "-h", "127.0.0.1", "-p", "1883", "-d", "-F", "MSG %t %p", "-t", topic_filter],
                                    netns=False)
        agent.processes.append(self.proc)
        self.proc.wait_for_line("received SUBACK", stream="stdout")

    def messages(self):
        out = []
        for line in self.proc.lines_matching(r"^MSG ", stream="stdout"):
            _, topic, payload = line.split(" ", 2)
            out.append((topic, payload))
        return out

    def wait_for(self, topic_pattern, timeout=20):
        line = self.proc.wait_for_line(rf"^MSG {topic_pattern} ", stream="stdout", timeout=timeout)
        _, topic, payload = line.split(" ", 2)
        return topic, json.loads(payload)


def publish(agent, topic, payload, retained=True):
    argv = ["nsenter", f"--net=/proc/{agent.pid}/ns/net", "mosquitto_pub", "-h", "127.0.0.1", "-p", "1883", "-q", "1",
            "-t", topic, "-m", payload] + (["-r"] if retained else [])
    subprocess.run(argv, check=True, capture_output=True, timeout=20)


def preregister(agent, swarm, node_id, hostname="w1", remote=False, headers=None):
    body = compact({"nodeId": node_id, "hostname": hostname}).encode()
    headers = {"Content-Type": "application/json", **(headers or {})}
    if remote:
        return netns_http.request(agent.pid, "POST", f"/control/swarms/{swarm}/pre-register-node", body, headers,
                                  host=REMOTE, source=REMOTE, timeout=60)
    return netns_http.request(agent.pid, "POST", f"/control/swarms/{swarm}/pre-register-node", body, headers,
                              timeout=60)


class Waiting:
    """A pre-registration running in a thread of its own."""

    def __init__(self, agent, swarm, node_id, hostname="w1"):
        self.answer = None
        self.started = time.monotonic()
        self.thread = threading.Thread(target=self._run, args=(agent, swarm, node_id, hostname), daemon=True)
        self.thread.start()

    def _run(self, *args):
        self.answer = preregister(*args)

    def result(self, timeout=60):
        self.thread.join(timeout)
        assert self.answer is not None
        return self.answer


def detail(answer):
    return answer.json()["detail"]


def is_three_words(code, words):
    parts = code.split("-")
    for i in range(1, len(parts)):
        for j in range(i + 1, len(parts)):
            a, b, c = "-".join(parts[:i]), "-".join(parts[i:j]), "-".join(parts[j:])
            if {a, b, c} <= words and len({a, b, c}) == 3:
                return True
    return False


@pytest.fixture(scope="module")
def words():
    with open(WORDLIST) as f:
        return {line.split("\t")[1].strip() for line in f}


def register(agent, code, tmp_path_factory, ip, hostname):
    """Registers a node with its code over the signed route; its ID and key."""
    pem, public = new_key(tmp_path_factory.mktemp("keys"), "node")
    body = compact({"publicKey": public, "ip": ip, "hostname": hostname, "registrationCode": code})
    answer = post(agent, "/agent/nodes", body, key=pem)
    assert answer.status == 200, answer.body
    return answer.json()["id"], pem


@pytest.fixture(scope="module")
def approvals(agent):
    return Subscriber(agent, "approval/+/+")


@pytest.fixture(scope="module")
def worker(agent, approvals, tmp_path_factory):
    """W: pre-registered into the agent's swarm with a person's approval,
    then registered by the signed POST /agent/nodes."""
    waiting = Waiting(agent, agent.swarm_id, None)
    topic, init = approvals.wait_for(f"approval/{agent.swarm_id}/[^ ]+")
    assert set(init) == {"action", "hostname", "nodeId"}
    assert init["action"] == "init" and init["hostname"] == "w1"
    assert topic == f"approval/{agent.swarm_id}/{init['nodeId']}"
    approved = agent.call("POST", f"/control/swarms/{agent.swarm_id}/nodes/{init['nodeId']}/approve")
    assert approved.status == 204, approved.body
    answer = waiting.result()
    assert answer.status == 200, answer.body
    assert answer.json()["id"] == init["nodeId"]
    again = agent.call("POST", f"/control/swarms/{agent.swarm_id}/nodes/{init['nodeId']}/approve")
    assert (again.status, detail(again)) == (400, f"node not awaiting approval nodeId={init['nodeId']}")
    node, _ = register(agent, answer.json()["regCode"], tmp_path_factory, "10.0.0.7", "w")
    assert node == init["nodeId"]
    return node


def nodes_of(agent, swarm):
    answer = agent.call("GET", f"/control/swarms/{swarm}/nodes")
    assert answer.status == 200, answer.body
    return {n["id"]: n for n in answer.json()}


def test_swarms_and_their_nodes(agent, worker):
    swarms = agent.call("GET", "/control/swarms")
    assert swarms.status == 200, swarms.body
    assert [s["id"] for s in swarms.json()] == [agent.swarm_id]
    assert swarms.json()[0]["label"].startswith("IP: ")

    listed = nodes_of(agent, agent.swarm_id)
    assert listed[agent.node_id]["type"] == "controller"
    assert listed[worker] == {"id": worker, "ip": "10.0.0.7", "hostname": "w", "type": "worker"}
    agent.proc.wait_for_line(rf"WARN metrics not found for node, returning nil for metrics node={worker}")

    unknown = agent.call("GET", f"/control/swarms/{uuid.uuid4()}/nodes")
    assert unknown.status == 400


def test_a_nodes_metrics_come_from_its_own_topic_and_the_latest_wins(agent, worker):
    def entry(node, stamp):
        data = {"cpu": [], "memory": {}, "disk": {}, "gpu": [], "timestamp": stamp}
        return {"swarmId": agent.swarm_id, "nodeId": node, "data": data, "timestamp": stamp}, data

    def metrics_of_worker():
        return nodes_of(agent, agent.swarm_id)[worker].get("metrics")

    def wait_for_metrics(expected):
        deadline = time.monotonic() + 20
        while metrics_of_worker() != expected:
            assert time.monotonic() < deadline, metrics_of_worker()
            time.sleep(0.1)

    first, first_data = entry(worker, "2024-01-01T00:00:00Z")
    publish(agent, f"node-metrics/{worker}", compact(first))
    wait_for_metrics(first_data)

    forged, _ = entry(worker, "2025-05-05T00:00:00Z")
    other = str(uuid.uuid4())
    publish(agent, f"node-metrics/{other}", compact(forged))
    publish(agent, f"node-metrics/{worker}", "not json")
    agent.proc.wait_for_line(rf"dropping metrics of another node .*topic=node-metrics/{other}")
    agent.proc.wait_for_line(rf"dropping metrics that do not decode .*topic=node-metrics/{worker}")
    assert metrics_of_worker() == first_data

    later, later_data = entry(worker, "2024-02-02T00:00:00Z")
    publish(agent, f"node-metrics/{worker}", compact(later))
    wait_for_metrics(later_data)


def test_auto_approval_creates_the_node_at_once(auto_agent, words):
    answer = preregister(auto_agent, auto_agent.swarm_id, None)
    assert answer.status == 200, answer.body
    assert [k for k in answer.json() if k != "$schema"] == ["id", "regCode"]
    node, code = answer.json()["id"], answer.json()["regCode"]
    assert is_three_words(code, words), code
    assert auto_agent.db("select organization_id, registration_code, swarm_id from swarm_node where id = ?",
                         (node,)) == [(DO, code, auto_agent.swarm_id)]

    given = str(uuid.uuid4())
    named = preregister(auto_agent, "none", given)
    assert (named.status, named.json()["id"]) == (200, given)
    assert auto_agent.db("select swarm_id from swarm_node where id = ?", (given,)) == [(None,)]

    # A caller from another address joins without an identity of its own.
    remote = preregister(auto_agent, auto_agent.swarm_id, None, remote=True)
    assert remote.status == 200, remote.body
    swarms = auto_agent.call("GET", "/control/swarms", remote=True)
    assert swarms.status == 200 and [s["id"] for s in swarms.json()] == [auto_agent.swarm_id]
    for decision in ("approve", "deny", "cancel"):
        refused = auto_agent.call("POST", f"/control/swarms/{auto_agent.swarm_id}/nodes/{node}/{decision}",
                                  remote=True)
        assert refused.status == 401, (decision, refused.body)
    assert auto_agent.call("GET", "/control/swarms/orphan-nodes", remote=True).status == 401


def test_a_refused_wait_creates_no_node(agent, approvals):
    # The timeout runs beside the other cases.
    silent = str(uuid.uuid4())
    timing_out = Waiting(agent, agent.swarm_id, silent)
    for decision in ("deny", "cancel"):
        node = str(uuid.uuid4())
        waiting = Waiting(agent, agent.swarm_id, node, hostname="h-" + decision)
        _, init = approvals.wait_for(f"approval/{agent.swarm_id}/{node}")
        assert init == {"action": "init", "hostname": "h-" + decision, "nodeId": node}
        decided = agent.call("POST", f"/control/swarms/{agent.swarm_id}/nodes/{node}/{decision}")
        assert decided.status == 204, (decision, decided.body)
        answer = waiting.result()
        assert (answer.status, detail(answer)) == (500, "node not approved"), decision
        assert agent.db("select count(*) from swarm_node where id = ?", (node,)) == [(0,)]
        if decision == "cancel":
            line = approvals.proc.wait_for_line(rf'^MSG approval/{agent.swarm_id}/{node} {{"action":"cancel"',
                                                stream="stdout")
            assert json.loads(line.split(" ", 2)[2]) == {"action": "cancel", "nodeId": node}
        late = agent.call("POST", f"/control/swarms/{agent.swarm_id}/nodes/{node}/{decision}")
        assert (late.status, detail(late)) == (400, f"node not awaiting approval nodeId={node}")

    answer = timing_out.result()
    elapsed = time.monotonic() - timing_out.started
    assert (answer.status, detail(answer)) == (500, "context deadline exceeded")
    assert 29 <= elapsed < 45, elapsed
    approvals.proc.wait_for_line(rf'^MSG approval/{agent.swarm_id}/{silent} {{"action":"timeout"', stream="stdout")
    timeouts = [json.loads(p) for t, p in approvals.messages() if t == f"approval/{agent.swarm_id}/{silent}"]
    assert timeouts == [{"action": "init", "hostname": "w1", "nodeId": silent},
                        {"action": "timeout", "hostname": "w1", "nodeId": silent}]
    assert agent.db("select count(*) from swarm_node where id = ?", (silent,)) == [(0,)]


def test_new_and_no_swarm(agent, approvals):
    for swarm in ("new", "none"):
        waiting = Waiting(agent, swarm, None)
        topic, init = approvals.wait_for(f"approval/{swarm}/[^ ]+")
        node = init["nodeId"]
        assert topic == f"approval/{swarm}/{node}"
        assert agent.call("POST", f"/control/swarms/{swarm}/nodes/{node}/approve").status == 204
        answer = waiting.result()
        assert (answer.status, answer.json()["id"]) == (200, node), answer.body
        (stored,) = agent.db("select swarm_id from swarm_node where id = ?", (node,))[0]
        if swarm == "new":
            assert agent.db("select manager_node_id, organization_id from swarm_info where id = ?",
                            (stored,)) == [(node, DO)]
        else:
            assert stored is None


def test_orphans_are_assigned_and_unassigned(auto_agent, tmp_path_factory):
    a = auto_agent
    code = preregister(a, "none", None).json()["regCode"]
    orphan, _ = register(a, code, tmp_path_factory, "10.0.0.9", "o")
    unregistered = preregister(a, "none", None).json()["id"]

    orphans = a.call("GET", "/control/swarms/orphan-nodes")
    assert orphans.status == 200, orphans.body
    by_id = {n["id"]: n for n in orphans.json()}
    assert by_id[orphan] == {"id": orphan, "ip": "10.0.0.9", "hostname": "o", "type": ""}
    assert unregistered not in by_id  # no address yet

    assignments = Subscriber(a, "assignment/node/+")
    assigned = a.call("POST", f"/control/swarms/{a.swarm_id}/assign", {"nodeId": orphan})
    assert assigned.status == 204, assigned.body
    topic, payload = assignments.wait_for(f"assignment/node/{orphan}")
    assert payload == {"swarmId": a.swarm_id, "organizationId": DO}
    assert orphan in nodes_of(a, a.swarm_id)
    assert orphan not in {n["id"] for n in a.call("GET", "/control/swarms/orphan-nodes").json()}

    again = a.call("POST", f"/control/swarms/{a.swarm_id}/assign", {"nodeId": orphan})
    assert (again.status, detail(again)) == (400, "cannot assign already assigned node")
    elsewhere = a.call("POST", f"/control/swarms/{uuid.uuid4()}/unassign", {"nodeId": orphan})
    assert (elsewhere.status, detail(elsewhere)) == (400, "cannot unassign from this swarm")
    unassigned = a.call("POST", f"/control/swarms/{a.swarm_id}/unassign", {"nodeId": orphan})
    assert unassigned.status == 204, unassigned.body
    assert orphan not in nodes_of(a, a.swarm_id)
    assert orphan in {n["id"] for n in a.call("GET", "/control/swarms/orphan-nodes").json()}
    # Only the one assignment went out.
    time.sleep(0.5)
    assert [t for t, _ in assignments.messages()] == [f"assignment/node/{orphan}"]

    for body, status in (({"nodeId": str(uuid.uuid4())}, 400), ({}, 422), ({"nodeId": orphan, "x": 1}, 422)):
        assert a.call("POST", f"/control/swarms/{a.swarm_id}/assign", body).status == status, body


def test_a_remote_identity_that_does_not_verify_acts_in_no_organisation_it_names(auto_agent, tmp_path):
    a = auto_agent
    other_org, other_user = str(uuid.uuid4()), str(uuid.uuid4())
    a.db("insert into organization (id, name) values (?, 'other')", (other_org,))
    a.db("insert into org_user (id, organization_id) values (?, ?)", (other_user, other_org))
    claim = compact({"userId": other_user, "orgId": other_org, "nodeId": "n"})
    unsigned = base64.b64encode(claim.encode()).decode() + "."
    # The other organisation's swarm, made on loopback in its user's name.
    made = preregister(a, "new", None, headers={"x-identity": unsigned})
    assert made.status == 200, made.body
    other_swarm = a.db("select swarm_id from swarm_node where id = ?", (made.json()["id"],))[0][0]
    assert a.db("select organization_id from swarm_info where id = ?", (other_swarm,)) == [(other_org,)]

    stranger, _ = new_key(tmp_path, "stranger")
    for name, identity in [("unsigned", unsigned),
                           ("signed by an unknown node", xid(other_user, other_org, str(uuid.uuid4()), stranger))]:
        swarms = a.call("GET", "/control/swarms", headers={"x-identity": identity}, remote=True)
        assert swarms.status == 200, (name, swarms.body)
        listed = [s["id"] for s in swarms.json()]
        assert a.swarm_id in listed and other_swarm not in listed, name
        joined = preregister(a, "new", None, remote=True, headers={"x-identity": identity})
        assert joined.status == 200, (name, joined.body)
        assert a.db("select n.organization_id, s.organization_id from swarm_node n join swarm_info s "
                    "on s.id = n.swarm_id where n.id = ?", (joined.json()["id"],)) == [(DO, DO)], name


def test_the_document_lists_the_swarm_routes(auto_agent, tmp_path):
    ops, ok, report = openapi_tools.tagged_operations_and_validity(auto_agent, "control", tmp_path)
    assert [op for op in ops if op in OPS] == OPS
    assert ok, report
