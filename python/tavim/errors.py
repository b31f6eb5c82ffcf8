"""The exceptions: one class per TAVIM_E_ code of <tavim/devices.h>.

They join Python's own: every one is an OSError, and those with a built-in
counterpart are that too (Closed a ConnectionError, Refused a
ConnectionRefusedError, NotFound a FileNotFoundError, AccessDenied a
PermissionError, Timeout a TimeoutError), so code written for sockets and
files catches them where it expects to.
"""

from __future__ import annotations

import errno as _codes
from typing import Dict, List, Optional, Sequence, Type


class TavimError(OSError):
    """A failure reported by libTAVIM (an OSError).

    ``code`` is the negative TAVIM_E_ number (None where the library itself
    could not be loaded), ``name`` its TAVIM_E_ name, and ``text`` the
    library's words for the cause (tavim_last_error), which is also the
    message. ``errno`` is the errno value that fits the code (ETIMEDOUT for
    Timeout, ENOENT for NotFound...), None where none does; str() is the
    text alone, without an "[Errno N]" prefix.
    """

    code: Optional[int] = None
    name: str = "TAVIM_E_UNKNOWN"
    _errno: Optional[int] = None

    def __init__(self, text: str, code: Optional[int] = None) -> None:
        super().__init__(text)
        self.text = text
        if code is not None:
            self.code = code
        # Only errno: with strerror set too, OSError's str() would add "[Errno N]".
        self.errno = self._errno


class InvalidArgument(TavimError):
    """TAVIM_E_ARGUMENT: a NULL or unusable argument."""

    code = -1
    name = "TAVIM_E_ARGUMENT"
    _errno = _codes.EINVAL


class NoTransport(TavimError):
    """TAVIM_E_NO_TRANSPORT: no transport or connection module takes the address."""

    code = -2
    name = "TAVIM_E_NO_TRANSPORT"


class NotFound(TavimError, FileNotFoundError):
    """TAVIM_E_NOT_FOUND: no such port or device (also a FileNotFoundError)."""

    code = -3
    name = "TAVIM_E_NOT_FOUND"
    _errno = _codes.ENOENT


class Busy(TavimError):
    """TAVIM_E_BUSY: the port or device is in use elsewhere."""

    code = -4
    name = "TAVIM_E_BUSY"
    _errno = _codes.EBUSY


class AccessDenied(TavimError, PermissionError):
    """TAVIM_E_ACCESS: permission denied (also a PermissionError)."""

    code = -5
    name = "TAVIM_E_ACCESS"
    _errno = _codes.EACCES


class BadSettings(TavimError):
    """TAVIM_E_SETTINGS: the port refused its settings."""

    code = -6
    name = "TAVIM_E_SETTINGS"


class Refused(TavimError, ConnectionRefusedError):
    """TAVIM_E_REFUSED: the peer refused the connection, or dropped it at once (also a ConnectionRefusedError)."""

    code = -7
    name = "TAVIM_E_REFUSED"
    _errno = _codes.ECONNREFUSED


class Timeout(TavimError, TimeoutError):
    """TAVIM_E_TIMEOUT: the time limit ran out (also a built-in TimeoutError)."""

    code = -8
    name = "TAVIM_E_TIMEOUT"
    _errno = _codes.ETIMEDOUT


class Closed(TavimError, ConnectionError):
    """TAVIM_E_CLOSED: the device was closed, or its link is lost (also a ConnectionError).

    ``reason`` says why a lost link ended, as the device's ``error`` does
    (tavim_device_error): "IP://127.0.0.1:26000: the peer closed the
    connection", "Serial://PORT=/dev/ttyUSB0: the device was removed (the
    line hung up)"; "" when the device was closed by its host.
    """

    code = -9
    name = "TAVIM_E_CLOSED"
    reason: str = ""


class SendFailed(TavimError):
    """TAVIM_E_SEND: the transport's send failed."""

    code = -10
    name = "TAVIM_E_SEND"


class TooLarge(TavimError):
    """TAVIM_E_TOO_LARGE: more than the buffer, report or frame holds."""

    code = -11
    name = "TAVIM_E_TOO_LARGE"
    _errno = _codes.EMSGSIZE


class OutOfMemory(TavimError):
    """TAVIM_E_MEMORY: out of memory, threads or file descriptors (the message says which)."""

    code = -12
    name = "TAVIM_E_MEMORY"
    _errno = _codes.ENOMEM


class LibraryNotFound(TavimError):
    """libTAVIM could not be loaded; ``tried`` lists each place and why."""

    def __init__(self, text: str, tried: Sequence[str]) -> None:
        super().__init__(text)
        self.tried: List[str] = list(tried)


ERROR_CLASSES: Dict[int, Type[TavimError]] = {
    cls.code: cls  # type: ignore[misc]
    for cls in (
        InvalidArgument,
        NoTransport,
        NotFound,
        Busy,
        AccessDenied,
        BadSettings,
        Refused,
        Timeout,
        Closed,
        SendFailed,
        TooLarge,
        OutOfMemory,
    )
}


def error_for(code: int, text: str) -> TavimError:
    """The exception for a TAVIM_E_ code, with the library's text."""
    cls = ERROR_CLASSES.get(code)
    if cls is None:
        error = TavimError(text or "TAVIM error {}".format(code), code)
        return error
    return cls(text or cls.name, code)
