"""Every public name of the package carries its own documentation, so that
``python -m pydoc tavim`` describes all of it."""

from __future__ import annotations

import dataclasses
import inspect
import os
import re
import subprocess
import sys

import tavim


def _own_doc(obj) -> str:
    # Not inspect.getdoc: that inherits a base's text, and a subclass or an
    # override should say what it is itself.
    return (getattr(obj, "__doc__", None) or "").strip()


def _members(cls):
    """The public functions, properties and data fields the class defines
    itself; what it only gives a new value (an error class's code) its base
    documents."""
    fields = {f.name for f in dataclasses.fields(cls)} if dataclasses.is_dataclass(cls) else set()
    inherited = {name for base in cls.__mro__[1:] for name in vars(base)}
    for name, value in vars(cls).items():
        if name.startswith("_") or (name in inherited and not callable(value)):
            continue
        if isinstance(value, (staticmethod, classmethod)):
            yield name, "function", value.__func__
        elif isinstance(value, property) or inspect.isfunction(value):
            yield name, "function", value
        elif name in fields or not callable(value):
            yield name, "field", value
    for name in fields - set(vars(cls)):
        if not name.startswith("_"):
            yield name, "field", None


def _named_in(text: str, name: str) -> bool:
    return re.search(r"(?<![\w.]){}(?!\w)".format(re.escape(name)), text) is not None


def undocumented():
    """Every public name of tavim that lacks its own documentation."""
    missing = []
    if not _own_doc(tavim):
        missing.append("tavim")
    for name in tavim.__all__:
        value = getattr(tavim, name)
        if inspect.isclass(value) or inspect.isfunction(value):
            if not _own_doc(value):
                missing.append(name)
            if inspect.isclass(value):
                class_doc = _own_doc(value)
                for member, kind, obj in _members(value):
                    # A function or property says what it does; a data
                    # field is described in its class's text.
                    documented = _own_doc(obj) if kind == "function" else _named_in(class_doc, member)
                    if not documented:
                        missing.append("{}.{}".format(name, member))
        else:
            # A constant cannot carry a docstring: its module's text names it.
            module = sys.modules[_defining_module(name)]
            if not _named_in(_own_doc(module), name):
                missing.append(name)
    return missing


def _defining_module(name: str) -> str:
    for module_name, module in sys.modules.items():
        if module_name.startswith("tavim.") and name in vars(module) and module_name != "tavim.__main__":
            return module_name
    return "tavim"


def test_every_public_name_is_documented():
    assert undocumented() == []


def test_the_check_finds_a_missing_docstring():
    class Probe:
        """A class whose method lacks its text."""

        def method(self):
            pass

    tavim.__all__.append("Probe")
    tavim.Probe = Probe
    try:
        assert undocumented() == ["Probe.method"]
    finally:
        tavim.__all__.remove("Probe")
        del tavim.Probe


def test_pydoc_renders_the_package():
    package_dir = os.path.dirname(os.path.dirname(os.path.abspath(tavim.__file__)))
    env = dict(os.environ, PYTHONPATH=package_dir)
    out = subprocess.run(
        [sys.executable, "-m", "pydoc", "tavim"], capture_output=True, text=True, timeout=60, check=True, env=env
    ).stdout
    for name in ("class Device", "class Message", "open(address", "list_devices(", "blocks(message"):
        assert name in out, name
