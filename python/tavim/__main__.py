"""python -m tavim list|decode|send|watch|version: tavimctl's commands of those
names, with its options and output forms (text lines with a timestamp,
--quiet, --json lines), built on this package.

Exit codes as tavimctl's: 0 success, 2 bad command line, 3 malformed hex
text (or bytes to decode that end inside an element or hold a form decode
does not read), 4 bad address, 5 the device refused or could not be
reached, 6 time-out, 7 send failed, 8 link lost, 130 interrupted.
"""

from __future__ import annotations

import argparse
import builtins
import re
import sys
import time
from dataclasses import dataclass
from typing import List, NoReturn, Optional, Sequence

from . import __version__
from ._cli_output import (HeaderForms, HexError, NumberForm, Printer, check_strict_hex, describe_fields,
                          describe_text, looks_like_message, now, parse_hex)
from ._tlv_view import CUT, UNSUPPORTED, to_hex
from . import _tlv_view
from .device import Device, open
from .errors import Closed, InvalidArgument, NotFound, NoTransport, TavimError, Timeout
from .listing import list_devices, version
from .message import PAYLOAD_TAG, REQUEST, RESPONSE, Message, blocks

USAGE, BAD_HEX, BAD_ADDRESS, UNREACHABLE, TIMED_OUT, SEND_FAILED, LINK_LOST, INTERRUPTED = 2, 3, 4, 5, 6, 7, 8, 130
_INT32_MAX = 0x7FFFFFFF
# How long a failed send waits to learn whether the link is lost.
_LOSS_REPORT = 0.5


class _Exit(Exception):
    def __init__(self, code: int, text: str) -> None:
        super().__init__(text)
        self.code = code


class _Parser(argparse.ArgumentParser):
    """Bad command lines exit with 2 as tavimctl's do, also as a JSON error line with --json."""

    json_errors = False

    def error(self, message: str) -> NoReturn:
        sys.exit(_usage_error(self.prog[len("python -m tavim "):], message))


def _usage_error(command: str, message: str) -> int:
    name = "python -m tavim" + (" " + command if command else "")
    print("{}: {} (see {} --help)".format(name, message, name), file=sys.stderr)
    if _Parser.json_errors:
        fields = {"exitCode": USAGE, "message": message}
        if command:
            fields["command"] = command
        Printer(True).event("error", message, fields)
    return USAGE


def _number(text: str) -> int:
    """Decimal, or hex with 0x: 0 to 2147483647."""
    digits, base = (text[2:], 16) if text[:2] in ("0x", "0X") and len(text) > 2 else (text, 10)
    if not re.fullmatch("[0-9a-fA-F]+" if base == 16 else "[0-9]+", digits) or int(digits, base) > _INT32_MAX:
        raise argparse.ArgumentTypeError("{} is not a number from 0 to 2147483647".format(text))
    return int(digits, base)


def _tag(text: str) -> int:
    value = _number(text if text[:2] in ("0x", "0X") else "0x" + text)
    if value == 0:
        raise argparse.ArgumentTypeError("{} is not a number from 0 to 2147483647 written in hex".format(text))
    return value


def _positive(text: str) -> int:
    value = _number(text)
    if value < 1:
        raise argparse.ArgumentTypeError("{} is not at least 1".format(text))
    return value


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not 0 < value <= 1e7:
        raise argparse.ArgumentTypeError("--duration needs a number of seconds above 0")
    return value


def _idle_ms(text: str) -> int:
    try:
        value = int(text, 10)
    except ValueError:
        value = 0
    if not 1 <= value <= 600000:
        raise argparse.ArgumentTypeError("--idle-ms needs milliseconds from 1 to 600000")
    return value


def _without_address(text: str, address: str) -> str:
    prefix = address + ": "
    return text[len(prefix):] if text.startswith(prefix) else text


def _open(address: str, out: Printer, idle_ms: Optional[int] = None) -> Device:
    """Opens the device, printing the state changes of the open."""
    out.state("connecting", 1)
    try:
        device = open(address, idle_ms=idle_ms)
    except (NoTransport, InvalidArgument, NotFound) as error:
        out.state("disconnected", 0)
        # A host name that does not resolve is a mistyped address too.
        if isinstance(error, NotFound) and not address.upper().startswith("IP://"):
            raise _Exit(UNREACHABLE, "cannot open {}: {}".format(address, _without_address(error.text, address))) from None
        raise _Exit(BAD_ADDRESS, "bad address {}: {} (forms: USB://..., IP://host:port, Serial://PORT=...)".format(
            address, _without_address(error.text, address))) from None
    except TavimError as error:
        out.state("disconnected", 0)
        raise _Exit(UNREACHABLE, "cannot open {}: {}".format(address, _without_address(error.text, address))) from None
    out.state("connected", 3)
    return device


