"""A fake of the web front-end's server as the agent's bridge routes call it:
GET /docs (so the agent takes it as a running front-end), POST /v1/configure
and POST /v1/create_flow. Answers are set with http_fake's control paths
(/__fake/respond, /__fake/requests, /__fake/reset); further:

  POST /__fake/stall   {"method", "path"}: requests to that path are held
                       without an answer until /__fake/reset

Serves on 127.0.0.1:8004 unless --host / --port say otherwise."""
import json
import sys
import threading

from http_fake import FakeHttpServer, option, run

STALLED = set()
STALL_LOCK = threading.Lock()
RELEASE = threading.Event()


def stallable(answer):
    def route(record):
        with STALL_LOCK:
            held = (record["method"], record["path"]) in STALLED
        if held:
            RELEASE.wait()
        return answer
    return route


def stall(body):
    spec = json.loads(body)
    with STALL_LOCK:
        RELEASE.clear()
        STALLED.add((spec["method"], spec["path"]))
    return 200, {}


class FrontEnd(FakeHttpServer):
    def control(self, handler, path, body):
        if path == "/__fake/reset":
            with STALL_LOCK:
                STALLED.clear()
                RELEASE.set()
        return super().control(handler, path, body)


ROUTES = [
    ("GET", "/docs", (200, b"vistrel fake docs\n")),
    ("POST", "/v1/configure", stallable((200, {"ok": True}))),
    ("POST", "/v1/create_flow", stallable((200, {"status_code": 200, "data": [{"flow_id": "f1"}]}))),
]

if __name__ == "__main__":
    sys.exit(run(FrontEnd(ROUTES, host=option("--host") or "127.0.0.1", port=int(option("--port") or 8004),
                          controls={"/__fake/stall": stall}).start()))
