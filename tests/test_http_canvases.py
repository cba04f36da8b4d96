"""Canvases, their versions and draft deployment maps on the real agent,
stopping a canvas that never ran, the deployment status tracker fed over
the agent's broker, and the start-up reset of what a previous run left
active or deploying."""
import json
import random
import shutil
import subprocess
import time
import uuid

import pytest

import openapi_tools
from harness import wait_for
from test_http_identity import Agent, DO, xid

E = "0f0e0d0c-0b0a-4909-8807-060504030201"
FORM = {"k": {"x": 1}}
PROPERTIES = {"nodes": [{"id": "n1", "type": "element", "position": {"x": 1, "y": 2},
                         "data": {"name": "E1", "element": {"elementId": E, "version": "1.0.0"}, "form": FORM}}],
              "edges": []}
CANVAS = {"name": "C1", "frameMethod": "lossless", "properties": PROPERTIES}
OPS = ["getCanvases", "createCanvas", "getCanvasVersions", "getAllCanvases", "updateCanvas", "createCanvasVersion",
       "renameCanvas", "deleteCanvasVersion", "deleteCanvas", "getCanvasRunHistory", "getElementExceptionsForRun",
       "runCanvas", "updateCanvasDraftDeploymentMap", "getCanvasDraftDeploymentMap", "stopCanvasRun"]


@pytest.fixture(scope="module")
def setup(installed_template, tmp_path_factory):
    processes = []
    data = tmp_path_factory.mktemp("canvases") / "data"
    shutil.copytree(installed_template, data, symlinks=True)
    holder = {"agent": Agent(data, processes)}
    try:
        yield holder, processes
    finally:
        for p in processes:
            p.stop()


@pytest.fixture
def agent(setup):
    return setup[0]["agent"]


class User:
    """Calls as one user, with a signed identity header."""

    def __init__(self, agent, user_id=None):
        self.agent = agent
        self.id = user_id or str(uuid.uuid4())
        self.headers = {"x-identity": xid(self.id, DO, agent.node_id, agent.node_pem)}

    def call(self, method, path, body=None):
        return self.agent.call(method, path, body, self.headers)


def in_netns(agent, argv, **kw):
    return subprocess.run(["nsenter", f"--net=/proc/{agent.pid}/ns/net"] + argv, capture_output=True, text=True, **kw)


def publish(agent, topic, payload):
    in_netns(agent, ["mosquitto_pub", "-V", "mqttv311", "-r", "-q", "2", "-t", topic, "-m", payload], check=True)



def make_project(u):
    project = str(uuid.uuid4())
    assert u.call("POST", "/projects", {"id": project, "name": "P"}).status == 201
    return project


def make_canvas(u, project):
    made = u.call("POST", f"/projects/{project}/canvases", CANVAS)
    assert made.status == 201, made.body
    return made.json()


def local_cluster(agent):
    return agent.db("SELECT id FROM cluster WHERE is_local = 1")[0][0]


def test_a_canvas_is_saved_with_its_draft_map_on_the_local_cluster(agent):
    u = User(agent)
    project = make_project(u)
    canvas = make_canvas(u, project)
    c, v, m = canvas["id"], canvas["versionId"], canvas["draftDeploymentMapId"]
    assert (canvas["name"], canvas["frameMethod"], canvas["creatorId"], canvas["orgId"]) == ("C1", "lossless", u.id, DO)
    assert canvas["properties"]["nodes"][0]["data"]["form"] == FORM

    again = u.call("PUT", f"/projects/{project}/canvases/{c}", dict(CANVAS, name="C1 again"))
    assert again.status == 200, again.body
    assert (again.json()["versionId"], again.json()["name"]) == (v, "C1 again")
    rows = agent.db("SELECT id, is_draft, cluster_id FROM deployment_map WHERE canvas_id = ?", (c,))
    assert rows == [(m, 1, local_cluster(agent))]
    stored = json.loads(agent.db("SELECT properties FROM canvas_version WHERE id = ?", (v,))[0][0])
    assert json.dumps(stored["nodes"][0]["data"]["form"], separators=(",", ":")) == '{"k":{"x":1}}'

    # A canvas ID that does not exist yet is created under that ID.
    fresh = str(uuid.uuid4())
    put = u.call("PUT", f"/projects/{project}/canvases/{fresh}", CANVAS)
    assert (put.status, put.json()["id"]) == (200, fresh), put.body

    # Twice the same body: two canvases.
    second = make_canvas(u, project)
    assert second["id"] != c
    listed = u.call("GET", f"/projects/{project}/canvases").json()
    assert sorted(x["id"] for x in listed) == sorted([c, fresh, second["id"]])


