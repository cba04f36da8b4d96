"""The MQTT broker: real MQTT clients through it, a taken port, and no
broker left behind however its owner ends.

Each check runs against the broker probe (the broker started as the agent
starts it, on free ports) and against the agent itself (default ports, in a
network namespace of its own).
"""
import asyncio
import os
import re
import signal
import subprocess
import sys
import time
import uuid

import pytest

import harness

PROBE = harness.program("agent", "internal", "broker", "probe", "broker-probe")

# The largest payload the broker takes (kMessageSizeLimit), and the largest
# message an element may send its agent.
MESSAGE_SIZE_LIMIT = 96 << 20
AGENT_LINK_CAP = 64 << 20

RUNNING = r"mosquitto version \S+ running"

# Connects over a websocket offering the subprotocol "mqtt" with a foreign
# Origin, sends an MQTT 3.1.1 CONNECT and prints the agreed subprotocol and
# the answer's bytes in hex.
WS_CLIENT = r"""
import asyncio, sys, websockets

async def main(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/", subprotocols=["mqtt"],
                                  origin="http://elsewhere.example", open_timeout=10) as ws:
        client_id = b"ws-check"
        variable = b"\x00\x04MQTT\x04\x02\x00\x3c"
        payload = len(client_id).to_bytes(2, "big") + client_id
        body = variable + payload
        await ws.send(bytes([0x10, len(body)]) + body)
        answer = await asyncio.wait_for(ws.recv(), 10)
        print(ws.subprotocol, answer.hex())

asyncio.run(main(int(sys.argv[1])))
"""


def broker_children(pid):
    """The live mosquitto processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if comm == "mosquitto" and int(fields[1]) == pid and fields[0] != "Z":
            found.append(int(entry))
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2:].split()[0] != "Z"


def wait_gone(pids, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not any(alive(p) for p in pids):
            return True
        time.sleep(0.05)
    return False


# The holder binds the port on every interface, hands the listening socket
# down and becomes the program, which thus starts with the port taken.
HOLDER = r"""
import os, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", int(sys.argv[1])))
s.listen()
s.set_inheritable(True)
os.execv(sys.argv[2], sys.argv[2:])
"""


class Node:
    """The broker's owner, the probe or the agent, on the default ports in a
    network namespace of its own (so that no other test takes them)."""

    def __init__(self, kind, data_dir, processes):
        self.kind = kind
        self.data_dir = data_dir
        self.processes = processes
        self.mqtt_port, self.ws_port = 1883, 1882
        self.proc = None

    def start(self, hold_port=None):
        if self.kind == "probe":
            program = [PROBE, "serve"]
            env = {"QANTO_RUNTIME_MQTT_PORT": str(self.mqtt_port), "QANTO_RUNTIME_MQTT_WS_PORT": str(self.ws_port)}
        else:
            program = [harness.AGENT]
            env = {"QANTO_RUNTIME_DATADIR": str(self.data_dir), "HOME": str(self.data_dir)}
        if hold_port is not None:
            program = [sys.executable, "-c", HOLDER, str(hold_port)] + program
        self.proc = harness.Process(program, env=env)
        self.processes.append(self.proc)
        return self.proc

    def inside(self, argv):
        """argv run in the broker's network namespace, where it is on localhost."""
        return ["nsenter", "-t", str(self.proc.proc.pid), "-n"] + list(argv)

    def run(self, argv, timeout=30):
        """Runs a client program where the broker is reachable on localhost."""
        return subprocess.run(self.inside(argv), capture_output=True, text=True, timeout=timeout)

    def wait_running(self):
        self.proc.wait_for_line(RUNNING, timeout=30)
        if self.kind == "agent":
            # A shutdown during start-up is not what these checks are about.
            harness.wait_until_started(self.proc)
        pids = broker_children(self.proc.proc.pid)
        assert len(pids) == 1, pids
        return pids[0]


@pytest.fixture(params=["probe", "agent"])
def node(request, tmp_path, processes):
    if request.param == "probe":
        return Node("probe", None, processes)
    # An agent past its first-run setup.
    return Node("agent", request.getfixturevalue("installed_data_dir"), processes)


def test_real_clients_exchange_a_retained_qos2_message(node):
    node.start()
    node.wait_running()
    topic = f"check/{uuid.uuid4()}"
    pub = node.run(["mosquitto_pub", "-h", "localhost", "-p", str(node.mqtt_port), "-V", "mqttv311", "-q", "2",
                    "-r", "-t", topic, "-m", "hello"])
    assert pub.returncode == 0, pub.stderr
    sub = node.run(["mosquitto_sub", "-h", "localhost", "-p", str(node.mqtt_port), "-V", "mqttv311", "-q", "2",
                    "-t", topic, "-C", "1", "-W", "10", "-v"])
    assert sub.returncode == 0, sub.stderr
    assert sub.stdout.strip() == f"{topic} hello"


