"""Running a canvas and a flow with the real runtime: the agent is its own
control server (its one connection names its own API and broker), the three
demo elements are imported into its catalogue, and the runs go through the
whole road, from the run route to element processes that report their
details back through the details route."""
import base64
import json
import os
import sqlite3
import subprocess
import time
import uuid

import pytest

import harness
import netns_http
import single_host as sh
from manager_standin import Call
from test_http_identity import DO, DU, compact, xid

KEYS = sh.KEYS
FRAMES = 100000  # at 30 frames a second: runs until stopped


class OwnNode:
    """The agent of a single_host.Node with its own API as control server."""

    def __init__(self, root):
        data = sh.prepare(root / "data", server="http://127.0.0.1:3001", packages=False)
        self.node = sh.Node(data, root)
        self.node.start_agent(manager=False)
        self.node.agent.wait_for_line(r"Listening for flows on", timeout=120)
        self.pid = self.node.host.pid
        node = json.loads((data / "nodeInfo.json").read_text())
        pem = root / "node.pem"
        subprocess.run(["openssl", "pkey", "-inform", "DER", "-out", str(pem)],
                       input=base64.b64decode(node["keypair"]["privateKey"]), check=True)
        self.me = {"x-identity": xid(DU, DO, self.node.node_id, pem)}
        self.swarm = self.call("GET", "/version").json()["swarmId"]
        self.packages = root / "packages"
        for name in sh.ELEMENTS:
            done = self.node.host.run([sh.BUILDER, "package", os.path.join(sh.DEMO, name), "--path",
                                       str(self.packages)], env={"HOME": str(data)}, timeout=120)
            assert done.returncode == 0, done.stdout + done.stderr
        for package in sorted(self.packages.glob("*.zip")):
            imported = self.call("POST", "/admin/elements/import", {"arch": "any", "os": "any", "path": str(package)})
            assert imported.status == 204, imported.body
        # This node as a computer of the local cluster, for the canvases' mappings.
        with sqlite3.connect(str(data / "control.sqlite"), timeout=10) as conn:
            [(cluster,)] = conn.execute("select id from cluster where is_local = 1").fetchall()
        made = self.call("POST", f"/environment/clusters/{cluster}/computers",
                         {"friendlyName": "me", "runtimeNodeId": self.node.node_id})
        assert made.status == 201, made.body

    def call(self, method, path, body=None, headers=None):
        data = compact(body).encode() if body is not None else None
        headers = dict(headers or self.me)
        if data is not None:
            headers["Content-Type"] = "application/json"
        return netns_http.request(self.pid, method, path, data, headers, timeout=120)


@pytest.fixture(scope="module")
def own(tmp_path_factory):
    root = tmp_path_factory.mktemp("running-demo")
    n = None
    try:
        n = OwnNode(root)
        n.root = root
        yield n
    finally:
        if n is not None:
            n.node.stop()


def demo_nodes(own, report):
    """The flow nodes of the demo (keys source, invert, sink) on this node."""
    flow = own.node.flow(report, frames=FRAMES, fps=30)
    return flow["nodes"], flow["edges"]


def wait_for_processes(own, count, timeout=30):
    """Until `count` demo element processes run under the agent."""
    deadline = time.monotonic() + timeout
    while len(own.node.element_processes()) != count:
        assert time.monotonic() < deadline, own.node.element_processes()
        time.sleep(0.1)


def db(own, sql, args=()):
    with sqlite3.connect(str(own.root / "data" / "control.sqlite"), timeout=10) as conn:
        return conn.execute(sql, args).fetchall()


def running(own, deployment):
    return db(own, "select running from deployment where id = ?", (deployment,))[0][0]


