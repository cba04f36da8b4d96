"""Writes an element folder's ``publish.json`` from the declarations of its
element class.

The element module is the first of the folder's top-level modules
(``*.py`` in name order, leaving out ``setup.py``, ``conftest.py`` and
``test_*.py``) whose top level holds an instance of an ``Element`` of this
SDK or of the earlier ``corvane`` SDK. Its module name becomes the publish
file's "name" (the module the runner imports) and the installed SDK's
version its "frameworkVersion". The class declares the rest as class
attributes:

==================  ===============  ===========================================
attribute           publish key      value
==================  ===============  ===========================================
``element_id``      "id"             text, required
``version``         "version"        text, required
``display_name``    "displayName"    text
``description``     "description"    text
``inputs``          "inputs"         slots: {"name", "contentType"} dicts or
``outputs``         "outputs"        (name, content type) pairs
``setting_fields``  "settings"       list of setting descriptions (dicts)
``packages``        "packages"       list of texts
``is_training``     "isTraining"     bool
``is_inference``    "isInference"    bool
==================  ===============  ===========================================

The modules are imported outside an element process: the runner's classes
are replaced by placeholders that refuse to be used, so a module may create
its element instance at the top level but must not start it there.
"""
import argparse
import importlib.metadata
import importlib.util
import json
import os
import sys
import tempfile
import types

PUBLISH_FILE = "publish.json"
SKIPPED = {"setup.py", "conftest.py"}


class GenerateError(Exception):
    pass


class _Placeholder:
    def __init__(self, *args, **kwargs):
        raise RuntimeError("the runner's classes exist only inside an element process")


def _provide_runner_modules():
    """Placeholders for the modules the runner fills in at run time."""
    for name in ("qanto_element_sdk.runner", "corvane.corvane"):
        if name in sys.modules:
            continue
        module = types.ModuleType(name)
        for cls in ("WebSocketServer", "ElementSocketServer", "ElementClient"):
            setattr(module, cls, type(cls, (_Placeholder,), {}))
        sys.modules[name] = module


def _element_bases():
    """(Element class, SDK distribution) of each SDK that is installed."""
    bases = []
    for package, distribution in (("qanto_element_sdk.element", "qanto_element_sdk"),
                                  ("corvane.element", "corvane")):
        try:
            module = importlib.import_module(package)
        except ImportError:
            continue
        bases.append((module.Element, distribution))
    return bases


def _modules(folder):
    names = sorted(n for n in os.listdir(folder)
                   if n.endswith(".py") and n not in SKIPPED and not n.startswith("test_"))
    for name in names:
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            yield name[:-3], path


def _load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    except Exception as exc:
        raise GenerateError(f"cannot import {path}: {type(exc).__name__}: {exc}") from exc
    return module


def find_element(folder):
    """(module name, element instance, SDK distribution) of the folder."""
    _provide_runner_modules()
    bases = _element_bases()
    if not bases:
        raise GenerateError("no element SDK is installed")
    sys.path.insert(0, folder)
    for name, path in _modules(folder):
        module = _load(name, path)
        for value in vars(module).values():
            for base, distribution in bases:
                if isinstance(value, base):
                    return name, value, distribution
    raise GenerateError(f"no element in {folder}: a module must create an instance of an Element subclass "
                        "at its top level")


def _text(cls, attribute, required=False):
    value = getattr(cls, attribute, None)
    if value is None or value == "":
        if required:
            raise GenerateError(f"{cls.__name__} declares no {attribute}")
        return ""
    if not isinstance(value, str):
        raise GenerateError(f"{cls.__name__}.{attribute} must be a text")
    return value


def _slots(cls, attribute):
    slots = []
    for slot in getattr(cls, attribute, None) or []:
        if isinstance(slot, dict) and isinstance(slot.get("name"), str):
            slots.append({"name": slot["name"], "contentType": str(slot.get("contentType", ""))})
        elif isinstance(slot, (tuple, list)) and len(slot) == 2:
            slots.append({"name": str(slot[0]), "contentType": str(slot[1])})
        else:
            raise GenerateError(f"{cls.__name__}.{attribute}: a slot is a {{\"name\", \"contentType\"}} dict "
                                "or a (name, content type) pair")
    return slots


def publish_record(module_name, element, distribution):
    cls = type(element)
    settings = list(getattr(cls, "setting_fields", None) or [])
    if not all(isinstance(s, dict) for s in settings):
        raise GenerateError(f"{cls.__name__}.setting_fields must hold dicts")
    packages = [str(p) for p in getattr(cls, "packages", None) or []]
    return {
        "id": _text(cls, "element_id", required=True),
        "name": module_name,
        "displayName": _text(cls, "display_name"),
        "description": _text(cls, "description"),
        "version": _text(cls, "version", required=True),
        "frameworkVersion": importlib.metadata.version(distribution),
        "inputs": _slots(cls, "inputs"),
        "outputs": _slots(cls, "outputs"),
        "settings": settings,
        "packages": packages,
        "isTraining": bool(getattr(cls, "is_training", False)),
        "isInference": bool(getattr(cls, "is_inference", False)),
    }


def write_publish_file(folder, record):
    """Replaces the folder's publish file in one step."""
    target = os.path.join(folder, PUBLISH_FILE)
    fd, temporary = tempfile.mkstemp(prefix=".publish-", suffix=".json", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(record, f, indent=2, ensure_ascii=False)
            f.write("\n")
        os.chmod(temporary, 0o644)
        os.replace(temporary, target)
    except BaseException:
        os.unlink(temporary)
        raise
    return target


def generate(folder):
    folder = os.path.abspath(folder)
    if not os.path.isdir(folder):
        raise GenerateError(f"{folder} is not a folder")
    name, element, distribution = find_element(folder)
    return write_publish_file(folder, publish_record(name, element, distribution))


def main(argv):
    parser = argparse.ArgumentParser(prog="python -m qanto_element_sdk")
    commands = parser.add_subparsers(dest="command", required=True)
    gen = commands.add_parser("generate", help="write the element folder's publish.json")
    gen.add_argument("--path", required=True, help="the element folder")
    args = parser.parse_args(argv)
    try:
        written = generate(args.path)
    except (GenerateError, OSError) as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 1
    print(f"wrote {written}")
    return 0
