"""python -m tavim against tavim-sim: tavimctl's options, output forms and exit codes.

Most cases run the same command line through tavimctl and python -m tavim
and compare what they print (timestamps masked).
"""

from __future__ import annotations

import json
import os
import re
import socket
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = ROOT / "python"
TAVIMCTL = os.environ.get("TAVIMCTL", str(ROOT / "build" / "tools" / "tavimctl" / "tavimctl"))

_TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z|^\d\d:\d\d:\d\d\.\d{3}", re.MULTILINE)


def _tavim(*arguments: str, stdin: str = "") -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=str(PACKAGE))
    return subprocess.run([sys.executable, "-m", "tavim", *arguments], env=env, capture_output=True, text=True,
                          timeout=60, input=stdin)


def _tavimctl(*arguments: str, stdin: str = "") -> subprocess.CompletedProcess:
    return subprocess.run([TAVIMCTL, *arguments], capture_output=True, text=True, timeout=60, input=stdin)


def _masked(text: str) -> str:
    # Python sends a built message with tavim_send, tavimctl with tavim_send_message: the same bytes.
    return _TIME.sub("TIME", text).replace("tavim_send_message", "tavim_send")


def _same_as_tavimctl(*arguments: str, stdin: str = "") -> subprocess.CompletedProcess:
    ours, theirs = _tavim(*arguments, stdin=stdin), _tavimctl(*arguments, stdin=stdin)
    assert ours.returncode == theirs.returncode, (ours.stderr, theirs.stderr)
    assert _masked(ours.stdout) == _masked(theirs.stdout)
    assert re.sub(r"^tavim: ", "tavimctl: ", ours.stderr.replace("python -m tavim", "tavimctl"),
                  flags=re.MULTILINE) == theirs.stderr
    return ours


@pytest.fixture
def payload_file(tmp_path: Path) -> str:
    path = tmp_path / "payload.hex"
    path.write_text("48 65 6C\n6C 6F\n")
    return str(path)


@pytest.mark.parametrize(
    "arguments",
    [
        ("send", "TCP", "--c1", "1", "--c2", "0x10", "--payload", "48656C6C6F"),
        ("send", "TCP", "--c1", "1", "--c2", "0x10", "--payload", "48656C6C6F", "--quiet"),
        ("send", "TCP", "--hex", "C00101C10101C20110C402AABB", "--json"),
        ("send", "TCP", "--hex", "C00101C10101C20110C402AABB", "--quiet", "--json"),
        ("send", "TCP", "--bytes", "C0:01:01 C1-01-07", "--quiet"),
        ("send", "TCP", "--payload", "@PAYLOAD_FILE", "--blocks", "2", "--quiet"),
        ("send", "TCP", "--payload", "-", "--c2", "0x0020", "--quiet"),
        ("send", "LOCALHOST", "--hex", "C00101C10101C20110C402AABB", "--quiet"),
        ("send", "SERIAL", "--hex", "C00101C10102C20103C40105", "--quiet"),
        ("send", "SERIAL", "--payload", "00112233445566778899", "--blocks", "4", "--json"),
        ("send", "TCP", "--hex", "0102", "--timeout", "300", "--json"),
    ],
    ids=lambda a: "-".join(x.strip("-") for x in a[2:5]),
)
def test_send_prints_what_tavimctl_prints(simulator, payload_file, arguments):
    port = simulator.tcp.rsplit(":", 1)[1]
    places = {"TCP": simulator.tcp, "SERIAL": simulator.serial, "LOCALHOST": "IP://localhost:" + port,
              "@PAYLOAD_FILE": "@" + payload_file}
    done = _same_as_tavimctl(*[places.get(a, a) for a in arguments], stdin="AA BB\nCC\n")
    if "--quiet" in arguments and "--json" not in arguments:
        assert done.stdout.startswith("TAVIM response (type 2)\n"), done.stdout


