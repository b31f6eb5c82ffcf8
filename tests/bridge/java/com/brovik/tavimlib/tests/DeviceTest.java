package com.brovik.tavimlib.tests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brovik.tavimlib.TAVIM;
import com.brovik.tavimlib.TavimDevice;
import com.brovik.tavimlib.TavimDeviceInfo;
import com.brovik.tavimlib.TavimDeviceStats;
import com.brovik.tavimlib.TavimException;
import com.brovik.tavimlib.TavimListener;
import com.brovik.tavimlib.TavimMessage;
import com.brovik.tavimlib.TavimOpenOptions;
import com.brovik.tavimlib.tests.DeviceRecorder.Call;
import com.brovik.tavimlib.tests.DeviceRecorder.Kind;
import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.time.Duration;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

@Timeout(value = 120, unit = TimeUnit.SECONDS)
class DeviceTest {
    static String ip(LoopbackPeer peer) {
        return "IP://" + peer.address();
    }

    static byte[] notification(int sequence) {
        return TavimMessage.create(TavimMessage.NOTIFICATION, 1, 1, TavimMessage.TAG_PAYLOAD,
                                   new byte[] {(byte) (sequence >> 8), (byte) sequence}).toBytes();
    }

    static int sequenceOf(TavimMessage m) {
        byte[] p = m.payload();
        return ((p[0] & 0xFF) << 8) | (p[1] & 0xFF);
    }

    static TavimException assertCode(int code, TavimExceptionCall call) {
        TavimException e = assertThrows(TavimException.class, call::run);
        assertEquals(code, e.code(), e.toString());
        assertTrue(e.toString().contains(TavimException.codeName(code)), e.toString());
        return e;
    }

    interface TavimExceptionCall {
        void run() throws Exception;
    }

    @Test
    void twoDevicesAtOnceKeepTheirOrderEachOnItsOwnThread() throws Exception {
        final int count = 200;
        DeviceRecorder recorderA = new DeviceRecorder();
        DeviceRecorder recorderB = new DeviceRecorder();
        try (LoopbackPeer peerA = new LoopbackPeer();
             LoopbackPeer peerB = new LoopbackPeer();
             TavimDevice a = TavimDevice.open(ip(peerA), recorderA);
             TavimDevice b = TavimDevice.open(ip(peerB), recorderB)) {
            peerA.accept();
            peerB.accept();
            assertEquals(ip(peerA), a.address());
            for (int i = 0; i < count; ++i) {
                peerA.send(notification(i));
                peerB.send(notification(count - i));
            }
            Thread threadA = null;
            Thread threadB = null;
            for (int i = 0; i < count; ++i) {
                // Each delivery: its bytes, then the same bytes as a message.
                List<Call> fromA = recorderA.next(2, 10);
                List<Call> fromB = recorderB.next(2, 10);
                assertEquals(List.of(Kind.DATA, Kind.MESSAGE), List.of(fromA.get(0).kind, fromA.get(1).kind));
                assertEquals(List.of(Kind.DATA, Kind.MESSAGE), List.of(fromB.get(0).kind, fromB.get(1).kind));
                assertArrayEquals(notification(i), fromA.get(0).data);
                assertEquals(i, sequenceOf(fromA.get(1).message));
                assertEquals(count - i, sequenceOf(fromB.get(1).message));
                for (Call c : fromA) assertSame(a, c.device);
                for (Call c : fromB) assertSame(b, c.device);
                if (threadA == null) {
                    threadA = fromA.get(0).thread;
                    threadB = fromB.get(0).thread;
                }
                for (Call c : fromA) assertSame(threadA, c.thread);
                for (Call c : fromB) assertSame(threadB, c.thread);
            }
            assertNotSame(threadA, threadB);
            assertNotSame(Thread.currentThread(), threadA);
            assertTrue(threadA.getName().startsWith("tavim-device IP://127.0.0.1:"), threadA.getName());
        }
    }

