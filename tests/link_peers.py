"""Element links from the tests' side: element key pairs in the forms the
agent hands over, the element frame bytes, and Python peers that speak TLS
websockets with Ed25519 certificates (a sending peer for an element's
input server, a receiving peer for an element's output client)."""
import asyncio
import base64
import datetime
import json
import os
import ssl
import threading
import uuid

import websockets
import zstandard
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519
from cryptography.x509.oid import NameOID

# An element frame with the default frame data, as the close frame has.
DEFAULT_FRAME_DATA = ('{"height":0,"width":0,"channels":0,"dtype":"","rois":[],"color_space":"",'
                      '"frame_id":"","headers":{},"other_data":""}')


class ElementKey:
    """An element's Ed25519 key pair: ELEMENT_SERVER_KEYS for the element,
    the public key text for the other elements, PEM files for peers."""

    def __init__(self):
        self.private = ed25519.Ed25519PrivateKey.generate()
        seed = self.private.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                          serialization.NoEncryption())
        raw = self.private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        spki = self.private.public_key().public_bytes(serialization.Encoding.DER,
                                                      serialization.PublicFormat.SubjectPublicKeyInfo)
        self.public_text = base64.b64encode(spki).decode()
        self.raw_public_text = base64.b64encode(raw).decode()
        self.server_keys = json.dumps({"Public": self.public_text,
                                       "Private": base64.b64encode(seed + raw).decode()})

    def pem_files(self, folder):
        """A self-signed certificate for the key (name "zav") and the key, as
        PEM files in `folder`; returns their paths."""
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "peer")])
        now = datetime.datetime.now(datetime.timezone.utc)
        cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                .public_key(self.private.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=1))
                .add_extension(x509.SubjectAlternativeName([x509.DNSName("zav")]), critical=False)
                .sign(self.private, None))
        tag = uuid.uuid4().hex
        cert_path = os.path.join(str(folder), f"cert-{tag}.pem")
        key_path = os.path.join(str(folder), f"key-{tag}.pem")
        with open(cert_path, "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        with open(key_path, "wb") as f:
            f.write(self.private.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
        return cert_path, key_path


# The element frame bytes.

def _length(n):
    if n < 255:
        return bytes([n])
    if n == 255:
        return b"\xff\x06\xff"
    if n <= 0xFFFF:
        return b"\xff\x04" + n.to_bytes(2, "little")
    if n <= 0xFFFFFFFF:
        return b"\xff\x02" + n.to_bytes(4, "little")
    return b"\xff\x00" + n.to_bytes(8, "little")


def _text(s):
    b = s.encode()
    return _length(len(b)) + b


def _array(b):
    # Header 0 (bytes as they are) is valid for any content.
    return _length(len(b)) + (b if len(b) <= 2 else b"\x00" + b)


def _bits(packed):
    # Header 10: eight one-bit values in each byte.
    return _length(8 * len(packed)) + b"\x0a" + packed


def encode_frame(message_id, frame_data="{}", slot="image", no_ack=False, message_type=3, route="",
                 content=None, content2=b"", content_type="application/octet-stream", compressed=None, packed=None):
    """One element frame; `content` is compressed unless `compressed` gives
    the content part's bytes as they are, or `packed` the bytes of a
    bit-packed content part (eight values in each byte)."""
    if 0 <= message_type <= 255:
        out = b"\x04" + bytes([message_type])
    elif 256 <= message_type <= 0xFFFF:
        out = b"\x02" + message_type.to_bytes(2, "little")
    else:
        out = b"\x00" + message_type.to_bytes(4, "little", signed=True)
    out += _text(message_id) + _text(route) + _text(frame_data)
    if packed is not None:
        out += b"\x01" + _text(content_type) + _bits(packed) + _array(b"")
    elif content is None and compressed is None:
        out += b"\x00"
    else:
        first = compressed if compressed is not None else zstandard.ZstdCompressor(level=1).compress(content)
        second = zstandard.ZstdCompressor(level=1).compress(content2)
        out += b"\x01" + _text(content_type) + _array(first) + _array(second)
    return out + (b"\x01" if no_ack else b"\x00") + _text(slot)


class _Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("frame cut short")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def length(self):
        first = self.take(1)[0]
        if first < 255:
            return first
        header = self.take(1)[0]
        width = {0: 8, 2: 4, 4: 2, 6: 1}[header]
        return int.from_bytes(self.take(width), "little")

    def text(self):
        return self.take(self.length()).decode()

    def array(self):
        n = self.length()
        if n <= 2:
            return self.take(n)
        if self.take(1) != b"\x00":
            raise ValueError("packed byte arrays are not read here")
        return self.take(n)


def decode_frame(data):
    """The fields of an element frame (contents decompressed) as a dict."""
    r = _Reader(data)
    header = r.take(1)[0]
    width = {0: 4, 2: 2, 4: 1}[header]
    frame = {"message_type": int.from_bytes(r.take(width), "little", signed=(width == 4))}
    frame["message_id"] = r.text()
    frame["route"] = r.text()
    frame["frame_data"] = r.text()
    frame["data"] = None
    if r.take(1)[0] & 1:
        content_type = r.text()
        contents = [r.array(), r.array()]
        plain = [zstandard.ZstdDecompressor().decompressobj().decompress(c) if c else b"" for c in contents]
        frame["data"] = {"content_type": content_type, "raw": contents, "content": plain[0], "content2": plain[1]}
    frame["no_ack"] = bool(r.take(1)[0] & 1)
    frame["slot"] = r.text()
    if r.pos != len(data):
        raise ValueError("bytes after the frame")
    return frame


# TLS contexts of the peers.

def client_context(key, folder):
    """A client presenting `key`'s certificate and trusting any server (the
    peer reads the server's key itself)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.load_cert_chain(*key.pem_files(folder))
    return ctx


def server_context(key, folder):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(*key.pem_files(folder))
    return ctx


class Loop:
    """An asyncio loop on a thread of its own, for peers driven from tests."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name="link-peer", daemon=True)
        self.thread.start()

    def run(self, coro, timeout=30):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def stop(self):
        async def cancel_the_rest():
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

        self.run(cancel_the_rest())
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


class SendingPeer:
    """An upstream element played by the test: one TLS websocket connection
    to an element's input server."""

    def __init__(self, loop, port, key, folder):
        self.loop = loop
        self.port = port
        self.ctx = client_context(key, folder)
        self.ws = None

    def connect(self):
        async def go():
            self.ws = await websockets.connect(f"wss://127.0.0.1:{self.port}/", ssl=self.ctx, server_hostname="zav",
                                               max_size=None, compression=None, ping_interval=None)
        self.loop.run(go())
        return self

    def send(self, data):
        self.loop.run(self.ws.send(data))

    def start_send(self, data):
        """Starts sending `data` and returns at once; the future of the send."""
        return asyncio.run_coroutine_threadsafe(self.ws.send(data), self.loop.loop)

    def unwritten(self):
        """Bytes sent that this side still holds: the socket takes no more
        because the other side reads nothing."""
        async def go():
            return self.ws.transport.get_write_buffer_size()
        return self.loop.run(go())

    def nothing_within(self, seconds):
        """True when no message comes within `seconds`."""
        async def go():
            try:
                await asyncio.wait_for(asyncio.shield(self._pending_recv()), seconds)
                return False
            except asyncio.TimeoutError:
                return True
        return self.loop.run(go(), seconds + 10)

    async def _pending_recv(self):
        # One receive kept across calls, so that a message that comes late is
        # not lost by a cancelled wait.
        if getattr(self, "_recv", None) is None:
            self._recv = asyncio.ensure_future(self.ws.recv())
        return await self._recv

    def next_message(self, timeout=20):
        async def go():
            message = await asyncio.wait_for(asyncio.shield(self._pending_recv()), timeout)
            self._recv = None
            return message
        message = self.loop.run(go(), timeout + 5)
        return decode_frame(message) if isinstance(message, bytes) else message

    def ping(self):
        """Sends a ping and waits for its pong: every message sent before it
        has been read by the server."""
        async def go():
            waiter = await self.ws.ping()
            await asyncio.wait_for(waiter, 20)
        self.loop.run(go())

    def close(self):
        """Closes the connection; the element may have ended, and dropped it,
        already."""
        async def go():
            try:
                await self.ws.close()
            except websockets.ConnectionClosed:
                pass
        if self.ws is not None:
            self.loop.run(go())


class ReceivingPeer:
    """A downstream element played by the test: a TLS websocket server with
    its own key that records every frame and acknowledges when told to."""

    def __init__(self, loop, key, folder, acknowledge=True):
        self.loop = loop
        self.ctx = server_context(key, folder)
        self.acknowledge = acknowledge
        self.frames = []
        self.cond = threading.Condition()
        self.server = None
        self.port = None

    def start(self):
        async def go():
            self.server = await websockets.serve(self._handle, "127.0.0.1", 0, ssl=self.ctx, max_size=None,
                                                 compression=None, ping_interval=None)
            self.port = self.server.sockets[0].getsockname()[1]
        self.loop.run(go())
        return self

    @property
    def address(self):
        return f"ws://127.0.0.1:{self.port}/"

    async def _handle(self, ws, path=None):
        try:
            async for message in ws:
                if not isinstance(message, bytes):
                    continue
                frame = decode_frame(message)
                with self.cond:
                    self.frames.append(frame)
                    self.cond.notify_all()
                if self.acknowledge and not frame["no_ack"]:
                    await ws.send(encode_frame(frame["message_id"], '{"ack": true}', frame["slot"],
                                               message_type=0))
        except websockets.ConnectionClosed:
            pass

    def wait_for_frames(self, count, timeout=30):
        with self.cond:
            if not self.cond.wait_for(lambda: len(self.frames) >= count, timeout):
                raise AssertionError(f"{len(self.frames)} frames of {count} came")
            return list(self.frames)

    def stop(self):
        async def go():
            self.server.close()
            await self.server.wait_closed()
        self.loop.run(go())
