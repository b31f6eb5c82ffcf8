"""python -m tavim list|decode|send|watch|version: tavimctl's main commands.

Exit codes as tavimctl's: 0 success, 2 bad command line, 3 malformed hex
text, 4 bad address, 5 the device refused or could not be reached, 6 time-out,
7 send failed, 8 link lost, 130 interrupted.
"""

from __future__ import annotations

import argparse
import sys
import time
from typing import List, Optional

from . import __version__
from .device import Delivery, Device, open
from .errors import Closed, InvalidArgument, NoTransport, SendFailed, TavimError, Timeout
from .listing import list_devices, version
from .message import PAYLOAD_TAG, REQUEST, Message, blocks

BAD_HEX, BAD_ADDRESS, UNREACHABLE, TIMED_OUT, SEND_FAILED, LINK_LOST, INTERRUPTED = 3, 4, 5, 6, 7, 8, 130


def _number(text: str) -> int:
    return int(text, 0)


def _hex(text: str) -> bytes:
    try:
        return bytes.fromhex(text)
    except ValueError:
        raise _Exit(BAD_HEX, "malformed hex text: {!r}".format(text)) from None


class _Exit(Exception):
    def __init__(self, code: int, text: str) -> None:
        super().__init__(text)
        self.code = code


def _describe(delivery: Delivery) -> str:
    if delivery.message is None:
        return "data {}".format(delivery.data.hex().upper())
    m = delivery.message
    kind = {1: "request", 2: "response", 3: "notification"}.get(m.type, "type {}".format(m.type))
    return "{} c1={:#x} c2={:#x} c3={:#x} tag={:#x} payload={}".format(
        kind, m.c1, m.c2, m.c3, m.tag, m.payload.hex().upper() or "-"
    )


def _open(address: str) -> Device:
    try:
        return open(address)
    except (NoTransport, InvalidArgument) as error:
        raise _Exit(BAD_ADDRESS, error.text) from None
    except TavimError as error:
        raise _Exit(UNREACHABLE, error.text) from None


def _list(arguments: argparse.Namespace) -> int:
    for info in list_devices(arguments.kind):
        ids = "{:04X}:{:04X}".format(info.vendor_id, info.product_id) if info.vendor_id else "-"
        print("\t".join([info.address, info.path, ids, info.manufacturer, info.product, info.serial_number]))
    return 0


def _decode(arguments: argparse.Namespace) -> int:
    data = _hex(arguments.hex)
    message = Message.parse(data)
    print(_describe(Delivery(data, message)))
    return 0


def _outgoing(arguments: argparse.Namespace) -> List[bytes]:
    if arguments.hex is not None:
        data = _hex(arguments.hex)
    else:
        data = Message.build(arguments.type, arguments.c1, arguments.c2, _hex(arguments.payload),
                             tag=arguments.tag).raw
    if arguments.blocks:
        return [block.raw for block in blocks(data, arguments.blocks)]
    return [data]


def _send(arguments: argparse.Namespace) -> int:
    pieces = _outgoing(arguments)
    with _open(arguments.address) as device:
        try:
            for piece in pieces:
                device.send(piece)
            print(_describe(device.receive(timeout=arguments.timeout / 1000)))
        except Timeout as error:
            raise _Exit(TIMED_OUT, error.text) from None
        except SendFailed as error:
            raise _Exit(SEND_FAILED, error.text) from None
        except Closed as error:
            raise _Exit(LINK_LOST, error.text) from None
    return 0


def _watch(arguments: argparse.Namespace) -> int:
    end = None if arguments.duration is None else time.monotonic() + arguments.duration
    started = time.monotonic()
    with _open(arguments.address) as device:
        while end is None or time.monotonic() < end:
            left = None if end is None else max(0.0, end - time.monotonic())
            try:
                delivery = device.receive(timeout=left)
            except Timeout:
                break
            except Closed as error:
                print("{:10.3f} link lost: {}".format(time.monotonic() - started, error.reason), flush=True)
                return LINK_LOST
            print("{:10.3f} {}".format(time.monotonic() - started, _describe(delivery)), flush=True)
    return 0


def _version(arguments: argparse.Namespace) -> int:
    print("tavim {} (libTAVIM {})".format(__version__, version()))
    return 0


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m tavim", description="Try a TAVIM device from the command line.")
    commands = parser.add_subparsers(dest="command", required=True)

    listing = commands.add_parser("list", help="the attached devices and their addresses")
    listing.add_argument("kind", choices=["usb", "serial"])
    listing.set_defaults(run=_list)

    decode = commands.add_parser("decode", help="a TAVIM message as its numbers and payload")
    decode.add_argument("hex")
    decode.set_defaults(run=_decode)

    send = commands.add_parser("send", help="open, send, print the next delivery, close")
    send.add_argument("address")
    send.add_argument("--hex", help="bytes to send as they are, in hex")
    send.add_argument("--type", type=_number, default=REQUEST)
    send.add_argument("--c1", type=_number, default=1)
    send.add_argument("--c2", type=_number, default=0x10)
    send.add_argument("--tag", type=_number, default=PAYLOAD_TAG)
    send.add_argument("--payload", default="", help="the message's payload in hex")
    send.add_argument("--blocks", type=_number, metavar="SIZE", help="send as a block series of SIZE-byte slices")
    send.add_argument("--timeout", type=_number, default=5000, metavar="MS")
    send.set_defaults(run=_send)

    watch = commands.add_parser("watch", help="print every delivery until the link ends or --duration passed")
    watch.add_argument("address")
    watch.add_argument("--duration", type=float, metavar="SECONDS")
    watch.set_defaults(run=_watch)

    show_version = commands.add_parser("version", help="the package's and the library's version")
    show_version.set_defaults(run=_version)
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    arguments = _parser().parse_args(argv)
    try:
        return int(arguments.run(arguments))
    except _Exit as failure:
        print("tavim: {}".format(failure), file=sys.stderr)
        return failure.code
    except ValueError as error:  # numbers out of range, a bad block size
        print("tavim: {}".format(error), file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
