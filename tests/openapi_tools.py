"""The two OpenAPI checks of the API documents: the validator
(@apidevtools/swagger-parser) and the linter (@redocly/cli with its
recommended rules), as scripts/setup-deps installs them into the project's
cache folder. Both run offline, in a network namespace of their own."""
import json
import os
import shutil
import subprocess

import pytest

import harness

MODULES = os.path.join(harness.SOURCE_DIR, ".cache", "openapi-validator", "node_modules")


def _node_modules(package):
    node = shutil.which("node")
    if not node or not os.path.isfile(os.path.join(MODULES, package, "package.json")):
        pytest.fail(f"{package} is not installed in {MODULES} (node: {node}): run scripts/setup-deps")
    return node


def validate(document_path):
    """Runs the validator on a document file; returns (ok, message)."""
    node = _node_modules(os.path.join("@apidevtools", "swagger-parser"))
    script = ("const P = require('@apidevtools/swagger-parser');"
              "P.validate(process.argv[1]).then(api => console.log('valid ' + api.openapi))"
              ".catch(e => { console.error(e.message); process.exit(1); });")
    run = subprocess.run(harness.in_own_netns([node, "-e", script, str(document_path)]), capture_output=True,
                         text=True, timeout=180, env={**os.environ, "NODE_PATH": MODULES})
    return run.returncode == 0 and run.stdout.startswith("valid 3."), run.stdout + run.stderr


def lint(document_path):
    """Runs the linter with its recommended rules; returns (no errors, report)."""
    node = _node_modules(os.path.join("@redocly", "cli"))
    cli = os.path.join(MODULES, "@redocly", "cli", "bin", "cli.js")
    run = subprocess.run(harness.in_own_netns([node, cli, "lint", "--extends=recommended", "--format=stylish",
                                               str(document_path)]),
                         capture_output=True, text=True, timeout=180,
                         env={**os.environ, "REDOCLY_TELEMETRY": "off", "REDOCLY_SUPPRESS_UPDATE_NOTICE": "true"})
    return run.returncode == 0, run.stdout + run.stderr


def tagged_operations_and_validity(agent, tag, tmp_path):
    """The operation IDs that the agent's /openapi.json lists under `tag`,
    and the validator's verdict on the whole document: (ids, ok, report)."""
    body = agent.call("GET", "/openapi.json").body
    doc = json.loads(body)
    ops = [op["operationId"] for item in doc["paths"].values() for op in item.values() if tag in op["tags"]]
    target = tmp_path / "openapi.json"
    target.write_bytes(body)
    ok, report = validate(target)
    return ops, ok, report
