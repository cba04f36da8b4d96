"""The element registry connection and catalogue sync on the real agent in a
namespace of its own, its registry address naming the registry fake there:
"registry-status" while the registry cannot be reached, the legacy sync
over the JSON lists, the payload sync (a payload written by dump_catalogue)
with elements already local and a version that does not split, bad
payloads, the sync route as another user, and the sync switched off."""
import base64
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

import harness
import netns_http
from test_http_identity import DO, DU, PYTHON, compact, xid

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "fakes"))
from control_server import signature_valid  # noqa: E402

FAKE = os.path.join(harness.SOURCE_DIR, "tests", "fakes", "element_registry.py")
REGISTRY_PORT = 4600
UNUSED_PORT = 4601
OTHER_ORG = "5d7c8b9a-0000-4000-8000-00000000000a"
OTHER_USER = "5d7c8b9a-0000-4000-8000-00000000000b"
U = "5d7c8b9a-0000-4000-8000-00000000000c"

# Local before any sync: L (the default organisation's, 1.0.0 with one
# variant) and P (private to another organisation).
L = "0a000000-0000-4000-8000-000000000001"
P = "0a000000-0000-4000-8000-000000000002"
# Only in the registry.
A = "0b000000-0000-4000-8000-000000000001"
B = "0b000000-0000-4000-8000-000000000002"
C = "0b000000-0000-4000-8000-000000000003"
N = "0b000000-0000-4000-8000-000000000004"
CLASH = "0b000000-0000-4000-8000-000000000005"

SETTINGS = [{"name": "threshold", "default": 0.5, "options": [1, "two", None, True, {"nested": ["x", 3]}],
             "meta": {"label": "", "visible": False}}]


def element(eid, name, latest="", org=DO, user=DU, org_access=True, public=False):
    return {"id": eid, "name": name, "userId": user, "organizationId": org, "orgAccessible": org_access,
            "publicAccessible": public, "isTraining": False, "isInference": True, "parentElementId": None,
            "latestVersion": latest}


def version(text, draft=False, settings=None, description="d"):
    return {"version": text, "isDraft": draft, "inputs": [{"name": "in", "contentType": "image/jpeg"}],
            "outputs": [], "settings": settings or [], "created_at": "2024-05-01T10:00:00.5Z",
            "updated_at": "2024-05-02T10:00:00+02:00", "variantCount": 7, "devNodeId": None,
            "frameworkVersion": "0.3.0", "description": description}


def variant(vid, eid, text):
    return {"id": vid, "elementId": eid, "version": text, "type": "image", "arch": "any",
            "path": f"registry/{vid}:1", "os": "any"}


