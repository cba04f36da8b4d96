"""Writes wheels of the front-end stand-in (tests/fakes/vistrel):
vistrel_wheel.py OUT_FOLDER VERSION... makes OUT_FOLDER/vistrel-VERSION-py3-none-any.whl
(the folder made when missing) for each version, with that version in the package and its metadata."""
import base64
import hashlib
import os
import sys
import zipfile

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vistrel", "vistrel")


def record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def write_wheel(folder, version):
    info = f"vistrel-{version}.dist-info"
    files = {}
    for name in sorted(os.listdir(SOURCE)):
        if not name.endswith(".py"):
            continue
        with open(os.path.join(SOURCE, name), "rb") as f:
            data = f.read()
        if name == "__init__.py":
            data = data.replace(b'__version__ = "0.0.0"', f'__version__ = "{version}"'.encode())
        files[f"vistrel/{name}"] = data
    files[f"{info}/METADATA"] = f"Metadata-Version: 2.1\nName: vistrel\nVersion: {version}\n".encode()
    files[f"{info}/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: qanto-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = [record_line(path, data) for path, data in files.items()] + [f"{info}/RECORD,,"]
    files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()
    path = os.path.join(folder, f"vistrel-{version}-py3-none-any.whl")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            z.writestr(name, data)
    return path


if __name__ == "__main__":
    os.makedirs(sys.argv[1], exist_ok=True)
    for v in sys.argv[2:]:
        write_wheel(sys.argv[1], v)
