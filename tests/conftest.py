import pytest

import harness


@pytest.fixture
def processes():
    """Processes started by a test; killed when it ends."""
    started = []
    yield started
    for p in started:
        p.stop()


@pytest.fixture
def agent(tmp_path, processes):
    """Starts an agent on a fresh data directory: agent(env=..., args=...)."""

    def start(env=None, args=(), data_dir=None):
        p = harness.start_agent(data_dir or tmp_path / "data", env=env, args=args)
        processes.append(p)
        return p

    return start
