"""The element base class.

An element module defines a subclass of ``Element``, overrides the hooks it
needs, and creates one instance at its top level::

    from qanto_element_sdk.element import Element

    class Doubler(Element):
        def process(self, frame):
            return frame

    element = Doubler()

The runner imports the module and calls ``element.run()``, which links the
element to its agent, starts its input server (unless it is a first
element), reports "startup" and "ready", waits for the deployment's begin,
connects its output links (unless it is a final element) and then does the
element's work (``work``). After reporting "complete" the process stays
until the agent stops it or the link ends. A frame is a dict with "frame_data" (a dict),
"content", "content2" (bytes), "content_type" and, on input, "slot"; a first
element's work ends by sending the close frame, which every element passes
on when it arrives. A refresh
request from the agent reloads ``self.settings`` and calls
``settings_changed``; a reload that fails, or a ``settings_changed`` that
raises, is logged and the element goes on. The end is reported as
"complete"; an exception raised by the element is reported as "exception"
and raised again.
"""
import base64
import json
import threading
import traceback
import uuid

from qanto_element_sdk import environment
from qanto_element_sdk.runner import ElementClient, ElementSocketServer, WebSocketServer

# The message type of an element's frames.
FRAME_MESSAGE_TYPE = 3


class Element:
    def __init__(self):
        self.env = None
        # The element's settings, from its configuration file.
        self.settings = {}
        # Element key to the websocket address of its server, from the begin.
        self.hosts = {}
        self._link = None
        self._server = None
        self._client = None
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
                    self._close_outputs()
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

    def report_metrics(self, text):
        """Hands the agent the element's metrics, Prometheus text exposition;
        each report replaces the one before."""
        self._notify("metrics", {"metrics": base64.b64encode(text.encode("utf-8")).decode("ascii")})

    def emit(self, output):
        """Sends one output (a frame dict, or bytes as its content) to the
        element's successors; a frame without a frame ID gets a fresh one."""
        if self._client is None:
            return
        if isinstance(output, (bytes, bytearray)):
            output = {"content": bytes(output)}
        frame_data = output.get("frame_data") or {"headers": {}, "other_data": ""}
        if not frame_data.get("frame_id"):
            # A frame without contents would otherwise read as the close
            # frame, which alone carries an empty frame ID.
            frame_data = dict(frame_data, frame_id=str(uuid.uuid4()))
        self._client.send(FRAME_MESSAGE_TYPE, "", frame_data, output.get("route", ""),
                          output.get("content_type", ""), output.get("content", b""), output.get("content2", b""))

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
            if not self.env.first_element:
                if self.env.server_port is None:
                    raise RuntimeError("ELEMENT_SERVER_PORT environment variable not set")
                self._server = ElementSocketServer()
                self._server.start(f"0.0.0.0:{self.env.server_port}", self.env.lossless)
            self._request("ready")
            self.hosts = link.wait_until_begin()
            if not self.env.final_element:
                self._client = ElementClient(self.env.lossless)
                slots = [{"key": h.key, "slot": h.slot} for hosts in self.env.output_hosts.values() for h in hosts]
                self._client.start(slots, self.hosts)
            result = self.work()
            self._request("complete")
            self._wait_for_link_end()
            return result
        except Exception as exc:
            self._report(exc)
            raise
        finally:
            link.shutdown()

    def _wait_for_link_end(self):
        """Keeps the process after "complete" until the agent stops it or
        the link ends: the end of any element process tears its node's part
        of the deployment down, elements still at work included. No second
        begin comes, so the begin wait returns only when the link closed."""
        while True:
            try:
                self._link.wait_until_begin()
            except RuntimeError:
                return

    def _process_inputs(self):
        """Hands each input frame to ``process`` until the close frame,
        which goes on to the successors."""
        while True:
            frame_data, slot, content, content2, content_type = self._server.wait_for_frame()
            frame = {"frame_data": json.loads(frame_data), "slot": slot, "content": content,
                     "content2": content2, "content_type": content_type}
            if _is_close(frame):
                self._close_outputs()
                return None
            output = self.process(frame)
            if output is not None:
                self.emit(output)

    def _close_outputs(self):
        if self._client is not None:
            self._client.send_close()

    def _refreshed(self):
        """The refresh callback. It never raises, since the runner calls a
        callback that raised no more: a failed reload is logged and the next
        refresh is handled as usual."""
        try:
            with self._settings_lock:
                self.settings = self.env.load_settings()
            self.settings_changed()
        except Exception as exc:
            traceback.print_exception(type(exc), exc, exc.__traceback__)
            try:
                text = "".join(traceback.format_exception_only(type(exc), exc)).strip()
                self.log("settings refresh failed: " + text)
            except Exception:
                pass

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


def _is_close(frame):
    """The close frame carries the empty frame data and no contents; every
    other frame has a frame ID (``emit`` gives one to a frame without)."""
    data = frame["frame_data"]
    return (not frame["content"] and not frame["content2"] and not frame["content_type"]
            and data.get("frame_id") == "" and data.get("height") == 0 and data.get("width") == 0
            and data.get("channels") == 0 and data.get("dtype") == "" and data.get("rois") == []
            and data.get("color_space") == "" and data.get("headers") == {} and data.get("other_data") == "")
