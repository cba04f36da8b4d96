"""HTTP requests to a program that runs in a network namespace of its own.

The request runs on a thread that has joined the program's network namespace
(setns affects only the calling thread), so the test itself stays outside.
"""
import ctypes
import http.client
import os
import socket
import threading

_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000


class Answer:
    def __init__(self, status, headers, body, local_addr):
        self.status = status
        self.headers = headers  # list of (name, value) in order
        self.body = body
        self.local_addr = local_addr  # (host, port) of the client's socket

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        import json
        return json.loads(self.body)


def in_netns(pid, fn, *args):
    """Runs fn(*args) on a thread inside the network namespace of pid."""
    result = {}

    def run():
        try:
            fd = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
            try:
                if _libc.setns(fd, _CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, "setns: " + os.strerror(err))
            finally:
                os.close(fd)
            result["value"] = fn(*args)
        except BaseException as e:  # handed to the caller
            result["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


def _request(method, path, body, headers, port, host, timeout, source=None):
    conn = http.client.HTTPConnection(host, port, timeout=timeout, source_address=(source, 0) if source else None)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        local = conn.sock.getsockname()
        r = conn.getresponse()
        return Answer(r.status, r.getheaders(), r.read(), local)
    finally:
        conn.close()


def request(pid, method, path, body=None, headers=None, port=3001, host="127.0.0.1", timeout=20, source=None):
    """`source`: the client's own address (one that the namespace holds)."""
    return in_netns(pid, _request, method, path, body, headers, port, host, timeout, source)


def at_once(pid, method, path, count, port=3001, host="127.0.0.1", timeout=20):
    """Sends `count` bodiless requests so that they arrive together: each is
    written but its last byte, then the last bytes go out one right after
    another. Their answers, in order."""

    def run():
        head = f"{method} {path} HTTP/1.1\r\nHost: {host}:{port}\r\nContent-Length: 0\r\n\r\n".encode()
        socks = [socket.create_connection((host, port), timeout=timeout) for _ in range(count)]
        try:
            for s in socks:
                s.sendall(head[:-1])
            for s in socks:
                s.sendall(head[-1:])
            answers = []
            for s in socks:
                r = http.client.HTTPResponse(s)
                r.begin()
                answers.append(Answer(r.status, r.getheaders(), r.read(), s.getsockname()))
            return answers
        finally:
            for s in socks:
                s.close()

    return in_netns(pid, run)


def listening_socket(pid, port, host="0.0.0.0"):
    """A socket listening on port inside the namespace of pid (kept by the caller)."""

    def make():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
        s.listen()
        return s

    return in_netns(pid, make)


def read_to_end(s):
    """Reads a raw socket until the peer closes or resets it."""
    out = b""
    while True:
        try:
            part = s.recv(65536)
        except ConnectionResetError:
            break
        if not part:
            break
        out += part
    return out
