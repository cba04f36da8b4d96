#!/usr/bin/python3
"""Element link throughput and latency over loopback TLS.

For each content size (1 KB, 64 KB, 1 MB, 6 MB), content kind (image-like
synthetic, random bytes) and mode (lossless, lossy) it runs a receiving and
a sending element process with the runner's ElementSocketServer and
ElementClient, wired by a minimal agent, and prints delivered frames/s,
content MB/s and the p50/p99 latency from send to wait_for_frame. On the
same contents it measures two references: a pure-Python relay of the same
shape (websockets over ssl, zstd level 1, one acknowledgement per frame
when lossless) and the single-core zstd level-1 compression rate, and
prints our throughput divided by each. For lossless cases it also prints
two floors: plain TCP round trips of the compressed size between two
processes, the most any link that waits for each acknowledgement can reach
on the machine, and the same round trip plus the work of one frame on one
core (compress, encrypt, decrypt, decompress), measured in the same run.
For 1 KB lossless it runs, beside the floor, the least work a link
keeping to the links' wire does per frame (link_exchange, built with the
runner's codec: TLS, encoding, one acknowledgement per frame, the hand-over
to the element's thread), with blocking reads and with reads that wait in
epoll as a reactor does, and the floor's own round trip made by two C++
processes, in turns each with a floor measured just before it; it prints
their shares of those floors next to ours, and what a frame of that
exchange is made of: the plain round trip and the link's work beyond it.
For 6 MB random lossless it prints what a frame cannot take less than on
the sending thread, which makes the bytes of the content (random bytes are
kept in raw blocks, made piece by piece as they are written) and takes its
share of the sealing (the records of each piece are shared among up to
four threads, one per four cores).
It prints the peak resident memory of both element processes of every
case, runs the lossy 6 MB case once more with a receiver that takes 10
frames/s to show the sender's memory held at its backlog bound, and ends
with every target, its figure and whether it is met.

    link_bench.py [--build-dir DIR] [--seconds S] [--sizes 1K,64K,1M,6M]

Needs the runner wheel (target runner_wheel) in DIR/wheels, the program
DIR/bench/link_exchange (target link_exchange) and Debian's
python3-websockets, python3-zstandard and python3-cryptography.
"""
import argparse
import asyncio
import base64
import datetime
import glob
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = {"1K": 1 << 10, "64K": 64 << 10, "1M": 1 << 20, "6M": 6 << 20}
DEFAULT_FRAME_DATA = ('{"height":0,"width":0,"channels":0,"dtype":"","rois":[],"color_space":"",'
                      '"frame_id":"","headers":{},"other_data":""}')
# A receiver that has seen nothing for this long takes the run as over
# (lossy runs may lose their close frame).
IDLE_END = 2.0


# Contents.