def test_a_canvas_goes_only_into_a_live_project_of_its_user(agent):
    u, other = User(agent), User(agent)
    gone = make_project(u)
    assert u.call("DELETE", f"/projects/{gone}").status == 204
    for project in (str(uuid.uuid4()), make_project(other), gone):
        for method, path in (("POST", f"/projects/{project}/canvases"),
                             ("PUT", f"/projects/{project}/canvases/{uuid.uuid4()}")):
            refused = u.call(method, path, CANVAS)
            assert (refused.status, refused.json()["detail"]) == \
                (400, "cannot get project: sql: no rows in result set"), (method, path)
    assert agent.db("SELECT count(*) FROM canvas WHERE creator_id = ?", (u.id,)) == [(0,)]
    assert agent.db("SELECT count(*) FROM canvas_version WHERE creator_id = ?", (u.id,)) == [(0,)]


def test_numbers_of_a_form_are_read_back_exactly(agent):
    random.seed(7)
    values = ([123.80196114964559, 0.1, 0.30000000000000004, 2.2250738585072014e-308, 1.7976931348623157e308,
               5e-324, 1e23, 8.41e21, 2.5e-5, 1.0, -0.0, 3.141592653589793]
              + [random.uniform(0, 1000) for _ in range(300)]
              + [random.random() * 10 ** random.randint(-30, 30) for _ in range(300)])
    form = {f"k{i}": v for i, v in enumerate(values)}
    properties = json.loads(json.dumps(PROPERTIES))
    properties["nodes"][0]["data"]["form"] = form
    u = User(agent)
    project = make_project(u)
    made = u.call("POST", f"/projects/{project}/canvases", dict(CANVAS, properties=properties))
    assert made.status == 201, made.body
    c = made.json()["id"]
    assert made.json()["properties"]["nodes"][0]["data"]["form"] == form
    stored = json.loads(agent.db("SELECT properties FROM canvas_version WHERE canvas_id = ?", (c,))[0][0])
    assert stored["nodes"][0]["data"]["form"] == form

    # Saved again as read, and read through the list.
    properties["nodes"][0]["data"]["form"] = made.json()["properties"]["nodes"][0]["data"]["form"]
    saved = u.call("PUT", f"/projects/{project}/canvases/{c}", dict(CANVAS, properties=properties))
    assert saved.status == 200, saved.body
    listed = u.call("GET", f"/projects/{project}/canvases").json()
    assert [x["properties"]["nodes"][0]["data"]["form"] for x in listed] == [form]


def test_the_draft_map_is_read_and_updated(agent):
    u = User(agent)
    canvas = make_canvas(u, make_project(u))
    c, m = canvas["id"], canvas["draftDeploymentMapId"]
    draft = u.call("GET", f"/canvases/{c}/deploymentmaps/draft")
    assert draft.status == 200, draft.body
    got = draft.json()
    assert {k: got[k] for k in ("id", "isDraft", "status", "runtimeDeploymentId", "mappings")} == \
        {"id": m, "isDraft": True, "status": "", "runtimeDeploymentId": None, "mappings": []}

    mappings = [{"id": "n1", "element": {"nodeIds": [agent.node_id], "method": "auto"}}]
    updated = u.call("PUT", f"/canvases/{c}/deploymentmaps/draft", {"name": "D", "mappings": mappings})
    assert updated.status == 200, updated.body
    assert (updated.json()["mappings"], updated.json()["name"]) == (mappings, "D")
    assert u.call("GET", f"/canvases/{c}/deploymentmaps/draft").json()["mappings"] == mappings

    other = User(agent)
    for method, path, body in [("PUT", f"/canvases/{c}/deploymentmaps/draft", {"mappings": []}),
                               ("GET", f"/canvases/{c}/deploymentmaps/draft", None)]:
        refused = other.call(method, path, body)
        assert refused.status == 400
        assert refused.json()["detail"].startswith("cannot get canvas:"), refused.body

    # A canvas whose draft map is gone.
    agent.db("UPDATE canvas SET draft_deployment_map_id = NULL WHERE id = ?", (c,))
    for method, body, text in [("GET", None, "cannot get draft deployment map"),
                               ("PUT", {"mappings": []}, "cannot update draft deployment map")]:
        bare = u.call(method, f"/canvases/{c}/deploymentmaps/draft", body)
        assert bare.status == 400
        assert bare.json()["detail"] == text + ": canvas has no draft deployment map"
    stop = u.call("POST", f"/canvases/{c}/stop")
    assert stop.status == 400
    assert stop.json()["detail"] == "cannot get draft deployment map: canvas has no draft deployment map"


