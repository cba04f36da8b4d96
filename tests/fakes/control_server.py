"""A fake of an agent's HTTP API as the signed API client calls it: the
control, admin and node-to-node routes, health and version. Each route
answers a fixed record; see http_fake.py for recording and overrides.

A configuration, given with "--config FILE" and changed at run time with
POST /__fake/config (its members replace those given before), makes it
answer as a swarm's control server would:
  "nodes":   {node ID: {"swarmId", "isManager"[, "publicKey"]}}: the
             answer of /agent/nodes/verify for that node; with "publicKey"
             (the node's key text) every signed POST carrying that "nodeId"
             must bear a valid "x-signature" (else 401);
  "manager": {"nodeId", "publicKey"}: the answer of /agent/nodes/manager;
  "storage": an agent's base address to which "/storage/..." requests are
             forwarded.
GET /__fake/config gives the configuration."""
import base64
import hashlib
import http.client
import json
import threading
import urllib.parse

from http_fake import option, serve

NODE_ID = "9f1c7a52-8d3e-4b6f-a1c2-3d4e5f607182"
SWARM_ID = "5b0f3c1e-7a2d-4e8f-9b6a-1c2d3e4f5a6b"
ORG_ID = "69de8ae0-1088-4934-b9ca-b379543ee287"

VERSION = {
    "version": "1.4.2",
    "commit": "abc123",
    "buildTime": "2024-05-01T10:00:00Z",
    "nodeId": NODE_ID,
    "swarmId": SWARM_ID,
    "orgId": ORG_ID,
    "publicKey": "MCowBQYDK2VwAyEA",
}

VARIANT = {"id": "v1", "elementId": "e1", "version": "1.0.0", "type": "native",
           "arch": "any", "path": "/x/e1.zip", "os": "any"}
ELEMENT = {"id": "e1", "name": "detector", "userId": "u1", "organizationId": ORG_ID,
           "orgAccessible": True, "publicAccessible": False, "isTraining": False,
           "isInference": True, "parentElementId": None}
VERSION_RECORD = {"version": "1.0.0", "isDraft": False, "inputs": [], "outputs": [],
                  "settings": [], "created_at": "2024-05-01T10:00:00Z",
                  "updated_at": "2024-05-01T10:00:00Z", "variantCount": 1,
                  "devNodeId": None, "frameworkVersion": "0.3.0", "description": "d"}
ARTIFACT = {"id": "a1", "name": "run", "canvasId": "c1", "runtimeDeploymentId": "d1",
            "elementKey": "k1", "artifactType": "training_run", "properties": {"epochs": 3},
            "runtimeDeploymentSnapshot": None, "cid": "", "metadataCid": "", "watermark": "",
            "creatorId": "u1", "orgId": ORG_ID, "createdAt": "2024-05-01T10:00:00Z",
            "options": [{"elementId": "e2"}]}


def version(record):
    return 200, dict(VERSION, remoteAddr=record["remote"])


CONFIG = {"nodes": {}, "manager": None, "storage": None}
CONFIG_LOCK = threading.Lock()


def configure(body):
    with CONFIG_LOCK:
        CONFIG.update(json.loads(body or b"{}"))
        return 200, CONFIG


def current_config(_body):
    with CONFIG_LOCK:
        return 200, CONFIG


def node_of(record):
    try:
        body = json.loads(record["body"] or "{}")
    except ValueError:
        return None, None
    node_id = body.get("nodeId") if isinstance(body, dict) else None
    with CONFIG_LOCK:
        return node_id, (CONFIG["nodes"] or {}).get(node_id)


def signature_valid(record, public_key):
    """The x-signature of the body: Ed25519 over the SHA-256 digest of the
    bytes sent, as hex text or raw."""
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import serialization
    signature = record["headers"].get("x-signature")
    if not signature:
        return False
    key = serialization.load_der_public_key(base64.b64decode(public_key))
    body = base64.b64decode(record["body_b64"])
    digest = hashlib.sha256(body)
    for signed in (digest.hexdigest().encode(), digest.digest()):
        try:
            key.verify(base64.b64decode(signature), signed)
            return True
        except (InvalidSignature, ValueError):
            pass
    return False


