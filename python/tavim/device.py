"""An open device: sending, receiving in queue mode, closing.

The device is opened in the library's queue mode (no callbacks), so every
delivery waits in the library until a Python thread takes it with
tavim_receive and no Python code ever runs on one of the library's threads.
A reconnecting device's losses and recoveries are found by the thread that
receives, from the library's counters, between deliveries.
"""

from __future__ import annotations

import ctypes
import dataclasses
import math
import queue
import threading
import time
from collections import deque
from dataclasses import dataclass
from typing import Callable, Deque, Iterator, List, Optional, Union

from . import _library
from . import options as _options
from .errors import Closed, InvalidArgument, Timeout
from .message import PAYLOAD_TAG, BytesLike, Message
from .message import _from_record as _message_from_record
from .options import OPEN_RECONNECT, OpenOptions

_OK = 0
_E_TIMEOUT = -8
_E_TOO_LARGE = -11

# tavim_receive waits at most this long per call, so that close() never
# waits long for a receiving thread to leave the library.
_SLICE_MS = 100
_FIRST_BUFFER = 64 * 1024


@dataclass(frozen=True)
class Stats:
    """A device's counters (struct tavim_device_stats of <tavim/devices.h>).

    Messages and bytes each way (``messages_in``, ``messages_out``,
    ``bytes_in``, ``bytes_out``); bytes the framing dropped while finding the
    next message (``dropped_bytes``); messages it discarded (cut by the idle
    rule, oversized: ``dropped_messages``); serial frames with a bad CRC
    (``crc_errors``); the most deliveries that waited at once
    (``queue_peak``); links re-opened (``reconnects``).
    """

    messages_in: int
    messages_out: int
    bytes_in: int
    bytes_out: int
    dropped_bytes: int
    dropped_messages: int
    crc_errors: int
    queue_peak: int
    reconnects: int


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


@dataclass(frozen=True)
class Lost:
    """The link of a device opened with OPEN_RECONNECT is down; the library
    is opening it again. ``reason`` is the device's error when the loss was
    found: why the link ended, or why a try to open it again failed since
    (``error`` gives the loss's reason again once the link is back)."""

    reason: str


@dataclass(frozen=True)
class Restored:
    """The link of a device opened with OPEN_RECONNECT is up again."""


LinkEvent = Union[Lost, Restored]
LostCallback = Callable[["Device", str], None]
RestoredCallback = Callable[["Device"], None]


def _delivery(data: bytes) -> Delivery:
    return Delivery(data, Message.parse(data) if data[:1] == b"\xc0" else None)


class _ReceiveBuffer(threading.local):
    """Each thread's buffer for tavim_receive; it grows to the largest delivery."""

    def __init__(self) -> None:
        self.buffer = ctypes.create_string_buffer(_FIRST_BUFFER)


_buffers = _ReceiveBuffer()


class _RequestHelper:
    """A thread that makes the main thread's requests, so that Ctrl-C
    interrupts the main thread's wait (a signal reaches Python code only
    between calls into the library). Kept for the next request; one that an
    interrupted request still holds is replaced by a new one meanwhile."""

    _idle: List["_RequestHelper"] = []
    _lock = threading.Lock()

    def __init__(self) -> None:
        self._jobs: "queue.SimpleQueue[tuple]" = queue.SimpleQueue()
        threading.Thread(target=self._serve, name="tavim-request", daemon=True).start()

    @classmethod
    def run(cls, job: Callable[[], Message]) -> Message:
        with cls._lock:
            helper = cls._idle.pop() if cls._idle else None
        if helper is None:
            helper = cls()
        done = threading.Event()
        outcome: dict = {}
        helper._jobs.put((job, done, outcome))
        while not done.wait(_SLICE_MS / 1000):
            pass
        if "error" in outcome:
            raise outcome["error"]
        return outcome["response"]

    def _serve(self) -> None:
        while True:
            job, done, outcome = self._jobs.get()
            try:
                outcome["response"] = job()
            except BaseException as error:  # handed to the caller
                outcome["error"] = error
            del job
            with _RequestHelper._lock:
                _RequestHelper._idle.append(self)
            done.set()


