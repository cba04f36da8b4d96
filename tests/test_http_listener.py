"""The agent's HTTP listener as the agent assembles it, run by the api-probe program on the default port in a
network namespace of its own."""
import json
import re
import signal

import pytest

import harness
import netns_http

PROBE = harness.program("agent", "internal", "api", "server", "apiprobe", "api-probe")
DEFAULT_ORG = "69de8ae0-1088-4934-b9ca-b379543ee287"


def start_probe(processes, data_dir, env=None, argv_prefix=(), netns=True):
    p = harness.Process([*argv_prefix, PROBE], env={"QANTO_RUNTIME_DATADIR": str(data_dir), "HOME": str(data_dir),
                                                    **(env or {})}, netns=netns)
    processes.append(p)
    return p


@pytest.fixture
def probe(tmp_path, processes):
    p = start_probe(processes, tmp_path / "data")
    p.wait_for_line(r"api probe ready port=3001", stream="stdout")
    return p


def test_health_answers_on_the_prefix_and_only_get(probe):
    for path in ["/health", "/healthz"]:
        r = netns_http.request(probe.proc.pid, "GET", path)
        assert (r.status, r.body) == (200, b'{"status":"ok"}')
        assert r.header("Content-Type") == "application/json" and r.header("Cache-Control") == "no-cache"
    assert netns_http.request(probe.proc.pid, "POST", "/health").status == 405


def test_version_names_the_node_and_the_caller(probe, tmp_path):
    r = netns_http.request(probe.proc.pid, "GET", "/version")
    assert r.status == 200 and r.header("Cache-Control") == "no-cache"
    assert r.body.endswith(b"\n")
    doc = json.loads(r.body)
    assert list(doc) == ["version", "commit", "buildTime", "nodeId", "swarmId", "orgId", "publicKey", "remoteAddr"]
    node = json.loads((tmp_path / "data" / "nodeInfo.json").read_text())
    assert doc["nodeId"] == node["nodeId"]
    assert doc["orgId"] == DEFAULT_ORG
    assert doc["publicKey"] == node["keypair"]["publicKey"] and doc["publicKey"]
    host, port = r.local_addr[:2]
    assert doc["remoteAddr"] == f"{host}:{port}"
    assert re.fullmatch(r"\d+\.\d+\.\d+", doc["version"])


def test_cors_allows_the_default_origin_only(probe):
    r = netns_http.request(probe.proc.pid, "GET", "/health", headers={"Origin": "http://localhost:3001"})
    assert r.header("Access-Control-Allow-Origin") == "http://localhost:3001"
    r = netns_http.request(probe.proc.pid, "GET", "/version", headers={"Origin": "http://localhost:3000"})
    assert r.header("Access-Control-Allow-Origin") is None
    assert r.header("Access-Control-Allow-Headers") == "*" and r.header("Access-Control-Allow-Methods") == "*"
    r = netns_http.request(probe.proc.pid, "OPTIONS", "/agentapi/shutdown", headers={"Origin": "http://localhost:3001"})
    assert r.status == 405
    assert not [k for k, _ in r.headers if k.lower().startswith("access-control")]


def test_cors_origins_come_from_the_setting(tmp_path, processes):
    p = start_probe(processes, tmp_path / "data",
                    env={"QANTO_RUNTIME_CORSALLOWEDORIGINS": '["http://one.test","http://two.test"]'})
    p.wait_for_line(r"api probe ready", stream="stdout")
    for origin, echoed in [("http://two.test", True), ("http://localhost:3001", False)]:
        r = netns_http.request(p.proc.pid, "GET", "/health", headers={"Origin": origin})
        assert (r.header("Access-Control-Allow-Origin") == origin) == echoed


def test_api_document_is_titled_and_lists_the_shutdown_operation(probe):
    doc = netns_http.request(probe.proc.pid, "GET", "/openapi.json").json()
    assert doc["info"]["title"] == "Qanto API"
    op = doc["paths"]["/agentapi/shutdown"]["post"]
    assert op["operationId"] == "shutdown" and op["tags"] == ["agent"]
    assert set(op["responses"]) == {"204", "400", "default"}


def test_storage_routes_are_served(probe):
    doc = netns_http.request(probe.proc.pid, "GET", "/openapi.json").json()
    assert {"/storage/fetch/{type}/{id}", "/storage/track/{type}/{id}", "/storage/find/{type}/{id}"} <= set(doc["paths"])
    r = netns_http.request(probe.proc.pid, "GET", "/storage/fetch/package/missing")
    assert r.status == 400 and r.header("Content-Type") == "application/problem+json"


def test_a_missing_storage_agent_ends_the_start_with_status_1(tmp_path, processes):
    p = start_probe(processes, tmp_path / "data", env={"PROBE_WITHOUT_STORAGE": "1"})
    assert p.wait() == 1
    # The environment routes, assembled first, are the first to need it.
    assert p.lines_matching(r'ERROR cannot start control api error="cannot get storage agent: storage agent not initialized"')


def test_shutdown_route_answers_then_runs_the_clean_up_jobs(probe):
    r = netns_http.request(probe.proc.pid, "POST", "/agentapi/shutdown")
    assert r.status == 204 and r.body == b""
    assert probe.wait() == 0
    out = probe.output()
    assert "Shutdown request received" in out
    assert out.index('performed cleanup label="Qanto API Discovery"') < out.index("probe job ran")


def test_advertisement_failure_is_a_warning_and_the_listener_serves(probe):
    probe.wait_for_line(r"WARN Unable to advertise api\. Discovery will require manual setup error=")
    assert netns_http.request(probe.proc.pid, "GET", "/health").status == 200
    probe.signal(signal.SIGTERM)
    assert probe.wait() == 0


def test_a_taken_port_ends_the_start_with_status_1(tmp_path, processes):
    holder = harness.Process(["sh", "-c", "echo ready; exec sleep 60"], netns=True)
    processes.append(holder)
    holder.wait_for_line("ready", stream="stdout")
    sock = netns_http.listening_socket(holder.proc.pid, 3001)
    try:
        p = start_probe(processes, tmp_path / "data", netns=False,
                        argv_prefix=["nsenter", f"--net=/proc/{holder.proc.pid}/ns/net"])
        assert p.wait() == 1
        line = p.wait_for_line(r"ERROR cannot start control api")
        assert "Address already in use" in line and "cannot serve webserver" in line
    finally:
        sock.close()
