"""The agent API and the front-end bridge on the real agent, each agent in a network namespace of its own: the saved
and live control-server connections, leaving a swarm, discovery's bounds, a join refused by a control server (the
fake of tests/fakes) before anything is registered or saved, callers from another address, the bridge with the
VISTREL flag off and on (the front-end's server being the fake of tests/fakes on 127.0.0.1:8004), and the API
document."""
import json
import os
import shutil
import subprocess
import time

import pytest

import harness
import netns_http
import openapi_tools
from test_http_identity import REMOTE, compact

CONTROL_FAKE = os.path.join(harness.SOURCE_DIR, "tests", "fakes", "control_server.py")
FRONT_END_FAKE = os.path.join(harness.SOURCE_DIR, "tests", "fakes", "vistrel_server.py")
CONTROL_PORT = 4555
UNREACHABLE = "http://127.0.0.1:4999"
AGENT_OPS = ["shutdown", "connectToServer", "getServers", "discoverServers", "disconnectServer"]
VISTREL_OPS = ["createVistrelFlow", "updateVistrel", "getVistrelVersion"]
FLOW = {"model_name": "m", "worker_machine_ids": ["w1", "w2"], "coordinator_machine_id": "c1", "temperature": 0.7,
        "max_tokens": 256, "flow_name": "chat", "quantization_config": {"bits": 4, "group": {"size": 64}}}


def nsenter(pid):
    return ["nsenter", f"--net=/proc/{pid}/ns/net"]


class Agent:
    """An agent in a namespace of its own with the fakes beside it; `saved` adds entries to agentInfo.json first."""

    def __init__(self, template, tmp_path, env=None, saved=()):
        self.processes = []
        self.data_dir = tmp_path / "data"
        shutil.copytree(template, self.data_dir, symlinks=True)
        info = json.loads((self.data_dir / "agentInfo.json").read_text())
        info["connections"] += list(saved)
        (self.data_dir / "agentInfo.json").write_text(json.dumps(info))
        self.holder = self._start(["sh", "-c", "echo ready; exec sleep 900"], netns=True)
        self.holder.wait_for_line("ready", stream="stdout")
        self.pid = self.holder.proc.pid
        for script, port in ((CONTROL_FAKE, CONTROL_PORT), (FRONT_END_FAKE, 8004)):
            fake = self._start(nsenter(self.pid) + ["sh", "-c", 'sleep 900 | exec "$0" "$@"', "/usr/bin/python3",
                                                    script, "--port", str(port)])
            fake.wait_for_line(r"^PORT \d+", stream="stdout")
        self.proc = self._start(nsenter(self.pid) + [harness.AGENT],
                                env={"QANTO_RUNTIME_DATADIR": str(self.data_dir), "HOME": str(self.data_dir),
                                     **(env or {})})
        self.proc.wait_for_line(r"INFO webserver listening address=:3001", timeout=90)
        harness.wait_until_started(self.proc)
        # The runtime's connection to the agent's own API and broker.
        self.proc.wait_for_line(r"Verified as Manager", timeout=60)
        deadline = time.monotonic() + 30
        while not any(s["connected"] for s in self.call("GET", "/agentapi/servers").json()):
            assert time.monotonic() < deadline, self.proc.output()
            time.sleep(0.2)
        subprocess.run(nsenter(self.pid) + ["ip", "addr", "add", f"{REMOTE}/32", "dev", "lo"], check=True)
        self.swarm_id = self.call("GET", "/version").json()["swarmId"]

    def _start(self, argv, env=None, netns=False):
        p = harness.Process(argv, env=env, netns=netns)
        self.processes.append(p)
        return p

    def stop(self):
        for p in self.processes:
            p.stop()

    def call(self, method, path, body=None, remote=False, timeout=60):
        data = compact(body).encode() if body is not None else None
        headers = {"Content-Type": "application/json"} if data is not None else {}
        if remote:
            return netns_http.request(self.pid, method, path, data, headers, host=REMOTE, source=REMOTE,
                                      timeout=timeout)
        return netns_http.request(self.pid, method, path, data, headers, timeout=timeout)

    def fake(self, port, method, path, body=None):
        return netns_http.request(self.pid, method, path, compact(body).encode() if body is not None else None,
                                  {"Content-Type": "application/json"}, port=port)

    def fake_requests(self, port, path=None):
        got = self.fake(port, "GET", "/__fake/requests").json()
        return [r for r in got if path is None or r["path"] == path]

    def saved(self):
        return json.loads((self.data_dir / "agentInfo.json").read_text())["connections"]


def problem(answer):
    return answer.json().get("detail", "")


@pytest.fixture(scope="module")
def agent(installed_template, tmp_path_factory):
    unreachable = {"organizationId": "69de8ae0-1088-4934-b9ca-b379543ee287", "serverAddress": UNREACHABLE,
                   "brokerAddress": "mqtt://127.0.0.1:4998", "friendlyName": "gone"}
    a = Agent(installed_template, tmp_path_factory.mktemp("agentapi"), saved=[unreachable])
    yield a
    a.stop()


