"""Element metrics re-exported on the metrics route: real element processes
report Prometheus text over the agent link, and the route answers them with
the element's labels added. The link and the route run in the
agent-link-probe program (the agent itself does not host the link yet),
with a real MQTT broker and the fake control server, in a network
namespace of their own; the answer is checked by promtool and by the
prometheus_client parser as well as by its text."""
import os
import re
import subprocess
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

import netns_http
import runner_harness as rh
from probe_harness import StdinProbe
# The namespace (with its broker) and the unpacked runner and SDK, as the
# link's own tests make them.
from test_runtime_agent_link import NODE, PROBE, SWARM, Deployment, ns, site  # noqa: F401

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="joining the test's network namespace needs root")

METRICS_PORT = 3001

REPORTER = """
import pathlib, threading
from qanto_element_sdk.element import Element

class Reporter(Element):
    def setup(self):
        self.refreshed = threading.Event()
        self.report_metrics(pathlib.Path("metrics.prom").read_text())
        print("reported", flush=True)

    def settings_changed(self):
        self.refreshed.set()

    def work(self):
        self.refreshed.wait(60)

element = Reporter()
"""

GOOD = r"""# HELP requests_total Requests served.
# TYPE requests_total counter
requests_total{path="/a"} 3
# HELP latency_seconds Request latency.
# TYPE latency_seconds histogram
latency_seconds_bucket{le="0.1"} 1
latency_seconds_bucket{le="1"} 2
latency_seconds_bucket{le="+Inf"} 3
latency_seconds_sum 2.5
latency_seconds_count 3
# HELP queue_seconds Time in the queue.
# TYPE queue_seconds summary
queue_seconds{quantile="0.5"} 0.2
queue_seconds{quantile="0.9"} 0.7
queue_seconds_sum 1.5
queue_seconds_count 4
# HELP label_bytes A label value with every escape.
# TYPE label_bytes gauge
label_bytes{v="a\\b \"q\" \nz"} 1 1700000000000
untyped_things 5
"""

BAD = "# TYPE broken_total counter\nbroken_total{a=\"1\" 2\n"

ADDED = 'deployment_id="D",element_id="K",element_name="n",element_version="1"'


@pytest.fixture(scope="module")
def probe(ns):
    # The relays need a control server address; nothing here reaches it.
    p = StdinProbe(ns.argv(PROBE, NODE, SWARM, "tcp://127.0.0.1:1883", "http://127.0.0.1:9", "10105",
                           str(METRICS_PORT)), ready="probe ready")
    yield p
    p.stop()


def scrape(ns):
    """The elements' part of the scrape: the process's own figures
    (process_*) are left out."""
    r = netns_http.request(ns.pid, "GET", "/metrics", port=METRICS_PORT)
    assert r.status == 200
    assert r.header("Content-Type") == "text/plain; version=0.0.4; charset=utf-8"
    text = r.body.decode()
    assert "\nprocess_open_fds " in "\n" + text
    return "".join(line for line in text.splitlines(keepends=True)
                   if not re.match(r"(# (HELP|TYPE) )?process_", line))


def scrape_until(ns, done, timeout=20):
    deadline = time.monotonic() + timeout
    text = scrape(ns)
    while not done(text):
        assert time.monotonic() < deadline, "the scrape never came right:\n" + text
        time.sleep(0.05)
        text = scrape(ns)
    return text


def reporter(d, site, key, text):
    folder = d.folder(key)
    (folder / "metrics.prom").write_text(text)
    rh.write_module(folder, "reporter_elem", REPORTER)
    env = rh.element_env(None, folder / "element_config.json", site, ELEMENT_KEY=key, DEPLOYMENT_ID=d.id,
                         ELEMENT_NAME="n", ELEMENT_VERSION="1")
    return rh.Element(d.ns.argv(rh.PYTHON, "-um", "runner", "reporter_elem"), env=env, netns=False,
                      cwd=str(folder))


def test_element_metrics_are_scraped_with_their_labels_until_the_element_ends(ns, probe, site, tmp_path):
    assert probe.matching("starting prometheus metrics endpoint")
    assert scrape(ns) == ""
    d = Deployment(ns, probe, tmp_path, "D")
    good = reporter(d, site, "K", GOOD)
    bad = reporter(d, site, "B", BAD)
    try:
        good.wait_for_line("^reported", stream="stdout")
        bad.wait_for_line("^reported", stream="stdout")
        # Both texts reached the probe: the element that sent bad text is
        # hidden, the other one exported.
        text = scrape_until(ns, lambda t: "requests_total" in t and probe.matching("cannot parse prometheus metrics"))
        assert "broken_total" not in text and 'element_id="B"' not in text
        assert f'requests_total{{path="/a",{ADDED}}} 3\n' in text
        assert f'latency_seconds_bucket{{{ADDED},le="0.1"}} 1\n' in text
        assert f'latency_seconds_bucket{{{ADDED},le="+Inf"}} 3\n' in text
        assert f'latency_seconds_count{{{ADDED}}} 3\n' in text
        assert f'queue_seconds{{{ADDED},quantile="0.9"}} 0.7\n' in text
        assert f'queue_seconds_sum{{{ADDED}}} 1.5\n' in text
        # Untyped families are not exported.
        assert "untyped_things" not in text
        probe.wait_for("unknown metric type type=UNTYPED")

        # promtool reads the whole answer without a problem.
        checked = subprocess.run(["promtool", "check", "metrics"], input=text,
                                 capture_output=True, text=True, timeout=30)
        assert checked.returncode == 0, checked.stdout + checked.stderr
        # And the client library's parser reads the same samples back.
        samples = {}
        for family in text_string_to_metric_families(text):
            for s in family.samples:
                samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
        labels = {"deployment_id": "D", "element_id": "K", "element_name": "n", "element_version": "1"}

        def value(name, **extra):
            return samples[(name, tuple(sorted({**labels, **extra}.items())))]

        assert value("requests_total", path="/a") == 3
        assert value("latency_seconds_bucket", le="1") == 2
        assert value("latency_seconds_bucket", le="+Inf") == 3
        assert value("latency_seconds_sum") == 2.5
        assert value("queue_seconds", quantile="0.5") == 0.2
        assert value("queue_seconds_count") == 4
        assert value("label_bytes", v='a\\b "q" \nz') == 1
    finally:
        good.stop()
        bad.stop()
    # Their links ended: the next scrapes export nothing of them.
    assert scrape_until(ns, lambda t: t == "") == ""
