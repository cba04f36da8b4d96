import os
import shutil
import subprocess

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


@pytest.fixture(scope="session")
def installed_template(tmp_path_factory):
    """A data directory on which first-run setup has run, with the uv
    stand-in in its tool folder and the application environment made."""
    data = tmp_path_factory.mktemp("template") / "data"
    harness.prepare_data_dir(data)
    return data


@pytest.fixture
def installed_data_dir(installed_template, tmp_path):
    """A private copy of the installed template."""
    data = tmp_path / "data"
    shutil.copytree(installed_template, data, symlinks=True)
    return data


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: waits out a timeout of the system (tens of seconds)")
