"""Element links against peers written in Python (websockets over ssl with
Ed25519 certificates): an element's input server with a sending peer, and
an element's output client with a receiving peer."""
import os
import ssl
import time
import uuid

import pytest
import websockets
import zstandard

import link_elements as le
import link_peers as lp
from fakes.fake_agent import FakeAgent

# The runner's ceiling for one decompressed content.
CONTENT_CEILING = 256 << 20
# The bytes of frames an element's input queue holds.
QUEUE_BYTES = 192 << 20
MESSAGE = 12 << 20


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    return le.rh.unpack(tmp_path_factory.mktemp("site"), "runner")


@pytest.fixture
def agent():
    a = FakeAgent().start()
    yield a
    a.stop()


@pytest.fixture
def loop():
    lp_loop = lp.Loop()
    yield lp_loop
    lp_loop.stop()


@pytest.fixture
def started():
    processes = []
    yield processes
    for p in processes:
        p.stop()


class Receiver:
    """A receiving element whose deployment holds it and a sending peer."""

    def __init__(self, tmp_path, site, agent, started, lossless, **env):
        self.key, self.peer_key = lp.ElementKey(), lp.ElementKey()
        self.port = le.free_port()
        self.agent = agent
        self.process = le.start("receiver", tmp_path, site, agent, self.key, "recv", LISTEN_PORT=self.port,
                                LOSSLESS=1 if lossless else 0, **env)
        started.append(self.process)
        self.process.wait_for_line("^listening$", stream="stdout")
        agent.wait_for_connection(1)
        agent.begin({"recv": f"ws://127.0.0.1:{self.port}/", "peer": "ws://127.0.0.1:1/"},
                    {"recv": self.key.public_text, "peer": self.peer_key.public_text})
        self.process.wait_for_line("^begun$", stream="stdout")


def memory(process, field):
    """A memory figure of the element process in bytes: VmRSS now, VmHWM
    the peak so far."""
    with open(f"/proc/{process.proc.pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field} for the element")


def wait_until(condition, timeout=30, what="the condition"):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def frame(i, no_ack, **fields):
    return lp.encode_frame(str(uuid.uuid4()), f'{{"frame_id":"{i}"}}', no_ack=no_ack, content=f"c{i}".encode(),
                           **fields)


def test_a_full_lossy_queue_drops_frames_that_want_no_acknowledgement(tmp_path, site, agent, started, loop):
    recv = Receiver(tmp_path, site, agent, started, lossless=False, WAIT_FOR_GO=1, COUNT=21)
    peer = lp.SendingPeer(loop, recv.port, recv.peer_key, tmp_path).connect()
    for i in range(25):
        peer.send(frame(i, no_ack=True))
    peer.ping()  # all 25 are read: 20 queued, 5 dropped
    # A frame that wants no acknowledgement gets none.
    assert peer.nothing_within(0.2)
    agent.refresh()
    got = le.wait_for_frames(recv.process, 20)
    peer.send(frame("marker", no_ack=True))
    rc, out, err = recv.process.finish(30)
    assert rc == 0, "\n".join(out + err)
    assert [f["id"] for f in le.frames(recv.process)] == [str(i) for i in range(20)] + ["marker"]
    assert got[0]["content2"] == ""


@pytest.mark.parametrize("lossless", [True, False], ids=["lossless", "lossy"])
def test_the_twenty_first_acknowledgement_waits_for_the_element(tmp_path, site, agent, started, loop, lossless):
    # A lossy receiver does not drop a frame whose sender waits for its
    # acknowledgement: it holds the sender back like a lossless one.
    recv = Receiver(tmp_path, site, agent, started, lossless=lossless, WAIT_FOR_GO=1, COUNT=21)
    peer = lp.SendingPeer(loop, recv.port, recv.peer_key, tmp_path).connect()
    sent = []
    for i in range(20):
        data = frame(i, no_ack=False, slot="left")
        sent.append(lp.decode_frame(data)["message_id"])
        peer.send(data)
        ack = peer.next_message()
        assert (ack["message_type"], ack["message_id"], ack["frame_data"], ack["slot"], ack["data"]) == \
            (0, sent[-1], '{"ack": true}', "left", None)
    twenty_first = frame(20, no_ack=False, slot="left")
    peer.send(twenty_first)
    assert peer.nothing_within(0.5)
    agent.refresh()
    assert peer.next_message()["message_id"] == lp.decode_frame(twenty_first)["message_id"]
    rc, out, err = recv.process.finish(30)
    assert rc == 0, "\n".join(out + err)
    assert [f["id"] for f in le.frames(recv.process)] == [str(i) for i in range(21)]
    assert {f["slot"] for f in le.frames(recv.process)} == {"left"}
    peer.close()


