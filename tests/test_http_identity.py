"""Request identity, users and projects on the real agent: the signed
identity header, bearer tokens of the identity provider (a loopback fake of
its key set), callers from another address, POST /users and the project
routes, and the API document with its security schemes."""
import base64
import concurrent.futures
import contextlib
import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid

import pytest

import harness
import netns_http
import openapi_tools

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "fakes"))
import identity_provider  # noqa: E402

DU = "362f1edb-ff6f-4c21-bf9b-35f4cc67fea7"
DO = "69de8ae0-1088-4934-b9ca-b379543ee287"
REMOTE = "10.9.0.1"
PYTHON = "/usr/bin/python3"


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def sign(body, key_file):
    """The agents' signature: Ed25519 over the hex SHA-256 of the body (the
    digest goes through a file: OpenSSL 3.0 signs raw input only from one)."""
    with tempfile.NamedTemporaryFile("w", suffix=".hex") as digest:
        digest.write(hashlib.sha256(body.encode()).hexdigest())
        digest.flush()
        signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", str(key_file), "-rawin", "-in", digest.name],
                                   check=True, capture_output=True).stdout
    assert len(signature) == 64
    return base64.b64encode(signature).decode()


def xid(user, org, node, key_file):
    body = compact({"userId": user, "orgId": org, "nodeId": node})
    return base64.b64encode(body.encode()).decode() + "." + sign(body, key_file)


def token(claims, header=None, key_file=identity_provider.KEY_FILE):
    """A bearer token signed the way the identity provider does (RS256)."""
    signing = b64url(compact(header or {"alg": "RS256", "typ": "JWT"}).encode()) + "." + b64url(compact(claims).encode())
    signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key_file], input=signing.encode(), check=True,
                               capture_output=True).stdout
    return signing + "." + b64url(signature)


def claims(user, expires_in=3600):
    return {"uuid": user, "company_uuid": DO, "sub": "someone@example.test", "exp": int(time.time()) + expires_in}


class Agent:
    """An agent in a network namespace of its own, with the key-set fake
    beside it. A holder process keeps the namespace, so that the agent can be
    stopped and started again in it."""

    def __init__(self, data_dir, processes, env=None):
        self.data_dir = data_dir
        self.processes = processes
        self.holder = harness.Process(["sh", "-c", "echo ready; exec sleep 600"], netns=True)
        processes.append(self.holder)
        self.holder.wait_for_line("ready", stream="stdout")
        self.pid = self.holder.proc.pid
        script = os.path.join(harness.SOURCE_DIR, "tests", "fakes", "identity_provider.py")
        self.idp = harness.Process(self.nsenter() + ["sh", "-c", 'sleep 600 | exec "$0" "$1"', PYTHON, script],
                                   netns=False)
        processes.append(self.idp)
        port = int(self.idp.wait_for_line(r"^PORT \d+", stream="stdout").split()[1])
        self.env = {"QANTO_RUNTIME_DATADIR": str(data_dir), "HOME": str(data_dir),
                    "QANTO_RUNTIME_IDENTITY_PROVIDER_STAGING_ADDRESS": f"http://127.0.0.1:{port}", **(env or {})}
        self.start()
        subprocess.run(self.nsenter() + ["ip", "addr", "add", f"{REMOTE}/32", "dev", "lo"], check=True)
        node = json.loads((data_dir / "nodeInfo.json").read_text())
        self.node_id = node["nodeId"]
        der = base64.b64decode(node["keypair"]["privateKey"])
        self.node_pem = data_dir / "node.pem"
        subprocess.run(["openssl", "pkey", "-inform", "DER", "-out", str(self.node_pem)], input=der, check=True)

    def nsenter(self):
        return ["nsenter", f"--net=/proc/{self.pid}/ns/net"]

    def start(self):
        """Starts the agent (again) in the namespace and waits for its whole start-up."""
        self.proc = harness.Process(self.nsenter() + os.environ.get("QANTO_DEBUG_PREFIX", "").split() + [harness.AGENT],
                                    env=self.env, netns=False)
        self.processes.append(self.proc)
        self.proc.wait_for_line(r"INFO webserver listening address=:3001", timeout=90)
        harness.wait_until_started(self.proc, timeout=90)

    def call(self, method, path, body=None, headers=None, remote=False):
        data = compact(body).encode() if body is not None else None
        headers = dict(headers or {})
        if data is not None:
            headers["Content-Type"] = "application/json"
        if remote:
            return netns_http.request(self.pid, method, path, data, headers, host=REMOTE, source=REMOTE)
        return netns_http.request(self.pid, method, path, data, headers)

    def inside(self, argv, timeout=30):
        """Runs a program in the agent's namespace."""
        return subprocess.run(self.nsenter() + list(argv), capture_output=True, text=True, timeout=timeout)

    def db(self, sql, args=()):
        with sqlite3.connect(str(self.data_dir / "control.sqlite"), timeout=10) as conn:
            return conn.execute(sql, args).fetchall()


