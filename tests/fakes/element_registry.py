"""A fake of the maker's element registry as the signed API client calls it:
the element list, versions, variants, the catalogue sync and the import.
See http_fake.py for recording and overrides.

Options:
  --catalogue FILE   serve the JSON lists from a catalogue file:
                     {"elements": [element, each with "latestVersion"],
                      "versions": {element ID: [version]},
                      "variants": [variant]} (variants listed under their
                     own "elementId" and "version")
  --payload FILE     answer POST /elements/sync with these bytes
  --no-sync          answer POST /elements/sync 404, as a registry without
                     the endpoint does (the agent then walks the lists)
  --public-key KEY   the syncing node's public key text (base64 PKIX):
                     every POST must bear a valid "x-signature" of its body
                     (else 401)
POST /__fake/payload with bytes as its body makes them the sync answer.
"""
import json
import sys

from control_server import ELEMENT, VARIANT, VERSION_RECORD, signature_valid
from http_fake import option, serve

# The sync answer is an opaque binary payload to the client.
SYNC_PAYLOAD = bytes(range(256)) + b"\x00\xff"
# What POST /elements/sync answers.
SYNC = {"answer": (200, SYNC_PAYLOAD)}


def catalogue_routes(path):
    with open(path) as f:
        catalogue = json.load(f)
    versions = catalogue.get("versions", {})

    def element_versions(record):
        element_id = record["path"].split("/")[2]
        return 200, versions.get(element_id, [])

    def version_variants(record):
        _, _, element_id, _, version, _ = record["path"].split("/")
        return 200, [v for v in catalogue.get("variants", [])
                     if v["elementId"] == element_id and v["version"] == version]

    return [
        ("GET", "/elements", (200, catalogue.get("elements", []))),
        ("GET", "/elements/[^/]+/versions", element_versions),
        ("GET", "/elements/[^/]+/versions/[^/]+/variants", version_variants),
    ]


def signed(answer, public_key):
    def route(record):
        if not signature_valid(record, public_key):
            return 401, {"error": "invalid signature"}
        return answer(record) if callable(answer) else answer
    return route


def routes():
    table = [("GET", "/health", (200, {"status": "ok"}))]
    if option("--catalogue"):
        table += catalogue_routes(option("--catalogue"))
    else:
        table += [
            ("GET", "/elements", (200, [dict(ELEMENT, latestVersion="1.0.0")])),
            ("GET", "/elements/[^/]+/versions", (200, [VERSION_RECORD])),
            ("GET", "/elements/[^/]+/versions/[^/]+", (200, VERSION_RECORD)),
            ("GET", "/elements/[^/]+/versions/[^/]+/variants", (200, [VARIANT])),
        ]
    if "--no-sync" in sys.argv:
        SYNC["answer"] = (404, {"error": "not found"})
    elif option("--payload"):
        with open(option("--payload"), "rb") as f:
            SYNC["answer"] = (200, f.read())
    table += [("POST", "/elements/sync", lambda _record: SYNC["answer"]), ("POST", "/elements/import", (200, {}))]
    key = option("--public-key")
    if key:
        table = [(m, p, signed(a, key) if m == "POST" else a) for m, p, a in table]
    return table


def set_payload(body):
    SYNC["answer"] = (200, body)
    return 200, {}


ROUTES = routes()

if __name__ == "__main__":
    serve(ROUTES, controls={"/__fake/payload": set_payload})
