"""An element's exception on the whole road: the real agent is its own
control server, the demo elements are in its catalogue, a canvas of the
three of them runs through the canvas route, the transform raises, the
agent's runtime posts the exception to its own signed route and the
canvas's exceptions list shows it."""
import json
import os
import sqlite3
import time
import uuid

import pytest

import netns_http
import single_host as sh


@pytest.fixture(scope="module")
def node(tmp_path_factory):
    root = tmp_path_factory.mktemp("canvas-exceptions")
    packs = root / "packs"
    os.makedirs(packs)
    data = sh.prepare(root / "data", server="http://127.0.0.1:3001", packages=packs)
    n = sh.Node(data, root)
    try:
        # It manages its own default swarm, not the fake's.
        n.start_agent(manager=False)
        for pack in sorted(os.listdir(packs)):
            imported = call(n, "POST", "/admin/elements/import",
                            {"arch": "any", "os": "any", "path": str(packs / pack)})
            assert imported.status == 204, imported.body
        # This node as a computer of the local cluster, for the mappings.
        with sqlite3.connect(str(data / "control.sqlite"), timeout=10) as db:
            [(local,)] = db.execute("SELECT id FROM cluster WHERE is_local = 1").fetchall()
        computer = call(n, "POST", f"/environment/clusters/{local}/computers",
                        {"friendlyName": "me", "runtimeNodeId": n.node_id})
        assert computer.status == 201, computer.body
        yield n
    finally:
        n.stop()


def call(node, method, path, body=None):
    """As the default user, on loopback."""
    data = json.dumps(body).encode() if body is not None else None
    headers = {"Content-Type": "application/json"} if data is not None else {}
    return netns_http.request(node.host.pid, method, path, data, headers)


def canvas_node(name, form):
    publish = sh.make_flow.publish_file(name)
    return {"id": sh.KEYS[name], "type": "element", "position": {"x": 0, "y": 0},
            "data": {"name": name, "element": {"elementId": publish["id"], "version": publish["version"]},
                     "form": form}}


def test_a_raising_element_shows_in_the_runs_exceptions(node, tmp_path):
    forms = {"demo_source": {"frames": 50, "width": 64, "height": 48, "fps": 0}, "demo_invert": {"fail_at": 10},
             "demo_sink": {"report": str(tmp_path / "report.json")}}
    edges = [{"id": "source-invert", "source": "source", "sourceHandle": "frames", "target": "invert",
              "targetHandle": "frames", "type": "default"},
             {"id": "invert-sink", "source": "invert", "sourceHandle": "frames", "target": "sink",
              "targetHandle": "frames", "type": "default"}]
    project = str(uuid.uuid4())
    assert call(node, "POST", "/projects", {"id": project, "name": "P"}).status == 201
    made = call(node, "POST", f"/projects/{project}/canvases",
                {"name": "C", "frameMethod": "lossless",
                 "properties": {"nodes": [canvas_node(n, forms[n]) for n in sh.ELEMENTS], "edges": edges}})
    assert made.status == 201, made.body
    c = made.json()["id"]
    mappings = [{"id": key, "element": {"nodeIds": [node.node_id], "method": "auto"}} for key in sh.KEYS.values()]
    mapped = call(node, "PUT", f"/canvases/{c}/deploymentmaps/draft", {"mappings": mappings})
    assert mapped.status == 200, mapped.body

    run = call(node, "POST", f"/canvases/{c}/run")
    assert run.status == 201, run.body
    d = run.json()["runtimeDeploymentId"]

    exceptions = f"/projects/{project}/canvases/{c}/runs/{d}/exceptions"
    deadline = time.monotonic() + 60
    while not (listed := call(node, "GET", exceptions).json()):
        assert time.monotonic() < deadline, "no exception recorded; agent log:\n" + "\n".join(node.agent.stderr_lines[-40:])
        time.sleep(0.2)
    [only] = listed
    assert (only["RuntimeDeploymentID"], only["ElementKey"]) == (d, "invert")
    # What the element reported over its link, as its text.
    reported = json.loads(only["Stacktrace"])
    assert (reported["type"], reported["message"]) == ("RuntimeError", "asked to fail at frame 10"), reported
    assert reported["traceback"].startswith("Traceback (most recent call last)"), reported

    # The crash ends the run.
    history = f"/projects/{project}/canvases/{c}/runs"
    while call(node, "GET", history).json()[0]["status"] != "error":
        assert time.monotonic() < deadline, call(node, "GET", history).json()
        time.sleep(0.2)