@contextlib.contextmanager
def running(installed_template, tmp_path_factory, name, cls=Agent):
    """An agent of class `cls` on a copy of the installed data directory;
    everything it started is stopped on every way out."""
    processes = []
    data = tmp_path_factory.mktemp(name) / "data"
    shutil.copytree(installed_template, data, symlinks=True)
    try:
        yield cls(data, processes)
    finally:
        for p in processes:
            p.stop()


@pytest.fixture(scope="module")
def agent(installed_template, tmp_path_factory):
    with running(installed_template, tmp_path_factory, "identity") as a:
        yield a


def ids(answer):
    return sorted(p["id"] for p in answer.json())


def test_projects_follow_the_identity_or_token(agent):
    user, project = str(uuid.uuid4()), str(uuid.uuid4())
    good = xid(user, DO, agent.node_id, agent.node_pem)
    made = agent.call("POST", "/projects", {"id": project, "name": "P"}, {"x-identity": good})
    assert made.status == 201, made.body
    assert (made.json()["creatorId"], made.json()["orgId"]) == (user, DO)

    part, signature = good.split(".")
    raw = bytearray(base64.b64decode(signature))
    raw[10] ^= 1
    changed = part + "." + base64.b64encode(bytes(raw)).decode()
    default_list = ids(agent.call("GET", "/projects"))
    assert project not in default_list

    other_rsa = agent.data_dir / "other-rsa.pem"
    subprocess.run(["openssl", "genrsa", "-out", str(other_rsa), "2048"], check=True, capture_output=True)
    failed_before = len(agent.proc.lines_matching("Failed token"))
    cases = [
        ("no headers", {}, 200, default_list),
        ("identity of U", {"x-identity": good}, 200, [project]),
        ("a signature byte changed", {"x-identity": changed}, 401, None),
        ("three parts", {"x-identity": "a.b.c"}, 400, None),
        ("token of U", {"Authorization": "Bearer " + token(claims(user))}, 200, [project]),
        ("expired token", {"Authorization": "Bearer " + token(claims(user, -60))}, 200, default_list),
        ("HS256 token", {"Authorization": "Bearer " + token(claims(user), {"alg": "HS256", "typ": "JWT"})}, 200,
         default_list),
        ("token signed by another key", {"Authorization": "Bearer " + token(claims(user), key_file=str(other_rsa))},
         200, default_list),
        ("Bearer alone", {"x-identity": good, "Authorization": "Bearer "}, 200, [project]),
        ("lower-case scheme", {"x-identity": good, "Authorization": "bearer x"}, 200, [project]),
    ]
    for name, headers, status, listed in cases:
        answer = agent.call("GET", "/projects", headers=headers)
        assert answer.status == status, (name, answer.body)
        if listed is not None:
            assert ids(answer) == sorted(listed), name
    assert agent.call("GET", "/projects", headers={"x-identity": changed}).json()["detail"] == \
        "identity signature does not verify"
    bad = agent.call("GET", "/projects", headers={"x-identity": "a.b.c"}).json()
    assert bad["detail"] == "invalid signed data format" and bad["errors"][0]["message"] == "invalid signed data format"
    # The three failing tokens are each logged.
    assert len(agent.proc.lines_matching("Failed token")) - failed_before == 3, agent.proc.lines_matching("Failed")
    assert agent.proc.lines_matching("Failed token.*unexpected signing method: HS256")


def test_callers_from_another_address_need_a_verified_identity_or_token(agent):
    user = str(uuid.uuid4())
    stranger_key = agent.data_dir / "stranger.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(stranger_key)], check=True)
    cases = [
        ("bare", {}, 401),
        ("token", {"Authorization": "Bearer " + token(claims(user))}, 200),
        ("identity of an unknown node", {"x-identity": xid(user, DO, str(uuid.uuid4()), stranger_key)}, 401),
        ("identity of this node", {"x-identity": xid(user, DO, agent.node_id, agent.node_pem)}, 200),
    ]
    for name, headers, status in cases:
        answer = agent.call("GET", "/projects", headers=headers, remote=True)
        assert answer.status == status, (name, answer.body)
    assert agent.call("GET", "/projects", remote=True).json()["detail"] == "authentication required"

    assert agent.call("POST", "/agentapi/shutdown", remote=True).status == 401
    assert agent.proc.proc.poll() is None
    # Plain routes and the peer file store answer as they do on loopback.
    for path in ["/health", "/version", "/storage/find/package/x"]:
        local, remote = agent.call("GET", path), agent.call("GET", path, remote=True)
        assert remote.status == local.status == 200, (path, remote.body)
    assert agent.call("GET", "/version", remote=True).json()["remoteAddr"].startswith(REMOTE + ":")


