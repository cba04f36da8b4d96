#!/usr/bin/python3
"""Requests per second and latency of the agent's HTTP listener next to nginx.

In one network namespace of its own it starts the agent's listener as the
agent assembles it (the api-probe program of the build) and nginx, which
serves the same answers: static files with the bodies of /health and
/version, and an empty 204 for the typed operation. For each case wrk runs
at the given keep-alive connections against nginx and then the agent, and
the table shows req/s, p50 and p99 of both, the agent's share of nginx's
req/s and whether the targets are met:

    /health              >= 0.5 x nginx's req/s and p99 < 5 ms
    /version             >= 0.3 x nginx's req/s
    POST /storage/track  >= 0.3 x nginx's req/s (a typed operation, JSON body)
    GET /admin/elements  >= 0.3 x nginx's req/s and p99 < 10 ms (200 elements
                         from the catalogue caches)
    GET /control/flows   >= 0.3 x nginx's req/s and p99 < 10 ms (200 flows
                         from the database)

Before measuring, the script creates the elements (each with a version) and
the flows through the agent's own routes; nginx serves the agent's answers
to both list routes as static files.

    http_bench.py [--build-dir DIR] [--seconds S] [--rounds R] [--connections N] [--threads T]

The build should be a release build (cmake --preset release; target
api-probe). The script installs wrk and nginx from Debian when they are
missing (apt-get; they are not needed by anything else). Other work on the
machine moves both figures: each case runs R rounds, nginx and the agent
in turn, and the table shows the round with the median ratio; compare the
ratios of one run.
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
AGENT_PORT = 3001
NGINX_PORT = 8080
INSIDE = "QANTO_HTTP_BENCH_INSIDE"
TRACK_PATH = "/storage/track/package/bench-variant"
TRACK_BODY = ('{"swarmId":"00000000-0000-0000-0000-000000000000","nodeId":"bench-node",'
              '"publicKey":"bench-key","requestId":"bench-request"}')

LIST_ROWS = 200

# (label, path, method, target ratio, p99 limit in ms or None)
CASES = [
    ("/health", "/health", "GET", 0.5, 5.0),
    ("/version", "/version", "GET", 0.3, None),
    ("POST /storage/track", TRACK_PATH, "POST", 0.3, None),
    ("GET /admin/elements", "/admin/elements", "GET", 0.3, 10.0),
    ("GET /control/flows", "/control/flows", "GET", 0.3, 10.0),
]
# The list routes' answers, served by nginx as files.
STATIC = ["/health", "/version", "/admin/elements", "/control/flows"]


def ensure_tools():
    missing = [p for p, exe in (("wrk", "wrk"), ("nginx-light", "nginx")) if shutil.which(exe) is None
               and not os.path.exists("/usr/sbin/" + exe)]
    if not missing:
        return
    print("installing " + " ".join(missing), flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", *missing], check=True, env=env)


def reexec_in_own_netns():
    """Runs this script again in a fresh network namespace with loopback up."""
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    argv = unshare + ["sh", "-c", 'ip link set lo up && exec "$0" "$@"', sys.executable, *sys.argv]
    os.execvpe(argv[0], argv, dict(os.environ, **{INSIDE: "1"}))


def wait_for_port(port, deadline=30.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on port {port}")


def start_agent(build_dir, work):
    probe = os.path.join(build_dir, "agent", "internal", "api", "server", "apiprobe", "api-probe")
    if not os.path.exists(probe):
        raise SystemExit(f"{probe} is missing: build the target api-probe first")
    data = os.path.join(work, "data")
    env = dict(os.environ, QANTO_RUNTIME_DATADIR=data, HOME=data, QANTO_RUNTIME_LOGLEVEL="warn")
    log = open(os.path.join(work, "agent.log"), "wb")
    p = subprocess.Popen([probe], env=env, stdout=log, stderr=subprocess.STDOUT)
    wait_for_port(AGENT_PORT)
    return p


def fetch(path, body=None, method="GET"):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(f"http://127.0.0.1:{AGENT_PORT}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"} if data else {})
    try:
        with urllib.request.urlopen(request) as r:
            return r.read()
    except urllib.error.HTTPError as e:
        raise SystemExit(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}")


def seed_lists():
    """LIST_ROWS elements, each with a version (the list leaves out an
    element without one), and LIST_ROWS flows of two nodes and one edge."""
    flags = {"isTraining": False, "isInference": False, "orgAccess": True, "publicAccess": True}
    version = {"version": "1.0.0", "frameworkVersion": "1.0.0", "draft": False, "inputs": [], "outputs": [],
               "settings": [], "description": "bench element"}
    for i in range(LIST_ROWS):
        element = json.loads(fetch("/admin/elements", {"name": f"bench element {i}", **flags}, "POST"))["id"]
        fetch(f"/admin/elements/{element}/versions", version, "POST")
    nodes = [{"id": key, "data": {"elementId": "e", "version": "1.0.0", "form": {"fps": 30},
                                  "frameMethod": "lossless"}, "position": {"x": 1, "y": 2}} for key in ("a", "b")]
    edges = [{"id": "ab", "source": "a", "sourceHandle": "", "target": "b", "targetHandle": ""}]
    swarm = json.loads(fetch("/version"))["swarmId"]
    for i in range(LIST_ROWS):
        fetch("/control/flows", {"name": f"bench flow {i}", "nodes": nodes, "edges": edges, "swarmId": swarm}, "POST")
    for path in ("/admin/elements", "/control/flows"):
        got = len(json.loads(fetch(path)))
        if got != LIST_ROWS:
            raise SystemExit(f"{path} lists {got} rows, not {LIST_ROWS}")


def start_nginx(work, bodies):
    root = os.path.join(work, "www")
    for path, body in bodies.items():
        target = os.path.join(root, path.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(body)
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
worker_processes auto;
daemon off;
error_log {work}/nginx-error.log warn;
pid {work}/nginx.pid;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  default_type application/json;
  keepalive_requests 100000000;
  client_body_temp_path {work}/nginx-body;
  server {{
    listen 127.0.0.1:{NGINX_PORT};
    root {root};
    location = {TRACK_PATH} {{ return 204; }}
  }}
}}
""")
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    p = subprocess.Popen([nginx, "-c", conf, "-p", work], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    wait_for_port(NGINX_PORT)
    return p


def to_ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s)", text)
    if not m:
        return float("nan")
    value, unit = float(m.group(1)), m.group(2)
    return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value


