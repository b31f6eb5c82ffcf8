"""Talking to tavim-sim over TCP/IP and a pseudo-terminal."""

from __future__ import annotations

import random
import struct
import threading
import time

import pytest
from conftest import address_of

import tavim

WAIT = 10.0  # seconds: the limit of every wait for the simulator


def _sequence(delivery: tavim.Delivery) -> int:
    """The number tavim-sim puts in each notification's payload."""
    assert delivery.message is not None and delivery.message.is_notification, delivery
    return struct.unpack(">I", delivery.message.payload)[0]


def test_request_gets_the_response(simulator, link):
    with tavim.open(address_of(simulator, link)) as device:
        response = device.request(0x01, 0x10, b"\xaa\xbb", timeout=WAIT)
        assert (response.type, response.c1, response.c2, response.payload) == (2, 0x01, 0x10, b"\xaa\xbb")
        response = device.request(0x7F, 0x3456, timeout=WAIT)
        assert (response.c1, response.c2, response.payload) == (0x7F, 0x3456, b"")


def test_stats_count_what_went_each_way(simulator, link):
    with tavim.open(address_of(simulator, link)) as device:
        device.send_hex("C00101C10102C20103C40105")
        delivery = device.receive(timeout=WAIT)
        stats = device.stats()
        assert (stats.messages_out, stats.bytes_out) == (1, 12)
        assert (stats.messages_in, stats.bytes_in) == (1, len(delivery.data))
        assert (stats.dropped_bytes, stats.dropped_messages, stats.crc_errors, stats.reconnects) == (0, 0, 0, 0)
        assert stats.queue_peak == 1
    with pytest.raises(tavim.Closed):
        device.stats()


def test_sent_bytes_and_hex_come_back_as_deliveries(simulator, link):
    with tavim.open(address_of(simulator, link)) as device:
        device.send_hex("C00101C10102C20103C40105")
        delivery = device.receive(timeout=WAIT)
        assert delivery.message is not None
        assert (delivery.message.type, delivery.message.c2, delivery.message.payload) == (2, 3, b"\x05")
        assert bytes(delivery) == delivery.data == bytes(delivery.message)

        device.send(tavim.Message.request(4, 5, b"xyz"))
        assert device.receive(timeout=WAIT).message.payload == b"xyz"


def test_bytes_that_are_no_message_have_no_parsed_message(simulator):
    # The serial link echoes what is no message; TCP/IP frames only messages.
    with tavim.open(simulator.serial) as device:
        device.send(b"\x01\x02\x03")
        delivery = device.receive(timeout=WAIT)
        assert delivery.data == b"\x01\x02\x03" and delivery.message is None


def test_notifications_come_in_order(start_simulator, link):
    simulator = start_simulator("--notify-ms", "10")
    with tavim.open(address_of(simulator, link)) as device:
        numbers = [_sequence(device.receive(timeout=WAIT)) for _ in range(20)]
    assert numbers == list(range(numbers[0], numbers[0] + 20))


def test_request_keeps_the_notifications_it_passes_for_receive(start_simulator, link):
    simulator = start_simulator("--notify-ms", "5")
    with tavim.open(address_of(simulator, link)) as device:
        first = _sequence(device.receive(timeout=WAIT))
        time.sleep(0.05)  # let notifications queue up ahead of the response
        for i in range(5):
            assert device.request(1, 0x20 + i, bytes([i]), timeout=WAIT).payload == bytes([i])
        numbers = [_sequence(device.receive(timeout=WAIT)) for _ in range(10)]
    assert numbers == list(range(first + 1, first + 11))


# Over TCP/IP every answer the peer sent before it closed arrives; a
# pseudo-terminal whose other side closes discards what it still held, so
# over serial only the loss itself is certain.
def test_iteration_yields_deliveries_until_the_link_is_lost_then_raises_closed_with_why(start_simulator):
    simulator = start_simulator("--drop-after", "3")
    with tavim.open(simulator.tcp) as device:
        for i in range(3):
            device.send(tavim.Message.request(1, i, b"p"))
        seen = []
        with pytest.raises(tavim.Closed) as lost:
            for delivery in device:
                seen.append(delivery.message.c2)
        assert device.error == simulator.tcp + ": the peer closed the connection"
        with pytest.raises(tavim.Closed) as raised:
            device.receive(timeout=WAIT)
    assert seen == [0, 1, 2]
    assert lost.value.reason == device.error
    assert raised.value.reason == device.error and raised.value.text == device.error
    assert device.error == raised.value.reason  # kept after close


