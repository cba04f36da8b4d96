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

The flow places demo_source on A, demo_invert on B and demo_sink on C."""
import concurrent.futures
import os

import netns_nodes
import single_host as sh

NAMES = ("a", "b", "c")
# Element key -> the node that runs it.
PLACEMENT = {"source": "a", "invert": "b", "sink": "c"}
API_PORT = 3001
# The port of every element's input server (the first of the agent's range).
ELEMENT_PORT = 20106


class Swarm:
    """Three prepared agents on one bridge; close() ends every process and
    namespace, also when preparing failed part-way."""

    def __init__(self, root, packages_everywhere=False):
        self.root = str(root)
        self.network = netns_nodes.Network()
        self.nodes = {}
        try:
            hosts = {name: self.network.add_host(name) for name in NAMES}
            manager = hosts["a"].address
            server = f"http://{manager}:{sh.FAKE_PORT}"
            broker = f"mqtt://{manager}:{sh.BROKER_PORT}"

            def prepare(name):
                data = os.path.join(self.root, name, "data")
                sh.prepare(data, server=server, broker=broker, packages=packages_everywhere or name == "a")
                return sh.Node(data, os.path.join(self.root, name), host=hosts[name])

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
        """The fake in A's namespace, then the three agents, each up to the
        point where its connection is set up whole."""
        a = self.manager
        a.start_fake({n.node_id: (n.public_key, name == "a") for name, n in self.nodes.items()},
                     address=a.host.address, storage=f"http://{a.host.address}:{API_PORT}")
        a.start_agent()
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            for started in [pool.submit(self.nodes[name].start_agent, manager=False) for name in NAMES[1:]]:
                started.result()
        return self

    def restart(self, name):
        """A member's agent anew, after it was stopped."""
        return self.nodes[name].start_agent(manager=name == "a")

    def watch(self):
        """Every topic of A's broker, the swarm's, from now on."""
        return self.manager.watch()

    def flow(self, report, **options):
        placement = {key: self.nodes[name].node_id for key, name in PLACEMENT.items()}
        return self.manager.flow(report, placement=placement, **options)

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
