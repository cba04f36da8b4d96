"""Publishing a canvas version to the real agent through its environment
route, as another agent does: the packages its element nodes need are
fetched from the sender (a storage fake on loopback) when nobody offers
them, imported when the catalogue does not know their element, and the
project, canvas and version are made once."""
import base64
import io
import json
import os
import sys
import uuid
import zipfile

import pytest

import harness
import netns_http
import runner_harness
from test_http_identity import DO, DU, Agent, xid
from test_http_running import E, FIXTURES, element_node

# The sender's storage routes, which also play the element registry's.
SENDER_PORT = 18131


def variant(element, version="1.0.0"):
    return str(uuid.uuid5(uuid.NAMESPACE_DNS, f"{element}:{version}"))


def package(element, name):
    """The e1 fixture as the package of another element."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        for file in ("main.py", "requirements.txt", "setup.py"):
            z.write(os.path.join(FIXTURES, "e1", file), file)
        with open(os.path.join(FIXTURES, "e1", "publish.json")) as f:
            publish = json.load(f)
        publish.update(id=element, displayName=name)
        z.writestr("publish.json", json.dumps(publish))
    return buffer.getvalue()


@pytest.fixture(scope="module")
def agent(installed_template, tmp_path_factory):
    processes = []
    root = tmp_path_factory.mktemp("publish")
    data = runner_harness.installing_data_dir(installed_template, root / "data")
    zip_path = root / "e1.zip"
    zip_path.write_bytes(package(E, "E1"))
    try:
        a = Agent(data, processes, env={"QANTO_RUNTIME_DISABLE_ELEMENT_RUNTIME": "1",
                                        "QANTO_RUNTIME_REGISTRY_ADDRESS": f"http://127.0.0.1:{SENDER_PORT}"})
        a.swarm = a.call("GET", "/version").json()["swarmId"]
        a.local = a.db("select id from cluster where is_local = 1")[0][0]
        a.me = {"x-identity": xid(DU, DO, a.node_id, a.node_pem)}
        imported = a.call("POST", "/admin/elements/import", {"arch": "any", "os": "any", "path": str(zip_path)})
        assert imported.status == 204, imported.body
        yield a
    finally:
        for p in processes:
            p.stop()


@pytest.fixture(scope="module")
def sender(agent):
    """The storage fake on loopback in the agent's namespace."""
    script = os.path.join(harness.SOURCE_DIR, "tests", "fakes", "storage_peer.py")
    fake = harness.Process(agent.nsenter() + ["sh", "-c", 'sleep 600 | exec "$0" "$1" --port "$2"', sys.executable,
                                              script, str(SENDER_PORT)], netns=False)
    agent.processes.append(fake)
    fake.wait_for_line(r"^PORT \d+", stream="stdout")

    class Sender:
        address = f"http://127.0.0.1:{SENDER_PORT}"

        def control(self, path, spec):
            answer = netns_http.request(agent.pid, "POST", path, body=json.dumps(spec), port=SENDER_PORT)
            assert answer.status == 200, answer.body

        def serve(self, variant_id, content):
            self.control("/__fake/respond", {"method": "GET", "path": f"/storage/fetch/package/{variant_id}",
                                             "status": 200, "b64": base64.b64encode(content).decode()})

        def offer(self, variant_id, provider):
            self.control("/__fake/respond", {"method": "GET", "path": f"/storage/find/package/{variant_id}",
                                             "status": 200, "body": {"success": True, "providers": [provider]}})

        def fetches(self):
            got = netns_http.request(agent.pid, "GET", "/__fake/requests", port=SENDER_PORT).json()
            return [r["path"] for r in got if r["path"].startswith("/storage/fetch/")]

    return Sender()


def publish_body(agent, remote, project, version, nodes, name="pub"):
    return {"canvasVersionId": version, "remoteAddress": remote, "projectId": project, "name": name,
            "properties": {"nodes": nodes, "edges": []}, "frameMethod": "lossless"}


def publish(agent, canvas, body):
    return agent.call("POST", f"/environment/clusters/{agent.local}/canvases/{canvas}/publish", body, agent.me)


def catalogue(agent, element):
    return agent.db("select e.name, e.is_org_accessible, e.is_public_accessible, e.user_id, v.version, v.is_draft, "
                    "x.arch, x.os from element e join element_version v on v.element_id = e.id "
                    "join element_version_variant x on x.element_id = e.id and x.version = v.version where e.id = ?",
        (element,))


def packages(agent):
    return sorted(os.listdir(agent.data_dir / "elements" / "packages"))


