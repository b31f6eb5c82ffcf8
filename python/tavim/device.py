"""An open device: sending, receiving in queue mode, closing.

The device is opened in the library's queue mode (no callbacks), so every
delivery waits in the library until a Python thread takes it with
tavim_receive and no Python code ever runs on one of the library's threads.
"""

from __future__ import annotations

import ctypes
import math
import threading
import time
from collections import deque
from dataclasses import dataclass
from typing import Deque, Iterator, Optional, Union

from . import _library
from .errors import Closed, InvalidArgument, Timeout
from .message import PAYLOAD_TAG, BytesLike, Message

_OK = 0
_E_TIMEOUT = -8
_E_TOO_LARGE = -11

# tavim_receive waits at most this long per call, so that close() never
# waits long for a receiving thread to leave the library.
_SLICE_MS = 100
_FIRST_BUFFER = 64 * 1024


@dataclass(frozen=True)
class Delivery:
    """One delivery of received bytes, in the order it arrived.

    ``data`` is what the transport delivered (a TCP/IP message, a serial
    frame's payload, a USB input report or joined block series); ``message``
    the same bytes parsed when they are a TAVIM message (they begin with
    C0), else None.
    """

    data: bytes
    message: Optional[Message] = None

    def __bytes__(self) -> bytes:
        return self.data

    def __repr__(self) -> str:
        if self.message is not None:
            return "Delivery({!r})".format(self.message)
        shown = self.data[:32].hex().upper()
        if len(self.data) > 32:
            shown += "... ({} bytes)".format(len(self.data))
        return "Delivery(data={})".format(shown or "''")


def _delivery(data: bytes) -> Delivery:
    return Delivery(data, Message.parse(data) if data[:1] == b"\xc0" else None)


class _ReceiveBuffer(threading.local):
    """Each thread's buffer for tavim_receive; it grows to the largest delivery."""

    def __init__(self) -> None:
        self.buffer = ctypes.create_string_buffer(_FIRST_BUFFER)


_buffers = _ReceiveBuffer()


class Device:
    """A device opened with :func:`tavim.open`.

    Every method may be called from any thread. Deliveries go to whichever
    thread asks first; :meth:`request` keeps the deliveries that are no
    response for later :meth:`receive` calls. Use the device as a context
    manager, or call :meth:`close`.
    """

    def __init__(self, handle: int, address: str) -> None:
        self._handle: Optional[int] = handle
        self._address = address
        self._state = threading.Condition()
        self._users = 0
        self._closing = False
        self._pending: Deque[Delivery] = deque()
        self._request_lock = threading.Lock()

    # -- life ---------------------------------------------------------------

    @property
    def address(self) -> str:
        """The address the device was opened with."""
        return self._address

    @property
    def closed(self) -> bool:
        """True once close() has begun."""
        with self._state:
            return self._closing or self._handle is None

    def close(self) -> None:
        """Closes the device; later calls do nothing.

        Waits for the calls in progress on other threads: a receive leaves
        within a tenth of a second (it raises Closed), a send as soon as the
        transport takes its bytes or gives up (5 s at most). Deliveries not
        yet taken are dropped.
        """
        with self._state:
            if self._handle is None:
                return
            if self._closing:
                while self._handle is not None:
                    self._state.wait()
                return
            self._closing = True
            while self._users:
                self._state.wait()
            handle = self._handle
        try:
            _library.load().tavim_close(handle)
        finally:
            with self._state:
                self._handle = None
                self._pending.clear()
                self._state.notify_all()

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # at interpreter exit the library may be gone
            pass

    def __repr__(self) -> str:
        return "<tavim.Device {!r}{}>".format(self._address, " closed" if self.closed else "")

    def _enter(self) -> int:
        """The handle for one call into the library; pair with _leave()."""
        with self._state:
            if self._closing or self._handle is None:
                raise Closed("{}: the device is closed".format(self._address), Closed.code)
            self._users += 1
            return self._handle

    def _leave(self) -> None:
        with self._state:
            self._users -= 1
            if self._users == 0:
                self._state.notify_all()

    # -- sending ------------------------------------------------------------

    def send(self, data: Union[BytesLike, Message]) -> None:
        """Sends bytes (or a Message's bytes) as they are.

        Raises Closed when the link is lost or the device closed, Timeout
        when the peer took nothing for 5 s, TooLarge when more than one USB
        feature report holds, SendFailed for any other failure.
        """
        data = bytes(data)
        library = _library.load()
        handle = self._enter()
        try:
            result = library.tavim_send(handle, data, len(data))
            if result != _OK:
                raise _library.failure(result)
        finally:
            self._leave()

    def send_hex(self, text: str) -> None:
        """Sends hex text (two digits per byte, either case, no separators) as bytes.

        Text with an odd number of digits or any other character raises
        InvalidArgument and sends nothing.
        """
        if "\0" in text:
            raise InvalidArgument("{}: hex text holds a NUL character".format(self._address), InvalidArgument.code)
        encoded = text.encode("utf-8")
        library = _library.load()
        handle = self._enter()
        try:
            result = library.tavim_send_hex(handle, encoded)
            if result != _OK:
                raise _library.failure(result)
        finally:
            self._leave()

    # -- receiving ----------------------------------------------------------

    def receive(self, timeout: Optional[float] = None) -> Delivery:
        """The next delivery, waiting up to timeout seconds (None: no limit).

        Raises Timeout when none came in time, Closed once the link is lost
        and everything that came before the loss has been taken, or when the
        device is closed.
        """
        delivery = self._receive_from_library(timeout, use_pending=True)
        if delivery is None:
            raise Timeout("{}: no delivery within {} s".format(self._address, timeout), Timeout.code)
        return delivery

    def __iter__(self) -> Iterator[Delivery]:
        """Yields deliveries as they come until the link is lost or the device closed."""
        while True:
            try:
                yield self.receive()
            except Closed:
                return

    def request(
        self,
        c1: int,
        c2: int,
        payload: BytesLike = b"",
        *,
        tag: int = PAYLOAD_TAG,
        timeout: Optional[float] = 5.0,
    ) -> Message:
        """Sends a request and returns the next response (type 2) that arrives.

        Other deliveries that come meanwhile (notifications, say) are kept,
        in order, for receive(). Requests from several threads take turns.
        Raises Timeout when no response came within timeout seconds.
        """
        message = Message.request(c1, c2, payload, tag=tag)
        with self._request_lock:
            deadline = None if timeout is None else time.monotonic() + timeout
            self.send(message.raw)
            while True:
                left = None if deadline is None else max(0.0, deadline - time.monotonic())
                delivery = self._receive_from_library(left, use_pending=False)
                if delivery is None:
                    raise Timeout(
                        "{}: no response within {} s to the request C1 {:#x} C2 {:#x}".format(
                            self._address, timeout, c1, c2
                        ),
                        Timeout.code,
                    )
                if delivery.message is not None and delivery.message.is_response:
                    return delivery.message
                with self._state:
                    self._pending.append(delivery)

    def _receive_from_library(self, timeout: Optional[float], use_pending: bool) -> Optional[Delivery]:
        """The next delivery from the library's queue, or None when timeout ran out.

        With use_pending, a delivery that request() put aside meanwhile is
        taken first.
        """
        library = _library.load()
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        while True:
            if use_pending:
                with self._state:
                    if self._pending:
                        return self._pending.popleft()
            if deadline is None:
                wait_ms = _SLICE_MS
            else:
                wait_ms = min(_SLICE_MS, math.ceil(max(0.0, deadline - time.monotonic()) * 1000))
            handle = self._enter()
            try:
                result, data = self._receive_once(library, handle, wait_ms)
                if result == _OK:
                    return _delivery(data)
                if result != _E_TIMEOUT:
                    raise _library.failure(result)
            finally:
                self._leave()
            if deadline is not None and time.monotonic() >= deadline:
                return None

    @staticmethod
    def _receive_once(library: ctypes.CDLL, handle: int, wait_ms: int) -> "tuple[int, bytes]":
        length = ctypes.c_int(0)
        buffer = _buffers.buffer
        result = library.tavim_receive(handle, wait_ms, buffer, len(buffer), ctypes.byref(length))
        if result == _E_TOO_LARGE:
            # The delivery stays queued: take it at once into a buffer that holds it.
            _buffers.buffer = buffer = ctypes.create_string_buffer(length.value)
            result = library.tavim_receive(handle, 0, buffer, len(buffer), ctypes.byref(length))
        if result != _OK:
            return result, b""
        return result, ctypes.string_at(buffer, length.value)


