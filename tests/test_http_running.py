"""Running canvases and flows on the real agent, with its element runtime
left out: the test plays the swarm's manager (manager_standin), reading the
deploy messages, publishing the deployment statuses and posting the signed
element details. The runs with the real runtime are in
test_running_demo.py."""
import json
import os
import time
import uuid
import zipfile

import pytest

import netns_http
import openapi_tools
from harness import wait_for
import runner_harness
from manager_standin import DETAILS, Call, Manager, Subscriber, one_deploy
from test_http_control import new_key
from test_http_identity import Agent, DO, DU, compact, sign, xid

FIXTURES = os.path.join(os.path.dirname(__file__), "fixtures", "elements")
E = "0f0e0d0c-0b0a-4909-8807-060504030201"
V1 = str(uuid.uuid5(uuid.NAMESPACE_DNS, f"{E}:1.0.0"))
BOOTSTRAP = "7784550a-d143-43c6-93ef-163edf937156"
OTHER_ORG = "7c1f6a52-3a8e-4d0e-9d6b-0a6f3f0e1c11"
FORM = {"b": [1, {"c": 2}], "a": "x"}


@pytest.fixture(scope="module")
def agent(installed_template, tmp_path_factory):
    processes = []
    root = tmp_path_factory.mktemp("running")
    data = runner_harness.installing_data_dir(installed_template, root / "data")
    zip_path = root / "e1.zip"
    with zipfile.ZipFile(zip_path, "w") as z:
        for name in ("publish.json", "main.py", "requirements.txt", "setup.py"):
            z.write(os.path.join(FIXTURES, "e1", name), name)
    try:
        a = Agent(data, processes, env={"QANTO_RUNTIME_DISABLE_ELEMENT_RUNTIME": "1"})
        a.proc.wait_for_line("element runtime left out of the start")
        a.swarm = a.call("GET", "/version").json()["swarmId"]
        a.local = a.db("select id from cluster where is_local = 1")[0][0]
        a.me = {"x-identity": xid(DU, DO, a.node_id, a.node_pem)}
        imported = a.call("POST", "/admin/elements/import", {"arch": "any", "os": "any", "path": str(zip_path)})
        assert imported.status == 204, imported.body
        computer = a.call("POST", f"/environment/clusters/{a.local}/computers",
                          {"friendlyName": "me", "runtimeNodeId": a.node_id}, a.me)
        assert computer.status == 201, computer.body
        a.computer = computer.json()["id"]
        yield a
    finally:
        for p in processes:
            p.stop()


@pytest.fixture
def manager(agent):
    return Manager(agent, agent.swarm)


def element_node(node_id, form=FORM):
    return {"id": node_id, "type": "element", "position": {"x": 5, "y": 7},
            "data": {"name": "E1", "element": {"elementId": E, "version": "1.0.0"}, "form": form}}


def placeholder_node(node_id):
    return {"id": node_id, "type": "placeholder", "position": {"x": 1, "y": 1},
            "data": {"name": "cam", "placeholder": {"type": "camera", "subtype": "usb"}, "form": {}}}


def canvas(agent, nodes, edges=(), mappings=None):
    """A canvas of the default user with its draft mapped; its ID."""
    project = str(uuid.uuid4())
    assert agent.call("POST", "/projects", {"id": project, "name": "P"}, agent.me).status == 201
    made = agent.call("POST", f"/projects/{project}/canvases",
                      {"name": "C", "frameMethod": "lossless", "properties": {"nodes": nodes, "edges": list(edges)}},
                      agent.me)
    assert made.status == 201, made.body
    c = made.json()["id"]
    if mappings is None:
        mappings = [{"id": n["id"], "element": {"nodeIds": [agent.node_id], "method": "auto"}} for n in nodes]
    mapped = agent.call("PUT", f"/canvases/{c}/deploymentmaps/draft", {"mappings": mappings}, agent.me)
    assert mapped.status == 200, mapped.body
    c_project[c] = project
    return c


# The project of each canvas made here, for the run history's path.
c_project = {}


def runs(agent, c):
    return agent.call("GET", f"/projects/{c_project[c]}/canvases/{c}/runs", headers=agent.me).json()


