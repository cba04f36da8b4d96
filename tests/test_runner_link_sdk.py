"""Flows of elements written against the stand-in SDK, each run as the agent
runs it (`python3 -um runner MODULE`): a first element produces frames, a
middle one transforms them, a final one logs them; the close frame ends
them all."""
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


def start_flow(tmp_path, site, agent, started, lossless, chain):
    """Starts the elements of `chain` ((name, module source, input slot),
    first to final), each linked to the next, and begins the deployment."""
    names = [name for name, _, _ in chain]
    keys = {n: ElementKey() for n in names}
    ports = {n: le.free_port() for n in names}
    outputs = {a: {"out": [{"key": b, "host": "localhost", "slot": slot}]} for (a, _, _), (b, _, slot) in
               zip(chain, chain[1:])}
    for name, source, _ in chain:
        rh.write_module(tmp_path, f"{name}_elem", source)
        env = rh.element_env(agent.port, site=site, ELEMENT_KEY=name, ELEMENT_SERVER_KEYS=keys[name].server_keys,
                             ELEMENT_SERVER_PORT=ports[name], ENABLE_LOSSLESS=lossless,
                             FIRST_ELEMENT="1" if name == names[0] else "0",
                             FINAL_ELEMENT="1" if name == names[-1] else "0",
                             HOST_OUTPUT_KEYS=json.dumps(outputs.get(name, {})))
        started.append(rh.run_element(f"{name}_elem", env, tmp_path))
    agent.wait_for_message("ready", count=len(names))
    agent.begin({n: f"ws://127.0.0.1:{ports[n]}/" for n in names}, {n: keys[n].public_text for n in names})


def finish_flow(agent, started):
    """Waits for every element's "complete", then ends their links; the
    final element's log lines."""
    agent.wait_for_message("complete", count=len(started), timeout=60)
    # After "complete" the elements stay until their links end.
    agent.close()
    for p in started:
        rc, out, err = p.finish(30)
        assert rc == 0, "\n".join(out + err)
    return [m["payload"]["message"] for m in agent.messages("log")]


@pytest.mark.parametrize("lossless", ["1", "0"], ids=["lossless", "lossy"])
def test_frames_flow_through_three_sdk_elements(tmp_path, site, agent, started, lossless):
    chain = [("source", SOURCE, None), ("doubler", DOUBLER, "in"), ("sink", SINK, "doubled")]
    start_flow(tmp_path, site, agent, started, lossless, chain)
    logs = finish_flow(agent, started)
    expected = [f"{i} {i} 2002 in doubled bytes" for i in (4, 3, 2, 1, 0)]
    if lossless == "1":
        assert logs == expected
    else:
        # Nothing is read late here, so nothing is dropped; lossy copies may
        # overtake each other.
        assert sorted(logs) == sorted(expected)
    assert [m["elementKey"] for m in agent.messages("complete")].count("sink") == 1


EMPTY_SOURCE = """
from qanto_element_sdk.element import Element

class Source(Element):
    def setup(self):
        self.outputs = [b"a", b"", {}, {"frame_data": {"frame_id": "", "headers": {}, "other_data": ""}}, b"c"]

    def produce(self):
        return self.outputs.pop(0) if self.outputs else None

element = Source()
"""

CONTENT_SINK = """
from qanto_element_sdk.element import Element

class Sink(Element):
    def process(self, frame):
        self.log(repr(frame["content"]) + (" with id" if frame["frame_data"]["frame_id"] else ""))

element = Sink()
"""


@pytest.mark.parametrize("lossless", ["1", "0"], ids=["lossless", "lossy"])
def test_frames_without_contents_are_not_taken_for_the_close_frame(tmp_path, site, agent, started, lossless):
    chain = [("source", EMPTY_SOURCE, None), ("sink", CONTENT_SINK, "in")]
    start_flow(tmp_path, site, agent, started, lossless, chain)
    logs = finish_flow(agent, started)
    expected = ["b'a' with id", "b'' with id", "b'' with id", "b'' with id", "b'c' with id"]
    if lossless == "1":
        assert logs == expected
    else:
        assert sorted(logs) == sorted(expected)
    assert [m["elementKey"] for m in agent.messages("complete")].count("sink") == 1


NAN_SOURCE = """
from qanto_element_sdk.element import Element

class Source(Element):
    def setup(self):
        self.left = 1

    def produce(self):
        if not self.left:
            return None
        self.left = 0
        roi = {"start_x": float("nan"), "start_y": 0, "end_x": float("inf"), "end_y": 1.5,
               "classes": [{"label": "cat", "confidence": float("-inf")}]}
        return {"frame_data": {"height": 1, "width": 2, "channels": 3, "dtype": "uint8", "rois": [roi],
                               "color_space": "rgb", "frame_id": "0", "headers": {"n": "0"}, "other_data": ""},
                "content": b"x", "content_type": "bytes"}

element = Source()
"""

ROI_SINK = """
import json
from qanto_element_sdk.element import Element

class Sink(Element):
    def process(self, frame):
        self.log(json.dumps(frame["frame_data"]["rois"]))

element = Sink()
"""


def test_a_middle_element_passes_on_regions_with_numbers_json_cannot_hold(tmp_path, site, agent, started):
    # A NaN or an infinity travels as null and reaches Python as None, which
    # the middle element sends on as it got it.
    chain = [("source", NAN_SOURCE, None), ("doubler", DOUBLER, "in"), ("sink", ROI_SINK, "doubled")]
    start_flow(tmp_path, site, agent, started, "1", chain)
    logs = finish_flow(agent, started)
    assert [json.loads(line) for line in logs] == [[{"start_x": None, "start_y": 0.0, "end_x": None, "end_y": 1.5,
                                                     "classes": [{"label": "cat", "confidence": None}]}]]
