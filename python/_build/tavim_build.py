"""The package's own build backend: no build requirements, so pip installs it
offline in a fresh virtual environment (which has neither setuptools nor
wheel to build with).

It writes a wheel of the tavim package folder and, where one is given, a copy
of libTAVIM inside it:

    pip install ./python                              # the library comes from elsewhere
    pip install --config-settings library=build/src/libTAVIM.so.0 ./python   # the wheel carries it

A relative library path is read from where pip was started (pip runs the
backend inside the source folder, so the shell's PWD tells where that was).

A wheel that carries the library is tagged for this platform; one without is
pure Python. Also provides build_sdist and build_editable (pip install -e).
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import sys
import sysconfig
import tarfile
import zipfile
from pathlib import Path
from typing import Dict, List, Mapping, Optional, Tuple

NAME = "tavim"
SUMMARY = "Talk to TAVIM devices over USB HID, serial ports and TCP/IP through libTAVIM"
REQUIRES_PYTHON = ">=3.9"
LICENSE = "MIT"  # the LICENSE file at the top of the source tree
ROOT = Path(__file__).resolve().parent.parent
PACKAGE = ROOT / NAME
LIBRARY_NAMES = ("libTAVIM.so.0", "libTAVIM.so", "TAVIM.dll", "libTAVIM.0.dylib", "libTAVIM.dylib")
_ZIP_TIME = (1980, 1, 1, 0, 0, 0)


def _version() -> str:
    text = (PACKAGE / "__init__.py").read_text(encoding="utf-8")
    match = re.search(r'^__version__ = "([^"]+)"', text, re.M)
    if not match:
        raise RuntimeError("tavim/__init__.py names no __version__")
    return match.group(1)


def _metadata() -> str:
    return (
        "Metadata-Version: 2.1\n"
        "Name: {}\n"
        "Version: {}\n"
        "Summary: {}\n"
        "License: {}\n"
        "Classifier: License :: OSI Approved :: MIT License\n"
        "Requires-Python: {}\n"
    ).format(NAME, _version(), SUMMARY, LICENSE, REQUIRES_PYTHON)


def _entry_points() -> str:
    return "[console_scripts]\ntavim = tavim.__main__:main\n"


def _sources() -> List[Path]:
    """The package's files: Python sources and markers, no caches, no libraries."""
    files = []
    for path in sorted(PACKAGE.rglob("*")):
        if not path.is_file() or "__pycache__" in path.parts or path.name in LIBRARY_NAMES:
            continue
        if path.suffix in (".py", ".typed"):
            files.append(path)
    return files


def _given_path(given: str) -> Path:
    """A file named on pip's command line: absolute, or relative to where pip
    was started (the shell's PWD, when it names a folder), else to the
    backend's working directory."""
    path = Path(given).expanduser()
    bases = []
    if not path.is_absolute():
        started = os.environ.get("PWD", "")
        if os.path.isabs(started) and os.path.isdir(started):
            bases.append(Path(started))
        bases.append(Path.cwd())
        if len(bases) == 2 and os.path.samefile(str(bases[0]), str(bases[1])):
            bases.pop()
    candidates = [base / path for base in bases] if bases else [path]
    for candidate in candidates:
        if candidate.is_file():
            return candidate.resolve()
    raise FileNotFoundError(
        "library={}: no such file (looked for {})".format(given, ", ".join(str(c) for c in candidates)))


def _library(config_settings: Optional[Mapping[str, object]]) -> Optional[Tuple[Path, str]]:
    """The library to carry, as (file, name in the wheel), or None.

    The config setting "library" names a file; without it a library placed
    in the package folder by hand is carried.
    """
    given = (config_settings or {}).get("library")
    if isinstance(given, list):
        given = given[-1] if given else None
    if given:
        path = _given_path(str(given))
        name = path.name
        if name.startswith("libTAVIM.so"):
            name = "libTAVIM.so.0"  # the name the loader asks for
        elif name.endswith(".dylib"):
            name = "libTAVIM.0.dylib"
        return path, name
    for name in LIBRARY_NAMES:
        if (PACKAGE / name).is_file():
            return PACKAGE / name, name
    return None


def _platform_tag() -> str:
    return re.sub(r"[^A-Za-z0-9]", "_", sysconfig.get_platform())


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return "{},sha256={},{}".format(name, digest, len(data))


