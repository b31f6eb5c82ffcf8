package com.brovik.tavimlib;

/**
 * A time limit ran out (code {@link TavimException#TIMEOUT}): no response to
 * a request in time, an open that did not connect in time, or a send the peer
 * took nothing of for the send limit.
 */
public class TavimTimeoutException extends TavimException {
    private static final long serialVersionUID = 1L;

    /**
     * The failure with the text of its cause.
     *
     * @param message the cause in words
     */
    public TavimTimeoutException(String message) {
        super(TIMEOUT, message);
    }
}
