"""TAVIM messages (BER-TLV), built and parsed by the library's own codec.

Message types, the value of C0: REQUEST (1, sent by the host), RESPONSE (2)
and NOTIFICATION (3, both sent by the device). Payload tags the parser
knows: PAYLOAD_TAG (0xC4, the payload's bytes) and CONSTRUCTED_PAYLOAD_TAG
(0xE0, a constructed payload whose whole contents become the payload).
"""

from __future__ import annotations

import ctypes
from dataclasses import dataclass
from typing import List, Optional, Union

from . import _library

REQUEST = 1
RESPONSE = 2
NOTIFICATION = 3
PAYLOAD_TAG = 0xC4
CONSTRUCTED_PAYLOAD_TAG = 0xE0

_INT32_MAX = 0x7FFFFFFF
BytesLike = Union[bytes, bytearray, memoryview]


def _number(name: str, value: int) -> int:
    if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value <= _INT32_MAX:
        raise ValueError("{} must be an int from 0 to {}, not {!r}".format(name, _INT32_MAX, value))
    return value


def _copy(pointer: "ctypes._Pointer[ctypes.c_uint8]", length: int) -> bytes:
    if not pointer or length < 1:
        return b""
    return ctypes.string_at(pointer, length)


def _from_record(record: "ctypes._Pointer[_library.MessageRecord]", raw: Optional[bytes] = None) -> "Message":
    """A Message from a library record, which this releases; raw replaces its bytes."""
    if not record:
        raise MemoryError("libTAVIM could not allocate a message")
    try:
        r = record.contents
        return Message(
            type=r.messageType,
            c1=r.headerC1,
            c2=r.headerC2,
            c3=r.headerC3,
            tag=r.dataTag,
            payload=_copy(r.data, r.dataLength),
            raw=_copy(r.messageBytes, r.messageLength) if raw is None else raw,
        )
    finally:
        _library.load().ReleaseTAVIMMessage(record)


@dataclass(frozen=True, repr=False)
class Message:
    """A TAVIM message: its header numbers, its payload and its bytes.

    ``type`` is the value of C0 (1 request, 2 response, 3 notification),
    ``c1``, ``c2`` and ``c3`` the header elements, ``tag`` the payload
    element's tag (0xC4, or 0xE0 for a constructed payload), ``payload`` the
    payload's bytes and ``raw`` the whole message as sent or received, which
    ``bytes(message)`` gives. Make messages with :meth:`request`,
    :meth:`build` or :meth:`parse`; a Message constructed directly with no
    ``raw`` gets the bytes the library builds from its numbers.
    """

    type: int
    c1: int
    c2: int
    c3: int = 0
    tag: int = PAYLOAD_TAG
    payload: bytes = b""
    raw: bytes = b""

    def __post_init__(self) -> None:
        if not self.raw and (self.type or self.c1 or self.c2 or self.payload):
            built = Message.build(self.type, self.c1, self.c2, self.payload, tag=self.tag)
            object.__setattr__(self, "raw", built.raw)

    @classmethod
    def parse(cls, data: BytesLike) -> "Message":
        """Parses bytes (a received delivery, say); never fails on content.

        The numbers come from the first C0, C1, C2 and C3 elements, the
        payload from the first C4 element (or E0 when that is missing);
        missing ones are 0 and b"". ``raw`` is data, also where a header
        number too large for the library ends the parse early.
        """
        data = bytes(data)
        if len(data) > _INT32_MAX:
            raise ValueError("a message holds at most {} bytes".format(_INT32_MAX))
        return _from_record(_library.load().CreateTAVIMMessageFromBytes(data, len(data)), raw=data)

    @classmethod
    def from_hex(cls, text: str) -> "Message":
        """Parses hex text (two digits per byte, no separators)."""
        return cls.parse(bytes.fromhex(text))

    @classmethod
    def build(cls, type: int, c1: int, c2: int, payload: BytesLike = b"", *, tag: int = PAYLOAD_TAG) -> "Message":
        """Builds a message of any type; responses and notifications get C3 0."""
        payload = bytes(payload)
        if len(payload) > _INT32_MAX:
            raise ValueError("a payload holds at most {} bytes".format(_INT32_MAX))
        record = _library.load().CreateTAVIMMessage(
            _number("type", type), _number("c1", c1), _number("c2", c2), _number("tag", tag),
            payload or None, len(payload),
        )
        return _from_record(record)

    @classmethod
    def request(cls, c1: int, c2: int, payload: BytesLike = b"", *, tag: int = PAYLOAD_TAG) -> "Message":
        """Builds a request (type 1) with headers c1 and c2 and the payload."""
        return cls.build(REQUEST, c1, c2, payload, tag=tag)

    def __bytes__(self) -> bytes:
        return self.raw

    def hex(self) -> str:
        """The message's bytes as upper-case hex text."""
        return self.raw.hex().upper()

    @property
    def is_request(self) -> bool:
        """True when the type is REQUEST: sent by the host."""
        return self.type == REQUEST

    @property
    def is_response(self) -> bool:
        """True when the type is RESPONSE: a device's answer."""
        return self.type == RESPONSE

    @property
    def is_notification(self) -> bool:
        """True when the type is NOTIFICATION: sent by the device unasked."""
        return self.type == NOTIFICATION

    def __repr__(self) -> str:
        shown = self.payload[:32].hex().upper()
        if len(self.payload) > 32:
            shown += "... ({} bytes)".format(len(self.payload))
        return "Message(type={}, c1={:#x}, c2={:#x}, c3={:#x}, tag={:#x}, payload={})".format(
            self.type, self.c1, self.c2, self.c3, self.tag, shown or "''"
        )


def blocks(message: Union[Message, BytesLike], block_size: int) -> List[Message]:
    """Splits a message into a block series for a device that joins one.

    The first block announces the message's length; each further block
    carries up to block_size of its bytes. Every block is a request
    (C1 1, C2 0x10); send them in order. block_size: 1 to 65535.
    """
    raw = bytes(message)
    if not raw:
        raise ValueError("an empty message makes no block series")
    if not isinstance(block_size, int) or not 1 <= block_size <= 0xFFFF:
        raise ValueError("block_size must be from 1 to 65535, not {!r}".format(block_size))
    count = (len(raw) + block_size - 1) // block_size + 1
    if count > 65536 or len(raw) > _INT32_MAX:
        raise ValueError("a block series has at most 65536 blocks")
    library = _library.load()
    source = library.CreateTAVIMMessageFromBytes(raw, len(raw))
    if not source:
        raise MemoryError("libTAVIM could not allocate a message")
    records = (_library.RecordPointer * count)()
    try:
        made = library.BuildTAVIMBlockMessages(source, block_size, records, count)
    finally:
        library.ReleaseTAVIMMessage(source)
    result: List[Message] = []
    taken = 0  # records[:taken] are released by _from_record
    try:
        while taken < made:
            taken += 1
            result.append(_from_record(records[taken - 1]))
    finally:
        for i in range(taken, made):
            library.ReleaseTAVIMMessage(records[i])
    if made != count:
        raise MemoryError("libTAVIM could not allocate the block series")
    return result
