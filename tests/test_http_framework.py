"""The API framework layer, driven through a test server with a family of typed operations."""
import http.client
import json
import re
import socket
import time

import pytest
import yaml

import harness
import netns_http
import openapi_tools

TESTSERVER = harness.program("agent", "internal", "api", "server", "webservice", "testserver", "webservice-testserver")
ALLOWED_ORIGIN = "http://localhost:3001"


@pytest.fixture(scope="module")
def server():
    p = harness.Process([TESTSERVER], env={"QANTO_RUNTIME_PORT": "0"}, netns=False)
    try:
        line = p.wait_for_line(r"listening port=\d+", stream="stdout")
        p.port = int(re.search(r"port=(\d+)", line).group(1))
        yield p
    finally:
        p.stop()


def call(server, method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=20)
    try:
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            headers = {"Content-Type": "application/json", **(headers or {})}
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        data = r.read()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, data
    finally:
        conn.close()


def problem(server, method, path, body=None, headers=None):
    status, h, data = call(server, method, path, body, headers)
    assert h["content-type"] == "application/problem+json", (status, data)
    doc = json.loads(data)
    port = server.port
    assert doc["$schema"] == f"http://127.0.0.1:{port}/schemas/ErrorModel.json"
    assert h["link"] == '</schemas/ErrorModel.json>; rel="describedBy"'
    assert doc["status"] == status
    return status, doc


def test_path_variables_and_typed_query_parameters_are_decoded(server):
    status, h, data = call(server, "GET", "/items/a%20b?limit=3&verbose=true&tag=x+y")
    assert status == 200
    assert list(json.loads(data).items()) == [
        ("$schema", f"http://127.0.0.1:{server.port}/schemas/Lookup.json"),
        ("itemId", "a b"), ("limit", 3), ("verbose", True), ("tag", "x y"), ("route", "variable")]
    assert h["link"] == '</schemas/Lookup.json>; rel="describedBy"'
    # Defaults, a static segment winning over the variable, and lists without "$schema".
    assert json.loads(call(server, "GET", "/items/b")[2])["limit"] == 10
    assert json.loads(call(server, "GET", "/items/special")[2])["route"] == "static"
    status, h, data = call(server, "GET", "/items")
    assert status == 200 and "link" not in h
    assert json.loads(data)[1] == {"id": "b", "name": "second", "count": 2, "note": "n", "labels": ["x"]}


@pytest.mark.parametrize("query,message,location,value", [
    ("limit=zz", "invalid integer", "query.limit", "zz"),
    ("limit=0", "expected number >= 1", "query.limit", 0),
    ("verbose=maybe", "invalid boolean", "query.verbose", "maybe"),
])
def test_bad_query_parameters_get_422(server, query, message, location, value):
    status, doc = problem(server, "GET", "/items/a?" + query)
    assert status == 422 and doc["detail"] == "validation failed"
    assert doc["errors"] == [{"message": message, "location": location, "value": value}]


def test_a_query_value_above_its_maximum_gets_422_before_the_handler(server):
    status, doc = problem(server, "POST", "/wait?timeout=6")
    assert status == 422
    assert doc["errors"] == [{"message": "expected number <= 5", "location": "query.timeout", "value": 6}]
    assert not server.lines_matching("waiting timeout=6", stream="stdout")


def test_body_is_decoded_and_the_default_status_applies(server):
    status, h, data = call(server, "POST", "/items", {"name": "n", "count": 4, "note": "hi"})
    assert status == 201, data
    assert json.loads(data) == {"$schema": f"http://127.0.0.1:{server.port}/schemas/Item.json", "id": "new",
                                "name": "n", "count": 4, "note": "hi"}


@pytest.mark.parametrize("body,status,detail,errors", [
    ("{", 400, "invalid request body: incomplete JSON", [{"message": "incomplete JSON", "location": "body"}]),
    ('{"name":"a","name":"b","count":1}', 400, 'invalid request body: duplicate member "name"',
     [{"message": 'duplicate member "name"', "location": "body"}]),
    ('{"name":"n","count":1e400}', 400, "invalid request body: number out of range",
     [{"message": "number out of range", "location": "body"}]),
    ("[" * 100 + "]" * 100, 400, None, None),
    ("", 400, "request body is required", None),
    ('{"name":"n","count":1,"extra":2}', 422, "validation failed",
     [{"message": "unexpected property", "location": "body.extra", "value": 2}]),
    ('{"count":"many"}', 422, "validation failed",
     [{"message": "expected required property name to be present", "location": "body", "value": {"count": "many"}},
      {"message": "expected integer", "location": "body.count", "value": "many"}]),
])
def test_bad_bodies_get_problem_documents(server, body, status, detail, errors):
    got, doc = problem(server, "POST", "/items", body, {"Content-Type": "application/json"})
    assert got == status, doc
    if detail is not None:
        assert doc["detail"] == detail
    if errors is not None:
        assert doc["errors"] == errors


def test_a_body_in_another_format_gets_415(server):
    status, doc = problem(server, "POST", "/items", "name=n", {"Content-Type": "application/x-www-form-urlencoded"})
    assert status == 415


def test_a_2_mib_body_gets_413(server):
    status, doc = problem(server, "POST", "/items", "x" * (2 << 20), {"Content-Type": "application/json"})
    assert status == 413
    assert doc["detail"] == "request body is too large limit=1048576 bytes"