class Device:
    """A device opened with :func:`tavim.open`.

    Every method may be called from any thread. Deliveries go to whichever
    thread asks first; :meth:`request` keeps the deliveries that are no
    response for later :meth:`receive` calls. Use the device as a context
    manager, or call :meth:`close`.
    """

    def __init__(
        self,
        handle: int,
        address: str,
        reconnect: bool = False,
        on_lost: Optional[LostCallback] = None,
        on_restored: Optional[RestoredCallback] = None,
    ) -> None:
        self._handle: Optional[int] = handle
        self._address = address
        self._state = threading.Condition()
        self._users = 0
        self._closing = False
        self._error = ""  # why the link ended, as it stood at close()
        # Reconnect: what the receiving threads last found of the link.
        self._reconnect = reconnect
        self.on_lost = on_lost
        self.on_restored = on_restored
        self._link_lock = threading.Lock()
        self._link_up = True
        self._link_error = ""  # the device's error while the link was last seen up
        self._link_reconnects = 0
        self._link_events: Deque[LinkEvent] = deque(maxlen=256)  # for iteration
        self._unreported: Deque[LinkEvent] = deque(maxlen=256)  # for the callbacks
        self._held: Deque[Delivery] = deque()  # taken, but after events found with them

    # -- life ---------------------------------------------------------------

    @property
    def address(self) -> str:
        """The address the device was opened with."""
        return self._address

    @property
    def error(self) -> str:
        """Why the link ended (tavim_device_error): "" while it is up.

        Over TCP/IP the peer closed or reset the connection or a send timed
        out; over USB the device was pulled; on a serial port the line hung
        up or the port was removed (a quiet line is no loss). Kept after
        close() for the exceptions that report it.
        """
        with self._state:
            if self._handle is None or self._closing:
                return self._error
            handle = self._handle
            self._users += 1
        try:
            text = _library.load().tavim_device_error(handle) or b""
        finally:
            self._leave()
        return text.decode("utf-8", "replace")

    @property
    def closed(self) -> bool:
        """True once close() has begun."""
        with self._state:
            return self._closing or self._handle is None

    def close(self) -> None:
        """Closes the device; later calls do nothing.

        Calls in progress on other threads end at once: a waiting receive or
        request raises Closed, a blocked send too. Deliveries not yet taken
        are dropped.
        """
        with self._state:
            if self._handle is None:
                return
            if self._closing:
                while self._handle is not None:
                    self._state.wait()
                return
            self._closing = True
            handle = self._handle
        library = _library.load()
        try:
            # Ends the waits in progress (a request too) but keeps the handle,
            # so that a call that has passed _enter() and not yet reached the
            # library still finds it (and fails with Closed).
            library.tavim_shutdown(handle)
            with self._state:
                while self._users:
                    self._state.wait()
                self._error = (library.tavim_device_error(handle) or b"").decode("utf-8", "replace")
            library.tavim_close(handle)
        finally:
            with self._state:
                self._handle = None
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

    @staticmethod
    def _failure(library: ctypes.CDLL, handle: int, code: int) -> Exception:
        """The exception for a failed call on handle; a Closed one carries why the link ended."""
        error = _library.failure(code)  # first: it reads this thread's last failure
        if isinstance(error, Closed):
            error.reason = (library.tavim_device_error(handle) or b"").decode("utf-8", "replace")
        return error

    def _leave(self) -> None:
        with self._state:
            self._users -= 1
            if self._users == 0:
                self._state.notify_all()

    # -- sending ------------------------------------------------------------

    def stats(self) -> "Stats":
        """The device's counters since it was opened (tavim_stats).

        Raises Closed once the device is closed.
        """
        library = _library.load()
        record = _library.DeviceStatsRecord()
        handle = self._enter()
        try:
            result = library.tavim_stats(handle, ctypes.byref(record))
            if result != _OK:
                raise _library.failure(result)
        finally:
            self._leave()
        return Stats(**{name: getattr(record, name) for name, _ in _library.DeviceStatsRecord._fields_})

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
                raise self._failure(library, handle, result)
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
                raise self._failure(library, handle, result)
        finally:
            self._leave()

    # -- receiving ----------------------------------------------------------

    def receive(self, timeout: Optional[float] = None) -> Delivery:
        """The next delivery, waiting up to timeout seconds (None: no limit).

        Raises Timeout when none came in time, Closed once the link is lost
        and everything that came before the loss has been taken, or when the
        device is closed.
        """
        delivery = self._next(timeout, events=False)
        if delivery is None:
            raise Timeout("{}: no delivery within {} s".format(self._address, timeout), Timeout.code)
        assert isinstance(delivery, Delivery)
        return delivery

    def __iter__(self) -> Iterator[Union[Delivery, LinkEvent]]:
        """Yields deliveries as they come, in order, until the device is closed
        (the iteration then ends) or the link is lost.

        A lost link raises Closed, whose ``reason`` (as ``error``) says why
        the link ended, once every delivery that came before the loss has
        been yielded. A device opened with OPEN_RECONNECT is never lost for
        good: iteration yields a Lost event when it finds the link down and
        a Restored event when it is back, each once per outage, before the
        deliveries taken after it (a delivery that waited from before the
        loss may still come after them).
        """
        while True:
            try:
                item = self._next(None, events=True)
            except Closed:
                if self.closed:  # the host's own close ends it quietly
                    return
                raise
            assert item is not None
            yield item

    def request(
        self,
        c1: int,
        c2: int,
        payload: BytesLike = b"",
        *,
        tag: int = PAYLOAD_TAG,
        timeout: Optional[float] = 5.0,
    ) -> Message:
        """Sends a request and returns its response: the first response
        (type 2) with the same C1 and C2 that arrives (tavim_request).

        Other deliveries that come meanwhile (notifications, say) stay, in
        order, for receive(). Several threads may request at once; a
        response answers the one that has waited longest. Raises Timeout
        when no response came within timeout seconds (None: no limit),
        Closed when the link is lost or the device is closed meanwhile, and
        what send() raises. On the main thread the wait runs on a helper
        thread, so that Ctrl-C interrupts it; an interrupted request waits
        on in the library until its time-out or close(), and a response that
        comes for it then is dropped.
        """
        message = Message.request(c1, c2, payload, tag=tag)
        timeout_ms = -1 if timeout is None else min(0x7FFFFFFF, max(0, math.ceil(timeout * 1000)))
        if threading.current_thread() is not threading.main_thread():
            return self._request_now(message, timeout_ms)
        return _RequestHelper.run(lambda: self._request_now(message, timeout_ms))

    def _request_now(self, message: Message, timeout_ms: int) -> Message:
        library = _library.load()
        raw = message.raw
        buffer = (ctypes.c_uint8 * len(raw)).from_buffer_copy(raw)
        record = _library.MessageRecord()
        record.messageType = message.type
        record.headerC1 = message.c1
        record.headerC2 = message.c2
        record.messageBytes = ctypes.cast(buffer, ctypes.POINTER(ctypes.c_uint8))
        record.messageLength = len(raw)
        answer = _library.RecordPointer()
        handle = self._enter()
        try:
            result = library.tavim_request(handle, ctypes.byref(record), timeout_ms, ctypes.byref(answer))
            if result != _OK:
                raise self._failure(library, handle, result)
        finally:
            self._leave()
        return _message_from_record(answer)  # releases it

    def _next(self, timeout: Optional[float], events: bool) -> Union[Delivery, LinkEvent, None]:
        """The next delivery from the library's queue (with events, a Lost or
        Restored first where one was found), or None when timeout ran out."""
        library = _library.load()
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        while True:
            if self._reconnect:
                waiting = self._look_at_link(events)
                if waiting is not None:
                    return waiting
            if deadline is None:
                wait_ms = _SLICE_MS
            else:
                wait_ms = min(_SLICE_MS, math.ceil(max(0.0, deadline - time.monotonic()) * 1000))
            handle = self._enter()
            try:
                result, data = self._receive_once(library, handle, wait_ms)
                if result != _OK and result != _E_TIMEOUT:
                    raise self._failure(library, handle, result)
            finally:
                self._leave()
            if result == _OK:
                delivery = _delivery(data)
                if not self._reconnect:
                    return delivery
                # A recovery during the wait comes before what the new link brought.
                found = self._check_link(recoveries_only=True)
                if not found:
                    return delivery
                with self._link_lock:
                    self._held.append(delivery)
                continue
            if deadline is not None and time.monotonic() >= deadline:
                return None

    def _look_at_link(self, events: bool) -> Union[Delivery, LinkEvent, None]:
        """Reconnect, before a wait: finds what became of the link and calls
        on_lost and on_restored for it on this thread. Returns the next event
        found (with events; a receive() host does not iterate, so without
        them they are dropped), else a delivery held back behind the events
        found with it, else None."""
        self._check_link()
        self._report()
        with self._link_lock:
            if not events:
                self._link_events.clear()
            elif self._link_events:
                return self._link_events.popleft()
            if self._held:
                return self._held.popleft()
        return None

    def _check_link(self, recoveries_only: bool = False) -> List[LinkEvent]:
        """Reconnect: what became of the link since the last look, from the
        library's reconnect count and the device's error, as events (kept for
        iteration too). With recoveries_only a loss alone is left for the
        next look (a delivery just taken came before it)."""
        library = _library.load()
        record = _library.DeviceStatsRecord()
        handle = self._enter()
        try:
            library.tavim_stats(handle, ctypes.byref(record))
            error = (library.tavim_device_error(handle) or b"").decode("utf-8", "replace")
        finally:
            self._leave()
        found: List[LinkEvent] = []
        with self._link_lock:
            recoveries = record.reconnects - self._link_reconnects
            if recoveries > 0:
                # Up again (perhaps several times since the last look): each
                # recovery follows its loss.
                for _ in range(recoveries):
                    if self._link_up:
                        found.append(Lost(error))
                    found.append(Restored())
                    self._link_up = True
                self._link_reconnects = record.reconnects
                self._link_error = error
            elif not recoveries_only and self._link_up and error != self._link_error:
                found.append(Lost(error))
                self._link_up = False
            self._link_events.extend(found)
            self._unreported.extend(found)
        return found

    def _report(self) -> None:
        """Calls on_lost and on_restored, on this thread, for each event _check_link found since."""
        while True:
            with self._link_lock:
                if not self._unreported:
                    return
                event = self._unreported.popleft()
            if isinstance(event, Lost):
                if self.on_lost is not None:
                    self.on_lost(self, event.reason)
            elif self.on_restored is not None:
                self.on_restored(self)

    def _take(self) -> Optional[Delivery]:
        """The next queued delivery without waiting, None when none waits (for AsyncDevice)."""
        library = _library.load()
        handle = self._enter()
        try:
            result, data = self._receive_once(library, handle, 0)
            if result == _OK:
                return _delivery(data)
            if result != _E_TIMEOUT:
                raise self._failure(library, handle, result)
            return None
        finally:
            self._leave()

    def _wait_handle(self) -> int:
        """tavim_wait_handle: the descriptor (Windows: event) that is ready while a delivery or the loss waits."""
        library = _library.load()
        handle = self._enter()
        try:
            value = library.tavim_wait_handle(handle)
            if value == -1:
                raise _library.failure(-12)
            return int(value)
        finally:
            self._leave()

    def _wait_ready(self, timeout_ms: int) -> bool:
        """Waits up to timeout_ms until a delivery or the loss waits (the fallback of AsyncDevice)."""
        library = _library.load()
        handle = self._enter()
        try:
            devices = (ctypes.c_void_p * 1)(handle)
            result = library.tavim_wait_any(devices, 1, timeout_ms)
            if result not in (0, _E_TIMEOUT):
                raise _library.failure(result)
            return result == 0
        finally:
            self._leave()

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


