"""The element catalogue's administration routes on the real agent with its
real installer: package imports, element, version and variant creation,
access rules, development imports of element folders, the registry sync
while the registry cannot be reached, a restart, and the API document."""
import json
import os
import shutil
import uuid
import zipfile

import pytest

import openapi_tools
import runner_harness
from test_http_control import other_org_user
from test_http_identity import Agent, DO, DU, xid

FIXTURES = os.path.join(os.path.dirname(__file__), "fixtures", "elements")
E = "0f0e0d0c-0b0a-4909-8807-060504030201"
V1 = str(uuid.uuid5(uuid.NAMESPACE_DNS, f"{E}:1.0.0"))
OPS = ["getElements", "createElement", "getElementVersions", "createElementVersion", "getElementVersionDetails",
       "getElementVariants", "createElementVariant", "importElement", "importDevElement", "syncRegistry"]


@pytest.fixture(scope="module")
def setup(installed_template, tmp_path_factory):
    processes = []
    root = tmp_path_factory.mktemp("elements")
    data = runner_harness.installing_data_dir(installed_template, root / "data")
    zip_path = root / "e1.zip"
    with zipfile.ZipFile(zip_path, "w") as z:
        for name in ("publish.json", "main.py", "requirements.txt", "setup.py"):
            z.write(os.path.join(FIXTURES, "e1", name), name)
    holder = {"agent": Agent(data, processes)}
    try:
        yield holder, root, zip_path, processes
    finally:
        for p in processes:
            p.stop()


@pytest.fixture
def agent(setup):
    return setup[0]["agent"]


def detail(answer):
    return answer.json()["detail"]


def listed(agent, element_id):
    found = [e for e in agent.call("GET", "/admin/elements").json() if e["id"] == element_id]
    return found[0] if found else None


def test_import_records_the_package_once(agent, setup):
    zip_path = str(setup[2])
    body = {"arch": "any", "os": "any", "path": zip_path}
    answer = agent.call("POST", "/admin/elements/import", body)
    assert answer.status == 204, answer.body
    e = listed(agent, E)
    assert (e["name"], e["latestVersion"], e["orgAccessible"], e["publicAccessible"]) == ("E1", "1.0.0", True, True)
    variants = agent.call("GET", f"/admin/elements/{E}/versions/1.0.0/variants").json()
    assert [{k: v[k] for k in ("id", "type", "arch", "os", "path")} for v in variants] == \
        [{"id": V1, "type": "native", "arch": "any", "os": "any", "path": ""}]
    assert (agent.data_dir / "elements" / "packages" / f"{V1}.zip").exists()
    fetched = agent.call("GET", f"/storage/fetch/package/{V1}")
    assert fetched.status == 200 and fetched.body == setup[2].read_bytes()

    again = agent.call("POST", "/admin/elements/import", body)
    assert (again.status, detail(again)) == (400, "cannot import variant: variant already exists for OS and Arch")
    other_arch = agent.call("POST", "/admin/elements/import", {**body, "arch": "arm64"})
    assert other_arch.status == 400 and "UNIQUE" in detail(other_arch).upper()
    moved = agent.call("POST", "/admin/elements/import", {**body, "overrideVersion": "2.0.0"})
    assert (moved.status, detail(moved)) == (400, "cannot import variant: override does not match the package")
    assert agent.db("select count(*) from element_version where element_id = ? and version = '2.0.0'", (E,)) == [(0,)]
    assert agent.db("select count(*) from element_version_variant where element_id = ?", (E,)) == [(1,)]


def test_created_elements_and_their_rules(agent):
    flags = {"isTraining": False, "isInference": False, "orgAccess": False, "publicAccess": False}
    both = agent.call("POST", "/admin/elements", {**flags, "name": "both", "isTraining": True, "isInference": True})
    assert (both.status, detail(both)) == (400, "cannot create new element")
    forced = "{ABCDEF01-2345-6789-ABCD-EF0123456789}"
    made = agent.call("POST", "/admin/elements", {**flags, "name": "forced", "id": forced, "parentElementId": ""})
    assert made.status == 200, made.body
    assert made.json()["id"] == "abcdef01-2345-6789-abcd-ef0123456789"
    assert agent.db("select parent_element_id from element where id = ?", (made.json()["id"],)) == [(None,)]
    # An element without versions stays out of the list, which still works.
    assert listed(agent, made.json()["id"]) is None
    assert listed(agent, E) is not None

    version = {"version": "1.2.0", "frameworkVersion": "", "draft": False, "inputs": [], "outputs": [],
               "settings": [], "description": "d"}
    created = agent.call("POST", f"/admin/elements/{made.json()['id']}/versions", version)
    assert created.status == 204, created.body
    bad = agent.call("POST", f"/admin/elements/{made.json()['id']}/versions", {**version, "version": "1.0.0-beta"})
    assert bad.status == 400 and detail(bad).startswith("cannot parse version: ")
    assert listed(agent, made.json()["id"])["latestVersion"] == "1.2.0"

    details = agent.call("GET", f"/admin/elements/{E}/versions/1.0.0").json()
    assert (details["hasImage"], details["hasNative"], details["variantCount"]) == (False, True, 1)
    image = agent.call("POST", f"/admin/elements/{E}/versions/1.0.0/variants",
                       {"type": "image", "arch": "arm64", "os": "linux", "path": "registry/e1:1"})
    assert image.status == 204, image.body
    unknown = agent.call("POST", f"/admin/elements/{E}/versions/1.0.0/variants",
                         {"type": "wasm", "arch": "any", "os": "any", "path": ""})
    assert detail(unknown) == "cannot use unsupported variant type: wasm"
    assert agent.call("GET", f"/admin/elements/{E}/versions/9.9.9/variants").json() == []


