"""The upgrades of every start: newer runner wheels of the setup folder into the agent's wheel folder and every
element environment, and the element packages of the packages folder imported through the agent's own API."""
import base64
import hashlib
import json
import os
import sqlite3
import subprocess
import zipfile

import harness

UV = "uv"


def build_wheel(folder, version):
    """A pure-Python wheel of the distribution "runner", written offline."""
    name = f"runner-{version}-py3-none-any.whl"
    dist_info = f"runner-{version}.dist-info"
    files = {
        "runner/__init__.py": f"VERSION = {version!r}\n",
        f"{dist_info}/METADATA": f"Metadata-Version: 2.1\nName: runner\nVersion: {version}\n",
        f"{dist_info}/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = []
    for path, text in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(text.encode())}")
    record.append(f"{dist_info}/RECORD,,")
    files[f"{dist_info}/RECORD"] = "\n".join(record) + "\n"
    os.makedirs(folder, exist_ok=True)
    with zipfile.ZipFile(os.path.join(folder, name), "w") as z:
        for path, text in files.items():
            z.writestr(path, text)
    return name


def runner_version(venv):
    out = subprocess.run([os.path.join(venv, "bin", "python3"), "-m", "pip", "show", "runner"],
                         capture_output=True, text=True)
    for line in out.stdout.splitlines():
        if line.startswith("Version:"):
            return line.split(":", 1)[1].strip()
    return None


def make_environment(data, variant, runner_wheels):
    folder = data / "elements" / "elements" / variant
    folder.mkdir(parents=True)
    venv = folder / ".venv"
    uv = str(data / "bin" / UV)
    subprocess.run([uv, "venv", "-p", "3.10", str(venv)], check=True, capture_output=True)
    subprocess.run([uv, "pip", "install", "--no-index", "--find-links", str(runner_wheels), "runner"],
                   check=True, capture_output=True, env={"VIRTUAL_ENV": str(venv), "PATH": os.environ["PATH"]})
    return str(venv)


def test_runner_wheels_replace_the_old_ones_and_upgrade_every_environment(installed_data_dir, tmp_path, agent):
    data = installed_data_dir
    wheels = data / "elements" / "wheels"
    wheels.mkdir(parents=True, exist_ok=True)
    for old in wheels.glob("runner-*.whl"):
        old.unlink()
    old_wheels = tmp_path / "old-wheels"
    old_name = build_wheel(old_wheels, "1.0.0")
    (wheels / old_name).write_bytes((old_wheels / old_name).read_bytes())
    (wheels / "qanto_element_sdk-0.3.0-py3-none-any.whl").write_bytes(b"another wheel")
    first = make_environment(data, "variant-a", old_wheels)
    second = make_environment(data, "variant-b", old_wheels)
    (data / "elements" / "elements" / "variant-c").mkdir()  # no environment: skipped
    assert runner_version(first) == "1.0.0"

    setup = tmp_path / "setup"
    new_name = build_wheel(setup / "wheels", "2.0.0")
    p = agent(data_dir=data, env={"QANTO_SETUP_FOLDER": str(setup)})
    p.wait_for_line(r"Runner updated", timeout=120)

    assert sorted(os.listdir(wheels)) == sorted([new_name, "qanto_element_sdk-0.3.0-py3-none-any.whl"])
    assert runner_version(first) == "2.0.0"
    assert runner_version(second) == "2.0.0"
    updated = p.lines_matching(r"Updating runner for variant")
    assert [l.split("variantID=")[1].split()[0] for l in updated] == ["variant-a", "variant-b"]
    assert p.lines_matching(r"Updating runner wheels.*count=1")
    assert not p.lines_matching(r"Failed to update runner|cannot update runner")
    p.stop()

    # Without wheels in the setup folder nothing changes.
    empty = tmp_path / "empty-setup"
    empty.mkdir()
    p = agent(data_dir=data, env={"QANTO_SETUP_FOLDER": str(empty)})
    p.wait_for_line(r"No updated runner wheels available", timeout=60)
    harness.wait_until_started(p)
    assert not p.lines_matching(r"Updating runner")
    assert sorted(os.listdir(wheels)) == sorted([new_name, "qanto_element_sdk-0.3.0-py3-none-any.whl"])


def element_package(folder, file, element_id, name, version):
    os.makedirs(folder, exist_ok=True)
    with zipfile.ZipFile(os.path.join(folder, file), "w") as z:
        z.writestr("publish.json", json.dumps({"id": element_id, "name": name, "version": version,
                                               "displayName": name, "description": "d",
                                               "frameworkVersion": "0.3.0", "inputs": [], "outputs": [],
                                               "settings": [], "packages": []}))
        z.writestr("main.py", "print('hello')\n")


def test_packages_of_the_elements_folder_are_imported_once(installed_data_dir, tmp_path, agent):
    elements = tmp_path / "elements-folder"
    element_package(elements / "packages", "tracker.zip", "e0000000-0000-4000-8000-000000000001", "tracker",
                    "1.2.0")
    (elements / "packages" / ".DS_Store").write_bytes(b"\0\0\0\1Bud1")
    setup = tmp_path / "setup"
    element_package(setup / "packages", "ignored.zip", "e0000000-0000-4000-8000-000000000002", "ignored", "1.0.0")
    env = {"QANTO_SETUP_FOLDER": str(setup), "QANTO_ELEMENTS_FOLDER": str(elements),
           "QANTO_RUNTIME_LOG_LEVEL": "debug"}

    p = agent(data_dir=installed_data_dir, env=env)
    harness.wait_until_started(p)
    assert p.lines_matching(r"Checking for new elements to install.*elements-folder/packages")
    assert p.lines_matching(r"cannot read element details.*\.DS_Store")
    imported = p.lines_matching(r"imported element")
    assert len(imported) == 1 and "tracker" in imported[0] and "1.2.0" in imported[0], p.output()
    assert not p.lines_matching(r"ignored")
    p.stop()

    # The next start imports nothing: the version is known (once the agent serves the node route of the variant
    # look-up), or its import is refused because the variant exists.
    p = agent(data_dir=installed_data_dir, env=env)
    harness.wait_until_started(p)
    assert (p.lines_matching(r"skipping element as already installed.*tracker")
            or p.lines_matching(r"failed to import element.*variant already exists.*tracker")), p.output()
    assert not p.lines_matching(r"imported element")


def test_a_database_without_the_local_connection_gets_one(installed_data_dir, agent):
    with sqlite3.connect(installed_data_dir / "control.sqlite") as db:
        expected = db.execute("SELECT node_id, ip, port, swarm_id FROM connection WHERE local = 1").fetchall()
        db.execute("DELETE FROM connection")
    assert len(expected) == 1
    p = agent(data_dir=installed_data_dir)
    harness.wait_until_started(p)
    with sqlite3.connect(installed_data_dir / "control.sqlite") as db:
        assert db.execute("SELECT node_id, ip, port, swarm_id FROM connection WHERE local = 1").fetchall() == expected, \
            p.output()