    @Test
    void sendsReachThePeerAsTheyWereGiven() throws Exception {
        try (LoopbackPeer peer = new LoopbackPeer(); TavimDevice device = TavimDevice.open(ip(peer), null)) {
            peer.accept();
            byte[] raw = {0x01, (byte) 0xFF, 0x00, 0x7F};
            device.send(raw);
            assertArrayEquals(raw, peer.read(raw.length));
            device.sendHex("c00101C10101c20110");
            assertArrayEquals(new byte[] {(byte) 0xC0, 1, 1, (byte) 0xC1, 1, 1, (byte) 0xC2, 1, 0x10}, peer.read(9));
            TavimMessage m = TavimMessage.request(2, 3, new byte[] {9});
            device.sendMessage(m);
            assertArrayEquals(m.toBytes(), peer.read(m.toBytes().length));

            // Hex that is not two digits per byte sends nothing.
            for (String bad : new String[] {"ABC", "0G", "01 02"}) {
                TavimException e = assertCode(TavimException.ARGUMENT, () -> device.sendHex(bad));
                assertTrue(e.getMessage().startsWith("tavim_send_hex:"), e.getMessage());
            }
            device.send(new byte[] {0x55});
            assertArrayEquals(new byte[] {0x55}, peer.read(1));
            // Each send counted with its bytes (the refused hex sent nothing).
            TavimDeviceStats stats = device.stats();
            assertEquals(4, stats.messagesOut);
            assertEquals(4 + 9 + m.toBytes().length + 1, stats.bytesOut);
            assertEquals(0, stats.messagesIn);
            assertEquals(0, stats.droppedBytes);
        }
    }

    @Test
    void requestTakesItsOwnResponseAndTimesOut() throws Exception {
        DeviceRecorder recorder = new DeviceRecorder();
        try (LoopbackPeer peer = new LoopbackPeer(); TavimDevice device = TavimDevice.open(ip(peer), recorder)) {
            peer.accept();
            TavimMessage sent = TavimMessage.request(1, 0x10, new byte[] {(byte) 0xAA, (byte) 0xBB});
            TavimMessage otherHeaders = TavimMessage.create(TavimMessage.RESPONSE, 1, 0x11, 0xC4, new byte[] {1});
            TavimMessage answer = TavimMessage.create(TavimMessage.RESPONSE, 1, 0x10, 0xC4, new byte[] {2});
            CompletableFuture<Void> peerSide = CompletableFuture.runAsync(() -> {
                try {
                    assertArrayEquals(sent.toBytes(), peer.read(sent.toBytes().length));
                    peer.send(otherHeaders.toBytes());  // a response, but to another request
                    peer.send(answer.toBytes());
                } catch (IOException e) {
                    throw new RuntimeException(e);
                }
            });
            TavimMessage response = device.request(1, 0x10, new byte[] {(byte) 0xAA, (byte) 0xBB}, Duration.ofSeconds(10));
            assertEquals(answer, response);
            peerSide.get(10, TimeUnit.SECONDS);
            // The listener saw both responses, in order.
            List<Call> seen = recorder.next(4, 10);
            assertEquals(otherHeaders, seen.get(1).message);
            assertEquals(answer, seen.get(3).message);

            // No answer: a time-out, and the request went out all the same.
            TavimException e = assertCode(TavimException.TIMEOUT,
                                          () -> device.request(7, 8, null, Duration.ofMillis(100)));
            assertTrue(e.getMessage().contains("C1 7 C2 8"), e.getMessage());
            TavimMessage unanswered = TavimMessage.request(7, 8, null);
            assertArrayEquals(unanswered.toBytes(), peer.read(unanswered.toBytes().length));
        }
    }

