package com.brovik.tavimlib;

import java.io.IOException;

/**
 * A failure of the device library: one of the codes below, and the library's
 * own text of the cause as the message (with the address and the operating
 * system's message where there is one). An {@link IOException}, so code that
 * handles I/O failures handles these too. A time-out is thrown as a
 * {@link TavimTimeoutException}, a closed device or a lost link as a
 * {@link TavimClosedException}; {@link #of} makes the class for a code.
 */
public class TavimException extends IOException {
    private static final long serialVersionUID = 1L;

    /** A null or unusable argument. */
    public static final int ARGUMENT = -1;
    /** No transport or connection module accepts the address. */
    public static final int NO_TRANSPORT = -2;
    /** No such port or device. */
    public static final int NOT_FOUND = -3;
    /** The port or device is in use elsewhere. */
    public static final int BUSY = -4;
    /** Permission denied. */
    public static final int ACCESS = -5;
    /** The port refused its settings. */
    public static final int SETTINGS = -6;
    /** The peer refused the connection, or dropped it at once. */
    public static final int REFUSED = -7;
    /** The time limit ran out. */
    public static final int TIMEOUT = -8;
    /** The device was closed, or its link is lost. */
    public static final int CLOSED = -9;
    /** The transport's send failed. */
    public static final int SEND = -10;
    /** More than the buffer, report or frame holds. */
    public static final int TOO_LARGE = -11;
    /** Out of memory, threads or file descriptors (the message says which). */
    public static final int MEMORY = -12;

    private static final String[] NAMES = {
        "TAVIM_OK", "TAVIM_E_ARGUMENT", "TAVIM_E_NO_TRANSPORT", "TAVIM_E_NOT_FOUND", "TAVIM_E_BUSY",
        "TAVIM_E_ACCESS", "TAVIM_E_SETTINGS", "TAVIM_E_REFUSED", "TAVIM_E_TIMEOUT", "TAVIM_E_CLOSED",
        "TAVIM_E_SEND", "TAVIM_E_TOO_LARGE", "TAVIM_E_MEMORY",
    };

    /** One of the codes above; part of the serialized form. */
    private final int code;

    /**
     * A failure with its code and the text of its cause.
     *
     * @param code one of the codes of this class
     * @param message the cause in words
     */
    public TavimException(int code, String message) {
        super(message);
        this.code = code;
    }

    /**
     * The exception for a code: a {@link TavimTimeoutException} for TIMEOUT,
     * a {@link TavimClosedException} for CLOSED, else a TavimException.
     *
     * @param code one of the codes of this class
     * @param message the cause in words
     * @return the exception, not thrown
     */
    public static TavimException of(int code, String message) {
        switch (code) {
            case TIMEOUT:
                return new TavimTimeoutException(message);
            case CLOSED:
                return new TavimClosedException(message);
            default:
                return new TavimException(code, message);
        }
    }

    /**
     * What failed.
     *
     * @return one of the codes of this class (the library's TAVIM_E_ codes)
     */
    public int code() {
        return code;
    }

    /**
     * The name of a code.
     *
     * @param code a code of this class, or 0
     * @return "TAVIM_E_BUSY" for BUSY, "TAVIM_OK" for 0, "TAVIM_E_UNKNOWN" for another number
     */
    public static String codeName(int code) {
        return code <= 0 && -code < NAMES.length ? NAMES[-code] : "TAVIM_E_UNKNOWN";
    }

    @Override
    public String toString() {
        return getClass().getName() + ": " + codeName(code) + ": " + getMessage();
    }
}
