package com.brovik.tavimlib;

import java.time.Duration;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Objects;

/**
 * One open device of the handle interface: any number may be open at once,
 * on any transports, beside the device of the static class {@link TAVIM}.
 *
 * <pre>
 * try (TavimDevice device = TavimDevice.open("IP://127.0.0.1:26000", new TavimListener() {
 *         public void onMessage(TavimDevice d, TavimMessage m) { System.out.println(m); }
 *     })) {
 *     TavimMessage response = device.request(1, 0x10, new byte[] {1, 2}, Duration.ofSeconds(5));
 * }
 * </pre>
 *
 * <p>Failures throw {@link TavimException} with the library's code and text.
 * Received data goes to the listener on the device's own thread, in arrival
 * order (see {@link TavimListener}). Every method may be called from any
 * thread and from inside the listener, except {@link #request}, which waits
 * for a delivery and so must not run on the device's delivery thread. A link
 * that ends other than by {@link #close} (a TCP/IP peer that closed or reset
 * it or took nothing for 5 s, a USB device pulled, a serial line that hung
 * up or a port removed) is reported once to the listener with its reason,
 * which {@link #error} keeps; calls then throw CLOSED with it as message.
 * A device opened with {@link TavimOpenOptions#RECONNECT} is opened again by
 * the library after a loss; {@link TavimListener#onRestored} tells when it is
 * back, and sends and requests work again from then on.
 */
public final class TavimDevice implements AutoCloseable {
    static {
        NativeLibraries.load();
    }

    private static final TavimListener NO_LISTENER = new TavimListener() {};

    private final TavimListener listener;
    // The native state; freed by nativeClose, after which no native call may
    // use it. calls counts the native calls under way on other threads, so
    // close ends them (nativeShutdown, which keeps the state) and waits for
    // them before it frees the state.
    private final long handle;
    private final Object lock = new Object();
    private boolean opened;
    private boolean closing;
    private boolean lost;
    private String lossReason = "";  // guarded by lock
    private int calls;
    private volatile String address;
    private volatile Thread deliveryThread;

    private TavimDevice(String address, TavimListener listener) {
        this.address = address;
        this.listener = listener == null ? NO_LISTENER : listener;
        this.handle = nativeCreate(this);
    }

    /**
     * Opens the device at address and returns it open. The addresses are
     * those of {@link TAVIM#TAVIMJ_setAddress}: "USB://...", "IP://a.b.c.d:port",
     * "Serial://PORT=...,..." or whatever a connection module accepts.
     * Opening takes as long as the transport needs (TCP/IP: up to 2 s to
     * connect, then 100 ms watching the link). Data the device sends at once
     * reaches the listener, possibly before this returns. listener may be
     * null when only {@link #request} is used.
     *
     * @param address the device's address
     * @param listener what the device tells, or null
     * @return the open device; close it with {@link #close}
     * @throws TavimException NO_TRANSPORT, NOT_FOUND, BUSY, ACCESS, SETTINGS,
     *     REFUSED, TIMEOUT, MEMORY, with the cause in the message
     */
    public static TavimDevice open(String address, TavimListener listener) throws TavimException {
        return open(address, listener, null);
    }

    /**
     * Opens the device at address with options, as {@link #open(String, TavimListener)} does.
     *
     * @param address the device's address
     * @param listener what the device tells, or null
     * @param options the open's options (connect and send limits, framing
     *     idle time, queue bounds, flags), or null for the defaults
     * @return the open device; close it with {@link #close}
     * @throws TavimException ARGUMENT for an option out of its range (the
     *     message names it), else as {@link #open(String, TavimListener)}
     */
    public static TavimDevice open(String address, TavimListener listener, TavimOpenOptions options)
        throws TavimException {
        Objects.requireNonNull(address, "address");
        final int[] members = options == null ? null : options.members();
        final TavimDevice device = new TavimDevice(address, listener);
        try {
            nativeOpen(device.handle, address, members);
        } catch (TavimException | RuntimeException | Error e) {
            synchronized (device.lock) {
                device.closing = true;
            }
            nativeClose(device.handle);
            throw e;
        }
        device.address = nativeAddress(device.handle);
        final boolean closeNow;
        synchronized (device.lock) {
            device.opened = true;
            closeNow = device.closing;  // the listener closed it while it opened
        }
        if (closeNow) device.finishClose();
        return device;
    }

