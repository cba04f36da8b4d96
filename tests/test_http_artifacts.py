"""Artifacts and element exceptions on the real agent: a node creates them
through the signed routes under /agent for a canvas run, an element fetches
an artifact, and the desktop client's user lists, renames and deletes them
and reads the run's exceptions."""
import json
import uuid

import pytest

import openapi_tools
from test_http_canvases import Run, User
from test_http_control import OTHER_ORG, agent, message, new_key, post, preregister  # noqa: F401
from test_http_identity import DO, compact

FLOW = {"id": "f", "name": "F", "nodes": [{"id": "n1", "data": {"elementId": "e"}}], "edges": []}
OPS = ["getArtifacts", "getArtifactsForElement", "deleteArtifact", "renameArtifact"]


@pytest.fixture(scope="module")
def elements(agent):
    """E, and E_child whose parent is E."""
    flags = {"isTraining": True, "isInference": False, "orgAccess": True, "publicAccess": False}
    made = agent.call("POST", "/admin/elements", {**flags, "name": "E"})
    assert made.status == 200, made.body
    e = made.json()["id"]
    child = agent.call("POST", "/admin/elements", {**flags, "name": "E child", "parentElementId": e})
    assert child.status == 200, child.body
    return e, child.json()["id"]


@pytest.fixture
def run(agent):
    """D, a run of the canvas C of user U through C's draft map, with a
    flow text of its own."""
    r = Run(agent, agent.swarm_id)
    agent.db("UPDATE deployment SET flow_properties = ? WHERE id = ?", (compact(FLOW), r.id))
    return r


def artifact_body(agent, deployment, element, **changes):
    return {"name": "a", "runtimeDeploymentId": deployment, "elementKey": "n1", "artifactType": "training_run",
            "properties": {"epochs": 3}, "cid": "c", "metadataCid": "m", "watermark": "w",
            "options": [{"elementId": element}], "nodeId": agent.node_id, **changes}


def create(agent, deployment, element, path_deployment=None, **changes):
    return post(agent, f"/agent/control/deployments/{path_deployment or deployment}/artifact",
                artifact_body(agent, deployment, element, **changes), key=agent.node_pem)


def count(agent, table, where="1", args=()):
    return agent.db(f"SELECT count(*) FROM {table} WHERE {where}", args)[0][0]


def test_a_signed_node_creates_the_artifact_of_a_canvas_run(agent, elements, run):
    e, _ = elements
    made = create(agent, run.id, e)
    assert made.status == 200, made.body
    assert made.header("Content-Type") == "application/json"
    a = made.json()
    assert a["id"] and a["createdAt"]
    assert {k: v for k, v in a.items() if k not in ("id", "createdAt")} == {
        "name": "a", "canvasId": run.canvas["id"], "runtimeDeploymentId": run.id, "elementKey": "n1",
        "artifactType": "training_run", "properties": {"epochs": 3}, "runtimeDeploymentSnapshot": FLOW,
        "cid": "c", "metadataCid": "m", "watermark": "w", "creatorId": run.user.id, "orgId": DO,
        "options": [{"elementId": e}]}
    assert agent.db("SELECT canvas_id, creator_id, org_id FROM artifact WHERE id = ?", (a["id"],)) == \
        [(run.canvas["id"], run.user.id, DO)]
    assert agent.db("SELECT element_id FROM artifact_element WHERE artifact_id = ?", (a["id"],)) == [(e,)]

    # The signed body names the deployment; the path's ID is not read.
    elsewhere = create(agent, run.id, e, path_deployment=str(uuid.uuid4()), name="elsewhere")
    assert elsewhere.status == 200, elsewhere.body
    assert elsewhere.json()["runtimeDeploymentId"] == run.id


def test_a_failed_creation_stores_nothing(agent, elements, run, tmp_path):
    e, child = elements
    flow_run = str(uuid.uuid4())
    agent.db("INSERT INTO deployment (id, flow_id, swarm_id, flow_properties, cid, metadata_cid, watermark, running, "
             "details, deployed_at) VALUES (?, 'flow', ?, '{}', '', '', '', 1, '{}', CURRENT_TIMESTAMP)",
             (flow_run, agent.swarm_id))
    cases = [
        ("two options", create(agent, run.id, e, options=[{"elementId": e}, {"elementId": child}]),
         "cannot create artifact: "),
        ("a flow run", create(agent, flow_run, e), "cannot create artifact: "),
        ("unsigned", post(agent, f"/agent/control/deployments/{run.id}/artifact",
                          artifact_body(agent, run.id, e)), "cannot validate: "),
    ]
    # A registered node of another organisation adds nothing to this one's run.
    agent.db("INSERT OR IGNORE INTO organization (id, name) VALUES (?, 'other')", (OTHER_ORG,))
    foreign = preregister(agent, "o-t-h-a", org=OTHER_ORG)
    pem, public = new_key(tmp_path, "foreign")
    agent.db("UPDATE swarm_node SET public_key = ? WHERE id = ?", (public, foreign))
    cases.append(("another organisation's node",
                  post(agent, f"/agent/control/deployments/{run.id}/artifact",
                       artifact_body(agent, run.id, e, nodeId=foreign), key=pem),
                  "cannot create artifact: not part of organization"))
    for name, answer, text in cases:
        assert answer.status == 400, name
        assert message(answer).startswith(text), (name, answer.body)
    assert count(agent, "artifact", "runtime_deployment_id IN (?, ?)", (run.id, flow_run)) == 0
    assert count(agent, "artifact_element", "artifact_id NOT IN (SELECT id FROM artifact)") == 0


