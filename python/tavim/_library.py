"""Finding and loading libTAVIM, and the ctypes declarations of what we call.

The library is looked for, in this order, at the path in the environment
variable ``TAVIM_LIBRARY``, in this package's own folder (a wheel or an
install that carries it), and through the system loader. Loading happens on
first use, so ``import tavim`` works without the library; the first call that
needs it raises :class:`tavim.LibraryNotFound` naming every place tried.
"""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from pathlib import Path
from typing import List, Optional, Tuple

from .errors import LibraryNotFound, TavimError, error_for

if sys.platform == "win32":
    _PACKAGE_NAMES = ("TAVIM.dll",)
    _SYSTEM_NAMES = ("TAVIM.dll",)
elif sys.platform == "darwin":
    _PACKAGE_NAMES = ("libTAVIM.0.dylib", "libTAVIM.dylib")
    _SYSTEM_NAMES = ("libTAVIM.0.dylib", "libTAVIM.dylib")
else:
    _PACKAGE_NAMES = ("libTAVIM.so.0", "libTAVIM.so")
    _SYSTEM_NAMES = ("libTAVIM.so.0",)


class MessageRecord(ctypes.Structure):
    """struct TAVIMMessageRecord of <tavim/TAVIM.h>."""

    _fields_ = [
        ("messageType", ctypes.c_int32),
        ("headerC1", ctypes.c_int32),
        ("headerC2", ctypes.c_int32),
        ("headerC3", ctypes.c_int32),
        ("dataTag", ctypes.c_int32),
        ("data", ctypes.POINTER(ctypes.c_uint8)),
        ("dataLength", ctypes.c_int32),
        ("messageBytes", ctypes.POINTER(ctypes.c_uint8)),
        ("messageLength", ctypes.c_int32),
    ]


class DeviceInfoRecord(ctypes.Structure):
    """struct tavim_device_info of <tavim/devices.h>."""

    _fields_ = [
        ("type", ctypes.c_int),
        ("address", ctypes.c_char_p),
        ("path", ctypes.c_char_p),
        ("serial_number", ctypes.c_char_p),
        ("manufacturer", ctypes.c_char_p),
        ("product", ctypes.c_char_p),
        ("vendor_id", ctypes.c_uint16),
        ("product_id", ctypes.c_uint16),
    ]


class DeviceStatsRecord(ctypes.Structure):
    """struct tavim_device_stats of <tavim/devices.h>."""

    _fields_ = [
        (name, ctypes.c_uint64)
        for name in (
            "messages_in",
            "messages_out",
            "bytes_in",
            "bytes_out",
            "dropped_bytes",
            "dropped_messages",
            "crc_errors",
            "queue_peak",
            "reconnects",
        )
    ]


RecordPointer = ctypes.POINTER(MessageRecord)
_bytes_in = ctypes.c_char_p  # borrowed input buffers: bytes objects pass as they are
_int_out = ctypes.POINTER(ctypes.c_int)

# name: (result type, argument types). Only exported functions of the
# public headers (tests/exported_symbols.txt).
_PROTOTYPES = {
    "tavim_error_name": (ctypes.c_char_p, [ctypes.c_int]),
    "tavim_last_error": (ctypes.c_char_p, []),
    "tavim_version": (ctypes.c_char_p, []),
    "tavim_open": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]),
    "tavim_open_options_init": (None, [ctypes.c_void_p]),
    "tavim_open_ex": (
        ctypes.c_int,
        [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)],
    ),
    "tavim_wait_handle": (ctypes.c_ssize_t, [ctypes.c_void_p]),
    "tavim_wait_any": (ctypes.c_int, [ctypes.POINTER(ctypes.c_void_p), ctypes.c_int, ctypes.c_int]),
    "tavim_close": (ctypes.c_int, [ctypes.c_void_p]),
    "tavim_shutdown": (ctypes.c_int, [ctypes.c_void_p]),
    "tavim_request": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(MessageRecord), ctypes.c_int,
                                     ctypes.POINTER(RecordPointer)]),
    "tavim_address": (ctypes.c_char_p, [ctypes.c_void_p]),
    "tavim_device_error": (ctypes.c_char_p, [ctypes.c_void_p]),
    "tavim_send": (ctypes.c_int, [ctypes.c_void_p, _bytes_in, ctypes.c_int]),
    "tavim_send_hex": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p]),
    "tavim_receive": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_int, _int_out]),
    "tavim_list": (ctypes.c_int, [ctypes.c_int, ctypes.POINTER(ctypes.POINTER(DeviceInfoRecord)), _int_out]),
    "tavim_free_list": (None, [ctypes.POINTER(DeviceInfoRecord)]),
    "tavim_stats": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(DeviceStatsRecord)]),
    "CreateTAVIMMessage": (
        RecordPointer,
        [ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, _bytes_in, ctypes.c_int32],
    ),
    "CreateTAVIMMessageFromBytes": (RecordPointer, [_bytes_in, ctypes.c_int32]),
    "ReleaseTAVIMMessage": (None, [RecordPointer]),
    "BuildTAVIMBlockMessages": (
        ctypes.c_int32,
        [RecordPointer, ctypes.c_uint32, ctypes.POINTER(RecordPointer), ctypes.c_int32],
    ),
}

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None
_library_path: Optional[str] = None


def _candidates() -> List[Tuple[str, str]]:
    """The places to try, in order, as (what to load, how to name it)."""
    places: List[Tuple[str, str]] = []
    configured = os.environ.get("TAVIM_LIBRARY")
    if configured:
        places.append((configured, "TAVIM_LIBRARY=" + configured))
    else:
        places.append(("", "TAVIM_LIBRARY (not set)"))
    folder = Path(__file__).resolve().parent
    for name in _PACKAGE_NAMES:
        path = str(folder / name)
        places.append((path, path))
    for name in _SYSTEM_NAMES:
        places.append((name, name + " (system loader)"))
    return places


def _declare(library: ctypes.CDLL) -> None:
    for name, (result, arguments) in _PROTOTYPES.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments


def load() -> ctypes.CDLL:
    """The loaded library, loading it on the first call.

    Raises LibraryNotFound naming each place tried and why it failed.
    """
    global _library, _library_path
    if _library is not None:
        return _library
    with _lock:
        if _library is not None:
            return _library
        tried: List[str] = []
        for target, label in _candidates():
            if not target:
                tried.append(label)
                continue
            if os.sep in target and not os.path.exists(target):
                tried.append(label + ": no such file")
                continue
            try:
                library = ctypes.CDLL(target)
                _declare(library)
            except (OSError, AttributeError) as error:
                tried.append("{}: {}".format(label, error))
                continue
            _library_path = target
            _library = library
            return library
        raise LibraryNotFound("libTAVIM not found; tried " + "; ".join(tried), tried)


def loaded_path() -> str:
    """What the library was loaded from (a path or the system loader's name)."""
    load()
    assert _library_path is not None
    return _library_path


def failure(code: int) -> "TavimError":
    """The exception for a failed call that returned code.

    Call it on the failing thread before any other call into the library:
    tavim_last_error holds the text of the calling thread's last failure.
    """
    text = load().tavim_last_error() or b""
    return error_for(code, text.decode("utf-8", "replace"))