class Node:
    """The agent in a namespace of its own, the registry fake (when given
    its options) beside it on REGISTRY_PORT."""

    def __init__(self, data_dir, processes, fake_args=None, env=None, registry_port=REGISTRY_PORT):
        self.data_dir = data_dir
        self.processes = processes
        self.holder = harness.Process(["sh", "-c", "echo ready; exec sleep 900"], netns=True)
        processes.append(self.holder)
        self.holder.wait_for_line("ready", stream="stdout")
        self.pid = self.holder.proc.pid
        node = json.loads((data_dir / "nodeInfo.json").read_text())
        self.node_id = node["nodeId"]
        self.public_key = node["keypair"]["publicKey"]
        self.node_pem = data_dir / "node.pem"
        subprocess.run(["openssl", "pkey", "-inform", "DER", "-out", str(self.node_pem)],
                       input=base64.b64decode(node["keypair"]["privateKey"]), check=True)
        if fake_args is not None:
            self.fake = harness.Process(self.nsenter() + ["sh", "-c", 'sleep 900 | exec "$0" "$@"', PYTHON, FAKE,
                                                          "--port", str(REGISTRY_PORT), *fake_args], netns=False)
            processes.append(self.fake)
            self.fake.wait_for_line(r"^PORT \d+", stream="stdout")
        self.registry_port = registry_port
        self.proc = None
        self.start(env)

    def nsenter(self):
        return ["nsenter", f"--net=/proc/{self.pid}/ns/net"]

    def start(self, env=None):
        self.proc = harness.Process(self.nsenter() + [harness.AGENT], env={
            "QANTO_RUNTIME_DATADIR": str(self.data_dir), "HOME": str(self.data_dir),
            "QANTO_RUNTIME_REGISTRY_ADDRESS": f"http://127.0.0.1:{self.registry_port}", **(env or {})}, netns=False)
        self.processes.append(self.proc)
        harness.wait_until_started(self.proc, timeout=90)

    def stop(self):
        self.proc.signal(signal.SIGTERM)
        assert self.proc.wait(timeout=30) == 0, self.proc.output()[-3000:]

    def call(self, method, path, body=None, headers=None):
        data = compact(body).encode() if body is not None else None
        headers = dict(headers or {})
        if data is not None:
            headers["Content-Type"] = "application/json"
        return netns_http.request(self.pid, method, path, data, headers)

    def as_user(self, user):
        return {"x-identity": xid(user, DO, self.node_id, self.node_pem)}

    def fake_call(self, method, path, body=b""):
        return netns_http.request(self.pid, method, path, body, {}, port=REGISTRY_PORT)

    def requests(self):
        return self.fake_call("GET", "/__fake/requests").json()

    def retained(self, pattern, timeout=60):
        """The retained "registry-status" payload once it matches `pattern`."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            done = subprocess.run(self.nsenter() + ["mosquitto_sub", "-V", "mqttv311", "-t", "registry-status",
                                                    "-C", "1", "-W", "2", "--retained-only"],
                                  capture_output=True, text=True)
            last = done.stdout.rstrip("\n")
            if last and re.search(pattern, last):
                return last
            time.sleep(0.2)
        raise AssertionError(f"registry-status never matched {pattern!r}; last {last!r}\n" + self.proc.output())

    def listed(self):
        """GET /admin/elements as {id: latestVersion}."""
        answer = self.call("GET", "/admin/elements")
        assert answer.status == 200, answer.body
        return {e["id"]: e["latestVersion"] for e in (answer.json() or [])}

    def versions(self, eid):
        answer = self.call("GET", f"/admin/elements/{eid}/versions")
        assert answer.status == 200, answer.body
        return {v["version"]: v for v in (answer.json() or [])}

    def variants(self, eid, text):
        answer = self.call("GET", f"/admin/elements/{eid}/versions/{text}/variants")
        assert answer.status == 200, answer.body
        return sorted(v["id"] for v in (answer.json() or []))

    def catalogue(self):
        """Every stored element, version and variant, from the database."""
        import sqlite3
        with sqlite3.connect(str(self.data_dir / "control.sqlite"), timeout=10) as conn:
            return {table: sorted(conn.execute(sql).fetchall()) for table, sql in [
                ("element", "select id, name, organization_id from element"),
                ("version", "select element_id, version, is_draft, description from element_version"),
                ("variant", "select id, element_id, version from element_version_variant")]}


@pytest.fixture(scope="module")
def template(installed_template, tmp_path_factory):
    """The installed data directory with L (1.0.0 and variant l1) and P made
    through the routes, P then moved to another organisation, and user U."""
    processes = []
    data = tmp_path_factory.mktemp("registry") / "data"
    shutil.copytree(installed_template, data, symlinks=True)
    try:
        node = Node(data, processes, registry_port=UNUSED_PORT)
        flags = {"isTraining": False, "isInference": True, "orgAccess": True, "publicAccess": False}
        for eid, name in ((L, "local"), (P, "private")):
            made = node.call("POST", "/admin/elements", {**flags, "name": name, "id": eid})
            assert made.status == 200, made.body
        made = node.call("POST", f"/admin/elements/{L}/versions",
                         {"version": "1.0.0", "frameworkVersion": "0.3.0", "draft": False, "inputs": [],
                          "outputs": [], "settings": [], "description": "local"})
        assert made.status == 204, made.body
        made = node.call("POST", f"/admin/elements/{L}/versions/1.0.0/variants",
                         {"type": "image", "arch": "any", "os": "any", "path": "registry/l1:1"})
        assert made.status == 204, made.body
        node.stop()
    finally:
        for p in processes:
            p.stop()
    import sqlite3
    with sqlite3.connect(str(data / "control.sqlite")) as conn:
        conn.execute("insert into organization (id, name) values (?, 'other')", (OTHER_ORG,))
        conn.execute("insert into org_user (id, organization_id) values (?, ?)", (OTHER_USER, OTHER_ORG))
        conn.execute("insert into org_user (id, organization_id) values (?, ?)", (U, DO))
        conn.execute("update element set organization_id = ?, user_id = ?, is_org_accessible = 0, "
                     "is_public_accessible = 0 where id = ?", (OTHER_ORG, OTHER_USER, P))
    return data


@pytest.fixture
def data_dir(template, tmp_path):
    data = tmp_path / "data"
    shutil.copytree(template, data, symlinks=True)
    return data


def write_catalogue(tmp_path, catalogue, name="catalogue.json"):
    path = tmp_path / name
    path.write_text(json.dumps(catalogue))
    return path


def dump(tmp_path, catalogue):
    """The payload of `catalogue`, written by dump_catalogue."""
    source = write_catalogue(tmp_path, catalogue, "payload.json")
    target = tmp_path / "payload.bin"
    done = subprocess.run([harness.program("tests", "dump_catalogue"), str(source), str(target)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return target


def local_variant(template):
    """The ID of L's one variant, made by the template."""
    import sqlite3
    with sqlite3.connect(str(template / "control.sqlite"), timeout=10) as conn:
        ((vid,),) = conn.execute("select id from element_version_variant where element_id = ?", (L,)).fetchall()
    return vid


