"""A flow of three elements written against the stand-in SDK, each run as
the agent runs it (`python3 -um runner MODULE`): a first element produces
frames, a middle one transforms them, a final one logs them; the close
frame ends all three."""
import json

import pytest

import link_elements as le
import runner_harness as rh
from fakes.fake_agent import FakeAgent
from link_peers import ElementKey

SOURCE = """
from qanto_element_sdk.element import Element

class Source(Element):
    def setup(self):
        self.left = 5

    def produce(self):
        if self.left == 0:
            return None
        self.left -= 1
        return {"frame_data": {"frame_id": str(self.left), "headers": {"n": str(self.left)}, "other_data": ""},
                "content": bytes(1000) + str(self.left).encode(), "content_type": "bytes"}

element = Source()
"""

DOUBLER = """
from qanto_element_sdk.element import Element

class Doubler(Element):
    def process(self, frame):
        return {"frame_data": frame["frame_data"], "content": frame["content"] * 2,
                "content2": frame["slot"].encode(), "content_type": frame["content_type"]}

element = Doubler()
"""

SINK = """
from qanto_element_sdk.element import Element

class Sink(Element):
    def process(self, frame):
        self.log(" ".join([frame["frame_data"]["frame_id"], frame["frame_data"]["headers"]["n"],
                           str(len(frame["content"])), frame["content2"].decode(), frame["slot"],
                           frame["content_type"]]))

element = Sink()
"""


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    return rh.unpack(tmp_path_factory.mktemp("site"), "runner", "qanto_element_sdk")


@pytest.fixture
def agent():
    a = FakeAgent().start()
    yield a
    a.stop()


@pytest.fixture
def started():
    processes = []
    yield processes
    for p in processes:
        p.stop()


@pytest.mark.parametrize("lossless", ["1", "0"], ids=["lossless", "lossy"])
def test_frames_flow_through_three_sdk_elements(tmp_path, site, agent, started, lossless):
    names = ("source", "doubler", "sink")
    keys = {n: ElementKey() for n in names}
    ports = {n: le.free_port() for n in names}
    outputs = {"source": {"out": [{"key": "doubler", "host": "localhost", "slot": "in"}]},
               "doubler": {"out": [{"key": "sink", "host": "localhost", "slot": "doubled"}]}}
    for name, source in (("source", SOURCE), ("doubler", DOUBLER), ("sink", SINK)):
        rh.write_module(tmp_path, f"{name}_elem", source)
        env = rh.element_env(agent.port, site=site, ELEMENT_KEY=name, ELEMENT_SERVER_KEYS=keys[name].server_keys,
                             ELEMENT_SERVER_PORT=ports[name], ENABLE_LOSSLESS=lossless,
                             FIRST_ELEMENT="1" if name == "source" else "0",
                             FINAL_ELEMENT="1" if name == "sink" else "0",
                             HOST_OUTPUT_KEYS=json.dumps(outputs.get(name, {})))
        started.append(rh.run_element(f"{name}_elem", env, tmp_path))

    agent.wait_for_message("ready", count=3)
    agent.begin({n: f"ws://127.0.0.1:{ports[n]}/" for n in names}, {n: keys[n].public_text for n in names})
    agent.wait_for_message("complete", count=3, timeout=60)
    # After "complete" the elements stay until their links end.
    agent.close()
    for p in started:
        rc, out, err = p.finish(30)
        assert rc == 0, "\n".join(out + err)

    logs = [m["payload"]["message"] for m in agent.messages("log")]
    expected = [f"{i} {i} 2002 in doubled bytes" for i in (4, 3, 2, 1, 0)]
    if lossless == "1":
        assert logs == expected
    else:
        # Nothing is read late here, so nothing is dropped; lossy copies may
        # overtake each other.
        assert sorted(logs) == sorted(expected)
    assert [m["elementKey"] for m in agent.messages("complete")].count("sink") == 1
