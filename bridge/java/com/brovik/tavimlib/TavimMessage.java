package com.brovik.tavimlib;

import java.util.Arrays;
import java.util.Objects;

/**
 * A TAVIM message (a flat sequence of BER-TLV elements: C0 type, C1, C2, C3
 * for responses and notifications, then one payload element), as an
 * immutable value. Messages are built and parsed by the device library's own
 * codec, so they read exactly as the library and the devices read them.
 */
public final class TavimMessage {
    static {
        NativeLibraries.load();
    }

    /** Message type (element C0) sent by the host. Other numbers may be built and parsed. */
    public static final int REQUEST = 1;
    /** Message type sent by the device: the answer to a request. */
    public static final int RESPONSE = 2;
    /** Message type sent by the device unasked. */
    public static final int NOTIFICATION = 3;

    /** Payload tag the parser knows: a primitive payload. */
    public static final int TAG_PAYLOAD = 0xC4;
    /** Payload tag the parser knows: a constructed payload, whose whole contents become the payload. */
    public static final int TAG_CONSTRUCTED_PAYLOAD = 0xE0;

    private final int type;
    private final int c1;
    private final int c2;
    private final int c3;
    private final int tag;
    private final byte[] payload;
    private final byte[] raw;

    /** The arrays become the message's own: the native side makes them fresh. */
    TavimMessage(int type, int c1, int c2, int c3, int tag, byte[] payload, byte[] raw) {
        this.type = type;
        this.c1 = c1;
        this.c2 = c2;
        this.c3 = c3;
        this.tag = tag;
        this.payload = payload;
        this.raw = raw;
    }

    /**
     * Parses bytes (received ones, say); never fails on content. The numbers
     * come from the first C0, C1, C2 and C3 elements, the payload from the
     * first C4 element, or when that is missing or empty from the first E0
     * element. A number above 2147483647 stops the parse there (no payload,
     * no bytes). Missing numbers are 0.
     *
     * @param bytes the message's bytes
     * @return the message they hold
     */
    public static TavimMessage parse(byte[] bytes) {
        return nativeParse(Objects.requireNonNull(bytes, "bytes"));
    }

    /**
     * Builds a message. The payload element (tag, normally TAG_PAYLOAD) is
     * written only for a payload of at least one byte; types 2 and 3 also get
     * the element C3 01 00. Numbers are written as their minimal big-endian
     * bytes, 00 for zero and negative numbers.
     *
     * @param type the value of C0
     * @param c1 the value of C1
     * @param c2 the value of C2
     * @param tag the payload element's tag
     * @param payload the payload; null or empty for none
     * @return the message
     */
    public static TavimMessage create(int type, int c1, int c2, int tag, byte[] payload) {
        return nativeCreate(type, c1, c2, tag, payload);
    }

    /**
     * A request (type 1) with a C4 payload.
     *
     * @param c1 the value of C1
     * @param c2 the value of C2
     * @param payload the payload; null or empty for none
     * @return the message
     */
    public static TavimMessage request(int c1, int c2, byte[] payload) {
        return create(REQUEST, c1, c2, TAG_PAYLOAD, payload);
    }

    /**
     * The message type.
     *
     * @return the value of C0: REQUEST, RESPONSE, NOTIFICATION or another number
     */
    public int type() { return type; }

    /**
     * The first header number.
     *
     * @return the value of C1
     */
    public int c1() { return c1; }

    /**
     * The second header number.
     *
     * @return the value of C2
     */
    public int c2() { return c2; }

    /**
     * The third header number.
     *
     * @return the value of C3; 0 when the message has no C3 element
     */
    public int c3() { return c3; }

    /**
     * The payload element's tag number.
     *
     * @return 0xC4 unless the payload came from E0 or was built so
     */
    public int tag() { return tag; }

    /**
     * The payload.
     *
     * @return a copy of the payload; empty when there is none
     */
    public byte[] payload() {
        return payload.clone();
    }

    /**
     * The whole message as bytes.
     *
     * @return a copy of the bytes, as they go out or came in
     */
    public byte[] toBytes() {
        return raw.clone();
    }

    /** The bytes themselves, for sending without a copy. */
    byte[] rawBytes() {
        return raw;
    }

    @Override
    public boolean equals(Object other) {
        if (!(other instanceof TavimMessage)) return false;
        final TavimMessage m = (TavimMessage) other;
        return type == m.type && c1 == m.c1 && c2 == m.c2 && c3 == m.c3 && tag == m.tag
            && Arrays.equals(payload, m.payload) && Arrays.equals(raw, m.raw);
    }

    @Override
    public int hashCode() {
        return Objects.hash(type, c1, c2, c3, tag, Arrays.hashCode(payload), Arrays.hashCode(raw));
    }

    @Override
    public String toString() {
        final StringBuilder s = new StringBuilder();
        s.append("TavimMessage(type ").append(type).append(", C1 ").append(c1).append(", C2 ").append(c2)
            .append(", C3 ").append(c3).append(", tag ").append(Integer.toHexString(tag).toUpperCase())
            .append(", payload ");
        for (byte b : payload) s.append(String.format("%02X", b & 0xFF));
        return s.append(")").toString();
    }

    private static native TavimMessage nativeParse(byte[] bytes);

    private static native TavimMessage nativeCreate(int type, int c1, int c2, int tag, byte[] payload);
}