def _close(device: Device, out: Printer, lost: bool) -> None:
    if not lost:
        out.state("disconnecting", 4)
    device.close()
    if not lost:
        out.state("disconnected", 0)


# ---- list, decode, version ----

def _list(arguments: argparse.Namespace) -> int:
    entries = []
    for info in list_devices(arguments.kind):
        if arguments.kind == "usb":
            entries.append((info.address, info.serial_number, "{:04X}".format(info.product_id)))
        else:
            entries.append((info.address, info.path, info.path))
    out = Printer(arguments.json)
    if arguments.json:
        for address, serial, product in entries:
            out.line({"event": "device", "type": arguments.kind, "address": address, "serialNumber": serial,
                      "productId": product})
        out.line({"event": "list", "type": arguments.kind, "count": len(entries)})
        return 0
    if not entries:
        out.text("no {} devices found\n".format(arguments.kind))
        return 0
    width = max([len("ADDRESS")] + [len(e[0]) for e in entries])
    serial_width = max([len("SERIAL NUMBER")] + [len(e[1]) for e in entries])
    rows = [("ADDRESS", "SERIAL NUMBER", "PRODUCT ID")] + entries
    out.text("".join("{}  {}  {}\n".format(a.ljust(width), s.ljust(serial_width), p) for a, s, p in rows))
    return 0


def _decode(arguments: argparse.Namespace) -> int:
    out = Printer(arguments.json)
    try:
        data = parse_hex(" ".join(arguments.hex))
    except HexError as error:
        return out.fail(BAD_HEX, "malformed hex: {}".format(error))
    if not data:
        return out.fail(BAD_HEX, "malformed hex: no bytes given")
    if arguments.json:
        out.line(describe_fields(data))
    else:
        out.text(describe_text(data))
    tree = _tlv_view.parse(data)
    message = looks_like_message(data)
    if tree.problem_kind == CUT:
        return out.fail(BAD_HEX, "{} too soon: {}".format("the message ends" if message else "the bytes end",
                                                          tree.problem))
    if tree.problem_kind == UNSUPPORTED:
        return out.fail(BAD_HEX, "{} a form decode does not read: {}".format(
            "the message uses" if message else "the bytes use", tree.problem))
    return 0


def _version(arguments: argparse.Namespace) -> int:
    if arguments.json:
        Printer(True).line({"event": "version", "tool": __version__, "library": version()})
    else:
        print("tavim {} (TAVIM library {})".format(__version__, version()))
    return 0


# ---- send, watch ----

@dataclass
class _Item:
    kind: str  # "hex", "bytes" or "message"
    data: bytes
    text: str = ""  # hex: as given


class _Collect(argparse.Action):
    """--hex and --bytes in the order given, beside the message's place."""

    def __call__(self, parser, namespace, values, option_string=None):  # type: ignore[no-untyped-def]
        items = getattr(namespace, "items", None) or []
        if option_string == "--hex":
            try:
                check_strict_hex(values)
            except HexError as error:
                raise _Exit(BAD_HEX, "malformed hex in --hex: {}".format(error)) from None
            items.append(_Item("hex", bytes.fromhex(values), values))
        elif option_string == "--bytes":
            try:
                data = parse_hex(values)
            except HexError as error:
                raise _Exit(BAD_HEX, "malformed hex in --bytes: {}".format(error)) from None
            if not data:
                raise _Exit(BAD_HEX, "malformed hex in --bytes: no bytes given")
            items.append(_Item("bytes", data))
        else:  # a message option: the message goes where the first of them stood
            if getattr(namespace, "message_at", None) is None:
                namespace.message_at = len(items)
            setattr(namespace, self.dest, values)
            if option_string in ("--c1", "--c2"):
                setattr(namespace, self.dest + "_form", NumberForm.of(parser._raw_number[option_string]))
        namespace.items = items


def _payload(value: str) -> bytes:
    """--payload's hex text: as given, from @FILE or from standard input (-)."""
    if value == "-":
        text, where = sys.stdin.read(), " -"
    elif value.startswith("@"):
        try:
            with builtins.open(value[1:], encoding="utf-8", errors="replace") as file:
                text = file.read()
        except OSError as error:
            raise _Exit(USAGE, "--payload {}: cannot read {}: {}".format(value, value[1:], error.strerror)) from None
        where = " " + value
    else:
        text, where = value, ""
    try:
        return parse_hex(text)
    except HexError as error:
        raise _Exit(BAD_HEX, "malformed hex in --payload{}: {}".format(where, error)) from None


