"""Deploying flows on a swarm's manager (the flow-probe program: the flow
handler on a real broker, with real node statuses and the fake control
server) to scripted host nodes speaking MQTT, all in a network namespace of
their own. The hosts verify each signed set-up request with the manager's
public key, which they fetch from the control server as real hosts do."""
import json
import os
import re
import time

import pytest

import harness
import netns_http
import runner_harness as rh
from probe_harness import StdinProbe
from test_runtime_agent_link import control, ns, watching  # noqa: F401

FLOW_PROBE = harness.program("agent", "internal", "runtime", "manager", "probe", "flow-probe")
HOSTS = os.path.join(harness.SOURCE_DIR, "tests", "fakes", "scripted_hosts.py")
SWARM = "S"
MANAGER = "manager"
# Set-up replies are waited for this long.
REPLY_WAIT_MS = 3000
SCRIPT = {
    "n1": {}, "n2": {},
    "silent": {"cleanup": False},
    "mute": {"reply": False},
    "lost": {},
}

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="joining the test's network namespace needs root")


def start_probe(ns, control, swarm):
    probe = StdinProbe(ns.argv(FLOW_PROBE, MANAGER, swarm, "tcp://127.0.0.1:1883", f"http://127.0.0.1:{control}",
                               str(REPLY_WAIT_MS)), ready="probe ready")
    key = re.search(r"publicKey=(\S+)", probe.wait_for("probe ready")).group(1)
    # The hosts take the manager's key from the control server.
    spec = {"method": "POST", "path": "/agent/nodes/manager", "status": 200,
            "body": {"nodeId": MANAGER, "publicKey": key}}
    netns_http.request(ns.pid, "POST", "/__fake/respond", body=json.dumps(spec), port=control)
    return probe


@pytest.fixture(scope="module")
def hosts(ns, control):
    h = StdinProbe(ns.argv(rh.PYTHON, HOSTS, "1883", f"http://127.0.0.1:{control}", json.dumps(SCRIPT)),
                   ready="^ready$")
    yield h
    h.stop()


@pytest.fixture(scope="module")
def probe(ns, control, hosts):
    p = start_probe(ns, control, SWARM)
    yield p
    p.stop()


def flow(deployment, nodes, links=(), swarm=SWARM):
    """A flow message: nodes as (key, placement node[, max instances])."""
    flow_nodes = []
    for key, placement, *rest in nodes:
        distribution = {"minInstances": 1, "maxInstances": rest[0] if rest else 1, "managerNodeId": MANAGER,
                        "placements": [{"nodeId": placement}]}
        flow_nodes.append({"id": key, "data": {"elementId": "e-" + key, "version": "1.0.0", "form": {},
                                               "frameMethod": "lossy", "distribution": distribution}})
    edges = [{"id": a + b, "source": a, "sourceHandle": "", "target": b, "targetHandle": ""} for a, b in links]
    return json.dumps({"id": "f", "name": "flow", "swarmId": swarm, "organizationId": "o", "nodes": flow_nodes,
                       "edges": edges, "elements": [], "deploymentId": deployment})


def deploy(ns, message, swarm=SWARM):
    ns.publish(f"deploy/swarm/{swarm}", message)


def statuses(hosts, deployment, key, *words, swarm=SWARM):
    hosts.command(f"status {swarm} {deployment} {key} {' '.join(words)}")


def setups(hosts, deployment):
    """The set-up requests the hosts received: (node, key, verified, message)."""
    out = []
    for line in hosts.matching(rf"^setup \S+ {deployment} "):
        _, node, _, key, ok, raw = line.split(" ", 5)
        out.append((node, key, ok == "True", raw))
    return sorted(out)


def cleanups(hosts, deployment):
    return sorted(line.split()[1] for line in hosts.matching(rf"^cleanup \S+ {deployment} "))


def wait_setups(hosts, deployment, count):
    hosts.wait_for(rf"^setup \S+ {deployment} ", count)


def wait_cleanups(hosts, deployment, count):
    """Until `count` nodes were asked to clean up: all are asked at once, in no order."""
    hosts.wait_for(rf"^cleanup \S+ {deployment} ", count)


THREE = [("a", "n1"), ("b", "n1"), ("c", "n2")]
CHAIN = [("a", "b"), ("b", "c")]


