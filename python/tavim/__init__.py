"""tavim: talk to TAVIM devices from Python through libTAVIM.

    import tavim
    with tavim.open("IP://127.0.0.1:26000") as device:
        reply = device.request(0x01, 0x10, b"\\xAA\\xBB")
        print(reply.payload.hex())

The library is loaded on first use, from the path in TAVIM_LIBRARY, this
package's folder, or the system loader, in that order.

What is here:
  open(address) -> Device     a device of the handle interface (a context
                              manager): send, send_hex, request, receive,
                              iteration over Delivery items (and Lost and
                              Restored with OPEN_RECONNECT), close
  open_async(address)         the same for asyncio: an AsyncDevice driven by
                              the device's wait handle on the running loop
  OpenOptions                 tavim_open_options (idle_ms, queue bounds...),
                              also as keyword arguments of open/open_async
  Message, blocks             TAVIM messages built and parsed by the
                              library's codec, and block series
  list_devices, DeviceInfo    the attached USB HID devices and serial ports
  version, library_path       the library's version, and which file was loaded
  TavimError and subclasses   failures, one class per TAVIM_E_ code, with
                              the code and the library's text; OSErrors,
                              Timeout a TimeoutError, Closed a ConnectionError...
  REQUEST, RESPONSE, NOTIFICATION, PAYLOAD_TAG, CONSTRUCTED_PAYLOAD_TAG
                              message types and payload tags

``python -m tavim`` is a command line over the same functions.
"""

from .async_device import AsyncDevice, open_async
from .device import Delivery, Device, Lost, Restored, Stats, open
from .errors import (
    AccessDenied,
    BadSettings,
    Busy,
    Closed,
    InvalidArgument,
    LibraryNotFound,
    NoTransport,
    NotFound,
    OutOfMemory,
    Refused,
    SendFailed,
    TavimError,
    Timeout,
    TooLarge,
)
from .listing import DeviceInfo, library_path, list_devices, version
from .options import OPEN_INLINE, OPEN_RECONNECT, OpenOptions
from .message import CONSTRUCTED_PAYLOAD_TAG, NOTIFICATION, PAYLOAD_TAG, REQUEST, RESPONSE, Message, blocks

__version__ = "0.1.0"

__all__ = [
    "AccessDenied",
    "AsyncDevice",
    "BadSettings",
    "Busy",
    "Closed",
    "CONSTRUCTED_PAYLOAD_TAG",
    "Delivery",
    "Device",
    "DeviceInfo",
    "InvalidArgument",
    "LibraryNotFound",
    "Lost",
    "Message",
    "NOTIFICATION",
    "OPEN_INLINE",
    "OPEN_RECONNECT",
    "OpenOptions",
    "NoTransport",
    "NotFound",
    "OutOfMemory",
    "PAYLOAD_TAG",
    "REQUEST",
    "RESPONSE",
    "Restored",
    "Refused",
    "SendFailed",
    "Stats",
    "TavimError",
    "Timeout",
    "TooLarge",
    "blocks",
    "library_path",
    "list_devices",
    "open",
    "open_async",
    "version",
]
