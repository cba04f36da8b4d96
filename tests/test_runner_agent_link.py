"""The agent link as the element SDK uses it: the runner's WebSocketServer in
a real element process against a scripted agent-link peer."""
import json

import pytest

import runner_harness as rh
from fakes.fake_agent import FakeAgent, agent_json

PRELUDE = """
import json, sys, threading
from runner._runner import WebSocketServer, PanicException

CONFIG = {"name": "hello", "version": "1.2.3", "key": "element-1", "deploymentId": "deployment-1"}

def say(line):
    # One write, so that the runner's own lines cannot land inside it.
    sys.stdout.write(line + "\\n")

def show(label, value):
    say(label + ": " + json.dumps(value))

def outcome(fn):
    try:
        return ("ok", fn())
    except BaseException as e:
        return (type(e).__name__, str(e))

link = WebSocketServer(CONFIG)
"""


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    return rh.unpack(tmp_path_factory.mktemp("site"), "runner")


@pytest.fixture
def agent():
    a = FakeAgent().start()
    yield a
    a.stop()


def script(tmp_path, site, body, agent=None):
    path = rh.write_module(tmp_path, "link_script", PRELUDE + body)
    args = [agent.address] if agent else []
    return rh.run_script(path, rh.element_env(site=site), tmp_path, *args)


def shown(out, label):
    for line in out:
        if line.startswith(label + ":"):
            return json.loads(line[len(label) + 1:])
    raise AssertionError(f"no {label!r} line in {out}")


def test_send_writes_the_envelope_and_returns_the_reply(tmp_path, site, agent):
    p = script(tmp_path, site, """
link.start(sys.argv[1])
show("reply", link.send("startup", '{"b": 1, "a": [1, 2.5, 1e20]}', False))
show("bytes", link.send("ready", b"{}", False))
show("no_await", link.send("metrics", '{"metrics": ""}', True))
show("unanswered", link.send(type_="open", payload='{"port": "8000"}', no_await=True))
link.shutdown()
""", agent)
    rc, out, err = p.finish()
    assert rc == 0, err
    assert "CONNECTING TO AGENT COMMS" in out
    frames = [f for _, f in agent.frames]
    first = json.loads(frames[0])
    assert list(first) == ["requestId", "type", "elementKey", "deploymentID", "elementName", "elementVersion",
                           "noReply", "payload", "message"]
    assert frames[0] == ('{"requestId":"%s","type":"startup","elementKey":"element-1","deploymentID":"deployment-1",'
                         '"elementName":"hello","elementVersion":"1.2.3","noReply":false,'
                         '"payload":{"a":[1,2.5,1e20],"b":1},"message":null}' % first["requestId"])
    reply = json.loads(shown(out, "reply"))
    assert list(reply) == list(first)
    assert reply["requestId"] == first["requestId"] and reply["message"] == {"ack": True}
    assert json.loads(shown(out, "bytes"))["message"] == {"ack": True}
    assert shown(out, "no_await") is None and shown(out, "unanswered") is None
    ids = [json.loads(f)["requestId"] for f in frames]
    assert len(set(ids)) == len(ids) == 4
    assert json.loads(frames[2])["noReply"] is True
    assert agent.connections[0].path == "/" and "origin" not in agent.connections[0].headers
    assert agent.wait_for_close() == (0, 1000)
    assert "Shutdown signal received, closing WebSocket connection" in out