def wrk(port, path, method, args, work):
    cmd = ["wrk", "--latency", f"-t{args.threads}", f"-c{args.connections}", f"-d{args.seconds}s"]
    if method == "POST":
        script = os.path.join(work, "post.lua")
        with open(script, "w") as f:
            f.write('wrk.method = "POST"\n'
                    f"wrk.body = '{TRACK_BODY}'\n"
                    'wrk.headers["Content-Type"] = "application/json"\n')
        cmd += ["-s", script]
    out = subprocess.run(cmd + [f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = to_ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = to_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        raise SystemExit(f"{method} {path} on port {port}: {errors.group(1)} answers were not 2xx:\n{out}")
    return rps, p50, p99


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--seconds", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    if os.environ.get(INSIDE) != "1":
        ensure_tools()
        reexec_in_own_netns()

    work = tempfile.mkdtemp(prefix="http-bench-")
    os.chmod(work, 0o755)  # nginx's workers read the files as another user
    agent = nginx = None
    try:
        agent = start_agent(args.build_dir, work)
        seed_lists()
        nginx = start_nginx(work, {path: fetch(path) for path in STATIC})
        rows = []
        for label, path, method, target, p99_limit in CASES:
            wrk(AGENT_PORT, path, method, argparse.Namespace(**{**vars(args), "seconds": 1}), work)  # warm up
            rounds = []
            for _ in range(args.rounds):
                ref = wrk(NGINX_PORT, path, method, args, work)
                ours = wrk(AGENT_PORT, path, method, args, work)
                rounds.append((ours[0] / ref[0], ours, ref))
            rounds.sort(key=lambda r: r[0])
            ratio, ours, ref = rounds[len(rounds) // 2]
            met = ratio >= target and (p99_limit is None or ours[2] < p99_limit)
            goal = f">={target}x" + (f", p99<{p99_limit:g}ms" if p99_limit else "")
            rows.append((label, ours, ref, ratio, goal, "met" if met else "missed"))
        print(f"{args.connections} keep-alive connections, {args.threads} wrk threads, {args.seconds} s per run, "
              f"median of {args.rounds} rounds, {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.0f}")
        head = f"{'case':<22}{'agent req/s':>12}{'p50 ms':>8}{'p99 ms':>8}  {'nginx req/s':>12}{'p50 ms':>8}" \
               f"{'p99 ms':>8}  {'ratio':>6}  {'target':<18}{'result'}"
        print(head)
        for label, ours, ref, ratio, goal, result in rows:
            print(f"{label:<22}{ours[0]:>12.0f}{ours[1]:>8.2f}{ours[2]:>8.2f}  {ref[0]:>12.0f}{ref[1]:>8.2f}"
                  f"{ref[2]:>8.2f}  {ratio:>6.2f}  {goal:<18}{result}")
    finally:
        for p in (agent, nginx):
            if p is not None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
