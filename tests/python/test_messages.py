"""Messages and block series through the library's codec, and the error classes."""

from __future__ import annotations

import re
import struct

import pytest

import tavim
from tavim import _library


@pytest.mark.parametrize(
    "make, wire",
    [
        (lambda: tavim.Message.request(1, 0x10, b"\xaa\xbb"), "C00101C10101C20110C402AABB"),
        (lambda: tavim.Message.request(1, 0x10), "C00101C10101C20110"),
        (lambda: tavim.Message.request(0x1234, 0, b"\x01", tag=0xE0), "C00101C1021234C20100E00101"),
        (lambda: tavim.Message.build(tavim.RESPONSE, 1, 2, b"\x05"), "C00102C10101C20102C30100C40105"),
        (lambda: tavim.Message.build(tavim.NOTIFICATION, 1, 1), "C00103C10101C20101C30100"),
        (lambda: tavim.Message(tavim.REQUEST, 1, 0x10, payload=b"\xaa\xbb"), "C00101C10101C20110C402AABB"),
    ],
)
def test_built_messages_have_the_wire_form_and_parse_back(make, wire):
    message = make()
    assert bytes(message) == bytes.fromhex(wire)
    assert message.hex() == wire
    assert tavim.Message.parse(bytes(message)) == message


def test_parse_reads_headers_payload_and_keeps_the_bytes():
    data = bytes.fromhex("C00102C10107C20220FFC30109C403010203")
    message = tavim.Message.parse(bytearray(data))
    assert (message.type, message.c1, message.c2, message.c3, message.tag) == (2, 7, 0x20FF, 9, 0xC4)
    assert message.payload == b"\x01\x02\x03"
    assert message.raw == data
    assert message.is_response and not message.is_request and not message.is_notification


@pytest.mark.parametrize(
    "data",
    [b"", b"\x00\x01\x02", b"\xc0", b"\xc0\x05\x01", bytes(range(256)),
     bytes.fromhex("C00101C1048000000001")],  # C1 above the int32 range ends the parse
)
def test_parse_never_fails_on_content(data):
    message = tavim.Message.parse(data)
    assert message.raw == data
    assert isinstance(message.payload, bytes)


def test_messages_are_frozen_and_hashable():
    message = tavim.Message.request(1, 2, b"x")
    with pytest.raises(AttributeError):
        message.c1 = 5  # type: ignore[misc]
    assert {message: 1}[tavim.Message.request(1, 2, b"x")] == 1


@pytest.mark.parametrize(
    "arguments",
    [dict(c1=-1, c2=0), dict(c1=0, c2=1 << 31), dict(c1=0, c2=0, tag=1 << 40), dict(c1=True, c2=0), dict(c1=1.5, c2=0)],
)
def test_numbers_outside_int32_are_refused_before_the_library_truncates_them(arguments):
    with pytest.raises(ValueError):
        tavim.Message.request(**arguments)


def test_repr_shortens_a_long_payload():
    text = repr(tavim.Message.request(1, 2, bytes(1000)))
    assert "1000 bytes" in text and len(text) < 200


def _joined(series):
    """The message a device joins from a block series, checking every block's frame."""
    head = series[0]
    assert (head.type, head.c1, head.c2, head.tag) == (tavim.REQUEST, 1, 0x10, 0xC4)
    number, length = struct.unpack("<HH", head.payload[:4])
    assert (number, length) == (0, 4)
    (total,) = struct.unpack("<I", head.payload[4:])
    joined = b""
    for index, block in enumerate(series[1:], start=1):
        number, length = struct.unpack("<HH", block.payload[:4])
        assert number == index & 0xFFFF
        assert length == len(block.payload) - 4
        joined += block.payload[4:]
    assert len(joined) == total
    return joined


@pytest.mark.parametrize("size, block_size", [(1, 1), (13, 4), (64, 64), (65, 64), (3000, 200), (70000, 65535)])
def test_block_series_splits_the_message_bytes(size, block_size):
    message = tavim.Message.request(1, 0x20, bytes(i % 251 for i in range(size)))
    series = tavim.blocks(message, block_size)
    raw = bytes(message)
    assert len(series) == (len(raw) + block_size - 1) // block_size + 1
    assert all(len(block.payload) - 4 <= block_size for block in series[1:])
    assert _joined(series) == raw
    assert tavim.blocks(raw, block_size) == series  # bytes do as well as a Message


@pytest.mark.parametrize("block_size", [0, -1, 65536])
def test_block_size_outside_the_frame_is_refused(block_size):
    with pytest.raises(ValueError):
        tavim.blocks(tavim.Message.request(1, 2, b"abc"), block_size)


def test_error_classes_match_the_library_codes():
    """Each class's code is the one the library names as it."""
    library = _library.load()
    expected = {
        "TAVIM_E_ARGUMENT": tavim.InvalidArgument,
        "TAVIM_E_NO_TRANSPORT": tavim.NoTransport,
        "TAVIM_E_NOT_FOUND": tavim.NotFound,
        "TAVIM_E_BUSY": tavim.Busy,
        "TAVIM_E_ACCESS": tavim.AccessDenied,
        "TAVIM_E_SETTINGS": tavim.BadSettings,
        "TAVIM_E_REFUSED": tavim.Refused,
        "TAVIM_E_TIMEOUT": tavim.Timeout,
        "TAVIM_E_CLOSED": tavim.Closed,
        "TAVIM_E_SEND": tavim.SendFailed,
        "TAVIM_E_TOO_LARGE": tavim.TooLarge,
        "TAVIM_E_MEMORY": tavim.OutOfMemory,
    }
    for cls in expected.values():
        name = library.tavim_error_name(cls.code).decode()
        assert expected[name] is cls and cls.name == name
        assert issubclass(cls, tavim.TavimError)
    assert library.tavim_error_name(-13) == b"TAVIM_E_UNKNOWN"
    assert issubclass(tavim.Timeout, TimeoutError)


def test_version_is_the_library_version():
    assert re.fullmatch(r"\d+\.\d+\.\d+", tavim.version())


def test_listing_gives_openable_addresses():
    for kind in ("usb", "serial"):
        for info in tavim.list_devices(kind):
            assert info.kind == kind and info.address
    with pytest.raises(ValueError):
        tavim.list_devices("tcp")
