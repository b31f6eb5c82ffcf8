"""pip install ./python into a fresh virtual environment, offline, and the
README's script talking to the simulator from there."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Dict, List

import pytest

ROOT = Path(__file__).resolve().parents[2]
LIBRARY = os.environ["TAVIM_LIBRARY"]
README_ADDRESS = "IP://127.0.0.1:26000"


def _interpreters() -> List[str]:
    """The interpreter running the tests and the python3 first on PATH, once each."""
    found: Dict[str, str] = {}
    for candidate in (sys.executable, shutil.which("python3")):
        if candidate:
            found.setdefault(os.path.realpath(candidate), candidate)
    return list(found.values())


def _clean_env(**extra: str) -> Dict[str, str]:
    """The environment without what points Python at other packages."""
    env = {
        key: value
        for key, value in os.environ.items()
        if key not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "TAVIM_LIBRARY") and not key.startswith("PIP_")
    }
    env.update(extra)
    return env


def _run(command: List[str], **kwargs) -> subprocess.CompletedProcess:
    done = subprocess.run(command, capture_output=True, text=True, timeout=240, **kwargs)
    assert done.returncode == 0, "{}\n{}\n{}".format(command, done.stdout, done.stderr)
    return done


def _readme_script() -> str:
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme.split("\n## Python\n", 1)[1].split("\n## ", 1)[0]
    script = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    assert README_ADDRESS in script and len(script.strip().splitlines()) == 8
    return script


def _venv(interpreter: str, folder: Path, *pip_arguments: str) -> Path:
    """A fresh venv in folder with the package installed from a copy of python/."""
    source = folder / "source"
    shutil.copytree(ROOT / "python", source, ignore=shutil.ignore_patterns("__pycache__", "libTAVIM*"))
    venv = folder / "venv"
    _run([interpreter, "-m", "venv", str(venv)], env=_clean_env(), cwd=str(folder))
    assert "include-system-site-packages = false" in (venv / "pyvenv.cfg").read_text()
    python = venv / "bin" / "python"
    _run([str(python), "-m", "pip", "install", "--no-index", "--disable-pip-version-check", *pip_arguments,
          str(source)], env=_clean_env(), cwd=str(folder))
    shutil.rmtree(source)  # the installed package must not need its source
    return python


def _has_venv(interpreter: str) -> bool:
    return subprocess.run([interpreter, "-c", "import venv, ensurepip"], capture_output=True, timeout=60).returncode == 0


@pytest.mark.parametrize("interpreter", _interpreters())
def test_readme_script_from_a_fresh_venv(interpreter, tmp_path, start_simulator):
    if not _has_venv(interpreter):
        pytest.skip(interpreter + " has no venv with pip")
    python = _venv(interpreter, tmp_path)
    simulator = start_simulator("--notify-ms", "200", "--drop-after", "4")
    script = _readme_script().replace(README_ADDRESS, simulator.tcp)
    done = _run([str(python), "-c", script], env=_clean_env(TAVIM_LIBRARY=LIBRARY), cwd=str(tmp_path))
    lines = done.stdout.splitlines()
    assert lines[0].startswith("Message(type=2, c1=0x1, c2=0x10") and "AABB" in lines[0]
    assert [line.split("payload=")[1] for line in lines[1:-1]] == ["00000001)", "00000002)", "00000003)"]
    assert lines[-1] == "lost: " + simulator.tcp + ": the peer closed the connection"


def test_a_wheel_that_carries_the_library(tmp_path, simulator):
    python = _venv(sys.executable, tmp_path, "--config-settings", "library=" + LIBRARY)
    probe = (
        "import tavim\n"
        "print(tavim.library_path())\n"
        "with tavim.open({!r}) as device:\n"
        "    print(device.request(1, 2, b'carried', timeout=10).payload.decode())\n"
    ).format(simulator.tcp)
    done = _run([str(python), "-c", probe], env=_clean_env(), cwd=str(tmp_path))
    path, answer = done.stdout.splitlines()
    assert path.startswith(str(tmp_path / "venv"))
    assert Path(path).name == "libTAVIM.so.0" and answer == "carried"


def _readme_library_line() -> str:
    """The README's pip line that puts the library into the package."""
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme.split("\n## Python\n", 1)[1].split("\n## ", 1)[0]
    match = re.search(r"^(\S*pip install --config-settings library=\S+ \./python)$", section, re.M)
    assert match, "the Python section has no pip line with library="
    return match.group(1)


def _tree_with_venv(folder: Path) -> Path:
    """folder as the top of a source tree: python/, a fresh .venv, no library yet."""
    shutil.copytree(ROOT / "python", folder / "python", ignore=shutil.ignore_patterns("__pycache__", "libTAVIM*"))
    _run([sys.executable, "-m", "venv", str(folder / ".venv")], env=_clean_env(), cwd=str(folder))
    return folder / ".venv" / "bin" / "python"


def _shell(line: str, folder: Path) -> subprocess.CompletedProcess:
    """line as typed in a shell at folder: the shell sets PWD, pip runs its
    backend inside python/."""
    env = _clean_env(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.pop("PWD", None)
    return subprocess.run(["bash", "-c", line], capture_output=True, text=True, timeout=240, cwd=str(folder), env=env)


def test_the_readme_library_line_from_the_top_of_the_tree(tmp_path, simulator):
    # The library path is relative to where pip runs, not to python/.
    line = _readme_library_line()
    given = re.search(r"library=(\S+)", line).group(1)
    assert not os.path.isabs(given)
    python = _tree_with_venv(tmp_path)
    (tmp_path / given).parent.mkdir(parents=True)
    shutil.copy(LIBRARY, str(tmp_path / given))
    done = _shell(line, tmp_path)
    assert done.returncode == 0, "{}\n{}\n{}".format(line, done.stdout, done.stderr)
    (tmp_path / given).unlink()  # the package carries its own copy now
    probe = (
        "import importlib.metadata, tavim\n"
        "print(tavim.library_path())\n"
        "print(importlib.metadata.metadata('tavim')['License'])\n"
        "with tavim.open({!r}) as device:\n"
        "    print(device.request(1, 2, b'relative', timeout=10).payload.decode())\n"
    ).format(simulator.tcp)
    done = _run([str(python), "-c", probe], env=_clean_env(), cwd=str(tmp_path))
    path, licence, answer = done.stdout.splitlines()
    assert path.startswith(str(tmp_path / ".venv")) and Path(path).name == "libTAVIM.so.0"
    assert licence == "MIT" and answer == "relative"


def test_a_library_that_is_not_there_is_named_with_where_it_was_looked_for(tmp_path):
    _tree_with_venv(tmp_path)
    done = _shell(".venv/bin/pip install --config-settings library=build/src/libTAVIM.so.0 ./python", tmp_path)
    assert done.returncode != 0
    output = done.stdout + done.stderr
    assert "library=build/src/libTAVIM.so.0: no such file" in output
    assert str(tmp_path / "build" / "src" / "libTAVIM.so.0") in output
