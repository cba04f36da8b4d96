"""The road of a deployment across three agents with A's own API as the
control server (tests/multi_node.py, control "agent"): B and C join A's
swarm through A's API, the demo elements are imported into A's catalogue
only, and the deployment is a canvas run on A."""
import json
import os
import time

import pytest

import multi_node as mn

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the namespaces and the bridge need root")


@pytest.fixture(scope="module")
def swarm(tmp_path_factory):
    with mn.started(tmp_path_factory.mktemp("multi-api"), control="agent") as s:
        yield s


def test_a_canvas_run_across_three_nodes_that_joined_through_the_managers_api(swarm, tmp_path):
    watch = swarm.watcher
    # Each member verified itself against A's API and is in A's swarm.
    nodes = swarm.call("GET", f"/control/swarms/{swarm.swarm_id}/nodes").json()
    listed = json.dumps(nodes)
    for name in mn.NAMES:
        assert swarm[name].node_id in listed, (name, nodes)

    report = tmp_path / "report.json"
    d = swarm.run_canvas(report, fps=100)
    for name in mn.NAMES:
        watch.wait_for(f"remote-cleanup-complete/{swarm[name].node_id}/{d}", timeout=180)
    status = f"deployment-status/{swarm.swarm_id}/{d}"
    assert [p for t, p in watch.messages() if t == status] == ["deploying", "active", "stopped"]
    result = json.loads(report.read_text())
    assert (result["frames"], result["bad"], result["out_of_order"]) == (300, 0, 0), result

    # The packages were only in A's catalogue: B and C fetched theirs.
    for key, name in mn.PLACEMENT.items():
        fetched = swarm[name].agent.lines_matching("Element fetched via storage agent")
        assert any(f"key={key}" in line for line in fetched) == (name != "a"), (name, fetched)
    line = swarm.manager.agent.lines_matching("Sending host by key to our elements")[-1]
    addresses = swarm.addresses()
    for expected in ("ws://localhost:0/", f"ws://{addresses['b']}:{mn.ELEMENT_PORT}/",
                     f"ws://{addresses['c']}:{mn.ELEMENT_PORT}/"):
        assert expected in line, line
    deadline = time.monotonic() + 30
    while any(swarm.element_processes().values()):
        assert time.monotonic() < deadline, swarm.element_processes()
        time.sleep(0.1)