def checked(answer):
    """The route's answer, once the signature of a configured node checks."""
    def route(record):
        _, node = node_of(record)
        if node and node.get("publicKey") and not signature_valid(record, node["publicKey"]):
            return 401, {"error": "invalid signature"}
        return answer(record) if callable(answer) else answer
    return route


def verify(record):
    _, node = node_of(record)
    if node is None:
        return 200, {"swarmId": SWARM_ID, "managerIp": "10.0.0.5", "isManager": True}
    return 200, {"swarmId": node.get("swarmId", ""), "managerIp": node.get("managerIp", "127.0.0.1"),
                 "isManager": bool(node.get("isManager"))}


def manager(_record):
    with CONFIG_LOCK:
        configured = CONFIG["manager"]
    return 200, configured or {"nodeId": NODE_ID, "publicKey": "MCowBQYDK2VwAyEA"}


def storage(record):
    """The request passed on as it came: http.client adds no content type
    of its own (urllib would call a body without one a form)."""
    with CONFIG_LOCK:
        target = CONFIG["storage"]
    if not target:
        return 404, {"error": "not found"}
    base = urllib.parse.urlsplit(target)
    body = base64.b64decode(record["body_b64"]) if record["body_b64"] else None
    headers = {"Content-Type": record["headers"]["content-type"]} if "content-type" in record["headers"] else {}
    conn = http.client.HTTPConnection(base.hostname, base.port or 80, timeout=30)
    try:
        conn.request(record["method"], base.path.rstrip("/") + record["target"], body=body, headers=headers)
        answer = conn.getresponse()
        return answer.status, answer.read()
    finally:
        conn.close()


ROUTES = [
    ("GET", "/health", (200, {"status": "ok"})),
    ("GET", "/version", version),
    ("POST", "/admin/elements/import", (200, {})),
    ("POST", "/elements/import", (200, {})),
    ("POST", "/admin/elements/dev-import",
     (200, {"elementId": "e1", "versionId": "1.0.0", "variantId": "v1", "subElements": []})),
    ("GET", "/control/swarms", (200, [{"id": SWARM_ID, "label": "default"}])),
    ("POST", "/control/swarms/[^/]+/pre-register-node", (200, {"id": NODE_ID, "regCode": "alpha-bravo"})),
    ("POST", "/agent/nodes", (200, {"id": NODE_ID, "organizationId": ORG_ID, "swarmId": SWARM_ID,
                                    "isManager": False})),
    ("POST", "/agent/nodes/verify", verify),
    ("POST", "/agent/nodes/manager", manager),
    ("POST", "/agent/nodes/get-details", (200, {"nodeId": NODE_ID, "ip": "10.0.0.7", "hostname": "mac",
                                                "publicKey": "MCowBQYDK2VwAyEA"})),
    ("POST", "/agent/elements/get-details", (200, {"Element": ELEMENT, "Version": VERSION_RECORD,
                                                   "Variant": VARIANT})),
    ("POST", "/agent/elements/get-variants", (200, [VARIANT])),
    ("POST", "/agent/control/deployments/[^/]+/artifact", (200, ARTIFACT)),
    ("POST", "/agent/artifact/get-artifact", (200, ARTIFACT)),
    ("POST", "/agent/control/deployments/[^/]+/element-exception",
     (200, {"RuntimeDeploymentID": "d1", "ElementKey": "k1", "CreatedAt": "2024-05-01T10:00:00Z",
            "Stacktrace": "Traceback"})),
    ("POST", "/control/deployments/[^/]+/details", (200, None)),
    ("GET", "/storage/.*", storage),
    ("POST", "/storage/.*", storage),
]
# Every signed node-to-node route checks the signature of a configured node.
ROUTES = [(m, p, checked(a) if m == "POST" and p.startswith("/agent/") else a) for m, p, a in ROUTES]

if __name__ == "__main__":
    if option("--config"):
        with open(option("--config"), "rb") as f:
            configure(f.read())
    serve(ROUTES, controls={"/__fake/config": lambda body: configure(body) if body else current_config(body)})