def test_a_deployment_goes_from_deploying_to_active_begin_and_stopped(ns, probe, hosts):
    d = "d-whole"
    with watching(ns, f"+/{SWARM}/{d}") as watch:
        deploy(ns, flow(d, THREE, CHAIN))
        wait_setups(hosts, d, 3)
        got = setups(hosts, d)
        assert [(node, key, ok) for node, key, ok, _ in got] == [("n1", "a", True), ("n1", "b", True),
                                                                  ("n2", "c", True)]
        messages = {key: raw for _, key, _, raw in got}
        # Members in order; the first element has no predecessors, the last
        # no successors.
        assert re.match(r'^\{"replyTopic":"remote-agent-deploy/d-whole/a","swarmId":"S","deploymentId":"d-whole",'
                        r'"edgeConfig":\{"key":"a","prevSlots":null,"nextSlots":\[.*\]\},"elementConfig":\{.*\},'
                        r'"nextHosts":\{"default":\[\{"key":"b","host":"","slot":"default"\}\]\}\}$', messages["a"])
        assert messages["c"].endswith(',"nextHosts":{}}')

        # Each "startup" and "ready" back to back; "active" only with the
        # third "ready".
        statuses(hosts, d, "a", "startup", "ready")
        statuses(hosts, d, "b", "startup", "ready")
        statuses(hosts, d, "x", "crashed")  # a key outside the flow changes nothing
        time.sleep(0.5)
        assert watch.messages(f"deployment-status/{SWARM}/{d}") == ["deploying"]
        statuses(hosts, d, "c", "startup", "ready")
        watch.wait_for(f"deployment-status/{SWARM}/{d}", "active$")
        begin = watch.wait_for(f"begin/{SWARM}/{d}", ".*").split(" ", 1)[1]
        assert list(json.loads(begin)) == ["a", "b", "c"]
        for key, node in (("a", "n1"), ("b", "n1"), ("c", "n2")):
            port = json.loads(begin)[key]
            assert port["nodeId"] == node and port["publicKey"] == "pk-" + key and port["port"] > 7000

        for key in "abc":
            statuses(hosts, d, key, "complete")
        watch.wait_for(f"deployment-status/{SWARM}/{d}", "stopped$")
        probe.wait_for(f"deployment complete deploymentID={d}")
        assert watch.messages(f"deployment-status/{SWARM}/{d}") == ["deploying", "active", "stopped"]
        assert watch.messages(f"begin/{SWARM}/{d}") == [begin]
    wait_cleanups(hosts, d, 2)
    assert cleanups(hosts, d) == ["n1", "n2"]
    assert ns.retained(f"deployment-status/{SWARM}/{d}") == "stopped"


def test_a_crash_publishes_error_once_and_cleans_every_node_up(ns, probe, hosts):
    d = "d-crash"
    with watching(ns, f"+/{SWARM}/{d}") as watch:
        deploy(ns, flow(d, THREE, CHAIN))
        wait_setups(hosts, d, 3)
        probe.wait_for(f"Published deployment details deploymentID={d}")
        statuses(hosts, d, "a", "ready")
        statuses(hosts, d, "b", "crashed")
        statuses(hosts, d, "c", "crashed")
        probe.wait_for(f"deployment crashed .*deploymentID={d}")
        wait_cleanups(hosts, d, 2)
        time.sleep(0.3)
        assert watch.messages(f"deployment-status/{SWARM}/{d}") == ["deploying", "error"]
    assert cleanups(hosts, d) == ["n1", "n2"]


def test_a_stop_before_ready_still_publishes_the_begin(ns, probe, hosts):
    d = "d-stop"
    with watching(ns, f"+/{SWARM}/{d}") as watch:
        deploy(ns, flow(d, THREE, CHAIN))
        probe.wait_for(f"Published deployment details deploymentID={d}")
        statuses(hosts, d, "a", "ready")
        ns.publish(f"stop/swarm/{SWARM}/{d}", "")
        watch.wait_for(f"deployment-status/{SWARM}/{d}", "stopped$")
        watch.wait_for(f"begin/{SWARM}/{d}", ".*")
        probe.wait_for(f"deployment complete deploymentID={d}")
        assert watch.messages(f"deployment-status/{SWARM}/{d}") == ["deploying", "stopped"]