def test_a_canvas_of_known_elements_is_published_once(agent, sender):
    project, c, v = (str(uuid.uuid4()) for _ in range(3))
    body = publish_body(agent, "http://127.0.0.1:3001", project, v, [element_node("n1")])
    published = publish(agent, c, body)
    assert (published.status, published.body) == (201, b""), published.body
    projects = agent.call("GET", "/projects", headers=agent.me).json()
    assert [p["name"] for p in projects if p["id"] == project] == ["pub"]
    versions = agent.call("GET", f"/projects/{project}/canvases/{c}/versions", headers=agent.me).json()
    assert [x["versionId"] for x in versions] == [v]
    assert agent.db("select latest_version_id, creator_id, org_id from canvas where id = ?", (c,)) == [(v, DU, DO)]

    rows = agent.db("select count(*) from canvas_version")
    again = publish(agent, c, dict(body, name="other"))
    assert again.status == 201, again.body
    assert agent.db("select count(*) from canvas_version") == rows
    assert agent.db("select name from canvas_version where id = ?", (v,)) == [("pub",)]

    # Packages come only from the caller.
    elsewhere = publish(agent, str(uuid.uuid4()), dict(body, remoteAddress="http://10.1.2.3:3001"))
    assert (elsewhere.status, elsewhere.json()["detail"]) == (400, "remote address does not match the caller")


def test_a_canvas_or_project_deleted_here_is_brought_back_by_a_publish(agent, sender):
    project, c, v1, v2 = (str(uuid.uuid4()) for _ in range(4))
    assert publish(agent, c, publish_body(agent, "http://127.0.0.1:3001", project, v1, [])).status == 201
    assert agent.call("DELETE", f"/projects/{project}/canvases/{c}", headers=agent.me).status == 204
    again = publish(agent, c, publish_body(agent, "http://127.0.0.1:3001", project, v2, [], name="second"))
    assert again.status == 201, again.body
    versions = agent.call("GET", f"/projects/{project}/canvases/{c}/versions", headers=agent.me)
    assert versions.status == 200, versions.body
    assert [x["versionId"] for x in versions.json()] == [v2, v1]
    assert agent.db("select deleted, latest_version_id from canvas where id = ?", (c,)) == [(0, v2)]

    assert agent.call("DELETE", f"/projects/{project}", headers=agent.me).status == 204
    other, v3 = str(uuid.uuid4()), str(uuid.uuid4())
    into = publish(agent, other, publish_body(agent, "http://127.0.0.1:3001", project, v3, []))
    assert into.status == 201, into.body
    projects = agent.call("GET", "/projects", headers=agent.me).json()
    assert [p["id"] for p in projects if p["id"] == project] == [project]
    versions = agent.call("GET", f"/projects/{project}/canvases/{other}/versions", headers=agent.me).json()
    assert [x["versionId"] for x in versions] == [v3]


def test_missing_packages_are_fetched_from_the_sender_and_imported(agent, sender):
    e2 = str(uuid.uuid4())
    sender.serve(variant(e2), package(e2, "E2"))
    node = element_node("n1")
    node["data"]["element"]["elementId"] = e2
    project, c, v = (str(uuid.uuid4()) for _ in range(3))
    published = publish(agent, c, publish_body(agent, sender.address, project, v, [node]))
    assert published.status == 201, published.body
    assert f"{variant(e2)}.zip" in packages(agent)
    assert catalogue(agent, e2) == [("E2", 1, 1, DU, "1.0.0", 0, "any", "any")]
    assert sender.fetches().count(f"/storage/fetch/package/{variant(e2)}") == 1


def test_a_package_of_another_element_is_refused_and_deleted(agent, sender):
    asked, named = str(uuid.uuid4()), str(uuid.uuid4())
    sender.serve(variant(asked), package(named, "E4"))
    node = element_node("n1")
    node["data"]["element"]["elementId"] = asked
    before = packages(agent)
    refused = publish(agent, str(uuid.uuid4()), publish_body(agent, sender.address, str(uuid.uuid4()),
                                                              str(uuid.uuid4()), [node]))
    assert refused.status == 400
    assert refused.json()["detail"] == (f"failed to fetch package - variantID: {variant(asked)}, "
                                        f"error: package is of variant {variant(named)}")
    assert packages(agent) == before
    assert catalogue(agent, asked) == [] and catalogue(agent, named) == []
    assert agent.db("select count(*) from element where id in (?, ?)", (asked, named)) == [(0,)]


def test_a_package_that_a_node_offers_is_left_to_it(agent, sender):
    e3 = str(uuid.uuid4())
    provider = {"swarmId": agent.swarm, "nodeId": str(uuid.uuid4()), "publicKey": "k", "requestId": str(uuid.uuid4())}
    sender.offer(variant(e3), provider)
    sender.serve(variant(e3), package(e3, "E3"))
    node = element_node("n1")
    node["data"]["element"]["elementId"] = e3
    published = publish(agent, str(uuid.uuid4()), publish_body(agent, sender.address, str(uuid.uuid4()),
                                                                str(uuid.uuid4()), [node]))
    assert published.status == 201, published.body
    assert f"/storage/fetch/package/{variant(e3)}" not in sender.fetches()
    assert catalogue(agent, e3) == []
