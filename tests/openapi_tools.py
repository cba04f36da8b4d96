"""The two OpenAPI checks of the API documents, from npm: the validator
(@apidevtools/swagger-parser) and the linter (@redocly/cli, recommended
rules). Each is installed once into the build folder; a test that needs one
is skipped without node and npm."""
import os
import shutil
import subprocess

import pytest

import harness

VALIDATOR = ("openapi-validator", "@apidevtools/swagger-parser@10", os.path.join("@apidevtools", "swagger-parser"))
LINTER = ("openapi-lint", "@redocly/cli@2.83.0", os.path.join(".bin", "redocly"))


def npm_package(package):
    """The node_modules folder holding the package, installed when missing."""
    folder, spec, probe = package
    npm = shutil.which("npm")
    if not shutil.which("node") or not npm:
        pytest.skip("node and npm are needed for the OpenAPI checks")
    folder = os.path.join(harness.BUILD_DIR, folder)
    modules = os.path.join(folder, "node_modules")
    if not os.path.exists(os.path.join(modules, probe)):
        os.makedirs(folder, exist_ok=True)
        run = subprocess.run([npm, "install", "--no-audit", "--no-fund", "--loglevel=error", "--prefix", folder, spec],
                             capture_output=True, text=True, timeout=300)
        if run.returncode != 0:
            pytest.skip("cannot install %s: %s" % (spec, run.stderr[-500:]))
    return modules


def validate(document_path):
    """Runs the validator on a document file; returns (ok, message)."""
    modules = npm_package(VALIDATOR)
    script = ("const P = require('@apidevtools/swagger-parser');"
              "P.validate(process.argv[1]).then(api => console.log('valid ' + api.openapi))"
              ".catch(e => { console.error(e.message); process.exit(1); });")
    run = subprocess.run([shutil.which("node"), "-e", script, str(document_path)], capture_output=True, text=True,
                         timeout=60, env={**os.environ, "NODE_PATH": modules})
    return run.returncode == 0 and run.stdout.startswith("valid 3."), run.stdout + run.stderr


def lint(document_path):
    """Runs the linter with its recommended rules; returns (no errors, report)."""
    modules = npm_package(LINTER)
    run = subprocess.run([os.path.join(modules, ".bin", "redocly"), "lint", "--extends=recommended",
                          "--format=stylish", str(document_path)], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "REDOCLY_TELEMETRY": "off", "REDOCLY_SUPPRESS_UPDATE_NOTICE": "true"})
    return run.returncode == 0, run.stdout + run.stderr