class _Wheel:
    def __init__(self, path: Path) -> None:
        self._zip = zipfile.ZipFile(str(path), "w", compression=zipfile.ZIP_DEFLATED)
        self._records: List[str] = []

    def add(self, name: str, data: bytes, executable: bool = False) -> None:
        info = zipfile.ZipInfo(name, _ZIP_TIME)
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = (0o755 if executable else 0o644) << 16
        self._zip.writestr(info, data)
        self._records.append(_record_line(name, data))

    def finish(self, record_name: str) -> None:
        self._records.append(record_name + ",,")
        info = zipfile.ZipInfo(record_name, _ZIP_TIME)
        info.external_attr = 0o644 << 16
        self._zip.writestr(info, "\n".join(self._records) + "\n")
        self._zip.close()


def _dist_info() -> str:
    return "{}-{}.dist-info".format(NAME, _version())


def _wheel_file(tag: str, pure: bool) -> str:
    return (
        "Wheel-Version: 1.0\n"
        "Generator: tavim_build\n"
        "Root-Is-Purelib: {}\n"
        "Tag: {}\n"
    ).format("true" if pure else "false", tag)


def _write_metadata(wheel: _Wheel, tag: str, pure: bool) -> None:
    info = _dist_info()
    wheel.add(info + "/METADATA", _metadata().encode("utf-8"))
    wheel.add(info + "/WHEEL", _wheel_file(tag, pure).encode("utf-8"))
    wheel.add(info + "/entry_points.txt", _entry_points().encode("utf-8"))
    wheel.add(info + "/top_level.txt", (NAME + "\n").encode("utf-8"))


# -- PEP 517 hooks ------------------------------------------------------------


def get_requires_for_build_wheel(config_settings: Optional[Dict[str, object]] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[Dict[str, object]] = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[Dict[str, object]] = None) -> List[str]:
    return []


def build_wheel(
    wheel_directory: str,
    config_settings: Optional[Dict[str, object]] = None,
    metadata_directory: Optional[str] = None,
) -> str:
    library = _library(config_settings)
    pure = library is None
    tag = "py3-none-any" if pure else "py3-none-" + _platform_tag()
    filename = "{}-{}-{}.whl".format(NAME, _version(), tag)
    wheel = _Wheel(Path(wheel_directory) / filename)
    for path in _sources():
        wheel.add(path.relative_to(ROOT).as_posix(), path.read_bytes())
    if library is not None:
        wheel.add("{}/{}".format(NAME, library[1]), library[0].read_bytes(), executable=True)
    _write_metadata(wheel, tag, pure)
    wheel.finish(_dist_info() + "/RECORD")
    return filename


def build_editable(
    wheel_directory: str,
    config_settings: Optional[Dict[str, object]] = None,
    metadata_directory: Optional[str] = None,
) -> str:
    """A wheel whose .pth file puts this source folder on sys.path."""
    tag = "py3-none-any"
    filename = "{}-{}-{}.whl".format(NAME, _version(), tag)
    wheel = _Wheel(Path(wheel_directory) / filename)
    wheel.add("_{}_editable.pth".format(NAME), (str(ROOT) + "\n").encode("utf-8"))
    _write_metadata(wheel, tag, True)
    wheel.finish(_dist_info() + "/RECORD")
    return filename


def build_sdist(sdist_directory: str, config_settings: Optional[Dict[str, object]] = None) -> str:
    base = "{}-{}".format(NAME, _version())
    filename = base + ".tar.gz"
    files = [ROOT / "pyproject.toml", Path(__file__).resolve()] + _sources()
    with tarfile.open(str(Path(sdist_directory) / filename), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for path in files:
            tar.add(str(path), arcname="{}/{}".format(base, path.relative_to(ROOT).as_posix()), recursive=False)
        pkg_info = _metadata().encode("utf-8")
        member = tarfile.TarInfo(base + "/PKG-INFO")
        member.size = len(pkg_info)
        member.mode = 0o644
        tar.addfile(member, io.BytesIO(pkg_info))
    return filename


if __name__ == "__main__":  # python _build/tavim_build.py DIR: a wheel into DIR
    print(build_wheel(sys.argv[1] if len(sys.argv) > 1 else os.getcwd()))
