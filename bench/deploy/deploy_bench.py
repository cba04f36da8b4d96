#!/usr/bin/python3
"""Deployment start time on one agent or across three, against Python's own start.

On a prepared agent (tests/single_host.py: its own network namespace, the
fake control server, the three demo elements packed and, after one warm-up
deployment, installed), or with --nodes 3 on three agents (tests/multi_node.py:
demo_source on A, demo_invert on B, demo_sink on C, B and C having fetched
their packages from A in the warm-up), it runs N deployments of the demo flow
and stops each as soon as it is "active". Per run it prints the time from the deploy
publication to the retained "active" and, per element, from "starting" to
"ready"; then min, median and max. In the same run it measures two floors:
three concurrent starts of an element environment's `python3 -c pass`, and
three concurrent `python3 -um runner MODULE` on a module whose element
returns at once (the interpreter, the runner and the SDK loaded). It ends
with the median deployment time over each floor's median, and the goal: at
most 1.5 x the runner-load floor.

    deploy_bench.py [--build-dir DIR] [--runs N] [--nodes 1|3]

The deploy is published with mosquitto_pub, whose own start (a few
milliseconds) counts in the deployment's time."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
GOAL = 1.5
QUICK = """
from qanto_element_sdk.element import Element


class Quick(Element):
    def run(self):
        return None


element = Quick()
"""


def ms(seconds):
    return f"{seconds * 1000:8.1f}"


def concurrent(argvs, cwd, env=None):
    """Seconds until all of the processes, started together, have ended."""
    started = time.monotonic()
    procs = [subprocess.Popen(a, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for a in argvs]
    for p, argv in zip(procs, argvs):
        _, err = p.communicate(timeout=120)
        if p.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)} failed: {err.decode(errors='replace')}")
    return time.monotonic() - started


class Single:
    """The demo on one agent."""

    def __init__(self, sh, work):
        data = sh.prepare(os.path.join(work, "data"))
        self.manager = sh.Node(data, work)
        self.nodes = [self.manager]
        self.flow = self.manager.flow

    def start(self):
        self.manager.start()

    def close(self):
        self.manager.stop()


class Multi:
    """The demo across three agents."""

    def __init__(self, mn, work):
        self.swarm = mn.Swarm(work)
        self.manager = self.swarm.manager
        self.nodes = list(self.swarm.nodes.values())
        self.flow = self.swarm.flow

    def start(self):
        self.swarm.start()

    def close(self):
        self.swarm.close()


def deploy_to_the_end(sh, setup, flow, timeout):
    """Publishes the flow and waits until every node has cleaned up."""
    deployment = setup.manager.deploy(flow)
    for node in setup.nodes:
        setup.watcher.wait_for(f"remote-cleanup-complete/{node.node_id}/{deployment}", timeout=timeout)
    return deployment


def one_run(sh, setup, work, index):
    watch = setup.watcher
    flow = setup.flow(os.path.join(work, f"report-{index}.json"), frames=100000, fps=30)
    deployment = flow["deploymentId"]
    published = time.monotonic()
    setup.manager.deploy(flow)
    watch.wait_for(f"deployment-status/{sh.SWARM}/{deployment}", "^active$", timeout=120)
    setup.manager.publish(f"stop/swarm/{sh.SWARM}/{deployment}", "")
    for node in setup.nodes:
        watch.wait_for(f"remote-cleanup-complete/{node.node_id}/{deployment}", timeout=60)
    seen = watch.timed()
    active = next(t for t, topic, p in seen if topic == f"deployment-status/{sh.SWARM}/{deployment}" and p == "active")
    elements = {}
    for key in sh.KEYS.values():
        topic = f"status/{sh.SWARM}/{deployment}/{key}"
        marks = {json.loads(p)["status"]: t for t, tp, p in reversed(seen) if tp == topic}
        elements[key] = marks["ready"] - marks["starting"]
    deadline = time.monotonic() + 20
    while any(node.element_processes() for node in setup.nodes):
        if time.monotonic() > deadline:
            raise RuntimeError("element processes left after the stop")
        time.sleep(0.05)
    return active - published, elements


def environments(data_dir):
    root = os.path.join(data_dir, "elements", "elements")
    found = sorted(os.path.join(root, v, ".venv", "bin", "python3") for v in os.listdir(root))
    return [p for p in found if os.path.exists(p)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE, "build", "dev"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--nodes", type=int, choices=(1, 3), default=1,
                        help="one agent, or three with one element each")
    args = parser.parse_args()
    runs = max(args.runs, 5)
    os.environ["QANTO_BUILD_DIR"] = os.path.abspath(args.build_dir)
    os.environ["QANTO_SOURCE_DIR"] = SOURCE
    sys.path.insert(0, os.path.join(SOURCE, "tests"))
    import single_host as sh

    with tempfile.TemporaryDirectory(prefix="qanto-deploy-bench-") as work:
        if args.nodes == 1:
            print("preparing the data directory and the agent ...", flush=True)
            setup = Single(sh, work)
        else:
            print("preparing three data directories and agents ...", flush=True)
            import multi_node as mn
            setup = Multi(mn, work)
        try:
            setup.start()
            setup.watcher = setup.manager.watch()
            # The warm-up installs the three variants (fetched first, on
            # the nodes that lack them).
            deploy_to_the_end(sh, setup, setup.flow(os.path.join(work, "warm.json"), frames=3), timeout=300)
            pythons = [p for node in setup.nodes for p in environments(node.data_dir)]
            if len(pythons) != 3:
                raise RuntimeError(f"expected three installed environments, found {pythons}")

            keys = list(sh.KEYS.values())
            print(f"\n{'run':>4} {'publish->active ms':>19} " + " ".join(f"{k + ' start->ready':>20}" for k in keys))
            totals, per_element = [], {k: [] for k in keys}
            for i in range(runs):
                total, elements = one_run(sh, setup, work, i)
                totals.append(total)
                for k in keys:
                    per_element[k].append(elements[k])
                print(f"{i + 1:>4} {ms(total):>19} " + " ".join(f"{ms(elements[k]):>20}" for k in keys), flush=True)
            for name, fn in (("min", min), ("med", statistics.median), ("max", max)):
                print(f"{name:>4} {ms(fn(totals)):>19} " + " ".join(f"{ms(fn(per_element[k])):>20}" for k in keys))
        finally:
            setup.close()

        quick_dir = os.path.join(work, "quick")
        os.makedirs(quick_dir)
        with open(os.path.join(quick_dir, "quick_elem.py"), "w") as f:
            f.write(QUICK)
        env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
        env["PYTHONNOUSERSITE"] = "True"
        python_floor, runner_floor = [], []
        for _ in range(runs):
            python_floor.append(concurrent([[p, "-c", "pass"] for p in pythons], quick_dir, env))
            runner_floor.append(concurrent([[p, "-um", "runner", "quick_elem"] for p in pythons], quick_dir, env))
        print(f"\n{'floor (3 concurrent starts)':<40} {'min ms':>8} {'median':>8} {'max':>8}")
        for name, values in (("python3 -c pass", python_floor), ("python3 -um runner (element returns)", runner_floor)):
            print(f"{name:<40} {ms(min(values))} {ms(statistics.median(values))} {ms(max(values))}")

        median = statistics.median(totals)
        over_python = median / statistics.median(python_floor)
        over_runner = median / statistics.median(runner_floor)
        print(f"\nmedian publish->active / python3 start floor: {over_python:5.2f} x")
        print(f"median publish->active / runner load floor:   {over_runner:5.2f} x "
              f"(goal <= {GOAL} x: {'met' if over_runner <= GOAL else 'NOT met'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
