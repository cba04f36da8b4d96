"""The HTTP listener of the real agent: health, version, shutdown over the API, and a taken port."""
import json

import pytest

import harness
import netns_http

DEFAULT_ORG = "69de8ae0-1088-4934-b9ca-b379543ee287"


@pytest.fixture
def running_agent(agent, installed_data_dir):
    p = agent(data_dir=installed_data_dir)
    p.wait_for_line(r"INFO webserver listening address=:3001", timeout=90)
    harness.wait_until_started(p)
    return p


def test_health_and_version(running_agent, installed_data_dir):
    pid = running_agent.proc.pid
    r = netns_http.request(pid, "GET", "/health")
    assert (r.status, r.body) == (200, b'{"status":"ok"}') and r.header("Cache-Control") == "no-cache"
    assert netns_http.request(pid, "GET", "/healthz").status == 200
    assert netns_http.request(pid, "POST", "/health").status == 405
    r = netns_http.request(pid, "GET", "/version")
    doc = json.loads(r.body)
    assert list(doc) == ["version", "commit", "buildTime", "nodeId", "swarmId", "orgId", "publicKey", "remoteAddr"]
    node = json.loads((installed_data_dir / "nodeInfo.json").read_text())
    assert doc["nodeId"] == node["nodeId"] and doc["orgId"] == DEFAULT_ORG
    assert doc["publicKey"] == node["keypair"]["publicKey"]
    assert doc["remoteAddr"] == "%s:%d" % r.local_addr[:2]
    assert netns_http.request(pid, "GET", "/openapi.json").json()["info"]["title"] == "Qanto API"


def test_metrics_route_answers_any_method_without_identity(running_agent):
    pid = running_agent.proc.pid
    assert running_agent.lines_matching(r"INFO starting prometheus metrics endpoint")
    for method in ("GET", "PUT", "DELETE", "PATCH"):
        r = netns_http.request(pid, method, "/metrics")
        assert r.status == 200, method
        assert r.header("Content-Type") == "text/plain; version=0.0.4; charset=utf-8"
    # An exact path: nothing below it.
    assert netns_http.request(pid, "GET", "/metrics/x").status == 404


def test_shutdown_over_the_api_exits_0_after_the_clean_up_jobs(running_agent):
    r = netns_http.request(running_agent.proc.pid, "POST", "/agentapi/shutdown")
    assert r.status == 204
    assert running_agent.wait(timeout=30) == 0
    assert "Shutdown request received" in running_agent.output()
    assert running_agent.lines_matching(r'performed cleanup label="Qanto API Discovery"')


def test_a_taken_port_ends_the_agent_with_status_1(installed_data_dir, processes):
    holder = harness.Process(["sh", "-c", "echo ready; exec sleep 120"], netns=True)
    processes.append(holder)
    holder.wait_for_line("ready", stream="stdout")
    sock = netns_http.listening_socket(holder.proc.pid, 3001)
    try:
        data = installed_data_dir
        p = harness.Process(["nsenter", f"--net=/proc/{holder.proc.pid}/ns/net", harness.AGENT],
                            env={"QANTO_RUNTIME_DATADIR": str(data), "HOME": str(data)}, netns=False)
        processes.append(p)
        assert p.wait(timeout=90) == 1
        assert p.lines_matching(r"ERROR cannot start control api .*Address already in use")
    finally:
        sock.close()
