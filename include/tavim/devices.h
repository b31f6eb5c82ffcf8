/*
 * TAVIM devices: the handle interface of the TAVIM device library.
 *
 * Where TAVIM.h drives one device per process, this interface opens any
 * number of devices at once, on any transports, beside the device of TAVIM.h:
 * each open device is a tavim_device handle. Failures come back as negative
 * TAVIM_E_ codes with a text that names the cause (tavim_last_error), and
 * every device hands its received data over in the order it arrived, one
 * delivery at a time, on a thread of its own.
 *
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

/* An open device. Any number may be open at once. */
typedef struct tavim_device tavim_device;

/* ------------------------------------------------------------------------
 * Results: 0 is success, failures are these negative codes.
 * ------------------------------------------------------------------------ */
enum {
    TAVIM_OK = 0,
    TAVIM_E_ARGUMENT = -1,      /* a NULL or unusable argument */
    TAVIM_E_NO_TRANSPORT = -2,  /* no transport or connection module accepts the address */
    TAVIM_E_NOT_FOUND = -3,     /* no such port or device, or a host name that does not resolve */
    TAVIM_E_BUSY = -4,          /* the port or device is in use elsewhere */
    TAVIM_E_ACCESS = -5,        /* permission denied */
    TAVIM_E_SETTINGS = -6,      /* the port refused its settings */
    TAVIM_E_REFUSED = -7,       /* the peer refused the connection, or dropped it at once */
    TAVIM_E_TIMEOUT = -8,       /* the time limit ran out */
    TAVIM_E_CLOSED = -9,        /* the device was closed, or its link is lost */
    TAVIM_E_SEND = -10,         /* the transport's send failed */
    TAVIM_E_TOO_LARGE = -11,    /* more than the buffer, report or frame holds */
    TAVIM_E_MEMORY = -12        /* out of memory or threads */
};

/* A fixed text per code, "TAVIM_E_BUSY" for TAVIM_E_BUSY, "TAVIM_OK" for 0,
 * "TAVIM_E_UNKNOWN" for any other number. Static: never freed. */
TAVIM_API const char* tavim_error_name(int code);

/* The text of the last failure of a tavim_ function on the calling thread:
 * the cause in words, with the address and the operating system's own
 * message where there is one, for example
 *   "Serial://PORT=/dev/ttyUSB0: cannot open /dev/ttyUSB0: Permission denied".
 * "" before any failure. The text belongs to the library and stays valid
 * until the next tavim_ call on this thread. A call that succeeds leaves it
 * as it was. */
TAVIM_API const char* tavim_last_error(void);

/* The library's version, "MAJOR.MINOR.PATCH", as TAVIM_VERSION_* give it at
 * build time. Static. */
TAVIM_API const char* tavim_version(void);

/* ------------------------------------------------------------------------
 * Opening, callbacks and closing
 * ------------------------------------------------------------------------ */

/* What a device tells its host; any member may be NULL. Every call for one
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
 * lost: once, when the link ends other than by tavim_close (the peer went
 *   away, the device was pulled, a send timed out); code is TAVIM_E_CLOSED.
 *   Deliveries that came before the loss are handed over first. The handle
 *   stays valid: sends then fail with TAVIM_E_CLOSED; close it as usual.
 *
 * Callbacks may call any tavim_ function, tavim_close of their own device
 * included. A C++ exception thrown by a callback is discarded. */
typedef struct tavim_events {
    void (*data)(tavim_device* device, const uint8_t* bytes, int length, void* user);
    void (*message)(tavim_device* device, const TAVIMMessageRecord* message, void* user);
    void (*lost)(tavim_device* device, int code, void* user);
} tavim_events;

/* Opens the device at address and returns when it is open (0, *device set)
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
    TAVIM_OPEN_INLINE = 1
};

/** How a device is opened beyond its address, for tavim_open_ex. Set it up
 * with tavim_open_options_init, then change the members you need. Members
 * are only ever added at the end: size tells the library how much of the
 * struct the caller knows, and members past it keep their defaults. */
