"""The builder's command line, run as an element developer runs it: help and
parse errors, packaging element folders, the data directory it cannot find,
imports into the real agent of the same data directory and into the fake
control server, installs from the data directory's packages, and publish
files generated with the stand-in SDK from a local wheel folder."""
import base64
import hashlib
import json
import os
import shutil
import signal
import subprocess
import uuid
import zipfile

import pytest
from cryptography.hazmat.primitives import serialization

import harness
import netns_http
import runner_harness
from test_http_identity import DU, Agent

BUILDER = harness.program("agent", "cmd", "builder", "qanto-builder")
FIXTURES = os.path.join(os.path.dirname(__file__), "fixtures", "elements")
E = "0f0e0d0c-0b0a-4909-8807-060504030201"
V1 = str(uuid.uuid5(uuid.NAMESPACE_DNS, f"{E}:1.0.0"))
PAIR_SUBS = [str(uuid.uuid5(uuid.NAMESPACE_DNS, "1a1a1a1a-0000-4000-8000-000000000002:1.0.0")),
             str(uuid.uuid5(uuid.NAMESPACE_DNS, "1a1a1a1a-0000-4000-8000-000000000003:2.1.0"))]
COMMANDS = [("package", "Package an element"),
            ("import", "Import an element (api needs to be running)"),
            ("dev-import", "Import an element in place from source (api needs to be running)"),
            ("version", "Show version"),
            ("install", "Install a downloaded element package"),
            ("generate", "Generate a publish.json for an element")]