def open(
    address: str,
    *,
    timeout: Optional[float] = None,
    options: Optional[OpenOptions] = None,
    on_lost: Optional[LostCallback] = None,
    on_restored: Optional[RestoredCallback] = None,
    **members: int,
) -> Device:
    """Opens the device at address and returns it once it is open.

    Addresses: "IP://a.b.c.d:port", "Serial://PORT=/dev/ttyUSB0,...",
    "USB://..." or what a connection module accepts. timeout limits the
    wait in seconds (None: as long as the transport needs; TCP/IP connects
    within about 2 s, connect_timeout_ms). options, or its members by name
    (``idle_ms=50``, ``queue_deliveries=64``; these override options), are
    tavim_open_options (see OpenOptions). Failures raise the TavimError
    subclass of the code, with the library's text naming the cause. With
    flags=OPEN_RECONNECT, on_lost(device, reason) and on_restored(device)
    are called on the thread that receives (receive, iteration) when it
    finds the link down or back. Ctrl-C
    interrupts the wait: the open goes on on a helper thread, which closes
    the device should it open after all.
    """
    if not isinstance(address, str):
        raise TypeError("address must be a str, not {}".format(type(address).__name__))
    if "\0" in address:
        raise InvalidArgument("the address holds a NUL character", InvalidArgument.code)
    chosen = dataclasses.replace(options or OpenOptions(), **members)
    library = _library.load()
    settings = _options.record(library, chosen)  # before the helper thread: bad values raise here
    device = _open_within(library, address, settings, timeout)
    device._reconnect = (settings.flags & OPEN_RECONNECT) != 0
    device.on_lost = on_lost
    device.on_restored = on_restored
    return device


