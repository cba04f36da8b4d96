"""The local package proxy of a running agent, with loopback fakes of the
public index, its file host and the maker's registry inside the agent's
network namespace."""
import gzip
import http.server
import os
import socket
import subprocess
import threading
import time

import pytest

import harness
import netns_http

INDEX_PORT, FILES_PORT, REGISTRY_PORT = 18101, 18102, 18103
FILES = f"http://127.0.0.1:{FILES_PORT}"
REGISTRY_BASE = "/api/projects/7/pypi/"
PROXY_ENV = {
    "QANTO_RUNTIME_PYPI_INDEX_ADDRESS": f"http://127.0.0.1:{INDEX_PORT}",
    "QANTO_RUNTIME_PYPI_FILES_ADDRESS": FILES,
    "QANTO_RUNTIME_PACKAGE_REGISTRY_ADDRESS": f"http://127.0.0.1:{REGISTRY_PORT}{REGISTRY_BASE}",
}

INDEX_PAGE = (f'<html><body><a href="{FILES}/packages/ab/cd/numpy-1.0-py3-none-any.whl#sha256=00">numpy</a>\n'
              f'<a href="{FILES}/packages/ef/numpy-1.1.tar.gz">numpy</a></body></html>\n')


class Upstream:
    """A loopback fake upstream in the agent's namespace: records requests,
    answers each path from a table."""

    def __init__(self, pid, port, answers):
        self.requests = []
        self.answers = answers
        sock = netns_http.listening_socket(pid, port, host="127.0.0.1")
        upstream = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                upstream.requests.append((self.path, dict(self.headers.items())))
                status, headers, body = upstream.answers.get(self.path, (404, {}, b"not here"))
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler, bind_and_activate=False)
        self.server.socket.close()
        self.server.socket = sock
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def wait_for_proxy(p, timeout=60):
    """Waits until the proxy accepts connections: its start line comes
    before it listens."""
    p.wait_for_line(r"Starting PyPI proxy server", timeout=timeout)

    def accepts():
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", 3003)) == 0:
                    return True
            threading.Event().wait(0.05)
        return False

    assert netns_http.in_netns(p.proc.pid, accepts), "the proxy did not listen on 3003"


@pytest.fixture(scope="module")
def proxied(tmp_path_factory):
    data = tmp_path_factory.mktemp("proxy") / "data"
    harness.prepare_data_dir(data)
    p = harness.start_agent(data, env=PROXY_ENV)
    try:
        wait_for_proxy(p)
        pid = p.proc.pid
        ups = {
            "index": Upstream(pid, INDEX_PORT, {
                "/simple/numpy/": (200, {"Content-Encoding": "gzip", "Content-Type": "text/html"},
                                   gzip.compress(INDEX_PAGE.encode())),
                "/simple/plain/": (200, {"Content-Type": "text/html"}, INDEX_PAGE.encode()),
                "/simple/Numpy": (301, {"Location": "/simple/numpy/"}, b""),
            }),
            "files": Upstream(pid, FILES_PORT, {
                "/packages/ab/cd/numpy-1.0-py3-none-any.whl": (200, {"Content-Type": "application/zip"},
                                                               bytes(range(256)) * 64),
            }),
            "registry": Upstream(pid, REGISTRY_PORT, {
                REGISTRY_BASE + "simple/corvane/": (200, {"Content-Type": "text/html"}, INDEX_PAGE.encode()),
            }),
        }
        yield p, ups
        for u in ups.values():
            u.close()
    finally:
        p.stop()


def get(p, path, headers=None):
    return netns_http.request(p.proc.pid, "GET", path, headers=headers, port=3003)