def deployments(agent):
    return agent.db("select count(*) from deployment")[0][0]



def test_a_canvas_run_publishes_its_flow_and_answers_the_details(agent, manager):
    c = canvas(agent, [element_node("n1")])
    sub = manager.deploys()
    run = Call(agent, "POST", f"/canvases/{c}/run", headers=agent.me)
    message = one_deploy(sub)
    assert list(message) == ["id", "name", "swarmId", "organizationId", "nodes", "edges", "createdAt", "updatedAt",
                             "elements", "deploymentId"]
    d = message["deploymentId"]
    [node] = message["nodes"]
    assert (node["id"], node["type"], node["position"]) == ("n1", "element", {"x": 0, "y": 0})
    assert node["data"]["distribution"] == {"minInstances": 1, "maxInstances": 1, "managerNodeId": agent.node_id,
                                            "placements": [{"nodeId": agent.node_id}]}
    assert (node["data"]["elementId"], node["data"]["version"], node["data"]["frameMethod"]) == \
        (E, "1.0.0", "lossless")
    assert json.dumps(node["data"]["form"]) == json.dumps(FORM)
    assert message["edges"] is None
    assert (message["swarmId"], message["organizationId"], message["name"]) == (agent.swarm, DO, "C")
    assert [e["Variant"]["id"] for e in message["elements"]] == [V1]

    [(running, flow_id, stored)] = agent.db("select running, flow_id, flow_properties from deployment where id = ?",
                                            (d,))
    assert running == 1 and flow_id == message["id"]
    assert json.loads(stored) == {k: v for k, v in message.items() if k != "deploymentId"}
    assert agent.db("select status from deployment_map_deployment where runtime_deployment_id = ?", (d,)) == [("",)]

    assert manager.details(d, ["n1"]).status == 204
    answer = run.result()
    assert answer.status == 201, answer.body
    assert [k for k in answer.json() if k != "$schema"] == ["runtimeDeploymentId", "details"]
    assert answer.json()["runtimeDeploymentId"] == d
    assert list(answer.json()["details"]) == ["n1"]

    manager.status(d, "active")
    assert wait_for(lambda: runs(agent, c)[0]["status"], "active") == "active"
    assert runs(agent, c)[0]["endedAt"] is None

    stop_sub = Subscriber(agent, f"stop/swarm/{agent.swarm}/{d}")
    stopped = agent.call("POST", f"/canvases/{c}/stop", headers=agent.me)
    assert stopped.status == 204, stopped.body
    assert stop_sub.messages() == [(f"stop/swarm/{agent.swarm}/{d}", "{}")]
    manager.status(d, "stopped")
    assert wait_for(lambda: runs(agent, c)[0]["status"], "stopped") == "stopped"
    assert runs(agent, c)[0]["endedAt"] is not None
    assert agent.db("select running from deployment where id = ?", (d,)) == [(0,)]


def test_a_deployment_that_fails_before_its_details_ends_the_run(agent, manager):
    c = canvas(agent, [element_node("n1")])
    sub = manager.deploys()
    run = Call(agent, "POST", f"/canvases/{c}/run", headers=agent.me)
    d = one_deploy(sub)["deploymentId"]
    manager.status(d, "error")
    answer = run.result()
    assert (answer.status, answer.json()["detail"]) == (400, "context canceled"), answer.body
    assert wait_for(lambda: runs(agent, c)[0]["status"], "error") == "error"
    assert agent.db("select count(*) from deployment where id = ?", (d,)) == [(1,)]


def test_a_run_stopped_before_its_details_is_answered(agent, manager):
    c = canvas(agent, [element_node("n1")])
    sub = manager.deploys()
    run = Call(agent, "POST", f"/canvases/{c}/run", headers=agent.me)
    d = one_deploy(sub)["deploymentId"]
    stopped = agent.call("POST", f"/canvases/{c}/stop", headers=agent.me)
    assert stopped.status == 204, stopped.body
    answer = run.result(timeout=10)
    assert (answer.status, answer.json()["detail"]) == (400, "deployment ended before its details arrived")
    assert agent.db("select running from deployment where id = ?", (d,)) == [(0,)]


