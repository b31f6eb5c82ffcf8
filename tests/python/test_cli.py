"""python -m tavim against tavim-sim: output and exit codes."""

from __future__ import annotations

import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parents[2] / "python"


def _tavim(*arguments: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=str(PACKAGE))
    return subprocess.run([sys.executable, "-m", "tavim", *arguments], env=env, capture_output=True, text=True,
                          timeout=60)


def test_send_prints_the_response(simulator):
    done = _tavim("send", simulator.tcp, "--c1", "1", "--c2", "0x10", "--payload", "AABB")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "response c1=0x1 c2=0x10 c3=0x0 tag=0xc4 payload=AABB"


def test_send_hex_and_block_series_over_the_serial_link(simulator):
    done = _tavim("send", simulator.serial, "--hex", "C00101C10102C20103C40105")
    assert (done.returncode, done.stdout.strip()) == (0, "response c1=0x2 c2=0x3 c3=0x0 tag=0xc4 payload=05")
    done = _tavim("send", simulator.serial, "--payload", "00112233445566778899", "--blocks", "4")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().endswith("payload=00112233445566778899")


def test_watch_prints_notifications_in_order_until_the_link_ends(start_simulator):
    simulator = start_simulator("--notify-ms", "150", "--drop-after", "3")
    done = _tavim("watch", simulator.tcp, "--duration", "20")
    lines = done.stdout.splitlines()
    assert done.returncode == 8
    assert lines[-1].endswith("link lost: " + simulator.tcp + ": the peer closed the connection")
    assert [line.split("payload=")[1] for line in lines[:-1]] == ["00000001", "00000002", "00000003"]


def test_decode_and_version():
    done = _tavim("decode", "C00102C10101C20110C30100C402AABB")
    assert done.stdout.strip() == "response c1=0x1 c2=0x10 c3=0x0 tag=0xc4 payload=AABB"
    assert _tavim("version").stdout.startswith("tavim ")
    assert _tavim("list", "serial").returncode == 0


@pytest.fixture
def refusing_address():
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        yield "IP://127.0.0.1:{}".format(held.getsockname()[1])


@pytest.mark.parametrize(
    "arguments, code, words",
    [
        (("decode", "C0Z"), 3, "malformed hex"),
        (("send", "Bogus://x"), 4, "no transport"),
        (("send", "IP://127.0.0.1:1", "--payload", "XY"), 3, "malformed hex"),
        (("list", "tcp"), 2, "invalid choice"),
    ],
)
def test_failures_exit_with_tavimctls_codes(arguments, code, words):
    done = _tavim(*arguments)
    assert done.returncode == code and words in done.stderr


def test_unreachable_device_exits_5(refusing_address):
    done = _tavim("send", refusing_address)
    assert done.returncode == 5 and "refused" in done.stderr


def test_no_answer_exits_6(simulator):
    done = _tavim("send", simulator.tcp, "--hex", "0102", "--timeout", "300")  # TCP/IP frames drop what is no message
    assert done.returncode == 6 and "no delivery" in done.stderr
