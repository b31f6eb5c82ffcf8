"""A device for asyncio: deliveries taken when the device's wait handle turns ready.

On a loop with add_reader (every POSIX loop) the device's wait handle is
watched by the loop itself: no thread per device, nothing blocks the loop.
On a loop without it (the proactor loop on Windows) each wait runs in the
loop's default executor as a sliced tavim_wait_any, one pool thread per
device only while something waits on it. Sends and the close, which may
wait for the transport, run in the default executor too.
"""

from __future__ import annotations

import asyncio
import dataclasses
import functools
import sys
from collections import deque
from typing import AsyncIterator, Deque, List, Optional, Tuple, Union

from .device import Delivery, Device, LinkEvent, LostCallback, RestoredCallback
from .device import open as _open_device
from .errors import Closed, TavimError, Timeout
from .message import PAYLOAD_TAG, BytesLike, Message
from .options import OpenOptions

_SLICE_MS = 100  # the executor fallback's wait per call, so close() never waits long for it
_DRAIN = 64  # deliveries taken per wake-up at most, so one busy device does not hold the loop
_LINK_LOOK = 0.1  # seconds between looks at a reconnecting device's link while something waits


class AsyncDevice:
    """A device opened with :func:`tavim.open_async`; use it from its loop only.

    ``async with`` closes it. Deliveries go to :meth:`receive` and ``async
    for`` in arrival order; :meth:`request` takes its response out of that
    order and leaves the rest for them. A lost link raises Closed (with
    ``reason``) once every delivery before it was taken; after the host's
    own close() ``async for`` ends quietly. A device opened with
    OPEN_RECONNECT is never lost for good: ``async for`` yields Lost and
    Restored events as Device iteration does, and the device's on_lost and
    on_restored callbacks run on the loop when a waiting receive or
    iteration finds the link down or back.
    """

    def __init__(self, device: Device, loop: asyncio.AbstractEventLoop) -> None:
        self._device = device
        self._loop = loop
        self._inbox: Deque[Delivery] = deque()
        self._requests: List[Tuple[int, int, "asyncio.Future[Message]"]] = []
        self._waiters: List["asyncio.Future[None]"] = []
        self._failure: Optional[TavimError] = None  # set once the link is lost or the device closed
        self._fd = device._wait_handle()
        self._watching = False
        # A Windows wait handle is an event, which no selector takes: always the executor there.
        self._fallback = sys.platform == "win32"
        self._fallback_running = False
        self._closing = False

    # -- life ---------------------------------------------------------------

    @property
    def address(self) -> str:
        """The address the device was opened with."""
        return self._device.address

    @property
    def error(self) -> str:
        """Why the link ended, "" while it is up (as Device.error)."""
        return self._device.error

    @property
    def device(self) -> Device:
        """The synchronous Device underneath (its receive would compete with this one)."""
        return self._device

    async def close(self) -> None:
        """Closes the device: waiting receives and requests raise Closed; later calls do nothing."""
        if not self._closing:
            self._closing = True
            self._stop_watching()  # the loop must stop watching the handle before tavim_close closes it
            self._fail(Closed("{}: the device is closed".format(self.address), Closed.code))
        await self._loop.run_in_executor(None, self._device.close)

    async def __aenter__(self) -> "AsyncDevice":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    def __repr__(self) -> str:
        return "<tavim.AsyncDevice {!r}{}>".format(self.address, " closed" if self._closing else "")

    # -- sending ------------------------------------------------------------

    async def send(self, data: "BytesLike | Message") -> None:
        """Sends bytes (or a Message's bytes) as Device.send does, without blocking the loop."""
        data = bytes(data)
        await self._loop.run_in_executor(None, self._device.send, data)

    async def send_hex(self, text: str) -> None:
        """Sends hex text as Device.send_hex does, without blocking the loop."""
        await self._loop.run_in_executor(None, self._device.send_hex, text)

    # -- receiving ----------------------------------------------------------

    async def receive(self, timeout: Optional[float] = None) -> Delivery:
        """The next delivery, waiting up to timeout seconds (None: no limit).

        Raises Timeout when none came in time, Closed once the link is lost
        (after every delivery before it) or the device closed.
        """
        if timeout is None:
            return await self._next()
        try:
            return await asyncio.wait_for(self._next(), timeout)
        except asyncio.TimeoutError:
            raise Timeout("{}: no delivery within {} s".format(self.address, timeout), Timeout.code) from None

    def __aiter__(self) -> AsyncIterator[Union[Delivery, LinkEvent]]:
        return self._iterate()

    async def _iterate(self) -> AsyncIterator[Union[Delivery, LinkEvent]]:
        while True:
            try:
                delivery = await self._next(events=True)
            except Closed:
                if self._closing:  # the host's own close ends it quietly
                    return
                raise
            yield delivery

    async def request(
        self,
        c1: int,
        c2: int,
        payload: BytesLike = b"",
        *,
        tag: int = PAYLOAD_TAG,
        timeout: Optional[float] = 5.0,
    ) -> Message:
        """Sends a request and returns its response: the first response (type 2)
        with the same C1 and C2. What arrives meanwhile stays, in order, for
        receive(); several requests with the same C1 and C2 are answered in
        the order they were made. Raises Timeout when none came within
        timeout seconds, Closed when the link is lost or the device closed.
        """
        if self._failure is not None:
            raise self._failure
        message = Message.request(c1, c2, payload, tag=tag)
        entry = (c1, c2, self._loop.create_future())
        self._requests.append(entry)
        try:
            self._watch()
            await self.send(message.raw)
            try:
                return await asyncio.wait_for(asyncio.shield(entry[2]), timeout)
            except asyncio.TimeoutError:
                raise Timeout(
                    "{}: no response within {} s to the request C1 {:#x} C2 {:#x}".format(self.address, timeout, c1, c2),
                    Timeout.code,
                ) from None
        finally:
            if entry in self._requests:
                self._requests.remove(entry)
            self._settle()

    # -- the wait handle ----------------------------------------------------

    async def _next(self, events: bool = False) -> Delivery:  # with events also a LinkEvent
        device = self._device
        while True:
            if device._reconnect and not self._closing:
                waiting = device._look_at_link(events)
                if waiting is not None:
                    return waiting  # type: ignore[return-value]
            if self._inbox:
                return self._inbox.popleft()
            if self._failure is not None:
                raise self._failure
            waiter = self._loop.create_future()
            self._waiters.append(waiter)
            try:
                self._watch()
                if device._reconnect:
                    # Through an outage nothing makes the handle ready: look again soon.
                    await asyncio.wait({waiter}, timeout=_LINK_LOOK)
                else:
                    await waiter
            finally:
                if waiter in self._waiters:
                    self._waiters.remove(waiter)
                self._settle()

    def _watch(self) -> None:
        """Watches the wait handle while somebody waits (it stays ready while a delivery waits)."""
        if self._watching or self._failure is not None:
            return
        if not self._fallback:
            try:
                self._loop.add_reader(self._fd, self._ready)
                self._watching = True
                return
            except NotImplementedError:
                self._fallback = True
        self._watching = True
        if not self._fallback_running:
            self._fallback_running = True
            self._loop.create_task(self._wait_in_executor())

    async def _wait_in_executor(self) -> None:
        try:
            while self._watching and not self._device.closed:
                try:
                    ready = await self._loop.run_in_executor(None, self._device._wait_ready, _SLICE_MS)
                except Closed:
                    break
                except TavimError as error:  # the system's wait failed: the waiters learn it
                    self._watching = False
                    self._fail(error)
                    break
                if ready and self._watching:
                    self._ready()
        finally:
            self._fallback_running = False

    def _stop_watching(self) -> None:
        if self._watching and not self._fallback:
            self._loop.remove_reader(self._fd)
        self._watching = False

    def _settle(self) -> None:
        """Stops watching once nobody waits, so that deliveries stay in the library's bounded queue."""
        if not self._waiters and not self._requests:
            self._stop_watching()

    def _ready(self) -> None:
        """The handle is ready: takes what waits, hands responses to their requests, the rest to the inbox."""
        taken: List[Delivery] = []
        failure: Optional[Closed] = None
        try:
            for _ in range(_DRAIN):
                delivery = self._device._take()
                if delivery is None:
                    break
                taken.append(delivery)
            if taken and self._device._reconnect:
                # A recovery comes before what the new link brought; the
                # callbacks run in the waiting coroutine.
                self._device._check_link(recoveries_only=True)
        except Closed as error:  # after what came before it
            failure = error
        for delivery in taken:
            self._dispatch(delivery)
        if failure is not None:
            self._stop_watching()
            self._fail(failure)
            return
        for waiter in self._waiters:
            if not waiter.done():
                waiter.set_result(None)

    def _dispatch(self, delivery: Delivery) -> None:
        message = delivery.message
        if message is not None and message.is_response:
            for entry in self._requests:
                c1, c2, future = entry
                if (c1, c2) == (message.c1, message.c2) and not future.done():
                    future.set_result(message)
                    self._requests.remove(entry)
                    return
        self._inbox.append(delivery)

    def _fail(self, error: TavimError) -> None:
        self._failure = error
        for _, _, future in self._requests:
            if not future.done():
                future.set_exception(error)
        for waiter in self._waiters:
            if not waiter.done():
                waiter.set_result(None)  # it finds the failure itself


async def open_async(
    address: str,
    *,
    timeout: Optional[float] = None,
    options: Optional[OpenOptions] = None,
    on_lost: Optional[LostCallback] = None,
    on_restored: Optional[RestoredCallback] = None,
    **members: int,
) -> AsyncDevice:
    """Opens the device at address (as tavim.open, with the same options and
    callbacks, which run on the loop) in the loop's default executor and
    returns it as an AsyncDevice. A device that opens after the caller was
    cancelled is closed."""
    loop = asyncio.get_running_loop()
    chosen = dataclasses.replace(options or OpenOptions(), **members)
    opening = loop.run_in_executor(
        None,
        functools.partial(
            _open_device, address, timeout=timeout, options=chosen, on_lost=on_lost, on_restored=on_restored
        ),
    )
    try:
        device = await asyncio.shield(opening)
    except asyncio.CancelledError:
        opening.add_done_callback(lambda done: done.exception() is None and done.result().close())
        raise
    try:
        return AsyncDevice(device, loop)
    except BaseException:
        device.close()
        raise
