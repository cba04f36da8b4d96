"""A loopback fake of another agent's storage routes (and of the element
registry's, which answers at the same paths): track, find and fetch.

By default a track answers 204, a find lists nobody, and a fetch answers 200
with FETCH_BODY (the bytes 0..255 repeated to 128 KiB). Besides the control
paths of http_fake.py (requests, reset, respond) it has:

  POST /__fake/respond  also takes "b64": the body as base64, sent as bytes
  POST /__fake/fault    {"method", "path", "cut": n}: announce the whole
                        body, send its first n bytes and drop the connection;
                        {"method", "path", "hang": true}: never answer

Run as a program it binds 127.0.0.1 on a free port (or on the port given as
"--port N") and prints "PORT <n>"; it ends when its standard input closes.
"""
import base64
import json
import threading

from http_fake import FakeHttpServer, run

FETCH_BODY = bytes(range(256)) * 512

ROUTES = [
    ("POST", "/storage/track/[^/]+/[^/]*", (204, None)),
    ("GET", "/storage/find/[^/]+/[^/]*", (200, {"success": False, "providers": []})),
    ("GET", "/storage/fetch/[^/]+/[^/]*", (200, FETCH_BODY)),
]


class StoragePeer(FakeHttpServer):
    def __init__(self, port=0):
        super().__init__(ROUTES, port=port)
        self.faults = {}
        self.stopping = threading.Event()
        peer = self
        base = self.server.RequestHandlerClass

        class Handler(base):
            def send(self, status, payload, content_type="application/json", *rest):
                key = (self.command, self.path.partition("?")[0])
                with peer.lock:
                    fault = None if key[1].startswith("/__fake/") else peer.faults.get(key)
                if fault is None:
                    return base.send(self, status, payload, content_type, *rest)
                if fault.get("hang"):
                    peer.stopping.wait()
                    self.close_connection = True
                    return
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload[: fault["cut"]])
                self.wfile.flush()
                self.close_connection = True

        self.server.RequestHandlerClass = Handler

    def stop(self):
        self.stopping.set()
        super().stop()

    def control(self, handler, path, body):
        if path == "/__fake/fault":
            spec = json.loads(body)
            with self.lock:
                self.faults[(spec["method"], spec["path"])] = spec
            return handler.send(200, b"{}")
        if path == "/__fake/reset":
            with self.lock:
                self.faults.clear()
        if path == "/__fake/respond":
            spec = json.loads(body)
            if "b64" in spec:
                answer = (spec["status"], base64.b64decode(spec["b64"]), "application/octet-stream")
                with self.lock:
                    self.overrides[(spec["method"], spec["path"])] = answer
                return handler.send(200, b"{}")
        return super().control(handler, path, body)


if __name__ == "__main__":
    import sys

    port = int(sys.argv[sys.argv.index("--port") + 1]) if "--port" in sys.argv else 0
    run(StoragePeer(port).start())
