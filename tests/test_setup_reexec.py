"""First-run setup's end as the start-up road runs it (the setup-probe program): with post-setup on the process
replaces itself by a fresh start of its own program, whatever name it was started under."""
import json
import os
import re
import sqlite3

import pytest

import harness

PROBE_DIR = harness.program("agent", "internal", "setup", "probe")
PROBE = os.path.join(PROBE_DIR, "setup-probe")


def start(tmp_path, argv, env=None):
    data = tmp_path / "data"
    data.mkdir(exist_ok=True)
    (tmp_path / "setup" / "flows").mkdir(parents=True, exist_ok=True)
    (tmp_path / "setup" / "flows" / "a.json").write_text('{"name": "one", "nodes": [], "edges": []}')
    base = {"QANTO_RUNTIME_DATADIR": str(data), "HOME": str(data), "QANTO_SETUP_FOLDER": str(tmp_path / "setup")}
    base.update(env or {})
    return harness.Process(argv, env=base, netns=False, cwd=str(tmp_path))


@pytest.mark.parametrize("how", ["absolute path", "bare name"])
def test_post_setup_continues_the_same_process_as_a_fresh_start(tmp_path, processes, how):
    if how == "bare name":
        p = start(tmp_path, ["setup-probe"], env={"PATH": PROBE_DIR + os.pathsep + os.environ.get("PATH", "")})
    else:
        p = start(tmp_path, [PROBE])
    processes.append(p)
    assert p.wait(timeout=60) == 0, p.output()
    assert p.lines_matching("running post setup")
    fresh = p.wait_for_line(r"^fresh start ", stream="stdout")
    m = re.match(r"fresh start pid=(\d+) argc=(\d+) argv0=(\S*) name=(\S*) node=(\S+)$", fresh)
    assert m, fresh
    # The same process, started again with no arguments but the name it was
    # started under, and named after its program (not "exe").
    assert int(m.group(1)) == p.proc.pid
    assert int(m.group(2)) == 1
    assert m.group(3) == ("setup-probe" if how == "bare name" else PROBE)
    assert m.group(4) == "setup-probe"
    node = json.loads((tmp_path / "data" / "nodeInfo.json").read_text())
    assert m.group(5) == node["nodeId"]
    with sqlite3.connect(tmp_path / "data" / "control.sqlite") as db:
        assert db.execute("SELECT id FROM swarm_node").fetchall() == [(node["nodeId"],)]
    assert not p.lines_matching(r"^Setup Complete", stream="stdout")
    assert not (tmp_path / "data" / "setup.unfinished").exists()


def test_with_post_setup_disabled_the_run_ends_with_the_completion_line(tmp_path, processes):
    p = start(tmp_path, [PROBE], env={"QANTO_RUNTIME_DISABLE_POST_SETUP": "true"})
    processes.append(p)
    assert p.wait(timeout=60) == 0, p.output()
    data = tmp_path / "data"
    assert p.stdout_lines == [f"Setup Complete. Agent is now available to run with config from {data}"]
    assert not p.lines_matching("running post setup")
