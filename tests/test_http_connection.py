"""The listener's connections: answers to heads it cannot serve, and the time limits on silent and idle
connections, driven over raw sockets against the framework's test server."""
import json
import re
import socket
import time

import pytest

import harness
import netns_http

TESTSERVER = harness.program("agent", "internal", "api", "server", "webservice", "testserver", "webservice-testserver")


def start(processes, env=None, argv_prefix=(), netns=False):
    p = harness.Process([*argv_prefix, TESTSERVER], env={"QANTO_RUNTIME_PORT": "0", **(env or {})}, netns=netns)
    processes.append(p)
    line = p.wait_for_line(r"listening port=\d+", stream="stdout")
    p.port = int(re.search(r"port=(\d+)", line).group(1))
    return p


@pytest.fixture
def server(processes):
    return start(processes, env={"TESTSERVER_IDLE_LIMIT_MS": "1000"})


def exchange(port, data, timeout=10):
    """Sends data on a fresh connection and reads until the server closes it."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(data)
        return netns_http.read_to_end(s)
    finally:
        s.close()


def parse(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


def test_unservable_heads_get_problem_documents_shaped_like_a_handlers(server):
    handler = parse(exchange(server.port, b"GET /fail/bad HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"))
    assert handler[0] == 400
    cases = [
        (431, b"GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n",
         "request head is larger than 1048576 bytes"),
        (400, b"GET /health HTTP/1.1\r\nHost: t\r\nNo colon here\r\n\r\n", "malformed request head: bad field"),
        (400, b"GET /health HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", "malformed request head: bad Content-Length"),
    ]
    for status, request, detail in cases:
        got, headers, body = parse(exchange(server.port, request))
        assert got == status, body
        for name in ["content-type", "link"]:
            assert headers[name] == handler[1][name], name
        assert headers["connection"] == "close"
        doc = json.loads(body)
        assert list(doc) == ["$schema", "title", "status", "detail"]
        assert doc["$schema"] == json.loads(handler[2])["$schema"] == "http://t/schemas/ErrorModel.json"
        assert (doc["status"], doc["detail"]) == (status, detail)


def test_an_unservable_head_is_answered_while_the_client_is_still_sending(server):
    # The client is still sending when the answer comes: the connection is not reset under it.
    cases = [
        (431, b"GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + b"a" * (8 << 20) + b"\r\n\r\n"),
        (400, b"POST /plain/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"
         + b"x" * (4 << 20)),
    ]
    for status, request in cases:
        for _ in range(3):
            got, headers, _ = parse(exchange(server.port, request))
            assert (got, headers["connection"]) == (status, "close")


def test_an_answer_to_a_head_names_its_length_without_the_body_and_the_next_answer_follows(server):
    answer = exchange(server.port, b"HEAD /nothing HTTP/1.1\r\nHost: t\r\n\r\n"
                                   b"HEAD /health HTTP/1.1\r\nHost: t\r\n\r\n"
                                   b"GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
    for status in [404, 405]:
        head, _, answer = answer.partition(b"\r\n\r\n")
        got, headers, _ = parse(head)
        assert got == status, head
        assert int(headers["content-length"]) > 0
    status, headers, body = parse(answer)
    assert (status, body) == (200, b'{"status":"ok"}'), answer


def test_a_kept_alive_connection_idle_past_its_limit_is_closed(server):
    s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    try:
        for _ in range(2):  # idle, but within the limit, between the two
            s.sendall(b"GET /health HTTP/1.1\r\nHost: t\r\n\r\n")
            status, headers, body = parse(s.recv(65536))
            assert (status, body) == (200, b'{"status":"ok"}') and "connection" not in headers
            time.sleep(0.5)
        started = time.monotonic()
        assert netns_http.read_to_end(s) == b""
        assert time.monotonic() - started < 5
    finally:
        s.close()


def test_silent_connections_are_closed_by_the_head_limit_and_cannot_starve_the_listener(processes):
    # 300 silent connections against a listener with 256 descriptors: once the
    # head limit closes them, a request is answered.
    p = start(processes, env={"TESTSERVER_HEAD_LIMIT_MS": "1000"}, argv_prefix=["prlimit", "--nofile=256"],
              netns=True)
    pid = p.proc.pid

    def connect_silent():
        out = []
        for _ in range(300):
            s = socket.create_connection(("127.0.0.1", p.port), timeout=30)
            out.append(s)
        return out

    def health():
        s = socket.create_connection(("127.0.0.1", p.port), timeout=30)
        try:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            return netns_http.read_to_end(s)
        finally:
            s.close()

    silent = netns_http.in_netns(pid, connect_silent)
    try:
        started = time.monotonic()
        answer = netns_http.in_netns(pid, health)
        assert parse(answer)[:1] == (200,) and answer.endswith(b'{"status":"ok"}')
        assert time.monotonic() - started < 20
        for s in silent:
            assert netns_http.read_to_end(s) == b""  # closed without an answer
    finally:
        for s in silent:
            s.close()
    assert p.proc.poll() is None


def test_a_body_that_stops_coming_ends_the_request_while_one_that_keeps_coming_is_read_whole(processes):
    p = start(processes, env={"TESTSERVER_BODY_LIMIT_MS": "1000"})
    # Stalled part way, on a route without a read time of its own and on no route at all.
    for path, status in [("/plain/echo", 200), ("/nothing/here", 404)]:
        s = socket.create_connection(("127.0.0.1", p.port), timeout=15)
        try:
            started = time.monotonic()
            s.sendall(f"POST {path} HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n".encode() + b"x" * 10)
            got, headers, body = parse(netns_http.read_to_end(s))
            assert time.monotonic() - started < 10, path
            assert got == status and headers["connection"] == "close", (path, body)
            if status == 200:
                assert json.loads(body) == {"bytes": 10, "state": "timed out"}
        finally:
            s.close()
    # Slower in all than the limit, but never silent for as long.
    s = socket.create_connection(("127.0.0.1", p.port), timeout=15)
    try:
        s.sendall(b"POST /plain/echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 30\r\n\r\n")
        for _ in range(10):
            time.sleep(0.3)
            s.sendall(b"abc")
        got, _, body = parse(netns_http.read_to_end(s))
        assert (got, json.loads(body)) == (200, {"bytes": 30, "state": "complete"})
    finally:
        s.close()


def test_a_client_that_stops_taking_answers_is_dropped_after_the_body_limit(processes):
    p = start(processes, env={"TESTSERVER_BODY_LIMIT_MS": "1000"})
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", p.port))
    try:
        # Far more answers than the socket buffers hold, never read while they come.
        requests = b"GET /openapi.json HTTP/1.1\r\nHost: t\r\n\r\n" * 5000
        s.setblocking(False)
        sent, deadline = 0, time.monotonic() + 3
        while sent < len(requests) and time.monotonic() < deadline:
            try:
                sent += s.send(requests[sent:])
            except BlockingIOError:
                time.sleep(0.05)
        time.sleep(3)
        # By now the server has closed the connection: what it had sent, then the end.
        s.setblocking(True)
        s.settimeout(1)
        ended, deadline = False, time.monotonic() + 5
        while not ended and time.monotonic() < deadline:
            try:
                ended = s.recv(65536) == b""
            except ConnectionResetError:
                ended = True
            except TimeoutError:
                pass
        assert ended, f"{sent} bytes of requests sent, the answers still coming"
    finally:
        s.close()
