"""The agent link as the runtime wires it (the agent-link-probe program): real
element processes, a real MQTT broker and the fake control server, all in a
network namespace of their own, with the element statuses, previews,
exceptions and training metrics watched on the broker."""
import contextlib
import json
import os
import re
import signal
import socket
import stat
import subprocess
import time

import pytest

import harness
import netns_http
import runner_harness as rh
from probe_harness import LineReader, StdinProbe

PROBE = harness.program("agent", "internal", "runtime", "agentcomms", "probe", "agent-link-probe")
NODE = "0b6f2c1e-5a4d-4c3b-9e8f-7a6b5c4d3e2f"
SWARM = "5b0f3c1e-7a2d-4e8f-9b6a-1c2d3e4f5a6b"
PUBLIC_KEY = "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE="

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="joining the test's network namespace needs root")


class Namespace:
    """A network namespace held by the broker, with programs run inside it."""

    def __init__(self, folder):
        conf = folder / "mosquitto.conf"
        conf.write_text("listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\n")
        self.broker = harness.Process(["mosquitto", "-c", str(conf)], netns=True)
        self.pid = self.broker.proc.pid
        deadline = time.monotonic() + 20
        while not self._broker_answers():
            if time.monotonic() > deadline or self.broker.proc.poll() is not None:
                raise AssertionError("mosquitto did not start:\n" + self.broker.output())
            time.sleep(0.05)

    def _broker_answers(self):
        def probe():
            with socket.socket() as s:
                s.settimeout(1)
                return s.connect_ex(("127.0.0.1", 1883)) == 0
        return netns_http.in_netns(self.pid, probe)

    def argv(self, *args):
        return ["nsenter", "-t", str(self.pid), "-n", *args]

    def run(self, *args, timeout=30):
        return subprocess.run(self.argv(*args), capture_output=True, text=True, timeout=timeout)

    def publish(self, topic, payload, retain=False):
        flags = ["-r"] if retain else []
        done = self.run("mosquitto_pub", "-V", "mqttv311", "-q", "2", *flags, "-t", topic, "-m", payload)
        assert done.returncode == 0, done.stderr

    def retained(self, topic):
        """The retained message of a topic, or None."""
        done = self.run("mosquitto_sub", "-V", "mqttv311", "-t", topic, "-C", "1", "-W", "2", "--retained-only")
        return done.stdout.rstrip("\n") if done.stdout else None

    def stop(self):
        self.broker.stop()


