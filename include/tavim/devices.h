/**
 * @file
 * TAVIM devices: the handle interface of the TAVIM device library.
 *
 * Where TAVIM.h drives one device per process, this interface opens any
 * number of devices at once, on any transports, beside the device of TAVIM.h:
 * each open device is a tavim_device handle. Failures come back as negative
 * TAVIM_E_ codes with a text that names the cause (tavim_last_error), and
 * every device hands its received data over in the order it arrived, one
 * delivery at a time, on a thread of its own.
 *
 * @code{.c}
 *   tavim_device* device = NULL;
 *   if (tavim_open("IP://127.0.0.1:26000", NULL, NULL, &device) != 0) {
 *       fprintf(stderr, "%s\n", tavim_last_error());
 *       return 1;
 *   }
 *   tavim_send_hex(device, "C00101C10101C20110");
 *   uint8_t reply[4096];
 *   int length = 0;
 *   if (tavim_receive(device, 5000, reply, sizeof reply, &length) == 0) { ... }
 *   tavim_close(device);
 * @endcode
 *
 * Everything here has C linkage, is safe to call from any thread, and lets no
 * error escape as an exception. Texts and buffers passed in are borrowed for
 * the call. The addresses are those of TAVIM.h (setAddress): "USB://...",
 * "IP://a.b.c.d:port", "Serial://PORT=...,..." or whatever a connection module
 * accepts; they reach the same transports and modules.
 */
#ifndef TAVIM_DEVICES_H
#define TAVIM_DEVICES_H

#include <tavim/TAVIM.h>
#include <tavim/version.h>

