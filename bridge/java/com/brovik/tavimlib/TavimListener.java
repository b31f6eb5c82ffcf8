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
     * Once, when the link ends other than by {@code close}. code is
     * {@link TavimException#CLOSED}; reason says why, as
     * {@link TavimDevice#error} does: over TCP/IP the peer closed or reset
     * the connection or a send timed out ("IP://127.0.0.1:26000: the peer
     * closed the connection"), over USB the device was pulled, on a serial
     * port the line hung up or the port was removed, within a second ("a
     * quiet line is no loss"). Deliveries that came before the loss are
     * handed over first; sends then throw CLOSED with the reason as message,
     * and the device is still to be closed. The default calls
     * {@link #onLost(TavimDevice, int)}.
     *
     * @param device the device whose link ended
     * @param code {@link TavimException#CLOSED}
     * @param reason why the link ended, as {@link TavimDevice#error} gives it
     */
    default void onLost(TavimDevice device, int code, String reason) {
        onLost(device, code);
    }

    /**
     * The loss without its reason; called by the default of the method above.
     *
     * @param device the device whose link ended
     * @param code {@link TavimException#CLOSED}
     */
    default void onLost(TavimDevice device, int code) {}

    /**
     * A device opened with {@link TavimOpenOptions#RECONNECT} is back: the
     * library opened its address again after a loss. Once per recovery,
     * after {@link #onLost(TavimDevice, int, String)} of that loss and before
     * any delivery from the new link; sends and requests work again.
     * {@link TavimDevice#error} still gives the loss's reason.
     *
     * @param device the device whose link is back
     */
    default void onRestored(TavimDevice device) {}
}
