package com.brovik.tavimlib;

import java.util.Arrays;
import java.util.Objects;

/**
 * How {@link TavimDevice#open(String, TavimListener, TavimOpenOptions)} opens
 * a device beyond its address: the members of the library's open options.
 * A member not set keeps the library's default. The library checks each
 * value's range when the device opens and names the member it refuses
 * (TavimException ARGUMENT).
 *
 * <pre>
 * TavimOpenOptions options = new TavimOpenOptions()
 *     .set(TavimOpenOptions.Member.IDLE_MS, 50)
 *     .set(TavimOpenOptions.Member.CONNECT_TIMEOUT_MS, 500);
 * </pre>
 *
 * <p>Not thread-safe while it is being set; the open reads it once.
 */
public final class TavimOpenOptions {
    /** A flag of {@link Member#FLAGS}: the listener runs on the transport's reader thread, without a hand-off. */
    public static final int INLINE = 1;

    /**
     * A flag of {@link Member#FLAGS}: after a loss the library opens the
     * address again by itself (backoff up to {@link Member#RECONNECT_MAX_MS})
     * until it is back or the device is closed; the listener hears
     * {@link TavimListener#onLost(TavimDevice, int, String)}, then
     * {@link TavimListener#onRestored}.
     */
    public static final int RECONNECT = 2;

    /** The members, in the order of the library's struct (the bridge passes them in this order). */
    public enum Member {
        /** Flags: 0, or {@link TavimOpenOptions#INLINE} and {@link TavimOpenOptions#RECONNECT} in any combination (default 0). */
        FLAGS,
        /** TCP/IP: the connect's limit in ms, 1 to 600000 (default 2000). */
        CONNECT_TIMEOUT_MS,
        /** A send that makes no progress this many ms fails with TIMEOUT, 1 to 600000 (default 5000). */
        SEND_TIMEOUT_MS,
        /** TCP/IP framing: the idle time in ms after which a message without payload is whole, 1 to 600000 (default 500). */
        IDLE_MS,
        /** The delivery queue's bound in deliveries, 1 to 1048576 (default 1024). */
        QUEUE_DELIVERIES,
        /** The delivery queue's bound in bytes, 1 to 1073741824 (default 4 MiB). */
        QUEUE_BYTES,
        /** With the library's reconnect flag: the longest wait in ms between two tries, 100 to 600000 (default 2000). */
        RECONNECT_MAX_MS,
        /** TCP/IP: a peer gone without a word is lost within this many ms + 3 s; 0 off, else 1000 to 600000 (default 15000). */
        KEEPALIVE_MS,
        /** How long a wait for a delivery polls before it sleeps, in microseconds, 0 to 10000 (default 500); 0 never polls. */
        SPIN_US,
    }

    // What the bridge reads as "not set": the library's default stays.
    private static final int DEFAULT = Integer.MIN_VALUE;

    private final int[] values = new int[Member.values().length];

    /** Options with every member at the library's default. */
    public TavimOpenOptions() {
        Arrays.fill(values, DEFAULT);
    }

    /**
     * Sets a member.
     *
     * @param member the member
     * @param value its value (the library checks the range)
     * @return these options, for the next call
     */
    public TavimOpenOptions set(Member member, int value) {
        values[Objects.requireNonNull(member, "member").ordinal()] = value;
        return this;
    }

    /**
     * Gives a member back to the library's default.
     *
     * @param member the member
     * @return these options, for the next call
     */
    public TavimOpenOptions reset(Member member) {
        values[Objects.requireNonNull(member, "member").ordinal()] = DEFAULT;
        return this;
    }

    /**
     * Whether a member is set.
     *
     * @param member the member
     * @return true once {@link #set} gave it a value
     */
    public boolean isSet(Member member) {
        return values[Objects.requireNonNull(member, "member").ordinal()] != DEFAULT;
    }

    /**
     * A member's value.
     *
     * @param member the member
     * @return the value set, or {@link Integer#MIN_VALUE} when it is not set
     */
    public int get(Member member) {
        return values[Objects.requireNonNull(member, "member").ordinal()];
    }

    // The values in Member order, for the bridge.
    int[] members() {
        return values.clone();
    }
}
