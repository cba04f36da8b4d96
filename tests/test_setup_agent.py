"""First-run setup of the agent on a fresh data directory: what it stores, what it refuses, how a failed one is
redone, and the fresh start that follows it."""
import json
import os
import shutil
import sqlite3
import subprocess

import pytest

import harness
import netns_http

DEFAULT_ORG = "69de8ae0-1088-4934-b9ca-b379543ee287"
DEFAULT_USER = "362f1edb-ff6f-4c21-bf9b-35f4cc67fea7"
FLOW_ID = "f0000000-0000-4000-8000-00000000000a"

FLOW = {
    "id": FLOW_ID,
    "swarmId": "not-this-swarm",
    "name": "camera to detector",
    "nodes": [
        {"id": "camera", "type": "element",
         "data": {"elementId": "e1", "version": "1.0.0", "form": {"fps": 5}, "frameMethod": "lossless",
                  "distribution": {"minInstances": 2, "maxInstances": 3, "managerNodeId": "someone",
                                   "placements": [{"nodeId": "someone"}]}}},
        {"id": "detector", "data": {"elementId": "e2", "version": "2.0.0", "form": {}, "frameMethod": "lossy"}},
    ],
    "edges": [{"id": "edge-1", "source": "camera", "sourceHandle": "", "target": "detector", "targetHandle": ""}],
}


def setup_folder(tmp_path, flows=None):
    folder = tmp_path / "setup"
    (folder / "wheels").mkdir(parents=True)
    (folder / "wheels" / "runner-0.1.0-py3-none-any.whl").write_bytes(b"not really a wheel")
    (folder / "wheels" / ".DS_Store").write_bytes(b"\0\0\0\1Bud1")
    (folder / "flows").mkdir()
    (folder / "flows" / ".DS_Store").write_bytes(b"\0\0\0\1Bud1")
    for name, flow in (flows or {"a.json": FLOW}).items():
        (folder / "flows" / name).write_text(json.dumps(flow))
    return folder


def run_setup(agent, data, folder):
    data.mkdir(exist_ok=True)
    p = agent(data_dir=data, env={"QANTO_SETUP_FOLDER": str(folder), "QANTO_RUNTIME_DISABLE_POST_SETUP": "true"})
    return p, p.wait(timeout=120)


def query(data, sql):
    with sqlite3.connect(data / "control.sqlite") as db:
        return db.execute(sql).fetchall()


def test_first_run_registers_a_one_node_installation(agent, tmp_path):
    data = tmp_path / "data"
    p, rc = run_setup(agent, data, setup_folder(tmp_path))
    assert rc == 0, p.output()
    assert p.stdout_lines == [f"Setup Complete. Agent is now available to run with config from {data}"]

    node = json.loads((data / "nodeInfo.json").read_text())
    node_id = node["nodeId"]
    key = node["keypair"]["publicKey"]
    assert node["organizationId"] == DEFAULT_ORG
    (swarm_id, manager), = query(data, "SELECT id, manager_node_id FROM swarm_info")
    assert manager == node_id
    assert query(data, "SELECT id, organization_id, swarm_id, public_key FROM swarm_node") == [
        (node_id, DEFAULT_ORG, swarm_id, key)]
    assert query(data, "SELECT node_id, ip, name, port, public_key, swarm_id, local FROM connection") == [
        (node_id, "localhost", "local", 3001, key, swarm_id, 1)]

    assert sorted(os.listdir(data / "elements" / "wheels")) == ["runner-0.1.0-py3-none-any.whl"]
    (flow_id, swarm, org, user, nodes), = query(data, "SELECT id, swarm_id, organization_id, user_id, nodes FROM flow")
    assert (flow_id, swarm, org, user) == (FLOW_ID, swarm_id, DEFAULT_ORG, DEFAULT_USER)
    one_node = {"minInstances": 1, "maxInstances": 1, "managerNodeId": node_id, "placements": [{"nodeId": node_id}]}
    assert [n["data"]["distribution"] for n in json.loads(nodes)] == [one_node, one_node]
    assert any("skipping file that is not a flow" in line and ".DS_Store" in line for line in p.stderr_lines)


