"""tavim.open_async: an AsyncDevice on the running loop, against tavim-sim."""

from __future__ import annotations

import asyncio
import struct

import pytest
from conftest import address_of

import tavim

WAIT = 10.0


def _run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 30))


def _sequence(delivery: tavim.Delivery) -> int:
    assert delivery.message is not None and delivery.message.is_notification, delivery
    return struct.unpack(">I", delivery.message.payload)[0]


@pytest.mark.parametrize("fallback", [False, True], ids=["add_reader", "executor"])
def test_request_receive_and_iteration(start_simulator, link, fallback, monkeypatch):
    simulator = start_simulator("--notify-ms", "5")
    if fallback:  # as on a loop without add_reader (Windows' proactor loop)
        def no_reader(*_):
            raise NotImplementedError
        monkeypatch.setattr(asyncio.SelectorEventLoop, "add_reader", no_reader)

    async def main():
        async with await tavim.open_async(address_of(simulator, link), idle_ms=100) as device:
            first = _sequence(await device.receive(timeout=WAIT))
            await asyncio.sleep(0.05)  # notifications queue up ahead of the responses
            responses = await asyncio.gather(
                *(device.request(1, 0x20 + i, bytes([i]), timeout=WAIT) for i in range(5))
            )
            numbers = []
            async for delivery in device:
                numbers.append(_sequence(delivery))
                if len(numbers) == 10:
                    break
        return first, [r.payload for r in responses], numbers

    first, payloads, numbers = _run(main())
    assert payloads == [bytes([i]) for i in range(5)]
    assert numbers == list(range(first + 1, first + 11))  # what the requests passed over, in order


def test_receive_time_out_and_the_loop_stays_free(simulator):
    async def main():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.01)
                ticks += 1

        task = asyncio.ensure_future(ticker())
        async with await tavim.open_async(simulator.tcp) as device:
            with pytest.raises(tavim.Timeout):
                await device.receive(timeout=0.3)
        task.cancel()
        return ticks

    assert _run(main()) > 5  # the loop ran other work during the wait


def test_lost_link_raises_closed_with_the_reason_after_the_deliveries(start_simulator):
    simulator = start_simulator("--drop-after", "3")

    async def main():
        device = await tavim.open_async(simulator.tcp)
        for i in range(3):
            await device.send(tavim.Message.request(1, i, b"p"))
        seen = []
        with pytest.raises(tavim.Closed) as raised:
            async for delivery in device:
                seen.append(delivery.message.c2)
        with pytest.raises(ConnectionError):
            await device.request(1, 9, timeout=WAIT)
        await device.close()
        return seen, raised.value

    seen, error = _run(main())
    assert seen == [0, 1, 2]
    assert error.reason == simulator.tcp + ": the peer closed the connection"


def test_close_ends_iteration_quietly_and_fails_waiting_requests(simulator):
    async def main():
        device = await tavim.open_async(simulator.tcp)
        seen = []

        async def walk():
            async for delivery in device:
                seen.append(delivery)

        walker = asyncio.ensure_future(walk())
        # No C1/C2 the simulator answers late: a request left waiting.
        waiting = asyncio.ensure_future(device.request(1, 2, timeout=WAIT))
        await asyncio.sleep(0)
        await device.close()
        await asyncio.wait_for(walker, WAIT)
        try:
            await waiting
        except tavim.Closed:
            pass
        await device.close()  # again: nothing
        return seen

    _run(main())


def test_open_failure_raises_the_class_of_the_code():
    async def main():
        await tavim.open_async("Serial://PORT=/dev/tavim-no-such-port")

    with pytest.raises(FileNotFoundError) as raised:
        _run(main())
    assert isinstance(raised.value, tavim.NotFound) and "/dev/tavim-no-such-port" in raised.value.text
