"""How a device is opened beyond its address: tavim_open_options of <tavim/devices.h>.

OPEN_INLINE and OPEN_RECONNECT are the TAVIM_OPEN_ flags; OpenOptions the members.
"""

from __future__ import annotations

import ctypes
import dataclasses
from dataclasses import dataclass
from typing import Optional

from .errors import InvalidArgument

OPEN_INLINE = 1
"""TAVIM_OPEN_INLINE: callbacks on the reader's thread. A Python device has no
callbacks (it is opened in queue mode), so the library refuses it there with
InvalidArgument; it is passed on as given all the same."""

OPEN_RECONNECT = 2
"""TAVIM_OPEN_RECONNECT: after a loss the library opens the address again by
itself (backoff up to reconnect_max_ms) until it is back or the device is
closed. Receives wait through the outage; iteration yields Lost and Restored
events, and the device's on_lost and on_restored callbacks are called."""

_INT_MIN, _INT_MAX = -(2**31), 2**31 - 1


@dataclass(frozen=True)
class OpenOptions:
    """The members of tavim_open_options, in the struct's order; None keeps
    the library's default. The library checks each range and names the
    member it refuses (InvalidArgument).

    flags: TAVIM_OPEN_ flags (OPEN_RECONNECT; OPEN_INLINE needs callbacks,
    which a Python device has not: the library refuses it). connect_timeout_ms: TCP/IP's
    connect limit (default 2000). send_timeout_ms: a send that makes no
    progress this long raises Timeout (default 5000). idle_ms: TCP/IP
    framing, the idle time after which a message without payload is whole
    (default 500). queue_deliveries, queue_bytes: the delivery queue's
    bounds (default 1024 deliveries, 4 MiB). reconnect_max_ms: the bound of
    the reconnect's backoff (with the library's reconnect flag, default 2000).
    keepalive_ms: TCP/IP's dead-peer check (default 15000, 0 off).
    spin_us: how long a wait for a delivery polls before it sleeps
    (default 500, 0 never polls).

    A member added to the C struct is one line here, at the end, with the
    same name: the ctypes struct is made from these fields.
    """

    flags: int = 0
    """TAVIM_OPEN_ flags."""
    connect_timeout_ms: Optional[int] = None
    """TCP/IP: the connect's limit, 1 to 600000 ms (default 2000)."""
    send_timeout_ms: Optional[int] = None
    """A send that makes no progress this long fails with Timeout, 1 to 600000 ms (default 5000)."""
    idle_ms: Optional[int] = None
    """TCP/IP framing: the idle time that ends a message without payload, 1 to 600000 ms (default 500)."""
    queue_deliveries: Optional[int] = None
    """The delivery queue's bound in deliveries, 1 to 1048576 (default 1024)."""
    queue_bytes: Optional[int] = None
    """The delivery queue's bound in bytes, 1 to 1073741824 (default 4 MiB)."""
    reconnect_max_ms: Optional[int] = None
    """With TAVIM_OPEN_RECONNECT: the longest wait between two tries, 100 to 600000 ms (default 2000)."""
    keepalive_ms: Optional[int] = None
    """TCP/IP: a peer gone without a word is lost within this + 3 s; 0 off, else 1000 to 600000 ms (default 15000)."""
    spin_us: Optional[int] = None
    """How long a wait for a delivery polls before it sleeps, 0 to 10000 microseconds (default 500); 0 never polls."""


class OpenOptionsRecord(ctypes.Structure):
    """struct tavim_open_options: size, then every member of OpenOptions."""

    _fields_ = [("size", ctypes.c_int)] + [(field.name, ctypes.c_int) for field in dataclasses.fields(OpenOptions)]


class _Storage(ctypes.Structure):
    # Room for a newer library's struct, which tavim_open_options_init fills whole.
    _fields_ = [("options", OpenOptionsRecord), ("reserve", ctypes.c_int * 64)]


def record(library: ctypes.CDLL, options: OpenOptions) -> OpenOptionsRecord:
    """The C struct for options: the library's defaults, then each member given.

    Pass it by reference while the returned value is alive (it holds its storage).
    """
    storage = _Storage()
    library.tavim_open_options_init(ctypes.byref(storage))
    result = storage.options
    # Tell the library how much of the struct we know; the rest keeps its defaults.
    result.size = min(result.size, ctypes.sizeof(OpenOptionsRecord))
    for field in dataclasses.fields(OpenOptions):
        value = getattr(options, field.name)
        if value is None:
            continue
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError("{} must be an int, not {}".format(field.name, type(value).__name__))
        if not _INT_MIN <= value <= _INT_MAX:
            raise InvalidArgument("{} = {} is out of range".format(field.name, value), InvalidArgument.code)
        setattr(result, field.name, value)
    return result