class _Sender:
    def __init__(self, arguments: argparse.Namespace, device: Device, out: Printer) -> None:
        self.arguments = arguments
        self.device = device
        self.out = out
        self.lost = False

    def send_and_wait(self, item: _Item) -> int:
        if self.arguments.blocks:
            pieces = [block.raw for block in blocks(item.data, self.arguments.blocks)]
            for i, piece in enumerate(pieces):
                status = self._send(lambda p=piece: self.device.send(p), piece, "tavim_send",
                                    "block {} of {}".format(i, len(pieces)))
                if status:
                    return status
        elif item.kind == "hex":
            status = self._send(lambda: self.device.send_hex(item.text), item.data, "tavim_send_hex")
            if status:
                return status
        else:
            status = self._send(lambda: self.device.send(item.data), item.data, "tavim_send")
            if status:
                return status
        if self.arguments.expect == "none":
            return 0
        return self._wait_for_answer()

    def _send(self, call, data: bytes, how: str, note: str = "") -> int:  # type: ignore[no-untyped-def]
        error: Optional[TavimError] = None
        try:
            call()
        except TavimError as failure:
            error = failure
        fields = {"hex": to_hex(data), "via": how, "result": 0 if error is None else error.code}
        if error is not None:
            fields["error"] = error.name
        if note:
            fields["note"] = note
        self.out.event("sent", "{} via {}{}{}".format(to_hex(data), how, " ({})".format(note) if note else "",
                                                     "" if error is None else " -> " + error.name), fields)
        if error is None:
            return 0
        if isinstance(error, Closed):
            self._wait_for_loss()
            return self.out.fail(LINK_LOST, "link lost: " + error.text)
        if isinstance(error, Timeout):
            return self.out.fail(TIMED_OUT, "time-out while sending: " + error.text)
        if self._wait_for_loss():
            return self.out.fail(LINK_LOST, "link lost while sending: " + error.text)
        return self.out.fail(SEND_FAILED, "{} failed: {}".format(how, error.text))

    def _wait_for_loss(self) -> bool:
        """Prints deliveries until the link is reported lost (True) or a short while passed."""
        deadline = time.monotonic() + _LOSS_REPORT
        while time.monotonic() < deadline:
            try:
                delivery = self.device.receive(timeout=max(0.0, deadline - time.monotonic()))
            except Timeout:
                return False
            except Closed:
                self._lost()
                return True
            self.out.delivery(delivery.data, now())
        return False

    def _lost(self) -> None:
        self.lost = True
        self.out.state("disconnected", 0)

    def _wait_for_answer(self) -> int:
        timeout_ms = self.arguments.timeout
        deadline = time.monotonic() + timeout_ms / 1000
        while True:
            try:
                delivery = self.device.receive(timeout=max(0.0, deadline - time.monotonic()))
            except Timeout:
                return self.out.fail(TIMED_OUT, "time-out: no answer within {} ms".format(timeout_ms))
            except Closed:
                self._lost()
                return self.out.fail(LINK_LOST, "link lost before the answer came")
            self.out.delivery(delivery.data, now())
            message = delivery.message
            if self.arguments.expect == "data" or (message is not None and message.type == RESPONSE):
                return self._answer(delivery.data)

    def _answer(self, data: bytes) -> int:
        if self.out.json:
            self.out.event("answer", "", describe_fields(data))
        else:
            self.out.text(describe_text(data, self.out.forms if self.arguments.forms_given else None))
        return 0


def _send(arguments: argparse.Namespace) -> int:
    items: List[_Item] = list(getattr(arguments, "items", None) or [])
    message_at = getattr(arguments, "message_at", None)
    if message_at is not None:
        message = Message.build(arguments.type, arguments.c1, arguments.c2, arguments.payload, tag=arguments.tag)
        items.insert(message_at, _Item("message", message.raw))
    if not items:
        raise _Exit(USAGE, "nothing to send: give --hex, --bytes or a message (--c1, --payload ...)")
    if arguments.expect is None:
        arguments.expect = "response" if message_at is not None else "data"
    arguments.forms_given = message_at is not None
    forms = HeaderForms(getattr(arguments, "c1_form", NumberForm()), getattr(arguments, "c2_form", NumberForm()))
    out = Printer(arguments.json, arguments.quiet, forms)
    device = _open(arguments.address, out, arguments.idle_ms)
    sender = _Sender(arguments, device, out)
    status = 0
    try:
        for item in items:
            status = sender.send_and_wait(item)
            if status:
                break
    except KeyboardInterrupt:
        status = out.fail(INTERRUPTED, "interrupted before the answer came")
    _close(device, out, sender.lost)
    return status