def run_canvas(own, nodes, edges):
    """A canvas of the flow nodes, each mapped to this node, run through the
    canvas route: its project, its ID and the run's answer."""
    project = str(uuid.uuid4())
    assert own.call("POST", "/projects", {"id": project, "name": "P"}).status == 201
    canvas_nodes = [{"id": n["id"], "type": "element", "position": {"x": 0, "y": 0},
                     "data": {"name": n["id"], "element": {"elementId": n["data"]["elementId"],
                                                           "version": n["data"]["version"]},
                              "form": n["data"]["form"]}} for n in nodes]
    canvas_edges = [dict(e, type="default") for e in edges]
    c = own.call("POST", f"/projects/{project}/canvases",
                 {"name": "demo", "frameMethod": "lossless", "properties": {"nodes": canvas_nodes,
                                                                          "edges": canvas_edges}})
    assert c.status == 201, c.body
    c = c.json()["id"]
    mappings = [{"id": n["id"], "element": {"nodeIds": [own.node.node_id], "method": "auto"}} for n in nodes]
    assert own.call("PUT", f"/canvases/{c}/deploymentmaps/draft", {"mappings": mappings}).status == 200
    return project, c, own.call("POST", f"/canvases/{c}/run")


def test_a_canvas_of_the_demo_elements_runs_and_stops(own):
    project, c, ran = run_canvas(own, *demo_nodes(own, own.root / "canvas-report.json"))
    assert ran.status == 201, ran.body
    d = ran.json()["runtimeDeploymentId"]
    assert sorted(ran.json()["details"]) == sorted(KEYS.values())

    def history():
        return own.call("GET", f"/projects/{project}/canvases/{c}/runs").json()[0]
    deadline = time.monotonic() + 60
    while history()["status"] != "active":
        assert time.monotonic() < deadline, history()
        time.sleep(0.2)
    assert history()["runtimeDeploymentId"] == d
    wait_for_processes(own, 3)

    assert own.call("POST", f"/canvases/{c}/stop").status == 204
    deadline = time.monotonic() + 60
    while history()["status"] != "stopped":
        assert time.monotonic() < deadline, history()
        time.sleep(0.2)
    wait_for_processes(own, 0)
    assert running(own, d) == 0


def test_a_raising_element_shows_in_the_runs_exceptions(own):
    """The transform raises; the runtime posts the exception to the agent's
    own signed route, and the canvas's exceptions list shows it."""
    flow = own.node.flow(own.root / "failing-report.json", frames=50, invert={"fail_at": 10})
    project, c, ran = run_canvas(own, flow["nodes"], flow["edges"])
    assert ran.status == 201, ran.body
    d = ran.json()["runtimeDeploymentId"]
    exceptions = f"/projects/{project}/canvases/{c}/runs/{d}/exceptions"
    deadline = time.monotonic() + 60
    while not (listed := own.call("GET", exceptions).json()):
        assert time.monotonic() < deadline, "no exception stored:\n" + "\n".join(own.node.agent.stderr_lines[-40:])
        time.sleep(0.2)
    [only] = listed
    assert (only["RuntimeDeploymentID"], only["ElementKey"]) == (d, "invert")
    # What the element reported over its link, as its text.
    reported = json.loads(only["Stacktrace"])
    assert (reported["type"], reported["message"]) == ("RuntimeError", "asked to fail at frame 10"), reported
    assert reported["traceback"].startswith("Traceback (most recent call last)"), reported

    # The crash ends the run and its elements.
    history = f"/projects/{project}/canvases/{c}/runs"
    while own.call("GET", history).json()[0]["status"] != "error":
        assert time.monotonic() < deadline, own.call("GET", history).json()
        time.sleep(0.2)
    wait_for_processes(own, 0)


def test_the_demo_flow_runs_through_run_flow(own):
    nodes, edges = demo_nodes(own, own.root / "flow-report.json")
    made = own.call("POST", "/control/flows", {"name": "demo", "nodes": nodes, "edges": edges})
    assert made.status == 200, made.body
    f = made.json()["id"]
    run = Call(own, "POST", f"/control/flows/{f}/run", {"swarmId": own.swarm})
    answer = run.result(timeout=120)
    assert answer.status == 200, answer.body
    d = answer.json()["id"]
    assert sorted(answer.json()["details"]) == sorted(KEYS.values())
    assert d in [x["id"] for x in own.call("GET", f"/control/swarms/{own.swarm}/deployments").json()]
    wait_for_processes(own, 3)
    assert own.call("POST", f"/control/deployments/{d}/stop", {"swarmId": own.swarm}).status == 204
    wait_for_processes(own, 0)
    deadline = time.monotonic() + 30
    while running(own, d) != 0:
        assert time.monotonic() < deadline
        time.sleep(0.2)