    static ServerSocket listenOn(int port) throws IOException {
        ServerSocket server = new ServerSocket();
        server.setReuseAddress(true);
        server.bind(new InetSocketAddress(InetAddress.getByName("127.0.0.1"), port), 8);
        server.setSoTimeout(10_000);
        return server;
    }

    static Socket acceptOn(ServerSocket server) throws IOException {
        Socket link = server.accept();
        link.setSoTimeout(10_000);
        return link;
    }

    static byte[] readExactly(Socket link, int n) throws IOException {
        byte[] out = new byte[n];
        int got = 0;
        while (got < n) {
            int r = link.getInputStream().read(out, got, n - got);
            if (r < 0) throw new IOException("stream ended after " + got + " bytes");
            got += r;
        }
        return out;
    }

    // A peer that goes away and comes back on the same port: lost once,
    // restored once, then deliveries, sends and requests on the same device.
    @Test
    void reconnectingDeviceIsLostOnceRestoredOnceAndWorksOn() throws Exception {
        DeviceRecorder recorder = new DeviceRecorder();
        ServerSocket server = listenOn(0);
        final int port = server.getLocalPort();
        final String address = "IP://127.0.0.1:" + port;
        TavimOpenOptions options = new TavimOpenOptions().set(TavimOpenOptions.Member.FLAGS, TavimOpenOptions.RECONNECT);
        try (TavimDevice device = TavimDevice.open(address, recorder, options)) {
            Socket link = acceptOn(server);
            link.getOutputStream().write(notification(1));
            assertEquals(List.of(Kind.DATA, Kind.MESSAGE), kinds(recorder.next(2, 10)));

            link.close();
            server.close();
            Call lost = recorder.next(10);
            assertEquals(Kind.LOST, lost.kind);
            assertEquals(address + ": the peer closed the connection", lost.reason);
            assertCode(TavimException.CLOSED, () -> device.send(new byte[] {1}));
            assertCode(TavimException.CLOSED, () -> device.request(1, 1, null, Duration.ofSeconds(5)));

            server = listenOn(port);
            link = acceptOn(server);
            Call restored = recorder.next(10);
            assertEquals(Kind.RESTORED, restored.kind);
            assertSame(lost.thread, restored.thread, "the device's delivery thread");
            link.getOutputStream().write(notification(2));
            List<Call> after = recorder.next(2, 10);
            assertEquals(2, sequenceOf(after.get(1).message));

            device.send(notification(3));
            assertArrayEquals(notification(3), readExactly(link, notification(3).length));
            final Socket answering = link;
            TavimMessage ask = TavimMessage.request(2, 0x20, new byte[] {9});
            TavimMessage answer = TavimMessage.create(TavimMessage.RESPONSE, 2, 0x20, 0xC4, new byte[] {8});
            CompletableFuture<Void> peerSide = CompletableFuture.runAsync(() -> {
                try {
                    assertArrayEquals(ask.toBytes(), readExactly(answering, ask.toBytes().length));
                    answering.getOutputStream().write(answer.toBytes());
                } catch (IOException e) {
                    throw new RuntimeException(e);
                }
            });
            assertEquals(answer, device.request(2, 0x20, new byte[] {9}, Duration.ofSeconds(10)));
            peerSide.get(10, TimeUnit.SECONDS);
            assertEquals(address + ": the peer closed the connection", device.error(), "the last loss's reason");
            link.close();
        } finally {
            server.close();
        }
    }

    static List<Kind> kinds(List<Call> calls) {
        List<Kind> out = new java.util.ArrayList<>();
        for (Call c : calls) out.add(c.kind);
        return out;
    }

    @Test
    void requestFromInsideTheListenerIsRefused() throws Exception {
        CompletableFuture<Throwable> inside = new CompletableFuture<>();
        try (LoopbackPeer peer = new LoopbackPeer();
             TavimDevice device = TavimDevice.open(ip(peer), new TavimListener() {
                 @Override
                 public void onData(TavimDevice d, byte[] data) {
                     try {
                         d.request(1, 1, null, Duration.ofSeconds(30));
                         inside.complete(null);
                     } catch (Throwable t) {
                         inside.complete(t);
                     }
                 }
             })) {
            peer.accept();
            peer.send(notification(1));
            assertTrue(inside.get(10, TimeUnit.SECONDS) instanceof IllegalStateException);
        }
    }

