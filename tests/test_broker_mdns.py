"""Control-API discovery over real mDNS: each host is a network and mount
namespace with a private /run, its own system D-Bus and Avahi daemon and a
distinct host name (tests/netns_nodes.py); two hosts are joined by a veth
pair.
"""
import contextlib
import json
import os
import shutil
import signal
import time
import uuid

import pytest

import harness
import netns_nodes

PROBE = harness.program("agent", "internal", "broker", "probe", "broker-probe")

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="network and mount namespaces need root"),
    pytest.mark.skipif(not all(shutil.which(p) for p in ("avahi-daemon", "dbus-daemon", "avahi-browse", "nsenter")),
                       reason="avahi-daemon, avahi-utils and dbus are needed"),
]

API_PORT = 3101
MQTT_PORT = 2883
SETTINGS = {"QANTO_RUNTIME_PORT": str(API_PORT), "QANTO_RUNTIME_MQTT_PORT": str(MQTT_PORT)}

AVAHI_CONF = """[server]
host-name={host}
use-ipv4=yes
use-ipv6=no
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""

class Host(netns_nodes.Host):
    """A network and mount namespace with a private /run, which hides the
    machine's own D-Bus and Avahi sockets."""

    def __init__(self, name, tmp_path):
        super().__init__(name, private_run=True)
        self.tmp_path = tmp_path

    def start_daemons(self):
        dbus = self.start(["dbus-daemon", "--system", "--nofork", "--nopidfile", "--print-address"])
        dbus.wait_for_line(r"unix:", stream="stdout")
        conf = self.tmp_path / f"avahi-{self.name}.conf"
        conf.write_text(AVAHI_CONF.format(host=self.name))
        avahi = self.start(["avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title",
                            "-f", str(conf)])
        avahi.wait_for_line(r"Server startup complete")


def join(a, b):
    """A veth pair between the two hosts, with an IPv4 address on each end."""
    a.address, b.address = netns_nodes.veth(a.pid, b.pid, netns_nodes.SUBNET)


@contextlib.contextmanager
def host_pair(tmp_path):
    """Two hosts joined by a veth pair, each with its own D-Bus and Avahi."""
    tag = uuid.uuid4().hex[:6]
    a = Host(f"qanto-a-{tag}", tmp_path)
    b = Host(f"qanto-b-{tag}", tmp_path)
    try:
        join(a, b)
        a.start_daemons()
        b.start_daemons()
        yield a, b
    finally:
        # What runs on the hosts ends first (the last started first), then
        # the namespaces.
        a.close()
        b.close()


@pytest.fixture
def hosts(tmp_path):
    with host_pair(tmp_path) as pair:
        yield pair


def advertise(host, node_id):
    p = host.start([PROBE, "advertise", node_id, str(API_PORT)], env=SETTINGS)
    p.wait_for_line("advertising", stream="stdout")
    return p


def browse(host, resolve=True):
    """avahi-browse's parsable lines for the control API service type."""
    args = ["avahi-browse", "-p", "-t"] + (["-r"] if resolve else []) + ["_control_api._tcp"]
    r = host.run(args)
    assert r.returncode == 0, r.stderr
    return [line.split(";") for line in r.stdout.splitlines()]


def test_advertisement_names_the_node_and_carries_its_ports(hosts):
    a, b = hosts
    advertise(a, "node-one")
    resolved = [f for f in browse(b) if f[0] == "="]
    assert len(resolved) == 1, resolved
    _, _, proto, instance, service, domain, hostname, address, port, txt = resolved[0]
    assert (proto, instance, service, domain) == ("IPv4", "control-api-node-one", "_control_api._tcp", "local")
    assert hostname == f"{a.name}.local"
    assert address == a.address
    assert port == str(API_PORT)
    assert sorted(txt.split(" ")) == sorted([
        '"nodeID=node-one"', f'"RUNTIME_API_PORT={API_PORT}"', f'"RUNTIME_MQTT_PORT={MQTT_PORT}"',
        '"RUNTIME_NODE_ID=node-one"'])


def test_find_managers_lists_other_nodes_and_skips_this_one(hosts):
    a, b = hosts
    advertise(a, "node-one")
    advertise(b, "node-two")
    r = b.run([PROBE, "find", "2000", "node-two"])
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == [{
        "host": a.address,
        "hostname": f"{a.name}.local.",
        "serverAddress": f"http://{a.address}:{API_PORT}",
        "brokerAddress": f"mqtt://{a.address}:{MQTT_PORT}",
        "nodeId": "node-one",
    }]
    assert "Skipping current machine" in r.stderr


def test_shutdown_withdraws_the_advertisement(hosts):
    a, b = hosts
    p = advertise(a, "node-one")
    assert any(f[3] == "control-api-node-one" for f in browse(b, resolve=False) if f[0] == "+")
    p.signal(signal.SIGTERM)
    assert p.wait() == 0
    p.wait_for_line(r"performed cleanup label=\"Qanto API Discovery\"")
    # The withdrawal's goodbye leaves the other host's cache within about a
    # second.
    deadline = time.monotonic() + 10
    while any(f[3] == "control-api-node-one" for f in browse(b, resolve=False) if f[0] == "+"):
        assert time.monotonic() < deadline, "the advertisement was not withdrawn"


@pytest.fixture
def lone(tmp_path):
    host = Host(f"qanto-lone-{uuid.uuid4().hex[:6]}", tmp_path)
    yield host
    host.close()


def test_without_a_daemon_the_warning_is_logged_and_the_program_runs_on(lone):
    p = lone.start([PROBE, "advertise", "node-one", str(API_PORT)])
    line = p.wait_for_line(r"Unable to advertise api\. Discovery will require manual setup")
    assert "WARN" in line and "error=" in line
    assert p.proc.poll() is None
    r = lone.run([PROBE, "find", "1000", "node-one"])
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == []
    p.signal(signal.SIGTERM)
    assert p.wait() == 0


def test_the_agent_advertises_its_api_and_serves_its_broker_to_other_hosts(hosts, installed_data_dir):
    a, b = hosts
    node_id = json.loads((installed_data_dir / "nodeInfo.json").read_text())["nodeId"]
    p = a.start([harness.AGENT], env={"QANTO_RUNTIME_DATADIR": str(installed_data_dir), "HOME": str(installed_data_dir)})
    harness.wait_until_started(p)
    r = b.run([PROBE, "find", "3000", "another-node"])
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == [{
        "host": a.address,
        "hostname": f"{a.name}.local.",
        "serverAddress": f"http://{a.address}:3001",
        "brokerAddress": f"mqtt://{a.address}:1883",
        "nodeId": node_id,
    }]
    # Another host reaches the broker at the advertised address.
    pub = b.run(["mosquitto_pub", "-h", a.address, "-p", "1883", "-q", "1", "-t", "check/remote", "-m", "hi"])
    assert pub.returncode == 0, pub.stderr
    p.signal(signal.SIGTERM)
    assert p.wait() == 0
