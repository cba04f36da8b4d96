"""A fake of the maker's element registry as the signed API client calls it:
the element list, versions, variants, the catalogue sync and the import.
See http_fake.py for recording and overrides."""
from control_server import ELEMENT, VARIANT, VERSION_RECORD
from http_fake import serve

# The sync answer is an opaque binary payload to the client.
SYNC_PAYLOAD = bytes(range(256)) + b"\x00\xff"

ROUTES = [
    ("GET", "/health", (200, {"status": "ok"})),
    ("GET", "/elements", (200, [dict(ELEMENT, latestVersion="1.0.0")])),
    ("GET", "/elements/[^/]+/versions", (200, [VERSION_RECORD])),
    ("GET", "/elements/[^/]+/versions/[^/]+", (200, VERSION_RECORD)),
    ("GET", "/elements/[^/]+/versions/[^/]+/variants", (200, [VARIANT])),
    ("POST", "/elements/sync", (200, SYNC_PAYLOAD)),
    ("POST", "/elements/import", (200, {})),
]

if __name__ == "__main__":
    serve(ROUTES)