def test_a_chunked_body_over_the_limit_gets_413(server):
    s = socket.create_connection(("127.0.0.1", server.port), timeout=20)
    try:
        s.sendall(b"POST /items HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
        chunk = b"x" * 65536
        try:
            for _ in range(20):
                s.sendall(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        except (BrokenPipeError, ConnectionResetError):
            pass
        answer = netns_http.read_to_end(s)
    finally:
        s.close()
    assert answer.startswith(b"HTTP/1.1 413 "), answer[:200]


def test_a_stalled_body_gets_408_after_five_seconds(server):
    s = socket.create_connection(("127.0.0.1", server.port), timeout=20)
    try:
        started = time.monotonic()
        s.sendall(b"POST /items HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"na")
        answer = netns_http.read_to_end(s)
        elapsed = time.monotonic() - started
    finally:
        s.close()
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 408 "), answer
    assert json.loads(body)["detail"] == "request body read timeout"
    assert 4.5 <= elapsed < 15


def test_plain_routes_see_the_10_mib_limit_and_the_connection_closes(server):
    status, h, data = call(server, "POST", "/plain/echo", "y" * (2 << 20))
    assert json.loads(data) == {"bytes": 2 << 20, "state": "complete"}
    status, h, data = call(server, "POST", "/plain/echo", "y" * (10485760 + 1))
    assert json.loads(data)["state"] == "too large"
    assert h["connection"] == "close"


@pytest.mark.parametrize("how,status,detail", [
    ("bad", 400, "the service refused"),
    ("status", 409, "already there"),
    ("oops", 500, "something broke"),
    ("throw", 500, "handler threw"),
])
def test_handler_failures_are_problem_documents(server, how, status, detail):
    got, doc = problem(server, "GET", "/fail/" + how)
    assert got == status and doc["detail"] == detail
    if status == 400:
        assert doc["errors"] == [{"message": detail}]
    if status == 500:
        assert doc["title"] == "Internal Server Error" and "errors" not in doc
        server.wait_for_line(rf"ERROR operation failed operation=fail status=500 error=\"?{detail}")
    # The server goes on.
    assert call(server, "GET", "/health")[0] == 200


@pytest.mark.parametrize("pipelined", [b"", b"GET /health HTTP/1.1\r\nHost: t\r\n\r\n"], ids=["alone", "pipelined"])
def test_the_request_context_ends_when_the_client_goes_away(server, pipelined):
    # Also when the client sent its next request while the handler ran.
    seen = len(server.stdout_lines)
    s = socket.create_connection(("127.0.0.1", server.port), timeout=20)
    s.sendall(b"POST /wait?timeout=2 HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n")
    server.wait_for_line("waiting timeout=2", stream="stdout", after=seen)
    if pipelined:
        s.sendall(pipelined)
        time.sleep(0.3)
    s.close()
    server.wait_for_line("request context ended", stream="stdout", after=seen)


def test_cors_echoes_only_allowed_origins(server):
    for path in ["/health", "/items/a", "/openapi.json"]:
        _, h, _ = call(server, "GET", path, headers={"Origin": ALLOWED_ORIGIN})
        assert h["access-control-allow-origin"] == ALLOWED_ORIGIN
        assert h["access-control-allow-headers"] == "*" and h["access-control-allow-methods"] == "*"
        _, h, _ = call(server, "GET", path, headers={"Origin": "http://evil.example"})
        assert "access-control-allow-origin" not in h
        assert h["access-control-allow-headers"] == "*" and h["access-control-allow-methods"] == "*"
    status, h, _ = call(server, "OPTIONS", "/items", headers={"Origin": ALLOWED_ORIGIN})
    assert status == 405 and not any(k.startswith("access-control") for k in h)
    status, h, _ = call(server, "GET", "/nowhere", headers={"Origin": ALLOWED_ORIGIN})
    assert status == 404 and not any(k.startswith("access-control") for k in h)


def test_health_route_takes_the_prefix_and_only_get(server):
    for path in ["/health", "/healthz"]:
        status, h, data = call(server, "GET", path)
        assert (status, data) == (200, b'{"status":"ok"}')
        assert h["content-type"] == "application/json" and h["cache-control"] == "no-cache"
    assert call(server, "POST", "/health")[0] == 405


def test_documents_list_visible_operations_and_their_schemas(server):
    status, h, data = call(server, "GET", "/openapi.json")
    doc = json.loads(data)
    assert doc["openapi"] == "3.1.0" and doc["info"] == {"title": "Qanto API", "version": "1.2.3"}
    assert "/hidden/thing" not in doc["paths"]
    assert call(server, "GET", "/hidden/thing")[0] == 204
    op = doc["paths"]["/items"]["post"]
    assert op["operationId"] == "createItem" and op["tags"] == ["test"]
    assert set(op["responses"]) == {"201", "400", "default"}
    item = doc["components"]["schemas"]["CreateItem"]
    assert item["required"] == ["name", "count"] and item["additionalProperties"] is False
    assert yaml.safe_load(call(server, "GET", "/openapi.yaml")[2]) == doc
    doc30 = json.loads(call(server, "GET", "/openapi-3.0.json")[2])
    assert doc30["openapi"] == "3.0.3"
    assert yaml.safe_load(call(server, "GET", "/openapi-3.0.yaml")[2]) == doc30
    assert json.loads(call(server, "GET", "/schemas/Item.json")[2])["properties"]["id"] == {"type": "string"}
    status, h, page = call(server, "GET", "/docs")
    assert status == 200 and h["content-type"].startswith("text/html")
    assert b"/openapi.json" in page and not re.search(rb"(src|href)=\"https?:", page)


@pytest.mark.parametrize("path", ["/openapi.json", "/openapi.yaml", "/openapi-3.0.json", "/openapi-3.0.yaml"])
def test_documents_pass_an_openapi_validator(server, tmp_path, path):
    target = tmp_path / path.lstrip("/")
    target.write_bytes(call(server, "GET", path)[2])
    ok, message = openapi_tools.validate(target)
    assert ok, message