def test_a_database_without_node_information_is_refused(agent, tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    (data / "control.sqlite").write_bytes(b"")
    p, rc = run_setup(agent, data, setup_folder(tmp_path))
    assert rc == 1
    assert p.lines_matching(r"cannot create setup.*skipping as already installed"), p.output()
    assert (data / "control.sqlite").read_bytes() == b""


def test_a_setup_that_fails_half_way_is_redone_by_the_next_start(agent, tmp_path):
    data = tmp_path / "data"
    folder = setup_folder(tmp_path, flows={"a.json": FLOW, "b.json": FLOW})
    p, rc = run_setup(agent, data, folder)
    assert rc == 1
    assert p.lines_matching(r"cannot run setup.*cannot create flows: cannot create flow b\.json"), p.output()
    assert not (data / "control.sqlite").exists()
    assert not (data / "nodeInfo.json").exists()

    (folder / "flows" / "b.json").unlink()
    p, rc = run_setup(agent, data, folder)
    assert rc == 0, p.output()
    node_id = json.loads((data / "nodeInfo.json").read_text())["nodeId"]
    assert query(data, "SELECT id FROM swarm_node") == [(node_id,)]
    assert query(data, "SELECT id FROM flow") == [(FLOW_ID,)]


def test_an_agent_killed_before_setup_made_the_database_sets_up_again(agent, tmp_path):
    # A first start that ended right after it made nodeInfo.json leaves only
    # that file and no database.
    data = tmp_path / "data"
    data.mkdir()
    first = harness.start_agent(data, env={"QANTO_SETUP_FOLDER": str(tmp_path / "none")})
    first.wait(timeout=120)
    for leftover in ("control.sqlite", "agentInfo.json"):
        if (data / leftover).exists():
            (data / leftover).unlink()
    assert (data / "nodeInfo.json").exists()
    p, rc = run_setup(agent, data, setup_folder(tmp_path))
    assert rc == 0, p.output()
    node_id = json.loads((data / "nodeInfo.json").read_text())["nodeId"]
    assert query(data, "SELECT id FROM swarm_node") == [(node_id,)]


@pytest.mark.parametrize("how", ["absolute path", "bare name"])
def test_post_setup_restarts_the_same_process_as_a_fresh_agent(processes, tmp_path, how):
    data = tmp_path / "data"
    data.mkdir()
    harness.place_uv(data)
    env = {"QANTO_RUNTIME_DATADIR": str(data), "HOME": str(data), "QANTO_SETUP_FOLDER": str(setup_folder(tmp_path))}
    if how == "bare name":
        env["PATH"] = os.path.dirname(harness.AGENT) + os.pathsep + os.environ.get("PATH", "")
        argv = [os.path.basename(harness.AGENT)]
    else:
        argv = [harness.AGENT]
    p = harness.Process(argv, env=env)
    processes.append(p)
    p.wait_for_line("running post setup", timeout=60)
    harness.wait_until_started(p, timeout=120)
    assert p.proc.poll() is None
    # Found by its program name and shown with its command line, not as "exe".
    found = subprocess.run(["pgrep", "-x", "qanto-agent"], capture_output=True, text=True).stdout.split()
    assert str(p.proc.pid) in found
    with open(f"/proc/{p.proc.pid}/cmdline", "rb") as f:
        assert f.read() == argv[0].encode() + b"\0"
    r = netns_http.request(p.proc.pid, "GET", "/health")
    assert (r.status, r.body) == (200, b'{"status":"ok"}')
    assert not p.lines_matching(r"^Setup Complete", stream="stdout")
    # A first start on a fresh data directory has nothing to report as an error.
    assert not [line for line in p.stderr_lines if " ERROR " in line], p.output()


def test_two_first_starts_at_once_leave_one_installation(processes, tmp_path):
    # The start that comes second waits for the other's setup, then finds
    # the installation done and starts on it; so does every later start.
    data = tmp_path / "data"
    data.mkdir()
    harness.place_uv(data)
    env = {"QANTO_SETUP_FOLDER": str(setup_folder(tmp_path)), "QANTO_RUNTIME_DISABLE_POST_SETUP": "true"}
    starts = [harness.start_agent(data, env=env) for _ in range(2)]
    processes.extend(starts)
    for p in starts:
        p.wait_for_line(r"running setup|loaded node info", timeout=120)
    installers = [p for p in starts if p.lines_matching("running setup")]
    assert len(installers) == 1, "\n----\n".join(p.output() for p in starts)
    installer, other = installers[0], next(p for p in starts if p is not installers[0])
    assert installer.wait(timeout=120) == 0, installer.output()
    harness.wait_until_started(other, timeout=120)
    other.stop()

    node_id = json.loads((data / "nodeInfo.json").read_text())["nodeId"]
    assert query(data, "SELECT id FROM swarm_node") == [(node_id,)]
    assert query(data, "SELECT id FROM flow") == [(FLOW_ID,)]
    assert not (data / "setup.unfinished").exists()
    assert other.lines_matching(f"loaded node info.*NodeID:{node_id}"), other.output()
    third = harness.start_agent(data)
    processes.append(third)
    harness.wait_until_started(third, timeout=120)
    assert third.lines_matching(f"loaded node info.*NodeID:{node_id}"), third.output()
