"""What python -m tavim prints, in tavimctl's forms: hex input, decoded
messages and TLV trees, timestamped event lines or JSON lines."""

from __future__ import annotations

import datetime
import json
import sys
from dataclasses import dataclass
from typing import Any, Dict, Optional

from . import _tlv_view
from ._tlv_view import to_hex
from .message import NOTIFICATION, REQUEST, RESPONSE, Message

_SEPARATORS = " \t\r\n:-"
_DIGITS = "0123456789abcdefABCDEF"


class HexError(ValueError):
    """Hex text that is not what it must be; the text says what and where."""


def parse_hex(text: str) -> bytes:
    """Pairs of hex digits; blanks, line breaks, ':' and '-' between pairs allowed."""
    out = bytearray()
    high = -1
    for i, c in enumerate(text):
        if c in _SEPARATORS:
            if high >= 0:
                raise HexError("a lone hex digit before position {}".format(i + 1))
            continue
        if c not in _DIGITS:
            raise HexError("'{}' at position {} is not a hex digit".format(c, i + 1))
        if high < 0:
            high = int(c, 16)
        else:
            out.append(high * 16 + int(c, 16))
            high = -1
    if high >= 0:
        raise HexError("odd number of hex digits")
    return bytes(out)


def check_strict_hex(text: str) -> None:
    """Hex text as tavim_send_hex takes it: digits only, an even count."""
    for i, c in enumerate(text):
        if c not in _DIGITS:
            raise HexError("'{}' at position {} is not a hex digit".format(c, i + 1))
    if len(text) % 2:
        raise HexError("odd number of hex digits")


@dataclass(frozen=True)
class NumberForm:
    """How a header number was written: decimal, or 0x and its digit count."""

    hex: bool = False
    digits: int = 0

    @staticmethod
    def of(given: str) -> "NumberForm":
        if len(given) > 2 and given[:2] in ("0x", "0X"):
            return NumberForm(True, len(given) - 2)
        return NumberForm()

    def text(self, value: int) -> str:
        return "0x{:0{}X}".format(value, min(self.digits, 8)) if self.hex else str(value)


@dataclass(frozen=True)
class HeaderForms:
    c1: NumberForm = NumberForm()
    c2: NumberForm = NumberForm()


@dataclass(frozen=True)
class MessageView:
    """A parsed message and which header elements its bytes hold."""

    message: Message
    has_c1: bool
    has_c2: bool
    has_c3: bool

    @staticmethod
    def of(data: bytes) -> "MessageView":
        tree = _tlv_view.parse(data)
        return MessageView(Message.parse(data), _tlv_view.holds_value(tree.elements, 0xC1),
                           _tlv_view.holds_value(tree.elements, 0xC2), _tlv_view.holds_value(tree.elements, 0xC3))


def looks_like_message(data: bytes) -> bool:
    return data[:1] == b"\xc0"


def type_name(message_type: int) -> str:
    return {REQUEST: "request", RESPONSE: "response", NOTIFICATION: "notification"}.get(
        message_type, "type {}".format(message_type))


def summary(view: MessageView, forms: HeaderForms = HeaderForms()) -> str:
    """One line: "C1=1 C2=16 C3=0 tag=C4 payload=AABB"; missing headers left out."""
    m = view.message
    pieces = []
    if view.has_c1:
        pieces.append("C1=" + forms.c1.text(m.c1))
    if view.has_c2:
        pieces.append("C2=" + forms.c2.text(m.c2))
    if view.has_c3:
        pieces.append("C3={}".format(m.c3))
    pieces.append("tag={:X} payload={}".format(m.tag, to_hex(m.payload)) if m.payload else "(no payload)")
    return " ".join(pieces)


def message_fields(view: MessageView) -> Dict[str, Any]:
    m = view.message
    fields: Dict[str, Any] = {"messageType": m.type, "typeName": type_name(m.type)}
    if view.has_c1:
        fields["headerC1"] = m.c1
    if view.has_c2:
        fields["headerC2"] = m.c2
    if view.has_c3:
        fields["headerC3"] = m.c3
    fields.update(dataTag=m.tag, payload=to_hex(m.payload), bytes=to_hex(m.raw))
    return fields


