"""Named deployment maps through the environment routes that other agents
call, on the real agent with its element runtime left out: the test plays
the swarm's manager (manager_standin). A map is made for a named version of
a canvas, run at once, listed, watched, stopped, redeployed, renamed and
deleted."""
import uuid

import pytest

from manager_standin import Call, Manager, Subscriber, in_netns, one_deploy
from test_http_identity import DO, DU, xid
from harness import wait_for
from test_http_running import agent, element_node  # noqa: F401 (the module's agent)

OTHER_USER = "5d1c2b3a-4f5e-4a6b-8c7d-9e0f1a2b3c4d"


@pytest.fixture
def manager(agent):
    return Manager(agent, agent.swarm)


def maps_path(agent, rest=""):
    return f"/environment/clusters/{agent.local}/deploymentmaps{rest}"


def named_version(agent, nodes, headers=None, project_name="P"):
    """A canvas of the caller with one named version: (project, canvas, version)."""
    headers = headers or agent.me
    project = str(uuid.uuid4())
    assert agent.call("POST", "/projects", {"id": project, "name": project_name}, headers).status == 201
    body = {"name": "C", "frameMethod": "lossless", "properties": {"nodes": nodes, "edges": []}}
    made = agent.call("POST", f"/projects/{project}/canvases", body, headers)
    assert made.status == 201, made.body
    c = made.json()["id"]
    version = agent.call("POST", f"/projects/{project}/canvases/{c}/version", dict(body, name="v1"), headers)
    assert version.status == 201, version.body
    return project, c, version.json()["versionId"]


def new_map(agent, project, version, name="m1", mappings=None):
    if mappings is None:
        mappings = [{"id": "n1", "element": {"nodeIds": [agent.node_id], "method": "auto"}}]
    return {"name": name, "description": "d", "mappings": mappings, "canvasVersionId": version, "projectId": project}


def create(agent, manager, c, body):
    """Creates and runs a map, playing the manager: (map ID, deployment ID)."""
    sub = manager.deploys()
    call = Call(agent, "POST", f"/environment/clusters/{agent.local}/canvases/{c}/deploymentmaps", body, agent.me)
    d = one_deploy(sub)["deploymentId"]
    assert manager.details(d, ["n1"]).status == 204
    answer = call.result()
    assert answer.status == 201, answer.body
    return answer, d


def summary(agent, m):
    listed = agent.call("GET", maps_path(agent, "/summary"), headers=agent.me)
    assert listed.status == 200, listed.body
    return next((s for s in listed.json() or [] if s["id"] == m), None)


def test_a_named_map_runs_at_once_and_reports_its_latest_run(agent, manager):
    project, c, version = named_version(agent, [element_node("n1")])
    answer, d = create(agent, manager, c, new_map(agent, project, version))
    created = answer.json()
    assert [k for k in created if k != "$schema"] == ["deploymentMapId", "runtimeDeploymentId", "details"]
    m = created["deploymentMapId"]
    assert created["runtimeDeploymentId"] == d and list(created["details"]) == ["n1"]
    assert agent.db("select is_draft, status, cluster_id, deployer_id, canvas_version_id from deployment_map "
                    "where id = ?", (m,)) == [(0, "deploying", agent.local, DU, version)]

    listed = summary(agent, m)
    assert listed == {"id": m, "name": "m1", "description": "d", "status": "", "canvasName": "P",
                      "canvasVersionName": "v1", "elementCount": 1, "runtimeDeploymentId": d}
    manager.status(d, "active")
    assert wait_for(lambda: summary(agent, m)["status"], "active") == "active"

    status = agent.call("GET", maps_path(agent, f"/{m}/status"), headers=agent.me)
    assert (status.status, {k: v for k, v in status.json().items() if k != "$schema"}) == \
        (200, {"status": "active", "elementStatuses": {}})
    in_netns(agent, ["mosquitto_pub", "-V", "mqttv311", "-q", "2", "-t", f"status/{agent.swarm}/{d}/n1",
                     "-m", '{"status":"ready"}'], check=True)
    assert wait_for(lambda: agent.call("GET", maps_path(agent, f"/{m}/status"), headers=agent.me)
                    .json()["elementStatuses"], {"n1": {"status": "ready", "preview": None}}) == \
        {"n1": {"status": "ready", "preview": None}}

    detail = agent.call("GET", maps_path(agent, f"/{m}/detail"), headers=agent.me)
    assert detail.status == 200, detail.body
    assert [k for k in detail.json() if k != "$schema"] == ["DeploymentMap", "Canvas"]
    assert detail.json()["DeploymentMap"]["runtimeDeploymentId"] == d
    assert detail.json()["DeploymentMap"]["status"] == "active"
    assert (detail.json()["Canvas"]["id"], detail.json()["Canvas"]["versionId"]) == (c, version)

    # The canvas's list holds the named map, never its draft; a canvas
    # without named maps has no list at all.
    for_canvas = agent.call("GET", f"/environment/clusters/{agent.local}/canvases/{c}/deploymentmaps",
                            headers=agent.me)
    assert [x["id"] for x in for_canvas.json()] == [m]
    _, bare, _ = named_version(agent, [element_node("n1")])
    none = agent.call("GET", f"/environment/clusters/{agent.local}/canvases/{bare}/deploymentmaps",
                      headers=agent.me)
    assert (none.status, none.body) == (200, b"null")


