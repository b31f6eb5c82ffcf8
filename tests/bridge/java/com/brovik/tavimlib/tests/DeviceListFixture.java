package com.brovik.tavimlib.tests;

/**
 * Device lists handed to the bridge as libTAVIM would hand them, from the
 * test-only library named by the property tavimj.fixture (preloaded into the
 * test JVM so that it sees the bridge's callback registration).
 */
final class DeviceListFixture {
    static {
        System.load(System.getProperty("tavimj.fixture"));
    }

    private DeviceListFixture() {}

    /**
     * Calls the bridge's device-list callback times times with type, count and
     * entries of four fields each (null for an absent field), as raw bytes.
     * False when the bridge has not registered its callback.
     */
    static native boolean deliver(int type, int count, byte[][] fields, int times);
}