def test_versions_runs_and_the_lists(agent):
    u = User(agent)
    project = make_project(u)
    canvas = make_canvas(u, project)
    c = canvas["id"]
    made = u.call("POST", f"/projects/{project}/canvases/{c}/version", dict(CANVAS, name="v1"))
    assert made.status == 201, made.body
    v1 = made.json()["versionId"]
    assert v1 != canvas["versionId"]
    versions = u.call("GET", f"/projects/{project}/canvases/{c}/versions").json()
    assert [(x["versionId"], x["name"]) for x in versions] == [(v1, "v1")]

    renamed = u.call("PATCH", f"/projects/{project}/canvases/{c}/versions/{v1}/rename", {"name": "v1b"})
    assert renamed.status == 200, renamed.body
    assert renamed.json()["name"] == "v1b"
    v2 = u.call("POST", f"/projects/{project}/canvases/{c}/version", dict(CANVAS, name="v2")).json()["versionId"]
    # The version is found by its ID alone, whatever the path names.
    assert u.call("DELETE", f"/projects/other/canvases/other/versions/{v2}").status == 204
    assert [x["name"] for x in u.call("GET", f"/projects/{project}/canvases/{c}/versions").json()] == ["v1b"]

    assert u.call("GET", f"/projects/{project}/canvases/{c}/runs").json() == []
    assert u.call("GET", f"/projects/{project}/canvases/{c}/runs/{uuid.uuid4()}/exceptions").json() == []
    everything = u.call("GET", "/projects/canvases/all")
    assert everything.status == 200, everything.body
    assert [x["id"] for x in everything.json()] == [c]

    other = User(agent)
    put = other.call("PUT", f"/projects/{make_project(other)}/canvases/{c}", CANVAS)
    assert put.status == 400
    assert put.json()["detail"].startswith("cannot get canvas:"), put.body

    assert u.call("DELETE", f"/projects/{project}").status == 204
    assert u.call("GET", f"/projects/{project}/canvases").json() == []
    assert u.call("GET", "/projects/canvases/all").json() == []

    # Deleting a canvas takes its draft map with it.
    canvas = make_canvas(u, make_project(u))
    assert u.call("DELETE", f"/projects/{canvas['projectId']}/canvases/{canvas['id']}").status == 204
    assert agent.db("SELECT deleted FROM deployment_map WHERE id = ?", (canvas["draftDeploymentMapId"],)) == [(1,)]