    @Test
    void lostLinkComesAfterEarlierDeliveriesAndEndsSendsAndRequests() throws Exception {
        DeviceRecorder recorder = new DeviceRecorder();
        try (LoopbackPeer peer = new LoopbackPeer(); TavimDevice device = TavimDevice.open(ip(peer), recorder)) {
            peer.accept();
            CompletableFuture<TavimException> waiting = CompletableFuture.supplyAsync(() -> {
                try {
                    device.request(5, 5, null, Duration.ofSeconds(30));
                    return null;
                } catch (TavimException e) {
                    return e;
                } catch (InterruptedException e) {
                    throw new RuntimeException(e);
                }
            });
            TavimMessage request = TavimMessage.request(5, 5, null);
            assertArrayEquals(request.toBytes(), peer.read(request.toBytes().length));
            peer.send(notification(42));
            peer.closeClient();

            List<Call> calls = recorder.next(3, 10);
            assertEquals(List.of(Kind.DATA, Kind.MESSAGE, Kind.LOST),
                         List.of(calls.get(0).kind, calls.get(1).kind, calls.get(2).kind));
            assertEquals(42, sequenceOf(calls.get(1).message));
            assertEquals(TavimException.CLOSED, calls.get(2).code);
            assertSame(calls.get(0).thread, calls.get(2).thread);
            // Why, in the listener, on the device and in every exception that follows.
            final String reason = ip(peer) + ": the peer closed the connection";
            assertEquals(reason, calls.get(2).reason);
            assertEquals(reason, device.error());

            TavimException ended = waiting.get(10, TimeUnit.SECONDS);
            assertEquals(TavimException.CLOSED, ended.code());
            assertEquals(reason, ended.getMessage());
            assertEquals(reason, assertCode(TavimException.CLOSED, () -> device.send(new byte[] {1})).getMessage());
            assertEquals(reason, assertCode(TavimException.CLOSED,
                                            () -> device.request(1, 1, null, Duration.ofSeconds(1))).getMessage());
            assertEquals(null, recorder.calls.poll(200, TimeUnit.MILLISECONDS), "onLost came once");
        }
    }

    @Test
    void aListenerOfTheLossAloneStillHearsOfIt() throws Exception {
        final CompletableFuture<Integer> lost = new CompletableFuture<>();
        final TavimListener codeOnly = new TavimListener() {
            @Override
            public void onLost(TavimDevice device, int code) {
                lost.complete(code);
            }
        };
        try (LoopbackPeer peer = new LoopbackPeer(); TavimDevice device = TavimDevice.open(ip(peer), codeOnly)) {
            assertEquals("", device.error());
            peer.accept();
            peer.closeClient();
            assertEquals(TavimException.CLOSED, lost.get(10, TimeUnit.SECONDS));
            assertEquals(ip(peer) + ": the peer closed the connection", device.error());
        }
    }

    @Test
    void closeFromInsideTheListenerEndsTheDevice() throws Exception {
        DeviceRecorder recorder = new DeviceRecorder() {
            @Override
            public void onData(TavimDevice device, byte[] data) {
                super.onData(device, data);
                device.close();
            }
        };
        try (LoopbackPeer peer = new LoopbackPeer()) {
            TavimDevice device = TavimDevice.open(ip(peer), recorder);
            peer.accept();
            peer.send(notification(1));
            assertEquals(Kind.DATA, recorder.next(10).kind);
            peer.awaitEndOfStream();  // the close ended the link
            try {
                peer.send(notification(2));
            } catch (IOException e) {
                // the connection may already be reset
            }
            assertCode(TavimException.CLOSED, () -> device.send(new byte[] {1}));
            device.close();  // again: nothing
            assertEquals(null, recorder.calls.poll(200, TimeUnit.MILLISECONDS), "no call after the close");
        }
    }