class Watch:
    """A live subscriber printing "topic payload" lines."""

    def __init__(self, ns, topic_filter):
        self.proc = subprocess.Popen(ns.argv("mosquitto_sub", "-V", "mqttv311", "-q", "2", "-v", "-t", topic_filter),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.reader = LineReader(self.proc.stdout, f"messages on {topic_filter}")
        # A subscription is in place once a marker published after it arrives.
        marker_topic = topic_filter.replace("#", "watch-marker").replace("+", "watch")
        deadline = time.monotonic() + 20
        while not self.reader.matching("^" + re.escape(marker_topic) + " "):
            assert time.monotonic() < deadline, "the subscription never saw its marker"
            ns.publish(marker_topic, "marker")
            time.sleep(0.1)

    def messages(self, topic_prefix):
        return [l.split(" ", 1)[1] for l in self.reader.matching("^" + re.escape(topic_prefix) + " ")]

    def wait_for(self, topic, payload_pattern, count=1, timeout=20):
        return self.reader.wait_for("^" + re.escape(topic) + " " + payload_pattern, count, timeout)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


@contextlib.contextmanager
def watching(ns, topic_filter):
    watch = Watch(ns, topic_filter)
    try:
        yield watch
    finally:
        watch.stop()


@pytest.fixture(scope="module")
def ns(tmp_path_factory):
    n = Namespace(tmp_path_factory.mktemp("netns"))
    yield n
    n.stop()


@pytest.fixture(scope="module")
def control(ns):
    # The fake serves until its standard input closes.
    fake = subprocess.Popen(ns.argv(rh.PYTHON, os.path.join(harness.SOURCE_DIR, "tests", "fakes", "control_server.py")),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(fake.stdout.readline().split()[1])
    yield port
    fake.stdin.close()
    fake.wait(10)


@pytest.fixture(scope="module")
def probe(ns, control):
    p = StdinProbe(ns.argv(PROBE, NODE, SWARM, "tcp://127.0.0.1:1883", f"http://127.0.0.1:{control}"),
                   ready="probe ready")
    yield p
    p.stop()


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    return rh.unpack(tmp_path_factory.mktemp("site"), "runner", "qanto_element_sdk")


def control_requests(ns, control):
    answer = netns_http.request(ns.pid, "GET", "/__fake/requests", port=control)
    return answer.json()


class Deployment:
    """One deployment on the probe's node: its elements' folders recorded
    and the deployment mapped to the swarm (unless told otherwise)."""

    def __init__(self, ns, probe, tmp_path, deployment_id, mapped=True):
        self.ns, self.probe, self.tmp_path, self.id = ns, probe, tmp_path, deployment_id
        if mapped:
            probe.command(f"map {SWARM} {deployment_id}")
            probe.wait_for(f"deployment mapped .*deploymentID={deployment_id}")

    def folder(self, key, record=True):
        folder = self.tmp_path / key
        folder.mkdir(exist_ok=True)
        (folder / "element_config.json").write_text("{}")
        if record:
            self.probe.command(f"workdir {self.id} {key} {folder}")
            self.probe.wait_for(f"working directory recorded deploymentID={self.id} elementKey={key}$")
        return folder

    def element(self, site, key, module, source, record=True, **env):
        folder = self.folder(key, record)
        rh.write_module(folder, module, source)
        environment = rh.element_env(None, folder / "element_config.json", site, ELEMENT_KEY=key,
                                     DEPLOYMENT_ID=self.id, **env)
        return rh.Element(self.ns.argv(rh.PYTHON, "-um", "runner", module), env=environment, netns=False,
                          cwd=str(folder))

    def script(self, site, key, source, record=True):
        folder = self.folder(key, record)
        path = rh.write_module(folder, "link_script", source)
        env = rh.element_env(site=site, ELEMENT_KEY=key, DEPLOYMENT_ID=self.id)
        return rh.Element(self.ns.argv(rh.PYTHON, "-u", str(path), self.id, key), env=env, netns=False,
                          cwd=str(folder))

    def status_topic(self, key):
        return f"status/{SWARM}/{self.id}/{key}"


def statuses(watch, deployment, key):
    return [json.loads(m)["status"] for m in watch.messages(deployment.status_topic(key))]


LIVED = """
import json, threading
from qanto_element_sdk.element import Element

class Lived(Element):
    def setup(self):
        self.refreshed = threading.Event()
        self.log("first line\\nINFO forged line")
        self.announce_preview(10501)
        self._notify("open", {"port": 10502})

    def settings_changed(self):
        print("settings", json.dumps(self.settings), flush=True)
        self.refreshed.set()

    def work(self):
        print("hosts", json.dumps(self.hosts, sort_keys=True), flush=True)
        if not self.refreshed.wait(30):
            raise TimeoutError("no refresh came")

element = Lived()
"""


def test_an_element_lives_its_run_through_the_link(ns, probe, control, site, tmp_path):
    d = Deployment(ns, probe, tmp_path, "d-lived")
    with watching(ns, f"+/{SWARM}/{d.id}/#") as watch:
        p = d.element(site, "K", "lived_elem", LIVED)
        try:
            watch.wait_for(d.status_topic("K"), r'\{"status":"ready"\}')
            ns.publish(f"begin/{SWARM}/{d.id}",
                       json.dumps({"K": {"nodeId": NODE, "publicKey": PUBLIC_KEY, "port": 20106}}))
            p.wait_for_line(r"^hosts ", stream="stdout")
            ns.publish(f"stop/swarm/{SWARM}/{d.id}", "")
            p.wait_for_line("Received End Request", stream="stdout")
            ns.publish(f"refresh/{SWARM}/{d.id}/K", '{"a":1}', retain=True)
            # After "complete" the element stays until the agent stops it.
            watch.wait_for(d.status_topic("K"), r'\{"status":"complete"\}')
            assert p.proc.poll() is None
            p.signal(signal.SIGTERM)
            rc, out, err = p.finish()
            assert rc == -signal.SIGTERM, err
        finally:
            p.stop()
        # The key push came first: without it the begin wait fails.
        assert json.loads(next(l for l in out if l.startswith("hosts "))[6:]) == {
            "K": "ws://localhost:20106/", "type": "begin"}
        assert 'settings {"a": 1}' in out
        config = tmp_path / "K" / "element_config.json"
        assert config.read_text() == '{"a":1}'
        assert stat.S_IMODE(os.stat(config).st_mode) == 0o644 & ~current_umask()
        assert out.index("Received End Request") < out.index("Received Refresh Request!")

        watch.wait_for(d.status_topic("K"), r'\{"status":"complete"\}')
        time.sleep(0.5)
        assert statuses(watch, d, "K") == ["connected", "startup", "ready", "complete"]
        # One preview: the numeric port is refused.
        assert watch.messages(f"preview/{SWARM}/{d.id}/K") == ['{"address":"http://127.0.0.1:10501"}']
        probe.wait_for("invalid open event received")
        # The element's line feed does not start a line of the log.
        probe.wait_for(r"INFO first line\\nINFO forged line deploymentID=d-lived elementKey=K")
        assert not probe.matching(r"^INFO forged line")


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


BACK_TO_BACK = """
import sys
from runner._runner import WebSocketServer

link = WebSocketServer({"name": "n", "version": "1", "key": sys.argv[2], "deploymentId": sys.argv[1]})
link.start("ws://localhost:10105/")
link.send("startup", "{}", True)
link.send("ready", "{}", True)
link.send("complete", "{}", False)
link.shutdown()
"""


def test_statuses_keep_their_order_over_fifty_runs(ns, probe, site, tmp_path):
    d = Deployment(ns, probe, tmp_path, "d-fifty")
    with watching(ns, f"status/{SWARM}/{d.id}/#") as watch:
        keys = [f"K{i}" for i in range(50)]
        elements = [d.script(site, key, BACK_TO_BACK) for key in keys]
        for e in elements:
            rc, out, err = e.finish()
            assert rc == 0, err
        for key in keys:
            watch.wait_for(d.status_topic(key), r'\{"status":"complete"\}')
        time.sleep(0.5)
        for key in keys:
            assert statuses(watch, d, key) == ["connected", "startup", "ready", "complete"], key


WAITING = """
import time
from qanto_element_sdk.element import Element

class Waiting(Element):
    def work(self):
        time.sleep(60)

element = Waiting()
"""

RAISING = """
from qanto_element_sdk.element import Element

class Raising(Element):
    def setup(self):
        raise ValueError("bad <input> & more")

element = Raising()
"""


def test_a_killed_element_ends_and_an_exception_crashes(ns, probe, control, site, tmp_path):
    d = Deployment(ns, probe, tmp_path, "d-ends")
    with watching(ns, f"+/{SWARM}/{d.id}/#") as watch:
        killed = d.element(site, "killed", "waiting_elem", WAITING)
        raising = d.element(site, "raising", "raising_elem", RAISING)
        try:
            watch.wait_for(d.status_topic("killed"), r'\{"status":"ready"\}')
            killed.stop()  # SIGKILL: the socket goes without a close frame
            rc, out, err = raising.finish()
            assert rc != 0 and "ValueError" in "\n".join(err)
        finally:
            killed.stop()
            raising.stop()
        watch.wait_for(d.status_topic("killed"), r'\{"status":"ended"\}')
        watch.wait_for(d.status_topic("raising"), r'\{"status":"crashed"\}')
        report = watch.wait_for(f"exception/{SWARM}/{d.id}/raising", ".*").split(" ", 1)[1]
        time.sleep(0.5)
        assert statuses(watch, d, "killed") == ["connected", "startup", "ready", "ended"]
        assert statuses(watch, d, "raising") == ["connected", "startup", "crashed"]
        sent = json.loads(report)
        # As the element's link wrote it (keys sorted), value for value.
        assert list(sent) == ["message", "traceback", "type"]
        assert sent["type"] == "ValueError" and sent["message"] == "bad <input> & more"
        assert "Traceback (most recent call last)" in sent["traceback"]
        posted = [r for r in control_requests(ns, control) if r["path"].endswith(f"/{d.id}/element-exception")]
        assert len(posted) == 1
        body = json.loads(posted[0]["body"])
        assert body["ElementKey"] == "raising" and body["DeploymentID"] == d.id
        assert json.loads(body["Stacktrace"]) == sent


def test_a_begin_naming_an_unknown_node_crashes_the_deployment_here(ns, probe, site, tmp_path):
    d = Deployment(ns, probe, tmp_path, "d-unresolved")
    with watching(ns, f"+/{SWARM}/{d.id}/#") as watch:
        p = d.element(site, "K", "waiting_elem", WAITING)
        try:
            watch.wait_for(d.status_topic("K"), r'\{"status":"ready"\}')
            ns.publish(f"begin/{SWARM}/{d.id}", json.dumps({
                "K": {"nodeId": NODE, "publicKey": PUBLIC_KEY, "port": 20106},
                "R": {"nodeId": "7d1e0c2b-0000-4000-8000-000000000000", "publicKey": PUBLIC_KEY, "port": 20107}}))
            watch.wait_for(d.status_topic("K"), r'\{"status":"crashed"\}', timeout=30)
            report = json.loads(watch.wait_for(f"exception/{SWARM}/{d.id}/K", ".*").split(" ", 1)[1])
            assert report["stacktrace"] == ("cannot resolve node address: cannot get address for node:"
                                            "7d1e0c2b-0000-4000-8000-000000000000")
            assert len(probe.matching(rf"ERROR cannot resolve node address .*key=R")) >= 3
            # Nothing reached the element, and its end changes nothing.
            assert not p.lines_matching("Received", stream="stdout")
            p.stop()
        finally:
            p.stop()
        time.sleep(1)
        assert statuses(watch, d, "K") == ["connected", "startup", "ready", "crashed"]


STRANGER = """
import json, sys
from runner._runner import WebSocketServer

link = WebSocketServer({"name": "n", "version": "1", "key": sys.argv[2], "deploymentId": sys.argv[1]})
link.start("ws://localhost:10105/")
print("reply", link.send("startup", "{}", False), flush=True)
link.shutdown()
"""


def replied(out):
    return next(l for l in out if l.startswith("reply "))[len("reply "):]


def test_only_launched_elements_are_linked_and_unmapped_deployments_publish_nothing(ns, probe, site, tmp_path):
    d = Deployment(ns, probe, tmp_path, "d-refused")
    unmapped = Deployment(ns, probe, tmp_path / "unmapped", "d-unmapped", mapped=False)
    (tmp_path / "unmapped").mkdir()
    with watching(ns, f"+/{SWARM}/+/#") as watch:
        stranger = d.script(site, "K", STRANGER, record=False)
        rc, out, err = stranger.finish()
        assert rc == 0, err
        assert json.loads(replied(out))["message"] is None
        probe.wait_for("link refused for unknown element deploymentID=d-refused elementKey=K")

        lost = unmapped.script(site, "K", STRANGER)
        rc, out, err = lost.finish()
        assert rc == 0, err
        assert json.loads(replied(out))["message"] == {"ack": True}
        lookup = probe.wait_for(r"INFO Lookup ")
        assert f"{d.id}:{SWARM}" in lookup and f"clients=[{SWARM}]" in lookup
        probe.wait_for(r"publish connected failed .*error=\"cannot find swarmID for deployment\"")

        probe.command(f"map 11111111-2222-4333-8444-555555555555 {unmapped.id}")
        probe.wait_for("cannot map deployment error=\"no such swarm exists: 11111111-2222-4333-8444-555555555555\"")
        time.sleep(0.5)
        assert not watch.messages(d.status_topic("K")) and not watch.messages(unmapped.status_topic("K"))


TRAINING = """
import json, sys
from runner._runner import WebSocketServer

link = WebSocketServer({"name": "n", "version": "1", "key": sys.argv[2], "deploymentId": sys.argv[1]})
link.start("ws://localhost:10105/")
link.send("init_training_metrics", json.dumps({"loss": {"title": "Loss", "xLabel": "epoch",
                                                          "yLabels": {"a": "A", "b": "B"}}}), True)
for update in ({"loss": {"x": 1, "y": {"a": 0.5}}}, {"loss": {"x": 2, "y": {"a": 0.25, "b": 1}}},
               {"loss": {"x": 3, "y": {"b": 2}}}):
    link.send("update_training_metrics", json.dumps({"charts": update, "progress": update["loss"]["x"] / 3}), True)
link.send("complete", "{}", False)
link.shutdown()
"""


def test_training_updates_within_one_window_all_reach_the_broker(ns, probe, site, tmp_path):
    d = Deployment(ns, probe, tmp_path, "d-training")
    topic = f"training_metrics/{SWARM}/{d.id}/K"
    with watching(ns, f"training_metrics/{SWARM}/{d.id}/#") as watch:
        p = d.script(site, "K", TRAINING)
        rc, out, err = p.finish()
        assert rc == 0, err
        watch.wait_for(topic, ".*", count=3)
        time.sleep(0.5)
        published = [json.loads(m) for m in watch.messages(topic)]
        assert len(published) == 3
        assert published[0]["charts"]["loss"]["x"] == [] and published[0]["progress"] == 0
        assert published[1]["charts"]["loss"]["x"] == [1]
        assert published[1]["charts"]["loss"]["y"] == {"a": [0.5], "b": [0]}
        last = json.loads(ns.retained(topic))
        assert last == {"charts": {"loss": {"title": "Loss", "xLabel": "epoch", "yLabels": {"a": "A", "b": "B"},
                                            "x": [1, 2, 3], "y": {"a": [0.5, 0.25, 0], "b": [0, 1, 2]}}},
                        "progress": 1}
        probe.command(f"training {d.id} K")
        kept = probe.wait_for("training metrics metrics=")
        assert '\\"x\\":[1,2,3]' in kept
