package com.brovik.tavimlib.tests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brovik.tavimlib.TAVIM;
import com.brovik.tavimlib.tests.Recorder.Event;
import com.brovik.tavimlib.tests.Recorder.Kind;
import java.lang.management.ManagementFactory;
import java.lang.ref.WeakReference;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

@Timeout(value = 120, unit = TimeUnit.SECONDS)
class BridgeTest {
    /** A TAVIM message the frame queue cuts out whole: C0 01 02, then C4 with the payload. */
    static byte[] message(byte... payload) {
        byte[] m = new byte[5 + payload.length];
        m[0] = (byte) 0xC0;
        m[1] = 0x01;
        m[2] = 0x02;
        m[3] = (byte) 0xC4;
        m[4] = (byte) payload.length;
        System.arraycopy(payload, 0, m, 5, payload.length);
        return m;
    }

    static String hex(byte[] bytes) {
        StringBuilder s = new StringBuilder();
        for (byte b : bytes) s.append(String.format("%02X", b & 0xFF));
        return s.toString();
    }

    static byte[] utf8(String s) {
        return s.getBytes(StandardCharsets.UTF_8);
    }

    static void waitUntil(String what, long seconds, BooleanSupplier condition) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
        while (!condition.getAsBoolean()) {
            if (System.nanoTime() > deadline) throw new AssertionError("timed out waiting for " + what);
            Thread.sleep(10);
        }
    }

    /** Opens the device over TCP/IP to the peer and accepts its connection. */
    static void openTo(LoopbackPeer peer) throws Exception {
        TAVIM.TAVIMJ_setConnectionType(TAVIM.CONNECTION_TCPIP);
        TAVIM.TAVIMJ_setAddress(peer.address());
        TAVIM.TAVIMJ_openDevice();
        assertTrue(TAVIM.TAVIMJ_isDeviceConnected(), "open failed");
        peer.accept();
    }

    static List<Integer> states(List<Event> events) {
        List<Integer> out = new ArrayList<>();
        for (Event e : events) if (e.kind == Kind.STATE) out.add(e.state);
        return out;
    }

    /** Waits until a lost or closed connection has been released. */
    static void awaitReleased() throws InterruptedException {
        waitUntil("the connection to be released", 10, () -> !TAVIM.TAVIMJ_isDeviceConnected());
    }

    @AfterEach
    void closeAndClear() throws InterruptedException {
        TAVIM.TAVIMJ_closeDevice();
        awaitReleased();  // also a lost link's close, which may still run
        TAVIM.TAVIMJ_setEventHandler(null);
        TAVIM.TAVIMJ_setConnectionType(TAVIM.CONNECTION_USB);
    }

    @Test
    void tcpDeviceOpensSendsReceivesAndReportsThePeerClosing() throws Exception {
        assertEquals(TAVIM.SEND_NO_DEVICE, TAVIM.TAVIMJ_sendDataString("01"));
        assertEquals(TAVIM.SEND_NULL_TEXT, TAVIM.TAVIMJ_sendDataString(null));
        Recorder recorder = new Recorder();
        TAVIM.TAVIMJ_setEventHandler(recorder);
        try (LoopbackPeer peer = new LoopbackPeer()) {
            TAVIM.TAVIMJ_setConnectionType(TAVIM.CONNECTION_TCPIP);
            TAVIM.TAVIMJ_setAddress(peer.address());
            TAVIM.TAVIMJ_openDevice();

            // Both states came on this thread before openDevice returned.
            List<Event> opened = recorder.drain();
            assertEquals(List.of(TAVIM.STATE_CONNECTING, TAVIM.STATE_CONNECTED), states(opened));
            for (Event e : opened) assertSame(Thread.currentThread(), e.thread);
            assertTrue(TAVIM.TAVIMJ_isDeviceConnected());
            peer.accept();

            byte[] received = message((byte) 0xAB, (byte) 0xCD, (byte) 0xEF);
            peer.send(received);
            Event data = recorder.next(Kind.DATA, 10);
            assertEquals("C00102C403ABCDEF", data.text);
            assertNotSame(Thread.currentThread(), data.thread);

            byte[] sent = message((byte) 0x12, (byte) 0x3a);
            assertEquals(TAVIM.SEND_OK, TAVIM.TAVIMJ_sendDataString(hex(sent).toLowerCase()));
            assertArrayEquals(sent, peer.read(sent.length));
            assertEquals(TAVIM.SEND_NULL_TEXT, TAVIM.TAVIMJ_sendDataString(null));

            peer.closeClient();
            assertEquals(TAVIM.STATE_DISCONNECTED, recorder.next(Kind.STATE, 10).state);
            awaitReleased();
            assertEquals(TAVIM.SEND_NO_DEVICE, TAVIM.TAVIMJ_sendDataString("01"));
        }
    }

    @Test
    void deviceListArrivesAsTextWithAbsentFieldsEmpty() throws Exception {
        Recorder recorder = new Recorder();
        TAVIM.TAVIMJ_setEventHandler(recorder);
        byte[][] twoEntries = {
            utf8(""), utf8("COM3"), utf8("Serial://PORT=COM3"), utf8("COM3"),
            utf8(""), null, utf8("USB:///dev/hidraw3"), null,
        };
        assertTrue(DeviceListFixture.deliver(2, 2, twoEntries, 1));
        Event list = recorder.next(0);
        assertEquals(Kind.LIST, list.kind);
        assertEquals(2, list.type);
        assertEquals(2, list.count);
        assertEquals(",COM3,Serial://PORT=COM3,COM3;,,USB:///dev/hidraw3,;", list.text);
        assertSame(Thread.currentThread(), list.thread);

        // No entries, or a count below 1: the empty text.
        assertTrue(DeviceListFixture.deliver(0, 0, new byte[0][], 1));
        assertTrue(DeviceListFixture.deliver(0, -1, twoEntries, 1));
        for (int count : new int[] {0, -1}) {
            Event e = recorder.next(0);
            assertEquals(count, e.count);
            assertEquals("", e.text);
        }
    }

    @Test
    void deviceTextsThatAreNotAsciiKeepTheirCharacters() throws Exception {
        Recorder recorder = new Recorder();
        TAVIM.TAVIMJ_setEventHandler(recorder);
        String serial = "Z\u00e4hler \u21161 \ud83d\ude00";
        byte[] latin1 = {'A', (byte) 0xFF, 'B', (byte) 0xC3};  // not UTF-8
        byte[][] entry = {utf8(""), utf8(serial), latin1, utf8("0A1B")};
        assertTrue(DeviceListFixture.deliver(0, 1, entry, 1));
        assertEquals("," + serial + ",A\ufffdB\ufffd,0A1B;", recorder.next(0).text);
    }

    @Test
    void realDeviceListsAreWellFormed() throws Exception {
        Recorder recorder = new Recorder();
        TAVIM.TAVIMJ_setEventHandler(recorder);
        // Whatever this machine has: each entry is four fields and a ";".
        for (int type : new int[] {TAVIM.CONNECTION_USB, TAVIM.CONNECTION_SERIAL}) {
            TAVIM.TAVIMJ_requestDeviceList(type);
            for (Event e : recorder.drain()) {
                assertEquals(type, e.type);
                String[] entries = e.text.split(";", -1);
                assertEquals(e.count + 1, entries.length, e.text);
                for (int i = 0; i < e.count; ++i) assertEquals(4, entries[i].split(",", -1).length, entries[i]);
            }
        }
        TAVIM.TAVIMJ_requestDeviceList(7);
        assertTrue(recorder.drain().isEmpty());
    }

    /** Has only the state method. */
    public static final class StatesOnly {
        final Recorder recorder = new Recorder();

        public void onDeviceConnectionStateChangedJ(int state) {
            recorder.onDeviceConnectionStateChangedJ(state);
        }
    }

    @Test
    void handlerLackingMethodsStillGetsTheOthers() throws Exception {
        StatesOnly handler = new StatesOnly();
        TAVIM.TAVIMJ_setEventHandler(handler);
        // The failed lookup happens on this thread: it must not surface here.
        assertTrue(DeviceListFixture.deliver(2, 1, new byte[][] {utf8(""), utf8("a"), utf8("b"), utf8("c")}, 3));
        try (LoopbackPeer peer = new LoopbackPeer()) {
            openTo(peer);
            for (int i = 0; i < 5; ++i) peer.send(message((byte) i));
            peer.closeClient();
            assertEquals(List.of(1, 3), List.of(handler.recorder.next(1).state, handler.recorder.next(1).state));
            assertEquals(TAVIM.STATE_DISCONNECTED, handler.recorder.next(10).state);
            awaitReleased();
        }
        // Later events reach a complete handler (deliveries of the first
        // connection may still be under way and reach it too).
        Recorder recorder = new Recorder();
        TAVIM.TAVIMJ_setEventHandler(recorder);
        try (LoopbackPeer peer = new LoopbackPeer()) {
            openTo(peer);
            peer.send(message((byte) 0x42));
            recorder.nextData("C00102C40142", 10);
        }
    }

    /** Records each event, then throws. */
    static final class Throwing extends Recorder {
        @Override
        public void onDeviceListJ(int type, int count, String list) {
            super.onDeviceListJ(type, count, list);
            throw new IllegalStateException("list handler fails");
        }

        @Override
        public void onDeviceConnectionStateChangedJ(int state) {
            super.onDeviceConnectionStateChangedJ(state);
            throw new IllegalStateException("state handler fails");
        }

        @Override
        public void onDeviceDataStringJ(String hexText) {
            super.onDeviceDataStringJ(hexText);
            throw new IllegalStateException("data handler fails");
        }
    }

    @Test
    void handlerThatThrowsStillGetsTheNextEvent() throws Exception {
        Throwing handler = new Throwing();
        TAVIM.TAVIMJ_setEventHandler(handler);
        assertTrue(DeviceListFixture.deliver(2, 0, new byte[0][], 2));
        assertEquals(2, handler.drain().size());
        try (LoopbackPeer peer = new LoopbackPeer()) {
            openTo(peer);  // neither state's exception reaches this thread
            assertEquals(List.of(1, 3), states(handler.drain()));
            peer.send(message((byte) 1));
            assertEquals("C00102C40101", handler.next(Kind.DATA, 10).text);
            peer.send(message((byte) 2));
            assertEquals("C00102C40102", handler.next(Kind.DATA, 10).text);
            TAVIM.TAVIMJ_closeDevice();
            assertEquals(List.of(4, 0), states(handler.drain()));
        }
    }

    @Test
    void nullHandlerStopsEventsAndReleasesThePrevious() throws Exception {
        Recorder first = new Recorder();
        WeakReference<Recorder> firstRef = new WeakReference<>(first);
        TAVIM.TAVIMJ_setEventHandler(first);
        Recorder second = new Recorder();
        TAVIM.TAVIMJ_setEventHandler(second);  // replaces first
        TAVIM.TAVIMJ_setEventHandler(null);
        WeakReference<Recorder> secondRef = new WeakReference<>(second);

        try (LoopbackPeer peer = new LoopbackPeer()) {
            openTo(peer);
            assertTrue(DeviceListFixture.deliver(2, 0, new byte[0][], 1));
            peer.send(message((byte) 7));
            // A handler set now gets what comes now.
            Recorder third = new Recorder();
            TAVIM.TAVIMJ_setEventHandler(third);
            peer.send(message((byte) 8));
            waitUntil("the second delivery", 10, () -> third.events.stream().anyMatch(e -> "C00102C40108".equals(e.text)));
            assertTrue(first.drain().isEmpty());
            assertTrue(second.drain().isEmpty());
        }

        // The bridge keeps no reference to a handler it no longer uses.
        first = null;
        second = null;
        waitUntil("replaced handlers to be collected", 20, () -> {
            System.gc();
            return firstRef.get() == null && secondRef.get() == null;
        });
    }

    @Test
    void nullStringsDoNothing() throws Exception {
        Recorder recorder = new Recorder();
        TAVIM.TAVIMJ_setEventHandler(recorder);
        try (LoopbackPeer peer = new LoopbackPeer()) {
            TAVIM.TAVIMJ_setConnectionType(TAVIM.CONNECTION_TCPIP);
            TAVIM.TAVIMJ_setAddress(peer.address());
            TAVIM.TAVIMJ_setAddress(null);  // keeps the address
            TAVIM.TAVIMJ_setDeviceID(null);
            TAVIM.TAVIMJ_setDeviceID("ignored");
            TAVIM.TAVIMJ_openDevice();
            assertEquals(List.of(1, 3), states(recorder.drain()));
            peer.accept();
        }
    }

    @Test
    void manyDeliveriesLeaveNoThreadAttached() throws Exception {
        final int deliveries = 400;
        Recorder a = new Recorder();
        Recorder b = new Recorder();
        TAVIM.TAVIMJ_setEventHandler(a);
        int threadsBefore = ManagementFactory.getThreadMXBean().getThreadCount();
        try (LoopbackPeer peer = new LoopbackPeer()) {
            openTo(peer);
            a.drain();  // the open's states
            byte[] all = new byte[deliveries * 7];
            for (int i = 0; i < deliveries; ++i) {
                System.arraycopy(message((byte) (i >> 8), (byte) i), 0, all, i * 7, 7);
            }
            peer.send(all);
            // Replace the handler while deliveries run on many threads: each
            // delivery reaches exactly one of the two.
            // The limit is a time, not a number of swaps: on a loaded machine
            // (sanitizer builds, many tests at once) deliveries come slowly.
            final long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
            for (int i = 0; a.events.size() + b.events.size() < deliveries; ++i) {
                TAVIM.TAVIMJ_setEventHandler(i % 2 == 0 ? b : a);
                if (System.nanoTime() > deadline) {
                    throw new AssertionError("deliveries stalled at " + (a.events.size() + b.events.size()));
                }
                Thread.yield();
            }
            TAVIM.TAVIMJ_setEventHandler(a);
            Set<String> texts = new HashSet<>();
            for (Recorder r : new Recorder[] {a, b}) {
                for (Event e : r.drain()) {
                    assertEquals(Kind.DATA, e.kind);
                    texts.add(e.text);
                }
            }
            assertEquals(deliveries, texts.size());
            waitUntil("delivery threads to detach", 20,
                    () -> ManagementFactory.getThreadMXBean().getThreadCount() <= threadsBefore);
        }
        // Many events during one call on a Java thread: every local reference
        // is dropped (the JVM's JNI checks report any that pile up).
        assertTrue(DeviceListFixture.deliver(2, 1, new byte[][] {utf8(""), utf8("s"), utf8("a"), utf8("p")}, 5000));
        assertEquals(5000, a.drain().stream().filter(e -> e.kind == Kind.LIST).count());
    }
}
