package com.brovik.tavimlib;

/**
 * What a {@link TavimDevice} tells its host. Every method has a default that
 * does nothing, so a listener overrides only what it needs.
 *
 * <p>Threads: all calls for one device come on that device's own delivery
 * thread (never the host's, never one shared with another device), one at a
 * time and in the order the bytes arrived; a slow listener holds up only its
 * own device. A listener may call any method of the device, {@code close}
 * included; it must not call {@link TavimDevice#request} (which waits for a
 * delivery that only this thread could make). An exception a method throws
 * is reported on the debug output ({@code TAVIM_DEBUG=1}) and the next event
 * still comes.
 */
public interface TavimListener {
    /**
     * One delivery of received bytes: a TCP/IP message, a serial frame's
     * payload, an input report or a joined USB block series. The array is the
     * listener's to keep.
     *
     * @param device the device that received the bytes
     * @param data the bytes
     */
    default void onData(TavimDevice device, byte[] data) {}

    /**
     * After onData, the same delivery when it is a TAVIM message (it begins with C0).
     *
     * @param device the device that received the message
     * @param message the delivery, parsed
     */
    default void onMessage(TavimDevice device, TavimMessage message) {}

    /**
     * Once, when the link ends other than by {@code close}: the peer went
     * away, the device was pulled, a send timed out. code is
     * {@link TavimException#CLOSED}. Deliveries that came before the loss are
     * handed over first; sends fail afterwards and the device is still to be
     * closed.
     *
     * @param device the device whose link ended
     * @param code {@link TavimException#CLOSED}
     */
    default void onLost(TavimDevice device, int code) {}
}
