"""Each error class from a real failure, with the library's text."""

from __future__ import annotations

import json
import os
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import tavim

WAIT = 10.0
PACKAGE = Path(__file__).resolve().parents[2] / "python"


def _open_fails(address: str, cls: type, *, timeout: "float | None" = None) -> tavim.TavimError:
    with pytest.raises(cls) as raised:
        tavim.open(address, timeout=timeout)
    error = raised.value
    assert error.code == cls.code and str(error) == error.text
    return error


@pytest.fixture
def refusing_port():
    """A loopback port bound by nobody listening: connections are refused."""
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        yield held.getsockname()[1]


@pytest.fixture
def silent_peer():
    """A loopback peer that accepts connections and never reads nor answers."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    accepted = []
    stop = threading.Event()

    def accept():
        listener.settimeout(0.1)
        while not stop.is_set():
            try:
                connection, _ = listener.accept()
            except OSError:
                continue
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            accepted.append(connection)

    thread = threading.Thread(target=accept)
    thread.start()
    yield "IP://127.0.0.1:{}".format(listener.getsockname()[1])
    stop.set()
    thread.join(WAIT)
    for s in accepted + [listener]:
        s.close()


def test_address_no_transport_takes(simulator):
    error = _open_fails("Bogus://device", tavim.NoTransport)
    assert "Bogus://device" in error.text


def test_missing_port_is_not_found():
    error = _open_fails("Serial://PORT=/dev/tavim-no-such-port", tavim.NotFound)
    assert "/dev/tavim-no-such-port" in error.text and "No such file" in error.text


def test_port_held_by_another_device_is_busy(simulator):
    with tavim.open(simulator.serial):
        error = _open_fails(simulator.serial, tavim.Busy)
    assert simulator.serial_port in error.text
    tavim.open(simulator.serial).close()  # free again once closed


@pytest.mark.parametrize(
    "settings, words",
    [(",DATABITS=9", "9 data bits"), (",BAUDRATE=0", "")],
)
def test_settings_the_port_does_not_take(simulator, settings, words):
    error = _open_fails(simulator.serial + settings, tavim.BadSettings)
    assert words in error.text


def test_a_file_that_is_no_terminal_refuses_line_settings(tmp_path):
    plain = tmp_path / "plain"
    plain.write_bytes(b"")
    error = _open_fails("Serial://PORT={}".format(plain), tavim.BadSettings)
    assert "not a terminal" in error.text


def test_refused_connection(refusing_port):
    error = _open_fails("IP://127.0.0.1:{}".format(refusing_port), tavim.Refused)
    assert "refused" in error.text


def test_peer_that_drops_the_link_at_once_is_refused():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)

    def drop():
        listener.settimeout(WAIT)
        connection, _ = listener.accept()
        connection.close()

    thread = threading.Thread(target=drop)
    thread.start()
    try:
        _open_fails("IP://127.0.0.1:{}".format(listener.getsockname()[1]), tavim.Refused)
    finally:
        thread.join(WAIT)
        listener.close()


@pytest.mark.parametrize("address", ["IP://1.2.3", "Serial://BAUDRATE=9600", "Serial://PORT=COM1,PARITY=Q"])
def test_unusable_address_is_an_invalid_argument(address):
    _open_fails(address, tavim.InvalidArgument)


@pytest.mark.parametrize("text", ["ABC", "ZZ", "C0 01"])
def test_malformed_hex_is_an_invalid_argument_and_sends_nothing(simulator, text):
    with tavim.open(simulator.tcp) as device:
        with pytest.raises(tavim.InvalidArgument):
            device.send_hex(text)
        assert device.request(1, 2, b"after", timeout=WAIT).payload == b"after"


def test_connect_without_answer_times_out(full_listener):
    started = time.monotonic()
    error = _open_fails(full_listener, tavim.Timeout)
    assert time.monotonic() - started < WAIT
    assert "within" in error.text


def test_open_within_a_time_limit(full_listener):
    started = time.monotonic()
    _open_fails(full_listener, tavim.Timeout, timeout=0.2)
    assert time.monotonic() - started < 1.5  # the library itself waits 2 s


def test_receive_and_request_time_out_without_an_answer(silent_peer):
    with tavim.open(silent_peer) as device:
        with pytest.raises(tavim.Timeout):
            device.receive(timeout=0.2)
        with pytest.raises(TimeoutError):  # a tavim.Timeout is one as well
            device.receive(timeout=0)
        started = time.monotonic()
        with pytest.raises(tavim.Timeout) as raised:
            device.request(1, 0x10, timeout=0.3)
        assert 0.3 <= time.monotonic() - started < WAIT
        assert "no response" in raised.value.text


def test_send_to_a_peer_that_takes_nothing_times_out_and_loses_the_link(silent_peer):
    with tavim.open(silent_peer) as device:
        chunk = tavim.Message.request(1, 2, bytes(1 << 20)).raw
        started = time.monotonic()
        with pytest.raises(tavim.Timeout):
            for _ in range(64):  # far more than the socket buffers hold
                device.send(chunk)
        assert time.monotonic() - started < 30
        with pytest.raises(tavim.Closed):  # the loss is reported
            device.receive(timeout=WAIT)
        with pytest.raises(tavim.Closed):
            device.send(b"\xc0\x01\x01")


def test_send_to_a_port_whose_other_side_hung_up_says_closed_and_why(start_simulator):
    simulator = start_simulator("--drop-after", "1")
    with tavim.open(simulator.serial) as device:
        device.send(tavim.Message.request(1, 2, b"x"))  # answered, then the terminal is gone
        deadline = time.monotonic() + WAIT
        with pytest.raises(tavim.Closed) as raised:
            while time.monotonic() < deadline:
                device.send(b"\x01")
                time.sleep(0.01)
    assert raised.value.reason.startswith(simulator.serial + ": the device was removed")


ACCESS_PROBE = """
import json, sys, tavim
try:
    tavim.open("Serial://PORT=" + sys.argv[1]).close()
    print(json.dumps({"opened": True}))
