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
import subprocess
import uuid
import zipfile

import pytest

import harness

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
    (["unpack", "x"], 1, [], ["qanto-builder: error: "]),
    ([], 1, [], ["qanto-builder: error: "]),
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
