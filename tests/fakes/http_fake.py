"""A loopback HTTP fake that records every request and answers from a table.

Routes are (method, path pattern) pairs, the pattern a regular expression
matched against the whole path (without query); each gives a status and a
body (a JSON-able value, bytes, or a callable taking the request record and
returning (status, body)). Unknown paths answer 404. Tests change answers and
read the record over the fake's own control paths:

  GET  /__fake/requests   the recorded requests, oldest first, as JSON
  POST /__fake/reset      forget the recorded requests and the overrides
  POST /__fake/respond    {"method", "path", "status", "body"[, "raw"][,
                          "headers"]}: answer that exact path with this
                          status, body (a JSON value, or with "raw" true a
                          text sent as is) and extra headers

Run as a program it binds 127.0.0.1 on a free port and prints "PORT <n>";
"--host H" and "--port N" choose the address, and with "--tls CERT KEY" it
speaks HTTPS with that certificate. Only the
standard library is used.
"""
import base64
import json
import re
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def compact(value):
    return json.dumps(value, separators=(",", ":"))


class FakeHttpServer:
    def __init__(self, routes, host="127.0.0.1", port=0, tls=None, controls=None):
        self.routes = [(method, re.compile(pattern), answer) for method, pattern, answer in routes]
        # Further control paths of a fake: path -> fn(body bytes) -> (status, JSON-able value).
        self.controls = dict(controls or {})
        self.requests = []
        self.overrides = {}
        self.lock = threading.Lock()
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, fmt, *args):
                pass

            def handle_one(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                path, _, query = self.path.partition("?")
                if path.startswith("/__fake/"):
                    return fake.control(self, path, body)
                record = {
                    "method": self.command,
                    "target": self.path,
                    "path": path,
                    "query": query,
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                    "body": body.decode("utf-8", "replace"),
                    "body_b64": base64.b64encode(body).decode(),
                    "remote": "%s:%d" % self.client_address[:2],
                }
                with fake.lock:
                    fake.requests.append(record)
                status, payload, content_type, *extra = fake.answer(record)
                self.send(status, payload, content_type, *extra)

            def send(self, status, payload, content_type="application/json", headers=None):
                self.send_response(status)
                if payload:
                    self.send_header("Content-Type", content_type)
                for name, value in (headers or {}).items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_one

        self.server = ThreadingHTTPServer((host, port), Handler)
        self.server.daemon_threads = True
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def answer(self, record):
        with self.lock:
            override = self.overrides.get((record["method"], record["path"]))
        if override is not None:
            return override
        for method, pattern, answer in self.routes:
            if method == record["method"] and pattern.fullmatch(record["path"]):
                status, body = answer(record) if callable(answer) else answer
                return encode(status, body)
        return encode(404, {"error": "not found"})

    def control(self, handler, path, body):
        if path == "/__fake/requests":
            with self.lock:
                payload = compact(self.requests).encode()
            return handler.send(200, payload)
        if path == "/__fake/reset":
            with self.lock:
                self.requests.clear()
                self.overrides.clear()
            return handler.send(200, b"{}")
        if path == "/__fake/respond":
            spec = json.loads(body)
            if spec.get("raw"):
                answer = (spec["status"], spec.get("body", "").encode(), "text/plain")
            else:
                answer = encode(spec["status"], spec.get("body"))
            answer = answer + (spec.get("headers") or {},)
            with self.lock:
                self.overrides[(spec["method"], spec["path"])] = answer
            return handler.send(200, b"{}")
        if path in self.controls:
            status, value = self.controls[path](body)
            return handler.send(status, compact(value).encode())
        return handler.send(404, b"")


def encode(status, body):
    if body is None:
        return status, b"", "application/json"
    if isinstance(body, bytes):
        return status, body, "application/octet-stream"
    return status, compact(body).encode(), "application/json"


def option(name, count=1):
    """The values after --name on the command line, or None."""
    if name not in sys.argv:
        return None
    at = sys.argv.index(name)
    values = sys.argv[at + 1:at + 1 + count]
    return values[0] if count == 1 else tuple(values)


def serve(routes, controls=None):
    """Serves on --host (default 127.0.0.1) and --port (default: a free one),
    with --tls CERT KEY over HTTPS."""
    run(FakeHttpServer(routes, host=option("--host") or "127.0.0.1", port=int(option("--port") or 0),
                       tls=option("--tls", 2), controls=controls).start())


def run(fake):
    """Prints the started fake's port and serves until the test closes our
    standard input or kills us."""
    print("PORT %d" % fake.port, flush=True)
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    fake.stop()
