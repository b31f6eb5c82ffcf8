"""Where the package finds libTAVIM: TAVIM_LIBRARY, its own folder, the system loader."""

from __future__ import annotations

import ctypes.util
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2] / "python" / "tavim"
LIBRARY = os.environ["TAVIM_LIBRARY"]

REPORT = """
import json, tavim
try:
    print(json.dumps({"path": tavim.library_path(), "version": tavim.version()}))
except tavim.LibraryNotFound as error:
    print(json.dumps({"error": str(error), "tried": error.tried}))
"""


def _package_copy(folder: Path, with_library: bool) -> Path:
    package = folder / "tavim"
    shutil.copytree(SOURCE, package, ignore=shutil.ignore_patterns("__pycache__", "libTAVIM*"))
    if with_library:
        shutil.copy(LIBRARY, package / "libTAVIM.so.0")
    return package


def _report(folder: Path, library_variable: "str | None") -> dict:
    env = {key: value for key, value in os.environ.items() if key not in ("TAVIM_LIBRARY", "PYTHONPATH")}
    env["PYTHONPATH"] = str(folder)
    if library_variable is not None:
        env["TAVIM_LIBRARY"] = library_variable
    done = subprocess.run(
        [sys.executable, "-c", REPORT], env=env, cwd=str(folder), capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.skipif(ctypes.util.find_library("TAVIM") is not None, reason="a libTAVIM is installed system-wide")
def test_import_works_without_the_library_and_the_first_call_names_the_places_tried(tmp_path):
    package = _package_copy(tmp_path, with_library=False)
    missing = str(tmp_path / "nowhere" / "libTAVIM.so.0")
    report = _report(tmp_path, missing)
    assert "error" in report
    tried = report["tried"]
    assert tried[0].startswith("TAVIM_LIBRARY=" + missing)
    assert any(entry.startswith(str(package.resolve() / "libTAVIM.so.0")) for entry in tried)
    assert "system loader" in tried[-1]
    for entry in tried:
        assert entry.split(":")[0].split("=")[-1] in report["error"]


@pytest.mark.parametrize(
    "variable, expected",
    [
        ("library", "variable"),     # TAVIM_LIBRARY comes first
        (None, "package"),           # then the package's folder
        ("missing", "package"),      # a TAVIM_LIBRARY that is not there is passed over
    ],
)
def test_search_order(tmp_path, variable, expected):
    package = _package_copy(tmp_path, with_library=True)
    value = {"library": LIBRARY, "missing": str(tmp_path / "missing.so"), None: None}[variable]
    report = _report(tmp_path, value)
    want = LIBRARY if expected == "variable" else str(package.resolve() / "libTAVIM.so.0")
    assert report.get("path") == want, report