    @Test
    void closeOnAnotherThreadEndsAWaitingRequest() throws Exception {
        try (LoopbackPeer peer = new LoopbackPeer()) {
            TavimDevice device = TavimDevice.open(ip(peer), null);
            peer.accept();
            CompletableFuture<TavimException> waiting = CompletableFuture.supplyAsync(() -> {
                try {
                    device.request(3, 4, null, Duration.ofSeconds(30));
                    return null;
                } catch (TavimException e) {
                    return e;
                } catch (InterruptedException e) {
                    throw new RuntimeException(e);
                }
            });
            TavimMessage request = TavimMessage.request(3, 4, null);
            assertArrayEquals(request.toBytes(), peer.read(request.toBytes().length));
            final long started = System.nanoTime();
            device.close();
            // At once: the close does not wait out the request's 30 s.
            assertTrue(System.nanoTime() - started < TimeUnit.SECONDS.toNanos(1), "close took too long");
            TavimException e = waiting.get(10, TimeUnit.SECONDS);
            assertEquals(TavimException.CLOSED, e.code());
            assertTrue(e.getMessage().contains("closed"), e.getMessage());
        }
    }

    @Test
    void aListenerThatThrowsStillGetsTheNextEvent() throws Exception {
        DeviceRecorder recorder = new DeviceRecorder() {
            @Override
            public void onData(TavimDevice device, byte[] data) {
                super.onData(device, data);
                throw new IllegalStateException("listener fault");
            }
        };
        try (LoopbackPeer peer = new LoopbackPeer(); TavimDevice device = TavimDevice.open(ip(peer), recorder)) {
            peer.accept();
            peer.send(notification(1));
            peer.send(notification(2));
            List<Call> calls = recorder.next(4, 10);
            assertEquals(List.of(Kind.DATA, Kind.MESSAGE, Kind.DATA, Kind.MESSAGE),
                         List.of(calls.get(0).kind, calls.get(1).kind, calls.get(2).kind, calls.get(3).kind));
            assertEquals(2, sequenceOf(calls.get(3).message));
        }
    }

    @Test
    void failuresCarryTheLibrarysCodeAndText() throws Exception {
        int closedPort;
        try (ServerSocket s = new ServerSocket(0, 1, InetAddress.getByName("127.0.0.1"))) {
            closedPort = s.getLocalPort();
        }
        Object[][] cases = {
            {"NOPE://x", TavimException.NO_TRANSPORT, "no transport"},
            {"IP://127.0.0.1:" + closedPort, TavimException.REFUSED, "refused"},
            {"Serial://PORT=/dev/tavim-no-such-port", TavimException.NOT_FOUND, "No such file or directory"},
            {"Serial://PORT=/dev/null", TavimException.SETTINGS, "not a terminal"},
        };
        for (Object[] c : cases) {
            String address = (String) c[0];
            TavimException e = assertCode((Integer) c[1], () -> TavimDevice.open(address, null));
            assertTrue(e.getMessage().startsWith(address), e.getMessage());
            assertTrue(e.getMessage().contains((String) c[2]), e.getMessage());
        }
        assertCode(TavimException.ARGUMENT, () -> TavimDevice.list(TAVIM.CONNECTION_TCPIP));
        assertEquals("TAVIM_E_UNKNOWN", TavimException.codeName(-99));
    }

