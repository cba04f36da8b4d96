"""A real element process against the agent's end of the agent link (the
agentcomms-probe program over the agent's link server)."""
import re
import signal

import pytest

import harness
import runner_harness as rh
from probe_harness import StdinProbe

PROBE = harness.program("agent", "internal", "runtime", "agentcomms", "probe", "agentcomms-probe")

ELEMENT = """
import threading
from qanto_element_sdk.element import Element

class Linked(Element):
    def setup(self):
        self.refreshed = threading.Event()
        self.log("linked")

    def settings_changed(self):
        self.refreshed.set()

    def work(self):
        if not self.refreshed.wait(30):
            raise TimeoutError("no refresh came")
        self.log("hosts " + ",".join(sorted(self.hosts)))

element = Linked()
"""


class Probe(StdinProbe):
    """The probe with its standard input open for commands."""

    def __init__(self):
        super().__init__([PROBE, "0"])
        self.port = int(re.search(r"port=(\d+)", self.wait_for("agent comms listening")).group(1))


@pytest.fixture
def probe():
    p = Probe()
    yield p
    p.stop()


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    return rh.unpack(tmp_path_factory.mktemp("site"), "runner", "qanto_element_sdk")


def test_an_element_lives_its_run_against_the_agent_end(tmp_path, site, probe):
    config = tmp_path / "element_config.json"
    config.write_text("{}")
    rh.write_module(tmp_path, "linked_elem", ELEMENT)
    p = rh.run_element("linked_elem", rh.element_env(probe.port, config, site), tmp_path)
    try:
        probe.wait_for(r"element message type=startup elementKey=element-1 deploymentID=deployment-1")
        probe.wait_for(r"INFO linked deploymentID=deployment-1 elementKey=element-1")
        probe.wait_for(r"element message type=ready")
        probe.command('begin deployment-1 {"element-1":"ws://localhost:20106/","element-9":"ws://10.0.0.9:20106/"} '
                      '{"element-1":"UEsx","element-9":"UEs5"}')
        assert "connections=1" in probe.wait_for("begin sent")
        # The end changes nothing in the element; the refresh after it ends
        # the element's work.
        probe.command("end deployment-1")
        probe.command("refresh deployment-1 element-1")
        assert "sent=true" in probe.wait_for("refresh sent")
        # After "complete" the element stays until the agent stops it.
        probe.wait_for(r"element message type=complete")
        assert p.proc.poll() is None
        p.signal(signal.SIGTERM)
        rc, out, err = p.finish()
        assert rc == -signal.SIGTERM, err
        assert out.index("Received End Request") < out.index("Received Refresh Request!")
        probe.wait_for(r"element message type=complete")
        probe.wait_for(r"INFO hosts element-1,element-9,type ")
        ended = probe.wait_for("element link ended")
        assert "elementKey=element-1" in ended and "completed=true" in ended
    finally:
        p.stop()


def test_a_killed_element_ends_its_link(tmp_path, site, probe):
    rh.write_module(tmp_path, "linked_elem", ELEMENT)
    p = rh.run_element("linked_elem", rh.element_env(probe.port, None, site), tmp_path)
    try:
        probe.wait_for(r"element message type=ready")
        p.stop()
        ended = probe.wait_for("element link ended")
        assert "completed=false" in ended and "status=ended" in ended
        # Nobody is linked any more: pushes reach no one.
        probe.command("end deployment-1")
        assert "connections=0" in probe.wait_for("end sent")
    finally:
        p.stop()