def test_iteration_over_a_serial_port_whose_other_side_hangs_up_raises_closed_with_why(start_simulator):
    simulator = start_simulator("--drop-after", "1")
    with tavim.open(simulator.serial) as device:
        assert device.error == ""
        device.send(tavim.Message.request(1, 2, b"x"))  # answered, then the terminal is gone
        started = time.monotonic()
        with pytest.raises(tavim.Closed) as lost:
            for _ in device:
                pass
        assert time.monotonic() - started < WAIT
        assert lost.value.reason.startswith(simulator.serial + ": the device was removed")
        with pytest.raises(tavim.Closed) as raised:
            device.send(b"\x01")
    assert raised.value.reason.startswith(simulator.serial + ": the device was removed")
    assert device.error == raised.value.reason


def test_iteration_ends_quietly_when_another_thread_closes_the_device(simulator):
    device = tavim.open(simulator.tcp)
    seen = []
    walker = threading.Thread(target=lambda: seen.extend(device))
    walker.start()
    time.sleep(0.2)  # let it block in the library
    device.close()
    walker.join(WAIT)
    assert not walker.is_alive()
    assert seen == [] and device.error == ""


def test_block_series_is_joined_and_answered(simulator, link):
    payload = random.Random(7).randbytes(3000)
    request = tavim.Message.request(0x02, 0x30, payload)
    with tavim.open(address_of(simulator, link)) as device:
        for block in tavim.blocks(request, 200):
            device.send(block)
        delivery = device.receive(timeout=WAIT)
    assert delivery.message is not None
    assert (delivery.message.type, delivery.message.c1, delivery.message.c2) == (2, 0x02, 0x30)
    assert delivery.message.payload == payload


def test_lost_link_raises_closed_from_receive_after_what_came_before(start_simulator):
    simulator = start_simulator("--drop-after", "1")
    with tavim.open(simulator.tcp) as device:
        device.send(tavim.Message.request(1, 2, b"last"))
        assert device.receive(timeout=WAIT).message.payload == b"last"
        with pytest.raises(tavim.Closed) as raised:
            device.receive(timeout=WAIT)
        assert raised.value.code == -9
        with pytest.raises(tavim.Closed):
            device.send(b"\xc0\x01\x01")


def test_close_ends_a_receive_waiting_on_another_thread(simulator):
    device = tavim.open(simulator.tcp)
    outcome = []
    waiting = threading.Thread(target=lambda: outcome.append(_catch(device.receive)))
    waiting.start()
    time.sleep(0.2)  # let it block in the library
    started = time.monotonic()
    device.close()
    waiting.join(WAIT)
    assert not waiting.is_alive()
    assert time.monotonic() - started < 2
    assert isinstance(outcome[0], tavim.Closed)


@pytest.fixture
def silent_peer():
    """A loopback listener that never accepts: the kernel completes the connect, nobody answers."""
    import socket

    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        yield "IP://127.0.0.1:{}".format(listener.getsockname()[1])


def test_request_that_gets_no_response_times_out(silent_peer):
    with tavim.open(silent_peer) as device:
        started = time.monotonic()
        with pytest.raises(tavim.Timeout) as raised:
            device.request(0x01, 0x10, b"\x01", timeout=0.3)
        assert time.monotonic() - started < WAIT
        assert "no response" in raised.value.text and raised.value.code == -8