#ifdef __cplusplus
extern "C" {
#endif

/** An open device. Any number may be open at once. */
typedef struct tavim_device tavim_device;

/* ------------------------------------------------------------------------
 * Results: 0 is success, failures are these negative codes.
 * ------------------------------------------------------------------------ */
/** Results of the tavim_ functions. */
enum {
    TAVIM_OK = 0,               /**< success */
    TAVIM_E_ARGUMENT = -1,      /**< a NULL or unusable argument */
    TAVIM_E_NO_TRANSPORT = -2,  /**< no transport or connection module accepts the address */
    TAVIM_E_NOT_FOUND = -3,     /**< no such port or device, or a host name that does not resolve */
    TAVIM_E_BUSY = -4,          /**< the port or device is in use elsewhere */
    TAVIM_E_ACCESS = -5,        /**< permission denied */
    TAVIM_E_SETTINGS = -6,      /**< the port refused its settings */
    TAVIM_E_REFUSED = -7,       /**< the peer refused the connection, or dropped it at once */
    TAVIM_E_TIMEOUT = -8,       /**< the time limit ran out */
    TAVIM_E_CLOSED = -9,        /**< the device was closed, or its link is lost */
    TAVIM_E_SEND = -10,         /**< the transport's send failed */
    TAVIM_E_TOO_LARGE = -11,    /**< more than the buffer, report or frame holds */
    TAVIM_E_MEMORY = -12        /**< out of memory, threads or descriptors (the text says which) */
};

/** A fixed text per code, "TAVIM_E_BUSY" for TAVIM_E_BUSY, "TAVIM_OK" for 0,
 * "TAVIM_E_UNKNOWN" for any other number. Static: never freed. */
TAVIM_API const char* tavim_error_name(int code);

/** The text of the last failure of a tavim_ function on the calling thread:
 * the cause in words, with the address and the operating system's own
 * message where there is one, for example
 *   "Serial://PORT=/dev/ttyUSB0: cannot open /dev/ttyUSB0: Permission denied".
 * "" before any failure. The text belongs to the library and stays valid
 * until the next tavim_ call on this thread. A call that succeeds leaves it
 * as it was. */
TAVIM_API const char* tavim_last_error(void);

/** The library's version, "MAJOR.MINOR.PATCH", as TAVIM_VERSION_* give it at
 * build time. Static. */
TAVIM_API const char* tavim_version(void);

/* ------------------------------------------------------------------------
 * Opening, callbacks and closing
 * ------------------------------------------------------------------------ */

/** What a device tells its host; any member may be NULL. Every call for one
 * device runs on that device's delivery thread (or, opened with
 * TAVIM_OPEN_INLINE, on its transport's reader thread) (never the host's, never one
 * shared with another device), one at a time and in the order the bytes
 * arrived; a slow callback holds up only its own device. user is the pointer
 * given to tavim_open.
 *
 * data: each delivery of received bytes (a TCP/IP message, a serial frame's
 *   payload, an input report or a joined USB block series); the bytes are
 *   the library's, valid during the call.
 * message: after data, the same delivery when it parses as a TAVIM message
 *   (any type); the record is borrowed for the call: copy what you keep and
 *   never release it.
 * lost: once, when the link ends other than by tavim_close; code is
 *   TAVIM_E_CLOSED and tavim_device_error says why. Each transport reports:
 *   TCP/IP, the peer closed or reset the connection, or a send timed out;
 *   USB, the device was pulled; serial, the line hung up or the port was
 *   removed (a USB adapter pulled, the other end of a pseudo-terminal
 *   closed), within a second (a quiet line is no loss); a connection module,
 *   when it reports its link lost. Deliveries that came before the loss are
 *   handed over first. The handle stays valid: sends then fail with
 *   TAVIM_E_CLOSED; close it as usual.
 *
 * Callbacks may call any tavim_ function, tavim_close of their own device
 * included. A C++ exception thrown by a callback is discarded. */
typedef struct tavim_events {
    /** Each delivery of received bytes (see data above). */
    void (*data)(tavim_device* device, const uint8_t* bytes, int length, void* user);
    /** The same delivery as a TAVIM message (see message above). */
    void (*message)(tavim_device* device, const TAVIMMessageRecord* message, void* user);
    /** Once, when the link ends other than by tavim_close (see lost above). */
    void (*lost)(tavim_device* device, int code, void* user);
    /** Once per recovery of a device opened with TAVIM_OPEN_RECONNECT: the
     * link is up again, after the lost callback of the loss and before any
     * delivery from the new link; tavim_device_error still gives the loss's
     * reason. Read only when tavim_open_ex is given TAVIM_OPEN_RECONNECT, so
     * an older host's tavim_events, which ends at lost, stays valid for
     * every other open. */
    void (*restored)(tavim_device* device, void* user);
} tavim_events;

/** Opens the device at address and returns when it is open (0, *device set)
 * or the open has failed (a TAVIM_E_ code, *device NULL, tavim_last_error
 * tells why). events is copied; with events NULL the device keeps its
 * deliveries in a queue for tavim_receive (queue mode). Data the device sends
 * before tavim_open returns is kept and delivered first. Opening takes as long
 * as the transport needs: TCP/IP connects within 2 s (connect_timeout_ms of
 * tavim_open_ex) and then watches the
 * link for 100 ms (a peer that drops it at once gives TAVIM_E_REFUSED).
 * Addresses are read strictly here (setAddress of TAVIM.h reads the same
 * texts leniently): a serial key not in setAddress's table (BAUDRTE=115200),
 * a piece that is not KEY=VALUE, a number with anything but its digits
 * (BAUDRATE=115200x, PORT=COM3x, USB://1x), a frame byte of other than one or
 * two hex digits, a TCP/IP port outside 1-65535, a host part with a leading
 * zero or above 255, and anything after a TCP/IP address's port are
 * TAVIM_E_ARGUMENT, and tavim_last_error names the key and the value.
 * A TCP/IP host may also be a name (IP://device.lan:5000), resolved here
 * with each of its addresses tried in turn within the connect limit, or an
 * IPv6 address in brackets (IP://[::1]:5000, IP://[fe80::1%eth0]:5000); a
 * name that does not resolve is TAVIM_E_NOT_FOUND with the resolver's text.
 * setAddress of TAVIM.h takes dotted IPv4 only. TCP/IP links watch for a
 * peer gone without a word (keepalive_ms of tavim_open_options, 15 s here).
 * Results: TAVIM_E_ARGUMENT (NULL address or device, an address refused as
 * above), TAVIM_E_NO_TRANSPORT,
 * TAVIM_E_NOT_FOUND, TAVIM_E_BUSY, TAVIM_E_ACCESS, TAVIM_E_SETTINGS,
 * TAVIM_E_REFUSED, TAVIM_E_TIMEOUT, TAVIM_E_MEMORY. An address that only
 * connection modules could take and that every one of them declined is
 * TAVIM_E_NO_TRANSPORT (a module says no more than "declined"). */
TAVIM_API int tavim_open(const char* address, const tavim_events* events, void* user, tavim_device** device);

/** Flags of tavim_open_options. */
enum {
    /** The callbacks run on the transport's own reader thread (a connection
     * module's: the thread it reports data on), with no hand-off to a
     * delivery thread: the least latency. Everything else said of callbacks
     * holds: one at a time, in arrival order, none before tavim_open_ex
     * returns (the reader waits meanwhile), none after tavim_close, and a
     * callback may close its own device. While a callback runs, the device
     * reads nothing more: over TCP/IP flow control then holds the peer; a
     * serial port and a USB device are held only by the system's buffers
     * (a serial line's tty buffer of a few KiB, the HID driver's 64 input
     * reports on Linux), and a slow callback loses data there. A callback
     * that blocks also holds up tavim_close from other threads until it
     * returns. A close from inside a callback returns at once with no callback
     * after it; the link itself is closed a moment later on another thread
     * (the reader is inside its own reading work there), so the peer or the
     * port sees the close just after. Needs events (TAVIM_E_ARGUMENT without). */
    TAVIM_OPEN_INLINE = 1,
    /** After a loss the handle stays usable and the library opens the same
     * address again by itself, on a thread of the device's own: the first
     * try at once, then after 100 ms, doubling up to reconnect_max_ms, until
     * one succeeds or the handle is closed. Each try is an open as
     * tavim_open_ex makes it (TCP/IP: the connect and its 100 ms watch;
     * serial: the port path, also a stable name such as
     * /dev/serial/by-id/..., once it is there again; USB: a device opened
     * by serial number or path by that again, one opened by index or as
     * "USB://" by the serial number and vendor and product IDs it had (one
     * without a serial number: by the IDs), never by its position, which
     * may name another device after a replug; a connection module: its
     * open, and a module that declines keeps the handle down, saying so in
     * tavim_device_error). For USB and serial, where the system tells of
     * arriving devices (as it does for tavim_watch), a device of that kind
     * arriving brings the next try at once, and the waits start from 100 ms
     * again; elsewhere the tries keep to the waits. While the link is down
     * sends return TAVIM_E_CLOSED, tavim_receive waits (it never reports the loss), and
     * the wait handle is not ready unless a delivery waits; tavim_device_error
     * gives the loss's reason, then a failed try's. events->restored is
     * called once the link is up again (with callbacks: after the lost
     * callback returns and the deliveries before the loss are handed over,
     * so the first try waits for them; inline: on the library's reconnect
     * thread while the new link's reader waits for it). A tavim_close during
     * the backoff returns at once; during a try, once the try ends (at most
     * the connect's limit). */
    TAVIM_OPEN_RECONNECT = 2
};

/** How a device is opened beyond its address, for tavim_open_ex. Set it up
 * with tavim_open_options_init, then change the members you need. Members
 * are only ever added at the end: size tells the library how much of the
 * struct the caller knows, and members past it keep their defaults. */
typedef struct tavim_open_options {
    int size;               /**< sizeof(tavim_open_options), set by tavim_open_options_init */
    int flags;              /**< 0, or TAVIM_OPEN_INLINE and TAVIM_OPEN_RECONNECT in any combination */
    int connect_timeout_ms; /**< TCP/IP: the connect's limit, 1 to 600000 (default 2000) */
    int send_timeout_ms;    /**< TCP/IP and serial: a send that makes no progress this many ms fails with
                                 TAVIM_E_TIMEOUT, 1 to 600000 (default 5000; USB sends do not wait) */
    int idle_ms;            /**< TCP/IP framing: a message that ends in its C3 element (no payload element) is
                                 whole, and an unfinished one dropped, after this much idle, 1 to 600000 (default 500).
                                 Every such message is delivered this late, so a host whose device writes each
                                 message in one piece on a LAN may lower it (to 50, say) for quicker answers. Too
                                 low cuts messages in two: a message the sender's stack splits across TCP segments
                                 can arrive with a gap between the pieces (Nagle's algorithm waiting on a delayed
                                 ACK: 40 ms on Linux, 200 ms on Windows), and a gap longer than idle_ms ends the
                                 first piece as a message of its own and drops the rest as unfinished. */
    int queue_deliveries;   /**< the delivery queue's bound in deliveries, 1 to 1048576
                                 (default TAVIM_QUEUE_DELIVERIES) */
    int queue_bytes;        /**< the delivery queue's bound in bytes, 1 to 1073741824 (default TAVIM_QUEUE_BYTES);
                                 one delivery always fits an empty queue, whatever its size */
    int reconnect_max_ms;   /**< TAVIM_OPEN_RECONNECT: the longest wait between two tries, 100 to 600000 (default 2000) */
    int keepalive_ms;       /**< TCP/IP: a peer that is gone without a word (power lost, cable pulled, a
                                 firewall dropping the flow) is reported lost within keepalive_ms + 3 s, with
                                 TAVIM_E_CLOSED, whether or not data is in flight; 0 turns the check off. 0 or
                                 1000 to 600000 (default 15000). The link carries a few empty TCP probes
                                 after each quiet keepalive_ms; the device sees no data. */
    int spin_us;            /**< How long a wait for a delivery (tavim_receive, tavim_request, and the device's
                                 delivery thread after a send) polls before it sleeps, in microseconds, 0 to 10000
                                 (default 500);
                                 0 never polls. A delivery that comes within it is taken without waking a sleeping
                                 thread, which saves tens of microseconds on a round trip where a wake-up is
                                 slow (virtual machines), for up to this much CPU time per wait. With callbacks, a
                                 send starts the delivery thread polling for the reply, and while deliveries come
                                 closer together than spin_us (a fast stream) it polls between them for up to
                                 twice the last gap instead of sleeping after each. At most a few threads
                                 of the process poll at once (a quarter of the cores, 1 to 4); a wait that finds
                                 them all polling sleeps at once, so many devices cost no more. */
} tavim_open_options;

/** Sets every member of options to its default and size to
 * sizeof(tavim_open_options). NULL does nothing. */
TAVIM_API void tavim_open_options_init(tavim_open_options* options);

/** tavim_open with options; options NULL is tavim_open. options is read
 * during the call only. A size smaller than this header's struct is an
 * older caller's: only the members it holds are read, the rest take their
 * defaults. Besides the results of tavim_open: TAVIM_E_ARGUMENT, naming the
 * member in tavim_last_error, for a size below 8 (size and flags), a flag
 * that is not defined, or a member out of its range. */
TAVIM_API int tavim_open_ex(const char* address, const tavim_open_options* options, const tavim_events* events,
                            void* user, tavim_device** device);

/** Closes the device and frees the handle; returns 0 (TAVIM_E_ARGUMENT for
 * NULL). A blocked send is ended first (it fails with TAVIM_E_CLOSED), so the
 * close returns within a second whatever the link does. Once it returns no
 * callback of that device runs or starts: a delivery in progress on another
 * thread finishes first, queued deliveries are dropped. So a host must not
 * hold a lock that the device's callbacks take while it closes. From inside
 * one of the device's own callbacks the close completes too, without waiting
 * for that callback, and no further callback follows. A tavim_receive or
 * tavim_request waiting on another thread is woken at once and returns
 * TAVIM_E_CLOSED; the close returns once every such call has left. The
 * handle is invalid afterwards, so a call must not begin on it while the
 * close may run: a wrapper that cannot rule that out calls tavim_shutdown
 * first. */
TAVIM_API int tavim_close(tavim_device* device);

/** Ends the device as tavim_close does, but keeps the handle: for a wrapper
 * whose close must not wait out a blocking call on another thread and cannot
 * rule out a call just beginning there. Every tavim_receive and
 * tavim_request waiting on another thread returns TAVIM_E_CLOSED at once, a
 * blocked send is ended (TAVIM_E_CLOSED), and this returns once they have
 * left; no callback of the device runs or starts after that (as for
 * tavim_close, also from inside one of them). The handle stays valid: a
 * call that begins on it later returns TAVIM_E_CLOSED at once ("the device
 * is closed"), tavim_address and tavim_device_error still answer. Free it
 * with tavim_close, which then only frees it. Returns 0 (TAVIM_E_ARGUMENT
 * for NULL); calling it again does nothing more. Any thread. */
TAVIM_API int tavim_shutdown(tavim_device* device);

/** The address the device was opened with (for a device picked by listing,
 * "USB://" and the like, the address of the device found). Valid while the
 * handle is. */
TAVIM_API const char* tavim_address(const tavim_device* device);

/**
 * Why the device's link ended: the text of its last failure, the one that
 * ended the link, with the address and the operating system's own message
 * where there is one, for example
 *   "IP://127.0.0.1:26000: the peer closed the connection",
 *   "IP://127.0.0.1:26000: Connection reset by peer",
 *   "IP://127.0.0.1:26000: no bytes taken for 5 s",
 *   "Serial://PORT=/dev/ttyUSB0: the device was removed (the line hung up)",
 *   "USB:///dev/hidraw3: the device was removed".
 * (The system's messages are those of the platform: Windows words a reset
 * in its own way.) "" (never NULL) while the link is up, and for a NULL
 * device. For a device opened with TAVIM_OPEN_RECONNECT: the last loss's
 * reason, also once the link is up again, and while it is down the reason
 * the last try failed where it failed (for a connection module,
 * "<address>: the connection module declined to open it again"); each
 * text a call gave stays valid and unchanged until tavim_close, a later
 * call may give another. Otherwise the text is set once, before the lost callback runs (and before
 * tavim_receive or a send reports the loss), and never changed after: the
 * pointer and the text stay valid and the same until tavim_close frees the
 * handle, so any thread may call this, also while the loss is being
 * reported. A connection module tells no cause: its text is
 * "<address>: the link was lost".
 */
TAVIM_API const char* tavim_device_error(const tavim_device* device);

/* ------------------------------------------------------------------------
 * Sending
 *
 * Safe from any thread and from inside the device's callbacks. Returns 0 when
 * the transport took the bytes, or: TAVIM_E_ARGUMENT (NULL device, NULL bytes
 * with a positive length, a negative length), TAVIM_E_CLOSED (the link is
 * lost, also when this send is what found that the peer closed or reset it:
 * tavim_last_error then gives tavim_device_error's reason, already set as
 * the call returns, and the lost callback follows once; or the device is
 * being closed), TAVIM_E_TOO_LARGE (more than one USB
 * feature report holds), TAVIM_E_TIMEOUT
 * (the peer or port took nothing for 5 s, or send_timeout_ms of
 * tavim_open_ex, however long a peer that keeps taking bytes needs; over
 * TCP/IP the link is lost then, as the peer holds part of a message),
 * TAVIM_E_SEND (any other failure of the transport's send;
 * tavim_last_error gives the system's cause, as in
 * "IP://10.0.0.7:5000: cannot send: No route to host").
 * ------------------------------------------------------------------------ */
/** Sends length bytes as they are. 0 when the transport took them; else
 * TAVIM_E_ARGUMENT, TAVIM_E_CLOSED, TAVIM_E_TOO_LARGE, TAVIM_E_TIMEOUT or
 * TAVIM_E_SEND, as the section "Sending" of this header says. */
TAVIM_API int tavim_send(tavim_device* device, const uint8_t* bytes, int length);

/** Sends hex text as bytes: two hex digits (either case) per byte, no
 * separators; an odd count or any other character is TAVIM_E_ARGUMENT and
 * nothing is sent (tavim_last_error names the first character that is not a
 * hex digit and its position, from 1). The text has no length limit of its
 * own: the bytes go as tavim_send sends them, with its results. */
TAVIM_API int tavim_send_hex(tavim_device* device, const char* hex);

/** Sends a record's messageBytes (see TAVIM.h); the record stays the caller's.
 * A NULL record or one without messageBytes is TAVIM_E_ARGUMENT. */
TAVIM_API int tavim_send_message(tavim_device* device, const TAVIMMessageRecord* message);

/* ------------------------------------------------------------------------
 * Queue mode (tavim_open with events NULL)
 *
 * The device keeps up to TAVIM_QUEUE_DELIVERIES deliveries (and at most
 * TAVIM_QUEUE_BYTES bytes of them; tavim_open_ex can set other bounds). When
 * the queue is full the transport stops
 * reading and the library drops nothing. Over TCP/IP flow control then holds
 * the peer. A serial port and a USB device are held only by the system's
 * buffers, which are bounded: a serial line without flow control overflows
 * its tty buffer (a few KiB), and the HID driver keeps a limited number of
 * input reports (64 per open device on Linux) and drops the rest. A host that
 * falls that far behind a fast serial or USB device loses data there. (With
 * callbacks, the same bounds apply to what waits for the delivery thread.)
 * ------------------------------------------------------------------------ */
/** The bounds of a device's queue in queue mode. */
enum { TAVIM_QUEUE_DELIVERIES = 1024, /**< deliveries at most */
       TAVIM_QUEUE_BYTES = 4 * 1024 * 1024 /**< bytes at most, of all queued deliveries */ };

/** Takes the next queued delivery into buffer. Waits up to timeout_ms for one
 * (0: does not wait; negative: waits without a limit). Returns 0 with
 * *length bytes in buffer; TAVIM_E_TIMEOUT when none came in time;
 * TAVIM_E_CLOSED once the link is lost (tavim_last_error then gives
 * tavim_device_error's reason) and the queue is empty, also for a call that
 * waits when the loss comes (not for a device opened with
 * TAVIM_OPEN_RECONNECT: it waits on through the outage), or when the device
 * is being closed;
 * TAVIM_E_TOO_LARGE with *length set to the size needed, the delivery
 * staying queued; TAVIM_E_ARGUMENT for a NULL device or length,
 * a NULL buffer with a positive capacity, or a device opened with events.
 * Any thread; several threads may wait, each delivery goes to one of them. */
TAVIM_API int tavim_receive(tavim_device* device, int timeout_ms, uint8_t* buffer, int capacity, int* length);

/** Sends request and waits for its response: the next delivery of type 2
 * (TAVIM_MESSAGE_RESPONSE) with the request's headerC1 and headerC2.
 * Waits up to timeout_ms (0: takes only a response that is already there,
 * which never happens; negative: waits without a limit), counted from the
 * send. Works in both modes. In queue mode the response is taken out before
 * it is queued: what came before or after it stays queued, in order, for
 * tavim_receive (and the wait handle stays as tavim_receive sees the
 * queue), and a full queue does not hold the response back. With callbacks
 * the response reaches data and message first, as every delivery does, and
 * then this call.
 *
 *   TAVIMMessageRecord* ask = CreateTAVIMRequestMessage(0x01, 0x10, TAVIM_TAG_PAYLOAD, NULL, 0);
 *   TAVIMMessageRecord* answer = NULL;
 *   if (tavim_request(device, ask, 2000, &answer) == 0) {
 *       ... answer->data, answer->dataLength ...
 *       ReleaseTAVIMMessage(answer);
 *   }
 *   ReleaseTAVIMMessage(ask);
 *
 * Several threads may request at once, on one device: each response answers
 * the longest-waiting request with its C1 and C2. A response that came
 * after its request gave up is an ordinary delivery.
 *
 * On 0, *response is a new record of the response, owned by the caller and
 * freed with ReleaseTAVIMMessage (TAVIM.h). request stays the caller's.
 * Otherwise *response is NULL (where response is not) and: TAVIM_E_TIMEOUT
 * (no response in time), TAVIM_E_CLOSED (the link was lost before or while
 * waiting, or the device is being closed: a tavim_close on another thread
 * ends the wait first, then frees the handle), TAVIM_E_ARGUMENT (NULL
 * device, request or response; a record whose messageType is not 1 or that
 * has no messageBytes; a call from inside one of the device's own callbacks,
 * inline ones included, where the response could never be handed over), or
 * what tavim_send returns for the send. Any other thread, and the callbacks
 * of other devices. */
TAVIM_API int tavim_request(tavim_device* device, const TAVIMMessageRecord* request, int timeout_ms,
                            TAVIMMessageRecord** response);

/** A handle for a host's own event loop (poll, epoll, WaitForMultipleObjects,
 * asio, libuv, Qt) that is ready exactly while tavim_receive would not wait:
 * while a delivery waits in the queue, or once the link is lost (then until
 * the device is closed). On POSIX a file descriptor that is readable (poll
 * POLLIN) at those times; on Windows an event HANDLE that is signalled at
 * those times. It turns ready as a delivery is queued and back once the last
 * one is taken. The device owns it: the host must never read, write, reset
 * or close it, and must stop waiting on it before tavim_close, which closes
 * it. The same value for every call on one device. Returns -1 for a NULL
 * device or one opened with callbacks (TAVIM_E_ARGUMENT), or when the
 * system has none to give (TAVIM_E_MEMORY); tavim_last_error says which.
 * Any thread. */
TAVIM_API intptr_t tavim_wait_handle(tavim_device* device);

/** Waits up to timeout_ms (0: does not wait; negative: waits without a
 * limit) until one of count queue-mode devices has a delivery or its loss
 * waiting, and returns its index in devices (the lowest of those ready); it
 * takes nothing from the queue. TAVIM_E_TIMEOUT when none was ready in time;
 * TAVIM_E_ARGUMENT for NULL devices, a count below 1, a NULL entry or a
 * device opened with callbacks; TAVIM_E_MEMORY when the system's wait
 * failed. The devices must stay open during the call. Any thread. */
TAVIM_API int tavim_wait_any(tavim_device* const* devices, int count, int timeout_ms);

/** Writes text as one line to the library's debug output (on POSIX standard
 * error while the environment variable TAVIM_DEBUG is set, on Windows the
 * debugger's output), where the library reports its own diagnostics: for
 * wrappers that must not lose an error silently, such as an exception that
 * a callback threw. NULL does nothing. Any thread. */
TAVIM_API void tavim_debug_output(const char* text);

/* ------------------------------------------------------------------------
 * Listing the attached devices
 * ------------------------------------------------------------------------ */

/** One attached device. Texts are "" when the platform cannot tell; the
 * numbers 0. address opens the device with tavim_open (or setAddress). */
typedef struct tavim_device_info {
    int type;                  /**< TAVIM_CONNECTION_USB or TAVIM_CONNECTION_SERIAL */
    const char* address;       /**< "USB:///dev/hidraw3", "Serial://PORT=/dev/ttyUSB0", ... */
    const char* path;          /**< the system's device path */
    const char* serial_number; /**< USB: the HID serial number; serial: the USB adapter's, where it sits on one */
    const char* manufacturer;  /**< the manufacturer string (USB: the device's; serial: the USB adapter's) */
    const char* product;       /**< the product string (USB: the device's; serial: the USB adapter's) */
    uint16_t vendor_id;        /**< USB: the device's; serial: the USB adapter's, where it sits on one */
    uint16_t product_id;       /**< as vendor_id */
} tavim_device_info;

/** Lists the attached devices of type TAVIM_CONNECTION_USB (the supported HID
 * devices that this process can open now) or TAVIM_CONNECTION_SERIAL (the
 * serial ports). On 0, *list is an array of *count entries (NULL when there
 * are none), owned by the caller, freed with tavim_free_list; its texts live
 * as long as the array. TAVIM_E_ARGUMENT for another type or NULL pointers;
 * TAVIM_E_MEMORY. */
TAVIM_API int tavim_list(int type, tavim_device_info** list, int* count);

/** Frees a list from tavim_list, texts included. NULL does nothing. */
TAVIM_API void tavim_free_list(tavim_device_info* list);

/* ------------------------------------------------------------------------
 * Arrival and removal of devices
 *
 *   static int changed(const tavim_device_info* device, int event, void* user) {
 *       printf("%s %s\n", event == TAVIM_DEVICE_ARRIVED ? "arrived" : "left", device->address);
 *       return 0;  // non-zero ends the watch
 *   }
 *   tavim_watch* watch = NULL;
 *   tavim_watch_start(TAVIM_CONNECTION_USB, TAVIM_WATCH_ENUMERATE, changed, NULL, &watch);
 *   ...
 *   tavim_watch_stop(watch);
 * ------------------------------------------------------------------------ */

/** A running watch over the attached devices of one type. */
typedef struct tavim_watch tavim_watch;

/** What a watch callback is told. */
enum {
    TAVIM_DEVICE_ARRIVED = 1,  /**< the device is attached now */
    TAVIM_DEVICE_LEFT = 2      /**< the device was pulled (or no longer opens) */
};

/** Flags of tavim_watch_start. */
enum {
    /** The devices attached when the watch starts are reported first, as
     * arrivals on the watch's thread, before any live event. */
    TAVIM_WATCH_ENUMERATE = 1
};

/** Starts watching the devices of type TAVIM_CONNECTION_USB or
 * TAVIM_CONNECTION_SERIAL (the same devices tavim_list lists) and calls
 * callback once for each device that arrives and once for each one that
 * leaves, as it happens: within a second of the system's own notice.
 *
 * device is the entry tavim_list would give (for a removal: the entry the
 * device had), so device->address opens it; it is the library's, valid
 * during the call: copy what you keep. A device is reported once per arrival
 * and once per removal, also when the system tells of it several times; a
 * device that comes back is a new arrival.
 *
 * Every call of one watch runs on that watch's own thread, one at a time,
 * never on the host's thread and never on another watch's. user is passed
 * through. A callback that returns non-zero ends the watch: no callback of it
 * follows, also when it returned during the enumeration; the handle stays
 * valid until tavim_watch_stop. Callbacks may call any tavim_ function,
 * tavim_watch_stop of their own watch included. A C++ exception thrown by a
 * callback is discarded.
 *
 * On Linux the kernel's device events tell of changes; on Windows the
 * system's device-interface notifications where it has them. Where neither
 * can be had the watch compares listings once a second.
 *
 * On 0, *watch is set before the first callback runs (so a callback may stop
 * its own watch, even during the enumeration); the caller owns the handle and
 * gives it back with tavim_watch_stop. Results: TAVIM_E_ARGUMENT (another
 * type, an unknown flag, a NULL callback or watch; *watch NULL),
 * TAVIM_E_MEMORY (out of memory, threads or descriptors; *watch NULL). Any
 * number of watches may run at once. */
TAVIM_API int tavim_watch_start(int type, int flags,
                                int (*callback)(const tavim_device_info* device, int event, void* user),
                                void* user, tavim_watch** watch);

/** Ends the watch and frees the handle; returns 0 (TAVIM_E_ARGUMENT for
 * NULL). Once it returns no callback of that watch runs or starts: one in
 * progress on the watch's thread finishes first, so a host must not hold a
 * lock that the callback takes while it stops. From inside the watch's own
 * callback it completes too, without waiting for that callback, and no
 * further callback follows. Also the way to free a watch that a callback
 * ended. The handle is invalid afterwards. */
TAVIM_API int tavim_watch_stop(tavim_watch* watch);

/* ------------------------------------------------------------------------
 * Counters
 * ------------------------------------------------------------------------ */

/** What one device has done since it was opened. */
typedef struct tavim_device_stats {
    uint64_t messages_in;      /**< deliveries received (each data callback or tavim_receive) */
    uint64_t messages_out;     /**< sends handed to the transport (a block series counts its blocks) */
    uint64_t bytes_in;         /**< bytes of those deliveries */
    uint64_t bytes_out;        /**< bytes of those sends */
    uint64_t dropped_bytes;    /**< bytes the framing discarded while finding the next message or frame
                                    (TCP/IP: bytes before a C0; serial: line noise before a start byte) */
    uint64_t dropped_messages; /**< messages discarded: unfinished when the TCP/IP stream went idle (500 ms)
                                    or ended, longer than a message may be, overlong serial frames */
    uint64_t crc_errors;       /**< serial frames that failed their CRC (CRCMODE=1) */
    uint64_t queue_peak;       /**< the most deliveries that waited at once (for tavim_receive or the
                                    delivery thread) */
    uint64_t reconnects;       /**< times the link was opened again by itself (TAVIM_OPEN_RECONNECT), counted before
                                    the restored callback runs */
} tavim_device_stats;

/** Fills *stats with the device's counters; any thread, also while the
 * device runs (each counter is read on its own, so they may be a message
 * apart). The framing's counters are those of the library's own transports;
 * a connection module's device has 0 there.
 * @return 0; TAVIM_E_ARGUMENT for a NULL device or stats. */
TAVIM_API int tavim_stats(const tavim_device* device, tavim_device_stats* stats);

/* ------------------------------------------------------------------------
 * Capture
 *
 * Records what every open device of the process sends and receives, on both
 * interfaces (TAVIM.h's device included), into a pcapng file that Wireshark
 * and tshark read (tools/wireshark/tavim.lua decodes the messages). Each
 * device is an interface of its own (link type 147, USER0) named by its
 * address and described by its transport; each message the host sent and
 * each delivery it received is one packet, marked outbound or inbound, with
 * a microsecond timestamp. A serial device has a second interface of the
 * same name (link type 148, USER1) with each frame as the line carried it
 * (start byte, hex digits, CRC, end byte; noise before the start byte
 * included); its description names the framing, as in "serial line (start
 * 02, end 0A, CRC-16)". Setting TAVIM_CAPTURE=FILE in a host's
 * environment starts a capture into FILE when the first device opens (not
 * in a set-user-ID or set-group-ID program on POSIX, where the variable is
 * ignored; Windows reads it plainly).
 *
 * Recording never holds up a device: packets wait in a bounded buffer for a
 * writer thread, and when it falls behind they are dropped and counted in
 * the file (epb_dropcount and a comment on the next packet of that device,
 * and the totals at the end). The file ends after a whole block at every
 * step, so a host that crashes leaves a readable capture. A write error
 * (disk full) ends the capture with one TAVIM_DEBUG line; the devices go on.
 * ------------------------------------------------------------------------ */

/** Starts a capture into path. The file is created readable and writable by
 * its owner alone (mode 0600 on POSIX), never through a symbolic link; an
 * existing file is written over only when it is a capture made by this
 * library. Any thread.
 * @return 0 when the capture runs; TAVIM_E_ARGUMENT for a NULL or empty
 * path; TAVIM_E_BUSY while a capture runs already (TAVIM_CAPTURE's
 * included); TAVIM_E_ACCESS when the file cannot be created or is not ours
 * (tavim_last_error says which); TAVIM_E_MEMORY without a thread for the
 * writer. */
TAVIM_API int tavim_capture_start(const char* path);

/** Ends the capture that runs: what is buffered is written, then each
 * device's count of dropped packets, and the file is closed. Any thread,
 * also one inside a device callback. On POSIX the library does this itself
 * when it is unloaded or the process ends; a Windows host that unloads
 * TAVIM.dll with FreeLibrary calls it first (as it closes its devices), and
 * at the end of a Windows process the packets of the last 20 ms may be
 * missing from the file.
 * @return 0; TAVIM_E_CLOSED when no capture runs (one that ended on a write
 * error still counts as running until this is called). */
TAVIM_API int tavim_capture_stop(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVIM_DEVICES_H */