def test_argument_checks_and_calls_before_start(tmp_path, site):
    p = script(tmp_path, site, """
show("send before start", outcome(lambda: link.send("startup", "{}", False)))
show("shutdown before start", outcome(link.shutdown))
show("dict payload", outcome(lambda: link.send("log", {"message": "x"}, False)))
show("empty payload", outcome(lambda: link.send("log", "", False)))
show("two values", outcome(lambda: link.send("log", "{} {}", False)))
show("int no_await", outcome(lambda: link.send("log", "{}", 1)))
show("bytes type", outcome(lambda: link.send(b"log", "{}", False)))
show("no callback", outcome(link.wait_for_refresh))
show("config list", outcome(lambda: WebSocketServer([])))
show("config missing", outcome(lambda: WebSocketServer({"name": "n", "version": "v", "key": "k"})))
show("config int", outcome(lambda: WebSocketServer(dict(CONFIG, key=5))))
failed = WebSocketServer(CONFIG)
show("bad address", outcome(lambda: failed.start("not a url")))
show("after a failed start", outcome(lambda: failed.send("startup", "{}", False)))
show("begin without link", outcome(link.wait_until_begin))
show("panic is no Exception", not issubclass(PanicException, Exception) and issubclass(PanicException, BaseException))
""")
    rc, out, err = p.finish()
    assert rc == 0, err
    assert shown(out, "send before start") == ["ok", None]
    assert "WebSocket connection not established" in out
    assert shown(out, "shutdown before start") == ["ok", None]
    assert shown(out, "dict payload") == ["TypeError", "Payload must be either a string or bytes."]
    assert shown(out, "empty payload")[0] == "PanicException"
    assert shown(out, "two values")[0] == "PanicException"
    assert shown(out, "int no_await")[0] == "TypeError"
    assert shown(out, "bytes type")[0] == "TypeError"
    assert shown(out, "no callback") == ["ValueError", "No refresh callback set"]
    assert shown(out, "config list")[0] == "TypeError"
    assert shown(out, "config missing")[0] == "PanicException"
    assert shown(out, "config int")[0] == "PanicException"
    assert shown(out, "bad address")[0] == "PanicException"
    # The failure left the object's link lock poisoned.
    assert shown(out, "after a failed start")[0] == "PanicException"
    assert shown(out, "begin without link") == ["RuntimeError", "Agent link closed"]
    assert shown(out, "panic is no Exception") is True


def test_begin_pushes_before_the_wait_are_kept(tmp_path, site):
    agent = FakeAgent(answer=False).start()
    try:
        p = script(tmp_path, site, """
link.start(sys.argv[1])
link.send("ready", "{}", False)
show("begin", link.wait_until_begin())
link.send("log", '{"message": "next"}', False)
show("second begin", link.wait_until_begin())
link.shutdown()
""", agent)
        ready = agent.wait_for_message("ready")
        agent.begin({"element-0": "ws://localhost:20106/"}, {"element-0": "UEsw"})
        agent.begin({"element-1": "ws://localhost:20107/", "element-2": "ws://10.0.0.2:20108/"},
                    {"element-1": "UEsx", "element-2": "UEsy"})
        # The ack comes after both begins: they were read before the wait.
        agent.send_raw(agent_json({"message": {"ack": True}, "requestId": ready["requestId"], "success": True}))
        log = agent.wait_for_message("log")
        agent.begin({"element-3": "ws://localhost:20109/"}, {"element-3": "UEsz"})
        agent.send_raw(agent_json({"message": {"ack": True}, "requestId": log["requestId"], "success": True}))
        rc, out, err = p.finish()
        assert rc == 0, err
        assert shown(out, "begin") == {"element-1": "ws://localhost:20107/", "element-2": "ws://10.0.0.2:20108/",
                                       "type": "begin"}
        assert shown(out, "second begin") == {"element-3": "ws://localhost:20109/", "type": "begin"}
    finally:
        agent.stop()


def test_refresh_requests_call_the_callback(tmp_path, site):
    agent = FakeAgent(answer=False).start()
    try:
        p = script(tmp_path, site, """
calls = []
called = threading.Condition()
def refreshed():
    with called:
        calls.append(len(calls))
        say(f"callback {len(calls)}")
        called.notify_all()
failed = threading.Event()
def failing():
    failed.set()
    raise KeyError("refresh failed")

link.start(sys.argv[1])
link.send("log", '{"message": "one"}', False)
# The refresh came before this: the waiter picks it up at once.
link.on_refresh(failing)
link.wait_for_refresh()
show("second wait", outcome(link.wait_for_refresh))
assert failed.wait(20)
link.on_refresh(refreshed)
link.wait_for_refresh()
link.send("log", '{"message": "two"}', False)
with called:
    assert called.wait_for(lambda: calls, 20)
link.shutdown()
""", agent)

        def answer(log):
            agent.send_raw(agent_json({"message": {"ack": True}, "requestId": log["requestId"], "success": True}))

        first = agent.wait_for_message("log", 1)
        agent.refresh()
        answer(first)
        second = agent.wait_for_message("log", 2)
        agent.refresh()
        agent.refresh()
        answer(second)
        rc, out, err = p.finish()
        assert rc == 0, err
        assert shown(out, "second wait") == ["ValueError", "No refresh callback set"]
        assert out.count("Received Refresh Request!") == 3
        assert "[agent-link] Waiting for refresh request !" in out
        assert "[agent-link] Received refresh request !" in out
        assert "[agent-link] Sent refresh request !!" in out
        assert "callback 1" in out
        # The failing callback was reported and its waiter ended.
        assert any("KeyError" in l and "refresh failed" in l for l in err)
    finally:
        agent.stop()


