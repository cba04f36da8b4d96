"""Element processes for the runner's end-to-end tests: the built wheels
unpacked into site folders (or installed into a venv), the element's
environment, and a process running `python3 -um runner MODULE`."""
import glob
import json
import os
import shutil
import subprocess
import textwrap
import zipfile

import harness

PYTHON = "/usr/bin/python3"
WHEEL_DIR = os.path.join(harness.BUILD_DIR, "wheels")
# What the agent gives every element; never to be printed or logged.
SERVER_KEYS = json.dumps({"Public": "cHVibGljLWtleS1ub3QtZm9yLXByaW50aW5nLTEyMzQ=",
                          "Private": "c2VjcmV0LWtleS1uZXZlci10by1iZS1wcmludGVkLTEyMzQ1Njc4OTAxMjM0NTY3OA=="})


def wheel(name):
    found = sorted(glob.glob(os.path.join(WHEEL_DIR, f"{name}-*.whl")))
    if not found:
        raise RuntimeError(f"no {name} wheel in {WHEEL_DIR}: build the runner_wheel and sdk_wheels targets")
    return found[-1]


def wheel_version(name):
    return os.path.basename(wheel(name)).split("-")[1]


def unpack(target, *names):
    """A folder holding the named distributions as installed (a wheel is
    an installable tree)."""
    os.makedirs(target, exist_ok=True)
    for name in names:
        with zipfile.ZipFile(wheel(name)) as z:
            z.extractall(target)
    return str(target)


def make_venv(target, *names):
    """A venv over the system site packages with the wheels installed
    offline; returns its interpreter."""
    subprocess.run([PYTHON, "-m", "venv", "--system-site-packages", "--without-pip", str(target)], check=True)
    python = os.path.join(str(target), "bin", "python")
    subprocess.run([python, "-m", "pip", "install", "--quiet", "--no-index", "--no-deps",
                    *[wheel(n) for n in names]], check=True)
    return python


def installing_data_dir(template, target):
    """A copy of an installed data directory whose installs find the runner:
    they put it into each element's environment from the wheel folder of
    the data directory."""
    shutil.copytree(template, target, symlinks=True)
    shutil.copytree(WHEEL_DIR, os.path.join(str(target), "elements", "wheels"), dirs_exist_ok=True)
    return target


def write_module(folder, name, source):
    path = os.path.join(str(folder), f"{name}.py")
    with open(path, "w") as f:
        f.write(textwrap.dedent(source))
    return path


def element_env(agent_port=None, config_path=None, site=None, **extra):
    env = {
        "ELEMENT_KEY": "element-1",
        "ELEMENT_NAME": "hello",
        "ELEMENT_VERSION": "1.2.3",
        "DEPLOYMENT_ID": "deployment-1",
        "AGENT_HOST": "localhost",
        "OTEL_SDK_DISABLED": "1",
        "FIRST_ELEMENT": "1",
        "FINAL_ELEMENT": "1",
        "ELEMENT_SERVER_KEYS": SERVER_KEYS,
        "PYTHONNOUSERSITE": "True",
        "SHOW_FPS_LOGS": "false",
        "FPS_LOG_FREQUENCY": "50",
    }
    if agent_port is not None:
        env["AGENT_PORT"] = str(agent_port)
    if config_path is not None:
        env["CONFIG_PATH"] = str(config_path)
    # Only what the test gives is on the path.
    env["PYTHONPATH"] = site or ""
    env.update({k: str(v) for k, v in extra.items()})
    return env


class Element(harness.Process):
    """An element process (or a script standing in for one)."""

    def __init__(self, argv, env=None, netns=True, cwd=None):
        super().__init__(argv, env=_interpreter_env(env or {}), netns=netns, cwd=cwd)

    def finish(self, timeout=30):
        rc = self.wait(timeout)
        return rc, list(self.stdout_lines), list(self.stderr_lines)


# In a build with AddressSanitizer the runner module needs the sanitizer's
# runtime loaded before anything else, which a plain interpreter does not
# do: the build names the libraries to preload and the sanitizer's options
# for element processes (cmake/qanto.cmake).
ELEMENT_PRELOAD = os.environ.get("QANTO_ELEMENT_PRELOAD", "")
ELEMENT_ASAN_OPTIONS = os.environ.get("QANTO_ELEMENT_ASAN_OPTIONS", "")


def _interpreter_env(env):
    if not ELEMENT_PRELOAD:
        return env
    return dict(env, LD_PRELOAD=ELEMENT_PRELOAD, ASAN_OPTIONS=ELEMENT_ASAN_OPTIONS)


def run_element(module, env, cwd, python=PYTHON):
    return Element([python, "-um", "runner", module], env=env, netns=False, cwd=str(cwd))


def run_script(path, env, cwd, *args, python=PYTHON):
    return Element([python, "-u", str(path), *args], env=env, netns=False, cwd=str(cwd))