@pytest.fixture(scope="module")
def vistrel_agent(installed_template, tmp_path_factory):
    a = Agent(installed_template, tmp_path_factory.mktemp("vistrel"), env={"QANTO_RUNTIME_FEATURE_VISTREL": "true"})
    yield a
    a.stop()


def test_servers_list_the_live_connections_then_the_saved_ones(agent):
    before = time.time()
    answer = agent.call("GET", "/agentapi/servers")
    assert answer.status == 200, answer.body
    servers = answer.json()
    for entry in servers:
        assert list(entry) == ["swarmID", "isManager", "serverAddress", "brokerAddress", "connectedAt", "connected"]
    # The agent's own API (the default saved entry) is live: it manages its swarm.
    own, gone = servers
    assert (own["swarmID"], own["isManager"], own["connected"]) == (agent.swarm_id, True, True)
    assert own["serverAddress"] == agent.saved()[0]["serverAddress"]
    assert (gone["swarmID"], gone["isManager"], gone["connected"]) == ("", False, False)
    assert (gone["serverAddress"], gone["brokerAddress"]) == (UNREACHABLE, "mqtt://127.0.0.1:4998")
    stamped = subprocess.run(["date", "-d", gone["connectedAt"], "+%s.%N"], capture_output=True, text=True, check=True)
    assert before - 2 <= float(stamped.stdout) <= time.time() + 2


def test_leaving_a_swarm_without_a_live_connection_changes_nothing(agent):
    saved = agent.saved()
    answer = agent.call("DELETE", "/agentapi/servers/nope")
    assert (answer.status, problem(answer)) == (400, "not able to find swarm to disconnect")
    assert agent.saved() == saved


def test_discovery_takes_at_most_five_seconds(agent):
    for query in ("timeout=6", "timeout=-1", "timeout=x"):
        answer = agent.call("GET", f"/agentapi/discover?{query}")
        assert (answer.status, problem(answer)) == (422, "validation failed"), query


def test_a_join_is_refused_before_anything_is_registered_or_saved(agent):
    saved = agent.saved()
    agent.fake(CONTROL_PORT, "POST", "/__fake/reset")
    agent.fake(CONTROL_PORT, "POST", "/__fake/respond",
               {"method": "POST", "path": "/agent/nodes/verify", "status": 500, "body": {"message": "busy"}})
    request = {"serverAddress": f"http://127.0.0.1:{CONTROL_PORT}", "brokerAddress": "mqtt://127.0.0.1:1883",
               "friendlyName": "fake"}
    answer = agent.call("POST", "/agentapi/servers", request)
    assert answer.status == 400, answer.body
    assert problem(answer).startswith("cannot verify node: "), problem(answer)
    assert "busy" in problem(answer)
    assert len(agent.fake_requests(CONTROL_PORT, "/agent/nodes/verify")) == 1
    assert agent.fake_requests(CONTROL_PORT, "/control/swarms") == []
    assert [r for r in agent.fake_requests(CONTROL_PORT) if "pre-register" in r["path"]] == []
    assert agent.fake_requests(CONTROL_PORT, "/agent/nodes") == []
    assert agent.saved() == saved

    # A server that never answers its health probe is not joined either.
    answer = agent.call("POST", "/agentapi/servers", dict(request, serverAddress="http://127.0.0.1:4997"))
    assert (answer.status, problem(answer)) == (400, "cannot connect to request API")
    assert agent.saved() == saved

    # A body without every member is refused by its schema.
    answer = agent.call("POST", "/agentapi/servers", {"serverAddress": request["serverAddress"]})
    assert answer.status == 422, answer.body


def test_callers_from_another_address_are_refused(agent):
    for method, path, body in (("GET", "/agentapi/servers", None), ("DELETE", "/agentapi/servers/nope", None),
                               ("GET", "/agentapi/discover?timeout=1", None),
                               ("POST", "/vistrel/update", {"version": "1"}), ("GET", "/vistrel/version", None),
                               ("POST", "/vistrel/flow/create", FLOW)):
        answer = agent.call(method, path, body, remote=True)
        assert answer.status == 401, (path, answer.body)


def test_the_bridge_is_off_without_the_flag(agent):
    answer = agent.call("POST", "/vistrel/update", {"version": "1"})
    assert answer.status == 200, answer.body
    assert {k: v for k, v in answer.json().items() if k != "$schema"} == {"success": False,
                                                                          "messages": ["vistrel API disabled"]}
    for method, path, body in (("GET", "/vistrel/version", None), ("POST", "/vistrel/flow/create", FLOW)):
        answer = agent.call(method, path, body)
        assert (answer.status, problem(answer)) == (500, "vistrel API disabled"), path
        assert "errors" not in answer.json()
    assert agent.fake_requests(8004, "/v1/configure") == []