    /**
     * The attached devices of a type: TAVIM.CONNECTION_USB (the supported HID
     * devices this process can open now) or TAVIM.CONNECTION_SERIAL (the
     * serial ports). An unmodifiable list, empty when there are none.
     *
     * @param type TAVIM.CONNECTION_USB or TAVIM.CONNECTION_SERIAL
     * @return the devices found, in the order found
     * @throws TavimException ARGUMENT for another type, MEMORY
     */
    public static List<TavimDeviceInfo> list(int type) throws TavimException {
        return Collections.unmodifiableList(Arrays.asList(nativeList(type)));
    }

    /**
     * The address the device was opened with.
     *
     * @return that address, or for "USB://" and the like the address of the device found
     */
    public String address() {
        return address;
    }

    /**
     * The device's counters since it was opened.
     *
     * @return the counters as they are now
     * @throws TavimException CLOSED once the device is closed
     */
    public TavimDeviceStats stats() throws TavimException {
        final long h = enter();
        try {
            return new TavimDeviceStats(nativeStats(h));
        } finally {
            leave();
        }
    }

    /**
     * Sends bytes as they are.
     *
     * @param bytes the bytes
     * @throws TavimException CLOSED (closed, or the link is lost: the message
     *     says why), TIMEOUT (nothing taken for 5 s; over TCP/IP the link is
     *     ended then),
     *     TOO_LARGE (more than a USB report holds), SEND
     */
    public void send(byte[] bytes) throws TavimException {
        Objects.requireNonNull(bytes, "bytes");
        final long h = enter();
        try {
            nativeSend(h, bytes);
        } finally {
            leave();
        }
    }

    /**
     * Sends hex text as bytes: two hex digits (either case) per byte, no
     * separators. An odd count or any other character is ARGUMENT, and
     * nothing is sent. Otherwise as {@link #send}.
     *
     * @param hex the bytes as hex text
     * @throws TavimException ARGUMENT for text that is not hex pairs, else as {@link #send}
     */
    public void sendHex(String hex) throws TavimException {
        Objects.requireNonNull(hex, "hex");
        final long h = enter();
        try {
            nativeSendHex(h, hex);
        } finally {
            leave();
        }
    }

    /**
     * Sends the message's bytes, as {@link #send}.
     *
     * @param message the message
     * @throws TavimException as {@link #send}
     */
    public void sendMessage(TavimMessage message) throws TavimException {
        Objects.requireNonNull(message, "message");
        final long h = enter();
        try {
            nativeSend(h, message.rawBytes());
        } finally {
            leave();
        }
    }

    /**
     * Sends a request (type 1, c1, c2, a C4 payload; null or empty for none)
     * and waits for its response: the first response (type 2) with the same
     * C1 and C2 that arrives after it (the library's tavim_request). The
     * response reaches the listener too, as every message does. With several
     * requests of the same C1 and C2 waiting at once (from several threads),
     * a response goes to the one that has waited longest. A {@link #close}
     * on another thread ends the wait at once.
     *
     * @param c1 the request's C1
     * @param c2 the request's C2
     * @param payload the request's payload; null or empty for none
     * @param timeout how long to wait for the response (at most about 24 days)
     * @return the response
     * @throws InterruptedException when the thread is interrupted before the
     *     request is sent (the wait itself is ended by close or the time-out)
     * @throws TavimTimeoutException when no response came within timeout
     * @throws TavimClosedException when the device is closed or the link is
     *     lost before the response came
     * @throws TavimException what else {@link #send} throws; every one of
     *     these is an {@link java.io.IOException}, so
     *     {@code catch (IOException | InterruptedException e)} takes them all
     * @throws IllegalStateException when called on the device's delivery
     *     thread (from inside the listener), where no response could arrive
     */
    public TavimMessage request(int c1, int c2, byte[] payload, Duration timeout)
        throws TavimTimeoutException, TavimClosedException, TavimException, InterruptedException {
        Objects.requireNonNull(timeout, "timeout");
        if (Thread.currentThread() == deliveryThread) {
            throw new IllegalStateException("request from inside the listener of " + address
                                            + " would wait for the thread it blocks");
        }
        if (Thread.interrupted()) throw new InterruptedException("request to " + address);
        final TavimMessage message = TavimMessage.request(c1, c2, payload);
        final long millis = timeout.isNegative() ? 0 : Math.min(Integer.MAX_VALUE, timeout.plusNanos(999_999).toMillis());
        synchronized (lock) {
            if (!closing && lost) throw lostException();
        }
        final long h = enter();
        try {
            return nativeRequest(h, message.rawBytes(), c1, c2, (int) millis);
        } finally {
            leave();
        }
    }