def test_stopping_a_canvas_that_never_ran_publishes_nothing(agent):
    u = User(agent)
    canvas = make_canvas(u, make_project(u))
    sub = subprocess.Popen(["nsenter", f"--net=/proc/{agent.pid}/ns/net", "mosquitto_sub", "-V", "mqttv311", "-v",
                            "-t", "stop/swarm/#", "-W", "3"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)
    stopped = u.call("POST", f"/canvases/{canvas['id']}/stop")
    assert stopped.status == 204, stopped.body
    out, _ = sub.communicate(timeout=10)
    assert out == ""
    agent.proc.wait_for_line(r"Skipping deployment as no valid run ID", timeout=5)


class Run:
    """A runtime deployment D of swarm S run by the draft map M of a canvas,
    recorded directly in the database."""

    def __init__(self, agent, swarm):
        self.user = User(agent)
        self.canvas = make_canvas(self.user, make_project(self.user))
        self.agent, self.swarm, self.map = agent, swarm, self.canvas["draftDeploymentMapId"]
        self.id = str(uuid.uuid4())
        agent.db("INSERT INTO deployment (id, flow_id, swarm_id, flow_properties, cid, metadata_cid, watermark, "
                 "running, details, deployed_at) VALUES (?, 'flow', ?, '{}', '', '', '', 1, '{}', CURRENT_TIMESTAMP)",
                 (self.id, swarm))
        agent.db("UPDATE deployment_map SET runtime_deployment_id = ? WHERE id = ?", (self.id, self.map))
        agent.db("INSERT INTO deployment_map_deployment (deployment_map_id, runtime_deployment_id, status, created_at, "
                 "updated_at) VALUES (?, ?, '', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)", (self.map, self.id))

    def recorded(self):
        """Map status, run status, running."""
        return self.agent.db("SELECT m.status, r.status, d.running FROM deployment d "
                             "JOIN deployment_map_deployment r ON r.runtime_deployment_id = d.id "
                             "JOIN deployment_map m ON m.id = r.deployment_map_id WHERE d.id = ?", (self.id,))[0]

    def publish(self, payload, swarm=None):
        publish(self.agent, f"deployment-status/{swarm or self.swarm}/{self.id}", payload)


def test_the_tracker_records_deployment_statuses(agent):
    swarm = agent.call("GET", "/version").json()["swarmId"]
    run = Run(agent, swarm)
    cases = [("active", ("active", "active", 1)),
             ('{"status":"stopped"}', ('{"status":"stopped"}', '{"status":"stopped"}', 1)),
             ("stopped", ("stopped", "stopped", 0))]
    for payload, recorded in cases:
        run.publish(payload)
        assert wait_for(run.recorded, recorded) == recorded, payload

    # A stop under another swarm ends that swarm's row.
    other = Run(agent, str(uuid.uuid4()))
    other.publish("stopped")
    assert wait_for(other.recorded, ("stopped", "stopped", 0)) == ("stopped", "stopped", 0)

    # Many statuses in a row: the last one stays. It is one not sent before,
    # so that it is not matched while the earlier ones are still being taken.
    many = Run(agent, swarm)
    lines = "\n".join(["active" if i % 2 == 0 else "deploying" for i in range(200)] + ["last"]) + "\n"
    in_netns(agent, ["mosquitto_pub", "-V", "mqttv311", "-q", "2", "-t", f"deployment-status/{swarm}/{many.id}", "-l"],
             input=lines, check=True)
    settled = ("last", "last", 1)
    assert wait_for(many.recorded, settled, timeout=20) == settled
    time.sleep(1)
    assert many.recorded() == settled


def test_a_runs_history_and_its_exceptions(agent):
    run = Run(agent, str(uuid.uuid4()))
    agent.db("INSERT INTO element_exception (runtime_deployment_id, element_key, created_at, stacktrace) "
             "VALUES (?, 'e1', CURRENT_TIMESTAMP, 'Traceback: boom')", (run.id,))
    base = f"/projects/{run.canvas['projectId']}/canvases/{run.canvas['id']}"
    runs = run.user.call("GET", base + "/runs")
    assert runs.status == 200, runs.body
    assert [(r["runtimeDeploymentId"], r["swarmId"]) for r in runs.json()] == [(run.id, run.swarm)]
    exceptions = run.user.call("GET", f"{base}/runs/{run.id}/exceptions")
    assert exceptions.status == 200, exceptions.body
    [only] = exceptions.json()
    assert sorted(only) == ["CreatedAt", "ElementKey", "RuntimeDeploymentID", "Stacktrace"]
    assert (only["RuntimeDeploymentID"], only["ElementKey"], only["Stacktrace"]) == (run.id, "e1", "Traceback: boom")
    # Another user sees neither.
    other = User(agent)
    assert other.call("GET", base + "/runs").json() == []
    assert other.call("GET", f"{base}/runs/{run.id}/exceptions").json() == []


def test_document_lists_the_canvas_operations(agent, tmp_path):
    ops, ok, report = openapi_tools.tagged_operations_and_validity(agent, "canvas", tmp_path)
    assert sorted(ops) == sorted(OPS)
    assert ok, report


def test_a_restart_stops_what_was_active_or_deploying(setup):
    holder, processes = setup
    agent = holder["agent"]
    swarm = agent.call("GET", "/version").json()["swarmId"]
    active, deploying = Run(agent, swarm), Run(agent, swarm)
    for run, status in [(active, "active"), (deploying, "deploying")]:
        agent.db("UPDATE deployment_map SET status = ? WHERE id = ?", (status, run.map))
        agent.db("UPDATE deployment_map_deployment SET status = ? WHERE runtime_deployment_id = ?", (status, run.id))
    for p in list(processes):
        p.stop()
    processes.clear()
    agent = holder["agent"] = Agent(agent.data_dir, processes)
    for run in (active, deploying):
        run.agent = agent
        assert run.recorded() == ("stopped", "stopped", 0)
    assert agent.db("SELECT count(*) FROM deployment WHERE running = 1") == [(0,)]
