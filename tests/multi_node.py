"""The demo's road of a deployment across three agents: A, B and C, each in
a network namespace of its own on a private bridge (tests/netns_nodes.py),
each with its own data directory and work folder. `scripts/demo-multi`,
the end-to-end tests and the deployment benchmark take the same steps from
here.

The fake control server runs in A's namespace on A's address: A is the
manager of SWARM, B and C are members, every node's signed requests are
checked against the key of its "nodeInfo.json", and "/storage/..." is
forwarded to A's agent, so the peer file store works across the nodes. The
one connection of every agent names that fake and A's broker; each agent
still starts its own broker. By default only A's data directory holds the
demo packages: B and C fetch theirs from A.

With `control="agent"` the fake is left out and A's own API is the
control server: every connection names A's API and broker, B and C join
A's swarm through it (a pre-registration, which A approves by itself, then
the registration signed with the node's key), the demo elements are
imported into A's catalogue, the three nodes are computers of A's local
cluster, and a deployment is a canvas run (`run_canvas`).

The flow places demo_source on A, demo_invert on B and demo_sink on C."""
import base64
import concurrent.futures
import contextlib
import json
import os
import sqlite3
import subprocess
import uuid

import netns_http
import netns_nodes
import single_host as sh
from test_http_identity import DO, DU, compact, sign, xid

NAMES = ("a", "b", "c")
# Element key -> the node that runs it.
PLACEMENT = {"source": "a", "invert": "b", "sink": "c"}
API_PORT = 3001
# The port of every element's input server (the first of the agent's range).
ELEMENT_PORT = 20106