def test_runs_that_cannot_be_mapped_record_nothing(agent):
    mapped_none = [{"id": "n1", "element": {"nodeIds": [], "method": "auto"}}]
    stranger = [{"id": "n1", "element": {"nodeIds": [str(uuid.uuid4())], "method": "auto"}}]
    cases = [
        ("a node without mapping", [element_node("n1"), element_node("n2")],
         [{"id": "n1", "element": {"nodeIds": [agent.node_id], "method": "auto"}}], "cannot find deployment mapping for n2"),
        ("no nodes", [], [], "this canvas has no elements"),
        ("a mapping that names no node", [element_node("n1")], mapped_none,
         "cannot map deployment mapping for n1: mapping names no node"),
        ("a node on no computer", [element_node("n1")], stranger,
         "cannot map deployment mapping for n1: cannot find mapped computer"),
    ]
    for name, nodes, mappings, text in cases:
        before = deployments(agent)
        c = canvas(agent, nodes, mappings=mappings)
        answer = agent.call("POST", f"/canvases/{c}/run", headers=agent.me)
        assert (answer.status, answer.json()["detail"]) == (400, text), name
        assert deployments(agent) == before, name


def test_placeholder_ends_take_the_device_elements_slots(agent, manager):
    device = agent.call("POST", f"/environment/clusters/{agent.local}/devices",
                        {"friendlyName": "front", "typeName": "camera", "subtypeName": "usb", "elementId": E,
                         "elementVersion": "1.0.0", "settings": {"form": {"z": 1, "a": 2}, "computerId": agent.computer}},
                        agent.me)
    assert device.status == 201, device.body
    edges = [{"id": "e1", "source": "n1", "sourceHandle": "out", "target": "p1", "targetHandle": "whatever",
              "type": "default"},
             {"id": "e2", "source": "p1", "sourceHandle": "whatever", "target": "n1", "targetHandle": "in",
              "type": "default"}]
    mappings = [{"id": "n1", "element": {"nodeIds": [agent.node_id], "method": "auto"}},
                {"id": "p1", "placeholder": {"deviceId": device.json()["id"]}}]
    c = canvas(agent, [element_node("n1"), placeholder_node("p1")], edges, mappings)
    sub = manager.deploys()
    run = Call(agent, "POST", f"/canvases/{c}/run", headers=agent.me)
    message = one_deploy(sub)
    assert [(e["id"], e["sourceHandle"], e["targetHandle"]) for e in message["edges"]] == \
        [("e1", "out", "in"), ("e2", "out", "in")]
    assert list(message["edges"][0]) == ["id", "source", "sourceHandle", "target", "targetHandle"]
    p1 = message["nodes"][1]["data"]
    assert (p1["elementId"], p1["version"], json.dumps(p1["form"])) == (E, "1.0.0", '{"z": 1, "a": 2}')
    assert p1["distribution"]["placements"] == [{"nodeId": agent.node_id}]
    # Two nodes of one element version: one entry.
    assert len(message["elements"]) == 1
    manager.status(message["deploymentId"], "stopped")
    assert run.result().json()["detail"] == "context canceled"


def flow(agent, nodes, headers=None):
    made = agent.call("POST", "/control/flows", {"name": "F", "nodes": nodes, "edges": []}, headers)
    assert made.status == 200, made.body
    return made.json()["id"]


def flow_node(key, element=E):
    return {"id": key, "data": {"elementId": element, "version": "1.0.0", "form": {"k": key},
                                "frameMethod": "lossless",
                                "distribution": {"minInstances": 1, "maxInstances": 1, "managerNodeId": "m",
                                                 "placements": [{"nodeId": "m"}]}}}


