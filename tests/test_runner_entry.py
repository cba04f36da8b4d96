"""The runner module's entry: `python3 -um runner MODULE` picks the installed
element SDK, hands it the runner's classes and runs the module's element."""
import json
import re

import pytest

import runner_harness as rh
from fakes.fake_agent import FakeAgent

HELLO = """
from qanto_element_sdk.element import Element

class Hello(Element):
    def setup(self):
        self.log("hello from " + self.env.element_name)

    def work(self):
        print("element worked", flush=True)

element = Hello()
"""


@pytest.fixture(scope="module")
def sites(tmp_path_factory):
    """Site folders with the built distributions: both SDKs, one, or none."""
    root = tmp_path_factory.mktemp("sites")
    return {
        "both": rh.unpack(root / "both", "runner", "qanto_element_sdk", "corvane"),
        "corvane": rh.unpack(root / "corvane", "runner", "corvane"),
        "none": rh.unpack(root / "none", "runner"),
    }


@pytest.fixture
def agent():
    a = FakeAgent().start()
    yield a
    a.stop()


def test_venv_install_runs_the_element_and_prints_the_lines_in_order(tmp_path, agent):
    python = rh.make_venv(tmp_path / "venv", "runner", "qanto_element_sdk")
    rh.write_module(tmp_path, "hello_elem", HELLO)
    env = rh.element_env(agent.port)
    env["PYTHONPATH"] = ""
    p = rh.run_element("hello_elem", env, tmp_path, python=python)
    agent.wait_for_message("ready")
    agent.begin({"element-1": "ws://localhost:20106/"}, {"element-1": "UEsx"})
    agent.wait_for_message("complete")
    # After "complete" the element stays until its link ends.
    agent.close()
    rc, out, err = p.finish()
    assert rc == 0, err
    version = rh.wheel_version("qanto_element_sdk")
    assert re.match(r"Runner python version: 3\.", out[0])
    assert out[1:3] == ["Module: hello_elem", f"Using package: qanto_element_sdk version: {version}"]
    assert "element worked" in out
    assert [m["type"] for m in agent.messages()] == ["startup", "log", "ready", "complete"]
    assert agent.messages("log")[0]["payload"] == {"message": "hello from hello"}
    # The element's keys are never shown.
    assert rh.SERVER_KEYS not in "\n".join(out + err)
    assert json.loads(rh.SERVER_KEYS)["Private"] not in "\n".join(out + err)


PROBE = """
import sys
import runner
from qanto_element_sdk.element import Element

class Probe(Element):
    def run(self):
        sdk_runner = sys.modules["qanto_element_sdk.runner"]
        ext = sys.modules["runner._runner"]
        public = lambda m: sorted(n for n in dir(m) if not n.startswith("_"))
        print("runner:", public(runner))
        print("sdk runner:", public(sdk_runner), sdk_runner.__name__)
        print("same classes:", all(getattr(sdk_runner, n) is getattr(ext, n)
                                   for n in ("WebSocketServer", "ElementClient", "ElementSocketServer")))
        print("corvane imported:", "corvane" in sys.modules)
        print("signatures:", runner.run.__text_signature__, runner.run.__doc__, runner.__doc__ == "",
              ext.WebSocketServer.send.__text_signature__, ext.WebSocketServer.__doc__)
        return 42

class Weird:
    @property
    def __class__(self):
        raise ValueError("instance check fails")

weird = Weird()
first = Probe()
second = Probe()
second.run = lambda: 7
"""


def run_script(tmp_path, site, module, preamble=""):
    script = rh.write_module(tmp_path, "main_script", preamble + """
import runner
try:
    print("result:", runner.run())
except BaseException as e:
    print("raised:", type(e).__name__, isinstance(e, Exception), e)
""")
    return rh.run_script(script, rh.element_env(site=site), tmp_path, module)


def test_the_sdk_runner_module_holds_exactly_the_three_classes(tmp_path, sites):
    rh.write_module(tmp_path, "probe_elem", PROBE)
    preamble = "import sys\nsys.modules['qanto_element_sdk.runner'] = 'stale entry'\n"
    rc, out, err = run_script(tmp_path, sites["both"], "probe_elem", preamble).finish()
    assert rc == 0, err
    assert "runner: ['run']" in out
    assert "sdk runner: ['ElementClient', 'ElementSocketServer', 'WebSocketServer'] qanto_element_sdk.runner" in out
    assert "same classes: True" in out
    assert "signatures: () None True ($self, type_, payload, no_await) None" in out
    # Both SDKs are installed: the first is used, the second never imported.
    assert "corvane imported: False" in out
    assert f"Using package: qanto_element_sdk version: {rh.wheel_version('qanto_element_sdk')}" in out
    # The failing instance check was skipped; the first element object ran
    # and its result is the result of run.
    assert "result: 42" in out


