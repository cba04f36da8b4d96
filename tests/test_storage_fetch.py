"""The storage routes of a running agent: the files placed in its data
directory before start are catalogued and served, the provider index answers
track and find, and IDs that could name another path are refused."""
import json
import os
import re
import uuid

import pytest

import harness
import netns_http


PACKAGES = {
    "3f0c2a8e-6c1e-4e47-9a57-0d5c3b1e2f10": os.urandom(300_000),
    "b7d3f1c2-0000-4a4a-8b8b-123456789abc": b"PK\x03\x04" + os.urandom(1000),
}
ARTIFACT = ("42", os.urandom(5000))


@pytest.fixture
def storage_agent(agent, installed_data_dir):
    data = installed_data_dir
    packages = data / "elements" / "packages"
    packages.mkdir(parents=True, exist_ok=True)
    for pid, content in PACKAGES.items():
        (packages / f"{pid}.zip").write_bytes(content)
    (packages / "notes.txt").write_text("not a package")
    artifacts = data / "artifacts"
    artifacts.mkdir(parents=True, exist_ok=True)
    (artifacts / f"artifact-{ARTIFACT[0]}.zip").write_bytes(ARTIFACT[1])
    # Something outside the store that must never be served.
    (data / "nodeInfo.zip").write_bytes(b"SECRET BYTES")
    p = agent(data_dir=data)
    p.wait_for_line(r"INFO webserver listening", timeout=90)
    p.wait_for_line(r"INFO Packages updated", timeout=90)
    return p


def get(p, path):
    return netns_http.request(p.proc.pid, "GET", path)


def detail(answer):
    return json.loads(answer.body)["detail"]


def test_packages_placed_before_start_are_counted_and_served(storage_agent):
    line = storage_agent.lines_matching(r"INFO Packages updated")[0]
    assert re.search(r"\btotal=3\b", line), line
    for pid, content in PACKAGES.items():
        r = get(storage_agent, f"/storage/fetch/package/{pid}")
        assert r.status == 200
        assert r.header("Content-Type") == "application/octet-stream"
        assert r.body == content
    r = get(storage_agent, f"/storage/fetch/artifact/{ARTIFACT[0]}")
    assert (r.status, r.header("Content-Type"), r.body) == (200, "application/octet-stream", ARTIFACT[1])


def test_unknown_files_and_type_words_are_refused(storage_agent):
    r = get(storage_agent, "/storage/fetch/package/no-such-id")
    assert r.status == 400
    assert detail(r) == "cannot find package as we dont provide it: no-such-id"
    r = get(storage_agent, "/storage/fetch/artifact/7")
    assert (r.status, detail(r)) == (400, "cannot find artifact as we dont provide it: 7")
    r = get(storage_agent, "/storage/fetch/image/x")
    assert (r.status, detail(r)) == (400, "cannot find file of type image only package is supported")


@pytest.mark.parametrize("path", [
    "/storage/fetch/package/..%2F..%2FnodeInfo",
    "/storage/fetch/artifact/..%2F..%2FnodeInfo",
    "/storage/fetch/package/..%2Fpackages%2F3f0c2a8e-6c1e-4e47-9a57-0d5c3b1e2f10",
    "/storage/fetch/package/.hidden",
])
def test_ids_that_name_another_path_are_refused(storage_agent, path):
    r = get(storage_agent, path)
    assert r.status == 400
    assert b"SECRET BYTES" not in r.body
    assert detail(r).startswith("invalid "), r.body


def test_track_then_find_keeps_the_first_identity(storage_agent):
    pid = storage_agent.proc.pid
    r = get(storage_agent, "/storage/find/package/p1")
    assert r.status == 200
    assert (r.json()["success"], r.json()["providers"]) == (False, [])

    first = {"swarmId": "s1", "nodeId": "node-x", "publicKey": "key-1", "requestId": str(uuid.uuid4())}
    r = netns_http.request(pid, "POST", "/storage/track/package/p1", body=json.dumps(first))
    assert (r.status, r.body) == (204, b"")
    second = dict(first, swarmId="s2", publicKey="key-2", requestId=str(uuid.uuid4()))
    assert netns_http.request(pid, "POST", "/storage/track/package/p1", body=json.dumps(second)).status == 204

    found = get(storage_agent, "/storage/find/package/p1").json()
    assert found["success"] is True
    assert found["providers"] == [first]
    assert get(storage_agent, "/storage/find/artifact/p1").json()["providers"] == []


def test_serving_leaves_no_file_open(storage_agent):
    pid = storage_agent.proc.pid
    pid0 = next(iter(PACKAGES))

    def open_packages():
        n = 0
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                n += os.readlink(f"/proc/{pid}/fd/{fd}").endswith(".zip")
            except OSError:
                pass
        return n

    for _ in range(30):
        assert get(storage_agent, f"/storage/fetch/package/{pid0}").status == 200
    assert open_packages() == 0