def test_a_flow_run_publishes_once_and_answers_the_details(agent, manager):
    f = flow(agent, [flow_node("a"), flow_node("b"), flow_node("c")])
    sub = manager.deploys(count=2, wait=4)
    run = Call(agent, "POST", f"/control/flows/{f}/run", {"swarmId": agent.swarm})
    # The one message comes at once; the wait for a second one ends later.
    deadline = time.time() + 10
    d = None
    while d is None and time.time() < deadline:
        rows = agent.db("select id from deployment where flow_id = ?", (f,))
        d = rows[0][0] if rows else None
        time.sleep(0.05)
    assert d, "no deployment recorded"
    assert wait_for(lambda: manager.details(d, ["a", "b", "c"]).status, 204) == 204
    answer = run.result()
    assert answer.status == 200, answer.body
    assert (list(answer.json()), answer.json()["id"], sorted(answer.json()["details"])) == \
        (["$schema", "id", "details"], d, ["a", "b", "c"])
    [(_, payload)] = sub.messages()
    message = json.loads(payload)
    assert (message["deploymentId"], message["id"], [n["id"] for n in message["nodes"]]) == (d, f, ["a", "b", "c"])
    assert [e["Variant"]["id"] for e in message["elements"]] == [V1]


def test_details_come_only_from_the_manager_of_the_deployments_swarm(agent, manager, tmp_path):
    pem, public = new_key(tmp_path, "node")
    worker, other_manager, other_swarm = (str(uuid.uuid4()) for _ in range(3))
    for node, swarm in [(worker, agent.swarm), (other_manager, other_swarm)]:
        agent.db("insert into swarm_node (id, organization_id, public_key, swarm_id) values (?, ?, ?, ?)",
                 (node, DO, public, swarm))
    agent.db("insert into swarm_info (id, organization_id, manager_node_id) values (?, ?, ?)",
             (other_swarm, DO, other_manager))
    f = flow(agent, [flow_node("a")])
    sub = manager.deploys()
    run = Call(agent, "POST", f"/control/flows/{f}/run", {"swarmId": agent.swarm})
    d = one_deploy(sub)["deploymentId"]
    for name, node in [("a node of the swarm", worker), ("another swarm's manager", other_manager)]:
        body = {"nodeId": node, "details": {"a": {**DETAILS, "publicKey": "Zm9yZ2Vk"}}}
        refused = agent.call("POST", f"/control/deployments/{d}/details", body,
                             {"x-signature": sign(compact(body), pem)})
        assert (refused.status, refused.json()["detail"]) == (400, "cannot publish element details"), name
        assert refused.json()["errors"][0]["message"] == "only manager can publish deployment details", name
    assert manager.details(d, ["a"]).status == 204
    answer = run.result()
    assert answer.status == 200, answer.body
    assert answer.json()["details"]["a"]["publicKey"] == DETAILS["publicKey"]
    stored = json.loads(agent.db("select details from deployment where id = ?", (d,))[0][0])
    assert stored["a"]["publicKey"] == DETAILS["publicKey"]


def test_flow_runs_that_fail_before_the_deployment(agent):
    other = str(uuid.uuid4())
    agent.db("insert or ignore into organization (id, name) values (?, 'other')", (OTHER_ORG,))
    agent.db("insert into org_user (id, organization_id) values (?, ?)", (other, OTHER_ORG))
    other_headers = {"x-identity": xid(other, OTHER_ORG, agent.node_id, agent.node_pem)}
    other_swarm, other_node = str(uuid.uuid4()), str(uuid.uuid4())
    agent.db("insert into swarm_node (id, organization_id) values (?, ?)", (other_node, OTHER_ORG))
    agent.db("insert into swarm_info (id, organization_id, manager_node_id) values (?, ?, ?)",
             (other_swarm, OTHER_ORG, other_node))
    cases = [
        ("no variants", flow(agent, [flow_node("a"), flow_node("x", "X")]), agent.swarm, None, 500,
         "no variants found for X:1.0.0"),
        ("no nodes", flow(agent, []), agent.swarm, None, 400, "flow has no elements to deploy"),
        ("another organisation's swarm", flow(agent, [flow_node("a")]), other_swarm, None, 400, "cannot get swarm"),
        ("another organisation's flow", flow(agent, [flow_node("a")], other_headers), agent.swarm, None, 400,
         "flow does not exist for your organization"),
    ]
    for name, f, swarm, headers, status, text in cases:
        before = deployments(agent)
        answer = agent.call("POST", f"/control/flows/{f}/run", {"swarmId": swarm}, headers)
        assert (answer.status, answer.json()["detail"]) == (status, text), (name, answer.body)
        assert deployments(agent) == before, name


