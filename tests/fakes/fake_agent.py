"""A scripted agent-link peer for element processes.

It listens on a free loopback port, records every frame an element sends,
answers as the agent does (acks, error replies with the agent's texts and
check order), and sends pushes, raw frames and closes on cue. Replies and
pushes have the agent's shape: compact JSON, keys in alphabetical order,
followed by a line feed.
"""
import asyncio
import json
import threading
import time

import websockets

ACKED_TYPES = {"startup", "ready", "complete", "exception", "log"}


def agent_json(obj):
    return json.dumps(obj, separators=(",", ":"), sort_keys=True) + "\n"


class Connection:
    """One element connection as the fake agent sees it."""

    def __init__(self, ws, path, headers):
        self.ws = ws
        self.path = path
        self.headers = headers


class FakeAgent:
    def __init__(self, answer=True):
        # When False, nothing is answered (a waiting send then waits).
        self.answer = answer
        self.frames = []  # (connection index, text or bytes) in arrival order
        self.connections = []
        self.closed = []  # (connection index, close code)
        self._cond = threading.Condition()
        self._loop = asyncio.new_event_loop()
        self._server = None
        self._thread = threading.Thread(target=self._run, name="fake-agent", daemon=True)
        self.port = None

    # Life.

    def start(self):
        ready = threading.Event()
        self._ready = ready
        self._thread.start()
        if not ready.wait(10):
            raise RuntimeError("fake agent did not start")
        return self

    def stop(self):
        if self._server is None:
            return

        async def shutdown():
            self._server.close()
            await self._server.wait_closed()

        asyncio.run_coroutine_threadsafe(shutdown(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._server = None

    @property
    def address(self):
        return f"ws://127.0.0.1:{self.port}/"

    def _run(self):
        asyncio.set_event_loop(self._loop)

        async def serve():
            self._server = await websockets.serve(self._handle, "127.0.0.1", 0, ping_interval=None,
                                                  max_size=None, compression=None)
            self.port = self._server.sockets[0].getsockname()[1]
            self._ready.set()

        self._loop.run_until_complete(serve())
        self._loop.run_forever()

    async def _handle(self, ws, path=None):
        conn = Connection(ws, path if path is not None else ws.path, dict(ws.request_headers))
        with self._cond:
            self.connections.append(conn)
            index = len(self.connections) - 1
            self._cond.notify_all()
        try:
            async for frame in ws:
                with self._cond:
                    self.frames.append((index, frame))
                    self._cond.notify_all()
                if self.answer:
                    reply = self.reply_for(frame)
                    if reply is not None:
                        await ws.send(reply)
        except websockets.ConnectionClosed:
            pass
        with self._cond:
            self.closed.append((index, ws.close_code))
            self._cond.notify_all()

    # The agent's answers.

    @staticmethod
    def reply_for(frame):
        """The agent's answer to one element frame, or None."""
        try:
            msg = json.loads(frame)
        except ValueError:
            msg = None
        if not isinstance(msg, dict) or not all(
            isinstance(msg.get(k, ""), str)
            for k in ("requestId", "type", "elementKey", "deploymentID", "elementName", "elementVersion")
        ) or not isinstance(msg.get("noReply", False), bool):
            return agent_json({"error": "Invalid message received", "requestId": "", "success": False})
        request_id = msg.get("requestId", "")
        if not request_id:
            return agent_json({"error": "No request ID received", "requestId": "", "success": False})
        if not msg.get("deploymentID"):
            return agent_json({"error": "No deployment id received", "requestId": request_id, "success": False})
        if not msg.get("elementKey"):
            return agent_json({"error": "No element key received", "requestId": request_id, "success": False})
        kind = msg.get("type", "")
        if kind == "log":
            payload = msg.get("payload")
            if not isinstance(payload, dict) or not isinstance(payload.get("message"), str):
                return agent_json({"error": "Invalid Payload Received", "requestId": request_id, "success": False})
        if kind in ACKED_TYPES and not msg.get("noReply", False):
            return agent_json({"message": {"ack": True}, "requestId": request_id, "success": True})
        return None

    # What the element sent.

    def messages(self, kind=None):
        """The element's text frames as JSON objects, optionally of one type."""
        with self._cond:
            frames = list(self.frames)
        out = []
        for _, f in frames:
            if isinstance(f, str):
                m = json.loads(f)
                if kind is None or m.get("type") == kind:
                    out.append(m)
        return out

    def wait_until(self, predicate, timeout=20, what="condition"):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                value = predicate()
                if value:
                    return value
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"fake agent: timed out waiting for {what}; frames: {self.frames}")
                self._cond.wait(remaining)

    def wait_for_message(self, kind, count=1, timeout=20):
        """Waits until `count` messages of type `kind` arrived; returns the last."""
        return self.wait_until(lambda: len(self._of_type(kind)) >= count and self._of_type(kind)[count - 1],
                               timeout, f"{count} {kind!r} message(s)")

    def _of_type(self, kind):
        out = []
        for _, f in self.frames:
            if isinstance(f, str):
                try:
                    m = json.loads(f)
                except ValueError:
                    continue
                if isinstance(m, dict) and m.get("type") == kind:
                    out.append(m)
        return out

    def wait_for_connection(self, count=1, timeout=20):
        return self.wait_until(lambda: len(self.connections) >= count and self.connections[count - 1],
                               timeout, "a connection")

    def wait_for_close(self, timeout=20):
        return self.wait_until(lambda: self.closed and self.closed[0], timeout, "the connection's end")

    # Cues.

    def _on_loop(self, coro_fn, index=None):
        async def run():
            targets = self.connections if index is None else [self.connections[index]]
            for c in targets:
                await coro_fn(c.ws)

        asyncio.run_coroutine_threadsafe(run(), self._loop).result(10)

    def send_raw(self, data, index=None):
        """Sends one frame as it is (str: text frame, bytes: binary frame)."""
        self._on_loop(lambda ws: ws.send(data), index)

    def push(self, name, message, index=None):
        self.send_raw(agent_json({"message": message, "requestId": name, "success": True}), index)

    def begin(self, hosts, keys, index=None):
        """The deployment's begin: key-request, then begin-request."""
        self.push("key-request", dict(keys, type="begin"), index)
        self.push("begin-request", dict(hosts, type="begin"), index)

    def refresh(self, index=None):
        self.push("refresh-request", {"type": "refresh"}, index)

    def end(self, index=None):
        self.push("end-request", {"type": "end"}, index)

    def ping(self, index=None):
        async def ping(ws):
            await ws.ping()

        self._on_loop(ping, index)

    def close(self, code=1000, index=None):
        self._on_loop(lambda ws: ws.close(code), index)