def logged(node, pattern, count, timeout=20):
    """The agent's log lines matching `pattern`, once there are `count`."""
    deadline = time.monotonic() + timeout
    while True:
        lines = node.proc.lines_matching(pattern)
        if len(lines) >= count or time.monotonic() > deadline:
            assert len(lines) == count, (pattern, lines)
            return lines
        time.sleep(0.1)


def syncs(node):
    return [r for r in node.requests() if r["path"] == "/elements/sync"]


def test_an_unreachable_registry_leaves_connecting(data_dir, processes):
    node = Node(data_dir, processes, registry_port=UNUSED_PORT)
    assert node.retained(".") == '{"status":"connecting"}'
    assert node.call("GET", "/health").status == 200
    assert set(node.listed()) == {L}


def test_legacy_sync_walks_the_lists_when_the_registry_has_no_sync(template, data_dir, processes, tmp_path):
    catalogue = {
        "elements": [element(A, "alpha", "1.2.0"), element(B, "beta-el", "0.1.0", org=OTHER_ORG, user=OTHER_USER,
                                                           org_access=False, public=True),
                     element(L, "local", "2.0.0")],
        "versions": {A: [version("1.0.0"), version("1.2.0", settings=SETTINGS)], B: [version("0.1.0")],
                     L: [version("1.0.0", description="registry"), version("2.0.0")]},
        "variants": [variant("a1", A, "1.0.0"), variant("a2", A, "1.2.0"), variant("b1", B, "0.1.0"),
                     variant("l2", L, "2.0.0")],
    }
    node = Node(data_dir, processes, ["--no-sync", "--catalogue", str(write_catalogue(tmp_path, catalogue)),
                                      "--public-key", harness_public_key(data_dir)])
    node.proc.wait_for_line("Registry sync not found, using legacy sync")
    assert node.retained("synced") == '{"status":"synced"}'
    assert node.listed() == {A: "1.2.0", B: "0.1.0", L: "2.0.0"}
    assert node.versions(A)["1.2.0"]["settings"] == SETTINGS
    assert node.variants(A, "1.2.0") == ["a2"]
    assert ("b1", B, "0.1.0") in node.catalogue()["variant"]
    # Nothing local changes: L's 1.0.0 keeps its own description and variant.
    assert node.versions(L)["1.0.0"]["description"] == "local"
    assert node.variants(L, "1.0.0") == [local_variant(template)]
    assert node.variants(L, "2.0.0") == ["l2"]

    (sync,) = syncs(node)
    assert sync["method"] == "POST" and sync["headers"]["x-user-id"] == DU
    assert signature_valid(sync, node.public_key)
    paths = [r["path"] for r in node.requests() if r["method"] == "GET"]
    assert "/elements" in paths and f"/elements/{A}/versions/1.2.0/variants" in paths
    assert all(r["headers"].get("x-user-id") == DU for r in node.requests() if r["path"] != "/health")


def harness_public_key(data_dir):
    return json.loads((data_dir / "nodeInfo.json").read_text())["keypair"]["publicKey"]


def test_legacy_sync_stops_at_an_element_it_cannot_create(data_dir, processes, tmp_path):
    catalogue = {
        "elements": [element(A, "alpha", "1.0.0"), element(P, "private-registry", "1.0.0"),
                     element(C, "gamma", "1.0.0")],
        "versions": {A: [version("1.0.0")], P: [version("1.0.0")], C: [version("1.0.0")]},
        "variants": [variant("a1", A, "1.0.0"), variant("p1", P, "1.0.0"), variant("c1", C, "1.0.0")],
    }
    node = Node(data_dir, processes, ["--no-sync", "--catalogue", str(write_catalogue(tmp_path, catalogue))])
    node.retained("synced")
    (line,) = logged(node, "cannot sync elements", 1)
    assert f"cannot create element id: {P}, error: " in line, line
    assert node.listed() == {L: "1.0.0", A: "1.0.0"}
    stored = node.catalogue()
    assert [e[0] for e in stored["element"]] == sorted([L, P, A])
    assert (P, "private", OTHER_ORG) in stored["element"]
    assert [v[:2] for v in stored["version"]] == sorted([(L, "1.0.0"), (A, "1.0.0")])