def _header_line(name: str, value: int, forms: Optional[HeaderForms], form: NumberForm) -> str:
    if forms is not None:
        return "  {} {}\n".format(name, form.text(value))
    text = "  {} {}".format(name, value)
    if value >= 10:
        text += " (0x{:X})".format(value)
    return text + "\n"


def describe_text(data: bytes, forms: Optional[HeaderForms] = None) -> str:
    """The message (when the bytes are one) and the TLV tree, as tavimctl decode shows them."""
    out = ""
    if looks_like_message(data):
        view = MessageView.of(data)
        m = view.message
        out += "TAVIM {} (type {})\n".format(type_name(m.type), m.type)
        if view.has_c1:
            out += _header_line("C1", m.c1, forms, forms.c1 if forms else NumberForm())
        if view.has_c2:
            out += _header_line("C2", m.c2, forms, forms.c2 if forms else NumberForm())
        if view.has_c3:
            out += _header_line("C3", m.c3, forms, NumberForm())
        if m.payload:
            out += "  payload (tag {:X}, {} {}) {}\n".format(m.tag, len(m.payload),
                                                            "byte" if len(m.payload) == 1 else "bytes",
                                                            to_hex(m.payload))
        else:
            out += "  no payload\n"
    else:
        out += "TLV ({} bytes, not a TAVIM message)\n".format(len(data))
    tree = _tlv_view.parse(data)
    out += "elements:\n" + _tlv_view.tree_text(tree.elements)
    if not tree.complete:
        out += "  (incomplete: {})\n".format(tree.problem)
    return out


def describe_fields(data: bytes) -> Dict[str, Any]:
    message = looks_like_message(data)
    fields: Dict[str, Any] = {"kind": "message" if message else "tlv"}
    if message:
        fields.update(message_fields(MessageView.of(data)))
    else:
        fields["bytes"] = to_hex(data)
    tree = _tlv_view.parse(data)
    fields["elements"] = _tlv_view.tree_json(tree.elements)
    fields["complete"] = tree.complete
    if not tree.complete:
        fields["problem"] = tree.problem
    return fields


def json_text(fields: Dict[str, Any]) -> str:
    return json.dumps(fields, ensure_ascii=False, separators=(",", ":"))


def _clock(at: datetime.datetime, iso: bool) -> str:
    if iso:
        return at.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.") + \
            "{:03d}Z".format(at.microsecond // 1000)
    return at.astimezone().strftime("%H:%M:%S.") + "{:03d}".format(at.microsecond // 1000)


def now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc)


class Printer:
    """Event lines "HH:MM:SS.mmm event text", or JSON lines with --json;
    quiet leaves out every event but "answer" and "error"."""

    def __init__(self, json_lines: bool, quiet: bool = False, forms: HeaderForms = HeaderForms()) -> None:
        self.json = json_lines
        self.quiet = quiet
        self.forms = forms

    def event(self, name: str, text: str, fields: Dict[str, Any], at: Optional[datetime.datetime] = None) -> None:
        if self.quiet and name not in ("answer", "error"):
            return
        at = at or now()
        if self.json:
            self.line({"time": _clock(at, True), "event": name, **fields})
        else:
            print(_clock(at, False) + " " + name + (" " + text if text else ""), flush=True)

    def state(self, name: str, value: int) -> None:
        self.event("state", name, {"state": name, "value": value})

    def delivery(self, data: bytes, at: datetime.datetime) -> None:
        """The data line, then the message line of a response or notification."""
        self.event("data", "{} ({} {})".format(to_hex(data), len(data), "byte" if len(data) == 1 else "bytes"),
                   {"hex": to_hex(data), "length": len(data)}, at)
        if looks_like_message(data):
            view = MessageView.of(data)
            if view.message.type in (RESPONSE, NOTIFICATION):
                name = "response" if view.message.type == RESPONSE else "notification"
                self.event(name, summary(view, self.forms), message_fields(view), at)

    def line(self, fields: Dict[str, Any]) -> None:
        print(json_text(fields), flush=True)

    def text(self, text: str) -> None:
        sys.stdout.write(text)
        sys.stdout.flush()

    def fail(self, code: int, message: str) -> int:
        print("tavim: " + message, file=sys.stderr, flush=True)
        if self.json:
            self.event("error", message, {"exitCode": code, "message": message})
        return code