def _wait_slice(deadline: Optional[float]) -> float:
    """Seconds to wait at most before the next look: a slice, less near the deadline."""
    if deadline is None:
        return _SLICE_MS / 1000
    return max(0.0, min(_SLICE_MS / 1000, deadline - time.monotonic()))


def _open_now(library: ctypes.CDLL, address: str, settings: _options.OpenOptionsRecord) -> Device:
    handle = ctypes.c_void_p()
    result = library.tavim_open_ex(address.encode("utf-8"), ctypes.byref(settings), None, None, ctypes.byref(handle))
    if result != _OK:
        raise _library.failure(result)
    assert handle.value is not None
    return Device(handle.value, address)


def _open_within(
    library: ctypes.CDLL, address: str, settings: _options.OpenOptionsRecord, timeout: Optional[float]
) -> Device:
    """Opens on a helper thread and waits in slices, so that a time-out or
    Ctrl-C ends the wait; a device that opens too late is closed there."""
    lock = threading.Lock()
    done = threading.Event()
    outcome: dict = {}

    def opener() -> None:
        try:
            device = _open_now(library, address, settings)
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
    deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
    try:
        while not done.wait(_wait_slice(deadline)):
            if deadline is not None and time.monotonic() >= deadline:
                raise Timeout("{}: not open within {} s".format(address, timeout), Timeout.code)
    except BaseException:  # the time-out, or KeyboardInterrupt
        with lock:
            if "device" not in outcome and "error" not in outcome:
                outcome["abandoned"] = True
                raise
        if "device" in outcome:  # it opened just now: nobody will take it
            outcome["device"].close()
        raise
    if "error" in outcome:
        raise outcome["error"]
    return outcome["device"]
