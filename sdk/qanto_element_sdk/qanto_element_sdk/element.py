"""The element base class.

An element module defines a subclass of ``Element``, overrides the hooks it
needs, and creates one instance at its top level::

    from qanto_element_sdk.element import Element

    class Doubler(Element):
        def process(self, frame):
            return frame

    element = Doubler()

The runner imports the module and calls ``element.run()``, which links the
element to its agent, reports "startup" and "ready", waits for the
deployment's begin and then does the element's work (``work``). A refresh
request from the agent reloads ``self.settings`` and calls
``settings_changed``. The end is reported as "complete"; an exception
raised by the element is reported as "exception" and raised again.
"""
import json
import threading
import traceback

from qanto_element_sdk import environment
from qanto_element_sdk.runner import WebSocketServer


class Element:
    def __init__(self):
        self.env = None
        # The element's settings, from its configuration file.
        self.settings = {}
        # Element key to the websocket address of its server, from the begin.
        self.hosts = {}
        self._link = None
        self._settings_lock = threading.Lock()

    # Hooks for element authors.

    def setup(self):
        """Prepares the element; runs after the settings are loaded and
        before the element reports "ready"."""

    def work(self):
        """The element's work after the deployment began; its result is the
        result of ``run``. By default: a first element calls ``produce``
        until it returns None and emits each value; other elements process
        their input frames."""
        if self.env.first_element:
            while True:
                output = self.produce()
                if output is None:
                    return None
                self.emit(output)
        return self._process_inputs()

    def produce(self):
        """A first element's next output, or None when it is done."""
        return None

    def process(self, frame):
        """Handles one input frame; a value other than None is emitted."""
        return None

    def settings_changed(self):
        """Called after the agent rewrote the settings file; ``self.settings``
        holds the new settings. Runs on a thread of the runner."""

    # Services for element authors.

    def log(self, text):
        """Writes a line to the agent's log."""
        self._request("log", {"message": str(text)})

    def announce_preview(self, port):
        """Tells the agent the port of the element's preview server."""
        self._notify("open", {"port": str(port)})

    def emit(self, output):
        """Sends one output to the element's successors."""
        if self.env.final_element:
            return
        raise RuntimeError("sending frames needs the element output client, which this runner does not provide")

    # The element's life.

    def run(self):
        self.env = environment.read()
        link = WebSocketServer(
            {
                "name": self.env.element_name,
                "version": self.env.element_version,
                "key": self.env.element_key,
                "deploymentId": self.env.deployment_id,
            }
        )
        link.start(self.env.agent_address)
        self._link = link
        try:
            self._request("startup")
            self.settings = self.env.load_settings()
            link.on_refresh(self._refreshed)
            link.wait_for_refresh()
            self.setup()
            self._request("ready")
            self.hosts = link.wait_until_begin()
            result = self.work()
            self._request("complete")
            return result
        except Exception as exc:
            self._report(exc)
            raise
        finally:
            link.shutdown()

    def _process_inputs(self):
        raise RuntimeError("receiving frames needs the element input server, which this runner does not provide")

    def _refreshed(self):
        with self._settings_lock:
            self.settings = self.env.load_settings()
        self.settings_changed()

    def _request(self, kind, payload=None):
        """Sends a message that the agent acknowledges and waits for it."""
        reply = self._link.send(kind, json.dumps(payload if payload is not None else {}), False)
        return None if reply is None else json.loads(reply).get("message")

    def _notify(self, kind, payload):
        """Sends a message that the agent does not answer."""
        self._link.send(kind, json.dumps(payload), True)

    def _report(self, exc):
        report = {
            "type": type(exc).__name__,
            "message": str(exc),
            "traceback": "".join(traceback.format_exception(type(exc), exc, exc.__traceback__)),
        }
        try:
            self._request("exception", report)
        except Exception:
            pass