def open(address: str, *, timeout: Optional[float] = None, idle_ms: Optional[int] = None,
         keepalive_ms: Optional[int] = None) -> Device:
    """Opens the device at address and returns it once it is open.

    Addresses: "IP://host:port" (host a.b.c.d, a name or [IPv6]),
    "Serial://PORT=/dev/ttyUSB0,...", "USB://..." or what a connection
    module accepts. timeout limits the wait in seconds (None: as long as the
    transport needs; TCP/IP connects within about 2 s). idle_ms and
    keepalive_ms set those members of tavim_open_options (None: the
    library's defaults, 500 and 15000; keepalive_ms 0 turns the dead-peer
    check off). Failures raise the TavimError subclass of the code, with the
    library's text naming the cause.
    """
    if not isinstance(address, str):
        raise TypeError("address must be a str, not {}".format(type(address).__name__))
    if "\0" in address:
        raise InvalidArgument("the address holds a NUL character", InvalidArgument.code)
    library = _library.load()
    options = _library.OpenOptions()
    library.tavim_open_options_init(ctypes.byref(options))
    for name, value in (("idle_ms", idle_ms), ("keepalive_ms", keepalive_ms)):
        if value is not None:
            if not isinstance(value, int) or isinstance(value, bool):
                raise TypeError("{} must be an int, not {}".format(name, type(value).__name__))
            setattr(options, name, value)
    if timeout is None:
        return _open_now(library, address, options)
    return _open_within(library, address, options, timeout)


def _open_now(library: ctypes.CDLL, address: str, options: _library.OpenOptions) -> Device:
    handle = ctypes.c_void_p()
    result = library.tavim_open_ex(address.encode("utf-8"), ctypes.byref(options), None, None, ctypes.byref(handle))
    if result != _OK:
        raise _library.failure(result)
    assert handle.value is not None
    return Device(handle.value, address)


def _open_within(library: ctypes.CDLL, address: str, options: _library.OpenOptions, timeout: float) -> Device:
    """Opens on a helper thread; a device that opens too late is closed there."""
    lock = threading.Lock()
    done = threading.Event()
    outcome: dict = {}

    def opener() -> None:
        try:
            device = _open_now(library, address, options)
        except BaseException as error:  # handed to the caller
            outcome["error"] = error
            done.set()
            return
        with lock:
            if outcome.get("abandoned"):
                device.close()
                return
            outcome["device"] = device
        done.set()

    threading.Thread(target=opener, name="tavim-open", daemon=True).start()
    if not done.wait(max(0.0, timeout)):
        with lock:
            if "device" not in outcome and "error" not in outcome:
                outcome["abandoned"] = True
                raise Timeout("{}: not open within {} s".format(address, timeout), Timeout.code)
    if "error" in outcome:
        raise outcome["error"]
    return outcome["device"]