CORVANE = """
import sys
from corvane.element import Element

class Old(Element):
    def main(self):
        m = sys.modules["corvane.corvane"]
        print("corvane runner:", sorted(n for n in dir(m) if not n.startswith("_")))
        return "done"

element = Old()
"""


def test_corvane_is_the_fallback(tmp_path, sites):
    rh.write_module(tmp_path, "old_elem", CORVANE)
    rc, out, err = run_script(tmp_path, sites["corvane"], "old_elem").finish()
    assert rc == 0, err
    assert out[1] == "Module: old_elem"
    assert out[2] == f"Using package: corvane version: {rh.wheel_version('corvane')}"
    assert "corvane runner: ['ElementClient', 'ElementSocketServer', 'WebSocketServer']" in out
    assert "result: done" in out


@pytest.mark.parametrize("site,module,source,expected", [
    ("none", "hello_elem", HELLO, "raised: RuntimeError True No compatible SDK found"),
    ("both", "empty_elem", "from qanto_element_sdk.element import Element\nclass E(Element):\n    pass\n",
     "raised: RuntimeError True No instance of Element found in the module"),
    ("both", "broken_elem", "raise ImportError('element module broken')\n",
     "raised: ImportError True element module broken"),
])
def test_failures_of_run(tmp_path, sites, site, module, source, expected):
    rh.write_module(tmp_path, module, source)
    rc, out, err = run_script(tmp_path, sites[site], module).finish()
    assert rc == 0, err
    assert expected in out
    assert out[1] == f"Module: {module}"


def test_no_sdk_registers_nothing(tmp_path, sites):
    rh.write_module(tmp_path, "hello_elem", HELLO)
    script = rh.write_module(tmp_path, "main_script", """
import sys, runner
try:
    runner.run()
except RuntimeError as e:
    print("error:", e)
print("registered:", [n for n in sys.modules if n.startswith(("qanto_element_sdk", "corvane"))])
""")
    rc, out, err = rh.run_script(script, rh.element_env(site=sites["none"]), tmp_path, "hello_elem").finish()
    assert "error: No compatible SDK found" in out
    assert "registered: []" in out


def test_a_failing_sdk_import_does_not_fall_back(tmp_path, sites):
    broken = tmp_path / "broken_sdk"
    (broken / "qanto_element_sdk").mkdir(parents=True)
    (broken / "qanto_element_sdk" / "__init__.py").write_text("raise ImportError('sdk broken')\n")
    (broken / "qanto_element_sdk-9.9.dist-info").mkdir()
    (broken / "qanto_element_sdk-9.9.dist-info" / "METADATA").write_text(
        "Metadata-Version: 2.1\nName: qanto_element_sdk\nVersion: 9.9\n")
    rh.write_module(tmp_path, "old_elem", CORVANE)
    rc, out, err = run_script(tmp_path, f"{broken}:{sites['corvane']}", "old_elem").finish()
    assert "raised: ImportError True sdk broken" in out
    assert not any(l.startswith("Using package") for l in out)


def test_a_second_run_panics_past_exception_handlers(tmp_path, sites):
    rh.write_module(tmp_path, "old_elem", CORVANE)
    script = rh.write_module(tmp_path, "main_script", """
import runner
print("first:", runner.run())
try:
    try:
        runner.run()
    except Exception:
        print("caught by except Exception")
except BaseException as e:
    print("panic:", type(e).__name__, isinstance(e, Exception), e)
""")
    rc, out, err = rh.run_script(script, rh.element_env(site=sites["corvane"]), tmp_path, "old_elem").finish()
    assert "first: done" in out
    panic = [l for l in out if l.startswith("panic:")]
    assert panic and panic[0].startswith("panic: PanicException False installing the TLS crypto provider failed")
    assert "caught by except Exception" not in out
    # The second run printed its two first lines before it failed.
    assert sum(1 for l in out if l.startswith("Runner python version: ")) == 2
    assert out.count("Module: old_elem") == 2
