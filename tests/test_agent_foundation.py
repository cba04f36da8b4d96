"""The agent's command line, settings read at load, and its shutdown."""
import os
import re
import signal
import subprocess
import time

import pytest

import harness

VERSION_RE = re.compile(r"^Type: \S+ \nVersion: \d+\.\d+\.\d+\nCommit: [0-9a-f]{40}\nBuild time: "
                        r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n$")


@pytest.mark.parametrize("flag", ["--version", "-v"])
def test_version_switch_prints_and_touches_nothing(tmp_path, flag):
    missing = tmp_path / "missing"
    run = subprocess.run([harness.AGENT, flag, "ignored"], env={**os.environ, "QANTO_RUNTIME_DATADIR": str(missing),
                                                               "HOME": str(tmp_path / "home")},
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 0
    assert VERSION_RE.match(run.stdout), run.stdout
    assert run.stdout.startswith("Type: test \n")
    assert not missing.exists()
    assert not (tmp_path / "home").exists()
    # Settings and flags are still read at load.
    assert "Enabling feature feature=UV" in run.stderr


def test_settings_read_at_load_are_logged_to_stderr(tmp_path):
    run = subprocess.run([harness.AGENT, "-v"], env={**os.environ, "QANTO_RUNTIME_PORT": "abc",
                                                     "QANTO_RUNTIME_FEATURE_UV": "false"},
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 0
    lines = [l for l in run.stderr.splitlines() if "failed to parse setting" in l]
    assert len(lines) == 1, run.stderr
    assert "key=QANTO_RUNTIME_PORT" in lines[0] and "value=abc" in lines[0] and "error=" in lines[0]
    assert "Enabling feature" not in run.stderr


@pytest.mark.parametrize("arg", ["--Version", "-V", "version"])
def test_other_arguments_start_the_agent(agent, installed_data_dir, arg):
    p = agent(args=[arg], data_dir=installed_data_dir)
    harness.wait_until_started(p)
    assert p.proc.poll() is None
    assert not p.lines_matching(r"^Type: ", stream="stdout")
    p.signal(signal.SIGTERM)
    assert p.wait() == 0


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_signals_shut_the_agent_down_with_status_0(agent, installed_data_dir, sig):
    p = agent(data_dir=installed_data_dir)
    harness.wait_until_started(p)
    p.signal(sig)
    assert p.wait() == 0
    # The jobs ran newest first: the advertisement was added after the runtime's jobs, and those after the
    # broker.
    performed = [re.search(r'label=(?:"([^"]+)"|(\S+))', l).group(1, 2) for l in p.lines_matching("performed cleanup")]
    performed = [quoted or bare for quoted, bare in performed]
    assert performed == ["Qanto API Discovery", "comms", "agent comms", "mqtt broker"], p.output()


def probe(*jobs, env=None):
    return harness.Process([harness.program("agent", "internal", "cleanup", "probe", "cleanup-probe"), *jobs],
                           env=env, netns=False)


def test_signal_runs_jobs_last_first_and_abandons_a_hanging_one(processes):
    p = probe("first", "stuck:hang", "last")
    processes.append(p)
    p.wait_for_line("probe ready")
    started = time.monotonic()
    p.signal(signal.SIGTERM)
    # A second signal during the clean-up adds nothing.
    p.wait_for_line(r"running job label=stuck")
    p.signal(signal.SIGTERM)
    assert p.wait() == 0
    elapsed = time.monotonic() - started
    ran = [m.group(1) for m in (re.search(r"running job label=(\w+)", l) for l in p.lines_matching("running job"))]
    assert ran == ["last", "stuck", "first"]
    assert p.lines_matching(r"cleanup took too long label=stuck remaining=1")
    assert len(p.lines_matching("performed cleanup")) == 3
    assert len(p.lines_matching("probe done")) == 1
    assert 1.5 < elapsed < 8


def test_watchdog_ends_a_stuck_shutdown(processes):
    # Six jobs of 3 s each would take 12 s; the watchdog ends it at 10 s.
    p = probe(*[f"slow{i}:sleep=3000" for i in range(6)])
    processes.append(p)
    p.wait_for_line("probe ready")
    started = time.monotonic()
    p.signal(signal.SIGINT)
    assert p.wait(timeout=30) == 0
    elapsed = time.monotonic() - started
    assert p.lines_matching(r"WARN App hasn't closed after 10 seconds.. exiting")
    assert not p.lines_matching("probe done")
    assert 9 < elapsed < 14


def test_after_a_requested_shutdown_signals_end_the_process_at_once(processes):
    p = probe("--request", "job")
    processes.append(p)
    p.wait_for_line("probe done")
    assert p.lines_matching("Shutdown request received")
    assert p.lines_matching("performed cleanup label=job")
    p.signal(signal.SIGINT)
    assert p.wait() == -signal.SIGINT


def test_a_dsn_that_does_not_parse_fails_start_up(agent, installed_data_dir):
    p = agent(env={"QANTO_RUNTIME_SENTRY_DSN": "not a dsn"}, data_dir=installed_data_dir)
    assert p.wait() == 1
    # The listener sets error reporting up first and names it in its error.
    assert p.lines_matching(r"ERROR (cannot initialise sentry|cannot start control api) error=.*(sentry|dsn)"), p.output()


CONSOLE_TIME = re.compile(r"^[A-Z][a-z]{2} [ 0-3]\d \d\d:\d\d:\d\d\.\d{3} (DEBUG|INFO|WARN|ERROR) ")


def test_logging_files_and_console_format(agent, installed_data_dir):
    p = agent(data_dir=installed_data_dir)
    harness.wait_until_started(p)
    p.signal(signal.SIGTERM)
    assert p.wait() == 0
    logs = installed_data_dir / "logs"
    assert oct(logs.stat().st_mode & 0o777) == "0o755"
    log_file = logs / "runtime.log"
    assert oct(log_file.stat().st_mode & 0o777) == "0o600"
    text = log_file.read_text()
    assert re.search(r'^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg="loaded node info" ',
                     text, re.M), text
    # Records logged before the logging set-up never reach the file.
    assert "Logging level set" not in text
    after_setup = p.stderr_lines[p.stderr_lines.index(p.lines_matching("loaded node info")[0]):]
    assert all(CONSOLE_TIME.match(l) for l in after_setup if " level=" not in l and l.strip()), after_setup


@pytest.mark.parametrize("level,console_debug", [("DEBUG", True), ("warning", False), ("info", False)])
def test_log_level_sets_the_console_only(agent, installed_data_dir, level, console_debug):
    p = agent(env={"QANTO_RUNTIME_LOG_LEVEL": level}, data_dir=installed_data_dir)
    harness.wait_until_started(p)
    p.signal(signal.SIGTERM)
    assert p.wait() == 0
    assert p.lines_matching(r"Logging level set logLevel=" + level.lower())
    # "warning" is not a level word: info records still show.
    assert p.lines_matching(r" INFO loaded node info")
    assert bool(p.lines_matching(r"^\w{3} [ \d]\d [\d:.]+ DEBUG connecting to database ")) == console_debug
    assert "level=DEBUG" not in (installed_data_dir / "logs" / "runtime.log").read_text()