def test_undecodable_and_text_messages_are_skipped(tmp_path, site, agent, started, loop):
    recv = Receiver(tmp_path, site, agent, started, lossless=True, COUNT=2)
    peer = lp.SendingPeer(loop, recv.port, recv.peer_key, tmp_path).connect()
    peer.send("a text message")
    peer.send(b"\x07 no frame at all")
    peer.send(frame(0, no_ack=True, message_type=1))
    peer.send(frame(1, no_ack=False, content2=b"two"))
    assert peer.next_message()["message_type"] == 0
    rc, out, err = recv.process.finish(30)
    assert rc == 0, "\n".join(out + err)
    assert len([line for line in out if line.startswith("Message error: ")]) == 1
    got = le.frames(recv.process)
    assert [f["id"] for f in got] == ["0", "1"]
    assert got[1]["content2"] == "two" and got[1]["type"] == "application/octet-stream"
    peer.close()


def test_a_zstd_bomb_is_refused_within_the_content_ceiling(tmp_path, site, agent, started, loop):
    recv = Receiver(tmp_path, site, agent, started, lossless=True, COUNT=1)
    # 2 GiB of zeros in a few hundred kilobytes.
    compressor = zstandard.ZstdCompressor(level=1).compressobj()
    chunk = bytes(64 << 20)
    bomb = b"".join(compressor.compress(chunk) for _ in range(32)) + compressor.flush()
    assert len(bomb) < 1 << 20
    peer = lp.SendingPeer(loop, recv.port, recv.peer_key, tmp_path).connect()
    before = memory(recv.process, "VmRSS")
    peer.send(frame("bomb", no_ack=True, compressed=bomb))
    peer.send(frame("after", no_ack=True))
    rc, out, err = recv.process.finish(60)
    assert rc == 0, "\n".join(out + err)
    panics = [line for line in out if line.startswith("panic: ")]
    assert len(panics) == 1 and "larger than" in panics[0], out
    assert [f["id"] for f in le.frames(recv.process)] == ["after"]
    peak = int(next(line for line in out if line.startswith("peak ")).split()[1])
    assert peak - before < CONTENT_CEILING + (200 << 20), peak - before
    peer.close()


def test_clients_outside_the_deployment_are_refused(tmp_path, site, agent, started, loop):
    recv = Receiver(tmp_path, site, agent, started, lossless=True)
    stranger = lp.SendingPeer(loop, recv.port, lp.ElementKey(), tmp_path)
    with pytest.raises((websockets.InvalidHandshake, websockets.ConnectionClosed, ssl.SSLError, OSError)):
        stranger.connect()
    recv.process.wait_for_line("^Failed to establish TLS connection: invalid peer certificate: "
                               "the client key is not allowed$")

    anonymous = lp.SendingPeer(loop, recv.port, recv.peer_key, tmp_path)
    anonymous.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    anonymous.ctx.check_hostname = False
    anonymous.ctx.verify_mode = ssl.CERT_NONE
    with pytest.raises((websockets.InvalidHandshake, websockets.ConnectionClosed, ssl.SSLError, OSError)):
        anonymous.connect()
    # The second refusal's line may come just after the peer saw the refusal.
    first = recv.process.stderr_lines.index(next(line for line in recv.process.stderr_lines
                                                 if line.startswith("Failed to establish TLS connection: ")))
    recv.process.wait_for_line("^Failed to establish TLS connection: ", after=first + 1)
    assert le.frames(recv.process) == []


def test_the_sender_pins_the_receivers_key(tmp_path, site, agent, started, loop):
    peer_key, pinned, send_key = lp.ElementKey(), lp.ElementKey(), lp.ElementKey()
    peer = lp.ReceivingPeer(loop, peer_key, tmp_path).start()
    sender = le.start("sender", tmp_path, site, agent, send_key, "send", LOSSLESS=1, COUNT=1, SIZE=10,
                      SLOTS=le.slots(("recv", "image")))
    started.append(sender)
    agent.wait_for_connection(1)
    agent.begin({"recv": peer.address, "send": "ws://127.0.0.1:1/"},
                {"recv": pinned.public_text, "send": send_key.public_text})
    rc, out, err = sender.finish(30)
    assert rc == 3, "\n".join(out + err)
    failure = next(line for line in out if line.startswith("start failed: "))
    assert f"invalid certificate: {peer_key.raw_public_text} is not the expected server public key" in failure
    assert not any("Retrying" in line for line in err)
    assert peer.frames == []
    peer.stop()