def test_pages_of_other_sites_stand_as_callers_from_another_address(agent):
    # A page's form post or no-cors fetch reaches the agent without a preflight.
    page = {"Origin": "http://evil.example", "Content-Type": "application/x-www-form-urlencoded"}
    swarm = agent.call("GET", "/version").json()["swarmId"]
    for path in ["/agentapi/shutdown", f"/control/swarms/{swarm}/nodes/{uuid.uuid4()}/approve"]:
        answer = netns_http.request(agent.pid, "POST", path, b"", page)
        assert (answer.status, answer.json()["detail"]) == (401, "authentication required"), path
    assert agent.proc.proc.poll() is None

    user = str(uuid.uuid4())
    cases = [
        ("no origin", {}, 200),
        ("allowed origin", {"Origin": "http://localhost:3001"}, 200),
        ("own origin", {"Origin": "http://127.0.0.1:3001"}, 200),
        ("another site", {"Origin": "http://evil.example"}, 401),
        ("another site's name for this address", {"Origin": "http://evil.example:3001", "Host": "evil.example:3001"},
         401),
        ("another site with a token", {"Origin": "http://evil.example", "Authorization": "Bearer " + token(claims(user))},
         200),
    ]
    for name, headers, status in cases:
        assert agent.call("GET", "/projects", headers=headers).status == status, name


SILENT_KEY_SET_PORT = 18555


@pytest.fixture(scope="module")
def silent_key_set_agent(installed_template, tmp_path_factory):
    """An agent whose key-set address accepts connections and never answers."""
    env = {"QANTO_RUNTIME_IDENTITY_PROVIDER_STAGING_ADDRESS": f"http://127.0.0.1:{SILENT_KEY_SET_PORT}"}
    with running(installed_template, tmp_path_factory, "silent-key-set", lambda d, p: Agent(d, p, env)) as a:
        yield a


@pytest.mark.slow
def test_token_requests_share_one_fetch_of_a_key_set_that_never_answers(silent_key_set_agent):
    a = silent_key_set_agent
    listener = netns_http.listening_socket(a.pid, SILENT_KEY_SET_PORT, host="127.0.0.1")
    bearer = {"Authorization": "Bearer " + token(claims(str(uuid.uuid4())))}

    def timed(_):
        started = time.monotonic()
        answer = netns_http.request(a.pid, "GET", "/projects", None, bearer, timeout=300)
        return answer.status, time.monotonic() - started

    try:
        _, one_fetch = timed(None)
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            answers = list(pool.map(timed, range(6)))
    finally:
        listener.close()
    # Each gets the default local user once the fetch has failed, and none
    # waits for more than about one fetch.
    assert [status for status, _ in answers] == [200] * 6
    assert max(took for _, took in answers) < 3 * one_fetch, (one_fetch, answers)


def test_users_are_got_or_created(agent):
    user = str(uuid.uuid4())
    created = agent.call("POST", "/users", {"id": user, "orgId": ""})
    assert created.status == 201, created.body
    doc = created.json()
    assert doc["ID"] == user and doc["Organization"]["ID"] == DO and doc["Organization"]["Name"]
    assert list(doc) == ["$schema", "ID", "Organization"]
    again = agent.call("POST", "/users", {"id": user, "orgId": DO})
    assert again.status == 200 and again.json()["ID"] == user
    assert agent.db("SELECT count(*) FROM org_user WHERE id = ?", (user,)) == [(1,)]

    other_org, other_user = str(uuid.uuid4()), str(uuid.uuid4())
    agent.db("INSERT INTO organization (id, name, created_at, updated_at) VALUES (?, 'Other', "
             "CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)", (other_org,))
    agent.db("INSERT INTO org_user (id, organization_id) VALUES (?, ?)", (other_user, other_org))
    refused = agent.call("POST", "/users", {"id": other_user, "orgId": ""})
    assert refused.status == 400 and refused.json()["detail"] == "user exists but in different organization"


