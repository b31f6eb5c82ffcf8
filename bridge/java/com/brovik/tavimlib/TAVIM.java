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

    /** Connection type and device-list type: USB HID devices. */
    public static final int CONNECTION_USB = 0;
    /** Connection type: TCP/IP, setAddress stores the "IP://" form. */
    public static final int CONNECTION_TCPIP = 1;
    /** Connection type and device-list type: serial ports. */
    public static final int CONNECTION_SERIAL = 2;

    /** Connection state: at load, after a failed open, a close or a lost link. */
    public static final int STATE_DISCONNECTED = 0;
    /** Connection state: open has begun. */
    public static final int STATE_CONNECTING = 1;
    /** Connection state: a connection is open (2 is never used). */
    public static final int STATE_CONNECTED = 3;
    /** Connection state: close has begun. */
    public static final int STATE_DISCONNECTING = 4;

    /** Result of {@link #TAVIMJ_sendDataString}: the connection accepted the bytes. */
    public static final long SEND_OK = 0;
    /** Result of {@link #TAVIMJ_sendDataString}: no device is open (or it is being closed). */
    public static final long SEND_NO_DEVICE = 5;
    /** Result of {@link #TAVIMJ_sendDataString}: the connection's send failed. */
    public static final long SEND_FAILED = 128;
    /** Result of {@link #TAVIMJ_sendDataString}: failure inside the library, or unusable arguments. */
    public static final long SEND_ERROR = 255;
    /** Result of {@link #TAVIMJ_sendDataString}: the text was null and nothing was sent. */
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

    /**
     * Whether a device is open.
     *
     * @return true while a connection exists
     */
    public static native boolean TAVIMJ_isDeviceConnected();

    /**
     * Lists the attached devices of a type (CONNECTION_USB or
     * CONNECTION_SERIAL) through the handler's onDeviceListJ, on this thread
     * before the call returns. Nothing is called when nothing was found.
     *
     * @param type CONNECTION_USB or CONNECTION_SERIAL; any other does nothing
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
     *
     * @param address the address for the next open
     */
    public static native void TAVIMJ_setAddress(String address);

    /**
     * Stores the connection type; only CONNECTION_TCPIP changes what setAddress does.
     *
     * @param type one of the CONNECTION_ values (any value is stored)
     */
    public static native void TAVIMJ_setConnectionType(int type);

    /**
     * Accepted and ignored; null does nothing.
     *
     * @param id ignored
     */
    public static native void TAVIMJ_setDeviceID(String id);

    /**
     * Sends hex text (two digits per byte) to the open device. Returns
     * SEND_OK, SEND_NO_DEVICE, SEND_FAILED or SEND_ERROR, and SEND_NULL_TEXT
     * (-1) for null, which sends nothing.
     *
     * @param hexText the bytes as hex text
     * @return one of the SEND_ values
     */
    public static native long TAVIMJ_sendDataString(String hexText);

    /**
     * Makes handler the receiver of the device events, replacing the previous
     * one; null stops all events. The handler is usually a
     * {@link TAVIMEventHandler}; any object works, and a method it lacks is
     * skipped. Methods a handler throws from are reported on the debug output
     * and do not stop later events.
     *
     * @param handler the receiver of the events, or null
     */
    public static native void TAVIMJ_setEventHandler(Object handler);
}