@pytest.mark.parametrize("lossless", [True, False], ids=["lossless", "lossy"])
def test_frames_carry_no_ack_as_the_sender_is_lossy(tmp_path, site, agent, started, loop, lossless):
    peer_key, send_key = lp.ElementKey(), lp.ElementKey()
    # A receiver that acknowledges nothing.
    peer = lp.ReceivingPeer(loop, peer_key, tmp_path, acknowledge=False).start()
    sender = le.start("sender", tmp_path, site, agent, send_key, "send", LOSSLESS=1 if lossless else 0, COUNT=3,
                      SIZE=100, SLOTS=le.slots(("recv", "image")), HOLD=1)
    started.append(sender)
    agent.wait_for_connection(1)
    agent.begin({"recv": peer.address, "send": "ws://127.0.0.1:1/"},
                {"recv": peer_key.public_text, "send": send_key.public_text})
    if lossless:
        # The first send waits for an acknowledgement that never comes.
        frames = peer.wait_for_frames(1)
        with pytest.raises(AssertionError):
            sender.wait_for_line("^sent 0 ", stream="stdout", timeout=0.5)
        assert frames[0]["no_ack"] is False
        sender.stop()
        peer.stop()
        return
    sender.wait_for_line("^closed$", stream="stdout")
    frames = peer.wait_for_frames(4)
    assert [f["no_ack"] for f in frames] == [True] * 4
    assert [f["message_type"] for f in frames] == [3, 3, 3, 2]
    close = frames[3]
    assert (close["route"], close["frame_data"], close["data"]["content"], close["data"]["content2"]) == \
        ("close_element", lp.DEFAULT_FRAME_DATA, b"", b"")
    # Both contents of the close frame are zstd frames of empty input.
    assert all(part.startswith(b"\x28\xb5\x2f\xfd") for part in close["data"]["raw"])
    ids = [f["message_id"] for f in frames]
    assert len(set(ids)) == 4 and all(uuid.UUID(i).version == 4 for i in ids)
    assert frames[0]["data"]["content_type"] == "image/raw" and frames[0]["slot"] == "image"
    agent.refresh()
    assert sender.finish(30)[0] == 0
    peer.stop()


@pytest.mark.parametrize("strangers", [1, 20])
def test_frames_of_clients_let_in_before_the_keys_cost_no_memory(tmp_path, site, agent, started, loop, strangers):
    # Until the deployment's keys come any client is let in, but nothing it
    # sends is read: a 12 MiB frame of bits (which would unpack to 96 MiB)
    # stays with the sender.
    key, peer_key = lp.ElementKey(), lp.ElementKey()
    port = le.free_port()
    recv = le.start("receiver", tmp_path, site, agent, key, "recv", LISTEN_PORT=port, LOSSLESS=1, COUNT=1)
    started.append(recv)
    recv.wait_for_line("^listening$", stream="stdout")
    agent.wait_for_connection(1)
    peers = [lp.SendingPeer(loop, port, lp.ElementKey(), tmp_path).connect() for _ in range(strangers)]
    bits = lp.encode_frame(str(uuid.uuid4()), packed=b"\xff" * (MESSAGE - 200))
    assert len(bits) <= MESSAGE
    before = memory(recv, "VmRSS")
    sends = [p.start_send(bits) for p in peers]
    for p, send in zip(peers, sends):
        wait_until(lambda: send.done() or p.unwritten() > 0, what="the stranger's frame to be on its way")

    agent.begin({"recv": f"ws://127.0.0.1:{port}/", "peer": "ws://127.0.0.1:1/"},
                {"recv": key.public_text, "peer": peer_key.public_text})
    recv.wait_for_line("^begun$", stream="stdout")
    wait_until(lambda: len(recv.lines_matching("^Refused frames from ")) == strangers, what="the refusals")
    grown = memory(recv, "VmHWM") - before
    assert grown < 2 * MESSAGE, f"{strangers} strangers grew the element by {grown} bytes"

    peer = lp.SendingPeer(loop, port, peer_key, tmp_path).connect()
    peer.send(frame("welcome", no_ack=False))
    assert peer.next_message()["message_type"] == 0
    rc, out, err = recv.finish(30)
    assert rc == 0, "\n".join(out + err)
    assert [f["id"] for f in le.frames(recv)] == ["welcome"]
    peer.close()


def test_a_peer_that_fills_the_queue_with_large_frames_is_held_at_the_byte_bound(tmp_path, site, agent, started,
                                                                                   loop):
    recv = Receiver(tmp_path, site, agent, started, lossless=True, WAIT_FOR_GO=1, COUNT=20)
    peer = lp.SendingPeer(loop, recv.port, recv.peer_key, tmp_path).connect()
    blob = zstandard.ZstdCompressor(level=1).compress(os.urandom(MESSAGE))
    frames = [frame(i, no_ack=False, compressed=blob) for i in range(20)]
    # What the element holds of a frame (its texts and contents) is a few
    # bytes less than the message, too few to let one more in.
    fit = QUEUE_BYTES // len(frames[0])
    assert fit == 15
    before = memory(recv.process, "VmRSS")
    acknowledged = 0
    for data in frames:
        peer.send(data)
        if peer.nothing_within(2):
            break
        assert peer.next_message()["message_type"] == 0
        acknowledged += 1
    assert acknowledged == fit
    grown = memory(recv.process, "VmHWM") - before
    assert grown < QUEUE_BYTES + 3 * MESSAGE, grown

    # Nothing is lost: the rest comes as the element reads.
    agent.refresh()
    for data in frames[acknowledged + 1:]:
        peer.send(data)
    for _ in range(20 - acknowledged):
        assert peer.next_message(60)["message_type"] == 0
    rc, out, err = recv.process.finish(60)
    assert rc == 0, "\n".join(out + err)
    assert [f["id"] for f in le.frames(recv.process)] == [str(i) for i in range(20)]
    peer.close()