def test_a_user_of_an_unknown_organisation_is_refused_and_its_id_stays_free(agent):
    user = str(uuid.uuid4())
    refused = agent.call("POST", "/users", {"id": user, "orgId": str(uuid.uuid4())})
    assert refused.status == 400, refused.body
    assert refused.json()["detail"] == "error while trying to create user"
    assert [e["message"] for e in refused.json()["errors"]] == ["organization not found"]
    assert agent.db("SELECT count(*) FROM org_user WHERE id = ?", (user,)) == [(0,)]
    created = agent.call("POST", "/users", {"id": user, "orgId": ""})
    assert created.status == 201, created.body
    assert created.json()["Organization"]["ID"] == DO


def post_at_once(agent, bodies):
    with concurrent.futures.ThreadPoolExecutor(len(bodies)) as pool:
        return list(pool.map(lambda body: agent.call("POST", "/users", body), bodies))


def test_simultaneous_posts_of_a_new_user_answer_it_as_created_or_existing(agent):
    for _ in range(5):
        user = str(uuid.uuid4())
        answers = post_at_once(agent, [{"id": user, "orgId": ""}] * 4)
        assert sorted(a.status for a in answers) == [200, 200, 200, 201], [a.body for a in answers]
        assert all(a.json()["ID"] == user for a in answers)
        assert agent.db("SELECT count(*) FROM org_user WHERE id = ?", (user,)) == [(1,)]

    # Whoever comes second for another organisation is still refused.
    other_org = str(uuid.uuid4())
    agent.db("INSERT INTO organization (id, name, created_at, updated_at) VALUES (?, 'Other', "
             "CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)", (other_org,))
    for _ in range(5):
        user = str(uuid.uuid4())
        answers = post_at_once(agent, [{"id": user, "orgId": ""}, {"id": user, "orgId": other_org}] * 2)
        assert sorted(a.status for a in answers) == [200, 201, 400, 400], [a.body for a in answers]
        assert {a.json()["detail"] for a in answers if a.status == 400} == {"user exists but in different organization"}


def test_projects_are_their_creators(agent):
    user, project = str(uuid.uuid4()), str(uuid.uuid4())
    as_user = {"x-identity": xid(user, DO, agent.node_id, agent.node_pem)}
    made = agent.call("POST", "/projects", {"id": project, "name": "Mine"}, as_user)
    assert made.status == 201 and made.json()["creatorId"] == user and made.json()["orgId"] == DO
    assert project not in ids(agent.call("GET", "/projects"))

    # The default user cannot rename it.
    stolen = agent.call("PATCH", f"/projects/{project}/rename", {"name": "Taken"})
    assert stolen.status == 400, stolen.body
    assert agent.db("SELECT name FROM project WHERE id = ?", (project,)) == [("Mine",)]
    renamed = agent.call("PATCH", f"/projects/{project}/rename", {"name": "Renamed"}, as_user)
    assert renamed.status == 200 and renamed.json()["name"] == "Renamed"

    assert agent.call("DELETE", f"/projects/{uuid.uuid4()}", headers=as_user).status == 204
    assert agent.call("DELETE", f"/projects/{project}", headers=as_user).status == 204
    assert agent.db("SELECT deleted FROM project WHERE id = ?", (project,)) == [(1,)]
    assert project not in ids(agent.call("GET", "/projects", headers=as_user))


def test_start_up_names_both_auto_approvals(agent):
    lines = agent.proc.lines_matching(r"INFO auto-approval ")
    assert any('for="worker pre-registration"' in l and "state=off" in l and
               "variable=QANTO_RUNTIME_CONNECTION_AUTO_APPROVE" in l for l in lines), lines
    assert any('for="agent connections"' in l and "state=off" in l and
               "variable=QANTO_RUNTIME_NODE_AUTO_APPROVE" in l for l in lines), lines


def test_document_lists_users_and_projects_and_passes_both_validators(agent, tmp_path):
    doc = agent.call("GET", "/openapi.json").json()
    assert doc["paths"]["/users"]["post"]["operationId"] == "getOrCreateUser"
    assert set(doc["paths"]["/projects"]) == {"get", "post"}
    assert set(doc["paths"]["/projects/{projectId}"]) == {"delete"}
    schemes = doc["components"]["securitySchemes"]
    assert schemes["identity"] == {**schemes["identity"], "type": "apiKey", "in": "header", "name": "x-identity"}
    assert schemes["bearer"]["scheme"] == "bearer"
    for item in doc["paths"].values():
        for op in item.values():
            assert op["summary"] and {"identity": []} in op["security"], op["operationId"]

    for path in ["/openapi.json", "/openapi-3.0.json"]:
        target = tmp_path / path.lstrip("/")
        target.write_bytes(agent.call("GET", path).body)
        for check in (openapi_tools.validate, openapi_tools.lint):
            ok, report = check(target)
            assert ok, (path, report)
