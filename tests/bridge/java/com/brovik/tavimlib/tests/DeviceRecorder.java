package com.brovik.tavimlib.tests;

import com.brovik.tavimlib.TavimDevice;
import com.brovik.tavimlib.TavimListener;
import com.brovik.tavimlib.TavimMessage;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/** A TavimListener that keeps every call with its device and thread. */
class DeviceRecorder implements TavimListener {
    enum Kind { DATA, MESSAGE, LOST, RESTORED }

    static final class Call {
        final Kind kind;
        final TavimDevice device;
        final byte[] data;
        final TavimMessage message;
        final int code;
        final String reason;  // LOST: why the link ended
        final Thread thread = Thread.currentThread();

        Call(Kind kind, TavimDevice device, byte[] data, TavimMessage message, int code) {
            this(kind, device, data, message, code, "");
        }

        Call(Kind kind, TavimDevice device, byte[] data, TavimMessage message, int code, String reason) {
            this.kind = kind;
            this.device = device;
            this.data = data;
            this.message = message;
            this.code = code;
            this.reason = reason;
        }

        @Override
        public String toString() {
            return kind + (message != null ? " " + message : "") + (kind == Kind.LOST ? " " + code : "");
        }
    }

    final LinkedBlockingQueue<Call> calls = new LinkedBlockingQueue<>();

    @Override
    public void onData(TavimDevice device, byte[] data) {
        calls.add(new Call(Kind.DATA, device, data, null, 0));
    }

    @Override
    public void onMessage(TavimDevice device, TavimMessage message) {
        calls.add(new Call(Kind.MESSAGE, device, null, message, 0));
    }

    @Override
    public void onLost(TavimDevice device, int code, String reason) {
        calls.add(new Call(Kind.LOST, device, null, null, code, reason));
    }

    @Override
    public void onRestored(TavimDevice device) {
        calls.add(new Call(Kind.RESTORED, device, null, null, 0));
    }

    /** The next call, waiting at most seconds; fails when none comes. */
    Call next(long seconds) throws InterruptedException {
        Call c = calls.poll(seconds, TimeUnit.SECONDS);
        if (c == null) throw new AssertionError("no listener call within " + seconds + " s");
        return c;
    }

    /** The next n calls, each within seconds. */
    List<Call> next(int n, long seconds) throws InterruptedException {
        List<Call> out = new ArrayList<>();
        for (int i = 0; i < n; ++i) out.add(next(seconds));
        return out;
    }
}
