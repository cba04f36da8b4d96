"""What the agent hands an element process at start, read from its
environment. The element's own key pair (ELEMENT_SERVER_KEYS) is read by the
runner only; it is never read, printed or logged here."""
import json
import os
from dataclasses import dataclass, field
from typing import Dict, List, Optional

# The agent link port on this computer.
DEFAULT_AGENT_PORT = 10105


@dataclass(frozen=True)
class OutputHost:
    """One successor of an output slot."""

    key: str
    host: str
    slot: str


@dataclass(frozen=True)
class Environment:
    element_key: str
    element_name: str
    element_version: str
    deployment_id: str
    agent_host: str
    agent_port: int
    config_path: Optional[str]
    lossless: bool
    first_element: bool
    final_element: bool
    track_inference: bool
    server_port: Optional[int]
    preview_port: Optional[int]
    output_hosts: Dict[str, List[OutputHost]] = field(default_factory=dict)

    @property
    def agent_address(self) -> str:
        host = self.agent_host
        if ":" in host and not host.startswith("["):
            host = f"[{host}]"
        return f"ws://{host}:{self.agent_port}/"

    def load_settings(self) -> dict:
        """The element's settings: the JSON object of its configuration file
        ({} when there is none, it is empty or it holds null)."""
        if not self.config_path:
            return {}
        with open(self.config_path, "rb") as f:
            text = f.read()
        if not text.strip():
            return {}
        settings = json.loads(text)
        if settings is None:
            return {}
        if not isinstance(settings, dict):
            raise ValueError(f"{self.config_path}: the settings must be a JSON object")
        return settings


def _required(env, name: str) -> str:
    value = env.get(name)
    if value is None:
        raise RuntimeError(f"{name} environment variable not set")
    return value


def _port(env, name: str) -> Optional[int]:
    value = env.get(name)
    if value is None:
        return None
    try:
        port = int(value)
    except ValueError:
        raise RuntimeError(f"{name} is not a port number: {value!r}") from None
    if not 0 < port < 65536:
        raise RuntimeError(f"{name} is not a port number: {value!r}")
    return port


def _output_hosts(text: Optional[str]) -> Dict[str, List[OutputHost]]:
    if not text:
        return {}
    try:
        raw = json.loads(text)
        return {
            slot: [OutputHost(key=h["key"], host=h["host"], slot=h["slot"]) for h in hosts]
            for slot, hosts in raw.items()
        }
    except (ValueError, KeyError, TypeError, AttributeError) as exc:
        raise RuntimeError(f"HOST_OUTPUT_KEYS is not a table of output hosts: {exc}") from None


def read(env=None) -> Environment:
    """Reads the element's environment (os.environ unless given)."""
    env = os.environ if env is None else env
    return Environment(
        element_key=_required(env, "ELEMENT_KEY"),
        element_name=_required(env, "ELEMENT_NAME"),
        element_version=_required(env, "ELEMENT_VERSION"),
        deployment_id=_required(env, "DEPLOYMENT_ID"),
        agent_host=env.get("AGENT_HOST", "localhost"),
        agent_port=_port(env, "AGENT_PORT") or DEFAULT_AGENT_PORT,
        config_path=env.get("CONFIG_PATH"),
        lossless=env.get("ENABLE_LOSSLESS") == "1",
        first_element=env.get("FIRST_ELEMENT") == "1",
        final_element=env.get("FINAL_ELEMENT") == "1",
        track_inference=env.get("TRACK_INFERENCE") == "true",
        server_port=_port(env, "ELEMENT_SERVER_PORT"),
        preview_port=_port(env, "PREVIEW_PORT"),
        output_hosts=_output_hosts(env.get("HOST_OUTPUT_KEYS")),
    )