except tavim.TavimError as error:
    print(json.dumps({"class": type(error).__name__, "code": error.code, "text": error.text}))
"""


def test_port_without_permission_is_access_denied(tmp_path):
    """A terminal this process may not open: as root, probed by an unprivileged child."""
    controller, terminal = os.openpty()
    try:
        path = os.ttyname(terminal)
        os.chmod(path, 0o600)
        command = [sys.executable, "-c", ACCESS_PROBE, path]
        env = dict(os.environ, PYTHONPATH=str(PACKAGE))
        if os.geteuid() == 0:
            probe = subprocess.run(command, env=env, user=65534, group=65534, capture_output=True, text=True,
                                   timeout=60, cwd="/")
        else:
            os.chmod(path, 0o000)
            probe = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
        if probe.returncode != 0 and "Permission denied" in probe.stderr:
            pytest.skip("the unprivileged probe cannot read the package or the library: " + probe.stderr[-200:])
        assert probe.returncode == 0, probe.stderr
        result = json.loads(probe.stdout)
        assert result.get("class") == "AccessDenied", result
        assert result["code"] == tavim.AccessDenied.code and "Permission denied" in result["text"]
    finally:
        os.close(terminal)
        os.close(controller)


# Each class is also the built-in exception code for files and sockets catches,
# with the errno that fits; str() stays the library's text alone.
@pytest.mark.parametrize(
    "cls, builtin, number",
    [
        (tavim.NotFound, FileNotFoundError, "ENOENT"),
        (tavim.AccessDenied, PermissionError, "EACCES"),
        (tavim.Refused, ConnectionRefusedError, "ECONNREFUSED"),
        (tavim.Timeout, TimeoutError, "ETIMEDOUT"),
        (tavim.Closed, ConnectionError, None),
        (tavim.Busy, OSError, "EBUSY"),
        (tavim.SendFailed, OSError, None),
    ],
)
def test_classes_join_pythons_hierarchy(cls, builtin, number):
    import errno

    error = tavim.errors.error_for(cls.code, "IP://127.0.0.1:1: the cause")
    assert type(error) is cls and isinstance(error, builtin) and isinstance(error, OSError)
    assert error.errno == (getattr(errno, number) if number else None)
    assert str(error) == error.text == "IP://127.0.0.1:1: the cause" and error.code == cls.code


def test_os_error_handlers_catch_a_real_refusal(refusing_port):
    with pytest.raises(ConnectionRefusedError) as raised:
        tavim.open("IP://127.0.0.1:{}".format(refusing_port))
    assert isinstance(raised.value, tavim.Refused) and str(refusing_port) in str(raised.value)