def test_the_users_lists_rename_and_delete(agent, elements, run):
    e, child = elements
    first = create(agent, run.id, e).json()
    agent.db("UPDATE artifact SET created_at = datetime(created_at, '-1 hour') WHERE id = ?", (first["id"],))
    second = create(agent, run.id, e, name="second").json()
    u, other = run.user, User(agent)
    c = run.canvas["id"]

    for project in (run.canvas["projectId"], str(uuid.uuid4())):
        listed = u.call("GET", f"/projects/{project}/canvases/{c}/artifacts")
        assert listed.status == 200, listed.body
        assert [x["id"] for x in listed.json()] == [second["id"], first["id"]]
    assert [x["id"] for x in u.call("GET", f"/elements/{child}/artifacts").json()] == [second["id"], first["id"]]
    assert u.call("GET", f"/elements/{e}/artifacts").json() == []
    assert other.call("GET", f"/projects/{run.canvas['projectId']}/canvases/{c}/artifacts").json() == []
    assert other.call("GET", f"/elements/{child}/artifacts").json() == []

    a = first["id"]
    renamed = u.call("PATCH", f"/artifacts/{a}/rename", {"name": "b"})
    assert renamed.status == 200, renamed.body
    same = ("id", "canvasId", "runtimeDeploymentId", "properties", "runtimeDeploymentSnapshot", "options")
    assert renamed.json()["name"] == "b"
    assert {k: renamed.json()[k] for k in same} == {k: first[k] for k in same}
    stolen = other.call("PATCH", f"/artifacts/{a}/rename", {"name": "x"})
    assert stolen.status == 400
    assert stolen.json()["detail"].startswith("cannot retrieve artifact: "), stolen.body
    assert agent.db("SELECT name FROM artifact WHERE id = ?", (a,)) == [("b",)]

    assert other.call("DELETE", f"/artifacts/{a}").status == 204
    assert a in [x["id"] for x in u.call("GET", f"/elements/{child}/artifacts").json()]
    assert u.call("DELETE", f"/artifacts/{a}").status == 204
    assert [x["id"] for x in u.call("GET", f"/elements/{child}/artifacts").json()] == [second["id"]]
    assert count(agent, "artifact", "id = ?", (a,)) == 0
    assert count(agent, "artifact_element", "artifact_id = ?", (a,)) == 0
    assert u.call("DELETE", f"/artifacts/{a}").status == 204


def test_an_element_fetches_an_artifact_of_its_organisation(agent, elements, run, tmp_path):
    e, child = elements
    a = create(agent, run.id, e).json()
    fetched = post(agent, "/agent/artifact/get-artifact", {"elementId": child, "artifactId": a["id"],
                                                           "nodeId": agent.node_id}, key=agent.node_pem)
    assert fetched.status == 200, fetched.body
    assert fetched.json() == a

    by_parent = post(agent, "/agent/artifact/get-artifact", {"elementId": e, "artifactId": a["id"],
                                                             "nodeId": agent.node_id}, key=agent.node_pem)
    assert by_parent.status == 400
    assert message(by_parent).startswith("cannot get artifact: "), by_parent.body

    # A registered node of another organisation reads nothing.
    agent.db("INSERT OR IGNORE INTO organization (id, name) VALUES (?, 'other')", (OTHER_ORG,))
    foreign = preregister(agent, "o-t-h", org=OTHER_ORG)
    pem, public = new_key(tmp_path, "foreign")
    agent.db("UPDATE swarm_node SET public_key = ? WHERE id = ?", (public, foreign))
    refused = post(agent, "/agent/artifact/get-artifact", {"elementId": child, "artifactId": a["id"],
                                                           "nodeId": foreign}, key=pem)
    assert (refused.status, message(refused)) == (400, "cannot get artifact: not part of organization")


def test_an_element_exception_is_stored_for_the_runs_exceptions_list(agent, run):
    body = {"DeploymentID": run.id, "ElementKey": "n1", "Stacktrace": "t", "nodeId": agent.node_id}
    unsigned = post(agent, f"/agent/control/deployments/{run.id}/element-exception", body)
    assert unsigned.status == 400
    assert message(unsigned) == "cannot validate: cannot verify signature: invalid signature"
    stored = post(agent, f"/agent/control/deployments/{run.id}/element-exception", body, key=agent.node_pem)
    assert stored.status == 200, stored.body
    answer = stored.json()
    assert list(answer) == ["RuntimeDeploymentID", "ElementKey", "CreatedAt", "Stacktrace"]
    assert (answer["RuntimeDeploymentID"], answer["ElementKey"], answer["Stacktrace"]) == (run.id, "n1", "t")

    base = f"/projects/{run.canvas['projectId']}/canvases/{run.canvas['id']}/runs/{run.id}/exceptions"
    assert run.user.call("GET", base).json() == [answer]
    assert User(agent).call("GET", base).json() == []


def test_the_signed_routes_take_post_only(agent):
    for path in ("/agent/control/deployments/d/artifact", "/agent/control/deployments/d/element-exception",
                 "/agent/artifact/get-artifact"):
        assert agent.call("GET", path).status == 405, path


def test_document_lists_the_artifact_operations(agent, tmp_path):
    ops, ok, report = openapi_tools.tagged_operations_and_validity(agent, "artifacts", tmp_path)
    assert ops == OPS
    assert ok, report
    paths = json.loads(agent.call("GET", "/openapi.json").body)["paths"]
    assert not [p for p in paths if p.startswith("/agent/")]
