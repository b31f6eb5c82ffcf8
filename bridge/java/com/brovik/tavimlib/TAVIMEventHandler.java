package com.brovik.tavimlib;

/**
 * Receives the device events; give one to {@link TAVIM#TAVIMJ_setEventHandler}.
 *
 * <p>Threads: device lists arrive on the thread that asked for them, state
 * changes on the thread that opened or closed (on a library thread when the
 * link is lost), received data on a library thread made for each delivery.
 * Deliveries of a TCP/IP device may run at the same time. An exception thrown
 * here is reported on the debug output and dropped.
 */
public interface TAVIMEventHandler {
    /**
     * A device list. Each entry is four fields (reserved, always empty; serial
     * number; address; product ID) separated by "," and closed by ";", so a
     * serial port COM3 reads ",COM3,Serial://PORT=COM3,COM3;". A missing field
     * is empty.
     *
     * @param type the type asked for, TAVIM.CONNECTION_USB or TAVIM.CONNECTION_SERIAL
     * @param count the number of entries
     * @param list the entries
     */
    void onDeviceListJ(int type, int count, String list);

    /**
     * A new connection state.
     *
     * @param state one of the TAVIM.STATE_ values
     */
    void onDeviceConnectionStateChangedJ(int state);

    /**
     * Received bytes as hex text.
     *
     * @param hexText the bytes as upper-case hex text, two digits per byte
     */
    void onDeviceDataStringJ(String hexText);
}
