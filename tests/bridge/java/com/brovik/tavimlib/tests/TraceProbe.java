package com.brovik.tavimlib.tests;

import com.brovik.tavimlib.TAVIM;
import com.brovik.tavimlib.TavimDevice;
import com.brovik.tavimlib.TavimListener;
import com.brovik.tavimlib.TavimMessage;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * Makes the bridge write each of its trace lines and describe a missing
 * method and a thrown exception (of a handler and of a TavimListener); check_trace.cmake reads the debug output.
 */
public final class TraceProbe {
    /** Lacks onDeviceListJ; its state method throws. */
    public static final class Handler {
        final CountDownLatch data = new CountDownLatch(1);

        public void onDeviceConnectionStateChangedJ(int state) {
            throw new IllegalStateException("probe state " + state);
        }

        public void onDeviceDataStringJ(String hexText) {
            data.countDown();
        }
    }

    public static void main(String[] args) throws Exception {
        TAVIM.TAVIMJ_requestDeviceList(7);
        Handler handler = new Handler();
        TAVIM.TAVIMJ_setEventHandler(handler);
        if (!DeviceListFixture.deliver(2, 0, new byte[0][], 1)) throw new AssertionError("no device-list callback");
        try (LoopbackPeer peer = new LoopbackPeer()) {
            TAVIM.TAVIMJ_setConnectionType(TAVIM.CONNECTION_TCPIP);
            TAVIM.TAVIMJ_setAddress(peer.address());
            TAVIM.TAVIMJ_openDevice();
            if (!TAVIM.TAVIMJ_isDeviceConnected()) throw new AssertionError("open failed");
            peer.accept();
            peer.send(BridgeTest.message((byte) 1));
            if (!handler.data.await(10, TimeUnit.SECONDS)) throw new AssertionError("no data");
            TAVIM.TAVIMJ_closeDevice();
        }
        // A TavimDevice whose listener throws: described, and the message
        // of the same delivery still comes.
        CountDownLatch message = new CountDownLatch(1);
        try (LoopbackPeer peer = new LoopbackPeer();
             TavimDevice device = TavimDevice.open("IP://" + peer.address(), new TavimListener() {
                 @Override
                 public void onData(TavimDevice d, byte[] data) {
                     throw new IllegalStateException("probe listener");
                 }

                 @Override
                 public void onMessage(TavimDevice d, TavimMessage m) {
                     message.countDown();
                 }
             })) {
            peer.accept();
            peer.send(BridgeTest.message((byte) 2));
            if (!message.await(10, TimeUnit.SECONDS)) throw new AssertionError("no message after the throw");
        }
    }
}