def test_other_organisations_and_unknown_users_are_refused(agent):
    other_org, other_user = str(uuid.uuid4()), str(uuid.uuid4())
    agent.db("insert into organization (id, name) values (?, 'other')", (other_org,))
    agent.db("insert into org_user (id, organization_id) values (?, ?)", (other_user, other_org))
    as_other = {"x-identity": xid(other_user, other_org, agent.node_id, agent.node_pem)}
    refused = agent.call("GET", f"/admin/elements/{E}/versions", headers=as_other)
    assert (refused.status, detail(refused)) == (400, "cannot update as user is not part of organization")
    # Public elements stay readable.
    assert agent.call("GET", f"/admin/elements/{E}/versions/1.0.0", headers=as_other).status == 200

    nobody = str(uuid.uuid4())
    unknown = agent.call("GET", f"/admin/elements/{E}/versions",
                         headers={"x-identity": xid(nobody, DO, agent.node_id, agent.node_pem)})
    assert (unknown.status, detail(unknown)) == (400, f"cannot get user: no user {nobody}")
    assert agent.call("GET", f"/admin/elements/{E}/versions").json()[0]["version"] == "1.0.0"


def test_dev_import_installs_drafts_and_refreshes_them(agent, setup):
    root = setup[1]
    folder = root / "dev"
    shutil.copytree(os.path.join(FIXTURES, "e1"), folder)
    publish = json.loads((folder / "publish.json").read_text())
    dev_id = str(uuid.uuid4())
    publish.update({"id": dev_id, "version": "0.1.0", "displayName": "Dev"})
    (folder / "publish.json").write_text(json.dumps(publish))
    for _ in range(2):
        answer = agent.call("POST", "/admin/elements/dev-import", {"path": str(folder)})
        assert answer.status == 200, (answer.body, agent.proc.output()[-3000:])
        assert {k: v for k, v in answer.json().items() if k != "$schema"} == {"elementId": dev_id, "versionId": "0.1.0",
                                 "variantId": str(uuid.uuid5(uuid.NAMESPACE_DNS, f"{dev_id}:0.1.0")),
                                 "subElements": None}
        assert agent.db("select is_draft, dev_node_id from element_version where element_id = ?", (dev_id,)) == \
            [(1, agent.node_id)]
        assert agent.db("select count(*) from element_version_variant where element_id = ?", (dev_id,)) == [(1,)]

    # A published version is not replaced.
    publish.update({"id": E, "version": "1.0.0"})
    (folder / "publish.json").write_text(json.dumps(publish))
    refused = agent.call("POST", "/admin/elements/dev-import", {"path": str(folder)})
    assert (refused.status, detail(refused)) == (400, "cannot refresh element")

    pair_folder = root / "pair"
    shutil.copytree(os.path.join(FIXTURES, "pair"), pair_folder)
    pair = agent.call("POST", "/admin/elements/dev-import", {"path": str(pair_folder)})
    assert pair.status == 200, pair.body
    doc = pair.json()
    assert (doc["elementId"], doc["versionId"], doc["variantId"]) == ("", "", "")
    assert [(s["elementId"], s["versionId"], s["subElements"]) for s in doc["subElements"]] == [
        ("1a1a1a1a-0000-4000-8000-000000000002", "1.0.0", None),
        ("1a1a1a1a-0000-4000-8000-000000000003", "2.1.0", None)]


