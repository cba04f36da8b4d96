"""The whole road of a deployment on one agent (the steps of scripts/demo-single):
the real agent with its broker, installer, element processes and element
links, the fake control server beside it, the flow published by
mosquitto_pub and every topic watched by mosquitto_sub. One agent serves the
deployments of this file one after another."""
import json
import re
import time

import pytest

import single_host as sh

SWARM = sh.SWARM


@pytest.fixture(scope="module")
def node(tmp_path_factory):
    root = tmp_path_factory.mktemp("demo")
    data = sh.prepare(root / "data")
    n = sh.Node(data, root)
    try:
        n.start()
        n.watcher = n.watch()
        yield n
    finally:
        n.stop()


def statuses(watch, deployment, key):
    return [json.loads(p)["status"] for t, p in watch.messages() if t == f"status/{SWARM}/{deployment}/{key}"]


def positions(watch, deployment):
    """Index of each message of the deployment in the order seen."""
    return [(i, t, p) for i, (t, p) in enumerate(watch.messages()) if deployment in t]


def first(seen, topic, payload=None):
    for i, t, p in seen:
        if t == topic and (payload is None or re.search(payload, p)):
            return i
    raise AssertionError(f"{topic} {payload} not seen")


def wait_until_gone(node, timeout=20):
    deadline = time.monotonic() + timeout
    while node.element_processes() or node.working_dirs():
        assert time.monotonic() < deadline, (node.element_processes(), node.working_dirs())
        time.sleep(0.1)


def begin_ports(watch, deployment):
    return {k: v["port"] for k, v in json.loads(watch.wait_for(f"begin/{SWARM}/{deployment}")).items()}


def run_to_the_end(node, report, **options):
    deployment = node.deploy(node.flow(report, **options))
    node.watcher.wait_for(f"remote-cleanup-complete/{node.node_id}/{deployment}", timeout=180)
    return deployment


def test_the_road_of_a_deployment_and_a_second_one_that_installs_nothing(node, tmp_path):
    watch = node.watcher
    report = tmp_path / "report.json"
    d = run_to_the_end(node, report)
    seen = positions(watch, d)
    status = f"deployment-status/{SWARM}/{d}"
    assert [p for _, t, p in seen if t == status] == ["deploying", "active", "stopped"], sh.road(watch, d)
    deploying = first(seen, status, "deploying")

    # Three set-up requests, each answered; each element's statuses in order.
    for key in sh.KEYS.values():
        request = first(seen, f"remote-agent/{node.node_id}/{d}-{key}")
        reply = first(seen, f"remote-agent-deploy/{d}/{key}")
        assert deploying < request < reply
        assert statuses(watch, d, key) == ["installing", "starting", "connected", "startup", "ready", "complete"]
    ready = max(first(seen, f"status/{SWARM}/{d}/{k}", '"ready"') for k in sh.KEYS.values())
    complete = min(first(seen, f"status/{SWARM}/{d}/{k}", '"complete"') for k in sh.KEYS.values())
    # "active" goes out on a task of its own, so it and the begin may come in either order.
    active = first(seen, status, "active")
    begin = first(seen, f"begin/{SWARM}/{d}")
    assert ready < active < complete and ready < begin < complete, sh.road(watch, d)
    last_complete = max(first(seen, f"status/{SWARM}/{d}/{k}", '"complete"') for k in sh.KEYS.values())
    stopped = first(seen, status, "stopped")
    cleanup = first(seen, f"remote-agent-cleanup/{node.node_id}/{d}")
    cleaned = first(seen, f"remote-cleanup-complete/{node.node_id}/{d}")
    # "stopped" too goes out on a task of its own, beside the clean-up request.
    assert last_complete < stopped and last_complete < cleanup < cleaned, sh.road(watch, d)

    assert json.loads(report.read_text()) == dict(json.loads(report.read_text()), frames=300, bad=0, out_of_order=0,
                                                  passed_through=0)
    wait_until_gone(node)
    assert node.health() == 200

    # A second deployment: nothing installed anew, the same ports.
    unzipped = len(node.agent.lines_matching("Unzipping Element"))
    assert unzipped == 3
    second = run_to_the_end(node, tmp_path / "second.json", frames=30)
    assert second != d
    assert len(node.agent.lines_matching("Unzipping Element")) == unzipped
    # The first one's ports are free again and taken anew; which element gets
    # which follows the order in which the set-ups reach the host.
    assert sorted(begin_ports(watch, second).values()) == sorted(begin_ports(watch, d).values())
    assert json.loads((tmp_path / "second.json").read_text())["frames"] == 30
    wait_until_gone(node)


def test_a_failing_transform_crashes_the_deployment(node, tmp_path):
    watch = node.watcher
    d = node.deploy(node.flow(tmp_path / "report.json", invert={"fail_at": 10}))
    watch.wait_for(f"deployment-status/{SWARM}/{d}", "^error$", timeout=120)
    assert "crashed" in statuses(watch, d, "invert")
    exception = json.loads(watch.wait_for(f"exception/{SWARM}/{d}/invert"))
    assert "asked to fail at frame 10" in json.dumps(exception), exception
    assert "Traceback (most recent call last)" in json.dumps(exception), exception
    deadline = time.monotonic() + 20
    while not node.fake_requests(rf"/agent/control/deployments/{d}/element-exception"):
        assert time.monotonic() < deadline, "the fake recorded no element exception"
        time.sleep(0.2)
    watch.wait_for(f"remote-cleanup-complete/{node.node_id}/{d}", timeout=60)
    wait_until_gone(node)
    assert not (tmp_path / "report.json").exists()


def test_a_stop_mid_run_ends_every_element(node, tmp_path):
    watch = node.watcher
    ended_before = len(node.agent.lines_matching("end sent to element"))
    d = node.deploy(node.flow(tmp_path / "report.json", fps=30))
    watch.wait_for(f"begin/{SWARM}/{d}", timeout=120)
    time.sleep(1)
    node.publish(f"stop/swarm/{SWARM}/{d}", "")
    watch.wait_for(f"deployment-status/{SWARM}/{d}", "^stopped$", timeout=60)
    watch.wait_for(f"remote-cleanup-complete/{node.node_id}/{d}", timeout=60)
    wait_until_gone(node)
    # The end goes to every element over its link; the clean-up's interrupt
    # races it, so an element may be gone before it prints "Received End
    # Request".
    ended = node.agent.lines_matching("end sent to element")[ended_before:]
    assert sorted(re.search(r"key=(\w+)", line).group(1) for line in ended) == sorted(sh.KEYS.values()), ended
    assert not (tmp_path / "report.json").exists()


def test_a_settings_refresh_mid_run_switches_the_transform(node, tmp_path):
    watch = node.watcher
    report = tmp_path / "report.json"
    d = node.deploy(node.flow(report, frames=150, fps=30))
    watch.wait_for(f"begin/{SWARM}/{d}", timeout=120)
    time.sleep(1.5)
    node.publish("refresh-element-settings/x",
                 json.dumps({"deploymentId": d, "elementKey": "invert", "settings": {"invert": False}}))
    watch.wait_for(f"remote-cleanup-complete/{node.node_id}/{d}", timeout=120)
    result = json.loads(report.read_text())
    assert result["frames"] == 150 and result["bad"] == 0 and result["out_of_order"] == 0, result
    assert 0 < result["passed_through"] < 150, result
    wait_until_gone(node)
