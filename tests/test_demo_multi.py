"""The road of a deployment across three agents (the steps of
scripts/demo-multi): demo_source on A, demo_invert on B, demo_sink on C, each
agent in a network namespace of its own on a private bridge, A the manager
with the fake control server beside it, the packages only on A. The three
agents are prepared once for this file and serve its deployments one after
another; the tests that end an agent or cut a node off bring it back."""
import json
import os
import re
import signal
import time

import pytest

import multi_node as mn
import single_host as sh

SWARM = sh.SWARM

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the namespaces and the bridge need root")


@pytest.fixture(scope="module")
def swarm(tmp_path_factory):
    with mn.started(tmp_path_factory.mktemp("multi")) as s:
        yield s


def statuses(watch, deployment, key):
    return [json.loads(p)["status"] for t, p in watch.messages() if t == f"status/{SWARM}/{deployment}/{key}"]


def node_status(watch, node, after=0):
    """The connected states announced for the node, in the order seen."""
    return [json.loads(p)["connected"] for t, p in watch.messages()[after:] if t == f"node-status/{node.node_id}"]


def wait_until(check, what, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        assert time.monotonic() < deadline, what
        time.sleep(0.1)


def wait_until_gone(swarm, names=mn.NAMES, timeout=30):
    def left():
        return {name: pids for name, pids in swarm.element_processes().items() if name in names and pids}

    deadline = time.monotonic() + timeout
    while left():
        assert time.monotonic() < deadline, f"element processes left: {left()}"
        time.sleep(0.1)


def end_processes(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def deployment_status(swarm, deployment, status, timeout=120):
    return swarm.watcher.wait_for(f"deployment-status/{SWARM}/{deployment}", f"^{status}$", timeout=timeout)


@pytest.fixture(scope="module")
def first_run(swarm, tmp_path_factory):
    """One deployment of 300 frames at 100 frames a second; A's established
    links to B's element port are sampled while it runs."""
    report = tmp_path_factory.mktemp("first") / "report.json"
    d = swarm.deploy(swarm.flow(report, fps=100))
    deployment_status(swarm, d, "active")
    b = swarm["b"].host.address
    links = []
    deadline = time.monotonic() + 60
    while statuses(swarm.watcher, d, "sink")[-1:] != ["complete"]:
        links += [line for line in swarm.manager.host.established(mn.ELEMENT_PORT) if f"{b}:{mn.ELEMENT_PORT}" in line]
        assert time.monotonic() < deadline, sh.road(swarm.watcher, d)
        time.sleep(0.1)
    for name in mn.NAMES:
        swarm.watcher.wait_for(f"remote-cleanup-complete/{swarm[name].node_id}/{d}", timeout=60)
    return {"deployment": d, "report": report, "links": links}


def test_the_road_across_three_nodes(swarm, first_run):
    watch = swarm.watcher
    d = first_run["deployment"]
    status = f"deployment-status/{SWARM}/{d}"
    assert [p for t, p in watch.messages() if t == status] == ["deploying", "active", "stopped"], sh.road(watch, d)
    # Each placement node's agent was asked to set its element up, and answered.
    for key, name in mn.PLACEMENT.items():
        watch.wait_for(f"remote-agent/{swarm[name].node_id}/{d}-{key}")
        watch.wait_for(f"remote-agent-deploy/{d}/{key}")
        assert statuses(watch, d, key)[-4:] == ["connected", "startup", "ready", "complete"], statuses(watch, d, key)
    result = json.loads(first_run["report"].read_text())
    assert (result["frames"], result["bad"], result["out_of_order"]) == (300, 0, 0), result

    # The manager hands its own element "localhost" and the others their
    # node's address; the source has no input server.
    line = swarm.manager.agent.lines_matching("Sending host by key to our elements")[-1]
    hosts = json.loads(json.loads(re.search(r"hostByKey=(\".*\")", line).group(1)))
    addresses = swarm.addresses()
    assert hosts == {"type": "begin", "source": "ws://localhost:0/",
                     "invert": f"ws://{addresses['b']}:{mn.ELEMENT_PORT}/",
                     "sink": f"ws://{addresses['c']}:{mn.ELEMENT_PORT}/"}
    assert first_run["links"], "no established link from A to B's element port was seen"
    wait_until_gone(swarm)
    # Nothing of the runner is left inside any of the namespaces. No mDNS
    # daemon runs there: each agent warns that it cannot advertise.
    for name in mn.NAMES:
        assert swarm[name].agent.lines_matching(r"WARN.*Unable to advertise api"), name
        left = {pid: argv for pid, argv in swarm[name].host.pids().items() if "runner" in argv}
        assert not left, (name, left)


def test_members_fetch_their_packages_from_the_manager(swarm, first_run):
    a_packages = os.path.join(swarm.manager.data_dir, "elements", "packages")
    for key, name in mn.PLACEMENT.items():
        if name == "a":
            continue
        node = swarm[name]
        fetched = node.agent.lines_matching("Element fetched via storage agent")
        assert any(f"key={key}" in line for line in fetched), fetched
        folder = os.path.join(node.data_dir, "elements", "packages")
        files = os.listdir(folder)
        assert len(files) == 1, files
        with open(os.path.join(folder, files[0]), "rb") as mine, open(os.path.join(a_packages, files[0]), "rb") as a:
            assert mine.read() == a.read()
        # Found through the manager's index, which the fake passed on to A.
        assert swarm.manager.fake_requests(rf"^/storage/find/package/{files[0][:-4]}$")


def test_a_member_agent_ending_mid_run_ends_the_deployment_in_error(swarm, tmp_path):
    watch = swarm.watcher
    c = swarm["c"]
    d = swarm.deploy(swarm.flow(tmp_path / "report.json", frames=100000, fps=30))
    deployment_status(swarm, d, "active")
    wait_until(lambda: c.element_processes(), "the sink did not start on C")
    c.agent.signal(signal.SIGTERM)
    assert c.agent.wait(timeout=60) == 0
    # C's elements ended with its agent; A ends the deployment and cleans up
    # what runs on A and B.
    wait_until_gone(swarm, names=("c",), timeout=5)
    deployment_status(swarm, d, "error", timeout=60)
    wait_until_gone(swarm)
    seen = len(watch.messages())
    swarm.restart("c")
    wait_until(lambda: node_status(watch, c, seen)[-1:] == [True], "C did not announce itself connected again")


@pytest.mark.slow
def test_a_member_cut_off_mid_run_is_given_up_and_verifies_anew_once_back(swarm, tmp_path):
    """The broker gives up on the cut node after its keep-alive (30 s) and a
    half: about 45 s."""
    watch = swarm.watcher
    b = swarm["b"]
    d = swarm.deploy(swarm.flow(tmp_path / "report.json", frames=100000, fps=30))
    deployment_status(swarm, d, "active")
    wait_until(lambda: b.element_processes(), "the transform did not start on B")
    verified = len(swarm.manager.fake_requests(r"^/agent/nodes/verify$"))
    seen = len(watch.messages())
    b.host.set_link(False)
    try:
        # B's last will, from A's broker, retained.
        wait_until(lambda: node_status(watch, b, seen)[-1:] == [False], "B was not given up", timeout=120)
        swarm.manager.agent.wait_for_line("node disconnected", timeout=30)
        deployment_status(swarm, d, "error", timeout=30)
        wait_until_gone(swarm, names=("a", "c"))
        retained = swarm.manager.host.run(["mosquitto_sub", "-V", "mqttv311", "-p", str(sh.BROKER_PORT), "-C", "1",
                                           "-W", "5", "-t", f"node-status/{b.node_id}"], check=True)
        assert json.loads(retained.stdout)["connected"] is False, retained.stdout
        # Nobody tells the cut node to clean up: its element runs on until
        # its own agent stops it (once it has lost A's broker too) or the
        # test does.
    finally:
        end_processes(b.element_processes())
        b.host.set_link(True)
    seen = len(watch.messages())
    wait_until(lambda: node_status(watch, b, seen)[-1:] == [True], "B did not announce itself connected again",
               timeout=120)
    verifies = swarm.manager.fake_requests(r"^/agent/nodes/verify$")[verified:]
    assert any(json.loads(r["body"]).get("nodeId") == b.node_id for r in verifies), verifies
    wait_until_gone(swarm)
