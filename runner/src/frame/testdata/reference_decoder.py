"""A second, independent reader of element frames, written from the format
description alone, used to cross-check the C++ encoder.

Usage: reference_decoder.py DIR
DIR holds pairs NAME.bin (an encoded frame) and NAME.json (the frame's fields:
texts and byte strings in hex, "plain" the uncompressed contents when the
contents are zstd). Exits 1 with a report on the first disagreement.
"""

import json
import pathlib
import struct
import sys

import zstandard


class Truncated(Exception):
    pass


class Reader:
    def __init__(self, data: bytes):
        self.data = data
        self.pos = 0

    def take(self, n: int) -> bytes:
        if n > len(self.data) - self.pos:
            raise Truncated(f"need {n} bytes at {self.pos}")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def uint(self, width: int) -> int:
        return int.from_bytes(self.take(width), "little")

    def integer(self) -> int:
        header = self.take(1)[0]
        assert header <= 4, f"integer header {header}"
        width = {0: 4, 1: 2, 2: 2, 3: 1, 4: 1}[header]
        minimum = self.uint(4) if header % 2 else 0
        value = (minimum + self.uint(width)) & 0xFFFFFFFF
        return struct.unpack("<i", value.to_bytes(4, "little"))[0]

    def length(self) -> int:
        first = self.take(1)[0]
        if first < 255:
            return first
        header = self.take(1)[0]
        assert header <= 6, f"length header {header}"
        width = {0: 8, 1: 4, 2: 4, 3: 2, 4: 2, 5: 1, 6: 1}[header]
        minimum = self.uint(8) if header % 2 else 0
        value = minimum + self.uint(width)
        assert value < 2**64
        return value

    def text(self) -> str:
        return self.take(self.length()).decode("utf-8")

    def flag(self) -> bool:
        return bool(self.take(1)[0] & 1)

    def byte_array(self) -> bytes:
        n = self.length()
        if n <= 2:
            return self.take(n)
        header = self.take(1)[0]
        assert header <= 10, f"packing header {header}"
        if header == 0:
            return self.take(n)
        kind = (header + 1) // 2
        minimum = self.take(1)[0] if header % 2 else 0
        group, base = {1: (2, 16), 2: (3, 6), 3: (4, 4), 4: (5, 3), 5: (8, 2)}[kind]
        packed = self.take(-(-n // group))
        values = []
        for byte in packed:
            for _ in range(group):
                values.append(minimum + byte % base)
                byte //= base
        return bytes(values[:n])


def decode(data: bytes) -> dict:
    r = Reader(data)
    frame = {
        "message_type": r.integer(),
        "message_id": r.text(),
        "route": r.text(),
        "frame_data": r.text(),
        "data": None,
    }
    if r.flag():
        frame["data"] = {
            "content_type": r.text(),
            "content": r.byte_array(),
            "content2": r.byte_array(),
        }
    frame["no_ack"] = r.flag()
    frame["slot"] = r.text()
    assert r.pos == len(data), f"{len(data) - r.pos} bytes left over"
    return frame


def unhex(s: str) -> str:
    return bytes.fromhex(s).decode("utf-8")


def check(bin_path: pathlib.Path) -> str:
    want = json.loads(bin_path.with_suffix(".json").read_text())
    got = decode(bin_path.read_bytes())
    for key in ("message_id", "route", "frame_data", "slot"):
        if got[key] != unhex(want[key]):
            return f"{key}: {got[key]!r} != {unhex(want[key])!r}"
    for key in ("message_type", "no_ack"):
        if got[key] != want[key]:
            return f"{key}: {got[key]!r} != {want[key]!r}"
    if (got["data"] is None) != (want["data"] is None):
        return "data presence differs"
    if want["data"] is not None:
        data = want["data"]
        if got["data"]["content_type"] != unhex(data["content_type"]):
            return "content_type differs"
        for key in ("content", "content2"):
            if got["data"][key].hex() != data[key]:
                return f"{key} differs"
            if "plain_" + key in data:
                plain = zstandard.ZstdDecompressor().decompressobj().decompress(got["data"][key])
                if plain.hex() != data["plain_" + key]:
                    return f"{key} does not decompress to the original"
    return ""


def main() -> int:
    files = sorted(pathlib.Path(sys.argv[1]).glob("*.bin"))
    if not files:
        print("no frames", file=sys.stderr)
        return 1
    for path in files:
        try:
            problem = check(path)
        except Exception as e:  # noqa: BLE001 - any failure is a disagreement
            problem = f"{type(e).__name__}: {e}"
        if problem:
            print(f"{path.name}: {problem}", file=sys.stderr)
            return 1
    print(f"{len(files)} frames agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