def test_imports_into_an_element_of_another_organisation_are_refused(agent, setup):
    root = setup[1]
    owned = str(uuid.uuid4())
    publish = json.loads(open(os.path.join(FIXTURES, "e1", "publish.json")).read())
    publish.update({"id": owned, "version": "0.1.0", "displayName": "Owned", "name": "owned"})

    def dev_folder(name):
        folder = root / name
        shutil.copytree(os.path.join(FIXTURES, "e1"), folder)
        (folder / "publish.json").write_text(json.dumps(publish))
        return folder

    mine = agent.call("POST", "/admin/elements/dev-import", {"path": str(dev_folder("owned"))})
    assert mine.status == 200, mine.body

    def stored():
        return (agent.db("select version, is_draft from element_version where element_id = ?", (owned,)),
                agent.db("select id, path from element_version_variant where element_id = ?", (owned,)))

    before = stored()
    zip_path = root / "owned-2.zip"
    with zipfile.ZipFile(zip_path, "w") as z:
        z.writestr("publish.json", json.dumps({**publish, "version": "2.0.0"}))
        for name in ("main.py", "requirements.txt", "setup.py"):
            z.write(os.path.join(FIXTURES, "e1", name), name)
    package = {"arch": "any", "os": "any", "path": str(zip_path)}
    for path, body in (("/admin/elements/dev-import", {"path": str(dev_folder("theirs"))}),
                       ("/admin/elements/import", package)):
        refused = agent.call("POST", path, body, headers=other_org_user(agent))
        assert (refused.status, detail(refused)) == (400, "cannot update as user is not part of organization"), path
        assert stored() == before, path
    # The element's own organisation still adds to it.
    assert agent.call("POST", "/admin/elements/import", package).status == 204
    assert sorted(v for v, _ in stored()[0]) == ["0.1.0", "2.0.0"]


def test_an_id_not_in_canonical_form_is_refused_before_anything_is_stored(agent, setup):
    # The package's variant ID and files follow its publish file's ID text.
    root = setup[1]
    upper = str(uuid.uuid4()).upper()
    publish = json.loads(open(os.path.join(FIXTURES, "e1", "publish.json")).read())
    publish.update({"id": upper, "displayName": "Upper", "name": "upper"})
    zip_path = root / "upper.zip"
    with zipfile.ZipFile(zip_path, "w") as z:
        z.writestr("publish.json", json.dumps(publish))
        for name in ("main.py", "requirements.txt", "setup.py"):
            z.write(os.path.join(FIXTURES, "e1", name), name)
    folder = root / "upper"
    shutil.copytree(os.path.join(FIXTURES, "e1"), folder)
    (folder / "publish.json").write_text(json.dumps({**publish, "version": "0.1.0"}))
    for path, body in (("/admin/elements/import", {"arch": "any", "os": "any", "path": str(zip_path)}),
                       ("/admin/elements/dev-import", {"path": str(folder)})):
        for _ in range(2):
            answer = agent.call("POST", path, body)
            assert (answer.status, detail(answer)) == \
                (400, f"cannot import element: id {upper} is not in its canonical form {upper.lower()}"), path
    for table, column in (("element", "id"), ("element_version", "element_id"),
                          ("element_version_variant", "element_id")):
        assert agent.db(f"select count(*) from {table} where lower({column}) = ?", (upper.lower(),)) == [(0,)]
    assert not (agent.data_dir / "elements" / "packages" / f"{uuid.uuid5(uuid.NAMESPACE_DNS, upper + ':1.0.0')}.zip").exists()


def test_sync_before_the_registry_answers_only_logs(agent):
    # The element service holds the registry service, which has no client
    # while the registry cannot be reached.
    assert agent.call("POST", "/admin/elements/sync").status == 204
    agent.proc.wait_for_line(r"cannot sync elements.*unable to get cache data: registry not connected", timeout=10)


def test_document_lists_the_element_operations(agent, tmp_path):
    ops, ok, report = openapi_tools.tagged_operations_and_validity(agent, "element", tmp_path)
    assert sorted(ops) == sorted(OPS)
    assert ok, report


def test_restart_serves_the_same_catalogue(setup):
    holder, _, _, processes = setup
    before = holder["agent"].call("GET", "/admin/elements").json()
    variants = holder["agent"].call("GET", f"/admin/elements/{E}/versions/1.0.0/variants").json()
    for p in list(processes):
        p.stop()
    processes.clear()
    holder["agent"] = Agent(holder["agent"].data_dir, processes)
    after = holder["agent"].call("GET", "/admin/elements").json()
    key = lambda e: e["id"]  # noqa: E731
    assert sorted(after, key=key) == sorted(before, key=key)
    again = holder["agent"].call("GET", f"/admin/elements/{E}/versions/1.0.0/variants").json()
    assert sorted(again, key=lambda v: v["id"]) == sorted(variants, key=lambda v: v["id"])