class Swarm:
    """Three prepared agents on one bridge; close() ends every process and
    namespace, also when preparing failed part-way."""

    def __init__(self, root, packages_everywhere=False, control="fake"):
        self.root = str(root)
        self.control = control
        self.swarm_id = sh.SWARM
        self.network = netns_nodes.Network()
        self.nodes = {}
        try:
            hosts = {name: self.network.add_host(name) for name in NAMES}
            manager = hosts["a"].address
            own = control == "agent"
            server = f"http://{manager}:{API_PORT if own else sh.FAKE_PORT}"
            broker = f"mqtt://{manager}:{sh.BROKER_PORT}"

            def prepare(name):
                data = os.path.join(self.root, name, "data")
                packed = not own and (packages_everywhere or name == "a")
                sh.prepare(data, server=server, broker=broker, packages=packed)
                # A approves the members' pre-registrations by itself.
                env = {"QANTO_RUNTIME_CONNECTION_AUTO_APPROVE": "true"} if own and name == "a" else None
                return sh.Node(data, os.path.join(self.root, name), env=env, host=hosts[name])

            with concurrent.futures.ThreadPoolExecutor(len(NAMES)) as pool:
                for name, node in zip(NAMES, pool.map(prepare, NAMES)):
                    self.nodes[name] = node
        except BaseException:
            self.close()
            raise

    def __getitem__(self, name):
        return self.nodes[name]

    @property
    def manager(self):
        return self.nodes["a"]

    def start(self):
        """The fake in A's namespace (or A's own API), then the three agents,
        each up to the point where its connection is set up whole."""
        if self.control == "agent":
            return self._start_on_own_api()
        a = self.manager
        a.start_fake({n.node_id: (n.public_key, name == "a") for name, n in self.nodes.items()},
                     address=a.host.address, storage=f"http://{a.host.address}:{API_PORT}")
        a.start_agent()
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            for started in [pool.submit(self.nodes[name].start_agent, manager=False) for name in NAMES[1:]]:
                started.result()
        return self

    def _start_on_own_api(self):
        a = self.manager
        a.start_agent(manager=False)
        a.agent.wait_for_line(r"Listening for flows on", timeout=120)
        self.identity = {"x-identity": xid(DU, DO, a.node_id, self._key_file("a"))}
        self.swarm_id = self.call("GET", "/version").json()["swarmId"]
        for name in NAMES[1:]:
            self._join(name)
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            for started in [pool.submit(self.nodes[name].start_agent, manager=False) for name in NAMES[1:]]:
                started.result()
        packages = os.path.join(self.root, "packages")
        for name in sh.ELEMENTS:
            a.host.run([sh.BUILDER, "package", os.path.join(sh.DEMO, name), "--path", packages],
                       env={"HOME": a.data_dir}, timeout=120, check=True)
        for package in sorted(os.listdir(packages)):
            self._expect(self.call("POST", "/admin/elements/import",
                                   {"arch": "any", "os": "any", "path": os.path.join(packages, package)}), 204)
        # The three nodes as computers of A's local cluster, for the canvases' mappings.
        with sqlite3.connect(os.path.join(a.data_dir, "control.sqlite"), timeout=10) as conn:
            [(cluster,)] = conn.execute("select id from cluster where is_local = 1").fetchall()
        for name, node in self.nodes.items():
            self._expect(self.call("POST", f"/environment/clusters/{cluster}/computers",
                                   {"friendlyName": name, "runtimeNodeId": node.node_id}), 201)
        return self

    def _key_file(self, name):
        """The node's private key as a PEM file, for signing as the node."""
        node = self.nodes[name]
        pem = os.path.join(node.work_dir, "node.pem")
        if not os.path.exists(pem):
            with open(os.path.join(node.data_dir, "nodeInfo.json")) as f:
                der = base64.b64decode(json.load(f)["keypair"]["privateKey"])
            subprocess.run(["openssl", "pkey", "-inform", "DER", "-out", pem], input=der, check=True,
                           capture_output=True)
        return pem

    def _join(self, name):
        """The member pre-registers in A's swarm from its own namespace and
        completes its registration with a request signed by its key."""
        node = self.nodes[name]
        a = self.manager.host.address
        body = compact({"nodeId": node.node_id, "hostname": name}).encode()
        pre = self._expect(netns_http.request(node.host.pid, "POST", f"/control/swarms/{self.swarm_id}/pre-register-node",
                                              body, {"Content-Type": "application/json"}, host=a, timeout=60), 200)
        registration = compact({"publicKey": node.public_key, "ip": node.host.address, "hostname": name,
                                "registrationCode": pre.json()["regCode"]})
        self._expect(netns_http.request(node.host.pid, "POST", "/agent/nodes", registration.encode(),
                                        {"Content-Type": "application/json",
                                         "x-signature": sign(registration, self._key_file(name))}, host=a), 200)

    @staticmethod
    def _expect(answer, status):
        if answer.status != status:
            raise RuntimeError(f"expected {status}, got {answer.status}: {answer.body[:500]!r}")
        return answer

    def call(self, method, path, body=None):
        """A request to A's API as A's local user."""
        data = compact(body).encode() if body is not None else None
        headers = dict(self.identity)
        if data is not None:
            headers["Content-Type"] = "application/json"
        return netns_http.request(self.manager.host.pid, method, path, data, headers, timeout=120)

    def run_canvas(self, report, **options):
        """A canvas of the demo flow, each element mapped to its node, run
        through A's canvas route; the deployment ID."""
        flow = self.flow(report, **options)
        project = str(uuid.uuid4())
        self._expect(self.call("POST", "/projects", {"id": project, "name": "demo"}), 201)
        nodes = [{"id": n["id"], "type": "element", "position": {"x": 0, "y": 0},
                  "data": {"name": n["id"], "element": {"elementId": n["data"]["elementId"],
                                                        "version": n["data"]["version"]},
                           "form": n["data"]["form"]}} for n in flow["nodes"]]
        canvas = self._expect(self.call("POST", f"/projects/{project}/canvases",
                                        {"name": "demo", "frameMethod": "lossless",
                                         "properties": {"nodes": nodes,
                                                        "edges": [dict(e, type="default") for e in flow["edges"]]}}),
                              201).json()["id"]
        mappings = [{"id": n["id"], "element": {"nodeIds": [self.nodes[PLACEMENT[n["id"]]].node_id], "method": "auto"}}
                    for n in flow["nodes"]]
        self._expect(self.call("PUT", f"/canvases/{canvas}/deploymentmaps/draft", {"mappings": mappings}), 200)
        return self._expect(self.call("POST", f"/canvases/{canvas}/run"), 201).json()["runtimeDeploymentId"]

    def restart(self, name):
        """A member's agent anew, after it was stopped."""
        return self.nodes[name].start_agent(manager=name == "a")

    def watch(self):
        """Every topic of A's broker, the swarm's, from now on."""
        return self.manager.watch()

    def flow(self, report, **options):
        placement = {key: self.nodes[name].node_id for key, name in PLACEMENT.items()}
        return sh.make_flow.flow(self.manager.node_id, self.swarm_id, report, organization=sh.ORGANIZATION,
                                 placement=placement, **options)

    def deploy(self, flow):
        return self.manager.deploy(flow)

    def element_processes(self):
        """Node name -> PIDs of the demo's element processes under its agent."""
        return {name: node.element_processes() for name, node in self.nodes.items()}

    def addresses(self):
        return {name: node.host.address for name, node in self.nodes.items()}

    def close(self):
        for node in self.nodes.values():
            node.stop()
        self.network.close()


@contextlib.contextmanager
def started(root, **options):
    """A started Swarm (see Swarm's options) with `watcher` on A's broker,
    closed on the way out."""
    swarm = Swarm(root, **options)
    try:
        swarm.start()
        swarm.watcher = swarm.watch()
        yield swarm
    finally:
        swarm.close()
