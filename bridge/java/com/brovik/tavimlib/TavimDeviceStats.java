package com.brovik.tavimlib;

/**
 * A device's counters since it was opened, as {@link TavimDevice#stats()}
 * read them (struct tavim_device_stats of the handle interface).
 */
public final class TavimDeviceStats {
    /** Deliveries received. */
    public final long messagesIn;
    /** Sends handed to the transport (a block series counts its blocks). */
    public final long messagesOut;
    /** Bytes of those deliveries. */
    public final long bytesIn;
    /** Bytes of those sends. */
    public final long bytesOut;
    /** Bytes the framing discarded while finding the next message or frame. */
    public final long droppedBytes;
    /** Messages discarded: cut by the idle rule, oversized. */
    public final long droppedMessages;
    /** Serial frames that failed their CRC. */
    public final long crcErrors;
    /** The most deliveries that waited at once. */
    public final long queuePeak;
    /** Times the link was opened again by itself. */
    public final long reconnects;

    TavimDeviceStats(long[] v) {
        messagesIn = v[0];
        messagesOut = v[1];
        bytesIn = v[2];
        bytesOut = v[3];
        droppedBytes = v[4];
        droppedMessages = v[5];
        crcErrors = v[6];
        queuePeak = v[7];
        reconnects = v[8];
    }

    @Override
    public String toString() {
        return "messagesIn=" + messagesIn + " messagesOut=" + messagesOut + " bytesIn=" + bytesIn
                + " bytesOut=" + bytesOut + " droppedBytes=" + droppedBytes + " droppedMessages=" + droppedMessages
                + " crcErrors=" + crcErrors + " queuePeak=" + queuePeak + " reconnects=" + reconnects;
    }
}