@pytest.mark.parametrize("body, shows", [
    # A failure whose text cannot be had is still reported.
    ("""
class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")
def callback():
    called.set()
    raise Unprintable()
""", "refresh callback failed: Unprintable: <unprintable>"),
    # The callback drops the last reference to the link, whose waiters
    # then stop on the callback's own thread.
    ("""
def callback():
    holder.clear()
    say("link dropped")
    called.set()
""", "link dropped"),
], ids=["unprintable failure", "link dropped"])
def test_a_refresh_callback_leaves_the_process_running(tmp_path, site, agent, body, shows):
    p = script(tmp_path, site, """
called = threading.Event()
holder = {}
""" + body + """
link.start(sys.argv[1])
link.on_refresh(callback)
link.wait_for_refresh()
holder["link"] = link
del link
assert called.wait(20)
say("still running")
""", agent)
    agent.wait_for_connection()
    agent.refresh()
    rc, out, err = p.finish()
    assert rc == 0, err
    assert any(shows in l for l in out + err)
    assert "still running" in out


def test_bad_agent_frames_are_reported_and_the_link_goes_on(tmp_path, site):
    agent = FakeAgent(answer=False).start()
    try:
        p = script(tmp_path, site, """
link.start(sys.argv[1])
show("reply", json.loads(link.send("startup", "{}", False))["message"])
link.shutdown()
""", agent)
        startup = agent.wait_for_message("startup")
        agent.send_raw("not json")
        agent.send_raw('{"message": {}, "success": true}')
        agent.send_raw('{"requestId": "x", "noReply": "yes"}')
        agent.send_raw(agent_json({"message": {"type": "begin"}, "requestId": "Begin-Request", "success": True}))
        agent.end()
        agent.send_raw(agent_json({"message": {"ack": "late"}, "requestId": startup["requestId"], "success": True}))
        rc, out, err = p.finish()
        assert rc == 0, err
        errors = [l for l in out if l.startswith("Message error: ")]
        assert len(errors) == 3
        assert "missing field `requestId`" in errors[1]
        assert any(l.startswith('Invalid message: "{\\"message\\"') and "Begin-Request" in l for l in out)
        assert "Received End Request" in out
        assert shown(out, "reply") == {"ack": "late"}
    finally:
        agent.stop()


def test_the_agent_closing_the_link_releases_waits(tmp_path, site):
    agent = FakeAgent(answer=False).start()
    try:
        p = script(tmp_path, site, """
link.start(sys.argv[1])
show("send", outcome(lambda: link.send("startup", "{}", False)))
show("begin", outcome(link.wait_until_begin))
show("send after", outcome(lambda: link.send("ready", "{}", False)))
link.shutdown()
""", agent)
        agent.wait_for_message("startup")
        agent.close(1001)
        rc, out, err = p.finish()
        assert rc == 0, err
        assert shown(out, "send") == ["RuntimeError", "Agent link closed"]
        assert shown(out, "begin") == ["RuntimeError", "Agent link closed"]
        assert shown(out, "send after") == ["ok", None]
    finally:
        agent.stop()


def test_without_its_keys_the_begin_wait_panics_for_good(tmp_path, site, agent):
    path = rh.write_module(tmp_path, "link_script", PRELUDE + """
link.start(sys.argv[1])
link.send("ready", "{}", False)
show("first", outcome(link.wait_until_begin))
show("again", outcome(link.wait_until_begin))
link2 = WebSocketServer(CONFIG)
link2.start(sys.argv[1])
show("other object", outcome(lambda: link2.send("ready", "{}", False) is not None))
""")
    env = rh.element_env(site=site)
    del env["ELEMENT_SERVER_KEYS"]
    p = rh.run_script(path, env, tmp_path, agent.address)
    agent.wait_for_message("ready")
    agent.begin({"element-1": "ws://localhost:20106/"}, {"element-1": "UEsx"})
    rc, out, err = p.finish()
    assert rc == 0, err
    first = shown(out, "first")
    assert first[0] == "PanicException" and first[1].startswith("ELEMENT_SERVER_KEYS environment variable not set")
    assert shown(out, "again")[0] == "PanicException"
    assert shown(out, "other object") == ["ok", True]