def test_the_document_lists_the_agent_and_bridge_routes(agent, tmp_path):
    for tag, expected in (("agent", AGENT_OPS), ("vistrel", VISTREL_OPS)):
        ops, ok, report = openapi_tools.tagged_operations_and_validity(agent, tag, tmp_path)
        assert ops == expected, tag
        assert ok, report
    doc = agent.call("GET", "/openapi.json").json()
    assert doc["paths"]["/agentapi/discover"]["get"]["parameters"][0]["schema"]["maximum"] == 5
    assert doc["paths"]["/vistrel/flow/create"]["post"]["responses"].keys() >= {"201", "400"}


def create(agent, body=FLOW):
    return agent.call("POST", "/vistrel/flow/create", body)


def test_the_front_end_is_configured_until_it_accepts_then_once(vistrel_agent):
    a = vistrel_agent
    a.fake(8004, "POST", "/__fake/reset")
    a.fake(8004, "POST", "/__fake/respond", {"method": "POST", "path": "/v1/configure", "status": 503, "body": {}})
    answer = create(a)
    assert (answer.status, problem(answer)) == (500, "failed to configure vistrel: 503 Service Unavailable")
    assert a.fake_requests(8004, "/v1/create_flow") == []

    a.fake(8004, "POST", "/__fake/reset")
    for _ in range(2):
        answer = create(a)
        assert answer.status == 201, answer.body
        assert {k: v for k, v in answer.json().items() if k != "$schema"} == {"status_code": 200,
                                                                                "data": [{"flow_id": "f1"}]}
    configured = a.fake_requests(8004, "/v1/configure")
    assert [r["body"] for r in configured] == ['{"host":"localhost","port":3001}']
    assert configured[0]["headers"]["accept"] == "application/json"
    assert configured[0]["headers"]["content-type"] == "application/json"
    sent = a.fake_requests(8004, "/v1/create_flow")
    assert len(sent) == 2 and json.loads(sent[0]["body"]) == FLOW
    assert list(json.loads(sent[0]["body"])) == list(FLOW)
    assert a.proc.lines_matching(r"INFO Vistrel configured") and a.proc.lines_matching(r"INFO Flow created")


@pytest.mark.parametrize("status, body, expected", [
    (200, {"status_code": 422, "data": [], "messages": ["a", "b"]}, (400, "a, b")),
    (200, {"status_code": 500, "data": None, "detail": {"x": 1}}, (400, '{"x":1}')),
    (200, {"status_code": 404, "data": []}, (400, "")),
    (500, {"status_code": 200, "data": ["made"]}, (201, None)),
])
def test_the_front_ends_own_status_decides(vistrel_agent, status, body, expected):
    a = vistrel_agent
    a.fake(8004, "POST", "/__fake/reset")
    a.fake(8004, "POST", "/__fake/respond", {"method": "POST", "path": "/v1/create_flow", "status": status,
                                              "body": body})
    answer = create(a)
    if expected[0] == 201:
        assert answer.status == 201, answer.body
        assert answer.json()["data"] == ["made"] and "messages" not in answer.json()
        return
    assert (answer.status, problem(answer)) == expected
    assert "errors" not in answer.json()


def test_front_end_failures_are_answered_500(vistrel_agent):
    a = vistrel_agent
    a.fake(8004, "POST", "/__fake/reset")
    a.fake(8004, "POST", "/__fake/respond", {"method": "POST", "path": "/v1/create_flow", "status": 200,
                                              "body": "<html>", "raw": True})
    answer = create(a)
    assert answer.status == 500, answer.body

    missing = {k: v for k, v in FLOW.items() if k != "flow_name"}
    assert create(a, missing).status == 422
    assert a.fake_requests(8004, "/v1/create_flow") == [a.fake_requests(8004, "/v1/create_flow")[0]]


def test_a_front_end_that_never_answers_is_given_up_after_the_bound(vistrel_agent):
    a = vistrel_agent
    a.fake(8004, "POST", "/__fake/reset")
    a.fake(8004, "POST", "/__fake/stall", {"method": "POST", "path": "/v1/create_flow"})
    started = time.monotonic()
    answer = create(a)
    took = time.monotonic() - started
    a.fake(8004, "POST", "/__fake/reset")
    assert answer.status == 500, answer.body
    assert "context deadline exceeded" in problem(answer), problem(answer)
    assert 29 <= took <= 45, took


def test_update_and_version_answer_the_front_end_services_failures(vistrel_agent):
    # No front-end package can be installed here (the wheelhouse holds none): the update is refused by the
    # installer, and the versions cannot be read.
    answer = vistrel_agent.call("POST", "/vistrel/update", {"version": "9.9.9"})
    assert answer.status == 200, answer.body
    body = answer.json()
    assert body["success"] is False and len(body["messages"]) == 1 and body["messages"][0], body
    assert not body["messages"][0].startswith("Vistrel updated")
    answer = vistrel_agent.call("GET", "/vistrel/version")
    assert answer.status == 500 and problem(answer), answer.body
