"""The web front-end on a running agent: with the VISTREL flag on and the front-end stand-in's wheels in the data
directory's wheelhouse (where the uv stand-in installs from), the runtime's set-up installs the newest into the
application environment, starts it, and publishes the set-up statuses on its control server's broker; the agent's
shutdown stops the front-end."""
import os
import subprocess
import sys

import pytest

import harness
from test_runtime_connections import Node, has_curl, nsenter

VISTREL_WHEEL = os.path.join(harness.SOURCE_DIR, "tests", "fakes", "vistrel_wheel.py")

pytestmark = pytest.mark.skipif(not has_curl(), reason="needs curl")


def docs(node):
    done = subprocess.run(nsenter(node.pid) + ["curl", "-sf", "http://localhost:8004/docs"], capture_output=True,
                          text=True)
    return done.stdout if done.returncode == 0 else None


def test_the_front_end_is_installed_started_and_reported(installed_data_dir, processes, tmp_path):
    subprocess.run([sys.executable, VISTREL_WHEEL, str(installed_data_dir / "elements" / "wheels"), "1.4.2", "1.5.0"],
                   check=True)
    node = Node(installed_data_dir, processes, tmp_path, env={"QANTO_RUNTIME_FEATURE_VISTREL": "true"})
    node.start_fake(node.manager_config())
    agent = node.start_agent()
    # The statuses as they come, from the agent's own broker (the stored connection's broker).
    agent.wait_for_line(r"Verified as Manager", timeout=60)
    topic = f"vistrel-setup/{node.node_id}"
    watcher = harness.Process(nsenter(node.pid) + ["mosquitto_sub", "-V", "mqttv311", "-p", "1883", "-t", topic],
                              netns=False)
    processes.append(watcher)

    watcher.wait_for_line(r"^success$", stream="stdout", timeout=120)
    # The watcher subscribes once the agent is verified; the set-up may have
    # begun before it (or before the agent's own client joined its broker),
    # so "init" may come before "success" or not at all, never after it.
    assert [l for l in watcher.lines_matching(r".", stream="stdout")] in (["init", "success"], ["success"])
    assert node.retained(topic) == "success"
    assert docs(node) == "vistrel 1.5.0 docs\n"
    agent.wait_for_line(r"Installing vistrel.*version=latest")
    agent.wait_for_line(r"Vistrel server started")
    assert not agent.lines_matching(r"Vistrel setup failed")
    assert (installed_data_dir / ".venv" / "bin" / "python3").exists()

    # Shutdown runs the clean-up job that stops the front-end.
    agent.signal(2)
    agent.wait(timeout=30)
    assert docs(node) is None