def _watch(arguments: argparse.Namespace) -> int:
    out = Printer(arguments.json)
    device = _open(arguments.address, out, arguments.idle_ms)
    end = None if arguments.duration is None else time.monotonic() + arguments.duration
    lost = ""
    try:
        while end is None or time.monotonic() < end:
            left = None if end is None else max(0.0, end - time.monotonic())
            try:
                delivery = device.receive(timeout=left)
            except Timeout:
                break
            except Closed as error:
                lost = error.reason or "the device went away"
                out.state("disconnected", 0)
                break
            out.delivery(delivery.data, now())
    except KeyboardInterrupt:
        pass
    _close(device, out, bool(lost))
    return out.fail(LINK_LOST, "link lost: " + lost) if lost else 0


# ---- the command line ----

def _parser(raw_numbers: dict) -> argparse.ArgumentParser:
    parser = _Parser(prog="python -m tavim", description="Try a TAVIM device from the command line.")
    parser.add_argument("--version", action="store_true", help="the package's and the library's version")
    commands = parser.add_subparsers(dest="command", parser_class=_Parser)

    def command(name: str, help: str) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=help)
        sub.prog = "python -m tavim " + name
        sub.add_argument("--json", action="store_true", help="one JSON object per line")
        return sub

    listing = command("list", "the attached devices and their addresses")
    listing.add_argument("kind", choices=["usb", "serial"])
    listing.set_defaults(run=_list)

    decode = command("decode", "a TAVIM message or TLV bytes as a tree")
    decode.add_argument("hex", nargs="+")
    decode.set_defaults(run=_decode)

    send = command("send", "open, send, wait for the answer, print it decoded, close")
    send._raw_number = raw_numbers  # type: ignore[attr-defined]
    send.add_argument("address")
    send.add_argument("--hex", action=_Collect, metavar="TEXT", help="hex text as it stands, through tavim_send_hex")
    send.add_argument("--bytes", action=_Collect, metavar="HEX", help="bytes in hex (blanks, ':' or '-' allowed)")
    send.add_argument("--type", action=_Collect, type=_number, default=REQUEST, metavar="N")
    send.add_argument("--c1", action=_Collect, type=_number, default=0, metavar="N")
    send.add_argument("--c2", action=_Collect, type=_number, default=0, metavar="N")
    send.add_argument("--tag", action=_Collect, type=_tag, default=PAYLOAD_TAG, metavar="HEX")
    send.add_argument("--payload", action=_Collect, type=_payload, default=b"", metavar="HEX|@FILE|-")
    send.add_argument("--blocks", type=_positive, metavar="SIZE", help="send each as a block series")
    send.add_argument("--expect", choices=["response", "data", "none"])
    send.add_argument("--timeout", type=_positive, default=5000, metavar="MS")
    send.add_argument("--idle-ms", type=_idle_ms, metavar="MS")
    send.add_argument("--quiet", action="store_true", help="print only the decoded answer (and errors)")
    send.set_defaults(run=_send)

    watch = command("watch", "print every state change and delivery until stopped")
    watch.add_argument("address")
    watch.add_argument("--duration", type=_seconds, metavar="SECONDS")
    watch.add_argument("--idle-ms", type=_idle_ms, metavar="MS")
    watch.set_defaults(run=_watch)

    show_version = command("version", "the package's and the library's version")
    show_version.set_defaults(run=_version)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    _Parser.json_errors = "--json" in argv
    # How --c1 and --c2 were written, so the answer shows them the same way.
    raw_numbers = {a: argv[i + 1] for i, a in enumerate(argv[:-1]) if a in ("--c1", "--c2")}
    try:
        parser = _parser(raw_numbers)
        arguments, unknown = parser.parse_known_args(argv)
        if unknown:
            parser.error(("unknown option " if unknown[0].startswith("-") else "unexpected argument ") + unknown[0])
        if arguments.version:
            arguments.json = False
            return _version(arguments)
        if arguments.command is None:
            parser.error("say which command: list, decode, send, watch or version")
        return int(arguments.run(arguments))
    except _Exit as failure:
        if failure.code == USAGE:
            return _usage_error(argv[0] if argv else "", str(failure))
        return Printer(_Parser.json_errors).fail(failure.code, str(failure))
    except KeyboardInterrupt:
        return INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
