"""A fake of the uv project's release download location: answers GET
/<version>/<file name> with the file of that name in the folder given as the
first argument (404 when there is none), and records every request (see
http_fake.py)."""
import os
import sys

from http_fake import serve

FOLDER = sys.argv[1]


def release(record):
    name = os.path.basename(record["path"])
    path = os.path.join(FOLDER, name)
    if name.startswith(".") or not os.path.isfile(path):
        return 404, {"error": "not found"}
    with open(path, "rb") as f:
        return 200, f.read()


ROUTES = [("GET", "/[^/]+/[^/]+", release)]

if __name__ == "__main__":
    serve(ROUTES)
