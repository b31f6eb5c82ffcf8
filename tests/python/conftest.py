"""Fixtures for the tavim package's tests: the simulated device as a process.

TAVIM_LIBRARY (the library under test) and TAVIM_SIM (tools/tavim-sim) come
from CTest; run by hand, they default to the build folder beside the sources.
"""

from __future__ import annotations

import os
import select
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Iterator, List

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))
os.environ.setdefault("TAVIM_LIBRARY", str(ROOT / "build" / "src" / "libTAVIM.so.0"))
SIM = os.environ.get("TAVIM_SIM", str(ROOT / "build" / "tools" / "tavim-sim" / "tavim-sim"))

START_SECONDS = 10


class Simulator:
    """A running tavim-sim: its TCP/IP and serial addresses."""

    def __init__(self, arguments: List[str]) -> None:
        self.process = subprocess.Popen(
            [SIM, "--quiet", *arguments],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL,
        )
        self.tcp = ""
        self.serial = ""
        lines = self._start_lines()
        for line in lines:
            kind, _, address = line.partition(" ")
            if kind == "tcp":
                self.tcp = address
            elif kind == "serial":
                self.serial = address

    def _start_lines(self) -> List[str]:
        assert self.process.stdout is not None
        fd = self.process.stdout.fileno()
        deadline = time.monotonic() + START_SECONDS
        text = b""
        while b"ready\n" not in text:
            left = deadline - time.monotonic()
            if left <= 0:
                self.stop()
                raise RuntimeError("tavim-sim did not get ready: {!r}".format(text))
            readable, _, _ = select.select([fd], [], [], left)
            if readable:
                chunk = os.read(fd, 4096)
                if not chunk:
                    self.stop()
                    raise RuntimeError("tavim-sim ended before it was ready: {!r}".format(text))
                text += chunk
        return text.decode().splitlines()

    @property
    def serial_port(self) -> str:
        """The pseudo-terminal's path."""
        return self.serial.split("PORT=", 1)[1].split(",", 1)[0]

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=5)
        if self.process.stdout is not None:
            self.process.stdout.close()


@pytest.fixture
def start_simulator() -> Iterator[Callable[..., Simulator]]:
    """Starts tavim-sim with the given arguments; each is stopped after the test."""
    started: List[Simulator] = []

    def start(*arguments: str) -> Simulator:
        simulator = Simulator(list(arguments))
        started.append(simulator)
        return simulator

    yield start
    for simulator in started:
        simulator.stop()


@pytest.fixture
def simulator(start_simulator: Callable[..., Simulator]) -> Simulator:
    return start_simulator()


@pytest.fixture
def full_listener() -> Iterator[str]:
    """The address of a loopback listener whose backlog is full: a connect gets
    no answer and waits for its limit."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    fillers = []
    for _ in range(3):
        filler = socket.socket()
        filler.setblocking(False)
        try:
            filler.connect(listener.getsockname())
        except BlockingIOError:
            pass
        fillers.append(filler)
    yield "IP://127.0.0.1:{}".format(listener.getsockname()[1])
    for s in fillers + [listener]:
        s.close()


@pytest.fixture(params=["tcp", "serial"])
def link(request: pytest.FixtureRequest) -> str:
    """Each test that takes it runs once over TCP/IP and once over the pseudo-terminal."""
    return str(request.param)


def address_of(simulator: Simulator, link: str) -> str:
    return simulator.tcp if link == "tcp" else simulator.serial