def builder(args, data_dir=None, cwd=None, env=None, prefix=(), timeout=300):
    """Runs the builder to its end; data_dir None leaves the data directory
    setting out."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("QANTO_RUNTIME_")}
    if data_dir is not None:
        full_env.update({"QANTO_RUNTIME_DATADIR": str(data_dir), "HOME": str(data_dir)})
    full_env.update(env or {})
    full_env = {k: v for k, v in full_env.items() if v is not None}
    return subprocess.run(list(prefix) + [BUILDER, *map(str, args)], cwd=cwd, env=full_env, capture_output=True,
                          text=True, timeout=timeout)


def own_netns():
    """A prefix that runs the builder in a network namespace of its own, where
    nothing listens."""
    return harness.in_own_netns([])


def copy_fixture(name, target):
    shutil.copytree(os.path.join(FIXTURES, name), target)
    return target


@pytest.mark.parametrize("args, status, stdout_has, stderr_has", [
    (["version"], 0, ["Version: 0.1.0", "Commit: ", "Build time: "], []),
    (["--help"], 0, [f"{name}  " for name, _ in COMMANDS] + [text for _, text in COMMANDS], []),
    (["package", "--help"], 0, ["element-path", "Path to the element to package", "--path",
                                "Path for build directory"], []),
    (["install", "-h"], 0, ["variant-id", "VariantID to install"], []),
    (["generate", "--help"], 0, ["Path to the folder to generate the publish.json", "Path for build directory"], []),
    (["dev-import", "--help"], 0, ["Path to the folder containing the element's publish.json"], []),
    (["package"], 1, [], ["qanto-builder: error: element-path is required"]),
    (["import"], 1, [], ["qanto-builder: error: import-path is required"]),
    (["unpack", "x"], 1, [], ["qanto-builder: error: The following arguments were not expected: ", "unpack"]),
    ([], 1, [], ["qanto-builder: error: expected one of package, import, dev-import, version, install, generate"]),
    (["install", "a", "b"], 1, [], ["qanto-builder: error: "]),
    (["version", "--path", "x"], 1, [], ["qanto-builder: error: "]),
])
def test_help_version_and_parse_errors(tmp_path, args, status, stdout_has, stderr_has):
    r = builder(args, data_dir=tmp_path / "data")
    assert r.returncode == status, (r.stdout, r.stderr)
    for text in stdout_has:
        assert text in r.stdout, r.stdout
    for text in stderr_has:
        assert text in r.stderr, r.stderr
    if args == ["version"]:
        assert len(r.stdout.splitlines()) == 3
    if args == ["--help"]:
        # The commands in their order.
        places = [r.stdout.index(f"{name}  ") for name, _ in COMMANDS]
        assert places == sorted(places)
    if status == 1:
        # A parse error ends before the data directory is looked up.
        assert not (tmp_path / "data").exists()


def zip_names(path):
    with zipfile.ZipFile(path) as z:
        return sorted(z.namelist())


def test_package_names_each_zip_after_its_variant(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    e1 = copy_fixture("e1", tmp_path / "e1")
    data = tmp_path / "data"

    # Into the working folder, named after the variant ID.
    r = builder(["package", e1], data_dir=data, cwd=work)
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(work)) == [f"{V1}.zip"]
    assert f"element packaged successfully variantID={V1}" in r.stderr
    assert zip_names(work / f"{V1}.zip") == ["main.py", "publish.json", "requirements.txt", "setup.py"]

    # Into --path, relative to the working folder.
    (work / "out").mkdir()
    r = builder(["package", e1, "--path", "out"], data_dir=data, cwd=work)
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(work / "out")) == [f"{V1}.zip"]

    # One zip per sub-element; the whole element gets none.
    pair = copy_fixture("pair", tmp_path / "pair")
    r = builder(["package", pair, "--path", tmp_path / "pair-out"], data_dir=data, cwd=work)
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(tmp_path / "pair-out")) == sorted(f"{v}.zip" for v in PAIR_SUBS)


def test_package_skips_a_folder_without_publish_file_and_fails_on_a_broken_one(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    plain = tmp_path / "plain"
    plain.mkdir()
    (plain / "main.py").write_text("pass\n")
    r = builder(["package", plain], data_dir=tmp_path / "data", cwd=work)
    assert r.returncode == 0, r.stderr
    assert f"WARN file not found, but continuing path={plain}" in r.stderr
    assert os.listdir(work) == []

    broken = copy_fixture("e1", tmp_path / "broken")
    (broken / "publish.json").write_text("{not json")
    r = builder(["package", broken], data_dir=tmp_path / "data", cwd=work)
    assert r.returncode == 1
    assert "qanto-builder: error: unable to read publish.json in element path: " in r.stderr
    assert os.listdir(work) == []


def test_without_a_data_directory_nothing_runs_and_the_status_is_zero(tmp_path):
    # No data directory setting, no HOME, and a user the password database
    # does not know: the home directory is unknown.
    no_user = ["setpriv", "--reuid=54321", "--regid=54321", "--clear-groups"]
    for args in (["version"], ["package", copy_fixture("e1", tmp_path / "e1")]):
        r = builder(args, cwd=tmp_path, env={"HOME": None}, prefix=no_user)
        assert r.returncode == 0, r.stderr
        assert "ERROR cannot get default path" in r.stderr
        assert r.stdout == ""
    assert not (tmp_path / f"{V1}.zip").exists()


# The real agent of the same data directory, in a namespace of its own.

@pytest.fixture(scope="module")
def agent_setup(installed_template, tmp_path_factory):
    processes = []
    root = tmp_path_factory.mktemp("builder")
    data = runner_harness.installing_data_dir(installed_template, root / "data")
    try:
        yield Agent(data, processes), root
    finally:
        for p in processes:
            p.stop()


def in_netns_of(pid):
    return ["nsenter", f"--net=/proc/{pid}/ns/net"]


def packaged_e1(root, data):
    """e1 packed by the builder, renamed as a developer might keep it."""
    out = root / "packed"
    r = builder(["package", copy_fixture("e1", root / "e1"), "--path", out], data_dir=data)
    assert r.returncode == 0, r.stderr
    return (out / f"{V1}.zip").rename(root / "e1.zip")


def test_import_and_dev_import_reach_the_agent(agent_setup):
    agent, root = agent_setup
    zip_path = packaged_e1(root, agent.data_dir)
    r = builder(["import", zip_path], data_dir=agent.data_dir, prefix=in_netns_of(agent.pid))
    assert r.returncode == 0, r.stderr
    assert "connected to api" in r.stderr
    assert [e["name"] for e in agent.call("GET", "/admin/elements").json() if e["id"] == E] == ["E1"]
    assert (agent.data_dir / "elements" / "packages" / f"{V1}.zip").exists()

    folder = copy_fixture("e1", root / "dev")
    publish = json.loads((folder / "publish.json").read_text())
    dev_id = str(uuid.uuid4())
    publish.update({"id": dev_id, "name": "e_dev", "displayName": "Dev", "version": "0.1.0"})
    (folder / "publish.json").write_text(json.dumps(publish))
    r = builder(["dev-import", folder], data_dir=agent.data_dir, prefix=in_netns_of(agent.pid))
    assert r.returncode == 0, r.stderr
    versions = agent.call("GET", f"/admin/elements/{dev_id}/versions").json()
    assert [(v["version"], v["isDraft"], v["devNodeId"]) for v in versions] == [("0.1.0", True, agent.node_id)]
    variants = agent.call("GET", f"/admin/elements/{dev_id}/versions/0.1.0/variants").json()
    assert [v["path"] for v in variants] == [str(folder)]

    # Paths relative to where the builder runs, not to the agent's working folder.
    r = builder(["import", zip_path.name], cwd=zip_path.parent, data_dir=agent.data_dir,
                prefix=in_netns_of(agent.pid))
    # Read, and refused only as a second import of the same variant.
    assert r.returncode == 1 and "variant already exists" in r.stderr and f"Path:{zip_path}" in r.stderr, r.stderr
    publish.update({"version": "0.2.0"})
    (folder / "publish.json").write_text(json.dumps(publish))
    r = builder(["dev-import", "."], cwd=folder, data_dir=agent.data_dir, prefix=in_netns_of(agent.pid))
    assert r.returncode == 0, r.stderr
    variants = agent.call("GET", f"/admin/elements/{dev_id}/versions/0.2.0/variants").json()
    assert [v["path"] for v in variants] == [str(folder)]

    # The agent refuses what its route refuses; the builder says why.
    r = builder(["import", root / "missing.zip"], data_dir=agent.data_dir, prefix=in_netns_of(agent.pid))
    assert r.returncode == 1
    assert "qanto-builder: error: cannot import element: " in r.stderr


def test_install_sets_up_the_package_of_the_data_directory(agent_setup):
    agent, root = agent_setup
    if not (agent.data_dir / "elements" / "packages" / f"{V1}.zip").exists():
        r = builder(["import", packaged_e1(root, agent.data_dir)], data_dir=agent.data_dir,
                    prefix=in_netns_of(agent.pid))
        assert r.returncode == 0, r.stderr
    r = builder(["install", V1], data_dir=agent.data_dir, prefix=in_netns_of(agent.pid))
    assert r.returncode == 0, r.stderr
    for line in ("Python setup status=init", "Python setup status=success", "Valid Python install found and/or setup",
                 f"package installed variantID={V1}"):
        assert line in r.stderr, r.stderr
    # The running agent holds the package proxy's port: only logged.
    assert "Error starting PyPI proxy server" in r.stderr
    variant = agent.data_dir / "elements" / "elements" / V1
    assert (variant / ".venv" / "bin" / "python3").exists()
    assert not (variant / ".fail").exists()

    unknown = str(uuid.uuid4())
    r = builder(["install", unknown], data_dir=agent.data_dir, prefix=in_netns_of(agent.pid))
    assert r.returncode == 1
    assert "qanto-builder: error: cannot install package: element does not exist" in r.stderr
    assert not (agent.data_dir / "elements" / "elements" / unknown).exists()


# The fake control server, alone in a namespace of its own.

@pytest.fixture
def fake_server(installed_data_dir, processes):
    holder = harness.Process(["sh", "-c", "echo ready; exec sleep 600"], netns=True)
    processes.append(holder)
    holder.wait_for_line("ready", stream="stdout")
    pid = holder.proc.pid
    script = os.path.join(harness.SOURCE_DIR, "tests", "fakes", "control_server.py")
    fake = harness.Process(in_netns_of(pid) + ["sh", "-c", 'sleep 600 | exec "$0" "$1"', "/usr/bin/python3", script],
                           netns=False)
    processes.append(fake)
    port = int(fake.wait_for_line(r"^PORT \d+", stream="stdout").split()[1])
    info = json.loads((installed_data_dir / "agentInfo.json").read_text())
    info["connections"] = [{"organizationId": "69de8ae0-1088-4934-b9ca-b379543ee287",
                            "serverAddress": f"http://127.0.0.1:{port}",
                            "brokerAddress": "mqtt://127.0.0.1:1883", "friendlyName": "fake"}]
    (installed_data_dir / "agentInfo.json").write_text(json.dumps(info))

    class Fake:
        data_dir = installed_data_dir
        prefix = in_netns_of(pid)

        def call(self, method, path, body=None):
            data = json.dumps(body).encode() if body is not None else None
            return netns_http.request(pid, method, path, data, {"Content-Type": "application/json"}, port=port)

        def requests(self):
            return [r for r in self.call("GET", "/__fake/requests").json() if r["path"] != "/health"]

    return Fake()


def verifies(record, data_dir):
    node = json.loads((data_dir / "nodeInfo.json").read_text())
    key = serialization.load_der_public_key(base64.b64decode(node["keypair"]["publicKey"]))
    digest = hashlib.sha256(base64.b64decode(record["body_b64"])).hexdigest().encode()
    key.verify(base64.b64decode(record["headers"]["x-signature"]), digest)  # raises when it does not verify
    return True


def test_import_falls_back_to_the_registry_path_and_dev_import_does_not(fake_server):
    fake_server.call("POST", "/__fake/respond", {"method": "POST", "path": "/admin/elements/import", "status": 404,
                                                 "body": {"error": "not found"}})
    r = builder(["import", "/tmp/e1.zip"], data_dir=fake_server.data_dir, prefix=fake_server.prefix)
    assert r.returncode == 0, r.stderr
    first, second = fake_server.requests()
    assert [(first["method"], first["path"]), (second["method"], second["path"])] == [
        ("POST", "/admin/elements/import"), ("POST", "/elements/import")]
    for record in (first, second):
        assert json.loads(record["body"]) == {"arch": "any", "os": "any", "path": "/tmp/e1.zip"}
        assert record["headers"]["x-user-id"] == DU
        assert verifies(record, fake_server.data_dir)

    fake_server.call("POST", "/__fake/reset")
    fake_server.call("POST", "/__fake/respond", {"method": "POST", "path": "/admin/elements/dev-import",
                                                 "status": 404, "body": {"error": "not found"}})
    r = builder(["dev-import", "/src/element"], data_dir=fake_server.data_dir, prefix=fake_server.prefix)
    assert r.returncode == 1
    assert "qanto-builder: error: cannot import element: " in r.stderr
    [only] = fake_server.requests()
    assert (only["path"], json.loads(only["body"])) == ("/admin/elements/dev-import", {"path": "/src/element"})
    assert verifies(only, fake_server.data_dir)


def test_a_refusing_server_is_the_commands_error(fake_server):
    # A control server elsewhere does not know this node's caller.
    fake_server.call("POST", "/__fake/respond", {"method": "POST", "path": "/admin/elements/import", "status": 401,
                                                 "body": {"title": "Unauthorized", "status": 401}})
    r = builder(["import", "/tmp/e1.zip"], data_dir=fake_server.data_dir, prefix=fake_server.prefix)
    assert r.returncode == 1
    [line] = [l for l in r.stderr.splitlines() if l.startswith("qanto-builder: error: ")]
    assert line.startswith("qanto-builder: error: cannot import element: cannot post request: ")
    assert "Unauthorized" in line
    assert [q["path"] for q in fake_server.requests()] == ["/admin/elements/import"]


def test_no_server_listening_ends_after_the_health_tries(installed_data_dir):
    r = builder(["import", "/tmp/e1.zip"], data_dir=installed_data_dir, prefix=own_netns())
    assert r.returncode == 1
    assert "Waiting for connection to api" in r.stderr
    assert "connected to api" not in r.stderr


# Publish files from the stand-in SDK, installed from the pinned wheels.

ELEMENT_MODULE = '''
from qanto_element_sdk.element import Element


class Threshold(Element):
    element_id = "3c3c3c3c-0000-4000-8000-000000000001"
    version = "1.2.0"
    display_name = "Threshold"
    inputs = [("in", "image/png")]
    outputs = [{"name": "out", "contentType": "application/json"}]
    setting_fields = [{"name": "limit", "type": "int", "default": 10}]
    is_inference = True

    def process(self, frame):
        return frame


element = Threshold()
'''


def test_generate_writes_the_publish_file_from_a_generator_environment(installed_data_dir, tmp_path):
    offline = {"PIP_NO_INDEX": "1", "PIP_FIND_LINKS": harness.program("wheels-pinned")}
    folder = tmp_path / "threshold"
    folder.mkdir()
    (folder / "threshold.py").write_text(ELEMENT_MODULE)
    (folder / "setup.py").write_text("raise SystemExit('setup.py is not imported')\n")
    build = tmp_path / "build"
    r = builder(["generate", folder, "--path", build], data_dir=installed_data_dir, env=offline, prefix=own_netns())
    assert r.returncode == 0, r.stderr
    venv = build / "elements" / "generator" / ".venv"
    assert (venv / "bin" / "python").exists()
    for label in ('"qanto element sdk"', "corvane", "generate"):
        assert f"running command command.label={label} " in r.stderr, r.stderr
    assert f"-m qanto_element_sdk generate --path {folder}]" in r.stderr
    assert "Successfully installed qanto_element_sdk-0.9.8" in r.stderr
    assert "Successfully installed corvane-0.9.7" in r.stderr
    assert json.loads((folder / "publish.json").read_text()) == {
        "id": "3c3c3c3c-0000-4000-8000-000000000001", "name": "threshold", "displayName": "Threshold",
        "description": "", "version": "1.2.0", "frameworkVersion": "0.9.8",
        "inputs": [{"name": "in", "contentType": "image/png"}],
        "outputs": [{"name": "out", "contentType": "application/json"}],
        "settings": [{"name": "limit", "type": "int", "default": 10}], "packages": [],
        "isTraining": False, "isInference": True}

    # The environment is reused and nothing is installed again.
    (folder / "publish.json").unlink()
    r = builder(["generate", folder, "--path", build], data_dir=installed_data_dir, env=offline, prefix=own_netns())
    assert r.returncode == 0, r.stderr
    assert "generator venv" not in r.stderr and "pip install" not in r.stderr, r.stderr
    assert (folder / "publish.json").exists()

    # An environment cut short while it was being made is made again.
    cut = tmp_path / "cut"
    (cut / "elements" / "generator" / ".venv" / "bin").mkdir(parents=True)
    (cut / "elements" / "generator" / ".venv" / "bin" / "python").write_text("")
    (folder / "publish.json").unlink()
    r = builder(["generate", folder, "--path", cut], data_dir=installed_data_dir, env=offline, prefix=own_netns())
    assert r.returncode == 0, r.stderr
    assert 'running command command.label="generator venv" ' in r.stderr, r.stderr
    assert (folder / "publish.json").exists()

    # The generated file is one the builder packs.
    r = builder(["package", folder, "--path", tmp_path / "out"], data_dir=installed_data_dir)
    assert r.returncode == 0, r.stderr
    v = uuid.uuid5(uuid.NAMESPACE_DNS, "3c3c3c3c-0000-4000-8000-000000000001:1.2.0")
    assert os.listdir(tmp_path / "out") == [f"{v}.zip"]

    # An element of the earlier SDK.
    legacy = tmp_path / "legacy"
    legacy.mkdir()
    (legacy / "legacy.py").write_text(
        "from corvane.element import Element\n\n\n"
        "class Legacy(Element):\n    element_id = 'e-legacy'\n    version = '0.3.0'\n\n\nlegacy = Legacy()\n")
    r = builder(["generate", legacy, "--path", build], data_dir=installed_data_dir, env=offline, prefix=own_netns())
    assert r.returncode == 0, r.stderr
    written = json.loads((legacy / "publish.json").read_text())
    assert (written["id"], written["name"], written["version"], written["frameworkVersion"]) == (
        "e-legacy", "legacy", "0.3.0", "0.9.7")

    # An interrupt stops the running child and fails the command.
    slow = tmp_path / "slow"
    slow.mkdir()
    (slow / "slow.py").write_text("import time\ntime.sleep(120)\n")
    p = harness.Process([BUILDER, "generate", slow, "--path", build], env=dict(offline, **{
        "QANTO_RUNTIME_DATADIR": str(installed_data_dir), "HOME": str(installed_data_dir)}))
    try:
        p.wait_for_line(r"running command command.label=generate ", timeout=60)
        child = f"qanto_element_sdk generate --path {slow}"
        # The line comes before the child is started.
        running = lambda: subprocess.run(["pgrep", "-f", child], capture_output=True).returncode
        assert harness.wait_for(running, 0, timeout=30) == 0
        p.signal(signal.SIGINT)
        assert p.wait(timeout=30) == 1
    finally:
        p.stop()
    assert "qanto-builder: error: cannot generate publish.json: " in p.output()
    assert subprocess.run(["pgrep", "-f", child], capture_output=True).returncode == 1

    # A folder without an element: the SDK's error, and no publish file.
    empty = tmp_path / "empty"
    empty.mkdir()
    (empty / "helpers.py").write_text("LIMIT = 3\n")
    r = builder(["generate", empty, "--path", build], data_dir=installed_data_dir, env=offline, prefix=own_netns())
    assert r.returncode == 1
    assert "qanto-builder: error: cannot generate publish.json: " in r.stderr
    assert "no element in" in r.stderr
    assert not (empty / "publish.json").exists()