typedef struct tavim_open_options {
    int size;               /**< sizeof(tavim_open_options), set by tavim_open_options_init */
    int flags;              /**< 0 or TAVIM_OPEN_INLINE */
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
    int keepalive_ms;       /**< TCP/IP: a peer that is gone without a word (power lost, cable pulled, a
                                 firewall dropping the flow) is reported lost within keepalive_ms + 3 s, with
                                 TAVIM_E_CLOSED, whether or not data is in flight; 0 turns the check off. 0 or
                                 1000 to 600000 (default 15000). The link carries a few empty TCP probes
                                 after each quiet keepalive_ms; the device sees no data. */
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

/* Closes the device and frees the handle; returns 0 (TAVIM_E_ARGUMENT for
 * NULL). A blocked send is ended first (it fails with TAVIM_E_CLOSED), so the
 * close returns within a second whatever the link does. Once it returns no
 * callback of that device runs or starts: a delivery in progress on another
 * thread finishes first, queued deliveries are dropped. So a host must not
 * hold a lock that the device's callbacks take while it closes. From inside
 * one of the device's own callbacks the close completes too, without waiting
 * for that callback, and no further callback follows. The handle is invalid
 * afterwards, also for a thread still blocked in tavim_receive on it (which
 * returns TAVIM_E_CLOSED before the handle goes). */
TAVIM_API int tavim_close(tavim_device* device);

/* The address the device was opened with (for a device picked by listing,
 * "USB://" and the like, the address of the device found). Valid while the
 * handle is. */
TAVIM_API const char* tavim_address(const tavim_device* device);

/* ------------------------------------------------------------------------
 * Sending
 *
 * Safe from any thread and from inside the device's callbacks. Returns 0 when
 * the transport took the bytes, or: TAVIM_E_ARGUMENT (NULL device, NULL bytes
 * with a positive length, a negative length), TAVIM_E_CLOSED (the link is
 * lost or the device is being closed), TAVIM_E_TOO_LARGE (more than one USB
 * feature report holds), TAVIM_E_TIMEOUT
 * (the peer or port took nothing for 5 s, or send_timeout_ms of
 * tavim_open_ex; over TCP/IP the link is lost then,
 * as the peer holds part of a message), TAVIM_E_SEND (any other failure of
 * the transport's send).
 * ------------------------------------------------------------------------ */
TAVIM_API int tavim_send(tavim_device* device, const uint8_t* bytes, int length);

/* Sends hex text as bytes: two hex digits (either case) per byte, no
 * separators; an odd count or any other character is TAVIM_E_ARGUMENT and
 * nothing is sent (tavim_last_error names the first character that is not a
 * hex digit and its position, from 1). The text has no length limit of its
 * own: the bytes go as tavim_send sends them, with its results. */
TAVIM_API int tavim_send_hex(tavim_device* device, const char* hex);

/* Sends a record's messageBytes (see TAVIM.h); the record stays the caller's.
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
enum { TAVIM_QUEUE_DELIVERIES = 1024, TAVIM_QUEUE_BYTES = 4 * 1024 * 1024 };

/* Takes the next queued delivery into buffer. Waits up to timeout_ms for one
 * (0: does not wait; negative: waits without a limit). Returns 0 with
 * *length bytes in buffer; TAVIM_E_TIMEOUT when none came in time;
 * TAVIM_E_CLOSED once the link is lost (or the device is being closed) and
 * the queue is empty; TAVIM_E_TOO_LARGE with *length set to the size needed,
 * the delivery staying queued; TAVIM_E_ARGUMENT for a NULL device or length,
 * a NULL buffer with a positive capacity, or a device opened with events.
 * Any thread; several threads may wait, each delivery goes to one of them. */
TAVIM_API int tavim_receive(tavim_device* device, int timeout_ms, uint8_t* buffer, int capacity, int* length);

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

/* ------------------------------------------------------------------------
 * Listing the attached devices
 * ------------------------------------------------------------------------ */

/* One attached device. Texts are "" when the platform cannot tell; the
 * numbers 0. address opens the device with tavim_open (or setAddress). */
typedef struct tavim_device_info {
    int type;                  /* TAVIM_CONNECTION_USB or TAVIM_CONNECTION_SERIAL */
    const char* address;       /* "USB:///dev/hidraw3", "Serial://PORT=/dev/ttyUSB0", ... */
    const char* path;          /* the system's device path */
    const char* serial_number; /* USB: the HID serial number; serial: the USB adapter's, where it sits on one */
    const char* manufacturer;
    const char* product;
    uint16_t vendor_id;        /* USB: the device's; serial: the USB adapter's, where it sits on one */
    uint16_t product_id;
} tavim_device_info;

/* Lists the attached devices of type TAVIM_CONNECTION_USB (the supported HID
 * devices that this process can open now) or TAVIM_CONNECTION_SERIAL (the
 * serial ports). On 0, *list is an array of *count entries (NULL when there
 * are none), owned by the caller, freed with tavim_free_list; its texts live
 * as long as the array. TAVIM_E_ARGUMENT for another type or NULL pointers;
 * TAVIM_E_MEMORY. */
TAVIM_API int tavim_list(int type, tavim_device_info** list, int* count);

/* Frees a list from tavim_list, texts included. NULL does nothing. */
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

/* A running watch over the attached devices of one type. */
typedef struct tavim_watch tavim_watch;

/* What a watch callback is told. */
enum {
    TAVIM_DEVICE_ARRIVED = 1,  /* the device is attached now */
    TAVIM_DEVICE_LEFT = 2      /* the device was pulled (or no longer opens) */
};

/* Flags of tavim_watch_start. */
enum {
    /* The devices attached when the watch starts are reported first, as
     * arrivals on the watch's thread, before any live event. */
    TAVIM_WATCH_ENUMERATE = 1
};

/* Starts watching the devices of type TAVIM_CONNECTION_USB or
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
 * TAVIM_E_MEMORY (out of memory or threads; *watch NULL). Any number of
 * watches may run at once. */
TAVIM_API int tavim_watch_start(int type, int flags,
                                int (*callback)(const tavim_device_info* device, int event, void* user),
                                void* user, tavim_watch** watch);

/* Ends the watch and frees the handle; returns 0 (TAVIM_E_ARGUMENT for
 * NULL). Once it returns no callback of that watch runs or starts: one in
 * progress on the watch's thread finishes first, so a host must not hold a
 * lock that the callback takes while it stops. From inside the watch's own
 * callback it completes too, without waiting for that callback, and no
 * further callback follows. Also the way to free a watch that a callback
 * ended. The handle is invalid afterwards. */
TAVIM_API int tavim_watch_stop(tavim_watch* watch);

#ifdef __cplusplus
}
#endif

#endif /* TAVIM_DEVICES_H */