@pytest.mark.parametrize("instances", [2, 0])
def test_multi_machine_scheduling_is_refused_with_error(ns, probe, hosts, instances):
    d = f"d-instances-{instances}"
    with watching(ns, f"+/{SWARM}/{d}") as watch:
        deploy(ns, flow(d, [("a", "n1", instances)]))
        watch.wait_for(f"deployment-status/{SWARM}/{d}", "error$")
        probe.wait_for("cannot run stack .*not implemented: multi-machine scheduling for element a")
        assert watch.messages(f"deployment-status/{SWARM}/{d}") == ["deploying", "error"]
    assert setups(hosts, d) == []


def test_a_node_that_never_reports_its_clean_up_is_given_up_after_five_seconds(ns, probe, hosts):
    d = "d-silent"
    deploy(ns, flow(d, [("a", "silent")]))
    probe.wait_for(f"Published deployment details deploymentID={d}")
    ns.publish(f"stop/swarm/{SWARM}/{d}", "")
    asked = time.monotonic()
    probe.wait_for(f"Published cleanup topic publishTopic=remote-agent-cleanup/silent/{d}")
    probe.wait_for(f"No response from remote, continuing with cleanup deploymentID={d} nodeID=silent", timeout=15)
    waited = time.monotonic() - asked
    assert 4.5 < waited < 9, waited
    probe.wait_for(f"deployment complete deploymentID={d}")


def test_a_host_that_never_replies_fails_the_run_within_the_bound(ns, probe, hosts):
    d = "d-mute"
    with watching(ns, f"+/{SWARM}/{d}") as watch:
        start = time.monotonic()
        deploy(ns, flow(d, [("a", "mute")]))
        probe.wait_for(f"cannot run stack .*no set-up reply from node mute for element a", timeout=20)
        assert time.monotonic() - start < REPLY_WAIT_MS / 1000 + 5
        watch.wait_for(f"deployment-status/{SWARM}/{d}", "error$")
    assert setups(hosts, d)[0][:3] == ("mute", "a", True)


def test_a_watched_node_disconnecting_ends_the_run_with_error(ns, probe, hosts):
    d = "d-lost"
    with watching(ns, f"+/{SWARM}/{d}") as watch:
        deploy(ns, flow(d, [("a", "n1"), ("b", "lost")], [("a", "b")]))
        wait_setups(hosts, d, 2)
        statuses(hosts, d, "a", "ready")
        statuses(hosts, d, "b", "ready")
        watch.wait_for(f"begin/{SWARM}/{d}", ".*")
        hosts.command("disconnect lost")
        watch.wait_for(f"deployment-status/{SWARM}/{d}", "error$")
        probe.wait_for(f"deployment failed deploymentID={d} error=\"?node disconnected")
        assert watch.messages(f"deployment-status/{SWARM}/{d}") == ["deploying", "active", "error"]


def test_a_settings_refresh_is_relayed_byte_for_byte_after_another_deployment_ended(ns, probe, hosts):
    d = "d-refresh"
    deploy(ns, flow(d, [("K", "n1")]))
    probe.wait_for(f"Published deployment details deploymentID={d}")
    # Deployments of the earlier tests have ended on this client.
    ns.publish("refresh-element-settings/x", '{"deploymentId":"D","elementKey":"K","settings":{"a":1}}')
    deadline = time.monotonic() + 10
    while ns.retained(f"refresh/{SWARM}/D/K") is None:
        assert time.monotonic() < deadline, "no refresh relayed"
    assert ns.retained(f"refresh/{SWARM}/D/K") == '{"a":1}'
    ns.publish(f"stop/swarm/{SWARM}/{d}", "")
    probe.wait_for(f"deployment complete deploymentID={d}")


def test_the_agents_shutdown_ends_a_running_deployment_with_stopped(ns, control, hosts):
    swarm, d = "S2", "d-shutdown"
    probe = start_probe(ns, control, swarm)
    try:
        with watching(ns, f"+/{swarm}/{d}") as watch:
            deploy(ns, flow(d, [("a", "n1")], swarm=swarm), swarm=swarm)
            probe.wait_for(f"Published deployment details deploymentID={d}")
            probe.proc.stdin.close()
            watch.wait_for(f"deployment-status/{swarm}/{d}", "stopped$")
            assert probe.proc.wait(20) == 0
            assert watch.messages(f"deployment-status/{swarm}/{d}") == ["deploying", "stopped"]
    finally:
        probe.stop()
    hosts.wait_for(rf"^cleanup n1 {d} ")
    assert cleanups(hosts, d) == ["n1"]