def test_payload_sync_adds_only_what_is_missing(template, data_dir, processes, tmp_path):
    catalogue = {
        "elements": [element(L, "renamed"), element(N, "new-one"), element(CLASH, "local")],
        "versions": {L: [version("1.0.0", description="registry"), version("2.0.0", settings=SETTINGS),
                         version("1.0.0-beta")],
                     N: [version("0.1.0", draft=True), version("1.0.0")],
                     CLASH: [version("1.0.0")]},
        "variants": [variant("l1-new", L, "1.0.0"), variant("l2", L, "2.0.0"), variant("beta1", L, "1.0.0-beta"),
                     variant("n1", N, "1.0.0"), variant("clash1", CLASH, "1.0.0")],
    }
    payload = dump(tmp_path, catalogue)
    node = Node(data_dir, processes, ["--payload", str(payload), "--public-key", harness_public_key(data_dir)])
    assert node.retained("synced") == '{"status":"synced"}'
    assert not node.proc.lines_matching("cannot sync elements"), node.proc.output()[-3000:]

    assert node.listed() == {L: "2.0.0", N: "1.0.0"}
    versions = node.versions(L)
    assert sorted(versions) == ["1.0.0", "2.0.0"]
    assert versions["1.0.0"]["description"] == "local"
    assert versions["2.0.0"]["settings"] == SETTINGS
    # Counts come from the stored variants, not the payload's 7.
    assert versions["2.0.0"]["variantCount"] == 1
    assert node.variants(L, "1.0.0") == sorted([local_variant(template), "l1-new"])
    assert node.variants(L, "2.0.0") == ["l2"]
    n_versions = node.versions(N)
    assert (n_versions["0.1.0"]["isDraft"], n_versions["1.0.0"]["isDraft"]) == (True, False)
    assert n_versions["1.0.0"]["inputs"] == [{"name": "in", "contentType": "image/jpeg"}]
    stored = node.catalogue()
    assert (L, "local", DO) in stored["element"]
    assert CLASH not in [e[0] for e in stored["element"]]
    assert not [v for v in stored["version"] if v[1] == "1.0.0-beta" or v[0] == CLASH]
    assert not [v for v in stored["variant"] if v[0] in ("beta1", "clash1")]
    (sync,) = syncs(node)
    assert sync["headers"]["x-user-id"] == DU and signature_valid(sync, node.public_key)

    # The sync route, as user U.
    node.fake_call("POST", "/__fake/reset")
    answer = node.call("POST", "/admin/elements/sync", headers=node.as_user(U))
    assert answer.status == 204, answer.body
    (sync,) = syncs(node)
    assert sync["headers"]["x-user-id"] == U and signature_valid(sync, node.public_key)
    assert node.catalogue() == stored

    # A restart with the sync switched off: the same catalogue, and the
    # registry asked for nothing but its health, also by the route.
    node.stop()
    node.fake_call("POST", "/__fake/reset")
    node.start({"QANTO_RUNTIME_DISABLE_REGISTRY_SYNC": "true"})
    logged(node, "Registry sync disabled", 1)
    assert node.call("POST", "/admin/elements/sync").status == 204
    logged(node, "Registry sync disabled", 2)
    assert node.listed() == {L: "2.0.0", N: "1.0.0"}
    assert node.catalogue() == stored
    assert {(r["method"], r["path"]) for r in node.requests()} == {("GET", "/health")}


def test_bad_payloads_add_nothing(data_dir, processes, tmp_path):
    good = dump(tmp_path, {"elements": [element(N, "new-one")], "versions": {N: [version("1.0.0")]},
                           "variants": [variant("n1", N, "1.0.0")]}).read_bytes()
    bad = tmp_path / "bad.bin"
    bad.write_bytes(b"\x01\x7e")
    node = Node(data_dir, processes, ["--payload", str(bad)])
    node.retained("synced")
    before = node.catalogue()
    prefix = "cannot sync registry: unable to deserialize cache: cannot decode sync response, error: "
    cases = [("bad bytes", None, "unknown type id 63"),
             ("truncated", good[:-5], "length past the end of the stream"),
             # The first message claims more bytes than the stream holds.
             ("length past the end", b"\xff\xff\x03" + good[1:], "length past the end of the stream")]
    for count, (name, payload, reason) in enumerate(cases, start=1):
        if payload is not None:
            assert node.fake_call("POST", "/__fake/payload", payload).status == 200
            assert node.call("POST", "/admin/elements/sync").status == 204
        lines = logged(node, "cannot sync elements", count)
        assert prefix in lines[-1] and reason in lines[-1], (name, lines[-1])
        assert node.catalogue() == before, name
    assert node.listed() == {L: "1.0.0"}
