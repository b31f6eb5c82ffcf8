"""Listing the attached USB HID devices and serial ports."""

from __future__ import annotations

import ctypes
from dataclasses import dataclass
from typing import List

from . import _library

_KINDS = {"usb": 0, "serial": 2}


@dataclass(frozen=True)
class DeviceInfo:
    """One attached device; texts are "" and numbers 0 where the platform cannot tell.

    ``kind`` is "usb" or "serial", as given to :func:`list_devices`;
    ``address`` opens it with :func:`tavim.open`; ``path`` is the system's
    device path; ``serial_number``, ``manufacturer`` and ``product`` are the
    USB device's strings (for a serial port, those of the USB adapter it sits
    on, where it sits on one), ``vendor_id`` and ``product_id`` its IDs.
    """

    kind: str
    address: str
    path: str
    serial_number: str
    manufacturer: str
    product: str
    vendor_id: int
    product_id: int


def _text(value: "bytes | None") -> str:
    return (value or b"").decode("utf-8", "replace")


def list_devices(kind: str = "usb") -> List[DeviceInfo]:
    """The attached devices of a kind: "usb" (the supported HID devices this
    process can open now) or "serial" (the serial ports)."""
    if kind not in _KINDS:
        raise ValueError('kind must be "usb" or "serial", not {!r}'.format(kind))
    library = _library.load()
    entries = ctypes.POINTER(_library.DeviceInfoRecord)()
    count = ctypes.c_int(0)
    result = library.tavim_list(_KINDS[kind], ctypes.byref(entries), ctypes.byref(count))
    if result != 0:
        raise _library.failure(result)
    try:
        return [
            DeviceInfo(
                kind=kind,
                address=_text(e.address),
                path=_text(e.path),
                serial_number=_text(e.serial_number),
                manufacturer=_text(e.manufacturer),
                product=_text(e.product),
                vendor_id=e.vendor_id,
                product_id=e.product_id,
            )
            for e in (entries[i] for i in range(count.value))
        ]
    finally:
        library.tavim_free_list(entries)


def version() -> str:
    """The library's version, "MAJOR.MINOR.PATCH"."""
    return _text(_library.load().tavim_version())


def library_path() -> str:
    """Where the library was loaded from: a path, or the name the system loader found."""
    return _library.loaded_path()
