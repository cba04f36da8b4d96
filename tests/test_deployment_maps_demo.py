"""A named deployment map with the real runtime: made through the
environment route for a named version of a canvas of the three demo
elements, it runs them on the agent (its own control server) until stopped
through the stop route."""
import time
import uuid

from test_running_demo import KEYS, db, demo_nodes, own, running, wait_for_processes  # noqa: F401 (the module's node)


def wait_for_status(own, cluster, m, status, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        listed = own.call("GET", f"/environment/clusters/{cluster}/deploymentmaps/summary").json() or []
        got = next((s for s in listed if s["id"] == m), None)
        if got is not None and got["status"] == status:
            return got
        assert time.monotonic() < deadline, listed
        time.sleep(0.2)


def test_a_named_map_of_the_demo_elements_runs_and_stops(own):
    nodes, edges = demo_nodes(own, own.root / "map-report.json")
    cluster = db(own, "select id from cluster where is_local = 1")[0][0]
    project = str(uuid.uuid4())
    assert own.call("POST", "/projects", {"id": project, "name": "P"}).status == 201
    canvas = {"name": "demo", "frameMethod": "lossless", "properties": {
        "nodes": [{"id": n["id"], "type": "element", "position": {"x": 0, "y": 0},
                   "data": {"name": n["id"], "element": {"elementId": n["data"]["elementId"],
                                                         "version": n["data"]["version"]},
                            "form": n["data"]["form"]}} for n in nodes],
        "edges": [dict(e, type="default") for e in edges]}}
    c = own.call("POST", f"/projects/{project}/canvases", canvas)
    assert c.status == 201, c.body
    c = c.json()["id"]
    version = own.call("POST", f"/projects/{project}/canvases/{c}/version", dict(canvas, name="v1"))
    assert version.status == 201, version.body

    mappings = [{"id": n["id"], "element": {"nodeIds": [own.node.node_id], "method": "auto"}} for n in nodes]
    created = own.call("POST", f"/environment/clusters/{cluster}/canvases/{c}/deploymentmaps",
                       {"name": "m1", "description": "demo", "mappings": mappings,
                        "canvasVersionId": version.json()["versionId"], "projectId": project})
    assert created.status == 201, created.body
    m, d = created.json()["deploymentMapId"], created.json()["runtimeDeploymentId"]
    assert sorted(created.json()["details"]) == sorted(KEYS.values())

    assert wait_for_status(own, cluster, m, "active")["runtimeDeploymentId"] == d
    wait_for_processes(own, 3)

    stopped = own.call("POST", f"/environment/clusters/{cluster}/deploymentmaps/stop", {"deploymentMapIds": [m]})
    assert stopped.status == 204, stopped.body
    wait_for_status(own, cluster, m, "stopped")
    wait_for_processes(own, 0)
    assert running(own, d) == 0
