"""A fake of an agent's HTTP API as the signed API client calls it: the
control, admin and node-to-node routes, health and version. Each route
answers a fixed record; see http_fake.py for recording and overrides."""
from http_fake import serve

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
    ("POST", "/agent/nodes/verify", (200, {"swarmId": SWARM_ID, "managerIp": "10.0.0.5", "isManager": True})),
    ("POST", "/agent/nodes/manager", (200, {"nodeId": NODE_ID, "publicKey": "MCowBQYDK2VwAyEA"})),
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
]

if __name__ == "__main__":
    serve(ROUTES)
