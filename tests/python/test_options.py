"""tavim_open_options from Python: every member reaches the library in its place."""

from __future__ import annotations

import dataclasses
import socket

import pytest

import tavim

WAIT = 10.0


# Each member out of its range: the library's refusal names the member, which
# shows that the value landed in that member of the struct.
@pytest.mark.parametrize(
    "member, value, words",
    [
        ("flags", tavim.OPEN_INLINE, "TAVIM_OPEN_INLINE without events"),
        ("flags", 64, "unknown flag (64)"),
        ("connect_timeout_ms", 0, "connect_timeout_ms is 0"),
        ("send_timeout_ms", 600001, "send_timeout_ms is 600001"),
        ("idle_ms", 0, "idle_ms is 0"),
        ("queue_deliveries", 0, "queue_deliveries is 0"),
        ("queue_bytes", -1, "queue_bytes is -1"),
        ("reconnect_max_ms", 99, "reconnect_max_ms is 99"),
        ("keepalive_ms", 999, "keepalive_ms is 999"),
        ("spin_us", 10001, "spin_us is 10001"),
    ],
)
def test_each_member_reaches_the_library(simulator, member, value, words):
    with pytest.raises(tavim.InvalidArgument) as raised:
        tavim.open(simulator.tcp, **{member: value})
    assert words in raised.value.text
    with pytest.raises(tavim.InvalidArgument) as raised:
        tavim.open(simulator.tcp, options=tavim.OpenOptions(**{member: value}))
    assert words in raised.value.text


def test_every_member_of_the_struct_is_covered():
    # The ctypes struct is made from OpenOptions: size, then one int per member.
    names = [field.name for field in dataclasses.fields(tavim.OpenOptions)]
    assert names == ["flags", "connect_timeout_ms", "send_timeout_ms", "idle_ms", "queue_deliveries", "queue_bytes",
                     "reconnect_max_ms", "keepalive_ms", "spin_us"]
    assert [name for name, _ in tavim.options.OpenOptionsRecord._fields_] == ["size"] + names


def test_valid_options_open_and_work(simulator):
    options = tavim.OpenOptions(connect_timeout_ms=1000, idle_ms=50, queue_deliveries=4, queue_bytes=4096,
                                spin_us=0)
    with tavim.open(simulator.tcp, options=options, send_timeout_ms=2000) as device:
        assert device.request(1, 2, b"ok", timeout=WAIT).payload == b"ok"


def test_connect_limit_is_the_option(full_listener):
    # A backlog that answers no connect: the option's limit ends it, not the default 2 s.
    with pytest.raises(tavim.Timeout) as raised:
        tavim.open(full_listener, connect_timeout_ms=200)
    assert full_listener in raised.value.text


def test_idle_ms_is_how_long_a_message_without_payload_waits():
    # A message that ends in its C3 element is whole only once the stream is
    # idle for idle_ms: with 3000 it is not there after 1.2 s, then it is.
    header_only = bytes([0xC0, 0x01, 0x03, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x20, 0xC3, 0x01, 0x00])
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(WAIT)
        with tavim.open("IP://127.0.0.1:{}".format(listener.getsockname()[1]), idle_ms=3000) as device:
            peer, _ = listener.accept()
            with peer:
                peer.sendall(header_only)
                with pytest.raises(tavim.Timeout):
                    device.receive(timeout=1.2)
                assert device.receive(timeout=WAIT).data == header_only


@pytest.mark.parametrize("value, error", [(2**31, tavim.InvalidArgument), ("5", TypeError), (True, TypeError)])
def test_values_that_are_no_c_int_are_refused_before_the_library(value, error):
    with pytest.raises(error):
        tavim.open("IP://127.0.0.1:1", idle_ms=value)


def test_unknown_member_is_a_type_error():
    with pytest.raises(TypeError):
        tavim.open("IP://127.0.0.1:1", idle=5)
