"""The demo's three elements (tests/fixtures/demo) run as the agent runs them,
linked to a scripted agent: frames, digests and order end to end, the
transform's settings (at start and by refresh), its failure, and the
processes staying after "complete" until their link ends."""
import json
import os
import time

import pytest

import link_elements as le
import runner_harness as rh
from fakes.fake_agent import FakeAgent
from link_peers import ElementKey

DEMO = os.path.join(os.path.dirname(__file__), "fixtures", "demo")
NAMES = {"source": "demo_source", "invert": "demo_invert", "sink": "demo_sink"}
OUTPUTS = {"source": {"frames": [{"key": "invert", "host": "localhost", "slot": "frames"}]},
           "invert": {"frames": [{"key": "sink", "host": "localhost", "slot": "frames"}]}}


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    return rh.unpack(tmp_path_factory.mktemp("site"), "runner", "qanto_element_sdk")


@pytest.fixture
def agent():
    a = FakeAgent().start()
    yield a
    a.stop()


class Demo:
    """The three elements, each in a working directory of its own."""

    def __init__(self, tmp_path, site, agent, source, invert):
        self.agent = agent
        self.report = tmp_path / "report.json"
        self.keys = {k: ElementKey() for k in NAMES}
        self.ports = {k: le.free_port() for k in NAMES}
        self.configs = {}
        self.processes = {}
        settings = {"source": dict({"width": 64, "height": 48}, **source), "invert": invert,
                    "sink": {"report": str(self.report)}}
        for key, module in NAMES.items():
            work = tmp_path / key
            work.mkdir()
            self.configs[key] = work / "element_config.json"
            self.configs[key].write_text(json.dumps(settings[key]))
            env = rh.element_env(agent.port, self.configs[key], site + os.pathsep + os.path.join(DEMO, module),
                                 ELEMENT_KEY=key, ELEMENT_NAME=module, ELEMENT_VERSION="1.0.0",
                                 ELEMENT_SERVER_KEYS=self.keys[key].server_keys,
                                 ELEMENT_SERVER_PORT=self.ports[key], ENABLE_LOSSLESS="1",
                                 FIRST_ELEMENT="1" if key == "source" else "0",
                                 FINAL_ELEMENT="1" if key == "sink" else "0",
                                 HOST_OUTPUT_KEYS=json.dumps(OUTPUTS.get(key, {})))
            self.processes[key] = rh.run_element(module, env, work)

    def begin(self):
        self.agent.wait_for_message("ready", count=3, timeout=60)
        self.agent.begin({k: f"ws://127.0.0.1:{p}/" for k, p in self.ports.items()},
                         {k: v.public_text for k, v in self.keys.items()})

    def connection(self, key):
        """The fake agent's index of the element's link."""
        for index, frame in self.agent.frames:
            if isinstance(frame, str) and json.loads(frame).get("elementKey") == key:
                return index
        raise AssertionError(f"no link of {key}")

    def stop(self):
        for p in self.processes.values():
            p.stop()


@pytest.fixture
def demo(tmp_path, site, agent):
    made = []

    def start(source, invert=None):
        d = Demo(tmp_path, site, agent, source, invert or {})
        made.append(d)
        return d

    yield start
    for d in made:
        d.stop()


@pytest.mark.parametrize("invert, passed", [({}, 0), ({"invert": False}, 40)], ids=["inverted", "passed-on"])
def test_frames_reach_the_sink_whole_and_in_order_and_the_processes_stay_until_the_link_ends(demo, agent, invert,
                                                                                           passed):
    d = demo({"frames": 40}, invert)
    d.begin()
    agent.wait_for_message("complete", count=3, timeout=60)
    report = json.loads(d.report.read_text())
    assert report["frames"] == 40 and report["bad"] == 0 and report["out_of_order"] == 0, report
    assert report["passed_through"] == passed, report
    assert 0 <= report["p50_ms"] <= report["p99_ms"], report

    # "complete" does not end the processes; the end of their links does.
    time.sleep(0.5)
    assert all(p.proc.poll() is None for p in d.processes.values())
    agent.close()
    for key, p in d.processes.items():
        rc, out, err = p.finish(30)
        assert rc == 0, (key, out, err)


def test_a_refresh_switches_the_transform_to_passing_frames_on(demo, agent):
    d = demo({"frames": 90, "fps": 30})
    d.begin()
    time.sleep(1)
    d.configs["invert"].write_text(json.dumps({"invert": False}))
    agent.refresh(d.connection("invert"))
    agent.wait_for_message("complete", count=3, timeout=60)
    report = json.loads(d.report.read_text())
    assert report["frames"] == 90 and report["bad"] == 0 and report["out_of_order"] == 0, report
    assert 0 < report["passed_through"] < 90, report


def test_a_transform_asked_to_fail_reports_its_exception_and_ends(demo, agent):
    d = demo({"frames": 40}, {"fail_at": 10})
    d.begin()
    exception = agent.wait_for_message("exception", timeout=60)
    assert exception["elementKey"] == "invert"
    assert exception["payload"]["type"] == "RuntimeError"
    assert "asked to fail at frame 10" in exception["payload"]["traceback"]
    rc, out, err = d.processes["invert"].finish(30)
    assert rc != 0
    assert any("Traceback (most recent call last)" in line for line in err), err
    assert not d.report.exists()