    /**
     * Closes the device. A blocked send on another thread is ended first (it
     * throws CLOSED), requests still waiting throw CLOSED. Once close returns
     * no listener call runs or starts; a delivery in progress on the
     * device's thread finishes first, so the host must not hold a lock its
     * listener takes while it closes. From inside the listener the close
     * completes too and no further call follows. Closing again does nothing.
     */
    @Override
    public void close() {
        synchronized (lock) {
            if (closing) return;
            closing = true;
            if (!opened) return;  // inside the listener while open runs: open finishes the close
        }
        finishClose();
    }

    private void finishClose() {
        // Ends the sends, requests and deliveries under way but keeps the
        // native state, which a call that has just passed enter() may still
        // reach (it fails with CLOSED); the calls are counted and waited for
        // before the state is freed.
        nativeShutdown(handle);
        synchronized (lock) {
            boolean interrupted = false;
            while (calls > 0) {
                try {
                    lock.wait();
                } catch (InterruptedException e) {
                    interrupted = true;
                }
            }
            if (interrupted) Thread.currentThread().interrupt();
        }
        nativeClose(handle);
    }

    private long enter() throws TavimException {
        synchronized (lock) {
            if (closing) throw closedException();
            ++calls;
            return handle;
        }
    }

    private void leave() {
        synchronized (lock) {
            if (--calls == 0) lock.notifyAll();
        }
    }

    private TavimClosedException closedException() {
        return new TavimClosedException(address + ": the device is closed");
    }

    private TavimClosedException lostException() {
        synchronized (lock) {
            return new TavimClosedException(lossReason.isEmpty() ? address + ": the link is lost" : lossReason);
        }
    }

    /**
     * Why the link ended (the library's tavim_device_error): "" while it is
     * up; set before {@link TavimListener#onLost(TavimDevice, int, String)} is called and never changed
     * after, also once the device is closed (with {@link TavimOpenOptions#RECONNECT}: the last
     * loss's, also once the link is back).
     *
     * @return the reason the link ended, or "" while it is up
     */
    public String error() {
        synchronized (lock) {
            return lossReason;
        }
    }

    private boolean delivering() {
        deliveryThread = Thread.currentThread();
        synchronized (lock) {
            return !closing;
        }
    }

    // The native side calls these on the device's delivery thread. What the
    // listener throws goes back to it, which reports it on the debug output.

    @SuppressWarnings("unused")
    private void deliverData(byte[] data) {
        if (delivering()) listener.onData(this, data);
    }

    @SuppressWarnings("unused")
    private void deliverMessage(TavimMessage message) {
        if (delivering()) listener.onMessage(this, message);
    }

    @SuppressWarnings("unused")
    private void deliverLost(int code, String reason) {
        deliveryThread = Thread.currentThread();
        final boolean report;
        synchronized (lock) {
            lost = true;
            lossReason = reason;
            report = !closing;
        }
        if (report) listener.onLost(this, code, reason);
    }

    @SuppressWarnings("unused")
    private void deliverRestored() {
        deliveryThread = Thread.currentThread();
        final boolean report;
        synchronized (lock) {
            lost = false;  // sends and requests go out again
            report = !closing;
        }
        if (report) listener.onRestored(this);
    }

    private static native long nativeCreate(TavimDevice self);

    private static native void nativeOpen(long handle, String address, int[] members) throws TavimException;

    private static native String nativeAddress(long handle);

    private static native long[] nativeStats(long handle) throws TavimException;

    private static native void nativeSend(long handle, byte[] bytes) throws TavimException;

    private static native void nativeSendHex(long handle, String hex) throws TavimException;

    private static native TavimMessage nativeRequest(long handle, byte[] request, int c1, int c2, int timeoutMs)
        throws TavimException;

    private static native void nativeShutdown(long handle);

    private static native void nativeClose(long handle);

    private static native TavimDeviceInfo[] nativeList(int type) throws TavimException;
}