def image_like(size, seed=7):
    """Smooth gradients with two bits of noise, like a camera frame."""
    width = 1920 * 3
    gradient_row = bytes(((x // 3) * 252 // 1920) for x in range(width))
    rows = []
    n_rows = (size + width - 1) // width
    for r in range(n_rows):
        shift = (r // 4) % 64
        table = bytes(min(252, b + shift) for b in range(256))
        rows.append(gradient_row.translate(table))
    gradient = b"".join(rows)[:size]
    noise = os.urandom(size).translate(bytes(b & 3 for b in range(256)))
    # No carries: gradient bytes stay at or below 252.
    return (int.from_bytes(gradient, "little") + int.from_bytes(noise, "little")).to_bytes(size, "little")


def content_for(kind, size):
    return image_like(size) if kind == "image" else os.urandom(size)


def pingpong_rate(size, seconds=1.0):
    """Round trips per second of `size` bytes and a one-byte answer between
    two processes over plain loopback TCP: what any link that waits for an
    acknowledgement per frame can reach at best on this machine (no TLS, no
    framing, no compression, no Python objects)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    payload = b"x" * size
    child = os.fork()
    if child == 0:
        connection, _ = listener.accept()
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            got = 0
            while got < size:
                chunk = connection.recv(min(size - got, 1 << 20))
                if not chunk:
                    os._exit(0)
                got += len(chunk)
            connection.sendall(b"a")
    try:
        with socket.create_connection(listener.getsockname()) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            done, start = 0, time.perf_counter()
            while time.perf_counter() - start < seconds or done == 0:
                s.sendall(payload)
                s.recv(1)
                done += 1
            return done / (time.perf_counter() - start)
    finally:
        listener.close()
        os.kill(child, 9)
        os.waitpid(child, 0)


def zstd_rate(content, seconds=0.5):
    import zstandard
    compressor = zstandard.ZstdCompressor(level=1, threads=0)
    done, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds or done == 0:
        compressor.compress(content)
        done += len(content)
    return done / (time.perf_counter() - start) / 1e6


# The threads that seal a link's records: the writer and one helper per
# four cores, up to three.
def sealing_threads(cores):
    return 1 + min(3, cores // 4)


# The ways link_exchange waits for its socket, and its plain round trip
# (the floor's exchange made by two C++ processes).
EXCHANGE_WAITS = ("block", "epoll")
EXCHANGE_PLAIN = "plain"


def exchange_figures(program, content_path, mode, seconds=1.0):
    """What link_exchange prints in `mode`, by name: the round trips/s of
    the least work per frame of a link that keeps to the wire, waiting for
    its socket as the mode says, or with `parts` the milliseconds of the
    runner's compression of the content and of sealing it."""
    out = subprocess.run([program, content_path, str(seconds), mode], capture_output=True, text=True, check=True,
                         timeout=60 + seconds).stdout
    return {name.strip(): float(value) for name, value in (line.split(":") for line in out.splitlines())}


# The least conforming exchange runs in turns with a floor of its own, and
# each share is taken against the floor measured just before it: the
# machine's speed can change between measurements a few seconds apart.
EXCHANGE_TURNS = 3


def exchange_shares_in_turns(program, content_path, size, seconds=0.5):
    """For each way of waiting, and for the plain round trip, the shares of
    the floor that link_exchange reached in EXCHANGE_TURNS turns, in
    increasing order."""
    shares = {wait: [] for wait in EXCHANGE_WAITS + (EXCHANGE_PLAIN,)}
    for _ in range(EXCHANGE_TURNS):
        floor = pingpong_rate(size, seconds)
        for wait in shares:
            rate = exchange_figures(program, content_path, wait, seconds)["round trips/s"]
            shares[wait].append(rate / floor)
    return {wait: sorted(values) for wait, values in shares.items()}


def per_second(work, seconds=0.3):
    """Runs `work` repeatedly for about `seconds`; its calls per second."""
    done, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds or done == 0:
        work()
        done += 1
    return done / (time.perf_counter() - start)


# TLS records carry at most 16 KiB of plaintext each.
RECORD = 16 << 10


def link_aead():
    """The AEAD a link seals with: of AES-128-GCM and ChaCha20-Poly1305 the
    one that seals a full record faster here, as the links choose."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
    record, nonce = os.urandom(RECORD), os.urandom(12)
    candidates = [AESGCM(os.urandom(16)), ChaCha20Poly1305(os.urandom(32))]
    return max(candidates, key=lambda aead: per_second(lambda: aead.encrypt(nonce, record, None), 0.05))


def frame_work_seconds(content):
    """The time one core spends on the contents of one frame: zstd level-1
    compression, sealing of the compressed bytes in TLS records with the
    links' cipher, opening them, decompression; each by its name."""
    import zstandard
    compressor = zstandard.ZstdCompressor(level=1, write_content_size=False)
    decompressor = zstandard.ZstdDecompressor()
    compressed = compressor.compress(content)
    aead, nonce = link_aead(), os.urandom(12)
    records = [compressed[i:i + RECORD] for i in range(0, len(compressed), RECORD)] or [b""]
    sealed = [aead.encrypt(nonce, r, None) for r in records]

    def seal():
        for r in records:
            aead.encrypt(nonce, r, None)

    def open_():
        for r in sealed:
            aead.decrypt(nonce, r, None)

    def decompress():
        decompressor.decompressobj().decompress(compressed)

    steps = {"compress": lambda: compressor.compress(content), "seal": seal, "open": open_, "decompress": decompress}
    return {name: 1 / per_second(step) for name, step in steps.items()}


def peak_rss_mib(pid):
    """The peak resident memory of a running process (VmHWM), MiB."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return float("nan")


def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


# What the runner's output client holds at most for a lossy link that is
# behind (Client::Options::max_backlog_bytes), and the zstd workers it uses
# for a content (compression.cpp: contents from 2 MiB on, one worker per
# 512 KiB job, at most 12 and at most one fewer than the cores).
BACKLOG_BOUND_MIB = 64


def zstd_workers(size, cores):
    if size < (2 << 20):
        return 0
    return min((size + (512 << 10) - 1) >> 19, 12, max(cores - 1, 0))


# Keys and certificates.

def make_key(folder):
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ed25519
    from cryptography.x509.oid import NameOID
    private = ed25519.Ed25519PrivateKey.generate()
    seed = private.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                 serialization.NoEncryption())
    public = private.public_key()
    raw = public.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    spki = public.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "bench")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(public)
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("zav")]), critical=False).sign(private, None))
    fd, cert_path = tempfile.mkstemp(suffix=".pem", dir=folder)
    os.write(fd, cert.public_bytes(serialization.Encoding.PEM))
    os.close(fd)
    fd, key_path = tempfile.mkstemp(suffix=".pem", dir=folder)
    os.write(fd, private.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()))
    os.close(fd)
    return {"public_text": base64.b64encode(spki).decode(),
            "server_keys": json.dumps({"Public": base64.b64encode(spki).decode(),
                                       "Private": base64.b64encode(seed + raw).decode()}),
            "cert": cert_path, "key": key_path}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The minimal agent: once both elements are linked, it hands them the
# deployment's keys and addresses.

class MiniAgent:
    def __init__(self, hosts, keys, elements=2):
        self.hosts, self.keys, self.elements = hosts, keys, elements
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        if not self.ready.wait(10):
            raise RuntimeError("the agent did not start")

    def _run(self):
        import websockets
        asyncio.set_event_loop(self.loop)
        self.connections = []

        def push(name, message):
            return json.dumps({"message": message, "requestId": name, "success": True}) + "\n"

        async def handle(ws, path=None):
            self.connections.append(ws)
            if len(self.connections) == self.elements:
                for c in self.connections:
                    await c.send(push("key-request", dict(self.keys, type="begin")))
                    await c.send(push("begin-request", dict(self.hosts, type="begin")))
            try:
                async for _ in ws:
                    pass
            except websockets.ConnectionClosed:
                pass

        async def serve():
            self.server = await websockets.serve(handle, "127.0.0.1", 0, ping_interval=None, compression=None)
            self.port = self.server.sockets[0].getsockname()[1]
            self.ready.set()

        self.loop.run_until_complete(serve())
        self.loop.run_forever()

    @property
    def address(self):
        return f"ws://127.0.0.1:{self.port}/"

    def stop(self):
        async def close():
            self.server.close()
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(close(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


# The element processes.

def ours_receiver(args):
    from runner._runner import ElementSocketServer, WebSocketServer
    link = WebSocketServer({"name": "recv", "version": "1", "key": "recv", "deploymentId": "bench"})
    link.start(args.agent)
    server = ElementSocketServer()
    server.start(f"127.0.0.1:{args.port}", args.lossless)
    print("listening", flush=True)
    link.wait_until_begin()
    receive_loop(lambda: server.wait_for_frame()[0], args.slow_fps)


def receive_loop(next_frame_data, slow_fps=0):
    """Reads frames until the close frame or an idle pause; prints the run.
    `slow_fps`: takes at most that many frames per second."""
    state = {"latencies": [], "first_sent": None, "last": None}
    done = threading.Event()

    def reader():
        while True:
            frame_data = next_frame_data()
            now = time.monotonic_ns()
            if frame_data == DEFAULT_FRAME_DATA:
                break
            sent = int(frame_data[frame_data.index('"frame_id":"') + 12:].split('"', 1)[0])
            if state["first_sent"] is None:
                state["first_sent"] = sent
            state["latencies"].append(now - sent)
            state["last"] = now
            if slow_fps:
                time.sleep(1 / slow_fps)
        done.set()

    threading.Thread(target=reader, daemon=True).start()
    while not done.wait(0.2):
        if state["last"] is not None and time.monotonic_ns() - state["last"] > IDLE_END * 1e9:
            break
    print("result " + json.dumps({"frames": len(state["latencies"]),
                                  "seconds": ((state["last"] or 0) - (state["first_sent"] or 0)) / 1e9,
                                  "latencies": state["latencies"], "peak": peak_rss_mib("self")}), flush=True)
    os._exit(0)


def frame_data_for(sent_ns):
    return {"height": 0, "width": 0, "channels": 3, "dtype": "uint8", "rois": [], "color_space": "RGB",
            "frame_id": str(sent_ns), "headers": {}, "other_data": ""}


def ours_sender(args):
    from runner._runner import ElementClient, WebSocketServer
    link = WebSocketServer({"name": "send", "version": "1", "key": "send", "deploymentId": "bench"})
    link.start(args.agent)
    client = ElementClient(args.lossless)
    link.wait_until_begin()
    client.start([{"key": "recv", "slot": "in"}], {})
    content = content_for(args.kind, args.size)
    if args.rss_file:
        with open(args.rss_file, "w") as f:
            f.write(str(rss_mib()))
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline:
        client.send(3, "", frame_data_for(time.monotonic_ns()), "", "application/octet-stream", content, b"")
    client.send_close()
    print("sent", flush=True)
    # Lossy frames still on their way go with the process: it waits to be
    # ended.
    threading.Event().wait()


def relay_receiver(args):
    import websockets
    import zstandard
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    decompressor = zstandard.ZstdDecompressor()
    latencies, first_sent, last = [], [None], [None]

    async def handle(ws, path=None):
        async for message in ws:
            kind, sent = message[0], int(message[1:20])
            if kind == 2:
                break
            decompressor.decompressobj().decompress(message[37:])
            now = time.monotonic_ns()
            if first_sent[0] is None:
                first_sent[0] = sent
            latencies.append(now - sent)
            last[0] = now
            if kind == 1:
                await ws.send(message[1:37])
        print("result " + json.dumps({"frames": len(latencies), "seconds": ((last[0] or 0) - (first_sent[0] or 0)) / 1e9,
                                      "latencies": latencies, "peak": peak_rss_mib("self")}), flush=True)
        os._exit(0)

    async def main():
        async with websockets.serve(handle, "127.0.0.1", args.port, ssl=ctx, max_size=None, compression=None,
                                    ping_interval=None):
            print("listening", flush=True)
            await asyncio.Future()

    asyncio.run(main())


def relay_sender(args):
    import websockets
    import zstandard
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.load_cert_chain(args.cert, args.key)
    content = content_for(args.kind, args.size)
    compressor = zstandard.ZstdCompressor(level=1, write_content_size=False)

    async def main():
        async with websockets.connect(f"wss://127.0.0.1:{args.port}/", ssl=ctx, server_hostname="zav",
                                      max_size=None, compression=None, ping_interval=None) as ws:
            deadline = time.monotonic() + args.seconds
            n = 0
            while time.monotonic() < deadline:
                # The header: 1 wants an acknowledgement, 0 does not; then the
                # send time and a frame number (36 bytes in all).
                kind = b"\x01" if args.lossless else b"\x00"
                header = f"{time.monotonic_ns():019d}:{n:016d}".encode()
                await ws.send(kind + header + compressor.compress(content))
                if args.lossless:
                    await ws.recv()
                n += 1
            await ws.send(b"\x02" + f"{time.monotonic_ns():019d}:{n:016d}".encode())
            print("sent", flush=True)
            await asyncio.Future()

    asyncio.run(main())


# The driver.

def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def run_pair(receiver_args, receiver_env, sender_args, sender_env):
    """Starts the receiver, then the sender once it listens; returns the
    receiver's result with the peak resident memory of both processes."""
    receiver = subprocess.Popen([sys.executable, __file__] + receiver_args, env=receiver_env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
    sender = None
    try:
        # The runner prints lines of its own before.
        for line in receiver.stdout:
            if line.strip() == "listening":
                break
        else:
            raise RuntimeError("the receiver did not start")
        sender = subprocess.Popen([sys.executable, __file__] + sender_args, env=sender_env, stdout=subprocess.DEVNULL,
                                  stderr=None)
        for line in receiver.stdout:
            if line.startswith("result "):
                result = json.loads(line[len("result "):])
                # The receiver ends with its result: it tells its own peak.
                result["receiver_peak"], result["sender_peak"] = result.pop("peak"), peak_rss_mib(sender.pid)
                return result
        raise RuntimeError("the receiver ended without a result")
    finally:
        for p in (sender, receiver):
            if p is not None:
                p.kill()
                p.wait()


def summarise(result, size):
    frames, seconds = result["frames"], max(result["seconds"], 1e-9)
    latencies = [v / 1e6 for v in result["latencies"]]
    return {"fps": frames / seconds, "mbps": frames * size / seconds / 1e6,
            "p50": percentile(latencies, 0.50), "p99": percentile(latencies, 0.99), "frames": frames,
            "receiver_peak": result["receiver_peak"], "sender_peak": result["sender_peak"]}


def site_from_wheel(build_dir, folder):
    wheels = sorted(glob.glob(os.path.join(build_dir, "wheels", "runner-*.whl")))
    if not wheels:
        sys.exit(f"no runner wheel in {build_dir}/wheels: build the runner_wheel target first")
    site = os.path.join(folder, "site")
    with zipfile.ZipFile(wheels[-1]) as z:
        z.extractall(site)
    return site


def main():
    import zstandard
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(HERE, "..", "..", "build", "release"))
    parser.add_argument("--seconds", type=float, default=2.0, help="sending time per case")
    parser.add_argument("--sizes", default="1K,64K,1M,6M")
    options = parser.parse_args()
    cores = os.cpu_count() or 1
    print(f"cores: {cores}; load average: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")

    exchange_program = os.path.join(os.path.abspath(options.build_dir), "bench", "link_exchange")
    if not os.access(exchange_program, os.X_OK):
        sys.exit(f"no {exchange_program}: build the link_exchange target first")

    with tempfile.TemporaryDirectory() as folder:
        site = site_from_wheel(os.path.abspath(options.build_dir), folder)
        recv_key, send_key = make_key(folder), make_key(folder)
        base_env = dict(os.environ, PYTHONPATH=site, PYTHONNOUSERSITE="1", SHOW_FPS_LOGS="false")

        def ours(common, receiver_extra=(), sender_extra=()):
            port = common[common.index("--port") + 1]
            agent = MiniAgent({"recv": f"ws://127.0.0.1:{port}/", "send": "ws://127.0.0.1:1/"},
                              {"recv": recv_key["public_text"], "send": send_key["public_text"]})
            try:
                # Each element reads its own key pair from its environment.
                return run_pair(["ours-receiver", "--agent", agent.address] + common + list(receiver_extra),
                                dict(base_env, ELEMENT_SERVER_KEYS=recv_key["server_keys"]),
                                ["ours-sender", "--agent", agent.address] + common + list(sender_extra),
                                dict(base_env, ELEMENT_SERVER_KEYS=send_key["server_keys"]))
            finally:
                agent.stop()

        rows, slowed = [], None
        for size_name in options.sizes.split(","):
            size = SIZES[size_name]
            for kind in ("image", "random"):
                content = content_for(kind, size)
                zstd = zstd_rate(content)
                # The compressed size crosses the link.
                compressed_size = len(zstandard.ZstdCompressor(level=1).compress(content))
                round_trip = pingpong_rate(compressed_size)
                work = frame_work_seconds(content)
                work_floor = 1 / (1 / round_trip + sum(work.values()))
                content_path = os.path.join(folder, "content")
                exchange, least_ms = None, None
                if size_name == "1K" or (size_name == "6M" and kind == "random"):
                    with open(content_path, "wb") as f:
                        f.write(content)
                if size_name == "1K":
                    exchange = exchange_shares_in_turns(exchange_program, content_path, compressed_size)
                if size_name == "6M" and kind == "random":
                    least_ms = exchange_figures(exchange_program, content_path, "parts")
                for lossless in (True, False):
                    mode = "lossless" if lossless else "lossy"
                    common = ["--kind", kind, "--size", str(size), "--seconds", str(options.seconds),
                              "--port", str(free_port())] + (["--lossless"] if lossless else [])
                    mine = ours(common)
                    relay = run_pair(["relay-receiver", "--cert", recv_key["cert"], "--key", recv_key["key"]] + common,
                                     base_env,
                                     ["relay-sender", "--cert", send_key["cert"], "--key", send_key["key"]] + common,
                                     base_env)
                    rows.append(Row(f"{size_name} {kind} {mode}", summarise(mine, size), summarise(relay, size), zstd,
                                    round_trip if lossless else None, work_floor if lossless else None,
                                    exchange if lossless else None, least_ms if lossless else None))
                    print_row(rows[-1], flush=True)
                if size_name == "6M" and kind == "random":
                    # The sender's memory while its receiver is behind for good.
                    rss_file = os.path.join(folder, "sender-rss")
                    common = ["--kind", kind, "--size", str(size), "--seconds", str(max(options.seconds, 3.0)),
                              "--port", str(free_port())]
                    result = summarise(ours(common, ["--slow-fps", str(SLOW_FPS)], ["--rss-file", rss_file]), size)
                    with open(rss_file) as f:
                        result["sender_start"] = float(f.read())
                    result["frame_mib"] = len(zstandard.ZstdCompressor(level=1).compress(content)) / (1 << 20)
                    slowed = result
        print()
        print_memory(rows, slowed)
        print()
        print_targets(rows, slowed, cores)


SLOW_FPS = 10


class Row:
    def __init__(self, case, ours, relay, zstd, round_trip, work_floor, exchange, least_ms):
        self.case, self.ours, self.relay, self.zstd = case, ours, relay, zstd
        self.round_trip, self.work_floor, self.exchange, self.least_ms = round_trip, work_floor, exchange, least_ms
        self.size, self.kind, self.mode = case.split()


HEADER = (f"{'case':<22} {'frames/s':>10} {'MB/s':>9} {'p50 ms':>8} {'p99 ms':>8} | "
          f"{'relay f/s':>10} {'relay MB/s':>10} | {'zstd MB/s':>9} | {'rt f/s':>9} {'work f/s':>9} | "
          f"{'x relay':>8} {'of zstd':>8} {'of rt':>7} {'of work':>7}")


def print_row(row, flush=False):
    if not getattr(print_row, "header", False):
        print("rt: plain TCP round trips of the compressed size between two processes; work: the round trip plus")
        print("compressing, encrypting, decrypting and decompressing one frame on one core")
        print(HEADER)
        print("-" * len(HEADER))
        print_row.header = True
    ours, relay = row.ours, row.relay

    def floor_texts(floor, width):
        if not floor:
            return f"{'-':>9}", f"{'-':>{width}}"
        return f"{floor:>9.1f}", f"{ours['fps'] / floor:>{width}.0%}"

    rt_text, rt_share = floor_texts(row.round_trip, 7)
    work_text, work_share = floor_texts(row.work_floor, 7)
    print(f"{row.case:<22} {ours['fps']:>10.1f} {ours['mbps']:>9.1f} {ours['p50']:>8.2f} {ours['p99']:>8.2f} | "
          f"{relay['fps']:>10.1f} {relay['mbps']:>10.1f} | {row.zstd:>9.1f} | {rt_text} {work_text} | "
          f"{ours['fps'] / max(relay['fps'], 1e-9):>8.2f} {ours['mbps'] / row.zstd:>8.0%} {rt_share} {work_share}",
          flush=flush)
    if row.exchange:
        print(f"{'':<22} least conforming exchange: {exchange_text(row)}", flush=flush)


def exchange_text(row):
    return (", ".join(f"{wait} {' '.join(f'{share:.0%}' for share in shares)}" for wait, shares in row.exchange.items())
            + f" of the rt measured just before, in {EXCHANGE_TURNS} turns")


def print_memory(rows, slowed):
    print("peak resident memory, MiB (receiver / sender):")
    for row in rows:
        print(f"  {row.case:<22} ours {row.ours['receiver_peak']:>7.1f} / {row.ours['sender_peak']:>7.1f}   "
              f"relay {row.relay['receiver_peak']:>7.1f} / {row.relay['sender_peak']:>7.1f}")
    if slowed:
        print(f"  6M random lossy, receiver at {SLOW_FPS} frames/s: ours {slowed['receiver_peak']:.1f} / "
              f"{slowed['sender_peak']:.1f} ({slowed['frames']} frames delivered; the sender held "
              f"{slowed['sender_start']:.1f} before its first frame)")


def verdict(ok):
    return "met" if ok else "MISSED"


def median(values):
    return sorted(values)[len(values) // 2]


def exchange_shares(row):
    """The median share of each way of waiting, with the lowest and the highest."""
    if not row.exchange:
        return "-"
    return " / ".join(f"{shares[len(shares) // 2]:.0%} {wait} ({shares[0]:.0%}-{shares[-1]:.0%})"
                      for wait, shares in row.exchange.items() if wait in EXCHANGE_WAITS)


def exchange_parts(row):
    """What a frame of the least conforming exchange (blocking reads) is
    made of, in round trips of the floor (medians of the turns): the plain
    round trip between C++ processes and the link's own work beyond it."""
    frame = 1 / median(row.exchange["block"])
    plain = 1 / median(row.exchange[EXCHANGE_PLAIN])
    return (f"    a frame of the least conforming exchange takes {frame:.2f} floor round trips: a plain round trip "
            f"of C++ processes {plain:.2f} and the link's own work {frame - plain:.2f}; the target allows "
            f"{1 / 0.85:.2f}")


def print_targets(rows, slowed, cores):
    print(f"targets (cores: {cores}):")
    by_case = {row.case: row for row in rows}

    def each(size, mode, kinds=("image", "random")):
        return [by_case[f"{size} {kind} {mode}"] for kind in kinds if f"{size} {kind} {mode}" in by_case]

    for row in each("1K", "lossless"):
        share = row.ours["fps"] / row.round_trip
        print(f"  {row.case}: {share:.0%} of the round-trip floor ({row.round_trip:.0f} f/s; target 85%) "
              f"{verdict(share >= 0.85)}; the least conforming exchange: {exchange_shares(row)}")
        if row.exchange:
            print(exchange_parts(row))
    for row in each("64K", "lossless"):
        share = row.ours["fps"] / row.work_floor
        print(f"  {row.case}: {share:.0%} of the round trip + one frame's work on one core "
              f"({row.work_floor:.0f} f/s; target 60%) {verdict(share >= 0.6)}")
    for row in each("1K", "lossy") + each("64K", "lossy"):
        ratio = row.ours["fps"] / max(row.relay["fps"], 1e-9)
        print(f"  {row.case}: {ratio:.2f} x the Python relay's delivered frames/s ({row.relay['fps']:.0f} f/s; "
              f"target 3) {verdict(ratio >= 3)}")
    for row in each("6M", "lossless", ("random",)):
        floor_mbps = row.round_trip * SIZES["6M"] / 1e6
        share = row.ours["mbps"] / floor_mbps
        print(f"  {row.case}: {share:.0%} of the round-trip floor's MB/s ({floor_mbps:.0f} MB/s; target 50%) "
              f"{verdict(share >= 0.5)}")
        if row.least_ms:
            # At 50 % of the floor a frame may take two of its round trips.
            allowed = 2e3 / row.round_trip
            compression, sealing = row.least_ms["compression ms"], row.least_ms["sealing ms"]
            sealers = sealing_threads(cores)
            print(f"    a frame takes at least {compression + sealing / sealers:.1f} ms on the sending thread (the "
                  f"runner's making of its bytes {compression:.1f}, and its share of the sealing: {sealing:.1f} on "
                  f"one core, shared by {sealers} threads); the target allows {allowed:.1f} ms")
    for row in each("6M", "lossless", ("image",)):
        ratio = row.ours["mbps"] / row.zstd
        workers = zstd_workers(SIZES["6M"], cores)
        if cores >= 8:
            print(f"  {row.case}: {ratio:.2f} x the single-core zstd level-1 rate ({row.zstd:.0f} MB/s) with "
                  f"{workers} zstd workers (target 1.5) {verdict(ratio >= 1.5)}")
        else:
            print(f"  {row.case}: {ratio:.2f} x the single-core zstd level-1 rate with {workers} zstd workers "
                  f"(target 1.5 applies from 8 cores; {cores} here)")
    for row in each("1K", "lossless"):
        ratio = row.ours["p99"] / row.ours["p50"]
        print(f"  {row.case}: p99 {row.ours['p99']:.3f} ms = {ratio:.1f} x p50 {row.ours['p50']:.3f} ms (target 3) "
              f"{verdict(ratio <= 3)}")
    if slowed:
        # Beyond the backlog the sender holds four frames (the compressed
        # contents of the one it sends, its encoded copy, the copy being
        # written, and a dropped copy's buffer that the allocator keeps for
        # the next frame: element processes keep freed frame buffers in the
        # heap) and 24 MiB: the compressor's own buffers (a random content
        # takes no zstd workers) and the TLS and websocket buffers of the
        # link, up to two write chunks of records among them.
        constant = 4 * slowed["frame_mib"] + 24
        growth = slowed["sender_peak"] - slowed["sender_start"]
        print(f"  6M random lossy, receiver at {SLOW_FPS} frames/s: the sender grew by {growth:.1f} MiB, bound "
              f"{BACKLOG_BOUND_MIB} MiB backlog + {constant:.1f} MiB (4 frames + 24) {verdict(growth <= BACKLOG_BOUND_MIB + constant)}")


def role_main():
    parser = argparse.ArgumentParser()
    parser.add_argument("role")
    parser.add_argument("--agent")
    parser.add_argument("--kind", default="image")
    parser.add_argument("--size", type=int, default=1024)
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--port", type=int)
    parser.add_argument("--lossless", action="store_true")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--slow-fps", type=float, default=0)
    parser.add_argument("--rss-file")
    args = parser.parse_args()
    {"ours-receiver": ours_receiver, "ours-sender": ours_sender, "relay-receiver": relay_receiver,
     "relay-sender": relay_sender}[args.role](args)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        role_main()
    else:
        main()
