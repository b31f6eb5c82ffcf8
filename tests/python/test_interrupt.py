"""Ctrl-C interrupts the package's blocking calls within half a second."""

from __future__ import annotations

import os
import select
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parents[2] / "python"
LIMIT = 0.5  # seconds from SIGINT to KeyboardInterrupt
WAIT = 10.0

# Each child opens the device, says "ready", then blocks in one call.
CALLS = {
    "receive": "device = tavim.open(address)\nprint('ready', flush=True)\ndevice.receive()",
    "iteration": "device = tavim.open(address)\nprint('ready', flush=True)\nfor _ in device: pass",
    "request": "device = tavim.open(address)\nprint('ready', flush=True)\ndevice.request(1, 2, timeout=None)",
    "async receive": (
        "import asyncio\n"
        "async def main():\n"
        "    device = await tavim.open_async(address)\n"
        "    print('ready', flush=True)\n"
        "    await device.receive()\n"
        "asyncio.run(main())"
    ),
    "open": "print('ready', flush=True)\ntavim.open(address)",
}

CHILD = """
import sys, time, tavim
address = sys.argv[1]
try:
{body}
except KeyboardInterrupt:
    print('interrupted', time.monotonic(), flush=True)
"""


def _read_line(process: subprocess.Popen, limit: float) -> str:
    assert process.stdout is not None
    ready, _, _ = select.select([process.stdout], [], [], limit)
    return process.stdout.readline().decode().strip() if ready else ""


@pytest.mark.parametrize("call", list(CALLS))
def test_ctrl_c_interrupts_a_blocked_call(simulator, full_listener, silent_peer, call):
    # An open waits on a backlog that answers no connect, a request on a peer
    # that never answers, the rest on the quiet simulator.
    address = {"open": full_listener, "request": silent_peer}.get(call, simulator.tcp)
    body = "\n".join("    " + line for line in CALLS[call].splitlines())
    environment = dict(os.environ, PYTHONPATH=str(PACKAGE))
    process = subprocess.Popen(
        [sys.executable, "-c", CHILD.format(body=body), address], stdout=subprocess.PIPE, env=environment
    )
    try:
        assert _read_line(process, WAIT) == "ready"
        time.sleep(0.3)  # into the blocking call
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        line = _read_line(process, WAIT)
        assert line.startswith("interrupted"), line
        took = float(line.split()[1]) - sent
        print("{}: KeyboardInterrupt {:.3f} s after SIGINT".format(call, took))
        assert took < LIMIT
    finally:
        if process.poll() is None:
            process.kill()
        process.wait(WAIT)
        assert process.stdout is not None
        process.stdout.close()


@pytest.fixture
def silent_peer():
    """A loopback listener that never accepts: the kernel completes the connect, nobody answers."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        yield "IP://127.0.0.1:{}".format(listener.getsockname()[1])
