"""Host nodes of a swarm as a manager sees them over MQTT, acting out a
script: each announces itself connected (retained "node-status/<node>"),
verifies every set-up request with the manager's public key (fetched from
the control server's "/agent/nodes/manager" route, once per request),
answers it or stays silent, and reports its clean-up when asked, or not.

    scripted_hosts.py BROKER_PORT CONTROL_URL SCRIPT_JSON

SCRIPT_JSON maps each node ID to {"reply": bool, "cleanup": bool}. Every
event is printed on standard error, one a line:

    ready
    setup NODE DEPLOYMENT KEY VERIFIED MESSAGE_TEXT
    cleanup NODE DEPLOYMENT PAYLOAD

Commands on standard input, one a line:

    status SWARM DEPLOYMENT KEY STATUS...   publishes each status in turn
    disconnect NODE                          announces the node disconnected
    publish TOPIC PAYLOAD                    publishes at QoS 2
"""
import base64
import datetime
import hashlib
import json
import sys
import threading
import urllib.request

import paho.mqtt.client as mqtt
from cryptography.hazmat.primitives import serialization

PREFIX = '{"message":'
SUFFIX = ',"signature":'


def manager_key(control_url):
    request = urllib.request.Request(control_url + "/agent/nodes/manager", data=b"{}", method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=5) as answer:
        return json.load(answer)["publicKey"]


def verified(control_url, payload):
    """The raw "message" text as received, and whether its signature holds."""
    raw = payload[len(PREFIX):payload.rindex(SUFFIX)]
    signature = json.loads(payload)["signature"]
    public = serialization.load_der_public_key(base64.b64decode(manager_key(control_url)))
    try:
        public.verify(base64.b64decode(signature), hashlib.sha256(raw.encode()).hexdigest().encode())
        return raw, True
    except Exception:  # any failure is a refusal
        return raw, False


def status(connected):
    record = {"connected": connected, "multiaddresses": None}
    if connected:
        now = datetime.datetime.now(datetime.timezone.utc)
        record["connectedAt"] = now.isoformat().replace("+00:00", "Z")
    return json.dumps(record)


def main():
    port, control_url, script = int(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])
    out_lock = threading.Lock()
    ports = iter(range(7001, 8000))

    def say(*words):
        with out_lock:
            print(*words, file=sys.stderr, flush=True)

    client = mqtt.Client(client_id="scripted-hosts", protocol=mqtt.MQTTv311)
    subscribed = threading.Event()

    def on_connect(c, userdata, flags, rc):
        topics = []
        for node in script:
            topics += [(f"remote-agent/{node}/+", 2), (f"remote-agent-cleanup/{node}/+", 2)]
        c.subscribe(topics)

    def on_subscribe(c, userdata, mid, granted):
        subscribed.set()

    def on_message(c, userdata, message):
        levels = message.topic.split("/")
        payload = message.payload.decode()
        node = levels[1]
        if levels[0] == "remote-agent":
            raw, ok = verified(control_url, payload)
            agent_message = json.loads(raw)
            deployment = agent_message["deploymentId"]
            key = agent_message["elementConfig"]["key"]
            say("setup", node, deployment, key, ok, raw)
            if ok and script[node].get("reply", True):
                details = {"lossless": False, "firstElement": False, "finalElement": False, "isInference": False,
                           "isTraining": False, "elementServerPort": next(ports), "publicKey": "pk-" + key}
                reply = {"key": key, "publicKey": "pk-" + key, "ReplyTopic": agent_message["replyTopic"],
                         "elementDeploymentDetails": details}
                c.publish(agent_message["replyTopic"], json.dumps(reply, separators=(",", ":")), qos=2)
        elif levels[0] == "remote-agent-cleanup":
            say("cleanup", node, levels[2], payload)
            if script[node].get("cleanup", True):
                c.publish(payload, b"", qos=2)

    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    client.connect("127.0.0.1", port)
    client.loop_start()
    for node in script:
        client.publish(f"node-status/{node}", status(True), qos=2, retain=True).wait_for_publish(5)
    if not subscribed.wait(10):
        sys.exit("no subscription")
    say("ready")

    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "status":
            swarm, deployment, key, statuses = words[1], words[2], words[3], words[4:]
            for s in statuses:
                client.publish(f"status/{swarm}/{deployment}/{key}", json.dumps({"status": s}), qos=2)
        elif words[0] == "disconnect":
            client.publish(f"node-status/{words[1]}", status(False), qos=2, retain=True)
        elif words[0] == "publish":
            client.publish(words[1], line.split(" ", 2)[2].rstrip("\n"), qos=2)
        say("done", words[0])
    client.loop_stop()
    client.disconnect()


if __name__ == "__main__":
    main()