# A close on another thread ends a request that waits without a limit at
# once: a request on a worker thread (straight into the library) and one on
# the main thread (waited for in slices, for Ctrl-C).
@pytest.mark.parametrize("request_on", ["worker", "main"])
def test_close_ends_a_request_waiting_on_another_thread_at_once(silent_peer, request_on):
    device = tavim.open(silent_peer)
    outcome = []
    closed_after = []

    def close_soon():
        time.sleep(0.3)  # let the request block in the library
        started = time.monotonic()
        device.close()
        closed_after.append(time.monotonic() - started)

    if request_on == "worker":
        waiting = threading.Thread(target=lambda: outcome.append(_catch(lambda: device.request(1, 2, timeout=None))))
        waiting.start()
        close_soon()
        waiting.join(WAIT)
        assert not waiting.is_alive()
    else:
        closer = threading.Thread(target=close_soon)
        closer.start()
        started = time.monotonic()
        outcome.append(_catch(lambda: device.request(1, 2, timeout=None)))
        assert time.monotonic() - started < 2
        closer.join(WAIT)
    assert closed_after and closed_after[0] < 1, closed_after
    assert isinstance(outcome[0], tavim.Closed), outcome


def _catch(call):
    try:
        return call()
    except Exception as error:  # handed to the test
        return error


def test_a_closed_device_refuses_every_call(simulator):
    with tavim.open(simulator.tcp) as device:
        assert device.address == simulator.tcp and not device.closed
    assert device.closed
    device.close()  # again: nothing happens
    for call in (lambda: device.send(b"\xc0"), lambda: device.send_hex("C0"), lambda: device.receive(0),
                 lambda: device.request(1, 1)):
        with pytest.raises(tavim.Closed):
            call()


def _exchange(device: tavim.Device, name: int, count: int) -> None:
    for i in range(count):
        payload = struct.pack(">II", name, i)
        response = device.request(name, i, payload, timeout=WAIT)
        assert (response.c1, response.c2, response.payload) == (name, i, payload)


def test_two_devices_at_once_from_two_threads(simulator):
    errors = []

    def run(address, name):
        try:
            with tavim.open(address) as device:
                _exchange(device, name, 100)
        except BaseException as error:  # reported by the test thread
            errors.append(error)

    threads = [threading.Thread(target=run, args=(simulator.tcp, 1)),
               threading.Thread(target=run, args=(simulator.serial, 2))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == []


def test_threads_sharing_one_device_each_get_their_own_responses(simulator, link):
    errors = []
    with tavim.open(address_of(simulator, link)) as device:
        def run(name):
            try:
                _exchange(device, name, 50)
            except BaseException as error:  # reported by the test thread
                errors.append(error)

        threads = [threading.Thread(target=run, args=(n,)) for n in range(1, 5)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == []


def test_a_one_mebibyte_message_over_tcp(simulator):
    # The largest response delivered whole over TCP/IP: 1 MiB from C0 to the
    # last byte, 17 of them headers (C0, C1, C2, C3 and the payload's tag and
    # four-byte length).
    payload = random.Random(11).randbytes((1 << 20) - 17)
    with tavim.open(simulator.tcp) as device:
        response = device.request(1, 0x10, payload, timeout=30)
    assert len(bytes(response)) == 1 << 20
    assert response.payload == payload


def test_a_request_after_an_interrupted_one_on_the_main_thread_is_answered():
    # The interrupted request still waits in the library (for its helper
    # thread); the next one from the main thread must not queue behind it.
    import _thread
    import socket

    assert threading.current_thread() is threading.main_thread()
    answered = tavim.Message.build(tavim.RESPONSE, 1, 2, b"ok")
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(WAIT)
        with tavim.open("IP://127.0.0.1:{}".format(listener.getsockname()[1])) as device:
            peer, _ = listener.accept()
            with peer:
                timer = threading.Timer(0.3, _thread.interrupt_main)
                timer.start()
                with pytest.raises(KeyboardInterrupt):
                    device.request(1, 1, b"x", timeout=None)  # never answered
                timer.join()
                peer.settimeout(WAIT)
                expected = len(tavim.Message.request(1, 1, b"x").raw) + len(tavim.Message.request(1, 2, b"x").raw)
                sent_back = threading.Timer(0.2, lambda: peer.sendall(answered.raw))
                sent_back.start()
                started = time.monotonic()
                assert device.request(1, 2, b"x", timeout=WAIT).payload == b"ok"
                assert time.monotonic() - started < WAIT
                sent_back.join()
                got = b""
                while len(got) < expected:
                    chunk = peer.recv(expected - len(got))
                    if not chunk:
                        break
                    got += chunk
                assert len(got) == expected, "both requests went out"