@pytest.mark.parametrize(
    "arguments",
    [
        ("decode", "C00102C10101C20110C30100C402AABB"),
        ("decode", "C0 01 03", "C1 01 01 C2 01 02 C3 01 00 E0 04 DF 01 01 07", "--json"),
        ("decode", "C00102C101"),
        ("decode", "C4850000000001AA", "--json"),
        ("decode", "1F818181818181810101AA"),
        ("decode", "C0 01 0G"),
        ("version", "--json"),
        ("list", "serial"),
        ("list", "usb", "--json"),
        ("send", "Bogus://x", "--hex", "00"),
        ("send", "IP://127.0.0.1:1/unused", "--hex", "00"),
        ("send", "Serial://PORT=/dev/tavim-no-such-port,BAUDRTE=115200", "--hex", "00"),
        ("send", "IP://127.0.0.1:1", "--hex", "C0 01"),
        ("send", "IP://127.0.0.1:1", "--payload", "@/nonexistent/tavim"),
        ("send", "IP://127.0.0.1:1", "--bytes", "0x12", "--json"),
        ("send", "IP://no-such-device.invalid:5000", "--hex", "00"),
        ("send", "IP://127.0.0.1:1", "--hex", "00", "--idle-ms", "50"),
        ("watch", "IP://127.0.0.1:1", "--idle-ms", "50", "--json"),
    ],
    ids=lambda a: "-".join(x.replace("/", "").replace(":", "") for x in a)[:40],
)
def test_commands_without_a_device_print_what_tavimctl_prints(arguments):
    _same_as_tavimctl(*arguments)


def test_version_option_and_command():
    done = _tavim("--version")
    assert done.returncode == 0 and re.fullmatch(r"tavim \S+ \(TAVIM library \S+\)\n", done.stdout), done.stdout
    assert _tavim("version").stdout == done.stdout


def test_watch_prints_notifications_in_order_until_the_link_ends(start_simulator):
    simulator = start_simulator("--notify-ms", "150", "--drop-after", "3")
    done = _tavim("watch", simulator.tcp, "--duration", "20", "--json")
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    assert done.returncode == 8 and "link lost" in done.stderr
    assert [line["payload"] for line in lines if line["event"] == "notification"] == ["00000001", "00000002",
                                                                                      "00000003"]
    assert [line["state"] for line in lines if line["event"] == "state"] == ["connecting", "connected",
                                                                             "disconnected"]
    assert lines[-1]["event"] == "error" and lines[-1]["exitCode"] == 8


@pytest.fixture
def refusing_address():
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        yield "IP://127.0.0.1:{}".format(held.getsockname()[1])


@pytest.mark.parametrize(
    "arguments, code, words",
    [
        (("decode", "C0Z"), 3, "malformed hex"),
        (("send", "Bogus://x", "--hex", "00"), 4, "no transport"),
        (("send", "IP://127.0.0.1:1", "--payload", "XY"), 3, "malformed hex"),
        (("send", "IP://127.0.0.1:1"), 2, "nothing to send"),
        (("send", "IP://127.0.0.1:1", "--hex", "00", "--quiet", "--bogus"), 2, "unknown option --bogus"),
        (("watch", "IP://127.0.0.1:1", "--bogus"), 2, "unknown option --bogus"),
        (("list", "tcp"), 2, "invalid choice"),
    ],
)
def test_failures_exit_with_tavimctls_codes(arguments, code, words):
    done = _tavim(*arguments)
    assert done.returncode == code and words in done.stderr, done.stderr
    # With --json the failure is an error line with its exit code too.
    lines = [json.loads(line) for line in _tavim(*arguments, "--json").stdout.splitlines()]
    assert lines[-1]["event"] == "error" and lines[-1]["exitCode"] == code


def test_unreachable_device_exits_5(refusing_address):
    done = _tavim("send", refusing_address, "--hex", "00")
    assert done.returncode == 5 and "refused" in done.stderr
    assert done.stderr.count(refusing_address) == 1, done.stderr  # the address named once


def test_no_answer_exits_6(start_simulator):
    simulator = start_simulator("--no-serial")
    done = _tavim("send", simulator.tcp, "--hex", "0102", "--timeout", "300")  # TCP/IP frames drop what is no message
    assert done.returncode == 6 and "no answer within 300 ms" in done.stderr