def test_stop_and_redeploy_keep_each_run(agent, manager):
    project, c, version = named_version(agent, [element_node("n1")])
    answer, d = create(agent, manager, c, new_map(agent, project, version))
    m = answer.json()["deploymentMapId"]
    manager.status(d, "active")

    stops = Subscriber(agent, f"stop/swarm/{agent.swarm}/{d}")
    stopped = agent.call("POST", maps_path(agent, "/stop"), {"deploymentMapIds": [m]}, agent.me)
    assert stopped.status == 204, stopped.body
    assert stops.messages() == [(f"stop/swarm/{agent.swarm}/{d}", "{}")]
    assert agent.db("select running from deployment where id = ?", (d,)) == [(0,)]

    # An unknown map among known ones: nothing runs.
    deploys = manager.deploys(wait=2)
    refused = agent.call("POST", maps_path(agent, "/redeploy"), {"deploymentMapIds": [m, "nope"]}, agent.me)
    assert refused.status == 400
    assert refused.json()["detail"].startswith("cannot get deployment map: ")
    assert deploys.messages() == []

    manager.status(d, "active")  # as if the stop had not reached the manager
    other_stops = Subscriber(agent, f"stop/swarm/{agent.swarm}/#", wait=2)
    sub = manager.deploys()
    call = Call(agent, "POST", maps_path(agent, "/redeploy"), {"deploymentMapIds": [m]}, agent.me)
    d2 = one_deploy(sub)["deploymentId"]
    assert manager.details(d2, ["n1"]).status == 204
    again = call.result()
    assert again.status == 201, again.body
    assert [(r["deploymentMapId"], r["runtimeDeploymentId"]) for r in again.json()] == [(m, d2)]
    assert d2 != d
    assert other_stops.messages() == []
    assert agent.db("select runtime_deployment_id from deployment_map_deployment where deployment_map_id = ? "
                    "order by created_at, rowid", (m,)) == [(d,), (d2,)]
    assert summary(agent, m)["runtimeDeploymentId"] == d2


def test_maps_are_renamed_and_deleted_in_their_cluster(agent, manager):
    project, c, version = named_version(agent, [element_node("n1")])
    answer, _ = create(agent, manager, c, new_map(agent, project, version))
    m = answer.json()["deploymentMapId"]
    draft = agent.call("GET", f"/canvases/{c}/deploymentmaps/draft", headers=agent.me).json()["id"]
    rename = {"name": "m2", "description": "e"}

    renamed = agent.call("POST", f"/environment/clusters/{agent.local}/canvases/{c}/deploymentmaps/{m}", rename,
                         agent.me)
    assert renamed.status == 200, renamed.body
    assert (renamed.json()["name"], renamed.json()["description"], renamed.json()["id"]) == ("m2", "e", m)
    cases = [
        ("the draft", agent.local, draft, "cannot update deployment map: "),
        ("another cluster", "elsewhere", m, "cannot update deployment map: "),
    ]
    for what, cluster, target, text in cases:
        refused = agent.call("POST", f"/environment/clusters/{cluster}/canvases/{c}/deploymentmaps/{target}",
                             rename, agent.me)
        assert refused.status == 400, what
        assert refused.json()["detail"].startswith(text), (what, refused.json())

    # The draft never ran; its status comes from the tracker's empty entry.
    never = agent.call("GET", maps_path(agent, f"/{draft}/status"), headers=agent.me)
    assert (never.status, never.json()["detail"]) == (400, "cannot get deployment status: deployment  not found")

    elsewhere = agent.call("POST", "/environment/clusters/elsewhere/deploymentmaps/delete",
                           {"deploymentMapIds": [m]}, agent.me)
    assert elsewhere.status == 204
    assert summary(agent, m) is not None
    for ids in ([m], []):
        deleted = agent.call("POST", maps_path(agent, "/delete"), {"deploymentMapIds": ids}, agent.me)
        assert deleted.status == 204, deleted.body
    assert summary(agent, m) is None
    gone = agent.call("GET", maps_path(agent, f"/{m}/detail"), headers=agent.me)
    assert gone.status == 400 and gone.json()["detail"].startswith("cannot get deployment detail: ")


def test_maps_that_cannot_be_made_or_run(agent):
    other = {"x-identity": xid(OTHER_USER, DO, agent.node_id, agent.node_pem)}
    project, c, version = named_version(agent, [element_node("n1")], headers=other)
    maps = agent.db("select count(*) from deployment_map")[0][0]
    refused = agent.call("POST", f"/environment/clusters/{agent.local}/canvases/{c}/deploymentmaps",
                         new_map(agent, project, version), agent.me)
    assert refused.status == 400
    assert refused.json()["detail"].startswith("cannot get canvas: ")
    assert agent.db("select count(*) from deployment_map")[0][0] == maps

    # A run that cannot be mapped keeps the stored map, which never ran.
    project, c, version = named_version(agent, [element_node("n1")])
    unmapped = new_map(agent, project, version, mappings=[{"id": "n1", "element": {"nodeIds": [], "method": "x"}}])
    failed = agent.call("POST", f"/environment/clusters/{agent.local}/canvases/{c}/deploymentmaps", unmapped,
                        agent.me)
    assert (failed.status, failed.json()["detail"]) == \
        (400, "cannot create runtime deployment: cannot map deployment mapping for n1: mapping names no node")
    [(m, status)] = agent.db("select id, status from deployment_map where canvas_id = ? and is_draft = 0", (c,))
    assert status == "deploying"
    assert agent.db("select count(*) from deployment_map_deployment where deployment_map_id = ?", (m,)) == [(0,)]
    assert summary(agent, m)["status"] == ""

    # The body is checked against its record.
    extra = dict(new_map(agent, project, version), deployerId=OTHER_USER)
    assert agent.call("POST", f"/environment/clusters/{agent.local}/canvases/{c}/deploymentmaps", extra,
                      agent.me).status == 422


def test_the_deployment_map_routes_stay_out_of_the_document(agent):
    document = agent.call("GET", "/openapi.json").json()
    assert not [p for p in document["paths"] if p.startswith("/environment")]
