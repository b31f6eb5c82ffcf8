package com.brovik.tavimlib.tests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brovik.tavimlib.TavimClosedException;
import com.brovik.tavimlib.TavimDevice;
import com.brovik.tavimlib.TavimException;
import com.brovik.tavimlib.TavimOpenOptions;
import com.brovik.tavimlib.TavimOpenOptions.Member;
import com.brovik.tavimlib.TavimTimeoutException;
import com.brovik.tavimlib.tests.DeviceRecorder.Call;
import com.brovik.tavimlib.tests.DeviceRecorder.Kind;
import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.nio.channels.SocketChannel;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.jar.JarFile;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

@Timeout(value = 120, unit = TimeUnit.SECONDS)
class OptionsAndExceptionsTest {
    static String ip(LoopbackPeer peer) {
        return "IP://" + peer.address();
    }

    @Test
    void exceptionsAreIoExceptionsOfTheCodesClass() throws Exception {
        // Thrown by the bridge: a refused connect is a plain TavimException.
        final int refusedPort;
        try (ServerSocket bound = new ServerSocket(0, 1, InetAddress.getByName("127.0.0.1"))) {
            refusedPort = bound.getLocalPort();
        }
        TavimException refused = assertThrows(TavimException.class,
                                              () -> TavimDevice.open("IP://127.0.0.1:" + refusedPort, null));
        assertEquals(TavimException.REFUSED, refused.code());
        assertFalse(refused instanceof TavimTimeoutException || refused instanceof TavimClosedException);
        assertTrue(refused instanceof IOException);

        DeviceRecorder recorder = new DeviceRecorder();
        try (LoopbackPeer peer = new LoopbackPeer(); TavimDevice device = TavimDevice.open(ip(peer), recorder)) {
            peer.accept();
            // A peer that never answers: the request's time-out.
            TavimTimeoutException late = assertThrows(
                TavimTimeoutException.class, () -> device.request(1, 2, null, Duration.ofMillis(200)));
            assertEquals(TavimException.TIMEOUT, late.code());
            // The peer goes: once the loss is reported, a send throws it with its reason.
            peer.closeClient();
            assertEquals(Kind.LOST, recorder.next(10).kind);
            TavimClosedException lost = assertThrows(TavimClosedException.class, () -> device.send(new byte[] {1}));
            assertEquals(TavimException.CLOSED, lost.code());
            assertEquals(device.error(), lost.getMessage());
            device.close();
            assertThrows(TavimClosedException.class, () -> device.send(new byte[] {1}));
        }
    }

    @Test
    void aLambdaNeedsOneCatch() throws Exception {
        try (LoopbackPeer peer = new LoopbackPeer(); TavimDevice device = TavimDevice.open(ip(peer), null)) {
            peer.accept();
            List<String> caught = new ArrayList<>();
            Runnable ask = () -> {
                try {
                    device.request(1, 3, null, Duration.ofMillis(100));
                } catch (IOException | InterruptedException e) {
                    caught.add(e.getClass().getSimpleName());
                }
            };
            ask.run();
            assertEquals(List.of("TavimTimeoutException"), caught);
        }
    }

    @Test
    void eachOptionMemberReachesTheLibrary() throws Exception {
        // Each member out of range: the library's refusal names that member.
        Object[][] cases = {
            {Member.FLAGS, 64, "unknown flag (64)"},
            {Member.CONNECT_TIMEOUT_MS, 0, "connect_timeout_ms is 0"},
            {Member.SEND_TIMEOUT_MS, 600001, "send_timeout_ms is 600001"},
            {Member.IDLE_MS, 0, "idle_ms is 0"},
            {Member.QUEUE_DELIVERIES, 0, "queue_deliveries is 0"},
            {Member.QUEUE_BYTES, -1, "queue_bytes is -1"},
            {Member.RECONNECT_MAX_MS, 99, "reconnect_max_ms is 99"},
            {Member.KEEPALIVE_MS, 999, "keepalive_ms is 999"},
            {Member.SPIN_US, 10001, "spin_us is 10001"},
        };
        assertEquals(Member.values().length, cases.length, "a case per member");
        try (LoopbackPeer peer = new LoopbackPeer()) {
            for (Object[] c : cases) {
                TavimOpenOptions options = new TavimOpenOptions().set((Member) c[0], (Integer) c[1]);
                TavimException e = assertThrows(TavimException.class, () -> TavimDevice.open(ip(peer), null, options));
                assertEquals(TavimException.ARGUMENT, e.code(), e.toString());
                assertTrue(e.getMessage().contains((String) c[2]), e.getMessage());
            }
        }
    }

    @Test
    void connectLimitComesFromTheOptions() throws Exception {
        // A backlog that answers no connect: the option's 200 ms end the open, thrown by the bridge.
        try (ServerSocket full = new ServerSocket(0, 1, InetAddress.getByName("127.0.0.1"))) {
            List<SocketChannel> fillers = new ArrayList<>();
            try {
                for (int i = 0; i < 3; ++i) {
                    SocketChannel filler = SocketChannel.open();
                    filler.configureBlocking(false);
                    filler.connect(new InetSocketAddress("127.0.0.1", full.getLocalPort()));
                    fillers.add(filler);
                }
                TavimOpenOptions options = new TavimOpenOptions().set(Member.CONNECT_TIMEOUT_MS, 200);
                TavimTimeoutException e = assertThrows(
                    TavimTimeoutException.class,
                    () -> TavimDevice.open("IP://127.0.0.1:" + full.getLocalPort(), null, options));
                assertEquals(TavimException.TIMEOUT, e.code());
            } finally {
                for (SocketChannel filler : fillers) filler.close();
            }
        }
    }

    @Test
    void inlineDevicesDeliverAndValuesInRangeOpen() throws Exception {
        DeviceRecorder recorder = new DeviceRecorder();
        TavimOpenOptions options = new TavimOpenOptions()
                                       .set(Member.FLAGS, TavimOpenOptions.INLINE)
                                       .set(Member.IDLE_MS, 50)
                                       .set(Member.QUEUE_DELIVERIES, 8)
                                       .set(Member.QUEUE_BYTES, 4096)
                                       .set(Member.SEND_TIMEOUT_MS, 2000)
                                       .set(Member.SPIN_US, 0);
        assertTrue(options.isSet(Member.IDLE_MS) && options.get(Member.IDLE_MS) == 50);
        assertFalse(options.reset(Member.IDLE_MS).isSet(Member.IDLE_MS));
        try (LoopbackPeer peer = new LoopbackPeer(); TavimDevice device = TavimDevice.open(ip(peer), recorder, options)) {
            peer.accept();
            byte[] note = DeviceTest.notification(7);
            peer.send(note);
            Call first = recorder.next(10);
            assertEquals(Kind.DATA, first.kind);
            assertArrayEquals(note, first.data);
        }
    }

    @Test
    void theJarNamesItsModule() throws Exception {
        try (JarFile jar = new JarFile(System.getProperty("tavimj.jar"))) {
            assertEquals("com.brovik.tavimlib", jar.getManifest().getMainAttributes().getValue("Automatic-Module-Name"));
        }
    }
}
