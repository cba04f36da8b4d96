"""An element written against the stand-in SDK, run as the agent runs it
(`python3 -um runner MODULE` with the element's environment), against a
scripted agent-link peer."""
import json

import pytest

import runner_harness as rh
from fakes.fake_agent import FakeAgent

WATCHER = """
import threading
from qanto_element_sdk.element import Element

class Watcher(Element):
    def setup(self):
        self.changed = threading.Event()
        self.log("threshold " + str(self.settings["threshold"]))

    def settings_changed(self):
        self.changed.set()

    def work(self):
        if not self.changed.wait(30):
            raise TimeoutError("no refresh came")
        self.log("threshold " + str(self.settings["threshold"]))
        self.log("hosts " + ",".join(sorted(self.hosts)))

element = Watcher()
"""

RELOADER = """
import json, threading
from qanto_element_sdk.element import Element

class Reloader(Element):
    def setup(self):
        self.done = threading.Event()

    def settings_changed(self):
        self.log("settings " + json.dumps(self.settings))
        if self.settings.get("fail"):
            raise RuntimeError("cannot take these settings")
        if self.settings.get("threshold") == 3:
            self.done.set()

    def work(self):
        if not self.done.wait(30):
            raise TimeoutError("no refresh came")

element = Reloader()
"""

FAILING = """
from qanto_element_sdk.element import Element

class Failing(Element):
    def work(self):
        raise ValueError("bad frame size")

element = Failing()
"""


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    return rh.unpack(tmp_path_factory.mktemp("site"), "runner", "qanto_element_sdk")


@pytest.fixture
def agent():
    a = FakeAgent().start()
    yield a
    a.stop()


def test_an_element_reports_its_life_and_follows_refreshes(tmp_path, site, agent):
    config = tmp_path / "element_config.json"
    config.write_text(json.dumps({"threshold": 1}))
    rh.write_module(tmp_path, "watcher_elem", WATCHER)
    p = rh.run_element("watcher_elem", rh.element_env(agent.port, config, site), tmp_path)

    agent.wait_for_message("ready")
    agent.begin({"element-1": "ws://localhost:20106/", "element-2": "ws://10.1.0.7:20106/"},
                {"element-1": "UEsx", "element-2": "UEsy"})
    config.write_text(json.dumps({"threshold": 2}))
    agent.refresh()
    agent.wait_for_message("complete")
    # After "complete" the element stays until its link ends.
    agent.close()
    rc, out, err = p.finish()
    assert rc == 0, err
    assert [m["type"] for m in agent.messages()] == ["startup", "log", "ready", "log", "log", "complete"]
    logs = [m["payload"]["message"] for m in agent.messages("log")]
    assert logs == ["threshold 1", "threshold 2", "hosts element-1,element-2,type"]
    for m in agent.messages():
        assert (m["elementKey"], m["deploymentID"], m["elementName"], m["elementVersion"]) == \
            ("element-1", "deployment-1", "hello", "1.2.3")
    assert "Received Refresh Request!" in out
    assert agent.wait_for_close() == (0, 1000)


def test_a_failed_settings_reload_leaves_the_refreshes_on(tmp_path, site, agent):
    config = tmp_path / "element_config.json"
    config.write_text(json.dumps({"threshold": 1}))
    rh.write_module(tmp_path, "reloader_elem", RELOADER)
    p = rh.run_element("reloader_elem", rh.element_env(agent.port, config, site), tmp_path)
    agent.wait_for_message("ready")
    agent.begin({"element-1": "ws://localhost:20106/"}, {"element-1": "UEsx"})
    # Each refresh's settings file, and the log lines the element then sends.
    # null is what the agent writes for a refresh without settings.
    steps = [
        ("null", ["settings {}"]),
        ("[1]", [f"settings refresh failed: ValueError: {config}: the settings must be a JSON object"]),
        ('{"fail": true}', ['settings {"fail": true}',
                            "settings refresh failed: RuntimeError: cannot take these settings"]),
        ('{"threshold": 2}', ['settings {"threshold": 2}']),
        ('{"threshold": 3}', ['settings {"threshold": 3}']),
    ]
    expected = []
    for text, logs in steps:
        config.write_text(text)
        agent.refresh()
        expected += logs
        agent.wait_for_message("log", count=len(expected))
    agent.wait_for_message("complete")
    agent.close()
    rc, out, err = p.finish()
    assert rc == 0, err
    assert [m["payload"]["message"] for m in agent.messages("log")] == expected
    assert not agent.messages("exception")
    assert any("RuntimeError: cannot take these settings" in l for l in err)


def test_a_failing_element_reports_its_exception(tmp_path, site, agent):
    rh.write_module(tmp_path, "failing_elem", FAILING)
    p = rh.run_element("failing_elem", rh.element_env(agent.port, site=site), tmp_path)
    agent.wait_for_message("ready")
    agent.begin({"element-1": "ws://localhost:20106/"}, {"element-1": "UEsx"})
    rc, out, err = p.finish()
    assert rc != 0
    report = agent.wait_for_message("exception")["payload"]
    assert report["type"] == "ValueError" and report["message"] == "bad frame size"
    assert "bad frame size" in report["traceback"]
    assert not agent.messages("complete")
    assert any("ValueError: bad frame size" in l for l in err)


def test_an_element_without_its_identity_stops_before_linking(tmp_path, site, agent):
    rh.write_module(tmp_path, "failing_elem", FAILING)
    env = rh.element_env(agent.port, site=site)
    del env["DEPLOYMENT_ID"]
    rc, out, err = rh.run_element("failing_elem", env, tmp_path).finish()
    assert rc != 0
    assert any("DEPLOYMENT_ID environment variable not set" in l for l in err)
    assert not agent.connections
