"""Two or three element processes linked by the runner's ElementClient and
ElementSocketServer over loopback TLS, wired by a scripted agent."""
import pytest

import link_elements as le
from fakes.fake_agent import FakeAgent
from link_peers import ElementKey

IMAGE = 640 * 480 * 3


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    return le.rh.unpack(tmp_path_factory.mktemp("site"), "runner")


@pytest.fixture
def agent():
    a = FakeAgent().start()
    yield a
    a.stop()


@pytest.fixture
def started():
    processes = []
    yield processes
    for p in processes:
        p.stop()


def begin(agent, elements, connections):
    """Waits for every element's agent link and hands out the deployment's
    addresses and keys: elements maps element key to (port, ElementKey)."""
    agent.wait_for_connection(connections)
    agent.begin({k: f"ws://127.0.0.1:{port}/" for k, (port, _) in elements.items()},
                {k: key.public_text for k, (_, key) in elements.items()})


def lossless_pair(tmp_path, site, agent, started, **sender_env):
    """A receiver "recv" and a sender "send" whose slot "image" links to it,
    both begun."""
    recv_key, send_key = ElementKey(), ElementKey()
    port = le.free_port()
    receiver = le.start("receiver", tmp_path, site, agent, recv_key, "recv", LISTEN_PORT=port, LOSSLESS=1)
    started.append(receiver)
    receiver.wait_for_line("^listening$", stream="stdout")
    sender = le.start("sender", tmp_path, site, agent, send_key, "send", LOSSLESS=1,
                      SLOTS=le.slots(("recv", "image")), **sender_env)
    started.append(sender)
    begin(agent, {"recv": (port, recv_key), "send": (le.free_port(), send_key)}, 2)
    return receiver, sender


def test_lossless_frames_travel_in_order_and_the_close_frame_ends(tmp_path, site, agent, started):
    receiver, sender = lossless_pair(tmp_path, site, agent, started, COUNT=100, SIZE=IMAGE)

    rc, out, err = sender.finish(60)
    assert rc == 0, "\n".join(out + err)
    assert "Connection successful. (Attempt 1/10)" in out
    rc, out, err = receiver.finish(60)
    assert rc == 0, "\n".join(out + err)

    got = le.frames(receiver)
    assert len(got) == 101
    assert [f["id"] for f in got[:100]] == [str(i) for i in range(100)]
    assert [f["sha"] for f in got[:100]] == [sha for _, sha in le.sent(sender)]
    assert all(f["len"] == IMAGE and f["slot"] == "image" and f["type"] == "image/raw" for f in got[:100])
    assert got[42]["content2"] == "second 42"
    close = got[100]
    assert close["close"] and close["len"] == 0 and close["content2"] == "" and close["type"] == ""


def test_two_threads_send_on_one_client_in_turn(tmp_path, site, agent, started):
    # A second thread's send waits while the first one's is on its way
    # instead of failing.
    receiver, sender = lossless_pair(tmp_path, site, agent, started, COUNT=300, SIZE=1000, THREADS=2)

    rc, out, err = sender.finish(60)
    assert rc == 0, "\n".join(out + err)
    rc, out, err = receiver.finish(60)
    assert rc == 0, "\n".join(out + err)
    got = le.frames(receiver)
    assert len(got) == 601 and got[600]["close"]
    for t in range(2):
        assert [f["id"] for f in got[:600] if f["id"].startswith(f"{t}.")] == [f"{t}.{i}" for i in range(300)]
    assert sorted(f["sha"] for f in got[:600]) == sorted(sha for _, sha in le.sent(sender))


def test_lossy_sends_reach_two_downstream_elements(tmp_path, site, agent, started):
    keys = {name: ElementKey() for name in ("left", "right", "send")}
    ports = {name: le.free_port() for name in keys}
    receivers = []
    for name in ("left", "right"):
        p = le.start("receiver", tmp_path, site, agent, keys[name], name, LISTEN_PORT=ports[name], LOSSLESS=1,
                     COUNT=11)
        started.append(p)
        p.wait_for_line("^listening$", stream="stdout")
        receivers.append(p)
    sender = le.start("sender", tmp_path, site, agent, keys["send"], "send", LOSSLESS=0, COUNT=10, SIZE=1000,
                      SLOTS=le.slots(("left", "a"), ("right", "b")), HOLD=1)
    started.append(sender)
    begin(agent, {name: (ports[name], keys[name]) for name in keys}, 3)

    # Lossy sends return without waiting for anyone.
    sender.wait_for_line("^closed$", stream="stdout")
    sent = [sha for _, sha in le.sent(sender)]
    for receiver, slot in zip(receivers, ("a", "b")):
        rc, out, err = receiver.finish(60)
        assert rc == 0, "\n".join(out + err)
        got = le.frames(receiver)
        # Lossy copies may overtake each other on a link; none is lost here.
        assert sorted(f["sha"] for f in got[:10] if not f["close"]) == sorted(sent)
        assert {f["slot"] for f in got} == {slot}
    agent.refresh(index=2)  # the sender's link: it connected last
    rc, out, err = sender.finish(60)
    assert rc == 0, "\n".join(out + err)


def test_a_sender_that_is_no_element_of_the_deployment_is_refused(tmp_path, site, agent, started):
    recv_key, send_key, stranger = ElementKey(), ElementKey(), ElementKey()
    port = le.free_port()
    receiver = le.start("receiver", tmp_path, site, agent, recv_key, "recv", LISTEN_PORT=port, LOSSLESS=1)
    started.append(receiver)
    receiver.wait_for_line("^listening$", stream="stdout")
    # The sender signs with a key that the agent never handed out.
    sender = le.start("sender", tmp_path, site, agent, stranger, "send", LOSSLESS=1, COUNT=1, SIZE=10,
                      SLOTS=le.slots(("recv", "image")))
    started.append(sender)
    begin(agent, {"recv": (port, recv_key), "send": (le.free_port(), send_key)}, 2)

    receiver.wait_for_line("Failed to establish TLS connection: invalid peer certificate: the client key is not allowed")
    sender.wait_for_line(r"Connection failed\. Retrying in 3 seconds\.\.\. \(Attempt 1/10\)")
    assert le.frames(receiver) == []