def test_the_bootstrap_flow_is_made_once_and_its_running_deployment_answered(agent, manager):
    # First calls at the same time: each finds the flow made, by itself or
    # another, and goes on to run it.
    for answer in netns_http.at_once(agent.pid, "POST", "/bootstrap", 8):
        assert answer.status == 500, answer.body
        assert answer.json()["detail"].startswith("no variants found for "), answer.body
    assert agent.db("select count(*) from flow where id = ?", (BOOTSTRAP,)) == [(1,)]
    got = agent.call("GET", f"/control/flows/{BOOTSTRAP}")
    assert got.status == 200, got.body
    stored = got.json()
    assert (stored["name"], stored["swarmId"]) == ("Generated Companion Chat", agent.swarm)
    assert [(n["data"]["elementId"], n["data"]["version"], n["position"]) for n in stored["nodes"]] == [
        ("68f81646-53de-4952-b171-6ee7cdbd9fb0", "0.0.17", {"x": 697.0, "y": 370.0}),
        ("6ba45b39-e227-4dee-9d3e-5711b543cfc9", "0.7.14", {"x": 691.5, "y": 717.0}),
        ("402f6ce8-4b7a-469c-b167-7b596b49910a", "0.0.4", {"x": 334.5, "y": 449.0})]
    assert all(n["data"]["distribution"] == {"minInstances": 1, "maxInstances": 1, "managerNodeId": agent.node_id,
                                             "placements": [{"nodeId": agent.node_id}]} for n in stored["nodes"])
    assert [list(n["data"]["form"]) for n in stored["nodes"]] == [
        ["name", "api_key"],
        ["name", "base_model_arch", "save_history", "banned_threshold", "max_tokens", "rank", "safeguard_prompt",
         "ban_topics"],
        ["name"]]
    assert len(stored["nodes"][0]["data"]["form"]["api_key"]) == 7
    api, chat, initiator = (n["id"] for n in stored["nodes"])
    assert [(e["source"], e["sourceHandle"], e["target"], e["targetHandle"]) for e in stored["edges"]] == [
        (initiator, "default", api, "in1"), (api, "out1", chat, "default"), (chat, "default", api, "in2")]
    # A second call finds the stored flow: the same node IDs.
    agent.call("POST", "/bootstrap")
    assert [n["id"] for n in agent.call("GET", f"/control/flows/{BOOTSTRAP}").json()["nodes"]] == [api, chat, initiator]

    details = {"api": {"lossless": True, "firstElement": False, "finalElement": False, "isInference": True,
                       "isTraining": False, "elementServerPort": 20107, "publicKey": "k"}}
    agent.db("insert into deployment (id, flow_id, swarm_id, flow_properties, cid, metadata_cid, watermark, running,"
             " details) values ('boot-d', ?, ?, '{}', '', '', '', 1, ?)", (BOOTSTRAP, agent.swarm, json.dumps(details)))
    sub = manager.deploys(wait=2)
    again = agent.call("POST", "/bootstrap")
    assert again.status == 200, again.body
    assert (again.json()["id"], again.json()["details"]) == ("boot-d", details)
    assert sub.messages() == []


def test_the_document_lists_the_run_operations(agent, tmp_path):
    doc = agent.call("GET", "/openapi.json").json()
    ops = {op["operationId"]: (method, path, op["tags"]) for path, item in doc["paths"].items()
           for method, op in item.items()}
    assert ops["runCanvas"] == ("post", "/canvases/{canvasId}/run", ["canvas"])
    assert "201" in doc["paths"]["/canvases/{canvasId}/run"]["post"]["responses"]
    assert ops["runFlow"] == ("post", "/control/flows/{flowId}/run", ["control"])
    assert ops["createBootstrapFlow"] == ("post", "/bootstrap", ["control"])
    target = tmp_path / "openapi.json"
    target.write_text(json.dumps(doc))
    ok, text = openapi_tools.validate(target)
    assert ok, text
