"""Element processes that use the runner's link classes directly: a
receiver (ElementSocketServer) and a sender (ElementClient), each linked to
a scripted agent that hands them the deployment's addresses and keys."""
import json
import socket
import time

import runner_harness as rh

PRELUDE = """
import hashlib, json, os, resource, sys, threading
from runner._runner import WebSocketServer, ElementSocketServer, ElementClient, PanicException

def say(line):
    sys.stdout.write(line + "\\n")
    sys.stdout.flush()

link = WebSocketServer({"name": "link", "version": "1.0.0", "key": os.environ["ELEMENT_KEY"],
                        "deploymentId": "deployment-1"})
link.start(os.environ["TEST_AGENT"])
"""

# Listens, waits for the begin, and (after a refresh when WAIT_FOR_GO is
# set) reads frames until the close frame or COUNT frames.
RECEIVER = PRELUDE + """
DEFAULT = os.environ["DEFAULT_FRAME_DATA"]
server = ElementSocketServer()
server.start("127.0.0.1:" + os.environ["LISTEN_PORT"], os.environ["LOSSLESS"] == "1")
say("listening")
go = threading.Event()
link.on_refresh(go.set)
link.wait_for_refresh()
link.wait_until_begin()
say("begun")
if os.environ.get("WAIT_FOR_GO") == "1":
    go.wait()
count = int(os.environ.get("COUNT", "0"))
n = 0
while True:
    try:
        frame_data, slot, content, content2, content_type = server.wait_for_frame()
    except PanicException as e:
        say("panic: " + str(e))
        continue
    n += 1
    fd = json.loads(frame_data)
    say("frame " + json.dumps({"id": fd["frame_id"], "slot": slot, "len": len(content),
                               "sha": hashlib.sha256(content).hexdigest(), "content2": content2.decode(),
                               "type": content_type, "close": frame_data == DEFAULT}))
    if frame_data == DEFAULT or n == count:
        break
say("peak " + str(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024))
"""

# Waits for the begin, connects its slots and sends COUNT frames of SIZE
# bytes (from each of THREADS threads, the frame IDs then "<thread>.<i>"),
# then the close frame; with HOLD set it ends only after a refresh (lossy
# frames still on their way are lost when the process ends).
SENDER = PRELUDE + """
client = ElementClient(os.environ["LOSSLESS"] == "1")
go = threading.Event()
link.on_refresh(go.set)
link.wait_for_refresh()
link.wait_until_begin()
try:
    client.start(json.loads(os.environ["SLOTS"]), {})
except PanicException as e:
    say("start failed: " + str(e))
    sys.exit(3)
say("started")
base = os.urandom(int(os.environ["SIZE"]))
threads = int(os.environ.get("THREADS", "1"))
failures = []

def send_all(t):
    for i in range(int(os.environ["COUNT"])):
        name = str(i) if threads == 1 else f"{t}.{i}"
        content = i.to_bytes(4, "little") + bytes([t]) + base[5:]
        fd = {"height": 480, "width": 640, "channels": 3, "dtype": "uint8", "rois": [], "color_space": "RGB",
              "frame_id": name, "headers": {}, "other_data": ""}
        try:
            client.send(3, "", fd, "route", "image/raw", content, b"second " + name.encode())
        except Exception as e:
            failures.append(e)
            say("send failed: " + repr(e))
            return
        say("sent " + name + " " + hashlib.sha256(content).hexdigest())

workers = [threading.Thread(target=send_all, args=(t,)) for t in range(threads)]
for w in workers:
    w.start()
for w in workers:
    w.join()
if failures:
    sys.exit(4)
client.send_close()
say("closed")
if os.environ.get("HOLD") == "1":
    go.wait()
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(kind, folder, site, agent, key, element_key, **env):
    path = rh.write_module(folder, f"{kind}_{element_key}", RECEIVER if kind == "receiver" else SENDER)
    from link_peers import DEFAULT_FRAME_DATA
    full = rh.element_env(site=site, ELEMENT_KEY=element_key, ELEMENT_SERVER_KEYS=key.server_keys,
                          TEST_AGENT=agent.address, DEFAULT_FRAME_DATA=DEFAULT_FRAME_DATA, **env)
    return rh.run_script(path, full, folder)


def frames(process):
    return [json.loads(line[len("frame "):]) for line in process.stdout_lines if line.startswith("frame ")]


def wait_for_frames(process, count, timeout=20):
    """Waits until the receiver printed `count` frames; returns them."""
    deadline = time.monotonic() + timeout
    with process._lock:
        while len(frames(process)) < count:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or process.proc.poll() is not None:
                raise AssertionError(f"{len(frames(process))} frames of {count}:\n" + "\n".join(process.stdout_lines))
            process._lock.wait(min(remaining, 0.5))
        return frames(process)


def sent(process):
    return [line.split()[1:] for line in process.stdout_lines if line.startswith("sent ")]


def slots(*pairs):
    return json.dumps([{"key": k, "slot": s} for k, s in pairs])