    @Test
    void listingGivesEntriesOfTheTypeAskedFor() throws Exception {
        for (int type : new int[] {TAVIM.CONNECTION_USB, TAVIM.CONNECTION_SERIAL}) {
            List<TavimDeviceInfo> found = TavimDevice.list(type);
            for (TavimDeviceInfo info : found) {
                assertEquals(type, info.type(), info.toString());
                assertNotEquals("", info.address(), info.toString());
                assertTrue(info.vendorId() >= 0 && info.vendorId() <= 0xFFFF);
            }
            assertThrows(UnsupportedOperationException.class, () -> found.add(null));
        }
    }

    @Test
    void messagesAreBuiltAndParsedByTheLibrarysCodec() {
        // The example of TAVIM.h: a request with C1 1, C2 0x10 and the payload AA BB.
        TavimMessage request = TavimMessage.request(1, 0x10, new byte[] {(byte) 0xAA, (byte) 0xBB});
        byte[] expected = {(byte) 0xC0, 1, 1, (byte) 0xC1, 1, 1, (byte) 0xC2, 1, 0x10, (byte) 0xC4, 2, (byte) 0xAA,
                           (byte) 0xBB};
        assertArrayEquals(expected, request.toBytes());
        assertEquals(request, TavimMessage.parse(expected));

        // Responses carry C3; the parse reads every field back.
        TavimMessage response = TavimMessage.create(TavimMessage.RESPONSE, 300, 2, 0xC4, new byte[] {7});
        TavimMessage parsed = TavimMessage.parse(response.toBytes());
        assertEquals(List.of(2, 300, 2, 0, 0xC4), List.of(parsed.type(), parsed.c1(), parsed.c2(), parsed.c3(),
                                                          parsed.tag()));
        assertArrayEquals(new byte[] {7}, parsed.payload());

        // A constructed payload (E0) when there is no C4.
        TavimMessage constructed = TavimMessage.parse(new byte[] {(byte) 0xC0, 1, 3, (byte) 0xE0, 2, 0x5A, 0x00});
        assertEquals(0xE0, constructed.tag());
        assertArrayEquals(new byte[] {0x5A, 0x00}, constructed.payload());

        // A header number above the int range stops the parse: no payload, no bytes.
        TavimMessage cut = TavimMessage.parse(new byte[] {(byte) 0xC0, 1, 1, (byte) 0xC1, 5, 1, 0, 0, 0, 0,
                                                          (byte) 0xC4, 1, 1});
        assertEquals(1, cut.type());
        assertEquals(0, cut.payload().length);
        assertEquals(0, cut.toBytes().length);

        // Immutable: the arrays handed out are copies.
        request.toBytes()[0] = 0;
        request.payload()[0] = 0;
        assertArrayEquals(expected, request.toBytes());
        assertEquals((byte) 0xAA, request.payload()[0]);
        byte[] source = expected.clone();
        TavimMessage fromSource = TavimMessage.parse(source);
        source[11] = 0;
        assertEquals((byte) 0xAA, fromSource.payload()[0]);
    }

    @Test
    void theStaticClassAndADeviceWorkSideBySide() throws Exception {
        Recorder handler = new Recorder();
        TAVIM.TAVIMJ_setEventHandler(handler);
        DeviceRecorder recorder = new DeviceRecorder();
        try (LoopbackPeer flatPeer = new LoopbackPeer(); LoopbackPeer devicePeer = new LoopbackPeer();
             TavimDevice device = TavimDevice.open(ip(devicePeer), recorder)) {
            BridgeTest.openTo(flatPeer);
            devicePeer.accept();
            flatPeer.send(notification(1));
            devicePeer.send(notification(2));
            assertEquals(BridgeTest.hex(notification(1)), handler.next(Recorder.Kind.DATA, 10).text);
            assertEquals(2, sequenceOf(recorder.next(2, 10).get(1).message));
        } finally {
            TAVIM.TAVIMJ_closeDevice();
            TAVIM.TAVIMJ_setEventHandler(null);
            TAVIM.TAVIMJ_setConnectionType(TAVIM.CONNECTION_USB);
        }
    }
}
