package com.brovik.tavimlib;

/**
 * The device was closed, or its link is lost (code
 * {@link TavimException#CLOSED}): a TCP/IP peer closed or reset it, a USB
 * device was pulled, a serial line hung up. After a loss the message is the
 * reason, as {@link TavimDevice#error} gives it.
 */
public class TavimClosedException extends TavimException {
    private static final long serialVersionUID = 1L;

    /**
     * The failure with the text of its cause.
     *
     * @param message the cause in words
     */
    public TavimClosedException(String message) {
        super(CLOSED, message);
    }
}
