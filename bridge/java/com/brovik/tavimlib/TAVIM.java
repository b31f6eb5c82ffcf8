package com.brovik.tavimlib;

/**
 * The TAVIM device library for Java.
 *
 * <p>The library drives one device per process, so every method is static and
 * the class has no instances. Typical use: set a handler with
 * {@link #TAVIMJ_setEventHandler}, set the connection type and the address (or
 * ask for the device list first), open, send hex text, and close.
 *
 * <p>The native part is the library TAVIMJ (libTAVIMJ.so, TAVIMJ.dll), which
 * needs the device library TAVIM beside it. Loading this class loads both:
 * from the folder the system property {@code tavim.library.path} names when
 * it is set, else from {@code java.library.path}, else the copies the jar
 * carries for the running platform, extracted into a private folder of the
 * user. When none of them loads, the {@link UnsatisfiedLinkError} names the
 * platform, each place tried and why it failed.
 *
 * <p>For any number of devices at once, see {@link TavimDevice}.
 *
 * <p>The methods may be called from any thread, one call at a time.
 */
public final class TAVIM {
    static {
        NativeLibraries.load();
    }

    private TAVIM() {}

    /** Connection types and device-list types. */
    public static final int CONNECTION_USB = 0;
    public static final int CONNECTION_TCPIP = 1;
    public static final int CONNECTION_SERIAL = 2;

    /** Connection states as the handler receives them (2 is never used). */
    public static final int STATE_DISCONNECTED = 0;
    public static final int STATE_CONNECTING = 1;
    public static final int STATE_CONNECTED = 3;
    public static final int STATE_DISCONNECTING = 4;

    /** Results of {@link #TAVIMJ_sendDataString}. */
    public static final long SEND_OK = 0;
    public static final long SEND_NO_DEVICE = 5;
    public static final long SEND_FAILED = 128;
    public static final long SEND_ERROR = 255;
    public static final long SEND_NULL_TEXT = -1;

    /**
     * Opens the device at the stored address. The handler receives
     * STATE_CONNECTING and then STATE_CONNECTED (or STATE_DISCONNECTED when
     * nothing accepted the address) on this thread before the call returns.
     * Does nothing while a device is open.
     */
    public static native void TAVIMJ_openDevice();

    /** Closes the open device: STATE_DISCONNECTING, then STATE_DISCONNECTED, on this thread. */
    public static native void TAVIMJ_closeDevice();

    /** Whether a device is open. */
    public static native boolean TAVIMJ_isDeviceConnected();

    /**
     * Lists the attached devices of a type (CONNECTION_USB or
     * CONNECTION_SERIAL) through the handler's onDeviceListJ, on this thread
     * before the call returns. Nothing is called when nothing was found.
     */
    public static native void TAVIMJ_requestDeviceList(int type);

    /**
     * Stores the address for the next open: "USB://...", "IP://a.b.c.d:port",
     * "Serial://NAME=VALUE,NAME=VALUE,...". With CONNECTION_TCPIP set, "IP://"
     * is added when missing. Null does nothing.
     *
     * <p>A serial address names its port and may set the line and the frame,
     * for example {@code Serial://PORT=COM3},
     * {@code Serial://PORT=/dev/ttyUSB0,BAUDRATE=115200} or
     * {@code Serial://PORT=COM4,BAUDRATE=9600,STARTINGBYTE=0x02,ENDINGBYTE=0x03,CRCMODE=1}.
     * Names and values are read without regard to case:
     * <pre>
     * name          value                                      default
     * PORT          COMn, n from 1 (\\.\COMn on Windows,       required
     *               /dev/ttyS(n-1) on Linux); on Linux also a
     *               device path beginning with "/"
     * BAUDRATE      decimal: the line speed                    9600
     * DATABITS      5, 6, 7 or 8                               8
     * PARITY        NONE or N, ODD or O, EVEN or E,            NONE
     *               MARK or M, SPACE or S
     * STOPBITS      1, 1.5 or 2                                1
     * STARTINGBYTE  0xhh: the byte each frame begins with,     NONE
     *               or NONE for frames without one
     * ENDINGBYTE    0xhh: the byte each frame ends with        0x0A
     * CRCMODE       1 adds a CRC to every frame, other none    0
     * </pre>
     * An address without PORT or with a value the table does not allow fails
     * the open (STATE_CONNECTING, then STATE_DISCONNECTED), and so does a port
     * another host holds open. TAVIM.h gives the full rules.
     */
    public static native void TAVIMJ_setAddress(String address);

    /** Stores the connection type; only CONNECTION_TCPIP changes what setAddress does. */
    public static native void TAVIMJ_setConnectionType(int type);

    /** Accepted and ignored; null does nothing. */
    public static native void TAVIMJ_setDeviceID(String id);

    /**
     * Sends hex text (two digits per byte) to the open device. Returns
     * SEND_OK, SEND_NO_DEVICE, SEND_FAILED or SEND_ERROR, and SEND_NULL_TEXT
     * (-1) for null, which sends nothing.
     */
    public static native long TAVIMJ_sendDataString(String hexText);

    /**
     * Makes handler the receiver of the device events, replacing the previous
     * one; null stops all events. The handler is usually a
     * {@link TAVIMEventHandler}; any object works, and a method it lacks is
     * skipped. Methods a handler throws from are reported on the debug output
     * and do not stop later events.
     */
    public static native void TAVIMJ_setEventHandler(Object handler);
}
