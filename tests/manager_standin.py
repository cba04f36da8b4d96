"""A stand-in for a swarm's manager, for agents started with their element
runtime left out (QANTO_RUNTIME_DISABLE_ELEMENT_RUNTIME, test builds only):
it reads what the agent publishes for the swarm with mosquitto_sub, publishes
deployment statuses as a manager does (retained, QoS 2) and posts the signed
element details of a deployment to the agent's details route."""
import json
import subprocess
import threading

from test_http_identity import compact, sign

# What the element runtime reports of one element.
DETAILS = {"lossless": True, "firstElement": True, "finalElement": True, "isInference": False,
           "isTraining": False, "publicKey": "cHVibGlj"}


def in_netns(agent, argv, **kw):
    return subprocess.run(["nsenter", f"--net=/proc/{agent.pid}/ns/net"] + argv, capture_output=True, text=True, **kw)


class Subscriber:
    """mosquitto_sub on the agent's broker for at most `count` messages or
    `wait` seconds; ready once the broker has acknowledged the subscription."""

    def __init__(self, agent, topic, count=1, wait=20):
        self.proc = subprocess.Popen(
            ["nsenter", f"--net=/proc/{agent.pid}/ns/net", "stdbuf", "-oL", "mosquitto_sub", "-V", "mqttv311",
             "-q", "2", "-t", topic, "-C", str(count), "-W", str(wait), "-v", "-d"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for line in iter(self.proc.stdout.readline, b""):
            if b"received SUBACK" in line:
                return
        raise AssertionError("no subscription: " + self.proc.stderr.read().decode())

    def messages(self):
        """(topic, payload) of each message, once `count` came or the wait ended."""
        out, _ = self.proc.communicate(timeout=60)
        found = []
        for line in out.decode().splitlines():
            if line.startswith(("Client ", "Subscribed ")):
                continue
            topic, _, payload = line.partition(" ")
            found.append((topic, payload))
        return found


class Call:
    """One request of the agent on a thread of its own: run routes hold
    their request until the manager has answered."""

    def __init__(self, agent, method, path, body=None, headers=None):
        self.answer = None
        self.error = None

        def run():
            try:
                self.answer = agent.call(method, path, body, headers)
            except BaseException as e:  # handed to result()
                self.error = e

        self.thread = threading.Thread(target=run)
        self.thread.start()

    def result(self, timeout=30):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "the request is still held"
        if self.error:
            raise self.error
        return self.answer


class Manager:
    """Plays the manager of swarm `swarm` for the agent (its node signs)."""

    def __init__(self, agent, swarm):
        self.agent = agent
        self.swarm = swarm

    def deploys(self, count=1, wait=20):
        return Subscriber(self.agent, f"deploy/swarm/{self.swarm}", count, wait)

    def status(self, deployment, status):
        in_netns(self.agent, ["mosquitto_pub", "-V", "mqttv311", "-r", "-q", "2", "-t",
                              f"deployment-status/{self.swarm}/{deployment}", "-m", status], check=True)

    def details(self, deployment, keys):
        """Posts {"nodeId": NODE, "details": {key: DETAILS}} signed by the node."""
        body = {"nodeId": self.agent.node_id, "details": {k: DETAILS for k in keys}}
        # The agent's client sends the body in this same compact form.
        return self.agent.call("POST", f"/control/deployments/{deployment}/details", body,
                               {"x-signature": sign(compact(body), self.agent.node_pem)})


def one_deploy(subscriber):
    """The one message a subscriber got, decoded."""
    [(_, payload)] = subscriber.messages()
    return json.loads(payload)