def test_websocket_client_gets_mqtt_subprotocol_from_any_origin(node):
    node.start()
    node.wait_running()
    ws = node.run(["/usr/bin/python3", "-c", WS_CLIENT, str(node.ws_port)])
    assert ws.returncode == 0, ws.stderr
    subprotocol, connack = ws.stdout.split()
    assert subprotocol == "mqtt"
    # CONNACK, remaining length 2, no session present, accepted.
    assert connack == "20020000"


def test_taken_port_ends_with_cannot_start_broker_after_two_attempts(node):
    started = time.monotonic()
    p = node.start(hold_port=node.mqtt_port)
    assert p.wait(timeout=30) == 1
    took = time.monotonic() - started
    lines = p.lines_matching(r"cannot start broker")
    assert len(lines) == 1, p.output()
    assert "ERROR" in lines[0]
    assert re.search(rf"after 2 attempts, last error: listener t1 :{node.mqtt_port}: Address already in use",
                     lines[0]), lines[0]
    assert took >= 0.5
    # Both attempts reached the listener; none is left running.
    assert len(p.lines_matching(r"Error: Address already in use")) == 2, p.output()
    assert not broker_children(p.proc.pid)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL])
def test_no_broker_is_left_when_its_owner_ends(node, sig):
    p = node.start()
    broker = node.wait_running()
    p.signal(sig)
    rc = p.wait()
    assert rc == (0 if sig == signal.SIGTERM else -signal.SIGKILL)
    assert wait_gone([broker]), f"broker {broker} still runs"


def test_started_again_the_broker_has_no_retained_message_of_the_last_run(node):
    p = node.start()
    node.wait_running()
    topic = f"check/{uuid.uuid4()}"
    pub = node.run(["mosquitto_pub", "-p", str(node.mqtt_port), "-q", "2", "-r", "-t", topic, "-m", "old"])
    assert pub.returncode == 0, pub.stderr
    p.signal(signal.SIGTERM)
    assert p.wait() == 0

    node.start()
    node.wait_running()
    # A marker published after the subscription started is the first thing
    # it gets: nothing retained came before it.
    sub = subprocess.Popen(
        node.inside(["mosquitto_sub", "-p", str(node.mqtt_port), "-q", "2", "-t", "check/#", "-C", "1", "-W", "20",
                     "-v", "-i", "late-subscriber"]),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # The marker is retained, so it reaches the subscriber even if the
        # subscription comes after it; the old message would come first.
        marker = f"check/marker-{uuid.uuid4()}"
        pub = node.run(["mosquitto_pub", "-p", str(node.mqtt_port), "-q", "2", "-r", "-t", marker, "-m", "new"])
        assert pub.returncode == 0, pub.stderr
        out, err = sub.communicate(timeout=30)
    finally:
        if sub.poll() is None:
            sub.kill()
    assert out.strip() == f"{marker} new", out + err


def test_a_message_above_the_size_limit_is_refused_and_the_broker_serves_on(node, tmp_path):
    node.start()
    broker = node.wait_running()
    topic = f"check/{uuid.uuid4()}"
    largest = tmp_path / "largest"
    largest.write_bytes(b"l" * (AGENT_LINK_CAP + 1024))
    too_large = tmp_path / "too-large"
    too_large.write_bytes(b"x" * (MESSAGE_SIZE_LIMIT + 1))
    # With -d the subscriber reports its subscription and each message's size
    # (line by line, so that the subscription is seen as it happens).
    sub = subprocess.Popen(
        node.inside(["stdbuf", "-oL", "mosquitto_sub", "-p", str(node.mqtt_port), "-t", topic, "-C", "2", "-W", "60", "-d"]),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        for line in iter(sub.stdout.readline, b""):
            if b"received SUBACK" in line:
                break
        ok = node.run(["mosquitto_pub", "-p", str(node.mqtt_port), "-t", topic, "-f", str(largest)], timeout=60)
        assert ok.returncode == 0, ok.stderr
        # An MQTT 5 client is told why; the message reaches nobody.
        refused = node.run(["mosquitto_pub", "-p", str(node.mqtt_port), "-V", "5", "-q", "1", "-t", topic,
                            "-f", str(too_large)], timeout=60)
        assert "Packet too large" in refused.stderr, refused.stderr
        after = node.run(["mosquitto_pub", "-p", str(node.mqtt_port), "-t", topic, "-m", "after"])
        assert after.returncode == 0, after.stderr
        out, err = sub.communicate(timeout=60)
    finally:
        if sub.poll() is None:
            sub.kill()
        largest.unlink()
        too_large.unlink()
    sizes = re.findall(rb"received PUBLISH \(.*\(([0-9]+) bytes\)\)", out)
    assert sizes == [str(AGENT_LINK_CAP + 1024).encode(), b"5"], err
    assert b"(5 bytes))\nafter\n" in out
    # The same broker runs on, and so does its owner.
    assert node.proc.proc.poll() is None
    assert broker_children(node.proc.proc.pid) == [broker]
