"""Devices opened with OPEN_RECONNECT against a loopback peer that goes away
and comes back on the same port: Lost and Restored in iteration (Device and
AsyncDevice) and as callbacks, and the same device working on afterwards."""

from __future__ import annotations

import asyncio
import queue
import socket
import threading
from typing import List, Optional, Tuple

import pytest

import tavim

WAIT = 10.0


def _message(n: int) -> bytes:
    """A notification with a one-byte payload: the framing cuts it at once."""
    return bytes([0xC0, 0x01, 0x03, 0xC1, 0x01, 0x05, 0xC2, 0x01, 0x01, 0xC4, 0x01, n])


class RestartingPeer:
    """A TCP listener on 127.0.0.1 that can go away and come back on its port."""

    def __init__(self) -> None:
        self.port = 0
        self.listener: Optional[socket.socket] = None
        self.link: Optional[socket.socket] = None
        self.listen()

    @property
    def address(self) -> str:
        return "IP://127.0.0.1:{}".format(self.port)

    def listen(self) -> None:
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.port))
        listener.listen(4)
        listener.settimeout(WAIT)
        self.port = listener.getsockname()[1]
        self.listener = listener

    def accept(self) -> None:
        assert self.listener is not None
        self.link, _ = self.listener.accept()
        self.link.settimeout(WAIT)

    def away(self) -> None:
        for s in (self.link, self.listener):
            if s is not None:
                s.close()
        self.link = self.listener = None

    def send(self, data: bytes) -> None:
        assert self.link is not None
        self.link.sendall(data)

    def receive(self, length: int) -> bytes:
        assert self.link is not None
        got = b""
        while len(got) < length:
            chunk = self.link.recv(length - len(got))
            if not chunk:
                break
            got += chunk
        return got


@pytest.fixture
def peer():
    p = RestartingPeer()
    yield p
    p.away()


def _describe(item: object) -> str:
    if isinstance(item, tavim.Delivery):
        return "d{}".format(item.data[-1])
    return type(item).__name__


def test_device_iteration_and_callbacks_see_one_loss_and_one_recovery_in_order(peer):
    calls: List[Tuple[str, str]] = []
    device = tavim.open(
        peer.address,
        flags=tavim.OPEN_RECONNECT,
        on_lost=lambda d, reason: calls.append(("lost", reason)),
        on_restored=lambda d: calls.append(("restored", threading.current_thread().name)),
    )
    items: "queue.Queue[object]" = queue.Queue()

    def iterate() -> None:
        try:
            for item in device:
                items.put(item)
        except BaseException as error:  # the test sees it
            items.put(error)
        items.put("end")

    with device:
        peer.accept()
        iterating = threading.Thread(target=iterate, name="iterating")
        iterating.start()
        peer.send(_message(1))
        assert _describe(items.get(timeout=WAIT)) == "d1"

        peer.away()
        lost = items.get(timeout=WAIT)
        assert isinstance(lost, tavim.Lost), lost
        # Why it is down: the loss, or the try that failed since.
        assert lost.reason.startswith(peer.address) and lost.reason != ""
        with pytest.raises(tavim.Closed):
            device.send(_message(9))

        peer.listen()
        peer.accept()
        assert isinstance(items.get(timeout=WAIT), tavim.Restored)
        peer.send(_message(2) + _message(3))
        assert [_describe(items.get(timeout=WAIT)) for _ in range(2)] == ["d2", "d3"]
        device.send(_message(4))
        assert peer.receive(12) == _message(4)
        assert device.stats().reconnects == 1
    iterating.join(WAIT)
    assert items.get(timeout=WAIT) == "end"  # the host's close ends the iteration quietly
    assert [kind for kind, _ in calls] == ["lost", "restored"]
    assert calls[0][1].startswith(peer.address)
    assert "the peer closed the connection" in device.error, "the loss's reason once it is back"
    assert calls[1][1] == "iterating", "callbacks run on the thread that receives"


def test_receive_waits_through_the_outage_and_calls_back(peer):
    seen: List[str] = []
    with tavim.open(
        peer.address,
        flags=tavim.OPEN_RECONNECT,
        on_lost=lambda d, reason: seen.append("lost"),
        on_restored=lambda d: seen.append("restored"),
    ) as device:
        peer.accept()
        peer.away()
        with pytest.raises(tavim.Timeout):
            device.receive(timeout=0.5)  # down: no Closed, the receive waits
        assert seen == ["lost"]
        peer.listen()
        peer.accept()
        peer.send(_message(5))
        assert device.receive(timeout=WAIT).data == _message(5)
        assert seen == ["lost", "restored"]


def test_async_iteration_and_callbacks_see_the_loss_and_the_recovery(peer):
    async def main() -> List[str]:
        calls: List[str] = []
        device = await tavim.open_async(
            peer.address,
            flags=tavim.OPEN_RECONNECT,
            on_lost=lambda d, reason: calls.append("lost"),
            on_restored=lambda d: calls.append("restored"),
        )
        loop = asyncio.get_running_loop()
        order: List[str] = []
        async with device:
            await loop.run_in_executor(None, peer.accept)
            peer.send(_message(1))
            iterator = device.__aiter__()
            order.append(_describe(await asyncio.wait_for(iterator.__anext__(), WAIT)))
            peer.away()
            order.append(_describe(await asyncio.wait_for(iterator.__anext__(), WAIT)))
            peer.listen()
            await loop.run_in_executor(None, peer.accept)
            order.append(_describe(await asyncio.wait_for(iterator.__anext__(), WAIT)))
            peer.send(_message(2))
            order.append(_describe(await asyncio.wait_for(iterator.__anext__(), WAIT)))
            await device.send(_message(3))
            assert await loop.run_in_executor(None, peer.receive, 12) == _message(3)
        assert calls == ["lost", "restored"]
        return order

    assert asyncio.run(main()) == ["d1", "Lost", "Restored", "d2"]


def test_without_reconnect_the_loss_is_closed_and_no_event(peer):
    with tavim.open(peer.address) as device:
        peer.accept()
        peer.send(_message(1))
        peer.away()
        got = []
        with pytest.raises(tavim.Closed) as raised:
            for item in device:
                got.append(_describe(item))
        assert got == ["d1"]
        assert "the peer closed the connection" in raised.value.reason