def test_index_page_arrives_decoded_with_links_back_to_the_proxy(proxied):
    p, ups = proxied
    answer = get(p, "/simple/numpy/", {"Accept-Encoding": "gzip", "X-Forwarded-For": "10.9.9.9"})
    assert answer.status == 200
    assert answer.header("Content-Encoding") == ""
    assert int(answer.header("Content-Length")) == len(answer.body)
    text = answer.body.decode()
    assert "http://localhost:3003/packages/ab/cd/numpy-1.0-py3-none-any.whl#sha256=00" in text
    assert "http://localhost:3003/packages/ef/numpy-1.1.tar.gz" in text
    assert FILES not in text
    path, headers = ups["index"].requests[-1]
    assert path == "/simple/numpy/"
    assert headers["Host"] == f"127.0.0.1:{INDEX_PORT}"
    assert not any(k.lower().startswith("x-forwarded-") or k.lower() == "forwarded" for k in headers)
    assert p.lines_matching(r"Proxying simple request.*/simple/numpy/")

    # A page that came uncompressed is rewritten the same way.
    plain = get(p, "/simple/plain/")
    assert plain.status == 200 and "http://localhost:3003/packages/" in plain.body.decode()
    assert int(plain.header("Content-Length")) == len(plain.body)


def test_redirect_of_the_index_reaches_the_client(proxied):
    p, _ = proxied
    answer = get(p, "/simple/Numpy")
    assert answer.status == 301
    assert answer.header("Location") == "/simple/numpy/"


def test_second_sdk_goes_to_the_registry_unrewritten(proxied):
    p, ups = proxied
    answer = get(p, "/simple/corvane/")
    assert answer.status == 200
    assert answer.body.decode() == INDEX_PAGE
    assert ups["registry"].requests[-1][0] == REGISTRY_BASE + "simple/corvane/"
    assert p.lines_matching(r"Proxying corvane request")


def test_package_files_pass_through_the_file_host(proxied):
    p, ups = proxied
    answer = get(p, "/packages/ab/cd/numpy-1.0-py3-none-any.whl")
    assert answer.status == 200
    assert answer.body == bytes(range(256)) * 64
    assert ups["files"].requests[-1][0] == "/packages/ab/cd/numpy-1.0-py3-none-any.whl"
    assert p.lines_matching(r"Proxying file request")


def test_unreachable_upstream_is_a_bad_gateway(tmp_path):
    data = tmp_path / "data"
    harness.prepare_data_dir(data)
    p = harness.start_agent(data, env=PROXY_ENV)
    try:
        wait_for_proxy(p)
        assert get(p, "/simple/numpy/").status == 502
    finally:
        p.stop()


def ip(*args, netns_pid=None):
    argv = ["ip", *args]
    if netns_pid is not None:
        argv = ["nsenter", f"--net=/proc/{netns_pid}/ns/net", *argv]
    subprocess.run(argv, check=True, capture_output=True)


@pytest.mark.skipif(os.geteuid() != 0, reason="veth pairs need root")
def test_proxy_is_not_reachable_from_another_namespace(proxied):
    p, _ = proxied
    agent_pid = p.proc.pid
    other = subprocess.Popen(["unshare", "-n", "sleep", "600"])
    try:
        # unshare execs sleep in the new namespace; wait until it has.
        for _ in range(100):
            if os.readlink(f"/proc/{other.pid}/ns/net") != os.readlink("/proc/self/ns/net"):
                break
            threading.Event().wait(0.05)
        ip("link", "add", "pxa", "type", "veth", "peer", "name", "pxb", "netns", str(other.pid), netns_pid=agent_pid)
        ip("addr", "add", "10.203.0.1/24", "dev", "pxa", netns_pid=agent_pid)
        ip("link", "set", "pxa", "up", netns_pid=agent_pid)
        ip("addr", "add", "10.203.0.2/24", "dev", "pxb", netns_pid=other.pid)
        ip("link", "set", "pxb", "up", netns_pid=other.pid)
        # Another port of the agent's namespace is reachable over the pair...
        keep = netns_http.listening_socket(agent_pid, 18999, host="0.0.0.0")

        def connect(port):
            s = socket.socket()
            s.settimeout(5)
            try:
                return s.connect_ex(("10.203.0.1", port))
            finally:
                s.close()

        assert netns_http.in_netns(other.pid, connect, 18999) == 0
        keep.close()
        # ...the proxy is not: it listens on loopback only.
        assert netns_http.in_netns(other.pid, connect, 3003) != 0
        assert get(p, "/simple/plain/").status == 200
    finally:
        other.kill()
        other.wait()
