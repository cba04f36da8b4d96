"""Element SDK: subclass ``qanto_element_sdk.element.Element`` and create one
instance of it at the top level of the element's module; the runner finds
it and calls its ``run``.

``element`` is imported on first use: it needs the runner's classes, which
exist only inside an element process, while ``python -m qanto_element_sdk
generate`` runs outside one."""
import importlib

__all__ = ["element"]


def __getattr__(name):
    if name == "element":
        return importlib.import_module("qanto_element_sdk.element")
    raise AttributeError(f"module 'qanto_element_sdk' has no attribute {name!r}")
